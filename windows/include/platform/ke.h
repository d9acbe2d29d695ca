// Kit build: the kernel waits, locks, the debug print and the bounded string functions are
// the kit's.
#pragma once

#include <ntddk.h>
#include <ntstrsafe.h>

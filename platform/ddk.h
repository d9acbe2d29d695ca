// The kernel and DDK declarations the driver and the framework layer build on. Built for
// Windows, they are the kit's own headers; on Linux, the stand-in's kernel/DDK layer, which has
// the same names, values and signatures (the DDK check compares the two).
#pragma once

#if defined(_WIN32)
#include <ntddk.h>
#include <ntstrsafe.h>
#include <acpiioct.h>
#else
#include "platform/ntdef.h"
#include "platform/ke.h"
#include "platform/acpi.h"
#endif

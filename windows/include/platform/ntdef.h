// Kit build: the basic kernel types and status codes are the kit's.
#pragma once

#include <ntddk.h>

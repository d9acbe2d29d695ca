// Kit build: the ACPI I/O controls and their buffers are the kit's.
#pragma once

#include <ntddk.h>
#include <acpiioct.h>

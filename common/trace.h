// The driver's trace provider: one provider with an in-flight recorder, messages by level and
// component flag, and the debug-text hook.
#pragma once

#include "platform/ntdef.h"

// {D1B2534B-5C1E-464D-975D-0431576740FE}
inline constexpr GUID TraceControlGuid = {0xD1B2534B, 0x5C1E, 0x464D, {0x97, 0x5D, 0x04, 0x31, 0x57, 0x67, 0x40, 0xFE}};

#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// Component flags; flag n is enabled by bit n - 1 of the enable flags.
#define TRACE_DRIVER 2       // driver entry and add-device
#define TRACE_DEVICE 3       // device callbacks
#define TRACE_QUEUE 4        // queue and I/O controls
#define TRACE_RESOURCES 5    // resources, interrupt creation and I2C transfers
#define TRACE_PORTS 6        // port discovery and the interrupt routine
#define TRACE_ACPI 7         // ACPI requests
#define TRACE_CONNECTOR 8    // connector objects and reports
#define TRACE_POWER 9        // power policy
#define TRACE_CONTROLLER 10  // controller and mailbox

void TraceStart(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
void TraceStop(PDRIVER_OBJECT DriverObject);

// printf-style; the in-flight recorder keeps every message whatever the enable state.
void TraceEvents(UCHAR Level, ULONG Flag, PCSTR Format, ...);

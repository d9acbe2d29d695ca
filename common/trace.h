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

// Registers the provider with the trace session host, which tells it what is enabled;
// TraceStop unregisters it and turns every flag off.
void TraceStart(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
void TraceStop(PDRIVER_OBJECT DriverObject);

// printf-style, in the kernel's format dialect ("%I64x" takes 64 bits, "%ws" a wide string).
// A message goes to the session when its flag is enabled and the enabled level is at least
// its level. Every message, whatever the enable state and whether or not tracing was
// started, is also written to the in-flight recorder. Format must be a string literal: the
// recorder keeps the pointer and formats it only when it is read.
void TraceEvents(UCHAR Level, ULONG Flag, PCSTR Format, ...);

// ---- In-flight recorder -------------------------------------------------------------------
//
// A fixed ring of the most recent TRACE_RECORDER_SLOTS messages. Writing one costs a slot
// claim and a copy of the raw arguments; string arguments are copied, each with its zero,
// into TRACE_RECORDER_STRING_BYTES bytes per message, and cut where that area ends. Nothing
// is allocated and nothing formatted until the recorder is read. Conversions past the first
// TRACE_RECORDER_MAX_ARGS arguments (a "*" width counts as one) read back as written.

#define TRACE_RECORDER_SLOTS 256
#define TRACE_RECORDER_MAX_ARGS 12
#define TRACE_RECORDER_STRING_BYTES 96

// Messages held now (at most TRACE_RECORDER_SLOTS).
ULONG TraceRecorderCount();
// Formats the message at the given position, 0 being the newest, into text (truncated and
// zero-terminated; text may be null when size is 0) and gives its level and flag (either
// pointer may be null). False when there is no such message, or when it was overwritten
// while being read.
bool TraceRecorderRead(ULONG NewestFirstIndex, char* Text, size_t Size, UCHAR* Level, ULONG* Flag);
// Forgets every message held.
void TraceRecorderClear();

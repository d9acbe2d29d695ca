// The DDK check's stand-in for common/trace.h, whose recorder is user-mode code: the trace
// levels and flags, and a TraceEvents that checks its arguments as a variadic call would and
// generates nothing.
#pragma once

#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

#define TRACE_DRIVER 2
#define TRACE_DEVICE 3
#define TRACE_QUEUE 4
#define TRACE_RESOURCES 5
#define TRACE_PORTS 6
#define TRACE_ACPI 7
#define TRACE_CONNECTOR 8
#define TRACE_POWER 9
#define TRACE_CONTROLLER 10

void TraceStart(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
void TraceStop(PDRIVER_OBJECT DriverObject);

#define TraceEvents(Level, Flag, Format, ...) \
    ((void)(Level), (void)(Flag), (void)sizeof(DbgPrint(Format __VA_OPT__(, ) __VA_ARGS__)))

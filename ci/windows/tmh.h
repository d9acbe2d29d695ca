// What the DDK check gives a driver source for its "<source name>.tmh" while the WDK's WPP
// preprocessor, which writes the real one, is not at hand: the trace levels, the flags of the
// trace configuration (common/trace.h) by their names, WPP_INIT_TRACING and WPP_CLEANUP, and a
// TraceEvents that checks its arguments as a variadic call would and generates nothing.
#pragma once

#ifndef WPP_CONTROL_GUIDS
#error "the trace configuration (WPP_CONTROL_GUIDS) is included before the .tmh file"
#endif

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// The flags: the WPP_DEFINE_BIT entries in order, the first one 1.
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) Bits
#define WPP_DEFINE_BIT(Name) WPP_CHECK_BIT_##Name,
enum WPP_CHECK_FLAG_NUMBERS { WPP_CHECK_BITS_BEGIN = 0, WPP_CONTROL_GUIDS WPP_CHECK_BITS_END };
#undef WPP_DEFINE_BIT
#define WPP_DEFINE_BIT(Name) Name = WPP_CHECK_BIT_##Name,
enum WPP_CHECK_FLAGS { WPP_CONTROL_GUIDS WPP_CHECK_FLAGS_END };
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

#define WPP_INIT_TRACING(DriverObject, RegistryPath) ((void)(DriverObject), (void)(RegistryPath))
#define WPP_CLEANUP(DriverObject) ((void)(DriverObject))

#define TraceEvents(Level, Flags, Format, ...) \
    ((void)(Level), (void)(Flags), (void)sizeof(DbgPrint(Format __VA_OPT__(, ) __VA_ARGS__)))

// What the .tmh file that the WPP preprocessor writes gives a driver source, declared only:
// for compiling the driver sources against the real kernel headers, where no WPP preprocessor
// runs and nothing is linked. It includes nothing: the source's own includes have declared the
// kernel's basic types, and its trace configuration (WPP_CONTROL_GUIDS, WPP_LEVEL_FLAGS_*)
// comes before, as for WPP.
//
// As with a generated file, a trace call names its flag by its WPP_DEFINE_BIT entry (any other
// expression does not compile), its format is a string literal, and its arguments are
// evaluated only when the message is enabled. The flag names are not values here, as they are
// not in a WPP build.
#pragma once

#ifndef WPP_CONTROL_GUIDS
#error "the trace configuration (WPP_CONTROL_GUIDS) is included before the .tmh file"
#endif

// Trace levels, with their standard values.
#ifndef TRACE_LEVEL_NONE
#define TRACE_LEVEL_NONE 0
#endif
#ifndef TRACE_LEVEL_CRITICAL
#define TRACE_LEVEL_CRITICAL 1
#endif
#ifndef TRACE_LEVEL_FATAL
#define TRACE_LEVEL_FATAL 1
#endif
#ifndef TRACE_LEVEL_ERROR
#define TRACE_LEVEL_ERROR 2
#endif
#ifndef TRACE_LEVEL_WARNING
#define TRACE_LEVEL_WARNING 3
#endif
#ifndef TRACE_LEVEL_INFORMATION
#define TRACE_LEVEL_INFORMATION 4
#endif
#ifndef TRACE_LEVEL_VERBOSE
#define TRACE_LEVEL_VERBOSE 5
#endif

// WPP_BIT_<name> of each WPP_DEFINE_BIT entry: the entries in order, the first one 1.
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) Bits
#define WPP_DEFINE_BIT(Name) WPP_BIT_##Name,
enum WPP_DECLARED_FLAG_NUMBERS { WPP_DECLARED_BIT_NUMBERS_BEGIN = 0, WPP_CONTROL_GUIDS WPP_DECLARED_BIT_NUMBERS_END };
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

// The control block that WPP's level macros read, and the message writer.
typedef struct _WPP_DECLARED_CONTROL {
    ULONG Flags[1];
    UCHAR Level;
    ULONG64 Logger;
} WPP_DECLARED_CONTROL;
extern WPP_DECLARED_CONTROL WppDeclaredControl;
VOID WppDeclaredTraceMessage(ULONG64 Logger, PCSTR Format, ...);
VOID WppDeclaredInitTracing(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
VOID WppDeclaredCleanup(PDRIVER_OBJECT DriverObject);

#define WPP_CONTROL(Bit) (WppDeclaredControl)
#define WPP_LEVEL_ENABLED(Flag) ((WPP_CONTROL(WPP_BIT_##Flag).Flags[0] & (1u << ((WPP_BIT_##Flag - 1) & 31))) != 0)
#define WPP_LEVEL_LOGGER(Flag) (WPP_CONTROL(WPP_BIT_##Flag).Logger)

#define TraceEvents(LEVEL, FLAGS, MSG, ...)                                                                     \
    ((WPP_LEVEL_FLAGS_ENABLED(LEVEL, FLAGS))                                                                   \
         ? WppDeclaredTraceMessage(WPP_LEVEL_FLAGS_LOGGER(LEVEL, FLAGS), "" MSG __VA_OPT__(, ) __VA_ARGS__) \
         : (void)0)

#define WPP_INIT_TRACING(DriverObject, RegistryPath) WppDeclaredInitTracing((DriverObject), (RegistryPath))
#define WPP_CLEANUP(DriverObject) WppDeclaredCleanup(DriverObject)

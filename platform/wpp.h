// WPP tracing and the in-flight recorder, as the stand-in provides them: what the .tmh file of
// a driver source gives it. The Linux build writes each driver source a "<source name>.tmh"
// that includes this header; the source has included its trace configuration (the driver's
// common/trace.h) before, as WPP requires, and this header expands that configuration:
//
//   - the control GUID, as a GUID constant of the name it is declared under;
//   - each WPP_DEFINE_BIT entry, as a constant of its name holding its flag number (entries
//     count from 1; flag n is enabled by bit n - 1 of the session's enable flags) and as
//     WPP_BIT_<name>, the number WPP's own macros take;
//   - WPP_CONTROL, WPP_LEVEL_ENABLED and WPP_LEVEL_LOGGER, which the configuration's
//     WPP_LEVEL_FLAGS_ENABLED and WPP_LEVEL_FLAGS_LOGGER are written with;
//   - TraceEvents, WPP_INIT_TRACING and WPP_CLEANUP.
//
// The stand-in takes one control GUID. Tests and tools that read the recorder include the
// driver's trace configuration and then this header.
#pragma once

#include <atomic>

#include "platform/ntdef.h"
#include "platform/recorder.h"

#ifndef WPP_CONTROL_GUIDS
#error "the trace configuration (WPP_CONTROL_GUIDS) is included before the .tmh file"
#endif

// Trace levels, with their standard values.
#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// ---- The configuration, expanded -------------------------------------------------------------

// A control GUID as WPP's configuration writes it: (l,w1,w2,w3,node), in hexadecimal digits.
#define WPP_STANDIN_GUID(l, w1, w2, w3, node)                                                 \
    GUID {                                                                                    \
        0x##l##u, 0x##w1, 0x##w2, {                                                           \
            WPP_STANDIN_BYTE(0x##w3, 8), WPP_STANDIN_BYTE(0x##w3, 0),                         \
                WPP_STANDIN_BYTE(0x##node##ull, 40), WPP_STANDIN_BYTE(0x##node##ull, 32),     \
                WPP_STANDIN_BYTE(0x##node##ull, 24), WPP_STANDIN_BYTE(0x##node##ull, 16),     \
                WPP_STANDIN_BYTE(0x##node##ull, 8), WPP_STANDIN_BYTE(0x##node##ull, 0)        \
        }                                                                                     \
    }
#define WPP_STANDIN_BYTE(Value, Shift) static_cast<UCHAR>(((Value) >> (Shift)) & 0xFF)

// The flag numbers: the entries in order, the first one 1.
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) Bits
#define WPP_DEFINE_BIT(Name) WPP_BIT_##Name,
enum WPP_FLAG_NUMBERS { WPP_BIT_NUMBERS_BEGIN = 0, WPP_CONTROL_GUIDS WPP_BIT_NUMBERS_END };
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

// The GUID and the flags by their names.
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits)            \
    inline constexpr GUID Name = WPP_STANDIN_GUID Guid;         \
    inline constexpr const GUID* WppStandInControlGuid = &Name; \
    Bits
#define WPP_DEFINE_BIT(Name) inline constexpr int Name = WPP_BIT_##Name;
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

// The control block of a flag's GUID, as WPP's level macros read it.
struct WPP_STANDIN_CONTROL {
    ULONG Flags[1];
    UCHAR Level;
    const GUID* Logger;  // the provider the message goes to
};
inline WPP_STANDIN_CONTROL WppStandInControl() {
    return {{gTraceEnableFlags.load(std::memory_order_relaxed)}, gTraceEnableLevel.load(std::memory_order_relaxed),
            WppStandInControlGuid};
}
#define WPP_CONTROL(Bit) (WppStandInControl())
#define WPP_LEVEL_ENABLED(Flag) (((WPP_CONTROL(WPP_BIT_##Flag).Flags[0] >> (WPP_BIT_##Flag - 1)) & 1) != 0)
#define WPP_LEVEL_LOGGER(Flag) (WPP_CONTROL(WPP_BIT_##Flag).Logger)

// ---- Starting and stopping ------------------------------------------------------------------

inline void TraceStart(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath) {
    (void)DriverObject;
    (void)RegistryPath;  // the stand-in keeps no registry
    TraceProviderStart(WppStandInControlGuid);
}
inline void TraceStop(PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
    TraceProviderStop(WppStandInControlGuid);
}

// What a driver calls in DriverEntry and at its cleanup (and where DriverEntry fails after
// starting). The in-flight recorder takes messages whether or not tracing was started.
#define WPP_INIT_TRACING(DriverObject, RegistryPath) TraceStart((DriverObject), (RegistryPath))
#define WPP_CLEANUP(DriverObject) TraceStop(DriverObject)

// ---- The trace function -----------------------------------------------------------------------

// printf-style, in the kernel's format dialect ("%I64x" takes 64 bits, "%ws" a wide string).
// A message goes to the session when its flag is enabled and the enabled level is at least
// its level. Every message, whatever the enable state and whether or not tracing was
// started, is also written to the in-flight recorder. Format must be a string literal: it is
// parsed once, while the call site compiles, into the kinds of its arguments, and the
// recorder keeps the pointer and formats it only when it is read. The session is handed the
// same words (with strings kept whole) and formats them when its text is read; a call whose
// words could not give the text exactly (more arguments than the recorder keeps, a long
// double, an argument of another type than its conversion takes) is formatted at once.
#define TraceEvents(Level, Flag, Format, ...)                                       \
    TraceEventsAt<TraceParseFormat(Format)>(WppStandInControlGuid, (Level), (Flag), \
                                            (Format)__VA_OPT__(, ) __VA_ARGS__)

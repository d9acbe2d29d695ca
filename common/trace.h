// The driver's trace configuration for WPP: its control GUID, its component flags, and the
// one trace function, TraceEvents(Level, Flags, Format, ...).
//
// Every driver source includes this header and then, after its other includes, its own
// "<source name>.tmh". The WDK's WPP preprocessor writes that file from the configuration
// below and the source's TraceEvents calls; the Linux build writes one per source that brings
// in the user-mode stand-in instead (platform/wpp.h). A source that traces without its .tmh
// include does not compile: TraceEvents is then undeclared.
//
// Format strings are in the kernel's dialect: "%I64x" takes 64 bits, "%ws" a wide string,
// "%wZ" a counted one. Each message goes to the trace session when its flag is enabled and
// the enabled level is at least its level, and to the in-flight recorder in any case.
#pragma once

// Control GUID {D1B2534B-5C1E-464D-975D-0431576740FE}.
//
// The flags are the WPP_DEFINE_BIT entries, in this order. WPP numbers the entries of a control
// GUID from 1, and the session enables entry n with bit n - 1 of its enable flags:
//
//   entry  flag             enable bit
//   1      TRACE_RESERVED   0x001   holds bit 0; nothing traces under it
//   2      TRACE_DRIVER     0x002   driver entry and add-device
//   3      TRACE_DEVICE     0x004   device callbacks
//   4      TRACE_QUEUE      0x008   queue and I/O controls
//   5      TRACE_RESOURCES  0x010   resources, interrupt creation and I2C transfers
//   6      TRACE_PORTS      0x020   port discovery and the interrupt routine
//   7      TRACE_ACPI       0x040   ACPI requests
//   8      TRACE_CONNECTOR  0x080   connector objects and reports
//   9      TRACE_POWER      0x100   power policy
//   10     TRACE_CONTROLLER 0x200   controller and mailbox
//
// The components keep the numbers 2 to 10 that their messages carry and the bits that trace
// sessions and tools enable them by; the first entry only keeps them there.
#define WPP_CONTROL_GUIDS                                                     \
    WPP_DEFINE_CONTROL_GUID(TraceControlGuid, (D1B2534B,5C1E,464D,975D,0431576740FE), \
                            WPP_DEFINE_BIT(TRACE_RESERVED)                    \
                            WPP_DEFINE_BIT(TRACE_DRIVER)                      \
                            WPP_DEFINE_BIT(TRACE_DEVICE)                      \
                            WPP_DEFINE_BIT(TRACE_QUEUE)                       \
                            WPP_DEFINE_BIT(TRACE_RESOURCES)                   \
                            WPP_DEFINE_BIT(TRACE_PORTS)                       \
                            WPP_DEFINE_BIT(TRACE_ACPI)                        \
                            WPP_DEFINE_BIT(TRACE_CONNECTOR)                   \
                            WPP_DEFINE_BIT(TRACE_POWER)                       \
                            WPP_DEFINE_BIT(TRACE_CONTROLLER))

// TraceEvents takes a level and a flag: a message is written when the session enabled its
// flag's bit and a level at least its own.
#define WPP_LEVEL_FLAGS_LOGGER(lvl, flags) WPP_LEVEL_LOGGER(flags)
#define WPP_LEVEL_FLAGS_ENABLED(lvl, flags) (WPP_LEVEL_ENABLED(flags) && WPP_CONTROL(WPP_BIT_##flags).Level >= (lvl))

// The trace function, declared for the WPP preprocessor.
//
// begin_wpp config
// FUNC TraceEvents(LEVEL, FLAGS, MSG, ...);
// end_wpp

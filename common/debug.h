// The debug-text hook: fixed texts for the kernel debugger. Building with PDC_NO_DEBUG_TEXT
// compiles every call to nothing.
#pragma once

#include "platform/ddk.h"

#ifdef PDC_NO_DEBUG_TEXT
// The call is still compiled (its arguments checked and counted as used) but never runs.
#define DebugText(...) (false ? (void)DbgPrint(__VA_ARGS__) : (void)0)
#else
#define DebugText(...) ((void)DbgPrint(__VA_ARGS__))
#endif

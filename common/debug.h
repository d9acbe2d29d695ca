// The debug-text hook: fixed texts for the kernel debugger. Building with PDC_NO_DEBUG_TEXT
// compiles every call to nothing.
#pragma once

#include "platform/ke.h"

#ifdef PDC_NO_DEBUG_TEXT
#define DebugText(...) ((void)0)
#else
#define DebugText(...) ((void)DbgPrint(__VA_ARGS__))
#endif

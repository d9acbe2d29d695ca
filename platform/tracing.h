// Software tracing as the driver sees it: a provider registers under its control GUID, hears
// the enable state the trace session sets (flags and level), and writes formatted messages.
#pragma once

#include "platform/ntdef.h"

typedef void TRACE_ENABLE_CALLBACK(PVOID Context, ULONG EnableFlags, UCHAR EnableLevel);

// The callback runs at once with the current enable state and again whenever it changes.
NTSTATUS TraceProviderRegister(const GUID* ProviderId, TRACE_ENABLE_CALLBACK* Callback, PVOID Context);
void TraceProviderUnregister(const GUID* ProviderId);
void TraceProviderWrite(const GUID* ProviderId, UCHAR Level, ULONG Flag, PCSTR Text);

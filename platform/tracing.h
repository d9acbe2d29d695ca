// Software tracing as the driver sees it: a provider registers under its control GUID, hears
// the enable state the trace session sets (flags and level), and writes formatted messages.
#pragma once

#include "platform/ntdef.h"

typedef void TRACE_ENABLE_CALLBACK(PVOID Context, ULONG EnableFlags, UCHAR EnableLevel);

// The callback runs at once with the current enable state and again whenever it changes.
NTSTATUS TraceProviderRegister(const GUID* ProviderId, TRACE_ENABLE_CALLBACK* Callback, PVOID Context);
void TraceProviderUnregister(const GUID* ProviderId);
void TraceProviderWrite(const GUID* ProviderId, UCHAR Level, ULONG Flag, PCSTR Text);

// A message may also be written as data: the words its provider captured and the provider's
// routine that turns them into the text (at most TextSize - 1 characters, zero-terminated).
// The session keeps the words and calls the routine only when a consumer needs the text, so
// the writing thread does no formatting.
typedef void TRACE_FORMAT_ROUTINE(const ULONG64* Words, size_t WordCount, char* Text, size_t TextSize);
void TraceProviderWriteData(const GUID* ProviderId, UCHAR Level, ULONG Flag, const ULONG64* Words, size_t WordCount,
                            TRACE_FORMAT_ROUTINE* Format);

// The driver's in-flight recorder as a driver engineer reads it after a failure: oldest
// message first, each with its time, level, flag, function and text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ntdef.h"
#include "tools/events/events.h"

namespace pdcsim {

// A trace message as the session saw it, with its time. The recorder keeps no time of its own,
// so a run that prints the recorder keeps these to give each recorded message its time.
struct TracedMessage {
    uint64_t TimeUs = 0;
    UCHAR Level = 0;
    ULONG Flag = 0;
    std::string Text;
};

struct RecorderLine {
    std::optional<uint64_t> TimeUs;  // none: written while no session heard the provider
    UCHAR Level = 0;
    ULONG Flag = 0;
    std::string Function;  // from the text's "Function: " prefix; empty when it has none
    std::string Text;      // the rest of the text
};

// Splits "DispatchAlerts: port 0 alert 0x02" into the function and the rest; a text that does
// not begin with an identifier and ": " has no function.
std::string FunctionOf(std::string_view text, std::string* rest);

// Every message the recorder holds, oldest first. Times come from the traced messages: the
// recorder and the session see the same messages in the same order, except those written
// before the provider registered or after it unregistered, which only the recorder holds.
std::vector<RecorderLine> ReadRecorder(std::span<const TracedMessage> traced);

// "TRACE_LEVEL_INFORMATION", "TRACE_CONTROLLER" (the number when it has no name).
std::string RecorderLevelName(UCHAR level);
std::string RecorderFlagName(ULONG flag);

// A header line, then one line a message:
// "   101.917 ms  TRACE_LEVEL_INFORMATION  TRACE_CONTROLLER   DispatchAlerts - port 1 alert 0xA0"
std::string FormatRecorder(const std::vector<RecorderLine>& lines, const std::string& why);
// The JSON form: {"t_us":...,"type":"ifr","why":...,"level":...,"flag":...,"function":...,"text":...}.
Event RecorderEvent(const RecorderLine& line, const std::string& why);

}  // namespace pdcsim

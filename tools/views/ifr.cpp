/*
 * Walks the recorder from its newest message back, pairs each message with the traced one it came
 * from to learn its time, and hands the list back oldest first. ReadRecorder does the pairing and
 * splits each text with FunctionOf. FormatRecorder and RecorderEvent work on finished lines alone
 * and do not touch the recorder again, so one reading can serve both forms.
 */
#include "tools/views/ifr.h"

#include <cctype>
#include <cstdio>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file

namespace pdcsim {

namespace {

// A colon is accepted so that a qualified name such as "A::B" passes. The casts matter because the
// character functions are undefined for negative values.
bool IsIdentifier(std::string_view text) {
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
    }
    return true;
}

// The recorder cuts string arguments it copies, so a recorded text may differ from the traced
// one after some point; the start of the text and the level and flag identify the message.
bool SameMessage(const TracedMessage& traced, UCHAR level, ULONG flag, const std::string& text) {
    if (traced.Level != level || traced.Flag != flag) return false;
    // With a limit of 24, "DispatchAlerts: port 0 alert 0x02" is compared only up to the "a" of
    // "alert". Messages alike that far are told apart by their order in ReadRecorder.
    const size_t compare = std::min<size_t>({traced.Text.size(), text.size(), 24});
    return traced.Text.compare(0, compare, text, 0, compare) == 0;
}

}  // namespace

std::string FunctionOf(std::string_view text, std::string* rest) {
    // The first ": " decides: "A::B: x" gives "A::B" and "x", while "port 1: up" has a space
    // before it and stays whole. rest is written before text is read again, so it must not be the
    // string that text views.
    size_t colon = text.find(": ");
    if (colon != std::string_view::npos && IsIdentifier(text.substr(0, colon))) {
        *rest = std::string(text.substr(colon + 2));
        return std::string(text.substr(0, colon));
    }
    *rest = std::string(text);
    return {};
}

std::vector<RecorderLine> ReadRecorder(std::span<const TracedMessage> traced) {
    std::vector<RecorderLine> newestFirst;
    size_t next = traced.size();  // traced messages not yet matched are before this one
    const ULONG count = TraceRecorderCount();
    for (ULONG i = 0; i < count; ++i) {
        char text[512];
        RecorderLine line;
        if (!TraceRecorderRead(i, text, sizeof text, &line.Level, &line.Flag)) break;
        std::string full(text);
        // Only the newest unmatched traced message is tried. With A, B traced and C, B, A recorded
        // newest first, C stays untimed and uses up nothing, then B and A take their own times.
        if (next > 0 && SameMessage(traced[next - 1], line.Level, line.Flag, full)) {
            --next;
            line.TimeUs = traced[next].TimeUs;
        }
        line.Function = FunctionOf(full, &line.Text);
        newestFirst.push_back(std::move(line));
    }
    return {newestFirst.rbegin(), newestFirst.rend()};
}

std::string RecorderLevelName(UCHAR level) {
    const char* name = TraceLevelName(level);
    if (name == nullptr) return std::to_string(level);
    std::string text = "TRACE_LEVEL_";
    for (const char* c = name; *c != 0; ++c) text += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return text;
}

std::string RecorderFlagName(ULONG flag) {
    // The driver's own names for its flags; "discovery" is TRACE_PORTS there.
    static constexpr const char* kNames[] = {"TRACE_DRIVER", "TRACE_DEVICE",    "TRACE_QUEUE",
                                             "TRACE_RESOURCES", "TRACE_PORTS", "TRACE_ACPI",
                                             "TRACE_CONNECTOR", "TRACE_POWER", "TRACE_CONTROLLER"};
    // The index is the distance from TRACE_DRIVER, so the names must stay in the numeric order of
    // the flags and the range check must come first.
    if (flag < TRACE_DRIVER || flag > TRACE_CONTROLLER) return std::to_string(flag);
    return kNames[flag - TRACE_DRIVER];
}

std::string FormatRecorder(const std::vector<RecorderLine>& lines, const std::string& why) {
    std::string out = "--- in-flight recorder (" + why + "): " + std::to_string(lines.size()) +
                      " messages, oldest first ---\n";
    for (const RecorderLine& line : lines) {
        char head[96];
        // The placeholder for a missing time is as wide as a formatted one, which keeps the
        // columns in line. The message is appended separately, so the size of head never cuts it.
        std::snprintf(head, sizeof head, "%s  %-23s  %-16s  ",
                      line.TimeUs ? FormatTime(*line.TimeUs).c_str() : "         - ms",
                      RecorderLevelName(line.Level).c_str(), RecorderFlagName(line.Flag).c_str());
        out += head;
        out += DisplayText(line.Function.empty() ? line.Text : line.Function + " - " + line.Text);
        out += '\n';
    }
    out += "--- end of in-flight recorder ---\n";
    return out;
}

Event RecorderEvent(const RecorderLine& line, const std::string& why) {
    Event event;
    event.TimeUs = line.TimeUs.value_or(0);
    event.Type = "ifr";
    event.Fields.Add("why", Json::String(why))
        .Add("level", Json::Number(line.Level))
        .Add("flag", Json::Number(line.Flag))
        .Add("function", Json::String(line.Function))
        .Add("text", Json::String(line.Text));
    // Without this mark, the 0 stored above would read as a message from the very start of the
    // run.
    if (!line.TimeUs) event.Fields.Add("untimed", Json::Boolean(true));
    return event;
}

}  // namespace pdcsim

// Events in their flat form, as a run writes and keeps them: the members as JSON text and the
// timeline's text, formatted into reused storage; the JSON and timeline lines and the time column.
#include "tools/events/text.h"

#include "sim/chip.h"

namespace pdcsim {

namespace {

using Put = Appender;

// What a one-byte value means in the registers whose values have names: " power-on,port0-status"
// appended, or nothing. At most this long:
constexpr size_t kMeaningMost = 64;
// Appends straight into the caller's Appender, which has no bounds check, so the longest result
// must fit kMeaningMost. With all five alert bits set the text takes 54 bytes of the 64, so a new
// alert name has about ten to spare.
void AppendRegisterMeaning(Put& out, int target, uint8_t reg, uint8_t value) {
    bool first = true;
    // The first name gets a blank that parts it from the closing bracket and later names a comma:
    // status 0x23 gives " source,sink,power-figures".
    auto add = [&out, &first](std::string_view name) {
        out.Char(first ? ' ' : ',');
        out.Text(name);
        first = false;
    };
    if (target == sim::reg::kTargetAlert && reg == sim::reg::kAlert) {
        if (value & sim::reg::kAlertPowerOn) add("power-on");
        if (value & sim::reg::kAlertPort0Status) add("port0-status");
        if (value & sim::reg::kAlertPort1Status) add("port1-status");
        if (value & sim::reg::kAlertMailbox) add("mailbox");
        if (value & sim::reg::kAlertPowerDown) add("power-down");
        return;
    }
    if (target != 0 && target != 1) return;
    if (reg == sim::reg::kStatus) {
        if (value & 0x01) add("source");
        if (value & 0x02) add("sink");
        if (value & 0x20) add("power-figures");
    } else if (reg == sim::reg::kRoleControl) {
        // Role control and command values are compared whole, not bit by bit: 0x4A holds all the
        // bits of 0x0A yet must read as dual-role alone.
        if (value == 0x05) add("source");
        if (value == 0x0A) add("sink");
        if (value == 0x4A) add("dual-role");
    } else if (reg == sim::reg::kCommand) {
        if (value == 0x99) add("Look4Connection");
        if (value == 0xFF) add("I2CIdle");
    }
}

// Pads but does not cut: a text longer than the width is kept whole and pushes the rest of its
// line to the right.
void AppendPadded(std::string& out, std::string_view text, size_t width) {
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
}

// The longest status text: a name or the hex form.
constexpr size_t kStatusMost = 40;
// Writes at most kStatusMost bytes: the longest name in the status table has 29 and the hex form
// 10. A name of more than 40 bytes needs a larger constant, as the caller sizes its buffer by it.
void PutStatusText(Put& out, NTSTATUS status) {
    const char* name = StatusName(status);
    if (name != nullptr) {
        out.Text(name);
    } else {
        out.Hex(static_cast<ULONG>(status), 8);
    }
}

}  // namespace

namespace text {

void AppendTransferSummary(std::string& out, const sim::Transfer& transfer, uint8_t address) {
    const std::span<const uint8_t> data(transfer.Data.data(), transfer.Data.size());
    const char* name = sim::RegisterName(transfer.Target, transfer.Register);
    const std::string_view shown = name != nullptr ? std::string_view(name) : std::string_view();
    // Room for the longest line. With no register name the fixed pieces take 37 bytes plus the
    // target's digits, and each data byte takes two digits and a blank. Meaning and status exclude
    // each other, so adding both overestimates. One byte from ALERT asks for 40 + 5 + 3 + 64 + 40
    // = 152, which stays in the Appender's stack buffer.
    Put put(out, 40 + shown.size() + 3 * data.size() + kMeaningMost + kStatusMost);
    put.Char('t');
    put.Decimal(transfer.Target);
    put.Char('@');
    put.Hex(address, 2);
    put.Char(' ');
    put.Text(transfer.Read ? "read  " : "write ");
    put.Hex(transfer.Register, 2);
    put.Char(' ');
    // A register without a name leaves twelve blanks, so the data column stays in place.
    put.Padded(shown, 12);
    put.Text(" [");
    put.Bytes(data, true);
    put.Char(']');
    // Meanings exist for single-byte values of successful transfers; the data of a failed one is
    // shown but not interpreted.
    if (transfer.Status == STATUS_SUCCESS && data.size() == 1) {
        AppendRegisterMeaning(put, transfer.Target, transfer.Register, data[0]);
    }
    if (transfer.Status != STATUS_SUCCESS) {
        put.Text(" -> ");
        PutStatusText(put, transfer.Status);
    }
}

}  // namespace text

using text::AppendTransferSummary;

// Right-aligns the milliseconds to six places, so the decimal points line up below 1000 seconds:
// 1234567 gives two blanks and "1234.567 ms". Larger times widen the column.
void AppendTime(std::string& out, uint64_t timeUs) {
    const uint64_t ms = timeUs / 1000;
    const uint64_t us = timeUs % 1000;
    Put put(out, 32);
    int digits = 1;
    // Starts from ms / 10 so that zero still counts as one digit.
    for (uint64_t rest = ms / 10; rest != 0; rest /= 10) ++digits;
    for (int i = digits; i < 6; ++i) put.Char(' ');
    put.Decimal(ms);
    put.Char('.');
    // The three decimals are written one by one to keep leading zeros: 5 us becomes "005".
    put.Char(static_cast<char>('0' + us / 100));
    put.Char(static_cast<char>('0' + us / 10 % 10));
    put.Char(static_cast<char>('0' + us % 10));
    put.Text(" ms");
}

std::string FormatTime(uint64_t timeUs) {
    std::string text;
    AppendTime(text, timeUs);
    return text;
}

// Members is stored without the outer braces, so that AppendJsonLine can put the time and type in
// front of it within one object. An event without fields leaves it empty.
void Flatten(const Event& event, FlatEvent* flat) {
    flat->TimeUs = event.TimeUs;
    flat->Type = event.Type;
    flat->Members.clear();
    for (const auto& [key, value] : event.Fields.Members()) {
        if (!flat->Members.empty()) flat->Members += ',';
        AppendJsonQuoted(flat->Members, key);
        flat->Members += ':';
        value.DumpTo(flat->Members);
    }
    flat->Summary = event.Summary;
}

void FlattenTransfer(const sim::Transfer& transfer, uint8_t address, FlatEvent* flat) {
    flat->TimeUs = transfer.TimeUs;
    flat->Type = "i2c";
    const std::span<const uint8_t> data(transfer.Data.data(), transfer.Data.size());
    flat->Members.clear();
    {
        // The most is 81 fixed bytes plus the target's digits, and two digits per data byte. The
        // text reaches Members when put is destroyed at the end of this block.
        Put put(flat->Members, 96 + 2 * data.size());
        put.Text(transfer.Read ? "\"op\":\"read\",\"target\":" : "\"op\":\"write\",\"target\":");
        put.Decimal(transfer.Target);
        put.Text(",\"addr\":\"");
        put.Hex(address, 2);
        put.Text("\",\"reg\":\"");
        put.Hex(transfer.Register, 2);
        put.Text("\",\"data\":\"");
        put.Bytes(data, false);
        put.Text("\",\"status\":\"");
        put.Hex(static_cast<ULONG>(transfer.Status), 8);
        put.Char('"');
    }
    flat->Summary.clear();
    AppendTransferSummary(flat->Summary, transfer, address);
}

void FlattenDebug(const platform::debug::Text& text, FlatEvent* flat) {
    flat->TimeUs = text.TimeUs;
    flat->Type = "debug";
    flat->Members.assign("\"text\":");
    AppendJsonQuoted(flat->Members, text.Text);
    flat->Summary.clear();
    // Quoting turns line breaks in the debug text into \r and \n escapes, which keeps the summary
    // on one line.
    AppendDisplayQuoted(flat->Summary, text.Text);
}

void FlattenStep(uint64_t timeUs, int line, std::string_view command, FlatEvent* flat) {
    flat->TimeUs = timeUs;
    flat->Type = "step";
    flat->Members.assign("\"line\":");
    AppendDecimal(flat->Members, static_cast<uint64_t>(line));
    flat->Members += ",\"command\":";
    AppendJsonQuoted(flat->Members, command);
    flat->Summary.assign("--- ");
    if (line != 0) {
        flat->Summary += "line ";
        AppendDecimal(flat->Summary, static_cast<uint64_t>(line));
        flat->Summary += ": ";
    }
    flat->Summary += command;
}

void AppendJsonLine(const FlatEvent& event, std::string& out) {
    {
        // This Appender needs its own block: it appends in its destructor, so the type quoted
        // directly into out below would otherwise land ahead of the time.
        Put put(out, 32);
        put.Text("{\"t_us\":");
        put.Decimal(event.TimeUs);
        put.Text(",\"type\":");
    }
    AppendJsonQuoted(out, event.Type);
    Put put(out, event.Members.size() + 2);
    // The comma depends on there being members; without them the object closes right after the
    // type.
    if (!event.Members.empty()) {
        put.Char(',');
        put.Text(event.Members);
    }
    put.Char('}');
}

void AppendTimelineLine(const FlatEvent& event, std::string& out) {
    // Texts and names may hold any bytes; the timeline stays readable UTF-8 with the stray
    // ones as \xHH.
    AppendTime(out, event.TimeUs);
    out += "  ";
    AppendPadded(out, event.Type, 8);
    out += ' ';
    // The summary's own escapes survive this second pass, because ASCII, backslashes included, is
    // copied unchanged.
    AppendDisplayText(out, event.Summary);
}

// Goes through the flat form, so a whole event and a flat one share the same formatting code. No
// line break is added.
std::string JsonLine(const Event& event) {
    FlatEvent flat;
    Flatten(event, &flat);
    std::string line;
    AppendJsonLine(flat, line);
    return line;
}

std::string TimelineLine(const Event& event) {
    FlatEvent flat;
    Flatten(event, &flat);
    std::string line;
    AppendTimelineLine(flat, line);
    return line;
}

}  // namespace pdcsim

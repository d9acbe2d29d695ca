/*
 * Turns what a simulated run produces, such as bus transfers, connector reports, trace messages,
 * firmware traffic and ioctl calls, into two printable forms: a JSON line and a timeline line. The
 * builders that return an Event fill it with Json fields plus a one-line summary, and Flatten
 * reduces that to a FlatEvent whose members are ready-made JSON text. Transfers, debug texts and
 * steps can also go straight to a FlatEvent without a Json tree; these shortcuts repeat the layout
 * of their builders, so the two must change together. AppendJsonLine and AppendTimelineLine finish
 * both routes. Apart from constant name tables nothing is kept between calls.
 */
#include "tools/lib/events.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "control/control.h"
#include "sim/chip.h"

namespace pdcsim {

namespace {

// Formats into a 256-byte stack buffer, where snprintf cuts the text after 255 characters. Trace
// texts and decoded ucm arguments are joined on with + afterwards and so escape that limit. The
// arguments travel as C varargs, so each must match its specifier: callers pass c_str() instead of
// a std::string and cast their integers.
std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Pads with zeros to eight digits, so 5 becomes 0x00000005. The cast gives %X the unsigned int it
// expects whatever type ULONG is.
std::string Hex8(ULONG value) { return Format("0x%08X", static_cast<unsigned>(value)); }

struct StatusEntry {
    NTSTATUS Status;
    const char* Name;
};

// One row serves both directions: StatusName goes from code to name and StatusFromName from name
// to code, each taking the first row that matches.
constexpr StatusEntry kStatusNames[] = {
    {STATUS_SUCCESS, "STATUS_SUCCESS"},
    {STATUS_TIMEOUT, "STATUS_TIMEOUT"},
    {STATUS_PENDING, "STATUS_PENDING"},
    {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
    {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY"},
    {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
    {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
    {STATUS_INFO_LENGTH_MISMATCH, "STATUS_INFO_LENGTH_MISMATCH"},
    {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
    {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
    {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
    {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
    {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
    {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION"},
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
    {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
    {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
    {STATUS_INTERNAL_ERROR, "STATUS_INTERNAL_ERROR"},
    {STATUS_CANCELLED, "STATUS_CANCELLED"},
    {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
    {STATUS_DEVICE_PROTOCOL_ERROR, "STATUS_DEVICE_PROTOCOL_ERROR"},
    {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
    {STATUS_ACPI_INVALID_DATA, "STATUS_ACPI_INVALID_DATA"},
};

using Put = Appender;

// What a one-byte value means in the registers whose values have names: " power-on,port0-status"
// appended, or nothing. At most this long:
constexpr size_t kMeaningMost = 64;
// Status and alert values are bit sets, so several names can follow one another; role control and
// command values are compared whole. Status 0x21 gives " source,power-figures", while role control
// 0x4A gives only " dual-role" although it contains the bits of 0x0A. Values and bits without a
// name add nothing. The longest result, all five alert names, takes 54 characters of the 64
// allowed, and a new name has to fit in the rest.
void AppendRegisterMeaning(Put& out, int target, uint8_t reg, uint8_t value) {
    bool first = true;
    // The space comes with the first name rather than from the caller, so a value without a
    // meaning leaves no trailing blank.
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
    // The registers below are decoded for targets 0 and 1 alone; the same register number on
    // another target adds nothing.
    if (target != 0 && target != 1) return;
    if (reg == sim::reg::kStatus) {
        if (value & 0x01) add("source");
        if (value & 0x02) add("sink");
        if (value & 0x20) add("power-figures");
    } else if (reg == sim::reg::kRoleControl) {
        if (value == 0x05) add("source");
        if (value == 0x0A) add("sink");
        if (value == 0x4A) add("dual-role");
    } else if (reg == sim::reg::kCommand) {
        if (value == 0x99) add("Look4Connection");
        if (value == 0xFF) add("I2CIdle");
    }
}

// Pads but never cuts: a text wider than the column is kept whole and pushes the rest of the line
// to the right.
void AppendPadded(std::string& out, std::string_view text, size_t width) {
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
}

// Three characters per byte is the upper bound: two digits and, when spaced, a separator.
void AppendHexBytes(std::string& out, std::span<const uint8_t> bytes, bool spaced) {
    Put put(out, bytes.size() * 3);
    put.Bytes(bytes, spaced);
}

// The longest status text: a name or the hex form.
constexpr size_t kStatusMost = 40;
// Writes through the caller's Put instead of opening a second one on the same string. The longest
// name in the table has 29 characters and the hex form 10; a longer name must stay within
// kStatusMost, because AppendTransferSummary sizes its output with it.
void PutStatusText(Put& out, NTSTATUS status) {
    const char* name = StatusName(status);
    if (name != nullptr) {
        out.Text(name);
    } else {
        out.Hex(static_cast<ULONG>(status), 8);
    }
}

// The timeline text of a transfer: "t2@0x22 read  0x68 ALERT        [04] port0-status".
void AppendTransferSummary(std::string& out, const sim::Transfer& transfer, uint8_t address) {
    const std::span<const uint8_t> data(transfer.Data.data(), transfer.Data.size());
    const char* name = sim::RegisterName(transfer.Target, transfer.Register);
    // An unnamed register gives a null pointer, from which a string_view must not be built, so it
    // becomes an empty view.
    const std::string_view shown = name != nullptr ? std::string_view(name) : std::string_view();
    // Upper bound for all that is put below. The fixed parts, the 12-column name and the arrow
    // come to 38 characters with a one-digit target, and 40 leaves a little room. The name's full
    // length is added for names wider than their column, then three per data byte and the two
    // limits above. Any text added to the line needs its length added here.
    Put put(out, 40 + shown.size() + 3 * data.size() + kMeaningMost + kStatusMost);
    put.Char('t');
    put.Decimal(transfer.Target);
    put.Char('@');
    put.Hex(address, 2);
    put.Char(' ');
    put.Text(transfer.Read ? "read  " : "write ");
    put.Hex(transfer.Register, 2);
    put.Char(' ');
    put.Padded(shown, 12);
    put.Text(" [");
    put.Bytes(data, true);
    put.Char(']');
    // The named meanings all describe a single byte, and bytes of a failed transfer are listed
    // without being interpreted.
    if (transfer.Status == STATUS_SUCCESS && data.size() == 1) {
        AppendRegisterMeaning(put, transfer.Target, transfer.Register, data[0]);
    }
    if (transfer.Status != STATUS_SUCCESS) {
        put.Text(" -> ");
        PutStatusText(put, transfer.Status);
    }
}

// Finds the table by the argument's name as it appears in the JSON record, then uses the value as
// index: PowerRole 2 is Source, PowerRole 3 lies past the end and gives null. The entries must
// therefore stay in the numeric order of the values. A field without a table also gives null.
const char* EnumName(const char* field, ULONG value) {
    static constexpr const char* kPartner[] = {"Invalid",           "Ufp",        "Dfp",           "PoweredCableNoUfp",
                                               "PoweredCableWithUfp", "AudioAccessory", "DebugAccessory"};
    static constexpr const char* kCharging[] = {"Invalid", "NotCharging", "NominalCharging", "SlowCharging",
                                                "TrickleCharging"};
    static constexpr const char* kPdConn[] = {"Invalid", "NotSupported", "NegotiationFailed", "NegotiationSucceeded"};
    static constexpr const char* kDataRole[] = {"Invalid", "Ufp", "Dfp"};
    static constexpr const char* kPowerRole[] = {"Invalid", "Sink", "Source"};
    auto pick = [value](const auto& names) -> const char* {
        return value < std::size(names) ? names[value] : nullptr;
    };
    if (std::strcmp(field, "Partner") == 0) return pick(kPartner);
    if (std::strcmp(field, "ChargingState") == 0) return pick(kCharging);
    if (std::strcmp(field, "PdConnState") == 0) return pick(kPdConn);
    if (std::strcmp(field, "DataRole") == 0) return pick(kDataRole);
    if (std::strcmp(field, "PowerRole") == 0) return pick(kPowerRole);
    if (std::strcmp(field, "CurrentAdvertisement") == 0) {
        switch (value) {
        case UcmTypeCCurrentInvalid: return "Invalid";
        case UcmTypeCCurrentDefaultUsb: return "DefaultUsb";
        case UcmTypeCCurrent1500mA: return "1500mA";
        case UcmTypeCCurrent3000mA: return "3000mA";
        }
    }
    return nullptr;
}

// A ucm argument: the JSON value and its timeline text.
void AddEnumArg(Json& args, std::string& summary, const char* field, ULONG value) {
    args.Add(field, Json::Number(value));
    // The JSON argument keeps the bare number and only the summary gains the name: DataRole 2
    // reads " DataRole=2(Dfp)", an unknown 9 reads " DataRole=9".
    const char* name = EnumName(field, value);
    summary += Format(" %s=%u", field, static_cast<unsigned>(value));
    if (name != nullptr) summary += Format("(%s)", name);
}

const char* IoctlName(ULONG code) {
    switch (code) {
    case IOCTL_REGISTER_WRITE: return "REGISTER_WRITE";
    case IOCTL_REGISTER_READ: return "REGISTER_READ";
    case IOCTL_PORT_STATUS: return "PORT_STATUS";
    }
    return nullptr;
}

// Accepts input of any length: a short one leaves the remaining fields zero and a long one is cut
// at the record's size. Copying avoids reading a record through a byte pointer, and the empty
// check keeps a possibly null data pointer away from memcpy.
REGISTER_ACCESS_RECORD RecordOf(std::span<const uint8_t> bytes) {
    REGISTER_ACCESS_RECORD record{};
    if (!bytes.empty()) std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    return record;
}

std::string RegisterLabel(int target, uint8_t reg) {
    std::string label = Format("t%d 0x%02X", target, static_cast<unsigned>(reg));
    const char* name = sim::RegisterName(target, reg);
    if (name != nullptr) label += Format(" %s", name);
    return label;
}

// The position plus kFirstTraceFlag is the flag number: driver is 2, acpi 7, controller 10. A name
// inserted in the middle renumbers those after it. The error text in ParseTraceFlags repeats this
// list by hand.
constexpr const char* kTraceFlagNames[] = {"driver",    "device", "queue", "resources", "discovery",
                                           "acpi",      "connector", "power", "controller"};
constexpr ULONG kFirstTraceFlag = 2;
constexpr const char* kTraceLevelNames[] = {"error", "warning", "information", "verbose"};
constexpr UCHAR kFirstTraceLevel = 2;

// Reads decimal, or hex after 0x or 0X. Signs, blanks and empty text are refused, and so is a bare
// "0x", since the prefix counts only with a digit position after it. A leading zero stays decimal,
// so "010" is 10. The result is written only on success.
bool ParseUnsigned(std::string_view text, uint64_t limit, uint64_t* value) {
    if (text.empty()) return false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'                  ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : -1;
        if (digit < 0) return false;
        v = v * base + static_cast<uint64_t>(digit);
        // Checked after each digit, so v never exceeds limit before the next multiplication. With
        // the 32-bit and 8-bit limits used here the 64-bit v cannot wrap, however long the text
        // is.
        if (v > limit) return false;
    }
    *value = v;
    return true;
}

}  // namespace

// Null outside flags 2 to 10; TraceEvent then prints the number itself.
const char* TraceFlagName(ULONG flag) {
    if (flag < kFirstTraceFlag || flag >= kFirstTraceFlag + std::size(kTraceFlagNames)) return nullptr;
    return kTraceFlagNames[flag - kFirstTraceFlag];
}

const char* TraceLevelName(UCHAR level) {
    if (level < kFirstTraceLevel || level >= kFirstTraceLevel + std::size(kTraceLevelNames)) return nullptr;
    return kTraceLevelNames[level - kFirstTraceLevel];
}

// A number is taken as the finished mask; otherwise the text is split at each plus and the names
// are combined. "driver+acpi" sets 0x02 and 0x40, giving 0x42. On an unknown name the function
// stops with an error and leaves *flags unchanged, because the mask is stored only at the end.
bool ParseTraceFlags(std::string_view text, ULONG* flags, std::string* error) {
    uint64_t number = 0;
    if (ParseUnsigned(text, 0xFFFFFFFF, &number)) {
        *flags = static_cast<ULONG>(number);
        return true;
    }
    ULONG mask = 0;
    size_t start = 0;
    for (;;) {
        size_t plus = text.find('+', start);
        std::string_view name = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        bool known = false;
        if (name == "all") {
            // Nine names give nine ones, 0x1FF, moved up by one to 0x3FE. Bit 0 stays clear
            // because flag numbers start at 2.
            mask |= ((1u << std::size(kTraceFlagNames)) - 1) << (kFirstTraceFlag - 1);
            known = true;
        }
        for (size_t i = 0; i < std::size(kTraceFlagNames) && !known; ++i) {
            if (name == kTraceFlagNames[i]) {
                // Flag n occupies bit n - 1, so device, number 3, becomes 0x04.
                mask |= 1u << (kFirstTraceFlag + i - 1);
                known = true;
            }
        }
        if (!known) {
            *error = "unknown trace flag '" + std::string(name) +
                     "' (driver, device, queue, resources, discovery, acpi, connector, power, controller, all, "
                     "joined by +, or a number)";
            return false;
        }
        if (plus == std::string_view::npos) break;
        // After a trailing plus, start equals the text's length; the next round then sees an empty
        // name and reports it as unknown.
        start = plus + 1;
    }
    *flags = mask;
    return true;
}

// A number up to 255 is stored as given, even one without a name. Names count up from 2, so
// "warning" gives 3. *level is written only on success.
bool ParseTraceLevel(std::string_view text, UCHAR* level, std::string* error) {
    uint64_t number = 0;
    if (ParseUnsigned(text, 0xFF, &number)) {
        *level = static_cast<UCHAR>(number);
        return true;
    }
    for (size_t i = 0; i < std::size(kTraceLevelNames); ++i) {
        if (text == kTraceLevelNames[i]) {
            *level = static_cast<UCHAR>(kFirstTraceLevel + i);
            return true;
        }
    }
    *error = "unknown trace level '" + std::string(text) + "' (error, warning, information, verbose, or a number)";
    return false;
}

// Right-aligns the whole milliseconds in six columns so that timeline rows line up: 12345678 us
// becomes " 12345.678 ms". Longer times widen the column instead of being cut.
void AppendTime(std::string& out, uint64_t timeUs) {
    const uint64_t ms = timeUs / 1000;
    const uint64_t us = timeUs % 1000;
    Put put(out, 32);
    int digits = 1;
    // Starts at one digit because zero still prints as "0"; each further division by ten counts
    // one more.
    for (uint64_t rest = ms / 10; rest != 0; rest /= 10) ++digits;
    for (int i = digits; i < 6; ++i) put.Char(' ');
    put.Decimal(ms);
    put.Char('.');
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

// Joins the fields as "key":value pairs with commas but without the outer braces, which
// AppendJsonLine adds. Every field the line writers read is overwritten, so a caller can reuse one
// FlatEvent for many events.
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

// Writes by hand the same members, in the same order, that TransferEvent builds as Json. No
// quoting pass is needed because the values are fixed words, numbers and hex digits.
void FlattenTransfer(const sim::Transfer& transfer, uint8_t address, FlatEvent* flat) {
    flat->TimeUs = transfer.TimeUs;
    flat->Type = "i2c";
    const std::span<const uint8_t> data(transfer.Data.data(), transfer.Data.size());
    flat->Members.clear();
    {
        // The fixed text and hex fields take 81 characters for a write, plus the target's digits;
        // data is unspaced, hence two per byte.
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

// Quotes the text twice, by JSON rules for the record and by display rules for the timeline, since
// the two differ in how they show bytes that are not UTF-8.
void FlattenDebug(const platform::debug::Text& text, FlatEvent* flat) {
    flat->TimeUs = text.TimeUs;
    flat->Type = "debug";
    flat->Members.assign("\"text\":");
    AppendJsonQuoted(flat->Members, text.Text);
    flat->Summary.clear();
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
        // The inner scope ends this Put before AppendJsonQuoted writes to the same string
        // directly.
        Put put(out, 32);
        put.Text("{\"t_us\":");
        put.Decimal(event.TimeUs);
        put.Text(",\"type\":");
    }
    AppendJsonQuoted(out, event.Type);
    // The two extra characters are the comma and the closing brace. The comma appears only when
    // there are members, since an event without fields would otherwise end in ",}".
    Put put(out, event.Members.size() + 2);
    if (!event.Members.empty()) {
        put.Char(',');
        put.Text(event.Members);
    }
    put.Char('}');
}

// The type is padded to eight columns, the length of "verifier", so summaries start in the same
// column. Like AppendJsonLine it adds no line break; that is left to the caller.
void AppendTimelineLine(const FlatEvent& event, std::string& out) {
    // Texts and names may hold any bytes; the timeline stays readable UTF-8 with the stray
    // ones as \xHH.
    AppendTime(out, event.TimeUs);
    out += "  ";
    AppendPadded(out, event.Type, 8);
    out += ' ';
    AppendDisplayText(out, event.Summary);
}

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

std::string StatusHex(NTSTATUS status) { return Hex8(static_cast<ULONG>(status)); }

// Null for a status outside the table. The names are string literals, so the pointer never
// expires.
const char* StatusName(NTSTATUS status) {
    for (const auto& entry : kStatusNames) {
        if (entry.Status == status) return entry.Name;
    }
    return nullptr;
}

// Needs the exact, case-sensitive name; hex text such as StatusText gives for unlisted codes is
// not accepted back.
std::optional<NTSTATUS> StatusFromName(std::string_view name) {
    for (const auto& entry : kStatusNames) {
        if (name == entry.Name) return entry.Status;
    }
    return std::nullopt;
}

// The form for summaries, falling back to hex for an unlisted status. JSON records use StatusHex
// throughout, so they do not change when a name is added.
std::string StatusText(NTSTATUS status) {
    const char* name = StatusName(status);
    return name != nullptr ? std::string(name) : StatusHex(status);
}

std::string HexBytes(std::span<const uint8_t> bytes, bool spaced) {
    std::string text;
    text.reserve(bytes.size() * 3);
    AppendHexBytes(text, bytes, spaced);
    return text;
}

// Fields and their order must match FlattenTransfer, or the same transfer would produce different
// JSON depending on the route.
Event TransferEvent(const sim::Transfer& transfer, uint8_t address) {
    Event event;
    event.TimeUs = transfer.TimeUs;
    event.Type = "i2c";
    event.Fields.Add("op", Json::String(transfer.Read ? "read" : "write"))
        .Add("target", Json::Number(transfer.Target))
        .Add("addr", Json::String(Format("0x%02X", static_cast<unsigned>(address))))
        .Add("reg", Json::String(Format("0x%02X", static_cast<unsigned>(transfer.Register))))
        .Add("data", Json::String(HexBytes(std::span<const uint8_t>(transfer.Data.data(), transfer.Data.size()))))
        .Add("status", Json::String(StatusHex(transfer.Status)));

    AppendTransferSummary(event.Summary, transfer, address);
    return event;
}

// A report carries optional parts, and each one present is added both to args for the JSON and to
// decoded for the summary. The blocks are independent, so their order here fixes the order in the
// output. Numbers go in through AddEnumArg, which names them where a table exists.
Event ReportEvent(const platform::ucm::Report& report) {
    Event event;
    event.TimeUs = report.TimeUs;
    event.Type = "ucm";
    Json args = Json::Object();
    std::string decoded;
    const std::string& fn = report.Function;

    if (report.Attach) {
        AddEnumArg(args, decoded, "Partner", report.Attach->Partner);
        AddEnumArg(args, decoded, "CurrentAdvertisement", report.Attach->CurrentAdvertisement);
        AddEnumArg(args, decoded, "ChargingState", report.Attach->ChargingState);
    }
    if (report.PdConnState) {
        AddEnumArg(args, decoded, "PdConnState", report.PdConnState->PdConnState);
        args.Add("Rdo", Json::String(Hex8(report.PdConnState->Rdo)));
        decoded += " Rdo=" + Hex8(report.PdConnState->Rdo) + "(" + sim::DescribeRdo(report.PdConnState->Rdo) + ")";
        AddEnumArg(args, decoded, "ChargingState", report.PdConnState->ChargingState);
    }
    if (report.Value) {
        // The report holds a bare number, and the function's name decides which table explains it.
        // The fallback "Value" has no table, so it shows as a number only.
        const char* field = fn == "UcmConnectorChargingStateChanged" ? "ChargingState"
                            : fn == "UcmConnectorTypeCCurrentAdChanged" ? "CurrentAdvertisement"
                                                                        : "Value";
        AddEnumArg(args, decoded, field, *report.Value);
    }
    if (report.Success) {
        args.Add("Success", Json::Boolean(*report.Success));
        decoded += std::string(" Success=") + (*report.Success ? "true" : "false");
    }
    if (report.Role) {
        AddEnumArg(args, decoded, fn == "UcmConnectorDataDirectionChanged" ? "DataRole" : "PowerRole", *report.Role);
    }
    // The two source capability calls show their list even when it is empty, as "Pdos=[]", so an
    // empty advertisement stays visible. Other calls mention Pdos only if they have some.
    if (fn == "UcmConnectorPdSourceCaps" || fn == "UcmConnectorPdPartnerSourceCaps" || !report.Pdos.empty()) {
        std::vector<Json> pdos;
        decoded += " Pdos=[";
        for (size_t i = 0; i < report.Pdos.size(); ++i) {
            pdos.push_back(Json::String(Hex8(report.Pdos[i])));
            decoded += (i == 0 ? "" : ",") + Hex8(report.Pdos[i]) + "(" + sim::DescribePdo(report.Pdos[i]) + ")";
        }
        decoded += "]";
        args.Add("Pdos", Json::Array(std::move(pdos)));
    }

    event.Fields.Add("fn", Json::String(fn))
        .Add("connector", Json::Number(report.ConnectorId))
        .Add("status", Json::String(StatusHex(report.Status)))
        .Add("args", std::move(args));
    // Only the prefix passes through Format; decoded is joined on afterwards because a list of
    // PDOs can outgrow its buffer.
    event.Summary = Format("connector 0x%04llX %s", static_cast<unsigned long long>(report.ConnectorId), fn.c_str()) +
                    decoded;
    if (report.Status != STATUS_SUCCESS) event.Summary += " -> " + StatusText(report.Status);
    return event;
}

Event CallbackEvent(const platform::pnp::CallbackRecord& record) {
    Event event;
    event.TimeUs = record.TimeUs;
    event.Type = "pnp";
    event.Fields.Add("callback", Json::String(record.Callback)).Add("status", Json::String(StatusHex(record.Status)));
    event.Summary = record.Callback + " -> " + StatusText(record.Status);
    return event;
}

Event DebugEvent(const platform::debug::Text& text) {
    Event event;
    event.TimeUs = text.TimeUs;
    event.Type = "debug";
    event.Fields.Add("text", Json::String(text.Text));
    event.Summary = DisplayQuote(text.Text);
    return event;
}

Event TraceEvent(const platform::trace::Message& message) {
    Event event;
    event.TimeUs = message.TimeUs;
    event.Type = "trace";
    event.Fields.Add("level", Json::Number(message.Level))
        .Add("flag", Json::Number(message.Flag))
        .Add("text", Json::String(message.Text));
    const char* level = TraceLevelName(message.Level);
    const char* flag = TraceFlagName(message.Flag);
    // The widths fit "information" and "controller", the longest names. The strings made by
    // to_string live until the end of the full expression, so their c_str() pointers are still
    // valid inside Format; moving them into separate pointer variables would leave those dangling.
    event.Summary = Format("%-11s %-10s ", level != nullptr ? level : std::to_string(message.Level).c_str(),
                           flag != nullptr ? flag : std::to_string(message.Flag).c_str()) +
                    message.Text;
    return event;
}

Event VerifierEvent(uint64_t timeUs, const std::string& text) {
    Event event;
    event.TimeUs = timeUs;
    event.Type = "verifier";
    event.Fields.Add("text", Json::String(text));
    event.Summary = text;
    return event;
}

Event StepEvent(uint64_t timeUs, int line, const std::string& command) {
    Event event;
    event.TimeUs = timeUs;
    event.Type = "step";
    event.Fields.Add("line", Json::Number(static_cast<uint64_t>(line))).Add("command", Json::String(command));
    event.Summary = (line == 0 ? std::string("--- ") : Format("--- line %d: ", line)) + command;
    return event;
}

// DataRole selects both the callback name and the table for the number, since the same value
// differs by kind: 2 is Dfp as a data role and Source as a power role.
Event RequestEvent(const platform::ucm::RoleRequestResult& result) {
    Event event;
    event.TimeUs = result.TimeUs;
    event.Type = "request";
    const char* callback = result.DataRole ? "EvtConnectorSetDataRole" : "EvtConnectorSetPowerRole";
    event.Fields.Add("callback", Json::String(callback))
        .Add("connector", Json::Number(result.ConnectorId))
        .Add("role", Json::Number(result.Requested))
        .Add("status", Json::String(StatusHex(result.Status)));
    const char* role = EnumName(result.DataRole ? "DataRole" : "PowerRole", result.Requested);
    event.Summary = Format("connector 0x%04llX %s role=%u", static_cast<unsigned long long>(result.ConnectorId), callback,
                           static_cast<unsigned>(result.Requested)) +
                    (role != nullptr ? Format("(%s)", role) : std::string()) + " -> " + StatusText(result.Status);
    return event;
}

// Only the Record case uses outstandingCommand, passing it on so that the record can be described
// in the light of the command it follows.
Event FirmwareEvent(const sim::FirmwareEvent& fw, uint8_t outstandingCommand) {
    Event event;
    event.TimeUs = fw.TimeUs;
    event.Type = "fw";
    switch (fw.What) {
    case sim::FirmwareEvent::Kind::Command:
        event.Fields.Add("event", Json::String("command")).Add("bytes", Json::String(HexBytes(fw.Bytes)));
        event.Summary = "command [" + HexBytes(fw.Bytes, true) + "] " + sim::DescribeCommand(fw.Bytes);
        break;
    case sim::FirmwareEvent::Kind::Record:
        event.Fields.Add("event", Json::String("record"))
            .Add("header", Json::String(HexBytes(fw.Bytes)))
            .Add("data", Json::String(HexBytes(fw.Data)));
        // The second blank after "record" puts its bracket under those of "command" and "message".
        // The data block is left out when empty.
        event.Summary = "record  [" + HexBytes(fw.Bytes, true) + "]" +
                        (fw.Data.empty() ? std::string() : " [" + HexBytes(fw.Data, true) + "]") + " " +
                        sim::DescribeRecord(fw.Bytes, fw.Data, outstandingCommand);
        break;
    case sim::FirmwareEvent::Kind::Message:
        event.Fields.Add("event", Json::String("message"))
            .Add("port", Json::Number(static_cast<uint64_t>(fw.Port)))
            .Add("msgtype", Json::Number(fw.Type))
            .Add("data", Json::String(HexBytes(fw.Bytes)))
            .Add("checksum_ok", Json::Boolean(fw.ChecksumOk));
        event.Summary = "message [" + HexBytes(fw.Bytes, true) + "] " +
                        sim::DescribeMessage(fw.Port, fw.Type, fw.Bytes, fw.ChecksumOk);
        break;
    }
    return event;
}

Event IoctlEvent(uint64_t timeUs, const IoctlCall& call, NTSTATUS status, ULONG_PTR information,
                 std::span<const uint8_t> output) {
    // Information is what the call claims to have returned and may exceed the buffer; first()
    // needs a count within the span. Claiming 40 bytes with a 10-byte output shows 10, while the
    // "information" field still says 40.
    std::span<const uint8_t> returned = output.first(std::min<size_t>(output.size(), information));
    Event event;
    event.TimeUs = timeUs;
    event.Type = "ioctl";
    event.Fields.Add("code", Json::String(Hex8(call.Code)))
        .Add("status", Json::String(StatusHex(status)))
        .Add("information", Json::Number(information))
        .Add("output", Json::String(HexBytes(returned)));

    std::string request;
    const REGISTER_ACCESS_RECORD in = RecordOf(call.Input);
    // Limits the bytes listed to REGISTER_DATA_MAX whatever length the input states. The read form
    // prints the stated length unchanged.
    const size_t dataLength = std::min<size_t>(in.DataLength, REGISTER_DATA_MAX);
    switch (call.Form) {
    case IoctlForm::Read:
        request = Format("REGISTER_READ %s len %u", RegisterLabel(in.TargetIndex, in.RegisterAddress).c_str(),
                         static_cast<unsigned>(in.DataLength));
        if (in.PortIndex != 0) request += Format(" port %u", static_cast<unsigned>(in.PortIndex));
        break;
    case IoctlForm::Write:
        request = Format("REGISTER_WRITE %s [%s]", RegisterLabel(in.TargetIndex, in.RegisterAddress).c_str(),
                         HexBytes(std::span<const uint8_t>(in.Data, dataLength), true).c_str());
        if (in.PortIndex != 0) request += Format(" port %u", static_cast<unsigned>(in.PortIndex));
        break;
    case IoctlForm::Hold:
        request = std::string("REGISTER_WRITE hold power-down ") + (in.Data[0] == DEBUG_SWITCH_ON ? "on" : "off");
        break;
    case IoctlForm::Status:
        request = Format("PORT_STATUS port %u", call.Input.empty() ? 0u : static_cast<unsigned>(call.Input[0]));
        break;
    case IoctlForm::Raw: {
        const char* name = IoctlName(call.Code);
        // A raw call may carry any code, so one without a name is shown in hex.
        request = (name != nullptr ? std::string(name) : Hex8(call.Code)) +
                  Format(" in %zu bytes [%s] out %zu", call.Input.size(), HexBytes(call.Input, true).c_str(),
                         call.OutputLength);
        break;
    }
    }
    event.Summary = (call.AsUser ? "as user: " : "") + request + " -> " + StatusText(status) +
                    Format(", %llu bytes", static_cast<unsigned long long>(information));

    // Results are decoded only when the call succeeded and returned exactly one whole record;
    // anything else keeps just the status and byte count. How many data bytes appear follows the
    // length in the request.
    if (status == STATUS_SUCCESS && call.Form == IoctlForm::Read && returned.size() == sizeof(REGISTER_ACCESS_RECORD)) {
        event.Summary += ": [" + HexBytes(returned.subspan(5, std::min<size_t>(dataLength, 255)), true) + "]";
    } else if (status == STATUS_SUCCESS && call.Form == IoctlForm::Status && returned.size() == sizeof(PORT_STATUS_RECORD)) {
        PORT_STATUS_RECORD record{};
        // Copied into a real record because the returned bytes carry no alignment guarantee.
        std::memcpy(&record, returned.data(), sizeof record);
        event.Summary += Format(": attached %u, reserved %u, power %u", static_cast<unsigned>(record.AttachedFlag),
                                static_cast<unsigned>(record.ReservedByte), static_cast<unsigned>(record.PowerValue));
    } else if (call.Form == IoctlForm::Raw && !returned.empty()) {
        event.Summary += ": [" + HexBytes(returned, true) + "]";
    }
    return event;
}

}  // namespace pdcsim

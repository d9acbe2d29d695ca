// The expect command: the event kinds, the keys each kind has and how their values compare, and
// the parser that checks an expectation whole when the file is read.
#include "tools/scenario/forms.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace pdcsim::lang {

namespace {

// Every name the chip gives a register, each once, in the order of the targets.
const std::vector<std::string>& RegisterNameList() {
    // Asks the chip for a name at each of the 256 addresses of each target, once, on first use. A
    // name found again, on the same or another target, is dropped, so it keeps the place where it
    // first appeared.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (int target = 0; target < sim::kTargets; ++target) {
            for (int reg = 0; reg < 256; ++reg) {
                const char* name = sim::RegisterName(target, static_cast<uint8_t>(reg));
                if (name != nullptr && std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
            }
        }
        return list;
    }();
    return names;
}

// The set is built once from the list, so a lookup does not scan it. Names must match exactly,
// upper and lower case included.
bool IsRegisterName(const std::string& name) {
    static const std::unordered_set<std::string> names(RegisterNameList().begin(), RegisterNameList().end());
    return names.count(name) != 0;
}

// Put together anew on each call, which is cheap enough because it serves the error message for an
// unknown register.
std::string RegisterNames() {
    std::string text;
    for (const std::string& name : RegisterNameList()) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Closed sets of values: an expect that names a value outside its set can never be met, so
// it is refused when the file is parsed.
constexpr const char* kTransferOps[] = {"read", "write"};
constexpr const char* kRoleCallbacks[] = {"EvtConnectorSetDataRole", "EvtConnectorSetPowerRole"};
constexpr const char* kFirmwareEvents[] = {"command", "record", "message"};
// A report function has to be listed here before an expect line can name it; otherwise the line is
// refused when parsed.
constexpr const char* kReportFunctions[] = {
    "UcmConnectorTypeCAttach",           "UcmConnectorTypeCDetach",          "UcmConnectorTypeCCurrentAdChanged",
    "UcmConnectorChargingStateChanged",  "UcmConnectorPdConnectionStateChanged",
    "UcmConnectorDataDirectionChanged",  "UcmConnectorPowerDirectionChanged", "UcmConnectorPdPartnerSourceCaps",
    "UcmConnectorPdSourceCaps",
};
// As with the other lists, the order matters just for the error message, which prints the names as
// they stand here.
constexpr const char* kPnpCallbacks[] = {
    "DriverEntry",
    "EvtDeviceAdd",
    "EvtPrepareHardware",
    "EvtDeviceD0Entry",
    "EvtDeviceD0EntryPostInterruptsEnabled",
    "EvtDeviceSelfManagedIoInit",
    "EvtDeviceSelfManagedIoRestart",
    "EvtDeviceSelfManagedIoSuspend",
    "EvtIoStop",
    "EvtDeviceD0ExitPreInterruptsDisabled",
    "EvtDeviceD0Exit",
    "EvtReleaseHardware",
    "EvtDeviceQueryStop",
    "EvtDeviceSelfManagedIoFlush",
    "EvtDeviceSelfManagedIoCleanup",
    "EvtDriverCleanup",
    "EvtDriverUnload",
};

// Choices refers to one of the static arrays above and stays empty for other value kinds. A Choice
// entry without Choices would refuse every value, since no listed name could match.
struct ExpectKey {
    const char* Kind;
    const char* Key;
    ValueKind Value;
    std::span<const char* const> Choices = {};  // ValueKind::Choice: the values it can take
};

// This table decides which keys an event kind accepts and how ParseExpect reads their values. A
// key belongs to its kind: "status" has a row for each kind that carries one, and "i2c role" is
// refused although "request role" exists.
constexpr ExpectKey kExpectKeys[] = {
    {"pnp", "callback", ValueKind::Choice, kPnpCallbacks},
    {"pnp", "status", ValueKind::Status},
    {"i2c", "op", ValueKind::Choice, kTransferOps},
    {"i2c", "target", ValueKind::Number},
    {"i2c", "addr", ValueKind::HexNumber},
    {"i2c", "reg", ValueKind::Register},
    {"i2c", "data", ValueKind::Bytes},
    {"i2c", "status", ValueKind::Status},
    {"ucm", "fn", ValueKind::Choice, kReportFunctions},
    {"ucm", "connector", ValueKind::Number},
    {"ucm", "status", ValueKind::Status},
    {"ucm", "args.Partner", ValueKind::Number},
    {"ucm", "args.CurrentAdvertisement", ValueKind::Number},
    {"ucm", "args.ChargingState", ValueKind::Number},
    {"ucm", "args.PdConnState", ValueKind::Number},
    {"ucm", "args.Rdo", ValueKind::HexNumber},
    {"ucm", "args.Pdos", ValueKind::NumberList},
    {"ucm", "args.Success", ValueKind::Bool},
    {"ucm", "args.DataRole", ValueKind::Number},
    {"ucm", "args.PowerRole", ValueKind::Number},
    {"debug", "text", ValueKind::Text},
    {"trace", "level", ValueKind::Number},
    {"trace", "flag", ValueKind::Number},
    {"trace", "text", ValueKind::Text},
    {"ioctl", "code", ValueKind::HexNumber},
    {"ioctl", "status", ValueKind::Status},
    {"ioctl", "information", ValueKind::Number},
    {"ioctl", "output", ValueKind::Bytes},
    {"verifier", "text", ValueKind::Text},
    {"step", "line", ValueKind::Number},
    {"step", "command", ValueKind::Text},
    {"request", "callback", ValueKind::Choice, kRoleCallbacks},
    {"request", "connector", ValueKind::Number},
    {"request", "role", ValueKind::Number},
    {"request", "status", ValueKind::Status},
    {"fw", "event", ValueKind::Choice, kFirmwareEvents},
    {"fw", "bytes", ValueKind::Bytes},
    {"fw", "header", ValueKind::Bytes},
    {"fw", "data", ValueKind::Bytes},
    {"fw", "port", ValueKind::Number},
    {"fw", "msgtype", ValueKind::Number},
    {"fw", "checksum_ok", ValueKind::Bool},
};

// Checked before the keys are, so a new event kind needs an entry here as well as its rows in
// kExpectKeys.
constexpr const char* kEventKinds[] = {"pnp", "i2c", "ucm", "request", "fw", "debug", "trace", "ioctl", "verifier", "step"};

// Returns null for an unknown pair. Otherwise the pointer leads into the constant table, so it
// never dangles.
const ExpectKey* FindKey(const std::string& kind, const std::string& key) {
    // By "kind key", looked up once per condition of every expect line.
    static const std::unordered_map<std::string, const ExpectKey*> keys = [] {
        // The entries look like "i2c reg". If a pair stood in kExpectKeys twice, emplace would
        // keep the first row.
        std::unordered_map<std::string, const ExpectKey*> table;
        for (const auto& entry : kExpectKeys) table.emplace(std::string(entry.Kind) + " " + entry.Key, &entry);
        return table;
    }();
    // One buffer per thread is reused, so a lookup normally allocates nothing once the buffer has
    // grown.
    thread_local std::string name;
    name.assign(kind);
    name += ' ';
    name += key;
    auto it = keys.find(name);
    return it == keys.end() ? nullptr : it->second;
}

}  // namespace

// Gives "callback, status" for "pnp", in table order, and an empty string for a kind without rows.
std::string KeysOf(const std::string& kind) {
    std::string keys;
    for (const auto& entry : kExpectKeys) {
        if (kind == entry.Kind) keys += (keys.empty() ? "" : ", ") + std::string(entry.Key);
    }
    return keys;
}

// Reads an optional "no" or "unordered", then the kind, then conditions up to the end of the line.
// Each value is checked against its key's value kind and, where that helps, converted into
// Numbers. Problems go to args, which keeps the first one, so the Expectation may be half filled
// when args is not Ok.
void ParseExpect(Args& args, Command& command) {
    Expectation& expect = command.Expect;
    // Peek does not check the range, hence the AtEnd test before it. The two modifiers exclude
    // each other: in "expect no unordered fw" the second word is taken as the kind and refused.
    if (!args.AtEnd() && args.Peek() == "no") {
        args.Word("no");
        expect.Negated = true;
    } else if (!args.AtEnd() && args.Peek() == "unordered") {
        args.Word("unordered");
        expect.Unordered = true;
    }
    const std::string& kind = args.Word("KIND");
    if (!args.Ok()) return;
    if (std::find_if(std::begin(kEventKinds), std::end(kEventKinds), [&](const char* k) { return kind == k; }) ==
        std::end(kEventKinds)) {
        args.Fail("unknown event kind '" + kind + "' (" + Join(kEventKinds) + ")");
        return;
    }
    expect.Kind = kind;
    // Each remaining word gives at most one condition.
    expect.Conditions.reserve(args.Remaining());
    while (args.Ok() && !args.AtEnd()) {
        const std::string& token = args.Word("key=value");
        Condition condition;
        if (!SplitOption(token, &condition.Key, &condition.Value, &condition.Contains)) {
            args.Fail("'" + token + "' is not key=value or key~=value");
            break;
        }
        const ExpectKey* entry = FindKey(kind, condition.Key);
        if (entry == nullptr) {
            args.Fail("an event of kind " + kind + " has no key '" + condition.Key + "' (keys: " + KeysOf(kind) + ")");
            break;
        }
        condition.Kind = entry->Value;
        const std::string& value = condition.Value;
        uint64_t number = 0;
        switch (condition.Kind) {
        case ValueKind::Text: break;
        case ValueKind::Choice: {
            // With ~= the value needs to be just a part of some listed name: "callback~=D0Entry"
            // passes because EvtDeviceD0Entry contains it. With = it must be the whole name.
            auto known = [&](const char* choice) {
                return condition.Contains ? std::string_view(choice).find(value) != std::string_view::npos
                                          : value == choice;
            };
            if (std::none_of(entry->Choices.begin(), entry->Choices.end(), known)) {
                args.Fail(std::string(condition.Contains ? "no " : "unknown ") + condition.Key + " '" + value + "'" +
                          (condition.Contains ? " contains it" : "") + " (" + Join(entry->Choices) + ")");
            }
            break;
        }
        case ValueKind::Status:
            if (condition.Contains) {
                args.Fail("~= compares text; " + condition.Key + " takes =");
            } else if (std::optional<NTSTATUS> status = StatusFromName(value)) {
                // The cast to ULONG stops sign extension: an NTSTATUS of 0xC0000001 is negative
                // and would otherwise be stored as 0xFFFFFFFFC0000001, which differs from the same
                // status written as a number.
                condition.Numbers.push_back(static_cast<ULONG>(*status));
            } else if (ParseNumber(value, &number)) {
                condition.Numbers.push_back(number);
            } else {
                args.Fail("'" + value + "' for " + condition.Key + " is neither a number nor a status name such as STATUS_SUCCESS");
            }
            break;
        case ValueKind::Register:
            if (condition.Contains) {
                args.Fail("~= compares text; " + condition.Key + " takes =");
            } else if (ParseNumber(value, &number)) {
                // Numbers gets an entry only when the register is given as a number. For a name it
                // stays empty and the name is left in Value.
                condition.Numbers.push_back(number);
            } else if (!IsRegisterName(value)) {
                args.Fail("'" + value + "' for " + condition.Key + " is neither a number nor a register name (" +
                          RegisterNames() + ")");
            }
            break;
        case ValueKind::Number:
        case ValueKind::HexNumber:
            // Number and HexNumber are read alike, so either may be written in decimal or in hex.
            if (condition.Contains) args.Fail("~= compares text; " + condition.Key + " takes =");
            else if (!ParseNumber(value, &number)) args.Fail("bad number '" + value + "' for " + condition.Key);
            condition.Numbers.push_back(number);
            break;
        case ValueKind::Bytes: {
            // Here ~= is allowed, to look for part of the data. Lower case makes "data=AA" and
            // "data=aa" the same condition.
            if (!IsHexBytes(value)) args.Fail(condition.Key + " needs hex bytes, two digits each, not '" + value + "'");
            condition.Value = Lower(value);
            break;
        }
        case ValueKind::Bool:
            if (condition.Contains) args.Fail("~= compares text; " + condition.Key + " takes =");
            else if (value != "true" && value != "false") args.Fail(condition.Key + " must be true or false");
            condition.Numbers.push_back(value == "true" ? 1 : 0);
            break;
        case ValueKind::NumberList:
            // For "5,9" the first comma is at 1, giving "5"; the next search finds none, so min
            // turns npos into the length 3 and the item is "9". The <= lets a trailing comma yield
            // one last empty item, which goes to ParseNumber instead of being dropped silently.
            for (size_t start = 0; args.Ok() && start <= value.size();) {
                size_t comma = std::min(value.find(',', start), value.size());
                std::string item = value.substr(start, comma - start);
                if (!ParseNumber(item, &number)) {
                    args.Fail("bad number '" + item + "' in " + condition.Key);
                    break;
                }
                condition.Numbers.push_back(number);
                start = comma + 1;
                if (comma == value.size()) break;
            }
            // A list compared with = may have several numbers, but ~= asks for a single one, as in
            // "args.Pdos~=0x0001912C".
            if (args.Ok() && condition.Contains && condition.Numbers.size() != 1) {
                args.Fail(condition.Key + "~= takes one number");
            }
            break;
        }
        // A break inside the switch leaves just the switch, so a condition that failed there is
        // still added; the loop then ends because args is no longer Ok.
        expect.Conditions.push_back(std::move(condition));
    }
}

// The span covers a static array, so it stays valid for as long as the program runs.
std::span<const char* const> EventKinds() { return kEventKinds; }

}  // namespace pdcsim::lang

#include "tools/device/ctl.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "control/control.h"
#include "tools/events/events.h"
#include "tools/events/json.h"
#include "tools/device/wire.h"

namespace pdcsim {

namespace {

constexpr const char* kVersion = "pdcctl 1.0";

constexpr const char* kUsage =
    "usage: pdcctl [-d DEVICE] [-t SECONDS] [--json] list\n"
    "       pdcctl [-d DEVICE] [-t SECONDS] [--json] detect\n"
    "       pdcctl [-d DEVICE] [-t SECONDS] [--json] get TARGET REG [LEN]\n"
    "       pdcctl [-d DEVICE] [-t SECONDS] [--json] set TARGET REG BYTE...\n"
    "       pdcctl [-d DEVICE] [-t SECONDS] [--json] dump TARGET\n"
    "       pdcctl [-d DEVICE] [-t SECONDS] [--json] status PORT\n"
    "       pdcctl [-d DEVICE] [-t SECONDS] [--json] hold on|off\n"
    "       pdcctl --help | --version\n";

constexpr const char* kHelp =
    "\n"
    "Talks to a device served by `pdcsim serve` through its private I/O controls.\n"
    "\n"
    "  list                    the served devices of the interface class, by instance (a socket\n"
    "                          whose server is gone is marked stale)\n"
    "  detect                  the chip's eight connections on a map of the 7-bit bus addresses\n"
    "  get TARGET REG [LEN]    read LEN registers (default 1) from REG of the target\n"
    "  set TARGET REG BYTE...  write the bytes to the registers from REG on\n"
    "  dump TARGET             all 256 registers of the target as a table\n"
    "  status PORT             whether the port is attached, and its power in W\n"
    "  hold on|off             hold off the power-down handling, or let it run again\n"
    "\n"
    "  TARGET  one of the chip's eight connections: its slot, 0 to 7 (t0 to t7 also do), or its\n"
    "          7-bit bus address, 0x08 to 0x77 (the timeline's t2@0x22 is 2, t2 or 0x22)\n"
    "  REG, LEN, BYTE  decimal or 0x hex\n"
    "  -d DEVICE   the device's instance number, socket name or path (needed when several run)\n"
    "  -t SECONDS  how long to wait for the device to answer (default 5; 0 waits for ever)\n"
    "  --json      one JSON object instead of the text, an error's included\n"
    "\n"
    "Exit codes: 0 success; 1 the device failed: it answered with a failure (printed by name and\n"
    "value) or gave no answer in time; 2 bad usage, or no device to talk to.\n";

constexpr double kDefaultTimeoutSeconds = 5;
// A slot is 0 to 7; a bus address outside the reserved ones at either end of the 7-bit range.
constexpr unsigned kLowestAddress = 0x08;
constexpr unsigned kHighestAddress = 0x77;

std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return std::nullopt;
    return value;
}

std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

std::string AddressText(unsigned address) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", address);
    return text;
}

std::string RegisterText(unsigned reg) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", reg);
    return text;
}

// A target as the command line gave it: a slot, or a bus address still to be looked up among
// the device's connections.
struct TargetArg {
    std::string Text;
    bool ByAddress = false;
    unsigned Value = 0;
};

std::optional<TargetArg> ParseTarget(const std::string& text) {
    if (text.starts_with("t")) {
        std::optional<unsigned long> slot = Number(text.substr(1), kWireConnections - 1);
        if (!slot) return std::nullopt;
        return TargetArg{text, false, static_cast<unsigned>(*slot)};
    }
    std::optional<unsigned long> value = Number(text, kHighestAddress);
    if (!value) return std::nullopt;
    if (*value < kLowestAddress) return TargetArg{text, false, static_cast<unsigned>(*value)};
    return TargetArg{text, true, static_cast<unsigned>(*value)};
}

std::vector<uint8_t> Record(unsigned target, unsigned reg, unsigned length, const std::vector<uint8_t>& data = {}) {
    REGISTER_ACCESS_RECORD record{};
    record.PortIndex = 0;
    record.TargetIndex = static_cast<UCHAR>(target);
    record.RegisterAddress = static_cast<UCHAR>(reg);
    record.DataLength = static_cast<USHORT>(length);
    if (!data.empty()) std::memcpy(record.Data, data.data(), std::min(data.size(), sizeof record.Data));
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

class Tool {
public:
    Tool(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    int Main(const std::vector<std::string>& args);

private:
    // Every error goes out in one shape: "pdcctl: WHAT: WHY" on the error stream, with the
    // device's status by name and value where there is one; with --json also as an object
    // {"error": the same text, "status": the value, "status_name": the name} on the output.
    // A usage error adds the usage.
    int Error(int code, const std::string& message, std::optional<NTSTATUS> status = std::nullopt);
    int UsageError(const std::string& message);
    int Failed(const std::string& what, NTSTATUS status) { return Error(kCtlFailed, what, status); }

    int List();
    // Connects and opens the chosen device; kCtlOk or the exit code of the failure.
    int Open();
    // The slot of a target, now that the device's addresses are known; false when no
    // connection has the address (then exit_ holds the code).
    bool Resolve(const TargetArg& target, unsigned* slot);
    std::string Label(unsigned slot) const { return "t" + std::to_string(slot) + "@" + AddressText(addresses_[slot]); }
    // One request; false when the connection broke or the answer did not come in time (then
    // exit_ holds the code). `what` names the request in the message.
    bool Call(const WireRequest& request, const std::string& what, WireAnswer* answer);
    bool Ioctl(ULONG code, const std::vector<uint8_t>& input, uint32_t outputLength, const std::string& what,
               WireAnswer* answer);
    int Print(const Json& json);
    Json TargetJson(unsigned slot) const;

    int Detect();
    int Get(unsigned target, unsigned reg, unsigned length);
    int Set(unsigned target, unsigned reg, const std::vector<uint8_t>& bytes);
    int Dump(unsigned target);
    int Status(unsigned port);
    int Hold(bool on);

    std::ostream& out_;
    std::ostream& err_;
    bool json_ = false;
    std::string device_;
    std::string path_;
    double timeoutSeconds_ = kDefaultTimeoutSeconds;
    WireClient client_;
    std::array<uint8_t, kWireConnections> addresses_{};
    int exit_ = kCtlOk;
};

int Tool::Error(int code, const std::string& message, std::optional<NTSTATUS> status) {
    std::string text = message;
    const char* name = status ? StatusName(*status) : nullptr;
    if (status) text += ": " + (name != nullptr ? std::string(name) + " (" + StatusHex(*status) + ")" : StatusHex(*status));
    if (json_) {
        Json error = Json::Object();
        error.Add("error", Json::String(text));
        if (status) error.Add("status", Json::String(StatusHex(*status)));
        if (name != nullptr) error.Add("status_name", Json::String(name));
        out_ << error.Dump() << '\n';
    }
    err_ << "pdcctl: " << text << '\n';
    return code;
}

int Tool::UsageError(const std::string& message) {
    Error(kCtlUsage, message);
    err_ << kUsage;
    return kCtlUsage;
}

int Tool::Print(const Json& json) {
    out_ << json.Dump() << '\n';
    return kCtlOk;
}

Json Tool::TargetJson(unsigned slot) const {
    Json json = Json::Object();
    json.Add("target", Json::Number(slot)).Add("addr", Json::String(AddressText(addresses_[slot])));
    return json;
}

int Tool::List() {
    std::string problem;
    std::optional<std::string> directory = RuntimeDirectory(&problem);
    if (!directory) return Error(kCtlUsage, problem);
    std::vector<Json> items;
    for (const ServedDevice& device : FindDevices(*directory)) {
        // A socket that nobody serves any more is listed as what it is.
        WireClient probe;
        const bool stale = !probe.Connect(device.Path, &problem) && probe.Stale();
        if (json_) {
            Json item = Json::Object();
            item.Add("instance", Json::Number(static_cast<uint64_t>(device.Instance))).Add("path", Json::String(device.Path));
            if (stale) item.Add("stale", Json::Boolean(true));
            items.push_back(std::move(item));
        } else {
            out_ << device.Instance << "  " << device.Path << (stale ? "  stale: no server listens on it" : "") << '\n';
        }
    }
    if (json_) Print(Json::Object().Add("devices", Json::Array(std::move(items))));
    return kCtlOk;
}

int Tool::Open() {
    std::string problem;
    if (device_.find('/') != std::string::npos) {
        path_ = device_;
    } else {
        std::optional<std::string> directory = RuntimeDirectory(&problem);
        if (!directory) return Error(kCtlUsage, problem);
        if (!device_.empty()) {
            std::optional<unsigned long> instance = Number(device_, 999999);
            path_ = *directory + "/" + (instance ? SocketName(static_cast<int>(*instance)) : device_);
        } else {
            // The served ones; a socket left by a server that was killed is not a device.
            std::vector<std::string> live, stale;
            for (const ServedDevice& device : FindDevices(*directory)) {
                WireClient probe;
                if (probe.Connect(device.Path, &problem)) {
                    live.push_back(device.Path);
                } else if (probe.Stale()) {
                    stale.push_back(device.Path);
                }
            }
            if (live.empty()) {
                std::string message =
                    std::string("no device of ") + CONTROL_INTERFACE_CLASS + " in " + *directory + " (is pdcsim serve running?)";
                if (!stale.empty()) {
                    message += "; " + stale[0] + " is stale: no server listens on it any more";
                }
                return Error(kCtlUsage, message);
            }
            if (live.size() > 1) return Error(kCtlUsage, "several devices in " + *directory + "; choose one with -d (pdcctl list)");
            path_ = live[0];
        }
    }
    if (!client_.Connect(path_, &problem)) return Error(kCtlUsage, "cannot connect to " + path_ + ": " + problem);
    if (timeoutSeconds_ > 0) {
        client_.SetTimeout(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(timeoutSeconds_ * 1000))));
    }
    WireRequest request;
    request.Op = WireOp::Open;
    WireAnswer answer;
    if (!Call(request, "open " + path_, &answer)) return exit_;
    if (!NT_SUCCESS(answer.Status)) return Failed("open " + path_, answer.Status);
    if (answer.Output.size() != addresses_.size()) {
        return Error(kCtlUsage, "open " + path_ + ": the server did not give its connections' bus addresses");
    }
    std::copy(answer.Output.begin(), answer.Output.end(), addresses_.begin());
    return kCtlOk;
}

bool Tool::Resolve(const TargetArg& target, unsigned* slot) {
    if (!target.ByAddress) {
        *slot = target.Value;
        return true;
    }
    for (unsigned t = 0; t < addresses_.size(); ++t) {
        if (addresses_[t] == target.Value) {
            *slot = t;
            return true;
        }
    }
    exit_ = Error(kCtlUsage, "bad target '" + target.Text + "': no connection of the device is at bus address " +
                                 AddressText(target.Value) + ", and slots are 0 to 7 (pdcctl detect shows the map)");
    return false;
}

bool Tool::Call(const WireRequest& request, const std::string& what, WireAnswer* answer) {
    std::string problem;
    if (client_.Call(request, answer, &problem)) return true;
    if (client_.TimedOut()) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds_);
        exit_ = Error(kCtlFailed, what + ": no answer from the device within " + seconds +
                                      " s (a device out of D0 holds requests until it is back; -t sets the wait)");
    } else {
        exit_ = Error(kCtlUsage, what + ": " + problem);
    }
    return false;
}

bool Tool::Ioctl(ULONG code, const std::vector<uint8_t>& input, uint32_t outputLength, const std::string& what,
                 WireAnswer* answer) {
    WireRequest request;
    request.Op = WireOp::Ioctl;
    request.Code = code;
    request.Input = input;
    request.OutputLength = outputLength;
    return Call(request, what, answer);
}

int Tool::Detect() {
    // One read of register 0 on each connection, as a probe: the ones that answer are shown
    // by their address on the map of the 7-bit addresses, everything else as "--".
    std::array<std::optional<NTSTATUS>, kWireConnections> probes;
    for (unsigned t = 0; t < kWireConnections; ++t) {
        WireAnswer answer;
        if (!Ioctl(IOCTL_REGISTER_READ, Record(t, 0, 1), sizeof(REGISTER_ACCESS_RECORD), "detect " + Label(t), &answer)) {
            return exit_;
        }
        probes[t] = answer.Status;
    }
    if (json_) {
        std::vector<Json> items;
        for (unsigned t = 0; t < kWireConnections; ++t) {
            Json item = TargetJson(t);
            item.Add("answered", Json::Boolean(NT_SUCCESS(*probes[t])));
            if (!NT_SUCCESS(*probes[t])) item.Add("status", Json::String(StatusHex(*probes[t])));
            items.push_back(std::move(item));
        }
        return Print(Json::Object().Add("connections", Json::Array(std::move(items))));
    }
    out_ << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
    for (unsigned row = 0; row < 0x80; row += 16) {
        std::string line = Hex2(row) + ":";
        for (unsigned address = row; address < row + 16; ++address) {
            std::string cell = "--";
            if (address < kLowestAddress || address > kHighestAddress) cell = "  ";
            for (unsigned t = 0; t < kWireConnections; ++t) {
                if (addresses_[t] == address && NT_SUCCESS(*probes[t])) cell = Hex2(address);
            }
            line += " " + cell;
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out_ << line << '\n';
    }
    return kCtlOk;
}

int Tool::Get(unsigned target, unsigned reg, unsigned length) {
    const std::string what = "get " + Label(target) + " " + RegisterText(reg);
    WireAnswer answer;
    if (!Ioctl(IOCTL_REGISTER_READ, Record(target, reg, length), sizeof(REGISTER_ACCESS_RECORD), what, &answer)) {
        return exit_;
    }
    if (!NT_SUCCESS(answer.Status)) return Failed(what, answer.Status);
    if (answer.Output.size() < 5 + length) return Error(kCtlFailed, what + ": the device returned no record");
    const uint8_t* data = answer.Output.data() + 5;
    if (json_) {
        Json json = TargetJson(target);
        json.Add("register", Json::String(RegisterText(reg)))
            .Add("data", Json::String(HexBytes(std::span<const uint8_t>(data, length))));
        return Print(json);
    }
    if (length == 1) {
        out_ << "0x" << Hex2(data[0]) << '\n';
        return kCtlOk;
    }
    // Sixteen to a row, each row labelled with its first register.
    for (unsigned row = 0; row < length; row += 16) {
        out_ << RegisterText((reg + row) & 0xFF) << ":";
        for (unsigned i = row; i < length && i < row + 16; ++i) out_ << ' ' << Hex2(data[i]);
        out_ << '\n';
    }
    return kCtlOk;
}

int Tool::Set(unsigned target, unsigned reg, const std::vector<uint8_t>& bytes) {
    const std::string what = "set " + Label(target) + " " + RegisterText(reg);
    const auto length = static_cast<unsigned>(bytes.size());
    // An output buffer as long as the data, so that the completion can say how many bytes the
    // driver wrote (its count never goes past the caller's output buffer).
    WireAnswer answer;
    if (!Ioctl(IOCTL_REGISTER_WRITE, Record(target, reg, length, bytes), length, what, &answer)) return exit_;
    if (!NT_SUCCESS(answer.Status)) return Failed(what, answer.Status);
    if (json_) {
        Json json = TargetJson(target);
        json.Add("register", Json::String(RegisterText(reg))).Add("written", Json::Number(answer.Information));
        return Print(json);
    }
    return kCtlOk;
}

int Tool::Dump(unsigned target) {
    // Row by row, as the bus tools read; a row that fails shows as XX and the first failure
    // decides the exit code.
    const std::string what = "dump " + Label(target);
    std::vector<std::optional<std::vector<uint8_t>>> rows;
    std::optional<NTSTATUS> failure;
    for (unsigned row = 0; row < 256; row += 16) {
        WireAnswer answer;
        if (!Ioctl(IOCTL_REGISTER_READ, Record(target, row, 16), sizeof(REGISTER_ACCESS_RECORD), what, &answer)) {
            return exit_;
        }
        if (NT_SUCCESS(answer.Status) && answer.Output.size() >= 5 + 16) {
            rows.emplace_back(std::vector<uint8_t>(answer.Output.begin() + 5, answer.Output.begin() + 21));
        } else {
            rows.emplace_back(std::nullopt);
            if (!failure) failure = NT_SUCCESS(answer.Status) ? STATUS_UNSUCCESSFUL : answer.Status;
        }
    }
    if (json_) {
        if (failure) return Failed(what, *failure);
        std::vector<uint8_t> all;
        for (const auto& row : rows) all.insert(all.end(), row->begin(), row->end());
        Json json = TargetJson(target);
        json.Add("registers", Json::String(HexBytes(all)));
        return Print(json);
    }
    out_ << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
    for (size_t r = 0; r < rows.size(); ++r) {
        out_ << Hex2(static_cast<unsigned>(r * 16)) << ":";
        std::string text;
        for (size_t i = 0; i < 16; ++i) {
            if (!rows[r]) {
                out_ << " XX";
                text += 'X';
                continue;
            }
            const uint8_t value = (*rows[r])[i];
            out_ << ' ' << Hex2(value);
            text += value == 0x00 || value == 0xFF ? '.' : value < 0x20 || value >= 0x7F ? '?' : static_cast<char>(value);
        }
        out_ << "    " << text << '\n';
    }
    if (failure) return Failed(what, *failure);
    return kCtlOk;
}

int Tool::Status(unsigned port) {
    const std::string what = "status " + std::to_string(port);
    WireAnswer answer;
    if (!Ioctl(IOCTL_PORT_STATUS, {static_cast<uint8_t>(port)}, sizeof(PORT_STATUS_RECORD), what, &answer)) return exit_;
    if (!NT_SUCCESS(answer.Status)) return Failed(what, answer.Status);
    if (answer.Output.size() < sizeof(PORT_STATUS_RECORD)) {
        // A port the device does not have: success with no record.
        return Error(kCtlUsage, what + ": the device has no such port (" + std::to_string(answer.Information) + " bytes)");
    }
    PORT_STATUS_RECORD record{};
    std::memcpy(&record, answer.Output.data(), sizeof record);
    const bool attached = record.AttachedFlag != 0;
    if (json_) {
        return Print(Json::Object()
                         .Add("port", Json::Number(port))
                         .Add("attached", Json::Boolean(attached))
                         .Add("power_w", Json::Number(record.PowerValue)));
    }
    out_ << "port " << port << ": " << (attached ? "attached" : "not attached") << ", power " << record.PowerValue
         << " W\n";
    return kCtlOk;
}

int Tool::Hold(bool on) {
    const std::string what = std::string("hold ") + (on ? "on" : "off");
    WireAnswer answer;
    std::vector<uint8_t> data{static_cast<uint8_t>(on ? DEBUG_SWITCH_ON : DEBUG_SWITCH_OFF)};
    if (!Ioctl(IOCTL_REGISTER_WRITE, Record(DEBUG_TARGET, DEBUG_SWITCH_HOLD_POWER_DOWN, 1, data), 0, what, &answer)) {
        return exit_;
    }
    if (!NT_SUCCESS(answer.Status)) return Failed(what, answer.Status);
    if (json_) return Print(Json::Object().Add("hold", Json::Boolean(on)));
    out_ << "power-down handling " << (on ? "held" : "released") << '\n';
    return kCtlOk;
}

int Tool::Main(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    // --json applies to every error, those of the options before it included.
    for (const std::string& arg : args) json_ = json_ || arg == "--json";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            out_ << kUsage << kHelp;
            return kCtlOk;
        }
        if (arg == "--version") {
            out_ << kVersion << '\n';
            return kCtlOk;
        }
        if (arg == "--json") continue;
        if (arg == "-d" || arg == "-t") {
            if (i + 1 == args.size()) return UsageError(arg + (arg == "-d" ? " needs a device" : " needs a number of seconds"));
            const std::string& value = args[++i];
            if (arg == "-d") {
                device_ = value;
                continue;
            }
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || errno != 0 || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
                return UsageError("bad timeout '" + value + "' (seconds, 0 waits for ever)");
            }
            timeoutSeconds_ = seconds;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option '" + arg + "'");
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) return UsageError("no command");
    const std::string& command = words[0];
    const size_t count = words.size() - 1;
    auto byte = [](const std::string& text) -> std::optional<unsigned> {
        std::optional<unsigned long> value = Number(text, 0xFF);
        if (!value) return std::nullopt;
        return static_cast<unsigned>(*value);
    };
    auto badTarget = [&](const std::string& text) {
        return UsageError("bad target '" + text + "' (a slot 0 to 7 or t0 to t7, or a bus address 0x08 to 0x77)");
    };

    if (command == "list") {
        if (count != 0) return UsageError("list takes no arguments");
        return List();
    }
    if (command == "detect") {
        if (count != 0) return UsageError("detect takes no arguments");
        if (int code = Open(); code != kCtlOk) return code;
        return Detect();
    }
    // Everything is checked before the device is opened; a bus address is looked up among
    // the device's connections once it is.
    if (command == "get") {
        if (count < 2 || count > 3) return UsageError("get TARGET REG [LEN]");
        auto t = ParseTarget(words[1]);
        auto r = byte(words[2]);
        std::optional<unsigned long> length = count == 3 ? Number(words[3], REGISTER_DATA_MAX) : 1ul;
        if (!t) return badTarget(words[1]);
        if (!r) return UsageError("bad register '" + words[2] + "'");
        if (!length || *length == 0) return UsageError("bad length '" + words[3] + "' (1 to 255)");
        unsigned slot = 0;
        if (int code = Open(); code != kCtlOk) return code;
        if (!Resolve(*t, &slot)) return exit_;
        return Get(slot, *r, static_cast<unsigned>(*length));
    }
    if (command == "set") {
        if (count < 3) return UsageError("set TARGET REG BYTE...");
        if (count - 2 > REGISTER_DATA_MAX) return UsageError("at most 255 bytes");
        auto t = ParseTarget(words[1]);
        auto r = byte(words[2]);
        if (!t) return badTarget(words[1]);
        if (!r) return UsageError("bad register '" + words[2] + "'");
        std::vector<uint8_t> bytes;
        for (size_t i = 3; i < words.size(); ++i) {
            auto b = byte(words[i]);
            if (!b) return UsageError("bad byte '" + words[i] + "'");
            bytes.push_back(static_cast<uint8_t>(*b));
        }
        unsigned slot = 0;
        if (int code = Open(); code != kCtlOk) return code;
        if (!Resolve(*t, &slot)) return exit_;
        return Set(slot, *r, bytes);
    }
    if (command == "dump") {
        if (count != 1) return UsageError("dump TARGET");
        auto t = ParseTarget(words[1]);
        if (!t) return badTarget(words[1]);
        unsigned slot = 0;
        if (int code = Open(); code != kCtlOk) return code;
        if (!Resolve(*t, &slot)) return exit_;
        return Dump(slot);
    }
    if (command == "status") {
        if (count != 1) return UsageError("status PORT");
        auto p = byte(words[1]);
        if (!p) return UsageError("bad port '" + words[1] + "'");
        if (int code = Open(); code != kCtlOk) return code;
        return Status(*p);
    }
    if (command == "hold") {
        if (count != 1 || (words[1] != "on" && words[1] != "off")) return UsageError("hold on|off");
        if (int code = Open(); code != kCtlOk) return code;
        return Hold(words[1] == "on");
    }
    return UsageError("unknown command '" + command + "'");
}

}  // namespace

int CtlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Tool tool(out, err);
    return tool.Main(args);
}

}  // namespace pdcsim

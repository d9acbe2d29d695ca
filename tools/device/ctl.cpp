#include "tools/device/ctl.h"

#include <cerrno>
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

constexpr const char* kUsage =
    "usage: pdcctl [-d DEVICE] [--json] list\n"
    "       pdcctl [-d DEVICE] [--json] get TARGET REG [LEN]\n"
    "       pdcctl [-d DEVICE] [--json] set TARGET REG BYTE...\n"
    "       pdcctl [-d DEVICE] [--json] dump TARGET\n"
    "       pdcctl [-d DEVICE] [--json] status PORT\n"
    "       pdcctl [-d DEVICE] [--json] hold on|off\n"
    "       pdcctl --help\n";

constexpr const char* kHelp =
    "\n"
    "Talks to a device served by `pdcsim serve` through its private I/O controls.\n"
    "\n"
    "  list                    the served devices of the interface class, by instance\n"
    "  get TARGET REG [LEN]    read LEN registers (default 1) from REG of I2C target slot TARGET\n"
    "  set TARGET REG BYTE...  write the bytes to the registers from REG on\n"
    "  dump TARGET             all 256 registers of the target as a table\n"
    "  status PORT             whether the port is attached, and its power in W\n"
    "  hold on|off             hold off the power-down handling, or let it run again\n"
    "\n"
    "  TARGET  a target slot, 0 to 7 (t0 to t7 also do); REG, LEN, BYTE: decimal or 0x hex\n"
    "  -d DEVICE  the device's instance number, socket name or path (needed when several run)\n"
    "  --json     one JSON object instead of the text\n"
    "\n"
    "Exit codes: 0 success; 1 the device answered with a failure (printed by name and value);\n"
    "2 bad usage, or no device.\n";

struct Usage {
    std::string Message;
};

std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return std::nullopt;
    return value;
}

std::string StatusLabel(NTSTATUS status) {
    const char* name = StatusName(status);
    return name != nullptr ? std::string(name) + " (" + StatusHex(status) + ")" : StatusHex(status);
}

std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

std::string RegisterText(unsigned reg) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", reg);
    return text;
}

class Tool {
public:
    Tool(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    int Main(const std::vector<std::string>& args);

private:
    int List();
    // Connects and opens the chosen device; kCtlOk or the exit code of the failure.
    int Open();
    // One I/O control; false when the connection broke (then exit_ holds the code).
    bool Ioctl(ULONG code, const std::vector<uint8_t>& input, uint32_t outputLength, WireAnswer* answer);
    int Failed(const std::string& what, NTSTATUS status);
    int NoDevice(const std::string& message);
    int Print(const Json& json);

    int Get(unsigned target, unsigned reg, unsigned length);
    int Set(unsigned target, unsigned reg, const std::vector<uint8_t>& bytes);
    int Dump(unsigned target);
    int Status(unsigned port);
    int Hold(bool on);

    std::ostream& out_;
    std::ostream& err_;
    bool json_ = false;
    std::string device_;
    WireClient client_;
    int exit_ = kCtlOk;
};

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

int Tool::NoDevice(const std::string& message) {
    if (json_) {
        out_ << Json::Object().Add("error", Json::String(message)).Dump() << '\n';
    }
    err_ << "pdcctl: " << message << '\n';
    return kCtlUsage;
}

int Tool::Failed(const std::string& what, NTSTATUS status) {
    if (json_) {
        const char* name = StatusName(status);
        out_ << Json::Object()
                    .Add("error", Json::String(name != nullptr ? name : StatusHex(status)))
                    .Add("status", Json::String(StatusHex(status)))
                    .Dump()
             << '\n';
    }
    err_ << "pdcctl: " << what << ": " << StatusLabel(status) << '\n';
    return kCtlFailed;
}

int Tool::Print(const Json& json) {
    out_ << json.Dump() << '\n';
    return kCtlOk;
}

int Tool::List() {
    std::string problem;
    std::optional<std::string> directory = RuntimeDirectory(&problem);
    if (!directory) return NoDevice(problem);
    std::vector<Json> items;
    for (const ServedDevice& device : FindDevices(*directory)) {
        // A socket that nobody serves any more is left out.
        WireClient probe;
        if (!probe.Connect(device.Path, &problem)) continue;
        if (json_) {
            items.push_back(Json::Object().Add("instance", Json::Number(static_cast<uint64_t>(device.Instance)))
                                .Add("path", Json::String(device.Path)));
        } else {
            out_ << device.Instance << "  " << device.Path << '\n';
        }
    }
    if (json_) Print(Json::Object().Add("devices", Json::Array(std::move(items))));
    return kCtlOk;
}

int Tool::Open() {
    std::string problem;
    std::string path;
    if (device_.find('/') != std::string::npos) {
        path = device_;
    } else {
        std::optional<std::string> directory = RuntimeDirectory(&problem);
        if (!directory) return NoDevice(problem);
        if (!device_.empty()) {
            std::optional<unsigned long> instance = Number(device_, 999999);
            path = *directory + "/" + (instance ? SocketName(static_cast<int>(*instance)) : device_);
        } else {
            std::vector<ServedDevice> devices = FindDevices(*directory);
            if (devices.empty()) {
                return NoDevice(std::string("no device of ") + CONTROL_INTERFACE_CLASS + " in " + *directory +
                                " (is pdcsim serve running?)");
            }
            if (devices.size() > 1) {
                return NoDevice("several devices in " + *directory + "; choose one with -d (pdcctl list)");
            }
            path = devices[0].Path;
        }
    }
    if (!client_.Connect(path, &problem)) return NoDevice("cannot connect to " + path + ": " + problem);
    WireRequest request;
    request.Op = WireOp::Open;
    WireAnswer answer;
    if (!client_.Call(request, &answer, &problem)) return NoDevice(path + ": " + problem);
    if (!NT_SUCCESS(answer.Status)) return Failed("open " + path, answer.Status);
    return kCtlOk;
}

bool Tool::Ioctl(ULONG code, const std::vector<uint8_t>& input, uint32_t outputLength, WireAnswer* answer) {
    WireRequest request;
    request.Op = WireOp::Ioctl;
    request.Code = code;
    request.Input = input;
    request.OutputLength = outputLength;
    std::string problem;
    if (!client_.Call(request, answer, &problem)) {
        exit_ = NoDevice(problem);
        return false;
    }
    return true;
}

int Tool::Get(unsigned target, unsigned reg, unsigned length) {
    WireAnswer answer;
    if (!Ioctl(IOCTL_REGISTER_READ, Record(target, reg, length), sizeof(REGISTER_ACCESS_RECORD), &answer)) return exit_;
    const std::string what = "get t" + std::to_string(target) + " " + RegisterText(reg);
    if (!NT_SUCCESS(answer.Status)) return Failed(what, answer.Status);
    if (answer.Output.size() < 5 + length) return Failed(what + ": the device returned no record", answer.Status);
    const uint8_t* data = answer.Output.data() + 5;
    if (json_) {
        return Print(Json::Object()
                         .Add("target", Json::Number(target))
                         .Add("register", Json::String(RegisterText(reg)))
                         .Add("data", Json::String(HexBytes(std::span<const uint8_t>(data, length)))));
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
    WireAnswer answer;
    const auto length = static_cast<unsigned>(bytes.size());
    if (!Ioctl(IOCTL_REGISTER_WRITE, Record(target, reg, length, bytes), 0, &answer)) return exit_;
    if (!NT_SUCCESS(answer.Status)) return Failed("set t" + std::to_string(target) + " " + RegisterText(reg), answer.Status);
    if (json_) {
        return Print(Json::Object()
                         .Add("target", Json::Number(target))
                         .Add("register", Json::String(RegisterText(reg)))
                         .Add("written", Json::Number(answer.Information)));
    }
    return kCtlOk;
}

int Tool::Dump(unsigned target) {
    // Row by row, as the bus tools read; a row that fails shows as XX and the first failure
    // decides the exit code.
    std::vector<std::optional<std::vector<uint8_t>>> rows;
    std::optional<NTSTATUS> failure;
    for (unsigned row = 0; row < 256; row += 16) {
        WireAnswer answer;
        if (!Ioctl(IOCTL_REGISTER_READ, Record(target, row, 16), sizeof(REGISTER_ACCESS_RECORD), &answer)) return exit_;
        if (NT_SUCCESS(answer.Status) && answer.Output.size() >= 5 + 16) {
            rows.emplace_back(std::vector<uint8_t>(answer.Output.begin() + 5, answer.Output.begin() + 21));
        } else {
            rows.emplace_back(std::nullopt);
            if (!failure) failure = NT_SUCCESS(answer.Status) ? STATUS_UNSUCCESSFUL : answer.Status;
        }
    }
    if (json_) {
        if (failure) return Failed("dump t" + std::to_string(target), *failure);
        std::vector<uint8_t> all;
        for (const auto& row : rows) all.insert(all.end(), row->begin(), row->end());
        return Print(Json::Object().Add("target", Json::Number(target)).Add("registers", Json::String(HexBytes(all))));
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
    if (failure) return Failed("dump t" + std::to_string(target), *failure);
    return kCtlOk;
}

int Tool::Status(unsigned port) {
    WireAnswer answer;
    if (!Ioctl(IOCTL_PORT_STATUS, {static_cast<uint8_t>(port)}, sizeof(PORT_STATUS_RECORD), &answer)) return exit_;
    const std::string what = "status " + std::to_string(port);
    if (!NT_SUCCESS(answer.Status)) return Failed(what, answer.Status);
    if (answer.Output.size() < sizeof(PORT_STATUS_RECORD)) {
        // A port the device does not have: success with no record.
        return NoDevice(what + ": the device has no such port (" + std::to_string(answer.Information) + " bytes)");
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
    WireAnswer answer;
    std::vector<uint8_t> data{static_cast<uint8_t>(on ? DEBUG_SWITCH_ON : DEBUG_SWITCH_OFF)};
    if (!Ioctl(IOCTL_REGISTER_WRITE, Record(DEBUG_TARGET, DEBUG_SWITCH_HOLD_POWER_DOWN, 1, data), 0, &answer)) {
        return exit_;
    }
    if (!NT_SUCCESS(answer.Status)) return Failed(std::string("hold ") + (on ? "on" : "off"), answer.Status);
    if (json_) return Print(Json::Object().Add("hold", Json::Boolean(on)));
    out_ << "power-down handling " << (on ? "held" : "released") << '\n';
    return kCtlOk;
}

int Tool::Main(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            out_ << kUsage << kHelp;
            return kCtlOk;
        }
        if (arg == "--json") {
            json_ = true;
        } else if (arg == "-d") {
            if (i + 1 == args.size()) {
                err_ << "pdcctl: -d needs a device\n" << kUsage;
                return kCtlUsage;
            }
            device_ = args[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            err_ << "pdcctl: unknown option '" << arg << "'\n" << kUsage;
            return kCtlUsage;
        } else {
            words.push_back(arg);
        }
    }
    auto usage = [this](const std::string& message) {
        err_ << "pdcctl: " << message << '\n' << kUsage;
        return kCtlUsage;
    };
    if (words.empty()) return usage("no command");
    const std::string& command = words[0];
    const size_t count = words.size() - 1;
    auto target = [&](const std::string& text) -> std::optional<unsigned> {
        std::optional<unsigned long> value = Number(text.starts_with("t") ? text.substr(1) : text, 0xFF);
        if (!value) return std::nullopt;
        return static_cast<unsigned>(*value);
    };
    auto byte = [](const std::string& text) -> std::optional<unsigned> {
        std::optional<unsigned long> value = Number(text, 0xFF);
        if (!value) return std::nullopt;
        return static_cast<unsigned>(*value);
    };

    if (command == "list") {
        if (count != 0) return usage("list takes no arguments");
        return List();
    }
    // Everything is checked before the device is opened.
    if (command == "get") {
        if (count < 2 || count > 3) return usage("get TARGET REG [LEN]");
        auto t = target(words[1]);
        auto r = byte(words[2]);
        std::optional<unsigned long> length = count == 3 ? Number(words[3], REGISTER_DATA_MAX) : 1ul;
        if (!t) return usage("bad target '" + words[1] + "'");
        if (!r) return usage("bad register '" + words[2] + "'");
        if (!length || *length == 0) return usage("bad length '" + words[3] + "' (1 to 255)");
        if (int code = Open(); code != kCtlOk) return code;
        return Get(*t, *r, static_cast<unsigned>(*length));
    }
    if (command == "set") {
        if (count < 3) return usage("set TARGET REG BYTE...");
        if (count - 2 > REGISTER_DATA_MAX) return usage("at most 255 bytes");
        auto t = target(words[1]);
        auto r = byte(words[2]);
        if (!t) return usage("bad target '" + words[1] + "'");
        if (!r) return usage("bad register '" + words[2] + "'");
        std::vector<uint8_t> bytes;
        for (size_t i = 3; i < words.size(); ++i) {
            auto b = byte(words[i]);
            if (!b) return usage("bad byte '" + words[i] + "'");
            bytes.push_back(static_cast<uint8_t>(*b));
        }
        if (int code = Open(); code != kCtlOk) return code;
        return Set(*t, *r, bytes);
    }
    if (command == "dump") {
        if (count != 1) return usage("dump TARGET");
        auto t = target(words[1]);
        if (!t) return usage("bad target '" + words[1] + "'");
        if (int code = Open(); code != kCtlOk) return code;
        return Dump(*t);
    }
    if (command == "status") {
        if (count != 1) return usage("status PORT");
        auto p = byte(words[1]);
        if (!p) return usage("bad port '" + words[1] + "'");
        if (int code = Open(); code != kCtlOk) return code;
        return Status(*p);
    }
    if (command == "hold") {
        if (count != 1 || (words[1] != "on" && words[1] != "off")) return usage("hold on|off");
        if (int code = Open(); code != kCtlOk) return code;
        return Hold(words[1] == "on");
    }
    return usage("unknown command '" + command + "'");
}

}  // namespace

int CtlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Tool tool(out, err);
    return tool.Main(args);
}

}  // namespace pdcsim

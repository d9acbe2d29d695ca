// The private I/O controls a scenario sends, as an administrator or as an unprivileged caller.
#include "tools/scenario/forms.h"

#include <algorithm>

#include "control/control.h"

namespace pdcsim::lang {

namespace {

// Makes the call's input one whole REGISTER_ACCESS_RECORD, whatever the number of data bytes. The
// length is stored as given and not taken from data, which lets a read announce a length with no
// bytes: "ioctl read 2 0x95 1" yields target 2, register 0x95, DataLength 1 and zeroed Data.
void SetRecord(IoctlCall& call, uint8_t target, uint8_t reg, uint16_t length, const std::vector<uint8_t>& data,
               uint8_t port = 0) {
    REGISTER_ACCESS_RECORD record{};
    record.PortIndex = port;
    record.TargetIndex = target;
    record.RegisterAddress = reg;
    record.DataLength = length;
    // The smaller of the two sizes bounds the copy, so an oversized list cannot run past Data even
    // though the write form calls this after it has reported the error.
    std::copy_n(data.begin(), std::min<size_t>(data.size(), REGISTER_DATA_MAX), record.Data);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    // The bytes are copied into Input, which therefore outlives the local record.
    call.Input.assign(bytes, bytes + sizeof record);
}

// The record's port index: "port=P" after the other arguments (0 when absent).
uint8_t RecordPort(Args& args, const std::string& token) {
    std::string key, value;
    bool contains = false;
    // A token with ~= or with another key is an error here, not something left for the caller to
    // try. The 0 returned then is only a filler, since args already holds the failure.
    if (!SplitOption(token, &key, &value, &contains) || contains || key != "port") {
        args.Fail("unexpected argument '" + token + "'");
        return 0;
    }
    return static_cast<uint8_t>(args.CheckNumber(value, "port", 0xFF));
}

// The shared body of the ioctl commands: sets the form, the control code, the input bytes and the
// output length. The form must be one of the five names tested below; any other would set nothing
// and go straight to args.End().
void ParseIoctlForm(Args& args, Command& command, const std::string& form) {
    IoctlCall& call = command.Ioctl;
    if (form == "read") {
        call.Form = IoctlForm::Read;
        call.Code = IOCTL_REGISTER_READ;
        uint8_t target = args.Byte("T");
        uint8_t reg = args.Byte("R");
        // LEN may use the full 16 bits of DataLength, beyond what the record's Data can hold, so a
        // scenario can send such a length to the driver. Only the number is stored; no bytes are
        // copied for it.
        auto length = static_cast<uint16_t>(args.Number("LEN", 0xFFFF));
        uint8_t port = args.Ok() && !args.AtEnd() ? RecordPort(args, args.Word("port=P")) : 0;
        SetRecord(call, target, reg, length, {}, port);
        call.OutputLength = sizeof(REGISTER_ACCESS_RECORD);
    } else if (form == "write") {
        call.Form = IoctlForm::Write;
        call.Code = IOCTL_REGISTER_WRITE;
        uint8_t target = args.Byte("T");
        uint8_t reg = args.Byte("R");
        std::vector<uint8_t> data;
        uint8_t port = 0;
        while (args.Ok() && !args.AtEnd()) {
            // Data bytes contain no '=', so the first token with one must be the port option and
            // ends the data. In "ioctl write 0 0x1A 0x4A port=1" the data is the single byte 0x4A
            // and DataLength is 1.
            if (args.Peek().find('=') != std::string::npos) {
                port = RecordPort(args, args.Word("port=P"));
                // Leaving the loop makes port=P the last argument: words after it are not read as
                // data but left to args.End().
                break;
            }
            data.push_back(args.Byte("a data byte"));
        }
        if (args.Ok() && data.empty()) args.Fail("missing the data bytes");
        if (args.Ok() && data.size() > REGISTER_DATA_MAX) args.Fail("at most 255 data bytes");
        SetRecord(call, target, reg, static_cast<uint16_t>(data.size()), data, port);
        call.OutputLength = 0;
    } else if (form == "status") {
        call.Form = IoctlForm::Status;
        call.Code = IOCTL_PORT_STATUS;
        // This control takes the bare port number as one byte of input, not a register record.
        call.Input = {args.Byte("PORT")};
        call.OutputLength = sizeof(PORT_STATUS_RECORD);
    } else if (form == "hold") {
        call.Form = IoctlForm::Hold;
        call.Code = IOCTL_REGISTER_WRITE;
        std::string state = args.Choice("the switch", {"on", "off"});
        // The switch is an ordinary register write of one byte to the debug target, with the same
        // control code as the write form; only call.Form tells the two apart.
        SetRecord(call, DEBUG_TARGET, DEBUG_SWITCH_HOLD_POWER_DOWN, 1,
                  {static_cast<uint8_t>(state == "on" ? DEBUG_SWITCH_ON : DEBUG_SWITCH_OFF)});
        call.OutputLength = 0;
    } else if (form == "raw") {
        call.Form = IoctlForm::Raw;
        call.Code = static_cast<ULONG>(args.Number("CODE", 0xFFFFFFFF));
        std::string input = args.Word("INPUT-HEX");
        // "-" skips the parsing, so Input gets no bytes. "00" is different: it gives one byte of
        // value zero.
        if (args.Ok() && input != "-" && !ParseHexBytes(input, &call.Input)) {
            args.Fail("INPUT-HEX must be hex bytes, two digits each, or - for none; not '" + input + "'");
        }
        if (args.Ok() && call.Input.size() > 0x10000) args.Fail("at most 65536 input bytes");
        // The output length has the same ceiling as the input, 0x10000 or 65536 bytes, and may be
        // 0.
        call.OutputLength = static_cast<size_t>(args.Number("OUTPUT-LEN", 0x10000));
    }
    args.End();
}

// A ParseFn receives no form name, so each table entry needs a small function of its own that
// supplies it.
void ParseIoctlRead(Args& args, Command& command) { ParseIoctlForm(args, command, "read"); }
void ParseIoctlWrite(Args& args, Command& command) { ParseIoctlForm(args, command, "write"); }
void ParseIoctlStatus(Args& args, Command& command) { ParseIoctlForm(args, command, "status"); }
void ParseIoctlHold(Args& args, Command& command) { ParseIoctlForm(args, command, "hold"); }
void ParseIoctlRaw(Args& args, Command& command) { ParseIoctlForm(args, command, "raw"); }

// Marks the call as unprivileged, then reads the rest exactly as the plain command would. "ioctl
// as-user status 0" differs from "ioctl status 0" only in AsUser.
void ParseIoctlAsUser(Args& args, Command& command) {
    command.Ioctl.AsUser = true;
    std::string form = args.Choice("the I/O control", {"read", "write", "status", "hold", "raw"});
    // Without this test a refused word would reach ParseIoctlForm, which has no branch for it.
    if (args.Ok()) ParseIoctlForm(args, command, form);
}

}  // namespace

// The names have two words, and "ioctl as-user" takes its inner form as an argument. A form added
// to ParseIoctlForm therefore needs an entry here and a place in the choices of ParseIoctlAsUser.
const Section& IoctlCommands() {
    static const Section section =
        {"Private I/O controls (as an administrator unless as-user)",
         {
             {"ioctl read", "ioctl read T R LEN [port=P]",
              "Register read of LEN bytes from register R of target T (port=P: the record's port index, "
              "0 by default).",
              "ioctl read 2 0x95 1", ParseIoctlRead},
             {"ioctl write", "ioctl write T R BYTES... [port=P]",
              "Register write of the bytes to register R of target T; target 9 is the debug switch.",
              "ioctl write 0 0x1A 0x4A", ParseIoctlWrite},
             {"ioctl status", "ioctl status PORT", "Status query of a port.", "ioctl status 0", ParseIoctlStatus},
             {"ioctl hold", "ioctl hold on|off", "The debug switch that holds off the power-down handling.",
              "ioctl hold on", ParseIoctlHold},
             {"ioctl raw", "ioctl raw CODE INPUT-HEX OUTPUT-LEN",
              "Any control code with any input bytes (- for none) and an output buffer of OUTPUT-LEN bytes.",
              "ioctl raw 0xA0002818 00 6", ParseIoctlRaw},
             {"ioctl as-user", "ioctl as-user read|write|status|hold|raw ...",
              "The same I/O controls sent by an unprivileged caller.", "ioctl as-user status 0", ParseIoctlAsUser},
         }};
    return section;
}

}  // namespace pdcsim::lang

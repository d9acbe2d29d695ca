// The events built whole, as JSON members and timeline text, from what the stand-in, the chip
// and its firmware report.
#include "tools/events/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "control/control.h"
#include "sim/chip.h"

namespace pdcsim {

using text::AppendTransferSummary;
using text::Format;
using text::Hex8;

namespace {

// The field name selects the table and the value is its index, so each table must keep the numeric
// order of its enumeration: "DataRole" with 2 gives "Dfp". An unknown field or a value past the
// table's end gives null, and callers then show the number alone.
const char* EnumName(const char* field, ULONG value) {
    static constexpr const char* kPartner[] = {"Invalid",           "Ufp",        "Dfp",           "PoweredCableNoUfp",
                                               "PoweredCableWithUfp", "AudioAccessory", "DebugAccessory"};
    static constexpr const char* kCharging[] = {"Invalid", "NotCharging", "NominalCharging", "SlowCharging",
                                                "TrickleCharging"};
    static constexpr const char* kPdConn[] = {"Invalid", "NotSupported", "NegotiationFailed", "NegotiationSucceeded"};
    static constexpr const char* kDataRole[] = {"Invalid", "Ufp", "Dfp"};
    static constexpr const char* kPowerRole[] = {"Invalid", "Sink", "Source"};
    // Generic over the array type, so that each table keeps its own bound for std::size; a plain
    // pointer parameter would lose it.
    auto pick = [value](const auto& names) -> const char* {
        return value < std::size(names) ? names[value] : nullptr;
    };
    if (std::strcmp(field, "Partner") == 0) return pick(kPartner);
    if (std::strcmp(field, "ChargingState") == 0) return pick(kCharging);
    if (std::strcmp(field, "PdConnState") == 0) return pick(kPdConn);
    if (std::strcmp(field, "DataRole") == 0) return pick(kDataRole);
    if (std::strcmp(field, "PowerRole") == 0) return pick(kPowerRole);
    // Matched through the named constants, so this field does not depend on their numeric values.
    // Other values leave the switch and reach the null below.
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
    // The JSON keeps the bare number, and the name goes into the timeline only: Partner 1 is 1 in
    // the JSON and " Partner=1(Ufp)" in the text. The leading space lets callers append arguments
    // one after another.
    args.Add(field, Json::Number(value));
    const char* name = EnumName(field, value);
    summary += Format(" %s=%u", field, static_cast<unsigned>(value));
    if (name != nullptr) summary += Format("(%s)", name);
}

// Null for any other code; the raw form in IoctlEvent then prints the code in hex.
const char* IoctlName(ULONG code) {
    switch (code) {
    case (ULONG)IOCTL_REGISTER_WRITE: return "REGISTER_WRITE";
    case (ULONG)IOCTL_REGISTER_READ: return "REGISTER_READ";
    case (ULONG)IOCTL_PORT_STATUS: return "PORT_STATUS";
    }
    return nullptr;
}

// Accepts input of any length: bytes missing at the end stay zero and bytes beyond the record are
// ignored. A scenario can therefore send a truncated record and still have it described. Copying
// also avoids any demand on the alignment of the input.
REGISTER_ACCESS_RECORD RecordOf(std::span<const uint8_t> bytes) {
    REGISTER_ACCESS_RECORD record{};
    if (!bytes.empty()) std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    return record;
}

// Target 2 and register 0x68 give "t2 0x68", followed by the register's name when the simulated
// chip knows one.
std::string RegisterLabel(int target, uint8_t reg) {
    std::string label = Format("t%d 0x%02X", target, static_cast<unsigned>(reg));
    const char* name = sim::RegisterName(target, reg);
    if (name != nullptr) label += Format(" %s", name);
    return label;
}

}  // namespace

// FlattenTransfer promises the same result without building a JSON tree, so a change to these
// members or their order has to be made there too.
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

    // Appends to the still empty summary; the text comes from a shared helper rather than being
    // composed here.
    AppendTransferSummary(event.Summary, transfer, address);
    return event;
}

// A report carries optional parts, and each one present adds to two results in step: args for the
// JSON and decoded for the timeline. The order of the blocks below is thus the order in which
// arguments appear in both.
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
        // The request object is a hex string in the JSON; its decoded description appears in the
        // timeline alone.
        args.Add("Rdo", Json::String(Hex8(report.PdConnState->Rdo.Ul)));
        decoded += " Rdo=" + Hex8(report.PdConnState->Rdo.Ul) + "(" + sim::DescribeRdo(report.PdConnState->Rdo.Ul) + ")";
        AddEnumArg(args, decoded, "ChargingState", report.PdConnState->ChargingState);
    }
    if (report.Value) {
        // The bare value does not say what it means, so the function name decides. The chosen
        // field is both the JSON key and the key for EnumName; "Value" has no table there and
        // shows as a plain number.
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
        // A role from any function other than UcmConnectorDataDirectionChanged is labelled and
        // named as a power role.
        AddEnumArg(args, decoded, fn == "UcmConnectorDataDirectionChanged" ? "DataRole" : "PowerRole", *report.Role);
    }
    // The two source-capability functions get the list even when it is empty, so "Pdos=[]" shows
    // that nothing was advertised. For other functions an empty list means there is no such
    // argument and it is left out.
    if (fn == "UcmConnectorPdSourceCaps" || fn == "UcmConnectorPdPartnerSourceCaps" || !report.Pdos.empty()) {
        std::vector<Json> pdos;
        decoded += " Pdos=[";
        for (size_t i = 0; i < report.Pdos.size(); ++i) {
            pdos.push_back(Json::String(Hex8(report.Pdos[i])));
            decoded += (i == 0 ? "" : ",") + Hex8(report.Pdos[i]) + "(" + sim::DescribePdo(report.Pdos[i]) + ")";
        }
        decoded += "]";
        // The vector is moved from here, so it must come after the loop that fills it.
        args.Add("Pdos", Json::Array(std::move(pdos)));
    }

    event.Fields.Add("fn", Json::String(fn))
        .Add("connector", Json::Number(report.ConnectorId))
        .Add("status", Json::String(StatusHex(report.Status)))
        .Add("args", std::move(args));
    // args has been moved into the fields by now; the text relies on decoded alone, whose pieces
    // bring their own leading spaces. The connector number is padded to at least four hex digits.
    event.Summary = Format("connector 0x%04llX %s", static_cast<unsigned long long>(report.ConnectorId), fn.c_str()) +
                    decoded;
    // Success is left unsaid in the timeline, so an arrow marks a report with another status; the
    // JSON carries the status either way.
    if (report.Status != STATUS_SUCCESS) event.Summary += " -> " + StatusText(report.Status);
    return event;
}

Event CallbackEvent(const platform::pnp::CallbackRecord& record) {
    Event event;
    event.TimeUs = record.TimeUs;
    event.Type = "pnp";
    event.Fields.Add("callback", Json::String(record.Callback)).Add("status", Json::String(StatusHex(record.Status)));
    // Unlike a report, a callback shows its status on success as well.
    event.Summary = record.Callback + " -> " + StatusText(record.Status);
    return event;
}

// The JSON gets the text as it came, while the timeline gets it through DisplayQuote. FlattenDebug
// promises the same result, so the two must change together.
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
    // Level and flag are padded to 11 and 10 columns so that the messages line up. A number
    // without a name is printed as digits; the temporary string behind c_str() lives until the end
    // of the full expression, which is after Format has returned.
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

Event RequestEvent(const platform::ucm::RoleRequestResult& result) {
    Event event;
    event.TimeUs = result.TimeUs;
    event.Type = "request";
    // The DataRole flag picks the callback's name here and the table for the role's name below;
    // both choices must agree, since the same number names different things in the two tables.
    const char* callback = result.DataRole ? "EvtConnectorSetDataRole" : "EvtConnectorSetPowerRole";
    event.Fields.Add("callback", Json::String(callback))
        .Add("connector", Json::Number(result.ConnectorId))
        .Add("role", Json::Number(result.Requested))
        .Add("status", Json::String(StatusHex(result.Status)));
    const char* role = EnumName(result.DataRole ? "DataRole" : "PowerRole", result.Requested);
    // A requested value outside the table is shown as a number without parentheses.
    event.Summary = Format("connector 0x%04llX %s role=%u", static_cast<unsigned long long>(result.ConnectorId), callback,
                           static_cast<unsigned>(result.Requested)) +
                    (role != nullptr ? Format("(%s)", role) : std::string()) + " -> " + StatusText(result.Status);
    return event;
}

// The outstanding command matters to records alone, which are described against the command they
// answer; the other two kinds ignore it. A new kind needs its own case, or its event would have
// neither members nor summary.
Event FirmwareEvent(const sim::FirmwareEvent& fw, uint8_t outstandingCommand) {
    Event event;
    event.TimeUs = fw.TimeUs;
    event.Type = "fw";
    switch (fw.What) {
    case sim::FirmwareEvent::Kind::Command:
        event.Fields.Add("event", Json::String("command")).Add("bytes", Json::String(HexBytes(fw.Bytes)));
        // The same bytes appear twice in different spelling: unspaced in the JSON ("0400"), spaced
        // in the timeline ("04 00").
        event.Summary = "command [" + HexBytes(fw.Bytes, true) + "] " + sim::DescribeCommand(fw.Bytes);
        break;
    case sim::FirmwareEvent::Kind::Record:
        event.Fields.Add("event", Json::String("record"))
            .Add("header", Json::String(HexBytes(fw.Bytes)))
            .Add("data", Json::String(HexBytes(fw.Data)));
        // The second pair of brackets is dropped for a record without data, whereas the JSON keeps
        // an empty "data" string.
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

// Works in three stages: cut the output to what counts, describe the request by its form, then
// append decoded output where the form and the result allow it. The form comes from the caller and
// is not derived from the code.
Event IoctlEvent(uint64_t timeUs, const IoctlCall& call, NTSTATUS status, ULONG_PTR information,
                 std::span<const uint8_t> output) {
    // first() must not be asked for more than the span holds, and information is a reported number
    // that may be larger: 12 with 8 bytes of output gives 8. The JSON member "information" still
    // shows the 12.
    std::span<const uint8_t> returned = output.first(std::min<size_t>(output.size(), information));
    Event event;
    event.TimeUs = timeUs;
    event.Type = "ioctl";
    event.Fields.Add("code", Json::String(Hex8(call.Code)))
        .Add("status", Json::String(StatusHex(status)))
        .Add("information", Json::Number(information))
        .Add("output", Json::String(HexBytes(returned)));

    std::string request;
    // Decoded for every form, though the bytes need not be a register record; the status and raw
    // forms do not use the result.
    const REGISTER_ACCESS_RECORD in = RecordOf(call.Input);
    // The length is whatever the input claims, so it is capped before it sizes a span over
    // in.Data. The read form prints the uncapped value, because that is what was asked for.
    const size_t dataLength = std::min<size_t>(in.DataLength, REGISTER_DATA_MAX);
    switch (call.Form) {
    case IoctlForm::Read:
        request = Format("REGISTER_READ %s len %u", RegisterLabel(in.TargetIndex, in.RegisterAddress).c_str(),
                         static_cast<unsigned>(in.DataLength));
        // Port 0 is left out of the text, here and for writes.
        if (in.PortIndex != 0) request += Format(" port %u", static_cast<unsigned>(in.PortIndex));
        break;
    case IoctlForm::Write:
        request = Format("REGISTER_WRITE %s [%s]", RegisterLabel(in.TargetIndex, in.RegisterAddress).c_str(),
                         HexBytes(std::span<const uint8_t>(in.Data, dataLength), true).c_str());
        if (in.PortIndex != 0) request += Format(" port %u", static_cast<unsigned>(in.PortIndex));
        break;
    case IoctlForm::Hold:
        // The first data byte decides; any value other than DEBUG_SWITCH_ON reads as "off".
        request = std::string("REGISTER_WRITE hold power-down ") + (in.Data[0] == DEBUG_SWITCH_ON ? "on" : "off");
        break;
    case IoctlForm::Status:
        // The input's first byte is the port; empty input is shown as port 0.
        request = Format("PORT_STATUS port %u", call.Input.empty() ? 0u : static_cast<unsigned>(call.Input[0]));
        break;
    case IoctlForm::Raw: {
        // Nothing is assumed about the input's layout in this form, so it prints the sizes and
        // bytes themselves.
        const char* name = IoctlName(call.Code);
        request = (name != nullptr ? std::string(name) : Hex8(call.Code)) +
                  Format(" in %zu bytes [%s] out %zu", call.Input.size(), HexBytes(call.Input, true).c_str(),
                         call.OutputLength);
        break;
    }
    }
    event.Summary = (call.AsUser ? "as user: " : "") + request + " -> " + StatusText(status) +
                    Format(", %llu bytes", static_cast<unsigned long long>(information));

    // The size test demands a whole record, so a short answer is never sliced as if it were one.
    // How many bytes are shown follows the length in the request, not one taken from the returned
    // record.
    if (status == STATUS_SUCCESS && call.Form == IoctlForm::Read && returned.size() == sizeof(REGISTER_ACCESS_RECORD)) {
        event.Summary += ": [" + HexBytes(returned.subspan(5, std::min<size_t>(dataLength, 255)), true) + "]";
    } else if (status == STATUS_SUCCESS && call.Form == IoctlForm::Status && returned.size() == sizeof(PORT_STATUS_RECORD)) {
        PORT_STATUS_RECORD record{};
        // Copied into a local record because a byte span guarantees no alignment for the
        // structure.
        std::memcpy(&record, returned.data(), sizeof record);
        event.Summary += Format(": attached %u, reserved %u, power %u", static_cast<unsigned>(record.AttachedFlag),
                                static_cast<unsigned>(record.ReservedByte), static_cast<unsigned>(record.PowerValue));
    } else if (call.Form == IoctlForm::Raw && !returned.empty()) {
        // Not tied to success: bytes returned with another status are shown too.
        event.Summary += ": [" + HexBytes(returned, true) + "]";
    }
    return event;
}

}  // namespace pdcsim

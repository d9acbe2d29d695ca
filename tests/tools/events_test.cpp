// The JSON line and the timeline line of every kind of event.
#include <gtest/gtest.h>

#include <cstring>

#include "control/control.h"
#include "tools/events/events.h"

namespace {

using pdcsim::JsonLine;
using pdcsim::TimelineLine;

// One transfer is rendered in both forms. The transfer knows only its target index; the bus
// address is the second argument of TransferEvent. Time is given in microseconds: JSON keeps
// 100123, the timeline shows 100.123 ms.
TEST(Events, I2cTransfer) {
    sim::Transfer t;
    t.TimeUs = 100123;
    t.Target = 3;
    t.Read = true;
    t.Register = 0xC4;
    t.Data = {0x04, 0x00, 0x00, 0x00};
    pdcsim::Event e = pdcsim::TransferEvent(t, 0x23);
    EXPECT_EQ(JsonLine(e),
              R"({"t_us":100123,"type":"i2c","op":"read","target":3,"addr":"0x23","reg":"0xC4","data":"04000000","status":"0x00000000"})");

    t.Target = 2;
    t.Read = false;
    t.Register = 0x68;
    t.Data = {0x12};
    // An event is made from the transfer as it is at that moment, so e has to be built again after
    // each change to t.
    e = pdcsim::TransferEvent(t, 0x22);
    // The timeline adds the register's name and, for this register, the names of the set bits:
    // 0x12 has two bits set and two names follow.
    EXPECT_EQ(TimelineLine(e), "   100.123 ms  i2c      t2@0x22 write 0x68 ALERT        [12] power-on,port0-status");

    // A failed transfer without data keeps its empty brackets, and the status follows as a name.
    // The successful write above shows no status in the timeline, while JSON carries the number
    // either way.
    t.Data = {};
    t.Status = STATUS_IO_TIMEOUT;
    e = pdcsim::TransferEvent(t, 0x22);
    EXPECT_EQ(JsonLine(e),
              R"({"t_us":100123,"type":"i2c","op":"write","target":2,"addr":"0x22","reg":"0x68","data":"","status":"0xC00000B5"})");
    EXPECT_EQ(TimelineLine(e), "   100.123 ms  i2c      t2@0x22 write 0x68 ALERT        [] -> STATUS_IO_TIMEOUT");
}

// Fills the fields the tests share, with the status left at its default, which the expected lines
// show as success. Connector 0x101 appears as decimal 257 in JSON and as 0x0101 in the timeline,
// and 7 microseconds as 0.007 ms.
platform::ucm::Report MakeReport(const char* function) {
    platform::ucm::Report r;
    r.TimeUs = 7;
    r.ConnectorId = 0x101;
    r.Function = function;
    return r;
}

TEST(Events, ConnectorManagerReportsNameTheirArguments) {
    platform::ucm::Report attach = MakeReport("UcmConnectorTypeCAttach");
    // The leading 16 is the structure's Size, which is not among the expected arguments. The other
    // three appear under their field names, as numbers in JSON and with the enumerator's short
    // name added in the timeline.
    attach.Attach = UCM_CONNECTOR_TYPEC_ATTACH_PARAMS{16, UcmTypeCPartnerDfp, UcmTypeCCurrent1500mA,
                                                      UcmChargingStateNominalCharging};
    EXPECT_EQ(JsonLine(pdcsim::ReportEvent(attach)),
              R"({"t_us":7,"type":"ucm","fn":"UcmConnectorTypeCAttach","connector":257,"status":"0x00000000",)"
              R"("args":{"Partner":2,"CurrentAdvertisement":2,"ChargingState":2}})");
    EXPECT_EQ(TimelineLine(pdcsim::ReportEvent(attach)),
              "     0.007 ms  ucm      connector 0x0101 UcmConnectorTypeCAttach Partner=2(Dfp) "
              "CurrentAdvertisement=2(1500mA) ChargingState=2(NominalCharging)");

    platform::ucm::Report pd = MakeReport("UcmConnectorPdConnectionStateChanged");
    pd.PdConnState = UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS{16, UcmPdConnStateNegotiationSucceeded, {0x1304B12C},
                                                                UcmChargingStateNominalCharging};
    // A failed report keeps its arguments: the status changes to 0xC000000D, and args is still
    // written in full.
    pd.Status = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(JsonLine(pdcsim::ReportEvent(pd)),
              R"({"t_us":7,"type":"ucm","fn":"UcmConnectorPdConnectionStateChanged","connector":257,)"
              R"("status":"0xC000000D","args":{"PdConnState":3,"Rdo":"0x1304B12C","ChargingState":2}})");

    platform::ucm::Report caps = MakeReport("UcmConnectorPdSourceCaps");
    caps.Pdos = {0x0001912C, 0x0002D12C};
    EXPECT_EQ(JsonLine(pdcsim::ReportEvent(caps)),
              R"({"t_us":7,"type":"ucm","fn":"UcmConnectorPdSourceCaps","connector":257,"status":"0x00000000",)"
              R"("args":{"Pdos":["0x0001912C","0x0002D12C"]}})");
    // An empty list must appear as "Pdos":[] and not be left out. The detach report at the end of
    // this test has an empty list too but expects empty args, so the function name decides and not
    // the list's contents.
    platform::ucm::Report noCaps = MakeReport("UcmConnectorPdPartnerSourceCaps");
    EXPECT_NE(JsonLine(pdcsim::ReportEvent(noCaps)).find(R"("args":{"Pdos":[]})"), std::string::npos);

    // Success is set to false on purpose, as a reported false must not be treated like an absent
    // value. Role is one field for both directions: this function labels it DataRole, the power
    // function below labels it PowerRole.
    platform::ucm::Report data = MakeReport("UcmConnectorDataDirectionChanged");
    data.Success = false;
    data.Role = UcmTypeCDataRoleUfp;
    EXPECT_EQ(JsonLine(pdcsim::ReportEvent(data)),
              R"({"t_us":7,"type":"ucm","fn":"UcmConnectorDataDirectionChanged","connector":257,"status":"0x00000000",)"
              R"("args":{"Success":false,"DataRole":1}})");

    platform::ucm::Report power = MakeReport("UcmConnectorPowerDirectionChanged");
    power.Success = true;
    power.Role = UcmPowerRoleSink;
    EXPECT_NE(JsonLine(pdcsim::ReportEvent(power)).find(R"("args":{"Success":true,"PowerRole":1})"), std::string::npos);

    // Value is shared in the same way: here it is written as CurrentAdvertisement, and for the
    // charging report below as ChargingState.
    platform::ucm::Report current = MakeReport("UcmConnectorTypeCCurrentAdChanged");
    current.Value = UcmTypeCCurrent3000mA;
    EXPECT_NE(JsonLine(pdcsim::ReportEvent(current)).find(R"("args":{"CurrentAdvertisement":4})"), std::string::npos);
    platform::ucm::Report charging = MakeReport("UcmConnectorChargingStateChanged");
    charging.Value = UcmChargingStateNotCharging;
    EXPECT_NE(JsonLine(pdcsim::ReportEvent(charging)).find(R"("args":{"ChargingState":1})"), std::string::npos);

    EXPECT_EQ(JsonLine(pdcsim::ReportEvent(MakeReport("UcmConnectorTypeCDetach"))),
              R"({"t_us":7,"type":"ucm","fn":"UcmConnectorTypeCDetach","connector":257,"status":"0x00000000","args":{}})");
}

TEST(Events, CallbacksDebugTextsTracesAndVerifier) {
    EXPECT_EQ(JsonLine(pdcsim::CallbackEvent({5, "EvtPrepareHardware", STATUS_SUCCESS})),
              R"({"t_us":5,"type":"pnp","callback":"EvtPrepareHardware","status":"0x00000000"})");
    EXPECT_EQ(TimelineLine(pdcsim::CallbackEvent({5, "EvtDeviceQueryStop", STATUS_UNSUCCESSFUL})),
              "     0.005 ms  pnp      EvtDeviceQueryStop -> STATUS_UNSUCCESSFUL");

    platform::debug::Text text;
    text.TimeUs = 1234567;
    // Backslash, quotes, tab and line end are all escaped in both forms, so a text that ends in a
    // line break still takes up one output line. The expected values are raw strings, in which
    // each backslash stands for itself.
    text.Text = "Found connector \\_SB.CON0 \"x\"\tID\r\n";
    EXPECT_EQ(JsonLine(pdcsim::DebugEvent(text)),
              R"({"t_us":1234567,"type":"debug","text":"Found connector \\_SB.CON0 \"x\"\tID\r\n"})");
    EXPECT_EQ(TimelineLine(pdcsim::DebugEvent(text)),
              R"(  1234.567 ms  debug    "Found connector \\_SB.CON0 \"x\"\tID\r\n")");

    platform::trace::Message message;
    message.TimeUs = 9;
    // JSON keeps level and flag as numbers, while the timeline prints words for them: level 4 is
    // "information" and flag 10 is "controller". The text of a trace stands without quotes there,
    // unlike a debug text.
    message.Level = 4;
    message.Flag = 10;
    message.Text = "DispatchAlerts: port 0 alert 0x02";
    EXPECT_EQ(JsonLine(pdcsim::TraceEvent(message)),
              R"({"t_us":9,"type":"trace","level":4,"flag":10,"text":"DispatchAlerts: port 0 alert 0x02"})");
    EXPECT_EQ(TimelineLine(pdcsim::TraceEvent(message)),
              "     0.009 ms  trace    information controller DispatchAlerts: port 0 alert 0x02");

    EXPECT_EQ(JsonLine(pdcsim::VerifierEvent(3, "request completed twice")),
              R"({"t_us":3,"type":"verifier","text":"request completed twice"})");
    EXPECT_EQ(JsonLine(pdcsim::StepEvent(0, 12, "power-on")), R"({"t_us":0,"type":"step","line":12,"command":"power-on"})");
}

TEST(Events, JsonEscapesControlCharacters) {
    EXPECT_EQ(pdcsim::JsonQuote(std::string("a\x01\x1f\b\f") + '\0'), R"("a\u0001\u001f\b\f\u0000")");
    // A complete two-byte sequence passes through unchanged, so only invalid bytes are escaped and
    // not everything above ASCII.
    EXPECT_EQ(pdcsim::JsonQuote("\xC3\xA9"), "\"\xC3\xA9\"");
}

// One input with its expected result from each of the two quoting functions. Text is a C string,
// so a case cannot contain a zero byte; JsonEscapesControlCharacters covers that one.
struct Utf8Case {
    const char* Text;
    const char* Json;      // the JSON literal
    const char* Timeline;  // the timeline's quoted form
};

class BytesThatAreNotUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// Whatever bytes a text holds, its JSON form is valid UTF-8: UTF-8 sequences stay as they are,
// every other byte of 0x80 or more becomes \u00XX (and \xHH in the timeline).
TEST_P(BytesThatAreNotUtf8, AreEscapedOneByOne) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(pdcsim::JsonQuote(c.Text), c.Json);
    EXPECT_EQ(pdcsim::DisplayQuote(c.Text), c.Timeline);
}

// The cases follow the UTF-8 rules one by one. In C3 28 the second byte is no continuation, so
// only C3 is escaped and "(" stays. C0 AF and E0 80 AF would both decode to 0x2F, which fits in
// one byte. ED A0 80 would be U+D800, a surrogate, and F4 90 80 80 would be U+110000, one past the
// end of Unicode. F5 cannot start a sequence at all. The last case puts a stray FF between two
// valid sequences, which must both survive.
INSTANTIATE_TEST_SUITE_P(
    Events, BytesThatAreNotUtf8,
    ::testing::Values(
        Utf8Case{"CON\xFF", R"("CON\u00ff")", R"("CON\xff")"},
        Utf8Case{"\x80x", R"("\u0080x")", R"("\x80x")"},                                // a stray continuation byte
        Utf8Case{"\xC3", R"("\u00c3")", R"("\xc3")"},                                   // a cut sequence
        Utf8Case{"\xC3(", R"("\u00c3(")", R"("\xc3(")"},                                // a lead without its continuation
        Utf8Case{"\xC0\xAF", R"("\u00c0\u00af")", R"("\xc0\xaf")"},                     // overlong '/'
        Utf8Case{"\xE0\x80\xAF", R"("\u00e0\u0080\u00af")", R"("\xe0\x80\xaf")"},        // overlong, three bytes
        Utf8Case{"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")", R"("\xed\xa0\x80")"},        // a UTF-16 surrogate
        Utf8Case{"\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
        Utf8Case{"\xF5", R"("\u00f5")", R"("\xf5")"},
        Utf8Case{"\xE2\x82\xAC \xF0\x9F\x94\x8C", "\"\xE2\x82\xAC \xF0\x9F\x94\x8C\"",
                 "\"\xE2\x82\xAC \xF0\x9F\x94\x8C\""},                                // euro sign and a 4-byte sequence
        Utf8Case{"\xE2\x82\xAC\xFF\xC3\xA9", "\"\xE2\x82\xAC\\u00ff\xC3\xA9\"",
                 "\"\xE2\x82\xAC\\xff\xC3\xA9\""}));

// Checks that the byte escaping reaches the lines of whole events, for quoted debug texts as well
// as for trace and step texts, which the timeline prints without quotes.
TEST(Events, TheTimelineShowsStrayBytesOfAnyTextAsHex) {
    platform::debug::Text text;
    text.Text = "Found connector \\_SB.C\xFF\xFE with ID 0x100\r\n";
    EXPECT_EQ(JsonLine(pdcsim::DebugEvent(text)),
              R"({"t_us":0,"type":"debug","text":"Found connector \\_SB.C\u00ff\u00fe with ID 0x100\r\n"})");
    EXPECT_EQ(TimelineLine(pdcsim::DebugEvent(text)),
              R"(     0.000 ms  debug    "Found connector \\_SB.C\xff\xfe with ID 0x100\r\n")");

    platform::trace::Message message;
    message.Level = 4;
    message.Flag = 6;
    message.Text = "connector \xA0 \xC3\xA9";
    EXPECT_EQ(JsonLine(pdcsim::TraceEvent(message)),
              "{\"t_us\":0,\"type\":\"trace\",\"level\":4,\"flag\":6,\"text\":\"connector \\u00a0 \xC3\xA9\"}");
    // "discovery" is followed by two spaces and "controller" in the earlier test by one, so the
    // texts of different flags start in the same column.
    EXPECT_EQ(TimelineLine(pdcsim::TraceEvent(message)), "     0.000 ms  trace    information discovery  connector \\xa0 \xC3\xA9");
    // The quotes belong to the command and stay as they are, since this line is not quoted as a
    // whole. Only the stray byte is rewritten.
    EXPECT_EQ(TimelineLine(pdcsim::StepEvent(0, 3, "expect debug text=\"\xFF\"")),
              "     0.000 ms  step     --- line 3: expect debug text=\"\\xff\"");
}

// DataRole selects the callback name, and Requested is the number passed to it. The timeline shows
// the result even when it is success, unlike the I2C lines.
TEST(Events, RoleRequestsShowTheCallbackAndItsResult) {
    platform::ucm::RoleRequestResult result;
    result.ConnectorId = 0x100;
    result.DataRole = true;
    result.Requested = UcmTypeCDataRoleUfp;
    result.TimeUs = 42;
    EXPECT_EQ(JsonLine(pdcsim::RequestEvent(result)),
              R"({"t_us":42,"type":"request","callback":"EvtConnectorSetDataRole","connector":256,"role":1,"status":"0x00000000"})");
    EXPECT_EQ(TimelineLine(pdcsim::RequestEvent(result)),
              "     0.042 ms  request  connector 0x0100 EvtConnectorSetDataRole role=1(Ufp) -> STATUS_SUCCESS");
    result.DataRole = false;
    // 3 has no name as a power role, so the timeline prints the bare number without brackets,
    // where the data role above printed 1(Ufp).
    result.Requested = 3;
    result.Status = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(JsonLine(pdcsim::RequestEvent(result)),
              R"({"t_us":42,"type":"request","callback":"EvtConnectorSetPowerRole","connector":256,"role":3,"status":"0xC000000D"})");
    EXPECT_EQ(TimelineLine(pdcsim::RequestEvent(result)),
              "     0.042 ms  request  connector 0x0100 EvtConnectorSetPowerRole role=3 -> STATUS_INVALID_PARAMETER");
}

// The second argument of FirmwareEvent is the code of the command that a record answers. It is 0
// where the expected text does not depend on one.
TEST(Events, FirmwareCommandsRecordsAndMessagesAreNamed) {
    sim::FirmwareEvent command;
    command.What = sim::FirmwareEvent::Kind::Command;
    command.TimeUs = 1000;
    command.Bytes = {0x12, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(JsonLine(pdcsim::FirmwareEvent(command, 0)),
              R"({"t_us":1000,"type":"fw","event":"command","bytes":"1200020000000000"})");
    EXPECT_EQ(TimelineLine(pdcsim::FirmwareEvent(command, 0)),
              "     1.000 ms  fw       command [12 00 02 00 00 00 00 00] GetStatus port 1");

    sim::FirmwareEvent portEvent;
    portEvent.What = sim::FirmwareEvent::Kind::Record;
    // A record with a header only: JSON still writes an empty data field, while the timeline
    // leaves out the second pair of brackets.
    portEvent.Bytes = {0x04, 0x00, 0x00, 0x00};
    EXPECT_EQ(JsonLine(pdcsim::FirmwareEvent(portEvent, 0)),
              R"({"t_us":0,"type":"fw","event":"record","header":"04000000","data":""})");
    EXPECT_EQ(TimelineLine(pdcsim::FirmwareEvent(portEvent, 0)), "     0.000 ms  fw       record  [04 00 00 00] port event port 1");

    // A record is decoded against the command it answers.
    sim::FirmwareEvent status;
    status.What = sim::FirmwareEvent::Kind::Record;
    status.Bytes = {0x00, 0x09, 0x00, 0x00};
    // Bytes 4 to 7 hold the request object with its lowest byte first: 2C B1 04 43 reads as
    // 0x4304B12C, which the line shows as position 4 and 3.00 A. The second header byte, 09,
    // equals the number of data bytes, as 08 does for the capabilities below.
    status.Data = {0x42, 0x08, 0x0B, 0x40, 0x2C, 0xB1, 0x04, 0x43, 0x00};
    EXPECT_EQ(JsonLine(pdcsim::FirmwareEvent(status, 0x12)),
              R"({"t_us":0,"type":"fw","event":"record","header":"00090000","data":"42080b402cb1044300"})");
    EXPECT_EQ(TimelineLine(pdcsim::FirmwareEvent(status, 0x12)),
              "     0.000 ms  fw       record  [00 09 00 00] [42 08 0b 40 2c b1 04 43 00] status: attached sink code 3 "
              "data=UFP rdo pos 4 3.00 A read-partner-caps");
    // The copy keeps the kind Record and only header and data are replaced. Passing 0x10 instead
    // of 0x12 is what makes the data read as a list of PDOs.
    sim::FirmwareEvent pdos = status;
    pdos.Bytes = {0x00, 0x08, 0x00, 0x00};
    pdos.Data = {0x2C, 0x91, 0x01, 0x00, 0x2C, 0xD1, 0x02, 0x00};
    EXPECT_EQ(TimelineLine(pdcsim::FirmwareEvent(pdos, 0x10)),
              "     0.000 ms  fw       record  [00 08 00 00] [2c 91 01 00 2c d1 02 00] pdos: 5.00 V 3.00 A, 9.00 V 3.00 A");

    sim::FirmwareEvent message;
    message.What = sim::FirmwareEvent::Kind::Message;
    message.Port = 1;
    message.Type = 1;
    message.Bytes = {0x01};
    EXPECT_EQ(JsonLine(pdcsim::FirmwareEvent(message, 0)),
              R"({"t_us":0,"type":"fw","event":"message","port":1,"msgtype":1,"data":"01","checksum_ok":true})");
    EXPECT_EQ(TimelineLine(pdcsim::FirmwareEvent(message, 0)),
              "     0.000 ms  fw       message [01] charge-enable port 1 = 1, checksum ok");
    // The flag is true by default, as the lines above expect. With it cleared, the payload is
    // still reported and only checksum_ok changes.
    message.ChecksumOk = false;
    EXPECT_EQ(JsonLine(pdcsim::FirmwareEvent(message, 0)),
              R"({"t_us":0,"type":"fw","event":"message","port":1,"msgtype":1,"data":"01","checksum_ok":false})");
}

TEST(Events, PdosAndRdosShowVoltsAndAmpsNextToTheirHex) {
    platform::ucm::Report caps = MakeReport("UcmConnectorPdPartnerSourceCaps");
    // A fixed-supply PDO holds the voltage in bits 10 to 19 in steps of 50 mV and the current in
    // bits 0 to 9 in steps of 10 mA. 0x0001912C gives 100 and 300, so 5.00 V and 3.00 A;
    // 0x0006412C gives 400 and 300, so 20.00 V and 3.00 A.
    caps.Pdos = {0x0001912C, 0x0006412C};
    EXPECT_EQ(TimelineLine(pdcsim::ReportEvent(caps)),
              "     0.007 ms  ucm      connector 0x0101 UcmConnectorPdPartnerSourceCaps "
              "Pdos=[0x0001912C(5.00 V 3.00 A),0x0006412C(20.00 V 3.00 A)]");
    platform::ucm::Report pd = MakeReport("UcmConnectorPdConnectionStateChanged");
    // In the request object the position sits in bits 28 to 30 and the operating current in bits
    // 10 to 19, in steps of 10 mA. 0x4304B12C gives position 4 and 300, so 3.00 A.
    pd.PdConnState = UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS{16, UcmPdConnStateNegotiationSucceeded, {0x4304B12C},
                                                                UcmChargingStateNominalCharging};
    EXPECT_EQ(TimelineLine(pdcsim::ReportEvent(pd)),
              "     0.007 ms  ucm      connector 0x0101 UcmConnectorPdConnectionStateChanged "
              "PdConnState=3(NegotiationSucceeded) Rdo=0x4304B12C(pos 4 3.00 A) ChargingState=2(NominalCharging)");
}

TEST(Events, IoctlsShowTheReturnedBytesOnly) {
    pdcsim::IoctlCall read;
    read.Form = pdcsim::IoctlForm::Read;
    read.Code = IOCTL_REGISTER_READ;
    // Zeroed first, because the whole record is compared byte by byte further down, including the
    // parts this test does not set.
    REGISTER_ACCESS_RECORD record{};
    record.TargetIndex = 2;
    record.RegisterAddress = 0x95;
    record.DataLength = 1;
    read.Input.resize(sizeof record);
    std::memcpy(read.Input.data(), &record, sizeof record);
    read.OutputLength = sizeof record;

    std::vector<uint8_t> output(read.Input);
    // The output starts as a copy of the request, and byte 5 is the first data byte: the target is
    // at byte 1, the register at 2 and the length at 3 and 4, low byte first.
    output[5] = 0xAA;
    pdcsim::Event e = pdcsim::IoctlEvent(10, read, STATUS_SUCCESS, sizeof record, output);
    const std::string head =
        R"({"t_us":10,"type":"ioctl","code":"0xA000280C","status":"0x00000000","information":260,"output":")";
    // Six bytes are spelled out and 508 zero digits stand for 254 more, which makes the 260
    // returned. The timeline shows just the one byte that DataLength asks for.
    EXPECT_EQ(JsonLine(e), head + "0002950100aa" + std::string(508, '0') + "\"}");
    EXPECT_EQ(TimelineLine(e),
              "     0.010 ms  ioctl    REGISTER_READ t2 0x95 VARIANT len 1 -> STATUS_SUCCESS, 260 bytes: [aa]");

    // The same filled buffer is passed with an information count of 0, so neither form may show
    // any of it. The count limits the output, not the size of the vector.
    e = pdcsim::IoctlEvent(10, read, STATUS_IO_TIMEOUT, 0, output);
    EXPECT_EQ(JsonLine(e),
              R"({"t_us":10,"type":"ioctl","code":"0xA000280C","status":"0xC00000B5","information":0,"output":""})");

    pdcsim::IoctlCall status;
    status.Form = pdcsim::IoctlForm::Status;
    status.AsUser = true;
    status.Code = IOCTL_PORT_STATUS;
    status.Input = {1};
    status.OutputLength = 7;
    // The timeline splits the seven bytes into fields and prints them in decimal, so 0xE1 becomes
    // power 225. The "as user" prefix comes from AsUser and appears in the timeline only.
    e = pdcsim::IoctlEvent(0, status, STATUS_SUCCESS, 7, std::vector<uint8_t>{1, 1, 0, 0xE1, 0, 0, 0});
    EXPECT_EQ(JsonLine(e),
              R"({"t_us":0,"type":"ioctl","code":"0xA0002818","status":"0x00000000","information":7,"output":"010100e1000000"})");
    EXPECT_EQ(TimelineLine(e),
              "     0.000 ms  ioctl    as user: PORT_STATUS port 1 -> STATUS_SUCCESS, 7 bytes: attached 1, reserved 0, "
              "power 225");
}

TEST(Events, StatusTexts) {
    EXPECT_EQ(pdcsim::StatusHex(STATUS_ACPI_INVALID_DATA), "0xC014000F");
    EXPECT_EQ(pdcsim::StatusText(STATUS_BUFFER_TOO_SMALL), "STATUS_BUFFER_TOO_SMALL");
    // A code without a known name falls back to hex. The cast is needed because the literal is
    // unsigned and NTSTATUS is a signed 32-bit type.
    EXPECT_EQ(pdcsim::StatusText(static_cast<NTSTATUS>(0xC0001234)), "0xC0001234");
    EXPECT_EQ(pdcsim::FormatTime(0), "     0.000 ms");
    // The number is padded to ten characters, and 123456.789 fills them exactly, so up to this
    // size the columns of the timeline line up.
    EXPECT_EQ(pdcsim::FormatTime(123456789), "123456.789 ms");
}

}  // namespace

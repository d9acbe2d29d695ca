// Status records: the port state and the report sequences they lead to; the charging-port
// choice between two sinks and the hand-over when the chosen charger leaves.
#include <functional>

#include "tests/mailbox/mailbox_fixture.h"

namespace pdctest {
namespace {

// Puts nine-byte status records through the mailbox and compares the bus traffic, the reports and
// the port fields that follow. A table drives the first suite: each row prepares port 1, its
// record is presented as the reply to a status read, and the row lists the expected reports. The
// later suites set up two ports and check which sink is told to charge when both are present, and
// what happens when the chosen one leaves. ChargeEnableZero ties these together: the choice sets
// it on the sink told to stop, and the hand-over enables only a sink that has it set. A record
// does not name its port, so it takes effect only when EventPort already does.
struct StatusCase {
    const char* Name;
    Bytes Record;  // the nine bytes
    // Runs on port 1 before the record is presented. An empty function leaves the port as the
    // fixture built it, and an empty Check likewise skips the field checks.
    std::function<void(PORT_CONTEXT&)> Prepare;
    Lines Reports;  // all for port 1
    // The test starts PendingCaps at 3, so a 0 here shows that the record replaces the old bits
    // instead of adding to them. Byte 0 of 0x02 gives 1, and 0x22 gives 3.
    uint8_t PendingCapsAfter;
    std::function<void(const PORT_CONTEXT&)> Check;
};

// Four status bytes, four request bytes and one last byte make nine; no expected result depends on
// the 0xEE. In b2, bit 3 means attached, bit 4 means source and the low three bits are the current
// code: 0x0D is an attached sink with code 5 (3 A), 0x1C an attached source with code 4 (1.5 A),
// and 0x0B a sink with code 3, a contract.
Bytes StatusRecord(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint32_t rdo = 0) {
    return Join({{b0, b1, b2, b3}, Le(rdo), {0xEE}});
}

// With Attached already 1, a record counts as an update: there is no Attach report, and the order
// becomes PowerRole, Charging, Current instead of Attach, Current, PowerRole, Charging.
void AttachedSink(PORT_CONTEXT& p) {
    p.Attached = 1;
    p.PowerRole = 0;
    p.ChargingState = 2;
}

// The list is built on the first call and lives until the program ends, so references into it stay
// valid. The suite's range and its test names both come from it, so a new row becomes a test by
// itself; its Name must be unique and hold only letters, digits and underscores, as GoogleTest
// requires.
const std::vector<StatusCase>& StatusCases() {
    static const std::vector<StatusCase> cases = {
        {"FreshSinkAtThreeAmps", StatusRecord(0x00, 0x00, 0x0D, 0x00), nullptr,
         {Attach(1, 4), Current(1, 4), PowerRole(1, 1), Charging(1, 2), PartnerCaps(1, {ImplicitPdo(4)}),
          PdState(1, 3, ImplicitContract(4), 2)},
         0,
         [](const PORT_CONTEXT& p) {
             EXPECT_EQ(p.Attached, 1);
             // Stored and reported power roles use different numbers: a sink is 0 here and 1 in
             // the report, a source is 1 here and 2 in the report.
             EXPECT_EQ(p.PowerRole, 0);
             EXPECT_EQ(p.ChargingState, 2);
             // Code 5 is no contract, so the flag stays 0 even though an implicit contract is
             // reported for the port.
             EXPECT_EQ(p.PdContract, 0);
         }},
        {"FreshSourceAtOneAndAHalf", StatusRecord(0x00, 0x00, 0x1C, 0x00), [](PORT_CONTEXT& p) { p.ChargingState = 2; },
         {Attach(1, 2), Current(1, 2), PowerRole(1, 2), SourceCaps(1, {ImplicitPdo(2)}),
          PdState(1, 3, ImplicitContract(2), 2)},
         0,
         [](const PORT_CONTEXT& p) {
             EXPECT_EQ(p.PowerRole, 1);
             // The row starts this at 2, so the 0 shows that attaching as a source clears it.
             EXPECT_EQ(p.ChargingState, 0);
         }},
        {"ContractSinkCurrent59", StatusRecord(0x00, 0x00, 0x0B, 0x00), [](PORT_CONTEXT& p) { p.ChargeCurrent = 59; },
         {Attach(1, 2), Current(1, 2), PowerRole(1, 1), Charging(1, 2)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.PdContract, 1); }},
        {"ContractSinkCurrent60", StatusRecord(0x00, 0x00, 0x0B, 0x00), [](PORT_CONTEXT& p) { p.ChargeCurrent = 60; },
         {Attach(1, 4), Current(1, 4), PowerRole(1, 1), Charging(1, 2)}, 0, nullptr},
        {"ContractSinkCurrent24", StatusRecord(0x00, 0x00, 0x0B, 0x00), [](PORT_CONTEXT& p) { p.ChargeCurrent = 24; },
         {Attach(1, 1), Current(1, 1), PowerRole(1, 1), Charging(1, 2)}, 0, nullptr},
        {"ContractSinkCurrent25", StatusRecord(0x00, 0x00, 0x0B, 0x00), [](PORT_CONTEXT& p) { p.ChargeCurrent = 25; },
         {Attach(1, 2), Current(1, 2), PowerRole(1, 1), Charging(1, 2)}, 0, nullptr},
        {"CodeTwoKeepsTheContractFlag", StatusRecord(0x00, 0x00, 0x0A, 0x00), [](PORT_CONTEXT& p) { p.PdContract = 1; },
         {Attach(1, 0), Current(1, 0), PowerRole(1, 1), Charging(1, 2)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.PdContract, 1); }},
        {"UpdateWhileAttachedSink", StatusRecord(0x00, 0x00, 0x0D, 0x00), AttachedSink,
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 0, nullptr},
        {"DataRoleDevice", StatusRecord(0x00, 0x08, 0x0D, 0x40), AttachedSink,
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4), DataRole(1, 1)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.DataRole, 1); }},
        {"DataRoleHost", StatusRecord(0x00, 0x08, 0x0D, 0x20),
         [](PORT_CONTEXT& p) {
             AttachedSink(p);
             // Starts as device so that the change to host shows. The role code is the top three
             // bits of byte 3: 0x20 >> 5 is 1, host, stored as 0 and reported as 2; 0x40 >> 5 is
             // 2, device, stored as 1 and reported as 1.
             p.DataRole = 1;
         },
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4), DataRole(1, 2)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.DataRole, 0); }},
        {"DataRoleCodeThreeChangesNothing", StatusRecord(0x00, 0x08, 0x0D, 0x60), AttachedSink,
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.DataRole, 0); }},
        // Codes 4 to 7 name no role: neither role byte moves, whichever it was.
        {"DataRoleCodeFourChangesNothing", StatusRecord(0x00, 0x08, 0x0D, 0x80), AttachedSink,
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.DataRole, 0); }},
        {"DataRoleCodeFiveChangesNothing", StatusRecord(0x00, 0x08, 0x0D, 0xA0),
         [](PORT_CONTEXT& p) {
             AttachedSink(p);
             // Code 5 (0xA0 >> 5) is tried from the device role, because a wrong reset to host
             // would not show on a port that already holds 0.
             p.DataRole = 1;
         },
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.DataRole, 1); }},
        {"DataRoleCodeSixChangesNothing", StatusRecord(0x00, 0x08, 0x0D, 0xC0), AttachedSink,
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.DataRole, 0); }},
        {"DataRoleCodeSevenChangesNothing", StatusRecord(0x00, 0x08, 0x0D, 0xE0),
         [](PORT_CONTEXT& p) {
             AttachedSink(p);
             p.DataRole = 1;
         },
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.DataRole, 1); }},
        // Byte 1 bit 1 asks for a charging report from a source only; a sink has had its own.
        {"SinkUpdateIgnoresTheChargingBit", StatusRecord(0x00, 0x02, 0x0D, 0x00), AttachedSink,
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.ChargingState, 2); }},
        // A source's contract is reported with charging state 0, and the port keeps 0.
        {"SourceContractUpdateChargesNothing", StatusRecord(0x40, 0x00, 0x1B, 0x00, 0x1304B12C),
         [](PORT_CONTEXT& p) {
             p.Attached = 1;
             p.PowerRole = 1;
             // Decides whether the request object is reported as PdState at once. While it is 0,
             // the object is only stored in Rdo, as a later row checks.
             p.ContractReported = 1;
             p.ChargingState = 2;
         },
         {PowerRole(1, 2), Current(1, 2), PdState(1, 3, 0x1304B12C, 0)}, 0,
         [](const PORT_CONTEXT& p) {
             EXPECT_EQ(p.ChargingState, 0);
             EXPECT_EQ(p.Rdo, 0x1304B12Cu);
         }},
        {"ContractReportedAtOnce", StatusRecord(0x40, 0x00, 0x0B, 0x00, 0x2304B12C),
         [](PORT_CONTEXT& p) {
             AttachedSink(p);
             p.ContractReported = 1;
             // With code 3 the current class comes from this field, not from the record. 60 is the
             // lowest value seen to give class 4, since 59 gives 2; the lower step lies between
             // 24, class 1, and 25, class 2.
             p.ChargeCurrent = 60;
         },
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4), PdState(1, 3, 0x2304B12C, 2)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.Rdo, 0x2304B12Cu); }},
        {"ContractOnlyStoredBeforeTheListIsReported", StatusRecord(0x40, 0x00, 0x0B, 0x00, 0x2304B12C),
         [](PORT_CONTEXT& p) {
             AttachedSink(p);
             p.ChargeCurrent = 60;
         },
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.Rdo, 0x2304B12Cu); }},
        {"ContractBitWithOtherCodeKeepsTheRdo", StatusRecord(0x40, 0x00, 0x0D, 0x00, 0x2304B12C),
         [](PORT_CONTEXT& p) {
             AttachedSink(p);
             // A marker that differs from the record's object. The contract bit 0x40 comes with
             // code 5 here, not 3, so the marker must survive.
             p.Rdo = 0x11111111;
         },
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.Rdo, 0x11111111u); }},
        {"PartnerCapsAgainAfterReported", StatusRecord(0x02, 0x00, 0x0D, 0x00),
         [](PORT_CONTEXT& p) {
             AttachedSink(p);
             p.PartnerPdoCount = 3;
             // Only a list already reported is forgotten when the partner bit 0x02 comes again:
             // the count drops from 3 to 0 and this flag is cleared, so the list can be read and
             // reported afresh.
             p.PartnerCapsReported = 1;
         },
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 1,
         [](const PORT_CONTEXT& p) {
             EXPECT_EQ(p.PartnerPdoCount, 0);
             EXPECT_EQ(p.PartnerCapsReported, 0);
         }},
        {"PartnerCapsNeverReportedKeepTheirCount", StatusRecord(0x22, 0x00, 0x0D, 0x00),
         [](PORT_CONTEXT& p) {
             AttachedSink(p);
             p.PartnerPdoCount = 3;
             p.SourcePdoCount = 2;
             // The two lists are judged apart. Byte 0 of 0x22 announces both, but only the source
             // list was reported, so its count goes from 2 to 0 while the partner's stays 3.
             p.SourceCapsReported = 1;
         },
         {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, 3,
         [](const PORT_CONTEXT& p) {
             EXPECT_EQ(p.PartnerPdoCount, 3);
             EXPECT_EQ(p.SourcePdoCount, 0);
             EXPECT_EQ(p.SourceCapsReported, 0);
         }},
        {"SourceUpdateReportsChargingOnRequest", StatusRecord(0x00, 0x02, 0x1C, 0x00),
         [](PORT_CONTEXT& p) {
             p.Attached = 1;
             // For an attached source, byte 1 bit 1 adds a Charging report after Current; the
             // stored ChargingState still ends at 0.
             p.PowerRole = 1;
         },
         {PowerRole(1, 2), Current(1, 2), Charging(1, 2)}, 0,
         [](const PORT_CONTEXT& p) { EXPECT_EQ(p.ChargingState, 0); }},
        {"DetachResetsThePortThenTakesTheCapabilityBits", StatusRecord(0x22, 0x00, 0x00, 0x00),
         [](PORT_CONTEXT& p) {
             AttachedSink(p);
             p.Rdo = 0x2304B12C;
             p.PartnerPdoCount = 2;
             // Any value other than 4 would do: the reset on detach must bring it back to 4.
             p.PortMode = 1;
         },
         {Detach(1)}, 3,
         [](const PORT_CONTEXT& p) {
             EXPECT_EQ(p.Attached, 0);
             EXPECT_EQ(p.Rdo, 0u);
             EXPECT_EQ(p.PartnerPdoCount, 0);
             EXPECT_EQ(p.PortMode, 4);
             EXPECT_EQ(p.PowerRole, 0);
         }},
        {"DetachedWhileDetachedReportsNothing", StatusRecord(0x00, 0x02, 0x10, 0x00), nullptr, {}, 0, nullptr},
    };
    return cases;
}

class StatusTest : public MailboxTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(StatusTest, RecordGivesPortStateAndReports) {
    const StatusCase& c = StatusCases()[GetParam()];
    if (c.Prepare) c.Prepare(context_->Port[1]);
    DriverState.PendingCaps = 3;
    // Without a port here the decoder would drop the record and no report would come.
    DriverState.EventPort = 1;
    // Makes the record the answer to an outstanding status read, command 0x12. Command[2] holds a
    // port bit, 0x01 for port 0 and 0x02 for port 1.
    DriverState.Command[0] = 0x12;
    DriverState.Command[2] = 0x02;

    Present({0x00, 9, 0, 0}, c.Record);

    // The second header byte is the record's length, 9. One receive followed by one closing
    // command is the whole exchange, so stray bus traffic fails the row as well.
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 9, 0, 0}, c.Record), Close()}));
    EXPECT_EQ(ReportLines(), c.Reports);
    EXPECT_EQ(DriverState.PendingCaps, c.PendingCapsAfter);
    if (c.Check) c.Check(context_->Port[1]);
}

// The decoder itself clears the first 16 data bytes, and only those: run without the
// dispatcher, whose closing command clears them all anyway, so that the check can fail. Also
// for a record that is dropped because no port event named its port.
TEST_F(MailboxTest, DecoderClearsTheFirstSixteenDataBytes) {
    for (uint8_t eventPort : {uint8_t{1}, uint8_t{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(eventPort));
        DriverState.EventPort = eventPort;
        // The decoder is called directly here, so the length that a received header would bring is
        // set by hand.
        DriverState.RxHeader[1] = 9;
        const Bytes record = StatusRecord(0x02, 0x00, 0x0D, 0x00);
        // The record covers only bytes 0 to 8, so bytes 9 to 15 still hold 0x5A when the decoder
        // starts. That tells clearing sixteen bytes from clearing just the record, and the upper
        // half shows any clearing beyond them.
        for (size_t i = 0; i < 32; ++i) DriverState.RxData[i] = 0x5A;
        std::memcpy(DriverState.RxData, record.data(), record.size());
        ChipLockAcquire();
        DecodeStatusRecord();
        ChipLockRelease();
        EXPECT_EQ(Bytes(DriverState.RxData, DriverState.RxData + 16), Bytes(16, 0));
        EXPECT_EQ(Bytes(DriverState.RxData + 16, DriverState.RxData + 32), Bytes(16, 0x5A));
    }
}

INSTANTIATE_TEST_SUITE_P(Records, StatusTest, ::testing::Range<size_t>(0, StatusCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return StatusCases()[info.param].Name; });

TEST_F(MailboxTest, ClearBitEmptiesTheMailboxState) {
    DriverState.EventPort = 0;
    DriverState.Command[0] = 0x12;
    DriverState.Command[2] = 0x01;
    const Bytes record = StatusRecord(0x80, 0x00, 0x00, 0x00);
    // The 0x5A in the header gives the clear bit, 0x80 in byte 0, something to wipe; an all-zero
    // header could not show it.
    Present({0x00, 9, 0x5A, 0}, record);
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 9, 0x5A, 0}, record), Close()}));
    EXPECT_EQ(HeaderState(), Bytes(4, 0));
    // Of the eight command bytes only Command[2] is left non-zero, at 0x03, and no longer holds
    // the 0x01 set above.
    EXPECT_EQ(CommandState(), (Bytes{0x00, 0, 0x03, 0, 0, 0, 0, 0}));
}

TEST_F(MailboxTest, RecordWithoutPortEventIsDropped) {
    DriverState.Command[0] = 0x12;
    DriverState.PendingCaps = 3;
    const Bytes record = StatusRecord(0x02, 0x00, 0x0D, 0x00);
    Present({0x00, 9, 0, 0}, record);
    EXPECT_EQ(ReportLines(), Lines{});
    EXPECT_EQ(DriverState.PendingCaps, 3) << "the capability bits are not taken either";
}

// ---- Charging-port choice ---------------------------------------------------------------------

struct ArbitrationCase {
    const char* Name;
    // Sink0 false attaches port 0 as a source; Sink1 false leaves port 1 as the fixture built it.
    bool Sink0, Sink1;
    uint32_t Power0, Power1;
    // An empty list means that neither port is sent anything.
    std::vector<std::pair<int, uint8_t>> Messages;  // (port, enable) in order
};

class ArbitrationTest : public MailboxTest, public ::testing::WithParamInterface<ArbitrationCase> {};

TEST_P(ArbitrationTest, DisablesFirstThenEnablesTheStrongest) {
    const ArbitrationCase& c = GetParam();
    if (c.Sink0) MarkAttached(0, 0, c.Power0);
    else MarkAttached(0, 1, c.Power0);
    if (c.Sink1) MarkAttached(1, 0, c.Power1);
    ChipLockAcquire();
    ChargingArbitration();
    ChipLockRelease();
    Lines expected;
    // Joining the messages in order makes the comparison check their sequence too. For 30 against
    // 45, port 0 must be told 0 before port 1 is told 1; for 0 against 0, port 1 is told 0 and no
    // enable follows.
    for (const auto& [port, enable] : c.Messages) expected = Concat({expected, ChargeEnable(port, enable)});
    EXPECT_EQ(Bus(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ArbitrationTest,
    ::testing::Values(ArbitrationCase{"OneSinkingOtherSourcing", true, false, 30, 45, {}},
                      ArbitrationCase{"SecondIsStronger", true, true, 30, 45, {{0, 0}, {1, 1}}},
                      ArbitrationCase{"EqualKeepsTheLowerPort", true, true, 40, 40, {{1, 0}, {0, 1}}},
                      ArbitrationCase{"NoFiguresDisablesTheSecondOnly", true, true, 0, 0, {{1, 0}}},
                      ArbitrationCase{"FirstWithoutFigures", true, true, 0, 20, {{0, 0}, {1, 1}}}),
    [](const ::testing::TestParamInfo<ArbitrationCase>& info) { return info.param.Name; });

TEST_F(MailboxTest, FreshAttachOfASecondSinkRunsTheChoice) {
    MarkAttached(0, 0, 30);
    // The status record carries no power figure, so port 1's must be in place before its attach
    // sets off the choice.
    context_->Port[1].ChargePower = 45;
    DriverState.EventPort = 1;
    DriverState.Command[0] = 0x12;
    const Bytes record = StatusRecord(0x00, 0x00, 0x0D, 0x00);
    Present({0x00, 9, 0, 0}, record);
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 9, 0, 0}, record), ChargeEnable(0, 0), ChargeEnable(1, 1), Close()}));
    // Remembers that port 0 was told to stop, which a later hand-over relies on.
    EXPECT_EQ(context_->Port[0].ChargeEnableZero, 1);
    EXPECT_EQ(context_->Port[1].ChargeEnableZero, 0);
}

// ---- Hand-over when the chosen charger leaves ------------------------------------------------------

struct HandOverCase {
    const char* Name;
    Bytes Record;             // for port 1, the chosen charger
    // Sets ChargeEnableZero on port 0. Without it port 0 was never stopped, so there is nothing to
    // enable again when port 1 leaves.
    bool OtherToldZero;
    bool OtherSinks;
    Lines Reports;
    bool HandsOver;
};

class HandOverTest : public MailboxTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, OtherSinkIsEnabledWhenTheChosenOneStopsSinking) {
    const HandOverCase& c = GetParam();
    // The second argument is the role, 0 for sink and 1 for source. The figure 30 is below port
    // 1's 45, which makes port 1 the chosen charger.
    MarkAttached(0, c.OtherSinks ? 0 : 1, 30);
    context_->Port[0].ChargeEnableZero = c.OtherToldZero ? 1 : 0;
    MarkAttached(1, 0, 45);
    context_->Port[1].ChargingState = 2;
    DriverState.EventPort = 1;
    DriverState.Command[0] = 0x12;

    Present({0x00, 9, 0, 0}, c.Record);

    Lines expected = Receive({0x00, 9, 0, 0}, c.Record);
    // The enable has to fall between receiving the record and the closing command.
    if (c.HandsOver) expected = Concat({expected, ChargeEnable(0, 1)});
    EXPECT_EQ(Bus(), Concat({expected, Close()}));
    EXPECT_EQ(ReportLines(), c.Reports);
    // Holds in every row: the flag was either never set or cleared by the hand-over.
    EXPECT_EQ(context_->Port[0].ChargeEnableZero, 0) << "nothing is left told 0";
}

INSTANTIATE_TEST_SUITE_P(
    Leaving, HandOverTest,
    ::testing::Values(HandOverCase{"Detach", StatusRecord(0x00, 0x00, 0x00, 0x00), true, true, {Detach(1)}, true},
                      HandOverCase{"BecomesSource", StatusRecord(0x00, 0x00, 0x1C, 0x00), true, true,
                                   {PowerRole(1, 2), Current(1, 2)}, true},
                      HandOverCase{"OtherWasNotToldZero", StatusRecord(0x00, 0x00, 0x00, 0x00), false, true, {Detach(1)},
                                   false},
                      HandOverCase{"OtherDoesNotSink", StatusRecord(0x00, 0x00, 0x00, 0x00), false, false, {Detach(1)},
                                   false},
                      HandOverCase{"StillSinking", StatusRecord(0x00, 0x00, 0x0D, 0x00), false, true,
                                   {PowerRole(1, 1), Charging(1, 2), Current(1, 4)}, false}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return info.param.Name; });

// The chosen charger's port swaps to source: the other sink, told not to charge, takes over
// as soon as the swap completes.
TEST_F(MailboxTest, ChosenChargerSwappingToSourceHandsOver) {
    MarkAttached(0, 0, 30);
    context_->Port[0].ChargeEnableZero = 1;
    MarkAttached(1, 0, 45);
    platform::ucm::RequestPowerRole(ConnectorIdOf(1), UcmPowerRoleSource);
    Drain();
    // The swap must really be outstanding, or the empty reply presented below would complete
    // nothing.
    ASSERT_EQ(Bus(), Command({0x0B, 0, 0x82, 0, 0, 0, 0, 0}));
    ClearObservations();

    Present({0x00, 0, 0, 0});
    // The empty reply completes the swap, and the hand-over goes out before the exchange is
    // closed.
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), ChargeEnable(0, 1), Close()}));
    EXPECT_EQ(ReportLines(), Lines{PowerRole(1, 2)});
    EXPECT_EQ(context_->Port[0].ChargeEnableZero, 0);
}

// The same change seen first in the port's status register.
TEST_F(MailboxTest, ChosenChargerShownAsSourceByItsStatusHandsOver) {
    MarkAttached(0, 0, 30);
    context_->Port[0].ChargeEnableZero = 1;
    MarkAttached(1, 0, 45);
    chip_->PortStatusChanged(1, STATUS_POWER_SOURCE);
    Drain();
    // The change arrives as a port-status alert, so the bus shows a register read and the enable,
    // with no mailbox receive or close.
    EXPECT_EQ(Bus(), Concat({Lines{"t1 R DE [01]"}, ChargeEnable(0, 1)}));
    EXPECT_EQ(ReportLines(), Lines{PowerRole(1, 2)});
}

// A flag that outlived the reset would make a later hand-over treat a new charger on this port as
// one told to stop.
TEST_F(MailboxTest, PortResetForgetsTheDisabledCharger) {
    context_->Port[0].ChargeEnableZero = 1;
    PortStateReset(&context_->Port[0]);
    EXPECT_EQ(context_->Port[0].ChargeEnableZero, 0);
}

// Both chargers plugged in one after the other through the mailbox, then the chosen one
// leaves: the machine goes on charging from the other.
TEST_F(MailboxTest, ChosenChargerLeavesAndTheOtherTakesOver) {
    context_->Port[0].ChargePower = 30;
    context_->Port[1].ChargePower = 45;
    // The same bytes serve both ports, because the port event before the record decides which port
    // it belongs to.
    const Bytes sink = StatusRecord(0x00, 0x00, 0x0D, 0x00);
    PortEventWithStatus(0, sink);
    // The closing command's reply is still owed at this point, and a port event that came before
    // it would have to wait.
    AnswerClose();
    PortEventWithStatus(1, sink);
    AnswerClose();
    ClearObservations();

    // Port 0's ChargeEnableZero was set here by the choice itself when port 1 attached, not by the
    // test.
    PortEventWithStatus(1, StatusRecord(0x00, 0x00, 0x00, 0x00));

    EXPECT_EQ(Bus(), Concat({Receive({0x04, 0, 0, 0}), Command({0x12, 0, 0x02, 0, 0, 0, 0, 0}),
                             Receive({0x00, 9, 0, 0}, StatusRecord(0x00, 0x00, 0x00, 0x00)), ChargeEnable(0, 1), Close()}));
    EXPECT_EQ(ReportLines(), Lines{Detach(1)});
}

}  // namespace
}  // namespace pdctest

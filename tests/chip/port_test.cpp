/*
 * Exercises the per-port routines: PortStatusChange, which turns a status byte into role and power
 * figures, PowerDownReset, which puts both ports back to their detached state, and PortStateReset,
 * which clears one port's record in memory. Tests preset the PORT_CONTEXT fields and the simulated
 * registers, call a routine directly, then compare bus traffic, connector reports, debug texts and
 * fields. One test goes through an alert to show how a status result affects the power-down
 * handling that follows it. context_ stays usable after SetCurrentContext(nullptr), which is how
 * the tests see that nothing was touched.
 */
#include <string>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "tests/chip/expected.h"
#include "tests/support/fixture.h"

namespace pdctest {
namespace {

// The reports and the port record number the roles differently: source is role=2 in a report but
// PowerRole 1, sink is role=1 but PowerRole 0.
const char* kSourceRole0 = "UcmConnectorPowerDirectionChanged id=0x100 success=1 role=2";
const char* kSinkRole0 = "UcmConnectorPowerDirectionChanged id=0x100 success=1 role=1";
const char* kRoleText = "TypeCPowerRoleChanged, Success!\r\n";

// Port to Current describe the state before the call and what the chip will answer. Bus and the
// members after it are the expected outcome.
struct StatusCase {
    const char* Name;
    UCHAR Port;
    uint8_t Status;
    UCHAR Attached;
    UCHAR PowerRoleBefore;
    uint8_t Voltage;
    uint8_t Current;
    Lines Bus;
    Lines Reports;
    Lines Texts;
    UCHAR PowerRole;
    UCHAR ChargeVoltage;
    UCHAR ChargeCurrent;
    ULONG ChargePower;
};

class PortStatusTest : public DeviceTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PortStatusTest, UpdatesRoleAndPowerFigures) {
    const StatusCase& c = GetParam();
    PORT_CONTEXT& port = context_->Port[c.Port];
    port.Attached = c.Attached;
    port.PowerRole = c.PowerRoleBefore;
    chip_->SetStatus(c.Port, c.Status);
    chip_->SetPower(c.Port, c.Voltage, c.Current);

    // The status byte is handed back as read. The alert handling uses it to decide whether the
    // port is active.
    EXPECT_EQ(PortStatusChange(c.Port), c.Status);

    EXPECT_EQ(Bus(), c.Bus);
    EXPECT_EQ(ReportLines(), c.Reports);
    EXPECT_EQ(DebugTexts(), c.Texts);
    EXPECT_EQ(port.PowerRole, c.PowerRole);
    EXPECT_EQ(port.ChargeVoltage, c.ChargeVoltage);
    EXPECT_EQ(port.ChargeCurrent, c.ChargeCurrent);
    EXPECT_EQ(port.ChargePower, c.ChargePower);
}

// The role is stored even on a detached port, but reported only on an attached one. With 0x03 the
// source bit is handled before the sink bit, so both are reported and the port ends as sink. Power
// is voltage times current divided by 100, rounded down: 50 * 60 gives 30, and 255 * 255 = 65025
// gives 650, which would not fit the one-byte fields. 0xDC is every bit except 0x01, 0x02 and
// 0x20, so the power registers holding 9 are not even read.
INSTANTIATE_TEST_SUITE_P(
    Status, PortStatusTest,
    ::testing::Values(
        StatusCase{"SourceOnAttachedPort", 0, 0x01, 1, 0, 0, 0, {"t0 R DE [01]"}, {kSourceRole0}, {kRoleText}, 1, 0, 0, 0},
        StatusCase{"SourceOnDetachedPort", 0, 0x01, 0, 0, 0, 0, {"t0 R DE [01]"}, {}, {}, 1, 0, 0, 0},
        StatusCase{"BothRolesEndAsSink", 0, 0x03, 1, 1, 0, 0, {"t0 R DE [03]"}, {kSourceRole0, kSinkRole0},
                   {kRoleText, kRoleText}, 0, 0, 0, 0},
        StatusCase{"SinkOnPort1", 1, 0x02, 1, 1, 0, 0, {"t1 R DE [02]"},
                   {"UcmConnectorPowerDirectionChanged id=0x101 success=1 role=1"}, {kRoleText}, 0, 0, 0, 0},
        StatusCase{"PowerFigures", 0, 0x20, 0, 1, 50, 60, {"t0 R DE [20]", "t3 R F3 [32]", "t3 R F5 [3C]"}, {}, {},
                   1, 50, 60, 30},
        StatusCase{"LargestPowerFigureOnPort1", 1, 0x22, 0, 1, 0xFF, 0xFF,
                   {"t1 R DE [22]", "t4 R F3 [FF]", "t4 R F5 [FF]"}, {}, {}, 0, 0xFF, 0xFF, 650},
        StatusCase{"UnusedBitsOnly", 0, 0xDC, 1, 1, 9, 9, {"t0 R DE [DC]"}, {}, {}, 1, 0, 0, 0}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.Name; });

class PortTest : public DeviceTest {};

TEST_F(PortTest, FailedStatusReadChangesNothingAndCountsAsActive) {
    PORT_CONTEXT& port = context_->Port[0];
    port.Attached = 1;
    port.PowerRole = 1;
    port.ChargeVoltage = 7;
    port.ChargeCurrent = 8;
    port.ChargePower = 9;
    chip_->AddFault({0, REG_STATUS, sim::FaultKind::Nak, 1});

    // 0xFF has both role bits set, so the alert handling takes the port for active. The routine
    // itself does not act on those bits: although the port is attached, there is no report and no
    // power register is read.
    EXPECT_EQ(PortStatusChange(0), 0xFF);

    EXPECT_EQ(Bus(), (Lines{"t0 R DE [] nak"}));
    EXPECT_EQ(context_->Port[0].LinkError, 1);
    EXPECT_TRUE(ReportLines().empty());
    EXPECT_EQ(port.PowerRole, 1);
    EXPECT_EQ(port.Attached, 1);
    EXPECT_EQ(port.ChargeVoltage, 7);
    EXPECT_EQ(port.ChargeCurrent, 8);
    EXPECT_EQ(port.ChargePower, 9u);
}

// A power figure that could not be read is unknown: the port's figures are all 0, so that
// it is never the one preferred for charging, and the failure is traced as an error.
TEST_F(PortTest, FailedPowerRegisterReadLeavesThePortWithoutFigures) {
    struct Case {
        const char* Name;
        int Register;
        sim::FaultKind Fault;
        Lines Bus;
    };
    // Both registers are read whichever of them fails. The values are the 50 and 60 set below, 32
    // and 3C in hex.
    const Case cases[] = {
        {"VoltageNak", REG_CHARGE_VOLTAGE, sim::FaultKind::Nak, {"t4 R F3 [] nak", "t4 R F5 [3C]"}},
        {"CurrentTimeout", REG_CHARGE_CURRENT, sim::FaultKind::Timeout, {"t4 R F3 [32]", "t4 R F5 [] timeout"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        PORT_CONTEXT& port = context_->Port[1];
        // Non-zero starting figures, so that the zeros checked below can only come from the call.
        port.ChargeVoltage = 7;
        port.ChargeCurrent = 8;
        port.ChargePower = 9;
        chip_->SetStatus(1, STATUS_POWER_FIGURES);
        chip_->SetPower(1, 50, 60);
        chip_->AddFault({TARGET_POWER0 + 1, c.Register, c.Fault, 1});
        // Both cases run on the same device, so the log and the traces of the previous one have to
        // go before the call.
        ClearObservations();
        TraceRecorderClear();

        // The status read itself succeeded, so its value is returned unchanged. 0x20 is not a role
        // bit and does not make the port active.
        EXPECT_EQ(PortStatusChange(1), STATUS_POWER_FIGURES);

        EXPECT_EQ(Bus(), Concat({{"t1 R DE [20]"}, c.Bus}));
        EXPECT_EQ(port.ChargeVoltage, 0);
        EXPECT_EQ(port.ChargeCurrent, 0);
        EXPECT_EQ(port.ChargePower, 0u);
        bool traced = false;
        for (ULONG i = 0; i < TraceRecorderCount(); ++i) {
            char text[256];
            UCHAR level = 0;
            ULONG flag = 0;
            if (TraceRecorderRead(i, text, sizeof text, &level, &flag) &&
                std::string(text).find("PortStatusChange: port 1 power figures unknown") != std::string::npos) {
                // If several traces match, the last one decides.
                traced = level == TRACE_LEVEL_ERROR && flag == TRACE_CONTROLLER;
            }
        }
        EXPECT_TRUE(traced) << "no error trace on the controller flag";
        chip_->ClearFaults();
    }
}

TEST_F(PortTest, FailedStatusReadHoldsOffThePowerDownReset) {
    chip_->AddFault({0, REG_STATUS, sim::FaultKind::Timeout, 1});

    // The alert is 0x11. Port status is handled before power-down, so the 0xFF of the failed read
    // is known in time: the power-down text is still written, but neither port is reset.
    chip_->RaiseAlert(ALERT_PORT0_STATUS | ALERT_POWER_DOWN);
    Settle();

    EXPECT_EQ(Bus(), (Lines{"t0 R DE [] timeout"}));
    EXPECT_EQ(DebugTexts(), (Lines{"port=0 alert1 = 0x11\r\n", "port=0, power down.\r\n"}));
    EXPECT_TRUE(ReportLines().empty());
}

TEST_F(PortTest, StatusWithoutContextOrRecordReadsNothing) {
    // Only ports 0 and 1 exist. An unusable port gives 0, which means no activity, and not the
    // 0xFF of a failed read.
    EXPECT_EQ(PortStatusChange(2), 0);
    SetCurrentContext(nullptr);
    EXPECT_EQ(PortStatusChange(0), 0);
    EXPECT_TRUE(chip_->Log().empty());

    // Rebuilt with a single connector, port 1 still has its PORT_CONTEXT but no connector record,
    // and that alone is enough to skip the read.
    Rebuild(FixtureOptions{platform::RunMode::Deterministic, 1, 0xAA, true});
    chip_->SetStatus(1, 0x02);
    EXPECT_EQ(PortStatusChange(1), 0);
    EXPECT_TRUE(chip_->Log().empty());
    EXPECT_EQ(context_->Port[1].PowerRole, 0);
}

struct ResetCase {
    const char* Name;
    uint8_t Mode;
};

class PowerDownResetTest : public DeviceTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(PowerDownResetTest, SetsRoleControlByModeAndReportsBothDetached) {
    const uint8_t mode = GetParam().Mode;
    context_->Port[0].PortMode = mode;
    // Port 1 stays at the default mode, so its expected writes are the same in every case and show
    // that port 0's mode does not leak into it.
    context_->Port[1].PortMode = PORT_MODE_DEFAULT;
    context_->Port[0].Attached = 1;

    PowerDownReset();

    EXPECT_EQ(Bus(), PowerDownBus(mode, PORT_MODE_DEFAULT));
    // Bit 0x01 is tested first and wins over 0x02, so mode 3 gives 0x05 just as mode 1 does. With
    // neither bit set the role is 0x4A, and command 0x99 is written ahead of the 0xFF that every
    // mode ends with.
    const bool drp = (mode & 0x03) == 0;
    const uint8_t role = (mode & 0x01) ? 0x05 : (mode & 0x02) ? 0x0A : 0x4A;
    EXPECT_EQ(chip_->RoleControlWrites(0), (std::vector<uint8_t>{role}));
    EXPECT_EQ(chip_->CommandWrites(0), drp ? (std::vector<uint8_t>{0x99, 0xFF}) : (std::vector<uint8_t>{0xFF}));
    EXPECT_EQ(chip_->RoleControlWrites(1), (std::vector<uint8_t>{0x4A}));
    EXPECT_EQ(chip_->CommandWrites(1), (std::vector<uint8_t>{0x99, 0xFF}));
    EXPECT_EQ(ReportLines(), (Lines{kDetach0, kDetach1}));
    EXPECT_EQ(DebugTexts(), (Lines{kDetachText, kDetachText}));
    // The mode is used for the writes first and then falls back to the default, so a second reset
    // without a new bring-up would treat the port as default mode.
    EXPECT_EQ(context_->Port[0].PortMode, PORT_MODE_DEFAULT);
    EXPECT_EQ(context_->Port[0].Attached, 0);
}

// 0xFF is what bring-up leaves after a failed mode read. It has bit 0x01 set and is therefore
// reset like mode 1, while 0 is reset like the default 4.
INSTANTIATE_TEST_SUITE_P(Reset, PowerDownResetTest,
                         ::testing::Values(ResetCase{"DualRole4", 4}, ResetCase{"SourceOnly1", 1},
                                           ResetCase{"SinkOnly2", 2}, ResetCase{"BothBits3", 3},
                                           ResetCase{"FailedRead0xFF", 0xFF}, ResetCase{"Zero", 0}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.Name; });

TEST_F(PortTest, PowerDownResetWithoutContextOnlyTraces) {
    SetCurrentContext(nullptr);
    context_->Port[0].Attached = 1;

    PowerDownReset();

    EXPECT_TRUE(chip_->Log().empty());
    EXPECT_TRUE(ReportLines().empty());
    EXPECT_TRUE(DebugTexts().empty());
    // The flag was set through the fixture's own pointer and survives, so without a current
    // context the record is left alone.
    EXPECT_EQ(context_->Port[0].Attached, 1);
}

TEST_F(PortTest, PowerDownResetOfPortWithoutRecordStillResetsIt) {
    Rebuild(FixtureOptions{platform::RunMode::Deterministic, 1, 0xAA, true});
    context_->Port[1].PortMode = MODE_SINK_ONLY;
    context_->Port[1].Attached = 1;

    PowerDownReset();

    // The missing record suppresses only the report. Port 1 still gets the writes for its own
    // mode, 0x0A and then 0xFF, and its fields are cleared.
    EXPECT_EQ(Bus(), PowerDownBus(PORT_MODE_DEFAULT, MODE_SINK_ONLY));
    EXPECT_EQ(ReportLines(), (Lines{kDetach0}));
    EXPECT_EQ(context_->Port[1].Attached, 0);
    EXPECT_EQ(context_->Port[1].PortMode, PORT_MODE_DEFAULT);
}

TEST_F(PortTest, PowerDownResetGoesOnThroughFailedWrites) {
    // Refuses every write to port 0 until ClearFaults.
    chip_->AddFault({0, -1, sim::FaultKind::Nak, 0});

    PowerDownReset();

    EXPECT_EQ(Bus(), (Lines{"t0 W 1A [] nak", "t0 W 23 [] nak", "t0 W 23 [] nak", "t1 W 1A [4A]", "t1 W 23 [99]",
                            "t1 W 23 [FF]"}));
    // A failed write does not mark the link as bad; a failed status read does.
    EXPECT_EQ(context_->Port[0].LinkError, 0);
    chip_->ClearFaults();
}

TEST_F(PortTest, PortStateResetClearsTheConnectionAndKeepsThePort) {
    PORT_CONTEXT& port = context_->Port[1];
    // Everything the reset has to clear starts out non-zero, so a field it missed would show up
    // below.
    port.Rdo = 0x12345678;
    for (ULONG& pdo : port.SourcePdos) pdo = 0x1111;
    port.SourcePdoCount = 7;
    port.SourceCapsReported = 1;
    for (ULONG& pdo : port.PartnerPdos) pdo = 0x2222;
    port.PartnerPdoCount = 3;
    port.PartnerCapsReported = 1;
    port.Attached = 1;
    port.DataRole = 1;
    port.PowerRole = 0;
    port.ChargeVoltage = 50;
    port.ChargeCurrent = 60;
    port.ChargePower = 30;
    port.LinkError = 1;
    port.PdNegotiationFailed = 0x40;
    port.ChargingState = 2;
    port.ContractReported = 1;
    port.StatusReserved = 5;
    port.PdContract = 1;
    port.PortMode = 0x01;
    // Invented handle values that belong to no object. They are only compared, never used.
    port.I2cMemory = reinterpret_cast<WDFMEMORY>(0x1000);
    port.I2cRequests[3][7] = reinterpret_cast<WDFREQUEST>(0x2000);
    port.Targets[4].ConnectionIdLow = 0x104;
    port.Interrupt.PassiveHandling = 1;

    PortStateReset(&port);

    EXPECT_EQ(port.Rdo, 0u);
    for (ULONG pdo : port.SourcePdos) EXPECT_EQ(pdo, 0u);
    EXPECT_EQ(port.SourcePdoCount, 0);
    EXPECT_EQ(port.SourceCapsReported, 0);
    for (ULONG pdo : port.PartnerPdos) EXPECT_EQ(pdo, 0u);
    EXPECT_EQ(port.PartnerPdoCount, 0);
    EXPECT_EQ(port.PartnerCapsReported, 0);
    EXPECT_EQ(port.Attached, 0);
    EXPECT_EQ(port.ChargeVoltage, 0);
    EXPECT_EQ(port.ChargeCurrent, 0);
    EXPECT_EQ(port.ChargePower, 0u);
    EXPECT_EQ(port.PdNegotiationFailed, 0);
    EXPECT_EQ(port.ContractReported, 0);
    EXPECT_EQ(port.StatusReserved, 0);
    // The mode goes back to its default and not to zero.
    EXPECT_EQ(port.PortMode, PORT_MODE_DEFAULT);
    // Kept: the roles, the charging state, the contract flag, LinkError and the handles.
    EXPECT_EQ(port.DataRole, 1);
    EXPECT_EQ(port.PowerRole, 0);
    EXPECT_EQ(port.ChargingState, 2);
    EXPECT_EQ(port.PdContract, 1);
    EXPECT_EQ(port.LinkError, 1);
    EXPECT_EQ(port.I2cMemory, reinterpret_cast<WDFMEMORY>(0x1000));
    EXPECT_EQ(port.I2cRequests[3][7], reinterpret_cast<WDFREQUEST>(0x2000));
    EXPECT_EQ(port.Targets[4].ConnectionIdLow, 0x104u);
    EXPECT_EQ(port.Interrupt.PassiveHandling, 1);
    EXPECT_TRUE(chip_->Log().empty());

    // The invented handles must not stay in the context, which outlives this test's body and is
    // torn down by the fixture.
    port.I2cMemory = nullptr;
    port.I2cRequests[3][7] = nullptr;
    // A null port is accepted; the check is simply that the call returns.
    PortStateReset(nullptr);
}

}  // namespace
}  // namespace pdctest

// Between D0 exit and the next D0 entry nothing reaches the chip or the connector manager: D0
// exit lets the D0 work item finish, stops the swap timers and answers every swap still owed
// as failed; role requests meanwhile are refused and owe nothing. The stand-in reports any
// transfer or report in that window, and the chip refuses transfers while it has no power.
#include <string>
#include <vector>

#include "driver/driver.h"
#include "tests/support/fixture.h"
#include "tests/support/pnp_fixture.h"
#include "ucm/connector.h"

namespace pdctest {
namespace {

constexpr uint64_t kConnector0 = 0x100;

class PowerWindowTest : public PnpTest {
protected:
    // Started, the controller brought up (its variant known), the observations cleared.
    void Ready() {
        ASSERT_NO_FATAL_FAILURE(StartDevice());
        chip_->PowerOn();
        Settle();
        ClearObservations();
    }
    std::vector<std::string> ReportLines() const {
        std::vector<std::string> lines;
        for (const auto& report : platform::ucm::Reports()) lines.push_back(Describe(report));
        return lines;
    }
    // Suspended for `seconds` of virtual time with the loop run meanwhile: whatever was left
    // to fire did. Returns what reached the bus or the connector manager in the window.
    std::vector<std::string> SuspendedFor(uint64_t seconds) {
        EXPECT_EQ(host_->PowerDown(), STATUS_SUCCESS);
        const size_t transfers = chip_->Log().size();
        const size_t reports = platform::ucm::Reports().size();
        for (uint64_t s = 0; s < seconds; ++s) {
            platform::AdvanceTime(1000000);
            Settle();
        }
        std::vector<std::string> window;
        for (size_t i = transfers; i < chip_->Log().size(); ++i) window.push_back(Describe(chip_->Log()[i]));
        for (size_t i = reports; i < platform::ucm::Reports().size(); ++i)
            window.push_back(Describe(platform::ucm::Reports()[i]));
        return window;
    }
};

TEST_F(PowerWindowTest, ASwapOwedAtSuspendIsAnsweredAsFailedAtD0ExitAndNothingFollowsUntilD0Entry) {
    ASSERT_NO_FATAL_FAILURE(Ready());
    // The connector manager asks for the source role; the swap command goes out and its outcome
    // is owed for up to 2 s. Only the request runs, not the timer.
    platform::ucm::RequestPowerRole(kConnector0, UcmPowerRoleSource);
    ASSERT_TRUE(platform::RunOnce());
    ASSERT_EQ(platform::ucm::RoleRequestResults().size(), 1u);
    EXPECT_EQ(platform::ucm::RoleRequestResults()[0].Status, STATUS_SUCCESS);
    EXPECT_FALSE(chip_->Log().empty()) << "the swap command was written";
    EXPECT_EQ(platform::ucm::PendingRoleSwaps(), 1u);
    platform::ucm::ClearReports();
    host_->ClearCallbacks();

    // D0 exit gives the outcome at once, with the port's current role (sink); then 5 s pass
    // without a transfer or a report, past the swap's 2 s.
    EXPECT_EQ(SuspendedFor(5), std::vector<std::string>{});
    EXPECT_EQ(CallbackLines(), (std::vector<std::string>{"EvtDeviceD0Exit"}));
    ASSERT_EQ(platform::ucm::Reports().size(), 1u);
    const platform::ucm::Report& outcome = platform::ucm::Reports()[0];
    EXPECT_EQ(outcome.Function, "UcmConnectorPowerDirectionChanged");
    EXPECT_EQ(outcome.ConnectorId, kConnector0);
    EXPECT_EQ(outcome.Success, std::optional<bool>(false));
    EXPECT_EQ(outcome.Role, std::optional<ULONG>(UcmPowerRoleSink));
    EXPECT_EQ(platform::ucm::PendingRoleSwaps(), 0u);
    EXPECT_EQ(chip_->RefusedUnpowered(), 0u);
    EXPECT_FALSE(chip_->TargetPowered(TARGET_ALERT));

    // Back in D0: the chip has power again and the D0 work item reads the alert register. The
    // swap command's reply is still owed, so its bound runs again from here: when it runs out
    // (nothing answers here) the receive acknowledge is written again and the command is given
    // up with a closing command, whose own reply is then bounded in turn. Nothing is reported.
    ASSERT_EQ(host_->PowerUp(), STATUS_SUCCESS);
    EXPECT_TRUE(chip_->TargetPowered(TARGET_ALERT));
    chip_->ClearLog();
    Settle();
    EXPECT_EQ(Bus(), (std::vector<std::string>{"t2 R 68 [00]", "t2 R 68 [00]", "t3 W D1 [00]",
                                               "t3 W C8 [04 00 03 00 00 00 00 00]", "t3 W D0 [01]", "t2 R 68 [00]",
                                               "t3 W D1 [00]"}));
    EXPECT_EQ(platform::ucm::Reports().size(), 1u) << "nothing owed any more";
}

TEST_F(PowerWindowTest, TheD0WorkItemStillQueuedAtSuspendRunsInsideD0Exit) {
    ASSERT_NO_FATAL_FAILURE(Add());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ClearObservations();
    // The work item D0 entry queued has not run: D0 exit lets it finish before it returns.
    EXPECT_EQ(SuspendedFor(3), std::vector<std::string>{});
    EXPECT_EQ(Bus(), (std::vector<std::string>{"t2 R 68 [00]"}));
    EXPECT_GE(chip_->Log()[0].TimeUs, 100000u);
    EXPECT_EQ(chip_->RefusedUnpowered(), 0u);
}

struct RoleCase {
    const char* Name;
    bool DataRole;
    ULONG Role;  // the port's current role or another one
};

class RoleDuringSuspendTest : public PowerWindowTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(RoleDuringSuspendTest, IsRefusedAndOwesNothing) {
    const RoleCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Ready());
    ASSERT_EQ(host_->PowerDown(), STATUS_SUCCESS);
    ClearObservations();
    if (c.DataRole) platform::ucm::RequestDataRole(kConnector0, static_cast<UCM_TYPE_C_DATA_ROLE>(c.Role));
    else platform::ucm::RequestPowerRole(kConnector0, static_cast<UCM_POWER_ROLE>(c.Role));
    platform::AdvanceTime(3000000);
    Settle();
    ASSERT_EQ(platform::ucm::RoleRequestResults().size(), 1u);
    EXPECT_EQ(platform::ucm::RoleRequestResults()[0].Status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(platform::ucm::PendingRoleSwaps(), 0u);
    EXPECT_EQ(ReportLines(), std::vector<std::string>{});
    EXPECT_TRUE(chip_->Log().empty());

    // Back in D0 the same request is carried out.
    ASSERT_EQ(host_->PowerUp(), STATUS_SUCCESS);
    Settle();
    platform::ucm::ClearRoleRequestResults();
    if (c.DataRole) platform::ucm::RequestDataRole(kConnector0, static_cast<UCM_TYPE_C_DATA_ROLE>(c.Role));
    else platform::ucm::RequestPowerRole(kConnector0, static_cast<UCM_POWER_ROLE>(c.Role));
    ASSERT_TRUE(platform::RunOnce());
    ASSERT_EQ(platform::ucm::RoleRequestResults().size(), 1u);
    EXPECT_EQ(platform::ucm::RoleRequestResults()[0].Status, STATUS_SUCCESS);
    Settle();
}

INSTANTIATE_TEST_SUITE_P(Roles, RoleDuringSuspendTest,
                         ::testing::Values(RoleCase{"CurrentDataRole", true, UcmTypeCDataRoleDfp},
                                           RoleCase{"OtherDataRole", true, UcmTypeCDataRoleUfp},
                                           RoleCase{"CurrentPowerRole", false, UcmPowerRoleSink},
                                           RoleCase{"OtherPowerRole", false, UcmPowerRoleSource}),
                         [](const ::testing::TestParamInfo<RoleCase>& info) { return std::string(info.param.Name); });

// What the stand-in does about a driver that reaches the chip or reports out of D0.
TEST_F(PowerWindowTest, ATransferOrAReportOutOfD0IsAFindingAndTheChipRefusesTheTransfer) {
    ASSERT_NO_FATAL_FAILURE(Ready());
    ASSERT_EQ(host_->PowerDown(), STATUS_SUCCESS);
    ExpectViolation("is out of D0");
    // A register read on the driver's behalf: refused on the wire (its address not acknowledged).
    EXPECT_EQ(ReadRegister(0, REG_VARIANT, TARGET_ALERT), 0xFF);
    EXPECT_EQ(Context()->Port[0].LinkError, 1);
    EXPECT_EQ(Bus(), (std::vector<std::string>{"t2 R 95 [] nak"}));
    EXPECT_EQ(chip_->RefusedUnpowered(), 1u);
    // A report of the connector.
    PCONNECTOR_RECORD record = ConnectorFromPort(Context(), 0);
    ASSERT_NE(record, nullptr);
    (void)UcmConnectorTypeCDetach(record->UcmConnector);
    ASSERT_EQ(expectedSeen_.size(), 2u);
    EXPECT_EQ(expectedSeen_[0].rfind("WdfIoTargetSendIoctlSynchronously: a transfer on WDFIOTARGET #", 0), 0u)
        << expectedSeen_[0];
    EXPECT_EQ(expectedSeen_[1].rfind("UcmConnectorTypeCDetach: a report for UCMCONNECTOR #", 0), 0u)
        << expectedSeen_[1];
    expectedParts_.clear();
    ASSERT_EQ(host_->PowerUp(), STATUS_SUCCESS);
    Settle();
}

}  // namespace
}  // namespace pdctest

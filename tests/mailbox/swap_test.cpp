// Role swaps: the swap commands, the contract's current class, the role callbacks as the
// connector manager calls them, and each swap's single outcome: completion on the port the
// command named, the firmware's refusal, the 2 s timeout, the swap that waits for an exchange
// in progress, and nothing after release-hardware.
#include <algorithm>
#include <tuple>

#include "driver/driver.h"
#include "tests/mailbox/mailbox_fixture.h"

namespace pdctest {
namespace {

constexpr uint64_t kSwapTimeoutUs = 2000000;
constexpr uint64_t kReplyBoundUs = MAILBOX_REPLY_TIMEOUT_MS * 1000ull;

// ---- Swap commands ----------------------------------------------------------------------------

struct SwapCommandCase {
    const char* Name;
    bool Data;
    UCHAR Port, Role;
    Bytes Sent;  // empty: refused
};

class SwapCommandTest : public MailboxTest, public ::testing::WithParamInterface<SwapCommandCase> {};

TEST_P(SwapCommandTest, RequestWritesTheCommandOrRefuses) {
    const SwapCommandCase& c = GetParam();
    DriverState.RxData[31] = 0x99;
    ChipLockAcquire();
    if (c.Data) RequestDataRoleSwap(c.Port, c.Role);
    else RequestPowerRoleSwap(c.Port, c.Role);
    ChipLockRelease();
    if (c.Sent.empty()) {
        EXPECT_EQ(Bus(), Lines{});
        EXPECT_EQ(CommandState(), Bytes(8, 0));
        EXPECT_EQ(OwedCode(0), 0);
        EXPECT_EQ(OwedCode(1), 0);
    } else {
        EXPECT_EQ(Bus(), Command(c.Sent));
        EXPECT_EQ(CommandState(), c.Sent);
        EXPECT_EQ(DriverState.RxData[31], 0);
        EXPECT_EQ(OwedCode(c.Port), c.Sent[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SwapCommandTest,
    ::testing::Values(SwapCommandCase{"DataPort0ToDevice", true, 0, 1, {0x09, 0, 0x81, 0, 0, 0, 0, 0}},
                      SwapCommandCase{"DataPort1ToHost", true, 1, 2, {0x09, 0, 0x02, 0x01, 0, 0, 0, 0}},
                      SwapCommandCase{"PowerPort1ToSource", false, 1, 2, {0x0B, 0, 0x82, 0, 0, 0, 0, 0}},
                      SwapCommandCase{"PowerPort0ToSink", false, 0, 1, {0x0B, 0, 0x01, 0x01, 0, 0, 0, 0}},
                      SwapCommandCase{"DataPort2", true, 2, 1, {}}, SwapCommandCase{"DataRole0", true, 0, 0, {}},
                      SwapCommandCase{"PowerRole3", false, 0, 3, {}}),
    [](const ::testing::TestParamInfo<SwapCommandCase>& info) { return info.param.Name; });

// ---- Contract current class ---------------------------------------------------------------------

struct ClassCase {
    const char* Name;
    uint32_t Pdo;
    uint32_t Rdo;
    UCHAR Index;
    UCHAR Class;
};

class ContractClassTest : public MailboxTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ContractClassTest, ClassOfTheOperatingCurrent) {
    const ClassCase& c = GetParam();
    context_->Port[1].SourcePdos[0] = c.Pdo;
    context_->Port[1].SourcePdoCount = 1;
    context_->Port[1].Rdo = c.Rdo;
    EXPECT_EQ(ContractCurrentClass(1, c.Index), c.Class);
}

constexpr uint32_t kFixed = 0x0001912C;
constexpr uint32_t kBattery = 0x40000000 | 0x0001912C;
constexpr uint32_t kVariable = 0x80000000 | 0x0001912C;
constexpr uint32_t kAugmented = 0xC0000000 | 0x0001912C;

INSTANTIATE_TEST_SUITE_P(
    Contracts, ContractClassTest,
    ::testing::Values(ClassCase{"Fixed300", kFixed, 0x1304B15E, 0, 4}, ClassCase{"Fixed150", kFixed, 0x130258C8, 0, 2},
                      ClassCase{"Fixed90", kFixed, 0x13016864, 0, 1},
                      ClassCase{"Fixed299", kFixed, 0x10000000 | (299u << 10), 0, 2},
                      ClassCase{"Fixed149", kFixed, 0x10000000 | (149u << 10), 0, 1},
                      ClassCase{"Variable300", kVariable, 0x1304B15E, 0, 4},
                      ClassCase{"Augmented3A", kAugmented, 0x1000003C, 0, 4},
                      ClassCase{"Augmented145", kAugmented, 0x1000001D, 0, 1},
                      ClassCase{"BatteryIsAlways1500", kBattery, 0x1304B15E, 0, 2},
                      ClassCase{"IndexAtTheEnd", kFixed, 0x1304B15E, 1, 0},
                      ClassCase{"ObjectPositionZero", kFixed, 0x0004B15E, 0xFF, 0}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return info.param.Name; });

TEST_F(MailboxTest, ContractClassWithoutDeviceOrWithABadPort) {
    context_->Port[0].SourcePdoCount = 1;
    EXPECT_EQ(ContractCurrentClass(2, 0), 0);
    SetCurrentContext(nullptr);
    EXPECT_EQ(ContractCurrentClass(0, 0), 0);
    SetCurrentContext(context_);
}

// ---- Role callbacks ------------------------------------------------------------------------------

// Deterministic and threaded: in threaded mode the connector manager's own thread calls the
// callbacks while the interrupt thread dispatches.
class RoleTest : public MailboxTest, public ::testing::WithParamInterface<std::tuple<platform::RunMode, uint8_t>> {
protected:
    platform::RunMode ModeOfTest() const override { return std::get<0>(GetParam()); }
    uint8_t VariantOfTest() const override { return std::get<1>(GetParam()); }
    bool Deterministic() const { return ModeOfTest() == platform::RunMode::Deterministic; }

    void RequestData(int port, ULONG role) {
        platform::ucm::RequestDataRole(ConnectorIdOf(port), static_cast<UCM_TYPE_C_DATA_ROLE>(role));
        Drain();
    }
    void RequestPower(int port, ULONG role) {
        platform::ucm::RequestPowerRole(ConnectorIdOf(port), static_cast<UCM_POWER_ROLE>(role));
        Drain();
    }
    // The callbacks called directly, as a connector manager that did not hold a connector's
    // requests until the outcome of the last one would call them.
    NTSTATUS CallData(int port, ULONG role) {
        const NTSTATUS status =
            EvtConnectorSetDataRole(Record(static_cast<ULONG>(port))->UcmConnector, static_cast<UCM_TYPE_C_DATA_ROLE>(role));
        Drain();
        return status;
    }
    NTSTATUS CallPower(int port, ULONG role) {
        const NTSTATUS status =
            EvtConnectorSetPowerRole(Record(static_cast<ULONG>(port))->UcmConnector, static_cast<UCM_POWER_ROLE>(role));
        Drain();
        return status;
    }
    std::vector<NTSTATUS> Results() const {
        std::vector<NTSTATUS> out;
        for (const auto& r : platform::ucm::RoleRequestResults()) out.push_back(r.Status);
        return out;
    }
};

std::string ModeName(const ::testing::TestParamInfo<std::tuple<platform::RunMode, uint8_t>>& info) {
    return std::string(std::get<0>(info.param) == platform::RunMode::Deterministic ? "Deterministic" : "Threaded") +
           (std::get<1>(info.param) == 0xAA ? "_AA" : "_AB");
}

struct CallbackCase {
    const char* Name;
    bool Data;
    int Port;
    UCHAR RoleByte;  // the port's DataRole or PowerRole
    ULONG Requested;
    NTSTATUS Status;
    Bytes Sent;      // swap command, empty: none
    Lines Reports;
};

const std::vector<CallbackCase>& CallbackCases() {
    static const std::vector<CallbackCase> cases = {
        {"DataHostAsksDfpConfirmed", true, 0, 0, 2, STATUS_SUCCESS, {}, {DataRole(0, 2)}},
        {"DataHostAsksUfpSwaps", true, 0, 0, 1, STATUS_SUCCESS, {0x09, 0, 0x81, 0, 0, 0, 0, 0}, {}},
        {"DataDeviceAsksDfpSwapsOnPort1", true, 1, 1, 2, STATUS_SUCCESS, {0x09, 0, 0x02, 0x01, 0, 0, 0, 0}, {}},
        {"DataRoleZero", true, 0, 0, 0, STATUS_INVALID_PARAMETER, {}, {}},
        {"DataRoleThree", true, 0, 0, 3, STATUS_INVALID_PARAMETER, {}, {}},
        {"PowerSourceAsksSourceConfirmed", false, 1, 1, 2, STATUS_SUCCESS, {}, {PowerRole(1, 2)}},
        {"PowerSourceAsksSinkSwaps", false, 1, 1, 1, STATUS_SUCCESS, {0x0B, 0, 0x02, 0x01, 0, 0, 0, 0}, {}},
        {"PowerSinkAsksSourceSwaps", false, 0, 0, 2, STATUS_SUCCESS, {0x0B, 0, 0x81, 0, 0, 0, 0, 0}, {}},
        {"PowerRoleZero", false, 0, 0, 0, STATUS_INVALID_PARAMETER, {}, {}},
        {"PowerRoleThree", false, 1, 1, 3, STATUS_INVALID_PARAMETER, {}, {}},
    };
    return cases;
}

TEST_P(RoleTest, CallbacksConfirmSwapOrRefuse) {
    for (const CallbackCase& c : CallbackCases()) {
        SCOPED_TRACE(c.Name);
        Rebuild(Options());
        context_->ControllerVariant = VariantOfTest();
        if (c.Data) context_->Port[c.Port].DataRole = c.RoleByte;
        else context_->Port[c.Port].PowerRole = c.RoleByte;

        if (c.Data) RequestData(c.Port, c.Requested);
        else RequestPower(c.Port, c.Requested);

        EXPECT_EQ(Results(), std::vector<NTSTATUS>{c.Status});
        EXPECT_EQ(Bus(), c.Sent.empty() ? Lines{} : Command(c.Sent));
        EXPECT_EQ(ReportLines(), c.Reports);
        EXPECT_EQ(OwedCode(c.Port), c.Sent.empty() ? 0 : c.Sent[0]);
    }
}

TEST_P(RoleTest, AcceptedSwapCompletesOnTheFirmwaresEmptyReply) {
    context_->Port[1].PowerRole = 1;
    RequestPower(1, 1);  // source towards sink
    ASSERT_EQ(Bus(), Command({0x0B, 0, 0x02, 0x01, 0, 0, 0, 0}));
    ClearObservations();
    Present({0x00, 0, 0, 0});
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Close()}));
    EXPECT_EQ(ReportLines(), Lines{PowerRole(1, 1)});
    EXPECT_EQ(context_->Port[1].PowerRole, 0);
    EXPECT_EQ(OwedCode(1), 0);
    AnswerClose();
    // The timer was cancelled: nothing more comes, however long one waits.
    if (Deterministic()) {
        const uint64_t before = platform::NowUs();
        EXPECT_EQ(platform::RunUntilIdle(), 0u);
        EXPECT_EQ(platform::NowUs(), before);
    }
    EXPECT_EQ(ReportLines(), Lines{PowerRole(1, 1)});
}

TEST_P(RoleTest, RefusedSwapIsReportedAsFailedWithTheCurrentRole) {
    RequestData(0, 1);
    ClearObservations();
    Present({0x00, 1, 0, 0}, {0x03});
    EXPECT_EQ(Bus(), Receive({0x00, 1, 0, 0}, {0x03}));
    EXPECT_EQ(ReportLines(), Lines{DataRole(0, 2, false)});
    EXPECT_EQ(context_->Port[0].DataRole, 0);
    EXPECT_EQ(DriverState.Command[0], 0);
    if (Deterministic()) {
        EXPECT_EQ(platform::RunUntilIdle(), 0u);
    }
    EXPECT_EQ(ReportLines(), Lines{DataRole(0, 2, false)});
}

// A role request between a port event and its status record: the attach is still reported,
// and the swap goes out once the exchange has ended.
TEST_P(RoleTest, SwapWaitsForTheExchangeInProgress) {
    Present({0x04, 0, 0, 0});  // port 1 event: the status read goes out
    ASSERT_EQ(DriverState.Command[0], 0x12);
    ClearObservations();

    RequestData(0, 1);
    EXPECT_EQ(Results(), std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_EQ(Bus(), Lines{}) << "nothing is sent while the status read is outstanding";
    EXPECT_EQ(PendingCode(0), 0x09);
    EXPECT_EQ(CommandState(), (Bytes{0x12, 0, 0x02, 0, 0, 0, 0, 0}));

    const Bytes record = {0x00, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0};
    Present({0x00, 9, 0, 0}, record);
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 9, 0, 0}, record), Close()}));
    EXPECT_EQ(ReportLines(), (Lines{Attach(1, 4), Current(1, 4), PowerRole(1, 1), Charging(1, 2),
                                    PartnerCaps(1, {ImplicitPdo(4)}), PdState(1, 3, ImplicitContract(4), 2)}));
    EXPECT_EQ(PendingCode(0), 0x09) << "the closing command's answer is awaited first";
    ClearObservations();

    Present({0x00, 0, 0, 0});  // the closing command's answer
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Command({0x09, 0, 0x81, 0, 0, 0, 0, 0})}));
    EXPECT_EQ(PendingCode(0), 0);
    ClearObservations();

    // Completed on port 0, which the command named, although the last port event was port 1's.
    Present({0x00, 0, 0, 0});
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Close()}));
    EXPECT_EQ(ReportLines(), Lines{DataRole(0, 1)});
    EXPECT_EQ(context_->Port[0].DataRole, 1);
    EXPECT_EQ(context_->Port[1].DataRole, 0);
    AnswerClose();
    if (Deterministic()) {
        EXPECT_EQ(platform::RunUntilIdle(), 0u);
    }
    EXPECT_EQ(ReportLines(), Lines{DataRole(0, 1)});
}

// A role request while a closing command still waits for its reply: the swap waits as well,
// or that empty reply would complete it before the firmware had done anything.
TEST_P(RoleTest, SwapWaitsForTheClosingCommandsReply) {
    Present({0x04, 0, 0, 0});
    const Bytes record = {0x00, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0};
    Present({0x00, 9, 0, 0}, record);  // decoded, then closed
    ASSERT_EQ(DriverState.Command[0], 0);
    ClearObservations();

    RequestData(0, 1);
    EXPECT_EQ(Results(), std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_EQ(Bus(), Lines{}) << "nothing is sent while the closing command awaits its reply";
    EXPECT_EQ(PendingCode(0), 0x09);

    Present({0x00, 0, 0, 0x20});  // the closing command's reply: only now the swap goes
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0x20}), Command({0x09, 0, 0x81, 0, 0, 0, 0, 0})}));
    EXPECT_EQ(ReportLines(), Lines{}) << "that reply completes nothing";
    EXPECT_EQ(context_->Port[0].DataRole, 0);
    ClearObservations();

    Present({0x00, 0, 0, 0});  // the swap's own reply
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Close()}));
    EXPECT_EQ(ReportLines(), Lines{DataRole(0, 1)});
    EXPECT_EQ(context_->Port[0].DataRole, 1);
}

TEST_P(RoleTest, PendingSwapsGoOutOneAtATimePortZeroFirst) {
    Present({0x02, 0, 0, 0});  // port 0 event
    RequestPower(1, 2);
    RequestData(0, 1);
    ClearObservations();
    Present({0x00, 2, 0, 0}, {1, 2});  // not a status record: closed, nothing decoded
    Present({0x00, 0, 0, 0});           // the close is answered: port 0's swap goes first
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 2, 0, 0}, {1, 2}), Close(), Receive({0x00, 0, 0, 0}),
                             Command({0x09, 0, 0x81, 0, 0, 0, 0, 0})}));
    ClearObservations();
    Present({0x00, 0, 0, 0});  // port 0's swap done
    Present({0x00, 0, 0, 0});  // its close answered: port 1's swap goes
    Present({0x00, 0, 0, 0});  // port 1's swap done
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Close(), Receive({0x00, 0, 0, 0}),
                             Command({0x0B, 0, 0x82, 0, 0, 0, 0, 0}), Receive({0x00, 0, 0, 0}), Close()}));
    EXPECT_EQ(ReportLines(), (Lines{DataRole(0, 1), PowerRole(1, 2)}));
}

// A second request of the same kind on a port that owes an outcome is refused as busy and
// owes nothing; one of the other kind is a swap of its own.
TEST_P(RoleTest, SecondRequestOnAPortThatOwesAnOutcomeIsBusy) {
    RequestData(0, 1);
    ClearObservations();
    EXPECT_EQ(CallData(0, 2), STATUS_DEVICE_BUSY) << "the role the port still has: not confirmed either";
    EXPECT_EQ(CallData(0, 1), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Bus(), Lines{});
    EXPECT_EQ(ReportLines(), Lines{});
    EXPECT_EQ(SwapOf(0, 0x09).AwaitingCode, 0x09);
    EXPECT_EQ(PendingCode(0), 0);

    // The other kind: accepted, and it waits for the data swap's reply.
    EXPECT_EQ(CallPower(0, 2), STATUS_SUCCESS);
    EXPECT_EQ(SwapOf(0, 0x0B).AwaitingCode, 0x0B);
    EXPECT_EQ(SwapOf(0, 0x0B).PendingCode, 0x0B);
    EXPECT_EQ(Bus(), Lines{});
}

TEST_P(RoleTest, SwapWithoutACurrentDeviceIsRefused) {
    SetCurrentContext(nullptr);
    const NTSTATUS data = CallData(0, 1);
    const NTSTATUS power = CallPower(1, 2);
    SetCurrentContext(context_);
    EXPECT_EQ(data, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(power, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Bus(), Lines{});
    EXPECT_EQ(OwedCode(0), 0);
    EXPECT_EQ(OwedCode(1), 0);
}

// Data-role and power-role outcomes owed at once on one port: each reply, and each timer,
// answers its own kind only.
TEST_P(RoleTest, OutcomesOfBothKindsAreOwedAndGivenApart) {
    context_->Port[0].PowerRole = 1;
    ASSERT_EQ(CallPower(0, 1), STATUS_SUCCESS);  // sent
    ASSERT_EQ(CallData(0, 1), STATUS_SUCCESS);   // waits for the power swap's reply
    ASSERT_EQ(SwapOf(0, 0x09).PendingCode, 0x09);
    ClearObservations();
    Present({0x00, 0, 0, 0});  // the power swap is done
    EXPECT_EQ(ReportLines(), Lines{PowerRole(0, 1)});
    EXPECT_EQ(SwapOf(0, 0x0B).AwaitingCode, 0);
    EXPECT_EQ(SwapOf(0, 0x09).AwaitingCode, 0x09) << "the data swap still owes its own";
    AnswerClose();  // the data swap goes out
    EXPECT_EQ(SwapOf(0, 0x09).PendingCode, 0);
    Present({0x00, 1, 0, 0}, {0x01});  // refused
    EXPECT_EQ(ReportLines(), (Lines{PowerRole(0, 1), DataRole(0, 2, false)}));
    EXPECT_EQ(context_->Port[0].PowerRole, 0);
    EXPECT_EQ(context_->Port[0].DataRole, 0);
    EXPECT_EQ(OwedCode(0), 0);
}

// While a swap's outcome is owed, a status record that shows the role the port had before
// the request does not report it (the connector manager would take it for the outcome); one
// that shows the new role is the outcome. The other kind's role is reported as always.
TEST_P(RoleTest, StatusRecordReportsTheOwedKindOnlyWhenTheRoleChanged) {
    MarkAttached(0, 0);
    context_->Port[0].DataRole = 1;
    Present({0x02, 0, 0, 0});  // port 0's status read goes out first
    ASSERT_EQ(CallData(0, 2), STATUS_SUCCESS);   // towards host: waits
    ASSERT_EQ(CallPower(0, 2), STATUS_SUCCESS);  // towards source: waits
    ClearObservations();
    // Attached sink, data role code 2 (device): both roles as before the requests.
    const Bytes same = {0x00, 0x08, 0x0D, 0x40, 0, 0, 0, 0, 0};
    Present({0x00, 9, 0, 0}, same);
    EXPECT_EQ(ReportLines(), (Lines{Charging(0, 2), Current(0, 4)}));
    EXPECT_EQ(OwedCode(0), 0x09);
    EXPECT_EQ(SwapOf(0, 0x0B).AwaitingCode, 0x0B);
    AnswerClose();  // the data swap goes out
    ASSERT_EQ(DriverState.Command[0], 0x09);
    ClearObservations();
    Present({0x00, 0, 0, 0});  // done: the port is the host now
    EXPECT_EQ(ReportLines(), Lines{DataRole(0, 2)});
    AnswerClose();  // the power swap goes out
    ASSERT_EQ(DriverState.Command[0], 0x0B);
    ClearObservations();

    // The port status shows the port sourcing while the power swap's reply is still to come:
    // that is its outcome, and its reply then completes nothing more.
    chip_->PortStatusChanged(0, STATUS_POWER_SOURCE);
    Drain();
    EXPECT_EQ(ReportLines(), Lines{PowerRole(0, 2)});
    EXPECT_EQ(OwedCode(0), 0);
    Present({0x00, 0, 0, 0});
    EXPECT_EQ(ReportLines(), Lines{PowerRole(0, 2)}) << "one outcome";
    AnswerClose();
    if (Deterministic()) {
        EXPECT_EQ(platform::RunUntilIdle(), 0u) << "both swap timers were stopped";
    }
    EXPECT_EQ(ReportLines(), Lines{PowerRole(0, 2)});
}

// A port-status alert during a power swap that shows the role before the request: not
// reported, so no zombie request follows; the swap's own reply gives the one outcome.
TEST_P(RoleTest, PortStatusDuringAPowerSwapIsNoOutcome) {
    MarkAttached(1, 1);
    RequestPower(1, 1);  // source towards sink: sent
    ClearObservations();
    chip_->PortStatusChanged(1, STATUS_POWER_SOURCE);
    Drain();
    EXPECT_EQ(ReportLines(), Lines{});
    EXPECT_EQ(SwapOf(1, 0x0B).AwaitingCode, 0x0B);
    Present({0x00, 0, 0, 0});
    EXPECT_EQ(ReportLines(), Lines{PowerRole(1, 1)});
}

// The waiting work goes out in a fixed order once no reply is owed: the port events, port 0
// first (a second event of a port merges into the first), then the pending swaps, port 0 first.
TEST_P(RoleTest, WaitingWorkGoesOutEventsFirstThenSwapsPortZeroFirst) {
    ASSERT_EQ(CallPower(1, 2), STATUS_SUCCESS);  // sent: the mailbox is busy from here on
    ASSERT_EQ(CallData(1, 1), STATUS_SUCCESS);   // waits
    ASSERT_EQ(CallData(0, 1), STATUS_SUCCESS);   // waits
    Present({0x04, 0, 0, 0});
    Present({0x02, 0, 0, 0});
    Present({0x04, 0, 0, 0});
    EXPECT_EQ(MailboxWait.EventsWaiting, 0x03);
    ClearObservations();
    Present({0x00, 1, 0, 0}, {0x01});  // port 1's power swap refused: port 0's event goes
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 1, 0, 0}, {0x01}), Command({0x12, 0, 0x01, 0, 0, 0, 0, 0})}));
    const Bytes detached = {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0};
    Present({0x00, 9, 0, 0}, detached);
    ClearObservations();
    AnswerClose();  // then port 1's, once
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Command({0x12, 0, 0x02, 0, 0, 0, 0, 0})}));
    Present({0x00, 9, 0, 0}, detached);
    ClearObservations();
    AnswerClose();  // no event left: port 0's swap
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Command({0x09, 0, 0x81, 0, 0, 0, 0, 0})}));
    Present({0x00, 0, 0, 0});
    ClearObservations();
    AnswerClose();  // then port 1's
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Command({0x09, 0, 0x82, 0, 0, 0, 0, 0})}));
    EXPECT_EQ(MailboxWait.EventsWaiting, 0);
}

// A capability chain in progress runs to its end before a port event that came meanwhile;
// the chain reads the lists of the port whose status announced them.
TEST_P(RoleTest, CapabilityChainRunsToItsEndBeforeAWaitingEvent) {
    Present({0x04, 0, 0, 0});  // port 1: attached sink, partner list announced
    Present({0x00, 9, 0, 0}, {0x02, 0x00, 0x0B, 0x00, 0, 0, 0, 0, 0});
    Present({0x02, 0, 0, 0});  // port 0's event, while the close's reply is owed
    ClearObservations();
    Present({0x00, 0, 0, 0x20});  // the close offers the next read: port 1's partner list
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0x20}), Command({0x10, 0, 0x82, 0, 7, 0, 0, 0})}));
    Present({0x00, 4, 0, 0}, Le(kPdo5V));
    EXPECT_EQ(ReportLines(), (Lines{PartnerCaps(1, {kPdo5V}), PdState(1, 3, 0, 2)}));
    ClearObservations();
    Present({0x00, 0, 0, 0x20});  // nothing left to read: port 0's event goes
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0x20}), Command({0x12, 0, 0x01, 0, 0, 0, 0, 0})}));
    EXPECT_EQ(DriverState.EventPort, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RoleTest,
                         ::testing::Combine(::testing::Values(platform::RunMode::Deterministic,
                                                              platform::RunMode::Threaded),
                                            ::testing::Values(uint8_t{0xAA}, uint8_t{0xAB})),
                         ModeName);

// ---- The 2 s outcome, in virtual time ---------------------------------------------------------------

using TimeoutTest = MailboxTest;

TEST_F(TimeoutTest, UnansweredSwapFailsTwoSecondsAfterItsRequest) {
    context_->Port[0].PowerRole = 1;
    const uint64_t requested = platform::NowUs();
    platform::ucm::RequestPowerRole(ConnectorIdOf(0), UcmPowerRoleSink);
    Drain();
    ASSERT_EQ(Bus(), Command({0x0B, 0, 0x01, 0x01, 0, 0, 0, 0}));
    EXPECT_EQ(ReportLines(), Lines{});

    Settle();  // nothing else happens: virtual time runs to the timer
    ASSERT_EQ(ReportLines(), Lines{PowerRole(0, 2, false)});
    EXPECT_EQ(platform::ucm::Reports()[0].TimeUs, requested + kSwapTimeoutUs);
    EXPECT_FALSE(MailboxExchangeOutstanding()) << "the swap's answer is no longer awaited";
    EXPECT_EQ(OwedCode(0), 0);

    // An answer that still comes changes nothing and reports nothing.
    ClearObservations();
    Present({0x00, 0, 0, 0});
    EXPECT_EQ(Bus(), Receive({0x00, 0, 0, 0}));
    EXPECT_EQ(ReportLines(), Lines{});
    EXPECT_EQ(context_->Port[0].PowerRole, 1);
}

// The status read ahead of the swap is never answered: its bound ends it, the swap goes out
// after the drain, and, unanswered as well, it still fails 2 s after its request.
TEST_F(TimeoutTest, SwapThatWaitedCountsFromItsRequest) {
    Present({0x04, 0, 0, 0});  // the status read stays unanswered
    const uint64_t requested = platform::NowUs();
    platform::ucm::RequestDataRole(ConnectorIdOf(1), UcmTypeCDataRoleUfp);
    Drain();
    EXPECT_EQ(PendingCode(1), 0x09);
    ClearObservations();
    Settle();
    ASSERT_EQ(ReportLines(), Lines{DataRole(1, 2, false)});
    EXPECT_EQ(platform::ucm::Reports()[0].TimeUs, requested + kSwapTimeoutUs);
    EXPECT_EQ(PendingCode(1), 0);
    const Lines bus = Bus();
    EXPECT_NE(std::find(bus.begin(), bus.end(), Command({0x09, 0, 0x82, 0, 0, 0, 0, 0})[0]), bus.end())
        << "the swap went out once the status read was given up";
}

// A port event during a swap waits for the swap's reply: the swap is completed by its own
// reply and gets exactly one outcome; the event is served once the exchange is closed.
TEST_F(TimeoutTest, PortEventDuringASwapWaitsAndTheSwapGetsOneOutcome) {
    platform::ucm::RequestDataRole(ConnectorIdOf(0), UcmTypeCDataRoleUfp);
    Drain();
    ClearObservations();
    Present({0x02, 0, 0, 0});  // port 0's event: it waits
    EXPECT_EQ(Bus(), Receive({0x02, 0, 0, 0}));
    EXPECT_EQ(DriverState.Command[0], 0x09);
    Present({0x00, 0, 0, 0});  // the swap's own answer
    EXPECT_EQ(ReportLines(), Lines{DataRole(0, 1)});
    ClearObservations();
    AnswerClose();  // the exchange is closed: the waiting event is served
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Command({0x12, 0, 0x01, 0, 0, 0, 0, 0})}));
    Settle();
    EXPECT_EQ(ReportLines(), Lines{}) << "no second outcome from the timer";
}

// A swap whose reply is owed past the bound is given up; its late reply, and the reply of the
// close that follows it, are dropped; only then does the other port's waiting swap go out, so
// that neither reply is taken for its completion.
TEST_F(TimeoutTest, AbandonedSwapsLateReplyIsNotTakenForTheNextCommand) {
    platform::ucm::RequestDataRole(ConnectorIdOf(0), UcmTypeCDataRoleUfp);
    Drain();
    platform::ucm::RequestPowerRole(ConnectorIdOf(1), UcmPowerRoleSource);
    Drain();
    EXPECT_EQ(PendingCode(1), 0x0B);
    ClearObservations();
    ASSERT_TRUE(platform::RunOnce());  // the bound of port 0's swap
    ASSERT_FALSE(chip_->Log().empty());
    EXPECT_GE(chip_->Log().front().TimeUs, kReplyBoundUs);
    EXPECT_EQ(Bus(), Concat({Lines{Line(map_.RxTarget, false, map_.Ack, {0x00})}, Close()}))
        << "the acknowledge again, then a close";
    EXPECT_EQ(ReportLines(), Lines{}) << "the swap's outcome is still owed";

    ClearObservations();
    Present({0x00, 0, 0, 0});  // port 0's late answer: dropped
    EXPECT_EQ(Bus(), Receive({0x00, 0, 0, 0}));
    Present({0x00, 0, 0, 0x20});  // the close's answer: dropped, then port 1's swap goes
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Receive({0x00, 0, 0, 0x20}),
                             Command({0x0B, 0, 0x82, 0, 0, 0, 0, 0})}));
    EXPECT_EQ(ReportLines(), Lines{});
    EXPECT_EQ(context_->Port[0].DataRole, 0);

    ClearObservations();
    Present({0x00, 0, 0, 0});  // port 1's answer
    EXPECT_EQ(ReportLines(), Lines{PowerRole(1, 2)});
    AnswerClose();
    Settle();
    EXPECT_EQ(ReportLines(), (Lines{PowerRole(1, 2), DataRole(0, 2, false)})) << "port 0's from its own timer";
}

TEST_F(TimeoutTest, ReleaseHardwareFailsEveryOwedOutcomeThenReportsNothing) {
    platform::ucm::RequestDataRole(ConnectorIdOf(0), UcmTypeCDataRoleUfp);
    Present({0x04, 0, 0, 0});
    platform::ucm::RequestPowerRole(ConnectorIdOf(1), UcmPowerRoleSource);
    Drain();
    EXPECT_EQ(PendingCode(1), 0x0B);
    ClearObservations();

    platform::RunAsDevice(device_, [&] { EXPECT_EQ(EvtReleaseHardware(device_, nullptr), STATUS_SUCCESS); });
    EXPECT_EQ(ReportLines(), (Lines{DataRole(0, 2, false), PowerRole(1, 1, false), Detach(0), Detach(1)}));
    EXPECT_EQ(OwedCode(0), 0);
    EXPECT_EQ(OwedCode(1), 0);
    EXPECT_EQ(PendingCode(1), 0);
    EXPECT_FALSE(MailboxExchangeOutstanding()) << "nothing is left owed with the timers stopped";

    ClearObservations();
    const uint64_t before = platform::NowUs();
    EXPECT_EQ(platform::RunUntilIdle(), 0u) << "every timer was stopped";
    EXPECT_EQ(platform::NowUs(), before);
    EXPECT_EQ(ReportLines(), Lines{});
}

// A swap whose command buffer cannot be written is not triggered and fails at once with the
// port's current role; nothing is left outstanding, so the next waiting work goes out.
TEST_F(TimeoutTest, SwapWhoseCommandIsNotWrittenFailsAtOnce) {
    context_->Port[0].PowerRole = 1;
    chip_->AddFault({map_.RxTarget, map_.Command, sim::FaultKind::Nak, 1});
    platform::ucm::RequestPowerRole(ConnectorIdOf(0), UcmPowerRoleSink);
    Drain();
    EXPECT_EQ(Bus(), Lines{Line(map_.RxTarget, false, map_.Command, {}) + " nak"}) << "no trigger";
    EXPECT_EQ(ReportLines(), Lines{PowerRole(0, 2, false)});
    EXPECT_FALSE(MailboxExchangeOutstanding());
    EXPECT_EQ(OwedCode(0), 0);
    ClearObservations();
    Present({0x02, 0, 0, 0});  // the mailbox is free: a port event is served at once
    EXPECT_EQ(Bus(), Concat({Receive({0x02, 0, 0, 0}), Command(Cmd(0x12, 0x01))}));
    AnswerClose();
    Settle();
    EXPECT_EQ(ReportLines(), Lines{}) << "the failed swap's timer was stopped";
}

// Any other command whose buffer cannot be written gets no trigger either; it is left to the
// bounded wait like a lost reply, and a port event that comes meanwhile waits for the bound.
TEST_F(TimeoutTest, OtherCommandNotWrittenIsLeftToTheBound) {
    chip_->AddFault({map_.RxTarget, map_.Command, sim::FaultKind::Timeout, 1});
    Present({0x04, 0, 0, 0});
    EXPECT_EQ(Bus(), Concat({Receive({0x04, 0, 0, 0}),
                             Lines{Line(map_.RxTarget, false, map_.Command, {}) + " timeout"}}));
    EXPECT_EQ(DriverState.Command[0], 0x12);
    Present({0x02, 0, 0, 0});
    EXPECT_EQ(MailboxWait.EventsWaiting, 0x01);
    ClearObservations();
    ASSERT_TRUE(platform::RunOnce());  // the bound: acknowledge again, give it up, close
    EXPECT_EQ(Bus(), Concat({Lines{Line(map_.RxTarget, false, map_.Ack, {0x00})}, Close()}));
    EXPECT_TRUE(MailboxWait.Draining);
    ClearObservations();
    AnswerClose();  // the close's reply; the bound then ends the drain and the event goes
    EXPECT_EQ(Bus(), Receive({0x00, 0, 0, 0}));
    ASSERT_TRUE(platform::RunOnce());
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 0, 0, 0}), Lines{Line(map_.RxTarget, false, map_.Ack, {0x00})},
                             Command(Cmd(0x12, 0x01))}));
    EXPECT_EQ(DriverState.EventPort, 0);
}

// A status record answered late, after its read was given up: dropped with the close's reply,
// so it is applied to nothing, and the port event that waited is served with its own read.
TEST_F(TimeoutTest, LateStatusRecordIsNotApplied) {
    MarkAttached(1, 0);
    Present({0x04, 0, 0, 0});
    Present({0x02, 0, 0, 0});  // waits
    ASSERT_TRUE(platform::RunOnce());  // port 1's read given up
    ClearObservations();
    Present({0x00, 9, 0, 0}, {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0});  // port 1's late detach
    EXPECT_EQ(ReportLines(), Lines{});
    EXPECT_EQ(context_->Port[1].Attached, 1);
    Present({0x00, 0, 0, 0});  // the close's reply: two replies, the drain is over at once
    EXPECT_EQ(Bus(), Concat({Receive({0x00, 9, 0, 0}, {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0}),
                             Receive({0x00, 0, 0, 0}), Command(Cmd(0x12, 0x01))}));
    EXPECT_FALSE(MailboxWait.Draining);
}

// A lost receive acknowledge leaves the firmware presenting nothing more: the bound writes it
// again before it gives the close up.
TEST_F(TimeoutTest, LostAcknowledgeIsWrittenAgainWhenTheBoundRunsOut) {
    Present({0x04, 0, 0, 0});
    chip_->AddFault({map_.RxTarget, map_.Ack, sim::FaultKind::Nak, 1});
    Present({0x00, 9, 0, 0}, {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0});  // decoded, closed; its ack lost
    ClearObservations();
    ASSERT_TRUE(platform::RunOnce());
    EXPECT_EQ(Bus(), Concat({Lines{Line(map_.RxTarget, false, map_.Ack, {0x00})}, Close()}));
    EXPECT_TRUE(HasTrace("CommandClose got no reply within 250 ms, abandoned"));
}

// A bound that runs out while the firmware has a record presented that the alert dispatcher
// has not read yet: acknowledging it unread would let the next record overwrite it, so the
// bound is given once more; the next time it runs out the command is given up.
TEST_F(TimeoutTest, BoundRunsOnceMoreForARecordNotYetRead) {
    Present({0x04, 0, 0, 0});
    ASSERT_TRUE(MailboxWait.ReplyTimerArmed);
    chip_->SetReg(TARGET_ALERT, REG_ALERT, ALERT_MAILBOX);  // presented, its interrupt not yet run
    ClearObservations();
    EvtReplyTimer(MailboxWait.ReplyTimer);
    EXPECT_EQ(FullBus(), Lines{Line(TARGET_ALERT, true, REG_ALERT, {ALERT_MAILBOX})}) << "nothing acknowledged";
    EXPECT_TRUE(MailboxWait.ReplyTimerArmed);
    EXPECT_EQ(DriverState.Command[0], 0x12);
    ClearObservations();
    EvtReplyTimer(MailboxWait.ReplyTimer);
    EXPECT_EQ(Bus(), Concat({Lines{Line(map_.RxTarget, false, map_.Ack, {0x00})}, Close()}));
    EXPECT_TRUE(MailboxWait.Draining);
    chip_->SetReg(TARGET_ALERT, REG_ALERT, 0);
}

TEST_F(TimeoutTest, TimersAreMadeOnceForTheDevice) {
    WDFTIMER first = SwapState[0][SWAP_KIND_DATA].Timer;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(SwapState[1][SWAP_KIND_DATA].Timer, nullptr);
    EXPECT_EQ(WdfTimerGetParentObject(first), reinterpret_cast<WDFOBJECT>(device_));
    ASSERT_NE(MailboxWait.ReplyTimer, nullptr);
    EXPECT_EQ(WdfTimerGetParentObject(MailboxWait.ReplyTimer), reinterpret_cast<WDFOBJECT>(device_));
    for (const auto& port : SwapState)
        for (const SWAP_STATE& swap : port) EXPECT_NE(swap.Timer, nullptr);
    const WDFTIMER reply = MailboxWait.ReplyTimer;
    platform::RunAsDevice(device_, [&] { EXPECT_EQ(ConnectorsInitialize(context_), STATUS_SUCCESS); });
    EXPECT_EQ(SwapState[0][SWAP_KIND_DATA].Timer, first);
    EXPECT_EQ(MailboxWait.ReplyTimer, reply);
}

}  // namespace
}  // namespace pdctest

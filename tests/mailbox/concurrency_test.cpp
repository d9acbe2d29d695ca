// Threaded mode with a small firmware behind the mailbox: the connector manager's thread asks
// for swaps while the interrupt thread dispatches port events. Every status record is still
// decoded, and every accepted swap gets exactly one outcome.
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/mailbox/mailbox_fixture.h"

namespace pdctest {
namespace {

// Answers each command in order with one record, presented once the previous one was
// acknowledged: status records of an attached sink carrying the firmware's data role, empty
// replies to everything else, and swaps that are always carried out.
class SmallFirmware {
public:
    explicit SmallFirmware(sim::Chip& chip) : chip_(chip) {}

    void OnWrite(int target, uint8_t reg, std::span<const uint8_t> data) {
        if (target == 4 && reg == 0xA0 && !data.empty() && data[0] != 0) chip_.SetReg(4, 0xA0, 0);
        if (target != 3) return;
        if (reg == 0xD0 && !data.empty() && data[0] == 0x01) Answer();
        if (reg == 0xD1) {
            std::lock_guard<std::mutex> guard(m_);
            presenting_ = false;
            PresentNextLocked();
        }
    }
    void PostPortEvent(int port) { Queue({static_cast<uint8_t>((port + 1) << 1), 0, 0, 0}, {}); }

private:
    void Answer() {
        Bytes command(8);
        for (int i = 0; i < 8; ++i) command[i] = chip_.Reg(3, static_cast<uint8_t>(0xC8 + i));
        const int port = (command[2] & 0x7F) - 1;
        if (command[0] == 0x12 && (port == 0 || port == 1)) {
            const uint8_t roleCode = dataRole_[port] == 1 ? 0x40 : 0x20;
            Queue({0x00, 9, 0, 0}, {0x00, 0x08, 0x0D, roleCode, 0, 0, 0, 0, 0});
        } else {
            if (command[0] == 0x09 && (port == 0 || port == 1)) dataRole_[port] = (command[2] & 0x80) ? 1 : 0;
            Queue({0x00, 0, 0, 0}, {});
        }
    }
    void Queue(Bytes header, Bytes data) {
        std::lock_guard<std::mutex> guard(m_);
        queue_.push_back({std::move(header), std::move(data)});
        PresentNextLocked();
    }
    void PresentNextLocked() {
        if (presenting_ || queue_.empty()) return;
        auto [header, data] = queue_.front();
        queue_.pop_front();
        for (size_t i = 0; i < 4; ++i) chip_.SetReg(3, static_cast<uint8_t>(0xC4 + i), header[i]);
        for (size_t i = 0; i < data.size(); ++i) chip_.SetReg(3, static_cast<uint8_t>(0x90 + i), data[i]);
        presenting_ = true;
        chip_.RaiseAlert(0x80);
    }

    sim::Chip& chip_;
    std::mutex m_;
    std::deque<std::pair<Bytes, Bytes>> queue_;
    bool presenting_ = false;
    uint8_t dataRole_[2] = {0, 0};
};

class ConcurrentRoleTest : public MailboxTest {
protected:
    platform::RunMode ModeOfTest() const override { return platform::RunMode::Threaded; }
    void SetUp() override {
        MailboxTest::SetUp();
        if (HasFatalFailure()) return;
        firmware_ = std::make_unique<SmallFirmware>(*chip_);
        // Counted as they come: a swap's timer may report while the test waits.
        platform::ucm::SetReportListener([this](const platform::ucm::Report& r) {
            if (r.ConnectorId == ConnectorIdOf(0) && r.Function == "UcmConnectorDataDirectionChanged") ++outcomes_;
        });
        chip_->SetWriteHook([this](int target, uint8_t reg, std::span<const uint8_t> data) {
            firmware_->OnWrite(target, reg, data);
        });
    }
    void TearDown() override {
        ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
        chip_->SetWriteHook(nullptr);
        platform::ucm::SetReportListener(nullptr);
        MailboxTest::TearDown();
    }
    std::vector<platform::ucm::Report> ReportsOf(uint64_t id, const std::string& function) const {
        std::vector<platform::ucm::Report> out;
        for (const auto& r : platform::ucm::Reports())
            if (r.ConnectorId == id && r.Function == function) out.push_back(r);
        return out;
    }

    std::unique_ptr<SmallFirmware> firmware_;
    std::atomic<size_t> outcomes_{0};
};

TEST_F(ConcurrentRoleTest, SwapsAndPortEventsInterleaveWithoutLosingEither) {
    constexpr int kRounds = 10;
    std::vector<ULONG> requested;
    for (int i = 0; i < kRounds; ++i) {
        ChipLockAcquire();
        const ULONG current = ToUcmDataRole(context_->Port[0].DataRole);
        ChipLockRelease();
        const ULONG role = current == UcmTypeCDataRoleUfp ? UcmTypeCDataRoleDfp : UcmTypeCDataRoleUfp;
        requested.push_back(role);
        // The port event goes first; the request meets whatever the interrupt thread is doing.
        firmware_->PostPortEvent(1);
        platform::ucm::RequestDataRole(ConnectorIdOf(0), static_cast<UCM_TYPE_C_DATA_ROLE>(role));
        // Wait for this swap's outcome (a swap that lost its command to a port event gets it
        // from its timer) before the connector manager may ask for the next one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (outcomes_.load() < requested.size() && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    }

    // Every swap has had its outcome: no timer is left to report while the log is read.
    const auto outcomes = ReportsOf(ConnectorIdOf(0), "UcmConnectorDataDirectionChanged");
    ASSERT_EQ(outcomes.size(), requested.size()) << "one outcome per swap";
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        // Success brings the requested role; a failure reports the role the port kept.
        EXPECT_EQ(*outcomes[i].Success, *outcomes[i].Role == requested[i]);
    }
    for (const auto& r : platform::ucm::RoleRequestResults()) EXPECT_EQ(r.Status, STATUS_SUCCESS);
    // Every port event of port 1 had its status record decoded: one attach, then updates.
    EXPECT_EQ(ReportsOf(ConnectorIdOf(1), "UcmConnectorTypeCAttach").size(), 1u);
    EXPECT_EQ(ReportsOf(ConnectorIdOf(1), "UcmConnectorTypeCCurrentAdChanged").size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(ReportsOf(ConnectorIdOf(1), "UcmConnectorDataDirectionChanged").size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(platform::VerifierViolations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pdctest

namespace pdctest {
namespace {

// A swap's 2 s timer that fires while the swap's outcome is being given: its callback waits for
// the chip lock that the outcome's path holds, and when it gets the lock it must find nothing
// to do, although by then another swap of the same kind is owed on that port.
class StaleTimerTest : public MailboxTest {
protected:
    platform::RunMode ModeOfTest() const override { return platform::RunMode::Threaded; }

    bool MailboxFree() {
        ChipLockAcquire();
        const bool free = !MailboxExchangeOutstanding();
        ChipLockRelease();
        return free;
    }
};

TEST_F(StaleTimerTest, TimeoutThatFiresWhileItsOutcomeIsGivenReportsNothing) {
    MarkAttached(1, 1);
    platform::ucm::RequestPowerRole(ConnectorIdOf(1), UcmPowerRoleSink);
    Drain();
    // No firmware answers: the swap command is given up after its bound, the drain ends, and
    // the swap's outcome is still owed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!MailboxFree() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(MailboxFree());
    ASSERT_EQ(SwapOf(1, 0x0B).AwaitingCode, 0x0B);
    ClearObservations();

    ChipLockAcquire();
    platform::hold::Arm("KeWaitForSingleObject");
    // The timer's callback comes to the chip lock (2 s after the request) and is held there.
    const bool held = platform::hold::WaitHeld("KeWaitForSingleObject", std::chrono::seconds(10));
    platform::hold::Release("KeWaitForSingleObject");
    EXPECT_TRUE(held);
    // Meanwhile a status record shows the port sinking: the swap's outcome. Then the connector
    // manager asks for the source role again: a new swap of the same kind is owed.
    DriverState.EventPort = 1;
    std::memcpy(DriverState.Command, Cmd(0x12, 0x02).data(), 8);
    const Bytes header = {0x00, 9, 0, 0};
    const Bytes record = {0x00, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0};
    std::memcpy(DriverState.RxHeader, header.data(), header.size());
    std::memcpy(DriverState.RxData, record.data(), record.size());
    DispatchResponse();
    EXPECT_EQ(SwapOf(1, 0x0B).StaleTimerRun, 1) << "the timer had fired";
    EXPECT_EQ(RequestPowerRoleSwap(1, UcmPowerRoleSource), STATUS_SUCCESS);
    ChipLockRelease();

    // The stale run takes the lock, finds the mark and reports nothing.
    const auto ran = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        ChipLockAcquire();
        const bool stale = SwapOf(1, 0x0B).StaleTimerRun != 0;
        ChipLockRelease();
        if (!stale || std::chrono::steady_clock::now() > ran) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    ChipLockAcquire();
    EXPECT_EQ(SwapOf(1, 0x0B).StaleTimerRun, 0);
    EXPECT_EQ(SwapOf(1, 0x0B).AwaitingCode, 0x0B) << "the new swap is still owed";
    const Lines reports = ReportLines();
    ChipLockRelease();
    EXPECT_EQ(reports, (Lines{PowerRole(1, 1), Charging(1, 2), Current(1, 4)})) << "the outcome, and no failure";
}

}  // namespace
}  // namespace pdctest

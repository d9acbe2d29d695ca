#include <atomic>
#include <thread>
#include <tuple>

#include "tests/chip/expected.h"
#include "tests/support/fixture.h"

namespace pdctest {
namespace {

using platform::RunMode;

enum class Entry { Interrupt, WorkItem };

const char* EntryName(Entry e) { return e == Entry::Interrupt ? "Interrupt" : "WorkItem"; }
const char* ModeName(RunMode m) { return m == RunMode::Deterministic ? "Deterministic" : "Threaded"; }

std::string Hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof(text), "%02X", v);
    return text;
}

// One alert value with the port status registers behind it, and what handling it must do
// after the read and write-back of the alert register.
struct AlertCase {
    const char* Name;
    uint8_t Alert;
    uint8_t Status0;
    uint8_t Status1;
    Lines Bus;      // without the alert register's own traffic
    Lines Reports;
    Lines Texts;    // as the interrupt path writes them
    UCHAR Attached = 0;  // both ports' Attached flag before the alert
};

const std::vector<AlertCase>& AlertCases() {
    static const std::vector<AlertCase> cases = {
        {"PowerOnThenPowerDown", 0x03, 0x00, 0x00, Concat({BringUpBus("AA"), PowerDownBus()}),
         {kDetach0, kDetach1},
         {"port=0 alert1 = 0x3\r\n", "port=0,power on.\r\n", "port=0, power down.\r\n", kDetachText, kDetachText}},
        {"PowerDownAlone", 0x01, 0x00, 0x00, PowerDownBus(), {kDetach0, kDetach1},
         {"port=0 alert1 = 0x1\r\n", "port=0, power down.\r\n", kDetachText, kDetachText}},
        // Only the status handlers of this same alert mark a port active, not Attached.
        {"PowerDownWhileAttached", 0x01, 0x00, 0x00, PowerDownBus(), {kDetach0, kDetach1},
         {"port=0 alert1 = 0x1\r\n", "port=0, power down.\r\n", kDetachText, kDetachText}, 1},
        {"Port0SourceHoldsOffReset", 0x11, 0x01, 0x00, {"t0 R DE [01]"}, {},
         {"port=0 alert1 = 0x11\r\n", "port=0, power down.\r\n"}},
        {"Port0IdleAllowsReset", 0x11, 0x00, 0x00, Concat({{"t0 R DE [00]"}, PowerDownBus()}), {kDetach0, kDetach1},
         {"port=0 alert1 = 0x11\r\n", "port=0, power down.\r\n", kDetachText, kDetachText}},
        {"Port1SinkHoldsOffReset", 0x31, 0x00, 0x02, {"t0 R DE [00]", "t1 R DE [02]"}, {},
         {"port=0 alert1 = 0x31\r\n", "port=0, power down.\r\n"}},
        {"PowerFiguresAreNoActivity", 0x21, 0x00, 0x20,
         Concat({{"t1 R DE [20]", "t4 R F3 [00]", "t4 R F5 [00]"}, PowerDownBus()}), {kDetach0, kDetach1},
         {"port=0 alert1 = 0x21\r\n", "port=0, power down.\r\n", kDetachText, kDetachText}},
        {"OtherBitsOnlyAcknowledged", 0x44, 0x00, 0x00, {}, {}, {"port=0 alert1 = 0x44\r\n"}},
        // Before any bring-up the variant is unknown: the mailbox has no registers to read.
        {"MailboxBeforeBringUpReadsNothing", 0x80, 0x00, 0x00, {}, {}, {"port=0 alert1 = 0x80\r\n"}},
        // The mailbox runs after bring-up and before the power-down handling: an empty reply
        // is read, acknowledged and leads to nothing.
        {"MailboxAfterBringUpReadsAndAcknowledges", 0x82, 0x00, 0x00,
         Concat({BringUpBus("AA"), {"t3 R C4 [00 00 00 00]", "t3 W D1 [00]"}}), {},
         {"port=0 alert1 = 0x82\r\n", "port=0,power on.\r\n"}},
        {"MailboxBetweenPortStatusAndPowerDown", 0x93, 0x00, 0x00,
         Concat({BringUpBus("AA"), {"t0 R DE [00]", "t3 R C4 [00 00 00 00]", "t3 W D1 [00]"}, PowerDownBus()}),
         {kDetach0, kDetach1},
         {"port=0 alert1 = 0x93\r\n", "port=0,power on.\r\n", "port=0, power down.\r\n", kDetachText, kDetachText}},
    };
    return cases;
}

using DispatchParam = std::tuple<RunMode, Entry, size_t>;

class DispatchTest : public DeviceTest, public ::testing::WithParamInterface<DispatchParam> {
protected:
    FixtureOptions Options() const override {
        FixtureOptions o;
        o.Mode = std::get<0>(GetParam());
        return o;
    }
    const AlertCase& Case() const { return AlertCases()[std::get<2>(GetParam())]; }
    Entry EntryPoint() const { return std::get<1>(GetParam()); }

    // Raises the alert on the chip and lets the chosen entry handle it.
    void Dispatch(uint8_t alert) {
        if (EntryPoint() == Entry::Interrupt) {
            chip_->RaiseAlert(alert);
            Settle();
        } else {
            // Only the work item may see this alert: the interrupt is not connected yet.
            platform::DisconnectInterrupt(interrupt_);
            chip_->SetReg(TARGET_ALERT, REG_ALERT, alert);
            RunWorkItem();
        }
    }
};

TEST_P(DispatchTest, HandlesTheBitsInOrder) {
    const AlertCase& c = Case();
    chip_->SetStatus(0, c.Status0);
    chip_->SetStatus(1, c.Status1);
    for (PORT_CONTEXT& port : context_->Port) port.Attached = c.Attached;

    Dispatch(c.Alert);

    const Lines full = FullBus();
    ASSERT_GE(full.size(), 2u);
    EXPECT_EQ(full[0], "t2 R 68 [" + Hex2(c.Alert) + "]");
    EXPECT_EQ(full[1], "t2 W 68 [" + Hex2(c.Alert) + "]");
    EXPECT_EQ(Bus(), c.Bus);
    EXPECT_EQ(ReportLines(), c.Reports);
    Lines texts = c.Texts;
    // The work item writes no alert text of its own.
    if (EntryPoint() == Entry::WorkItem) texts.erase(texts.begin());
    EXPECT_EQ(DebugTexts(), texts);
    EXPECT_EQ(chip_->Alert(), 0);
    EXPECT_EQ(context_->Port[0].LinkError, 0);
    if (EntryPoint() == Entry::Interrupt) {
        const platform::InterruptStats stats = platform::GetInterruptStats(interrupt_);
        EXPECT_EQ(stats.IsrCalls, 1u);
        EXPECT_EQ(stats.Claimed, 1u);
        EXPECT_FALSE(stats.StormDetected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Alerts, DispatchTest,
    ::testing::Combine(::testing::Values(RunMode::Deterministic, RunMode::Threaded),
                       ::testing::Values(Entry::Interrupt, Entry::WorkItem),
                       ::testing::Range<size_t>(0, AlertCases().size())),
    [](const ::testing::TestParamInfo<DispatchParam>& info) {
        return std::string(ModeName(std::get<0>(info.param))) + "_" + EntryName(std::get<1>(info.param)) + "_" +
               AlertCases()[std::get<2>(info.param)].Name;
    });

class DispatcherTest : public DeviceTest {};

TEST_F(DispatcherTest, WorkItemWaits100MsBeforeReadingTheAlert) {
    platform::DisconnectInterrupt(interrupt_);
    chip_->SetReg(TARGET_ALERT, REG_ALERT, 0x44);
    const uint64_t start = platform::NowUs();

    RunWorkItem();

    ASSERT_EQ(FullBus(), (Lines{"t2 R 68 [44]", "t2 W 68 [44]"}));
    EXPECT_EQ(chip_->Log()[0].TimeUs - start, 100000u);
}

TEST_F(DispatcherTest, HoldPowerDownStopsOnlyTheInterruptPath) {
    DriverState.HoldPowerDown = 1;

    chip_->PowerDown();
    Settle();
    EXPECT_EQ(FullBus(), (Lines{"t2 R 68 [01]", "t2 W 68 [01]"}));
    EXPECT_EQ(DebugTexts(), (Lines{"port=0 alert1 = 0x1\r\n"}));
    EXPECT_TRUE(ReportLines().empty());

    ClearObservations();
    platform::DisconnectInterrupt(interrupt_);
    chip_->SetReg(TARGET_ALERT, REG_ALERT, ALERT_POWER_DOWN);
    RunWorkItem();
    EXPECT_EQ(FullBus(), Concat({{"t2 R 68 [01]", "t2 W 68 [01]"}, PowerDownBus()}));
    EXPECT_EQ(DebugTexts(), (Lines{"port=0, power down.\r\n", kDetachText, kDetachText}));
    EXPECT_EQ(ReportLines(), (Lines{kDetach0, kDetach1}));
}

TEST_F(DispatcherTest, BringUpResultsServeTheRestOfTheSameAlert) {
    chip_->SetMode(0, MODE_SINK_ONLY);
    chip_->SetMode(1, MODE_SOURCE_ONLY);

    chip_->RaiseAlert(ALERT_POWER_ON | ALERT_POWER_DOWN);
    Settle();

    EXPECT_EQ(Bus(), Concat({BringUpBus("AA", "02", "01"), PowerDownBus(MODE_SINK_ONLY, MODE_SOURCE_ONLY)}));
    EXPECT_EQ(context_->ControllerVariant, VARIANT_AA);
}

struct EndCase {
    const char* Name;
    Entry EntryPoint;
    uint8_t Register;  // what the alert register holds
    bool Nak;          // the alert read is refused
    Lines Bus;
    UCHAR LinkError;
    uint8_t Remaining;  // what the alert register holds afterwards
};

class DispatchEndTest : public DeviceTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(DispatchEndTest, EndsAfterTheAlertRead) {
    const EndCase& c = GetParam();
    platform::DisconnectInterrupt(interrupt_);
    chip_->SetReg(TARGET_ALERT, REG_ALERT, c.Register);
    if (c.Nak) chip_->AddFault({TARGET_ALERT, REG_ALERT, sim::FaultKind::Nak, 1});

    if (c.EntryPoint == Entry::Interrupt) DispatchAlerts(0);
    else DispatchAlertsAtStart(0);

    EXPECT_EQ(FullBus(), c.Bus);
    EXPECT_EQ(context_->Port[0].LinkError, c.LinkError);
    EXPECT_TRUE(DebugTexts().empty());
    EXPECT_TRUE(ReportLines().empty());
    EXPECT_EQ(chip_->Alert(), c.Remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, DispatchEndTest,
    ::testing::Values(EndCase{"InterruptNoAlert", Entry::Interrupt, 0x00, false, {"t2 R 68 [00]"}, 0, 0x00},
                      // A chip that answers 0xFF gets it acknowledged, so that a level-triggered
                      // line drops, but none of its bits is acted on.
                      EndCase{"InterruptAllOnes", Entry::Interrupt, 0xFF, false, {"t2 R 68 [FF]", "t2 W 68 [FF]"}, 0,
                              0x00},
                      EndCase{"InterruptNoAnswer", Entry::Interrupt, 0x03, true, {"t2 R 68 [] nak"}, 1, 0x03},
                      EndCase{"WorkItemNoAlert", Entry::WorkItem, 0x00, false, {"t2 R 68 [00]"}, 0, 0x00},
                      EndCase{"WorkItemAllOnes", Entry::WorkItem, 0xFF, false, {"t2 R 68 [FF]", "t2 W 68 [FF]"}, 0,
                              0x00},
                      EndCase{"WorkItemNoAnswer", Entry::WorkItem, 0x03, true, {"t2 R 68 [] nak"}, 1, 0x03}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.Name; });

TEST_F(DispatcherTest, NoCurrentContextTouchesNothing) {
    platform::DisconnectInterrupt(interrupt_);
    chip_->SetReg(TARGET_ALERT, REG_ALERT, 0x03);
    SetCurrentContext(nullptr);

    DispatchAlerts(0);
    DispatchAlertsAtStart(0);
    // The device has its context, so the interrupt is still claimed.
    EXPECT_EQ(EvtInterruptIsrPassive(interrupt_, 0), TRUE);

    EXPECT_TRUE(chip_->Log().empty());
    EXPECT_TRUE(DebugTexts().empty());
}

TEST_F(DispatcherTest, InterruptOfDeviceWithoutContextIsNotClaimed) {
    WDFDEVICE bare = platform::CreateTestDevice(driver_, nullptr);
    ASSERT_NE(bare, nullptr);
    WDFINTERRUPT interrupt = nullptr;
    platform::RunAsDevice(bare, [&] {
        WDF_INTERRUPT_CONFIG config;
        WDF_INTERRUPT_CONFIG_INIT(&config, EvtInterruptIsrPassive, nullptr);
        config.PassiveHandling = TRUE;
        ASSERT_EQ(WdfInterruptCreate(bare, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt), STATUS_SUCCESS);
    });
    chip_->SetReg(TARGET_ALERT, REG_ALERT, 0x44);

    EXPECT_EQ(EvtInterruptIsrPassive(interrupt, 0), FALSE);
    EXPECT_TRUE(chip_->Log().empty());
    platform::RemoveTestDevice(bare);
}

// An alert storm from the chip, serviced by the interrupt thread, while the D0 work item
// dispatches too: with the chip lock around both, every alert read is followed by its own
// write-back before any other alert read.
class ChipLockTest : public DeviceTest {
protected:
    FixtureOptions Options() const override {
        FixtureOptions o;
        o.Mode = RunMode::Threaded;
        return o;
    }
};

TEST_F(ChipLockTest, DispatchesNeverInterleaveTheirRegisterSequences) {
    platform::SetInterruptStormLimit(1000000);
    chip_->SetStatus(0, 0x01);  // port 0 active: no power-down reset in the storm
    // Power-on and port 0 status: a long sequence per dispatch, so that an unserialized
    // second dispatch would land inside it.
    const uint8_t alert = ALERT_POWER_ON | ALERT_PORT0_STATUS;
    const Lines dispatch = Concat({{"t2 R 68 [12]", "t2 W 68 [12]"}, BringUpBus("AA"), {"t0 R DE [01]"}});
    std::atomic<bool> stop{false};
    std::thread storm([&] {
        while (!stop.load()) {
            chip_->RaiseAlert(alert);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (int i = 0; i < 3; ++i) {
        // Each pass waits 100 ms and then dispatches while the storm goes on.
        WdfWorkItemEnqueue(context_->WorkItem);
        WdfWorkItemFlush(context_->WorkItem);
    }
    stop.store(true);
    storm.join();
    Settle();

    // The log must split into whole dispatches: an alert read of nothing pending alone, or
    // the full sequence of the alert it read.
    const Lines log = FullBus();
    size_t dispatches = 0;
    size_t first = 0;
    // A slow machine lets the storm outrun the transfer log, which then keeps only its later
    // part: the first whole dispatch starts at the first alert read.
    if (chip_->LogDropped() != 0) {
        while (first < log.size() && log[first].rfind("t2 R 68", 0) != 0) ++first;
    }
    for (size_t i = first; i < log.size();) {
        if (log[i] == "t2 R 68 [00]") {
            ++i;
            continue;
        }
        ASSERT_LE(i + dispatch.size(), log.size()) << "cut short at transfer " << i;
        ASSERT_EQ(Lines(log.begin() + i, log.begin() + i + dispatch.size()), dispatch) << "at transfer " << i;
        i += dispatch.size();
        ++dispatches;
    }
    EXPECT_GT(dispatches, 3u);
    EXPECT_FALSE(platform::GetInterruptStats(interrupt_).StormDetected);
}

}  // namespace
}  // namespace pdctest

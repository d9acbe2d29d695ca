/*
 * Exercises the controller bring-up against a simulated chip: the wait on the ready register, then
 * the firmware information, the variant, that variant's mailbox writes and both mode registers.
 * Most tests set the chip's answers or faults first, call ControllerBringUp(0) directly and
 * compare the transfer log with the list from BringUpBus. Two raise the power-on alert instead and
 * need Settle before they look at results. What the routine stored is read back through context_,
 * and the wait's length comes from the time stamps in the log.
 */
#include <algorithm>
#include <string>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file

#include "tests/chip/expected.h"
#include "tests/support/fixture.h"

namespace pdctest {
namespace {

// Refused and timed-out transfers are in the log too, so a failed read counts like an answered
// one. The read limits checked below depend on that.
size_t CountReads(const std::vector<sim::Transfer>& log, uint8_t target, uint8_t reg) {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const sim::Transfer& t) {
        return t.Read && t.Target == target && t.Register == reg;
    }));
}

// VariantText is the Variant byte as two hex digits, the way Bus() prints it, so the two must be
// changed together.
struct VariantCase {
    const char* Name;
    uint8_t Variant;
    const char* VariantText;
};

class BringUpVariantTest : public DeviceTest, public ::testing::WithParamInterface<VariantCase> {
protected:
    FixtureOptions Options() const override {
        FixtureOptions o;
        o.Variant = GetParam().Variant;
        return o;
    }
};

TEST_P(BringUpVariantTest, ProgramsTheVariantsMailboxBlockAndReadsBothModes) {
    const VariantCase& c = GetParam();
    chip_->SetMode(0, 0x01);
    chip_->SetMode(1, 0x02);

    ControllerBringUp(0);

    // AA expects twelve mailbox writes on t3 and AB twelve on t7. For 00 and 5A the list has no
    // mailbox writes, just the ready, information, variant and two mode reads, yet the variant is
    // still stored as it was read.
    EXPECT_EQ(Bus(), BringUpBus(c.VariantText, "01", "02"));
    EXPECT_EQ(context_->ControllerVariant, c.Variant);
    EXPECT_EQ(context_->Port[0].PortMode, 0x01);
    EXPECT_EQ(context_->Port[1].PortMode, 0x02);
    EXPECT_TRUE(ReportLines().empty());
}

INSTANTIATE_TEST_SUITE_P(BringUp, BringUpVariantTest,
                         ::testing::Values(VariantCase{"VariantAA", 0xAA, "AA"}, VariantCase{"VariantAB", 0xAB, "AB"},
                                           VariantCase{"Variant00", 0x00, "00"},
                                           VariantCase{"Variant5A", 0x5A, "5A"}),
                         [](const ::testing::TestParamInfo<VariantCase>& info) { return info.param.Name; });

class BringUpTest : public DeviceTest {};

TEST_F(BringUpTest, WaitsForTheFirmwareReadyRegister) {
    chip_->SetReadyAfter(5);

    ControllerBringUp(0);

    // Five not-ready answers come first. BringUpBus then begins with the read that returns 00 and
    // ends the wait, which makes 5 + 1 = 6 ready reads.
    Lines expected(5, "t0 R F9 [FF]");
    const Lines rest = BringUpBus("AA");
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(Bus(), expected);
    EXPECT_EQ(chip_->ReadyReads(), 6u);
}

TEST_F(BringUpTest, ChipThatNeverBecomesReadyIsReadExactly2000Times) {
    // 5000 lies beyond the 2000 reads of the wait, so the chip stays not ready throughout.
    chip_->SetReadyAfter(5000);

    ControllerBringUp(0);

    EXPECT_EQ(chip_->ReadyReads(), 2000u);
    EXPECT_EQ(CountReads(chip_->Log(), 0, REG_READY), 2000u);
    // The procedure goes on regardless: info, variant, mailbox block, modes.
    const Lines bus = Bus();
    // The full AA list has 17 lines: 3 reads, 12 mailbox writes and 2 mode reads. Its first line
    // is the successful ready read, which never happens here, so 16 remain after the 2000.
    ASSERT_EQ(bus.size(), 2000u + 16u);
    const Lines afterWait = BringUpBus("AA");
    EXPECT_EQ(Lines(bus.begin() + 2000, bus.end()), Lines(afterWait.begin() + 1, afterWait.end()));
}

// The ready wait ends by count or by the time its reads took, whichever comes first. Before the
// time bound, reads that each ran into the transfer timeout held the routine for 2000 of them.
struct ReadyWaitCase {
    const char* Name;
    uint32_t BusClockHz;
    bool ReadsTimeOut;
    bool EndsByTime;
};

class ReadyWaitTest : public DeviceTest, public ::testing::WithParamInterface<ReadyWaitCase> {};

// The error trace of a wait that ran out of time, "" when none was traced.
std::string OutOfTimeTrace() {
    for (ULONG i = 0; i < TraceRecorderCount(); ++i) {
        char text[256];
        UCHAR level = 0;
        ULONG flag = 0;
        if (TraceRecorderRead(i, text, sizeof text, &level, &flag) &&
            std::string(text).find("ControllerBringUp: port 0 not ready after") != std::string::npos) {
            // A matching text with the wrong level or flag yields a string that equals neither ""
            // nor the expected message, so the caller's comparison fails in both branches.
            return level == TRACE_LEVEL_ERROR && flag == TRACE_CONTROLLER ? std::string(text)
                                                                            : std::string("wrong level or flag");
        }
    }
    return "";
}

TEST_P(ReadyWaitTest, EndsByCountOrOnceItsReadsTook250Ms) {
    const ReadyWaitCase& c = GetParam();
    chip_->SetBusClockHz(c.BusClockHz);
    chip_->SetReadyAfter(5000);
    // A fault count of 0 keeps the fault in force until ClearFaults; a positive count ends it
    // after that many matching transfers.
    if (c.ReadsTimeOut) chip_->AddFault({TARGET_PORT0, REG_READY, sim::FaultKind::Timeout, 0});
    TraceRecorderClear();
    const uint64_t start = platform::NowUs();

    ControllerBringUp(0);

    const std::vector<sim::Transfer>& log = chip_->Log();
    const size_t reads = CountReads(log, TARGET_PORT0, REG_READY);
    ASSERT_GT(log.size(), reads);
    // The wait's reads come first; the firmware-information read follows at once.
    const sim::Transfer& next = log[reads];
    ASSERT_EQ(next.Register, REG_FIRMWARE_INFO);
    // A transfer is stamped when it starts, so the start of the next transfer marks the end of the
    // last ready read.
    const uint64_t waitedUs = next.TimeUs - start;
    const std::string trace = OutOfTimeTrace();
    if (!c.EndsByTime) {
        EXPECT_EQ(reads, READY_WAIT_READS);
        EXPECT_LT(waitedUs, READY_WAIT_LIMIT_MS * 1000u);
        EXPECT_EQ(trace, "");
    } else {
        EXPECT_LT(reads, READY_WAIT_READS);
        // It stops at the first read that ends past the bound.
        EXPECT_GE(waitedUs, READY_WAIT_LIMIT_MS * 1000u);
        // The wait may overshoot by at most the read that crosses the bound. That is the transfer
        // timeout for failing reads, otherwise the average read time rounded up.
        const uint64_t oneRead = c.ReadsTimeOut ? I2C_TIMEOUT_MS * 1000u : waitedUs / reads + 1;
        EXPECT_LT(waitedUs, READY_WAIT_LIMIT_MS * 1000u + oneRead);
        EXPECT_EQ(trace, "ControllerBringUp: port 0 not ready after " + std::to_string(reads) + " reads in " +
                             std::to_string(waitedUs / 1000) + " ms; going on");
    }
    if (c.ReadsTimeOut) {
        EXPECT_EQ(reads, 1u) << "one timed-out read takes 300 ms, past the bound";
        // The rest of the bring-up goes on as after a wait that ran out of reads.
        const Lines bus = Bus();
        const Lines afterWait = BringUpBus("AA");
        EXPECT_EQ(Lines(bus.begin() + 1, bus.end()), Lines(afterWait.begin() + 1, afterWait.end()));
    }
    chip_->ClearFaults();
}

// Spread over 2000 reads, 250 ms allows 125 us per read. At 400 kHz and 1 MHz a read is shorter
// and the count ends the wait; at 100 kHz it is longer and the time does.
INSTANTIATE_TEST_SUITE_P(Bounds, ReadyWaitTest,
                         ::testing::Values(ReadyWaitCase{"NeverReadyAt400kHz", 400000, false, false},
                                           ReadyWaitCase{"NeverReadyAt1MHz", 1000000, false, false},
                                           ReadyWaitCase{"NeverReadyAt100kHz", 100000, false, true},
                                           ReadyWaitCase{"ReadsTimeOut", 400000, true, true}),
                         [](const ::testing::TestParamInfo<ReadyWaitCase>& info) { return info.param.Name; });

// Through the interrupt: the power-on alert's bring-up against ready reads that time out.
TEST_F(BringUpTest, InterruptRoutineAgainstTimingOutReadyReadsEndsWithinTheBound) {
    chip_->AddFault({TARGET_PORT0, REG_READY, sim::FaultKind::Timeout, 0});
    const uint64_t start = platform::NowUs();
    chip_->PowerOn();
    Settle();
    // One timed-out ready read, then the rest of bring-up at bus speed: well under a second,
    // where 2000 timed-out reads took ten minutes.
    EXPECT_EQ(CountReads(chip_->Log(), TARGET_PORT0, REG_READY), 1u);
    // With a 250 ms bound and a 300 ms timeout this allows 650 ms, of which 100 ms is for the rest
    // of the bring-up.
    EXPECT_LT(platform::NowUs() - start, (READY_WAIT_LIMIT_MS + I2C_TIMEOUT_MS) * 1000u + 100000u);
    EXPECT_EQ(context_->ControllerVariant, VARIANT_AA);
    chip_->ClearFaults();
}

TEST_F(BringUpTest, ChipThatDoesNotAnswerLeavesTheMailboxUnprogrammed) {
    // -1 matches any target or any register, so the whole chip is silent.
    chip_->AddFault({-1, -1, sim::FaultKind::Nak, 0});

    ControllerBringUp(0);

    const Lines bus = Bus();
    // 2000 ready reads plus information, variant and two modes. The failed variant read leaves
    // 0xFF, which selects no mailbox block, so there are no writes.
    ASSERT_EQ(bus.size(), 2004u);
    EXPECT_EQ(CountReads(chip_->Log(), 0, REG_READY), 2000u);
    EXPECT_EQ(Lines(bus.begin() + 2000, bus.end()),
              (Lines{"t0 R FA [] nak", "t2 R 95 [] nak", "t0 R FD [] nak", "t1 R FD [] nak"}));
    EXPECT_EQ(context_->ControllerVariant, 0xFF);
    EXPECT_EQ(context_->Port[0].PortMode, 0xFF);
    EXPECT_EQ(context_->Port[1].PortMode, 0xFF);
    EXPECT_EQ(context_->Port[0].LinkError, 1);
    chip_->ClearFaults();
}

TEST_F(BringUpTest, FailedModeReadLeavesModeAtAllOnes) {
    chip_->AddFault({1, REG_MODE, sim::FaultKind::Nak, 1});

    ControllerBringUp(0);

    EXPECT_EQ(context_->Port[0].PortMode, 0x04);
    EXPECT_EQ(context_->Port[1].PortMode, 0xFF);
    EXPECT_EQ(Bus().back(), "t1 R FD [] nak");
}

TEST_F(BringUpTest, FailedMailboxWritesDoNotStopTheSequence) {
    chip_->AddFault({3, -1, sim::FaultKind::Nak, 3});

    ControllerBringUp(0);

    Lines expected = BringUpBus("AA");
    // Entries 0 to 2 are the ready, information and variant reads, so 3 to 5 are the first three
    // mailbox writes, the ones the fault count of 3 covers. Failed writes leave LinkError at 0,
    // unlike the failed reads above.
    expected[3] = "t3 W D9 [] nak";
    expected[4] = "t3 W DA [] nak";
    expected[5] = "t3 W DB [] nak";
    EXPECT_EQ(Bus(), expected);
    EXPECT_EQ(context_->Port[0].LinkError, 0);
}

TEST_F(BringUpTest, NoCurrentContextReadsNothing) {
    SetCurrentContext(nullptr);
    ControllerBringUp(0);
    EXPECT_TRUE(chip_->Log().empty());
    EXPECT_EQ(context_->ControllerVariant, 0);
}

TEST_F(BringUpTest, PowerOnAlertRunsBringUpInsideTheInterrupt) {
    chip_->SetVariant(VARIANT_AB);
    chip_->SetReadyAfter(3);

    chip_->PowerOn();
    Settle();

    // Bus() leaves out the alert register's own read and write-back, so only the bring-up's
    // transfers are expected.
    Lines expected(3, "t0 R F9 [FF]");
    const Lines rest = BringUpBus("AB");
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(Bus(), expected);
    EXPECT_EQ(DebugTexts(), (Lines{"port=0 alert1 = 0x2\r\n", "port=0,power on.\r\n"}));
    EXPECT_EQ(context_->ControllerVariant, VARIANT_AB);
}

}  // namespace
}  // namespace pdctest

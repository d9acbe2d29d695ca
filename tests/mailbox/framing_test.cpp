// Messages, received records and commands on both variants: the exact frames with their
// checksums and doorbell, the busy buffer, the receive bounds and the command buffer.
#include <algorithm>
#include <tuple>

#include "tests/mailbox/mailbox_fixture.h"

namespace pdctest {
namespace {

// Checks the transport below the dispatcher's rules by comparing complete bus logs. Outgoing
// messages wait for a free buffer, then go out body first and doorbell last; commands are written
// from the shared buffer in DriverState and then triggered. Incoming records are read up to the
// variant's limit, acknowledged and handed to the dispatcher, so some tests seed an outstanding
// command to see what it makes of them. The last tests cover an unknown variant, a missing device
// and the name lookups.
const UCHAR kOne[1] = {1};

// Runs its tests once per variant; expectations take target and registers from map_ or the
// fixture's helpers, so one body serves both.
class VariantTest : public MailboxTest, public ::testing::WithParamInterface<uint8_t> {
protected:
    uint8_t VariantOfTest() const override { return GetParam(); }
    // Runs a mailbox operation the way the dispatcher's callers do, under the chip lock.
    template <class F>
    void Locked(F f) {
        ChipLockAcquire();
        f();
        ChipLockRelease();
    }
};

std::string VariantName(const ::testing::TestParamInfo<uint8_t>& info) { return info.param == 0xAA ? "AA" : "AB"; }

// The checksum makes the frame's bytes sum to zero modulo 256: 03 + 01 + 01 + 01 is 6, and 0x100 -
// 6 is FA. The first byte is written last, because a non-zero value there marks the buffer as
// occupied.
TEST_P(VariantTest, ChargeEnableFramesAddUpToZero) {
    Locked([] {
        SendChargeEnable(1, 1);
        SendChargeEnable(0, 0);
        SendChargeEnable(1, 0x7E);  // any non-zero enable is sent as 1
    });
    const std::string t = std::to_string(map_.MessageTarget);
    const bool aa = GetParam() == 0xAA;
    // Spelled out once: port 1, enable 1 is 03 01 01 01 FA; port 0, enable 0 is 03 01 00 00 FC.
    const Lines expected = aa ? Lines{"t4 R A0 [00]", "t4 W A1 [01]", "t4 W A2 [01]", "t4 W A3 [01]", "t4 W A4 [FA]",
                                      "t4 W A0 [03]", "t4 R A0 [00]", "t4 W A1 [01]", "t4 W A2 [00]", "t4 W A3 [00]",
                                      "t4 W A4 [FC]", "t4 W A0 [03]"}
                              : Lines{"t6 R E0 [00]", "t6 W E1 [01]", "t6 W E2 [01]", "t6 W E3 [01]", "t6 W E4 [FA]",
                                      "t6 W E0 [03]", "t6 R E0 [00]", "t6 W E1 [01]", "t6 W E2 [00]", "t6 W E3 [00]",
                                      "t6 W E4 [FC]", "t6 W E0 [03]"};
    // The third message must equal the first, which also ties the ChargeEnable helper used
    // elsewhere to the frames written out above.
    EXPECT_EQ(Bus(), Concat({expected, ChargeEnable(1, 1)}));
    // Set for the port that was last sent a zero enable, here port 0; port 1 was sent non-zero
    // values.
    EXPECT_EQ(context_->Port[0].ChargeEnableZero, 1);
    EXPECT_EQ(context_->Port[1].ChargeEnableZero, 0);
}

TEST_P(VariantTest, OtherMessageTypesAndLengths) {
    const UCHAR data[3] = {0x10, 0x20, 0x30};
    UCHAR results[3] = {};
    Locked([&] {
        results[0] = SendMessage(3, MessageType10, data, 3);  // port byte is the index's lowest bit
        // An unsupported type also returns 0, so the result alone does not show that a frame went
        // out; the bus log does.
        results[1] = SendMessage(0, 0x05, data, 1);          // not a type that is sent
        // A null pointer is allowed with length 0, and the frame is still sent.
        results[2] = WriteMessageFrame(0, MessageType02, nullptr, 0);
    });
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(Bus(), Concat({Message(1, 0x10, {0x10, 0x20, 0x30}), Message(0, 0x02, {})}));
}

TEST_P(VariantTest, BusyBufferIsPolledFiveTimesThenTheMessageIsDropped) {
    takeMessages_ = false;
    chip_->SetReg(map_.MessageTarget, map_.MessageBase, 0x03);
    const uint64_t before = platform::NowUs();
    // Preset to a value the call does not return here, so the 2 checked below must come from it.
    UCHAR written = 0xEE;
    Locked([&] { written = WriteMessageFrame(0, MessageChargeEnable, kOne, 1); });
    EXPECT_EQ(written, 2);
    const std::string poll = Line(map_.MessageTarget, true, map_.MessageBase, {0x03});
    // Five reads and no write: the message still in the buffer is not overwritten.
    EXPECT_EQ(Bus(), Lines(5, poll));
    // Five waits of 2 ms of virtual time besides the bus time of the reads.
    EXPECT_GE(platform::NowUs() - before, 10000u);
    // A sixth wait would reach 6 x 2 ms = 12000 us and fail this bound.
    EXPECT_LT(platform::NowUs() - before, 12000u);
}

TEST_P(VariantTest, BufferFreedOnTheThirdPollGetsTheFrame) {
    takeMessages_ = false;
    chip_->SetReg(map_.MessageTarget, map_.MessageBase, 0x03);
    int polls = 0;
    chip_->SetTransferListener([&](const sim::Transfer& t) {
        if (t.Read && t.Target == map_.MessageTarget && t.Register == map_.MessageBase && ++polls == 2)
            chip_->SetReg(map_.MessageTarget, map_.MessageBase, 0x00);
    });
    // The listener clears the register after the second read has returned 03, so the third read
    // sees 00. That read is the first line of the expected frame.
    Locked([] { SendChargeEnable(0, 1); });
    // The listener captures the local counter by reference, so it has to be removed before the
    // test returns.
    chip_->SetTransferListener(nullptr);
    const std::string busy = Line(map_.MessageTarget, true, map_.MessageBase, {0x03});
    Lines frame = ChargeEnable(0, 1);
    EXPECT_EQ(Bus(), Concat({{busy, busy}, frame}));
}

TEST_P(VariantTest, CommandBufferThenTrigger) {
    const Bytes command = {0x12, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(DriverState.Command, command.data(), 8);
    Locked([] { SendCommand(); });
    EXPECT_EQ(Bus(), Command(command));
    EXPECT_EQ(CommandState(), command) << "the command is kept as sent";
    ClearObservations();
    // Index 20 lies beyond the 16 bytes a record can fill on the AA variant, so clearing just the
    // received part would leave it set.
    DriverState.RxData[20] = 0x55;
    Locked([] { SendCloseCommand(); });
    EXPECT_EQ(Bus(), Close());
    EXPECT_EQ(CommandState(), (Bytes{0x04, 0, 0x03, 0, 0, 0, 0, 0}));
    EXPECT_EQ(DriverState.RxData[20], 0) << "every new command clears all of RxData";
}

TEST_P(VariantTest, RecordIsReadAcknowledgedAndThenDispatched) {
    // A port event: read, acknowledged, and only then answered with the status read.
    Present({0x05, 0x00, 0x00, 0x00});
    // Header 0x05 gives (5 >> 1) - 1 = port 1, and the status read names it as port plus one,
    // which is 2.
    EXPECT_EQ(Bus(), Concat({Receive({0x05, 0x00, 0x00, 0x00}), Command({0x12, 0, 0x03 - 1, 0, 0, 0, 0, 0})}));
    EXPECT_EQ(HeaderState(), (Bytes{0x05, 0, 0, 0}));
    EXPECT_EQ(DriverState.EventPort, 1);
}

TEST_P(VariantTest, SixteenDataBytesAreRead) {
    Bytes data(16);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    Present({0x00, 16, 0x00, 0x00}, data);
    EXPECT_EQ(Bus(), Receive({0x00, 16, 0x00, 0x00}, data));
    // No command is outstanding, so the dispatcher sends nothing. A new command would have cleared
    // RxData before this check.
    EXPECT_EQ(Bytes(DriverState.RxData, DriverState.RxData + 16), data);
}

// ---- Records read with a link error ------------------------------------------------------------

// A status record whose read fails in one of several ways, while its status read is
// outstanding for attached port 1. Failures: the header read once, the header read twice,
// the data read; each way of failing a transfer.
struct ReadFailureCase {
    const char* Name;
    int HeaderFailures;  // failed header reads before the one that succeeds
    bool DataFails;
    bool Applied;        // the record reached the dispatcher
};

class ReadFailureTest : public MailboxTest,
                        public ::testing::WithParamInterface<std::tuple<uint8_t, ReadFailureCase, sim::FaultKind>> {
protected:
    uint8_t VariantOfTest() const override { return std::get<0>(GetParam()); }
};

TEST_P(ReadFailureTest, RecordIsAppliedOnlyAsRead) {
    const ReadFailureCase& c = std::get<1>(GetParam());
    const sim::FaultKind kind = std::get<2>(GetParam());
    MarkAttached(1, 0);
    context_->Port[1].ChargingState = 2;
    DriverState.EventPort = 1;
    std::memcpy(DriverState.Command, Cmd(0x12, 0x02).data(), 8);
    // A detach: applied, it would report the detach and reset the port.
    const Bytes record = {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0};
    if (c.HeaderFailures > 0)
        chip_->AddFault({map_.RxTarget, map_.Header, kind, static_cast<uint32_t>(c.HeaderFailures)});
    if (c.DataFails) chip_->AddFault({map_.DataTarget, map_.Data, kind, 1});
    Present({0x00, 9, 0, 0}, record);

    const Lines bus = Bus();
    size_t headerReads = 0;
    for (const std::string& line : bus)
        if (line.rfind(Line(map_.RxTarget, true, map_.Header, {}).substr(0, 8), 0) == 0) ++headerReads;
    EXPECT_EQ(headerReads, static_cast<size_t>(std::min(c.HeaderFailures, 1) + 1)) << "read once more at once";
    ASSERT_FALSE(bus.empty());
    EXPECT_EQ(bus.back(), c.Applied ? Close().back() : Line(map_.RxTarget, false, map_.Ack, {0x00}))
        << "acknowledged either way";
    if (c.Applied) {
        EXPECT_EQ(ReportLines(), Lines{Detach(1)});
        EXPECT_EQ(context_->Port[1].Attached, 0);
    } else {
        EXPECT_EQ(ReportLines(), Lines{});
        EXPECT_EQ(context_->Port[1].Attached, 1);
        EXPECT_EQ(CommandState(), Cmd(0x12, 0x02)) << "left to the bounded wait";
        EXPECT_TRUE(HasErrorTrace(c.DataFails ? "data read of 9 bytes failed" : "header read failed twice"));
    }
}

const ReadFailureCase kReadFailures[] = {
    {"HeaderOnce", 1, false, true},
    {"HeaderTwice", 2, false, false},
    {"Data", 0, true, false},
};

INSTANTIATE_TEST_SUITE_P(
    Failures, ReadFailureTest,
    ::testing::Combine(::testing::Values(uint8_t{0xAA}, uint8_t{0xAB}), ::testing::ValuesIn(kReadFailures),
                       ::testing::Values(sim::FaultKind::Nak, sim::FaultKind::Timeout, sim::FaultKind::Short)),
    [](const ::testing::TestParamInfo<std::tuple<uint8_t, ReadFailureCase, sim::FaultKind>>& info) {
        return std::string(std::get<0>(info.param) == 0xAA ? "AA_" : "AB_") + std::get<1>(info.param).Name + "_" +
               sim::FaultKindName(std::get<2>(info.param));
    });

// A refusal of a swap whose header cannot be read: nothing is reported, least of all a
// success; the swap's outcome stays owed.
TEST_P(VariantTest, RefusalWithAnUnreadableHeaderIsNoSuccess) {
    ChipLockAcquire();
    ASSERT_EQ(RequestPowerRoleSwap(0, 2), STATUS_SUCCESS);
    ChipLockRelease();
    chip_->AddFault({map_.RxTarget, map_.Header, sim::FaultKind::Nak, 2});
    ClearObservations();
    Present({0x00, 1, 0, 0}, {0x01});
    EXPECT_EQ(ReportLines(), Lines{});
    EXPECT_EQ(SwapOf(0, 0x0B).AwaitingCode, 0x0B);
    EXPECT_EQ(context_->Port[0].PowerRole, 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantTest, ::testing::Values(uint8_t{0xAA}, uint8_t{0xAB}), VariantName);

using AaTest = MailboxTest;

// Past what the variant carries the data is not read: the record is acknowledged and dropped,
// and the status read it would have answered stays outstanding, left to the bounded wait.
TEST_F(AaTest, SeventeenBytesAreNotReadAndTheRecordIsDropped) {
    DriverState.EventPort = 1;
    DriverState.Command[0] = 0x12;
    DriverState.Command[2] = 0x02;
    Present({0x00, 17, 0x00, 0x00}, Bytes(17, 0x11));
    EXPECT_EQ(Bus(), Receive({0x00, 17, 0x00, 0x00}));
    EXPECT_TRUE(HasErrorTrace("record of 17 bytes is longer than 16, dropped"));
    EXPECT_EQ(CommandState(), Cmd(0x12, 0x02)) << "not dispatched";
    EXPECT_EQ(ReportLines(), Lines{});
}

class AbTest : public MailboxTest {
protected:
    uint8_t VariantOfTest() const override { return 0xAB; }
};

TEST_F(AbTest, UpToThirtyTwoBytesAreRead) {
    Bytes data(32);
    // Values 1 to 32 contain no zero, so a byte that was not read cannot pass for data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    Present({0x00, 32, 0x00, 0x00}, data);
    EXPECT_EQ(Bus(), Receive({0x00, 32, 0x00, 0x00}, data));
    EXPECT_EQ(Bytes(DriverState.RxData, DriverState.RxData + 32), data);
}

// RxData holds 32 bytes: a longer record is acknowledged unread and dropped, whatever its
// length, with the capability read it would have answered left outstanding.
TEST_F(AbTest, LongerThanThirtyTwoIsAcknowledgedUnreadAndDropped) {
    DriverState.EventPort = 0;
    DriverState.PendingCaps = 1;
    const Bytes read = Cmd(0x10, 0x81, 0, 7);
    for (uint8_t length : {uint8_t{33}, uint8_t{40}}) {
        SCOPED_TRACE(static_cast<int>(length));
        ClearObservations();
        std::memcpy(DriverState.Command, read.data(), 8);
        Present({0x00, length, 0x00, 0x00}, Bytes(length, 0x22));
        EXPECT_EQ(Bus(), Receive({0x00, length, 0x00, 0x00}));
        EXPECT_TRUE(HasErrorTrace("record of " + std::to_string(length) + " bytes is longer than 32, dropped"));
        EXPECT_EQ(CommandState(), read) << "not dispatched";
        EXPECT_EQ(context_->Port[0].PartnerPdoCount, 0);
        EXPECT_EQ(DriverState.PendingCaps, 1);
    }
}

class OtherVariantTest : public MailboxTest {
protected:
    uint8_t VariantOfTest() const override { return 0x00; }
};

TEST_F(OtherVariantTest, NothingIsReadWrittenOrAcknowledged) {
    UCHAR written = 0xEE;
    ChipLockAcquire();
    written = WriteMessageFrame(0, MessageChargeEnable, kOne, 1);
    SendChargeEnable(1, 1);
    DriverState.Command[0] = 0x12;
    SendCommand();
    ChipLockRelease();
    // A stale port event in the header buffer: dispatched, it would set EventPort.
    DriverState.Command[0] = 0;
    DriverState.RxHeader[0] = 0x04;
    Present({0x04, 0, 0, 0});
    EXPECT_EQ(written, 2);
    EXPECT_EQ(Bus(), Lines{});
    // Nothing was read, so nothing is dispatched.
    EXPECT_EQ(DriverState.EventPort, 0xFF);
    EXPECT_TRUE(HasErrorTrace("variant 0x00 has no mailbox"));
}

// Without command registers a swap's command cannot be written: it fails at once and holds
// nothing, so a controller whose variant read failed does not keep a reply owed for ever.
TEST_F(OtherVariantTest, SwapFailsAtOnceAndHoldsNothing) {
    ChipLockAcquire();
    EXPECT_EQ(RequestDataRoleSwap(0, 1), STATUS_SUCCESS);
    ChipLockRelease();
    EXPECT_EQ(Bus(), Lines{});
    EXPECT_EQ(ReportLines(), Lines{DataRole(0, 2, false)});
    EXPECT_FALSE(MailboxExchangeOutstanding());
    EXPECT_EQ(OwedCode(0), 0);
}

TEST_F(MailboxTest, WithoutDeviceNothingHappens) {
    SetCurrentContext(nullptr);
    ChipLockAcquire();
    // EXPECT is used while the lock is held: a failing ASSERT would return from the test without
    // releasing it.
    EXPECT_EQ(WriteMessageFrame(0, MessageChargeEnable, kOne, 1), 2);
    SendChargeEnable(0, 1);
    MailboxReceive();
    SendCloseCommand();
    ChipLockRelease();
    SetCurrentContext(context_);
    EXPECT_EQ(Bus(), Lines{});
    // The closing command is not even prepared in the buffer without a device.
    EXPECT_EQ(CommandState(), Bytes(8, 0));
}

// Unknown codes give a null pointer instead of a placeholder text, so callers have to check before
// printing.
TEST(MailboxNames, EveryCodeHasItsName) {
    EXPECT_STREQ(MailboxCommandName(0x00), "CommandNone");
    EXPECT_STREQ(MailboxCommandName(0x04), "CommandClose");
    EXPECT_STREQ(MailboxCommandName(0x09), "CommandDataRoleSwap");
    EXPECT_STREQ(MailboxCommandName(0x0B), "CommandPowerRoleSwap");
    EXPECT_STREQ(MailboxCommandName(0x10), "CommandGetPdos");
    EXPECT_STREQ(MailboxCommandName(0x12), "CommandGetStatus");
    EXPECT_STREQ(MailboxCommandName(0x13), "CommandGetPdStatus");
    EXPECT_EQ(MailboxCommandName(0x11), nullptr);
    EXPECT_STREQ(MailboxMessageName(0x01), "MessageChargeEnable");
    EXPECT_STREQ(MailboxMessageName(0x02), "MessageType02");
    EXPECT_STREQ(MailboxMessageName(0x10), "MessageType10");
    EXPECT_EQ(MailboxMessageName(0x03), nullptr);
}

}  // namespace
}  // namespace pdctest

// The simulated chip: its register behaviours and the line, auto-increment, role and command
// recording, bus time, every fault kind and how rules match, the transfer log, the write
// and read hooks, the resource-hub attachment and transfers from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "platform/spb.h"
#include "platform/wdf.h"
#include "sim/chip.h"

namespace {

using platform::I2cAnswer;
using platform::I2cOutcome;
using sim::Chip;
using sim::FaultKind;
using sim::FaultRule;

class ChipTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(platform::RunMode::Deterministic); }
    void TearDown() override { platform::Reset(platform::RunMode::Deterministic); }

    // One register byte, then count bytes read back.
    I2cOutcome Read(int target, uint8_t reg, size_t count, std::vector<uint8_t>* out = nullptr) {
        std::vector<uint8_t> buffer(count, 0xEE);
        uint8_t r = reg;
        I2cOutcome outcome = chip.Connection(target).WriteRead({&r, 1}, buffer);
        if (out != nullptr) *out = buffer;
        return outcome;
    }
    uint8_t ReadByte(int target, uint8_t reg) {
        std::vector<uint8_t> out;
        Read(target, reg, 1, &out);
        return out[0];
    }
    // The register byte followed by the data.
    I2cOutcome Write(int target, uint8_t reg, std::vector<uint8_t> data) {
        data.insert(data.begin(), reg);
        return chip.Connection(target).Write(data);
    }

    Chip chip;
};

// ---- Registers -------------------------------------------------------------------------------

TEST_F(ChipTest, PowerOnValuesFollowTheConfiguration) {
    sim::ChipConfig config;
    config.Variant = 0xAB;
    config.Mode[0] = 1;
    config.Mode[1] = 2;
    config.FirmwareInfo = 0x37;
    Chip custom(config);
    EXPECT_EQ(custom.Reg(2, 0x95), 0xAB);
    EXPECT_EQ(custom.Reg(0, 0xFD), 1);
    EXPECT_EQ(custom.Reg(1, 0xFD), 2);
    EXPECT_EQ(custom.Reg(0, 0xFA), 0x37);
    EXPECT_EQ(custom.Reg(0, 0xF9), 0x00);
    EXPECT_EQ(custom.Alert(), 0x00);

    EXPECT_EQ(chip.Reg(2, 0x95), 0xAA);
    EXPECT_EQ(chip.Reg(0, 0xFA), 0x01);
    EXPECT_EQ(chip.Reg(0, 0xFD), 4);
    EXPECT_EQ(chip.Reg(1, 0xFD), 4);
    EXPECT_EQ(ReadByte(3, 0xC4), 0x00);  // plain storage starts at 0
}

TEST_F(ChipTest, SetUpOperationsWriteTheirRegisters) {
    chip.SetVariant(0xAB);
    chip.SetMode(1, 2);
    chip.SetStatus(0, 0x21);
    chip.SetPower(1, 50, 60);
    chip.SetReg(6, 0xE0, 0x03);
    EXPECT_EQ(ReadByte(2, 0x95), 0xAB);
    EXPECT_EQ(ReadByte(1, 0xFD), 2);
    EXPECT_EQ(ReadByte(0, 0xDE), 0x21);
    EXPECT_EQ(ReadByte(4, 0xF3), 50);
    EXPECT_EQ(ReadByte(4, 0xF5), 60);
    EXPECT_EQ(ReadByte(3, 0xF3), 0);
    EXPECT_EQ(ReadByte(6, 0xE0), 0x03);
    EXPECT_EQ(chip.Alert(), 0x00);
}

TEST_F(ChipTest, AlertIsWriteOneToClearAndDrivesTheLine) {
    int changes = 0;
    chip.Line().SetListener([&] { ++changes; });
    EXPECT_FALSE(chip.Line().Asserted());

    chip.RaiseAlert(0x93);
    EXPECT_EQ(chip.Alert(), 0x93);
    EXPECT_TRUE(chip.Line().Asserted());
    EXPECT_EQ(changes, 1);
    chip.RaiseAlert(0x80);  // already set: no change
    EXPECT_EQ(changes, 1);

    EXPECT_EQ(ReadByte(2, 0x68), 0x93);
    Write(2, 0x68, {0x12});
    EXPECT_EQ(chip.Alert(), 0x81);
    EXPECT_TRUE(chip.Line().Asserted());
    EXPECT_EQ(changes, 2);
    Write(2, 0x68, {0x00});  // clears nothing
    EXPECT_EQ(changes, 2);
    Write(2, 0x68, {0xFF});
    EXPECT_EQ(chip.Alert(), 0x00);
    EXPECT_FALSE(chip.Line().Asserted());
    EXPECT_EQ(changes, 3);

    chip.SetReg(2, 0x68, 0x04);  // plain set: the level follows, nobody is told
    EXPECT_TRUE(chip.Line().Asserted());
    EXPECT_EQ(changes, 3);
}

TEST_F(ChipTest, ChipEventsRaiseTheirBits) {
    chip.PowerDown();
    EXPECT_EQ(chip.Alert(), 0x01);
    chip.PowerOn();
    EXPECT_EQ(chip.Alert(), 0x03);
    chip.PortStatusChanged(0, 0x02);
    chip.PortStatusChanged(1, 0x21);
    EXPECT_EQ(chip.Alert(), 0x33);
    EXPECT_EQ(chip.Reg(0, 0xDE), 0x02);
    EXPECT_EQ(chip.Reg(1, 0xDE), 0x21);
}

TEST_F(ChipTest, ReadyRegisterCountsDownAfterPowerOn) {
    chip.SetReadyAfter(3);
    chip.PowerOn();
    std::vector<uint8_t> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(ReadByte(0, 0xF9));
    EXPECT_EQ(seen, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(chip.ReadyReads(), 5u);

    chip.PowerOn();  // starts again
    EXPECT_EQ(chip.ReadyReads(), 0u);
    EXPECT_EQ(ReadByte(0, 0xF9), 0xFF);
    EXPECT_EQ(ReadByte(1, 0xF9), 0x00);  // only target 0 holds the ready register
    EXPECT_EQ(chip.ReadyReads(), 1u);

    sim::ChipConfig config;
    config.ReadyAfterReads = 2;
    Chip slow(config);
    slow.PowerOn();
    std::vector<uint8_t> block(4, 0xEE);
    uint8_t reg = 0xF8;  // a block read across the ready register counts it once
    slow.Connection(0).WriteRead({&reg, 1}, block);
    EXPECT_EQ(block, (std::vector<uint8_t>{0x00, 0xFF, 0x01, 0x00}));
    EXPECT_EQ(slow.ReadyReads(), 1u);
}

TEST_F(ChipTest, BlockTransfersAutoIncrementAndWrap) {
    EXPECT_EQ(Write(5, 0xFE, {0x11, 0x22, 0x33}).Bytes, 4u);
    EXPECT_EQ(chip.Reg(5, 0xFE), 0x11);
    EXPECT_EQ(chip.Reg(5, 0xFF), 0x22);
    EXPECT_EQ(chip.Reg(5, 0x00), 0x33);
    EXPECT_EQ(chip.Reg(4, 0xFE), 0x00);  // each connection has its own file
    std::vector<uint8_t> out;
    EXPECT_EQ(Read(5, 0xFE, 4, &out).Bytes, 5u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x00}));

    std::vector<uint8_t> full(256, 0);
    EXPECT_EQ(Read(3, 0x00, 256, &full).Bytes, 257u);
}

TEST_F(ChipTest, RoleControlAndCommandWritesAreRecordedPerPort) {
    Write(0, 0x1A, {0x4A});
    Write(0, 0x23, {0x99});
    Write(1, 0x1A, {0x05});
    Write(0, 0x23, {0xFF});
    Write(1, 0x19, {0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF});  // a block across both
    Write(3, 0x1A, {0x77});  // not a port-controller target
    chip.AddFault({1, 0x1A, FaultKind::Nak, 1});
    Write(1, 0x1A, {0x4A});  // refused: not recorded
    EXPECT_EQ(chip.RoleControlWrites(0), (std::vector<uint8_t>{0x4A}));
    EXPECT_EQ(chip.CommandWrites(0), (std::vector<uint8_t>{0x99, 0xFF}));
    EXPECT_EQ(chip.RoleControlWrites(1), (std::vector<uint8_t>{0x05, 0x0A}));
    EXPECT_EQ(chip.CommandWrites(1), (std::vector<uint8_t>{0xFF}));
    EXPECT_EQ(chip.Reg(0, 0x1A), 0x4A);
    chip.ClearLog();
    EXPECT_TRUE(chip.RoleControlWrites(0).empty());
}

TEST_F(ChipTest, RegisterNamesAndTransferLines) {
    EXPECT_STREQ(sim::RegisterName(2, 0x68), "ALERT");
    EXPECT_STREQ(sim::RegisterName(1, 0x1A), "ROLE_CONTROL");
    EXPECT_STREQ(sim::RegisterName(4, 0xF5), "CURRENT");
    EXPECT_EQ(sim::RegisterName(3, 0x1A), nullptr);
    EXPECT_EQ(sim::RegisterName(1, 0xF9), nullptr);
    EXPECT_STREQ(sim::RegisterName(3, 0xD0), "CMD_TRIGGER");
    EXPECT_STREQ(sim::RegisterName(7, 0x11), "RX_ACK");
    EXPECT_EQ(sim::RegisterName(7, 0xD0), nullptr);
    sim::Transfer t{1234, 2, true, 0x68, {0x80}, STATUS_SUCCESS};
    EXPECT_EQ(sim::FormatTransfer(t), "      1234 us  t2 R 0x68 ALERT        [80] ok");
    sim::Transfer w{5, 3, false, 0xC8, {0x12, 0x02}, STATUS_NO_SUCH_DEVICE};
    EXPECT_EQ(sim::FormatTransfer(w), "         5 us  t3 W 0xC8 CMD_BUFFER   [12 02] nak");
    sim::Transfer plain{5, 3, false, 0x42, {0x01}, STATUS_SUCCESS};
    EXPECT_EQ(sim::FormatTransfer(plain), "         5 us  t3 W 0x42              [01] ok");
}

// ---- Bus time --------------------------------------------------------------------------------

static_assert(sim::WriteReadClocks(1, 1) == (1 + 1 + 1 + 1) * 9 + 3);
static_assert(sim::WriteClocks(2) == (1 + 2) * 9 + 2);

struct BusCase {
    const char* Title;
    uint32_t Hz;
    bool Read;
    size_t Count;        // bytes read, or data bytes written after the register byte
    uint64_t FirstUs;    // clock after one transfer
    uint64_t SecondUs;   // clock after two
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.Title; }

class BusTimeTest : public ChipTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(BusTimeTest, TransfersMoveTheClock) {
    const BusCase& c = GetParam();
    chip.SetBusClockHz(c.Hz);
    auto transfer = [&] {
        if (c.Read)
            Read(3, 0x90, c.Count);
        else
            Write(3, 0xC8, std::vector<uint8_t>(c.Count, 0x5A));
    };
    transfer();
    EXPECT_EQ(platform::NowUs(), c.FirstUs);
    transfer();
    EXPECT_EQ(platform::NowUs(), c.SecondUs);
    EXPECT_EQ(chip.Log()[1].TimeUs, c.FirstUs);  // logged at its start
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, BusTimeTest,
    ::testing::Values(
        // 39 clocks at 2.5 us: 97.5 us each, the half carried over.
        BusCase{"ByteRead400k", 400000, true, 1, 97, 195},
        // (1 + 1 + 1 + 16) * 9 + 3 = 174 clocks = 435 us.
        BusCase{"BlockRead400k", 400000, true, 16, 435, 870},
        // (1 + 1 + 1) * 9 + 2 = 29 clocks = 72.5 us.
        BusCase{"ByteWrite400k", 400000, false, 1, 72, 145},
        // (1 + 1 + 8) * 9 + 2 = 92 clocks = 230 us.
        BusCase{"CommandWrite400k", 400000, false, 8, 230, 460},
        BusCase{"ByteRead100k", 100000, true, 1, 390, 780},
        BusCase{"ByteRead1M", 1000000, true, 1, 39, 78},
        BusCase{"NoBusTime", 0, true, 1, 0, 0}),
    [](const ::testing::TestParamInfo<BusCase>& info) { return std::string(info.param.Title); });

TEST_F(ChipTest, FaultedTransfersCostTheirOwnBusTime) {
    chip.SetBusClockHz(100000);
    chip.AddFault({-1, -1, FaultKind::Nak, 1});
    chip.AddFault({-1, -1, FaultKind::Timeout, 1});
    chip.AddFault({-1, -1, FaultKind::Short, 2});
    Read(0, 0xF9, 1);
    EXPECT_EQ(platform::NowUs(), 200u);  // address + refused register byte + START/STOP: 20 clocks
    Read(0, 0xF9, 1);
    EXPECT_EQ(platform::NowUs(), 300u);  // START + address: 10 clocks
    Read(0, 0xF9, 2);
    EXPECT_EQ(platform::NowUs(), 690u);  // one data byte instead of two: 39 clocks
    Write(0, 0x1A, {0x05});
    EXPECT_EQ(platform::NowUs(), 980u);  // the refused byte was still clocked: 29 clocks
}

// ---- Faults ----------------------------------------------------------------------------------

struct Access {
    int Target;
    uint8_t Register;
    bool Read;
};

struct FaultCase {
    const char* Title;
    FaultRule Rule;
    std::vector<Access> Accesses;
    std::vector<I2cAnswer> Answers;  // one per access
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.Title; }

class FaultMatchTest : public ChipTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultMatchTest, RuleAppliesToTheMatchingTransfersOnly) {
    const FaultCase& c = GetParam();
    chip.AddFault(c.Rule);
    std::vector<I2cAnswer> answers;
    for (const Access& a : c.Accesses)
        answers.push_back(a.Read ? Read(a.Target, a.Register, 1).Answer : Write(a.Target, a.Register, {0x01}).Answer);
    EXPECT_EQ(answers, c.Answers);
}

constexpr I2cAnswer kAck = I2cAnswer::Ack;
constexpr I2cAnswer kNak = I2cAnswer::Nak;
constexpr I2cAnswer kNone = I2cAnswer::NoAnswer;

INSTANTIATE_TEST_SUITE_P(
    Rules, FaultMatchTest,
    ::testing::Values(
        FaultCase{"NakOnceOnTargetAndRegister", {2, 0x68, FaultKind::Nak, 1},
                  {{2, 0x68, true}, {2, 0x68, true}, {2, 0x95, true}}, {kNak, kAck, kAck}},
        FaultCase{"NakTwiceSkipsOtherRegisters", {2, 0x68, FaultKind::Nak, 2},
                  {{2, 0x95, true}, {2, 0x68, false}, {3, 0x68, true}, {2, 0x68, true}, {2, 0x68, true}},
                  {kAck, kNak, kAck, kNak, kAck}},
        FaultCase{"TimeoutOnAnyRegisterOfATarget", {7, -1, FaultKind::Timeout, 2},
                  {{6, 0x10, true}, {7, 0x10, false}, {7, 0x04, true}, {7, 0x04, true}}, {kAck, kNone, kNone, kAck}},
        FaultCase{"TimeoutOnARegisterOfAnyTarget", {-1, 0xF9, FaultKind::Timeout, 1},
                  {{0, 0xFA, true}, {1, 0xF9, true}, {0, 0xF9, true}}, {kAck, kNone, kAck}},
        FaultCase{"NakEveryTransfer", {-1, -1, FaultKind::Nak, 0},
                  {{0, 0x00, true}, {5, 0x10, false}, {7, 0xFF, true}, {2, 0x68, true}}, {kNak, kNak, kNak, kNak}},
        FaultCase{"TimeoutEveryTransferOfATarget", {3, -1, FaultKind::Timeout, 0},
                  {{3, 0xC4, true}, {3, 0xD1, false}, {4, 0xA0, true}, {3, 0xC8, false}}, {kNone, kNone, kAck, kNone}},
        FaultCase{"ShortIsStillAnAck", {0, 0xF9, FaultKind::Short, 1}, {{0, 0xF9, true}, {0, 0xF9, true}},
                  {kAck, kAck}},
        // The third read of the alert register, whatever else passes between.
        FaultCase{"SkipLetsTheFirstMatchingTransfersPass", {2, 0x68, FaultKind::Nak, 1, 2},
                  {{2, 0x68, true}, {2, 0x95, true}, {2, 0x68, true}, {3, 0x68, true}, {2, 0x68, true}, {2, 0x68, true}},
                  {kAck, kAck, kAck, kAck, kNak, kAck}},
        FaultCase{"SkipThenEveryOne", {-1, 0xF9, FaultKind::Timeout, 0, 1},
                  {{0, 0xF9, true}, {1, 0xF9, true}, {0, 0xF9, false}}, {kAck, kNone, kNone}},
        FaultCase{"AtTheFourthTransactionOfAnyTarget", {-1, -1, FaultKind::Nak, 1, 0, 4},
                  {{0, 0x10, true}, {5, 0x20, false}, {7, 0xFF, true}, {3, 0xC4, false}, {3, 0xC4, false}},
                  {kAck, kAck, kAck, kNak, kAck}},
        FaultCase{"AtWithATargetMatchesOnlyThere", {2, -1, FaultKind::Timeout, 1, 0, 2},
                  {{2, 0x68, true}, {1, 0x68, true}, {2, 0x68, true}}, {kAck, kAck, kAck}},
        FaultCase{"AtAndTimesZeroStillOnce", {-1, -1, FaultKind::Nak, 0, 0, 1},
                  {{0, 0x10, true}, {0, 0x10, true}}, {kNak, kAck}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.Title); });

TEST_F(ChipTest, FirstLiveRuleWinsAndClearFaultsEndsThemAll) {
    chip.AddFault({2, 0x68, FaultKind::Nak, 1});
    chip.AddFault({2, -1, FaultKind::Timeout, 0});
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kNak);
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kNone);
    EXPECT_EQ(Read(2, 0x95, 1).Answer, kNone);
    chip.ClearFaults();
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kAck);
}

// A rule that lets a transfer pass hands it on to the next rule; the transaction count that
// `At` refers to goes on across a clear.
TEST_F(ChipTest, SkippedTransferGoesToTheNextRuleAndAtCountsAcrossAClear) {
    chip.AddFault({2, 0x68, FaultKind::Nak, 1, 1});
    chip.AddFault({2, 0x68, FaultKind::Timeout, 1});
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kNone);
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kNak);
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kAck);
    chip.ClearFaults();
    chip.AddFault({-1, -1, FaultKind::Nak, 1, 0, 5});
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kAck);
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kNak);
}

TEST_F(ChipTest, ShortReadDeliversOneByteFewer) {
    chip.SetReg(3, 0xC4, 0x04);
    chip.SetReg(3, 0xC5, 0x09);
    chip.SetReg(3, 0xC6, 0x01);
    chip.SetReg(3, 0xC7, 0x40);
    chip.AddFault({3, 0xC4, FaultKind::Short, 1});
    std::vector<uint8_t> out;
    I2cOutcome outcome = Read(3, 0xC4, 4, &out);
    EXPECT_EQ(outcome.Answer, kAck);
    EXPECT_EQ(outcome.Bytes, 4u);  // register byte + 3
    EXPECT_EQ(out, (std::vector<uint8_t>{0x04, 0x09, 0x01, 0xEE}));

    chip.AddFault({2, 0x68, FaultKind::Short, 1});
    chip.RaiseAlert(0x80);
    outcome = Read(2, 0x68, 1, &out);
    EXPECT_EQ(outcome.Bytes, 1u);  // the register byte only
    EXPECT_EQ(out, std::vector<uint8_t>{0xEE});
}

TEST_F(ChipTest, FaultedReadsLeaveTheReadyCountdownAlone) {
    chip.SetReadyAfter(2);
    chip.PowerOn();
    chip.AddFault({0, 0xF9, FaultKind::Nak, 1});
    chip.AddFault({0, 0xF9, FaultKind::Timeout, 1});
    chip.AddFault({0, 0xF9, FaultKind::Short, 1});
    for (int i = 0; i < 3; ++i) Read(0, 0xF9, 1);
    EXPECT_EQ(chip.ReadyReads(), 0u);
    EXPECT_EQ(ReadByte(0, 0xF9), 0xFF);
    EXPECT_EQ(ReadByte(0, 0xF9), 0xFF);
    EXPECT_EQ(ReadByte(0, 0xF9), 0x00);
    EXPECT_EQ(chip.ReadyReads(), 3u);
}

TEST_F(ChipTest, RefusedWritesStoreNothingAndShortWritesDropTheLastByte) {
    chip.RaiseAlert(0x81);
    chip.AddFault({2, 0x68, FaultKind::Nak, 1});
    chip.AddFault({2, 0x68, FaultKind::Timeout, 1});
    EXPECT_EQ(Write(2, 0x68, {0x81}).Answer, kNak);
    EXPECT_EQ(Write(2, 0x68, {0x81}).Answer, kNone);
    EXPECT_EQ(chip.Alert(), 0x81);

    chip.SetReg(3, 0xCA, 0x77);
    chip.AddFault({3, 0xC8, FaultKind::Short, 1});
    I2cOutcome outcome = Write(3, 0xC8, {0x12, 0x02, 0x00});
    EXPECT_EQ(outcome.Answer, kAck);
    EXPECT_EQ(outcome.Bytes, 3u);
    EXPECT_EQ(chip.Reg(3, 0xC8), 0x12);
    EXPECT_EQ(chip.Reg(3, 0xC9), 0x02);
    EXPECT_EQ(chip.Reg(3, 0xCA), 0x77);
    chip.SetReg(3, 0xD0, 0x00);
    chip.AddFault({3, 0xD0, FaultKind::Short, 1});
    outcome = Write(3, 0xD0, {0x01});
    EXPECT_EQ(outcome.Bytes, 1u);
    EXPECT_EQ(chip.Reg(3, 0xD0), 0x00);
}

// ---- Log -------------------------------------------------------------------------------------

TEST_F(ChipTest, LogRecordsEveryTransferAsItHappened) {
    std::vector<sim::Transfer> heard;
    chip.SetTransferListener([&](const sim::Transfer& t) {
        heard.push_back(t);
        EXPECT_GE(chip.Log().size(), heard.size());  // told after logging, outside the lock
    });
    chip.RaiseAlert(0x80);
    Read(2, 0x68, 1);
    Write(2, 0x68, {0x80});
    chip.AddFault({3, 0xC4, FaultKind::Nak, 1});
    Read(3, 0xC4, 4);
    chip.AddFault({3, -1, FaultKind::Timeout, 1});
    Write(3, 0xD1, {0x00});
    chip.AddFault({4, 0xA0, FaultKind::Short, 1});
    Read(4, 0xA0, 2);
    // A write-then-read with data before the repeated START: the data lands first, the read
    // goes on from where it left the register pointer.
    uint8_t write[3] = {0x10, 0xAB, 0xCD};
    std::vector<uint8_t> read(1);
    chip.Connection(5).WriteRead(write, read);

    const auto& log = chip.Log();
    ASSERT_EQ(log.size(), 7u);
    auto expect = [&](size_t i, uint64_t time, uint8_t target, bool isRead, uint8_t reg, std::vector<uint8_t> data,
                      NTSTATUS status) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].TimeUs, time);
        EXPECT_EQ(log[i].Target, target);
        EXPECT_EQ(log[i].Read, isRead);
        EXPECT_EQ(log[i].Register, reg);
        EXPECT_EQ(log[i].Data, data);
        EXPECT_EQ(log[i].Status, status);
    };
    // Times at 2.5 us a clock: 39 (read), 29 (write), 20 (NAK), 10 (no answer), 39 (short
    // 2-byte read) clocks.
    expect(0, 0, 2, true, 0x68, {0x80}, STATUS_SUCCESS);
    expect(1, 97, 2, false, 0x68, {0x80}, STATUS_SUCCESS);
    expect(2, 170, 3, true, 0xC4, {}, STATUS_NO_SUCH_DEVICE);
    expect(3, 220, 3, false, 0xD1, {}, STATUS_IO_TIMEOUT);
    expect(4, 245, 4, true, 0xA0, {0x00}, STATUS_SUCCESS);
    expect(5, 342, 5, false, 0x10, {0xAB, 0xCD}, STATUS_SUCCESS);
    expect(6, 342, 5, true, 0x12, {0x00}, STATUS_SUCCESS);
    EXPECT_EQ(chip.Reg(5, 0x11), 0xCD);
    ASSERT_EQ(heard.size(), log.size());
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(sim::FormatTransfer(heard[i]), sim::FormatTransfer(log[i]));
    chip.SetTransferListener(nullptr);
    Read(2, 0x68, 1);
    EXPECT_EQ(heard.size(), log.size() - 1);
    chip.ClearLog();
    EXPECT_TRUE(chip.Log().empty());
}

// ---- Write hook ------------------------------------------------------------------------------

TEST_F(ChipTest, WriteHookSeesStoredDataAndMayUseTheChip) {
    struct Seen {
        int Target;
        uint8_t Register;
        std::vector<uint8_t> Data;
    };
    std::vector<Seen> seen;
    chip.SetWriteHook([&](int target, uint8_t reg, std::span<const uint8_t> data) {
        seen.push_back({target, reg, std::vector<uint8_t>(data.begin(), data.end())});
        // A firmware model answering the command trigger with a record.
        if (target == 3 && reg == 0xD0 && data[0] == 0x01) chip.RaiseAlert(0x80);
    });
    Write(3, 0xC8, {0x12, 0x00, 0x02});
    Write(3, 0xD0, {0x01});
    chip.AddFault({3, 0xD1, FaultKind::Nak, 1});
    Write(3, 0xD1, {0x00});  // refused: no hook
    Read(3, 0xC4, 4);        // reads: no hook
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Target, 3);
    EXPECT_EQ(seen[0].Register, 0xC8);
    EXPECT_EQ(seen[0].Data, (std::vector<uint8_t>{0x12, 0x00, 0x02}));
    EXPECT_EQ(seen[1].Register, 0xD0);
    EXPECT_EQ(chip.Alert(), 0x80);
}

TEST_F(ChipTest, ReadHookSeesEachAnsweredReadAndMayUseTheChip) {
    struct Seen {
        int Target;
        uint8_t Register;
        size_t Count;
    };
    std::vector<Seen> seen;
    chip.SetReadHook([&](int target, uint8_t reg, size_t count) {
        seen.push_back({target, reg, count});
        // A busy register that frees itself once polled.
        if (target == 4 && reg == 0xA0) chip.SetReg(4, 0xA0, 0);
    });
    chip.SetReg(4, 0xA0, 3);
    EXPECT_EQ(ReadByte(4, 0xA0), 3);
    EXPECT_EQ(ReadByte(4, 0xA0), 0);
    Read(3, 0xC4, 4);
    chip.AddFault({3, 0x90, FaultKind::Nak, 1});
    Read(3, 0x90, 2);         // refused: no hook
    Write(3, 0xD1, {0x00});   // writes: no hook
    chip.AddFault({3, 0x90, FaultKind::Short, 1});
    Read(3, 0x90, 3);         // the last byte refused: two answered
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].Target, 4);
    EXPECT_EQ(seen[0].Register, 0xA0);
    EXPECT_EQ(seen[0].Count, 1u);
    EXPECT_EQ(seen[2].Target, 3);
    EXPECT_EQ(seen[2].Register, 0xC4);
    EXPECT_EQ(seen[2].Count, 4u);
    EXPECT_EQ(seen[3].Register, 0x90);
    EXPECT_EQ(seen[3].Count, 2u);
    chip.SetReadHook(nullptr);
    Read(3, 0xC4, 1);
    EXPECT_EQ(seen.size(), 4u);
}

// ---- Attachment ------------------------------------------------------------------------------

class AttachedChipTest : public ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        platform::SetVerifierHandler([](const std::string&) {});
        driver = platform::CreateTestDriver();
        device = platform::CreateTestDevice(driver, nullptr);
    }
    void TearDown() override {
        EXPECT_TRUE(platform::VerifierViolations().empty());
        ChipTest::TearDown();
        platform::SetVerifierHandler(nullptr);
    }
    NTSTATUS Open(uint64_t id, WDFIOTARGET* target) {
        EXPECT_EQ(WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, target), STATUS_SUCCESS);
        char16_t path[40];
        std::u16string text = u"\\Device\\RESOURCE_HUB\\";
        const char* digits = "0123456789abcdef";
        for (int i = 15; i >= 0; --i) text += static_cast<char16_t>(digits[(id >> (4 * i)) & 0xF]);
        std::copy(text.begin(), text.end(), path);
        UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(sizeof path), path};
        WDF_IO_TARGET_OPEN_PARAMS params;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
        return WdfIoTargetOpen(*target, &params);
    }
    NTSTATUS ReadByTarget(WDFIOTARGET target, uint8_t reg, uint8_t* value) {
        SPB_TRANSFER_LIST_AND_ENTRIES<2> list;
        SPB_TRANSFER_LIST_INIT(&list.List, 2);
        list.List.Transfers[0] = SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionToDevice, 0, &reg, 1);
        list.MoreEntries[0] = SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionFromDevice, 0, value, 1);
        WDF_MEMORY_DESCRIPTOR input;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, &list, sizeof list);
        ULONG_PTR bytes = 0;
        return WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_SPB_EXECUTE_SEQUENCE, &input, nullptr, nullptr,
                                                 &bytes);
    }
    WDFDRIVER driver = nullptr;
    WDFDEVICE device = nullptr;
};

TEST_F(AttachedChipTest, ConnectionsAnswerUnderTheirIdsUntilDetached) {
    EXPECT_EQ(sim::DefaultConnectionId(0), 0x100u);
    EXPECT_EQ(sim::DefaultConnectionId(7), 0x107u);
    chip.Attach();
    WDFIOTARGET alert = nullptr, port0 = nullptr;
    ASSERT_EQ(Open(sim::DefaultConnectionId(2), &alert), STATUS_SUCCESS);
    ASSERT_EQ(Open(sim::DefaultConnectionId(0), &port0), STATUS_SUCCESS);
    uint8_t value = 0;
    EXPECT_EQ(ReadByTarget(alert, 0x95, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0xAA);
    EXPECT_EQ(ReadByTarget(port0, 0xFA, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x01);
    chip.AddFault({2, 0x95, FaultKind::Nak, 1});
    EXPECT_EQ(ReadByTarget(alert, 0x95, &value), STATUS_NO_SUCH_DEVICE);
    ASSERT_EQ(chip.Log().size(), 3u);
    EXPECT_EQ(chip.Log()[2].Status, STATUS_NO_SUCH_DEVICE);

    chip.Detach();
    EXPECT_EQ(ReadByTarget(alert, 0x95, &value), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(chip.Log().size(), 3u);
    WDFIOTARGET late = nullptr;
    EXPECT_EQ(Open(sim::DefaultConnectionId(2), &late), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(AttachedChipTest, ChosenIdsReplaceTheDefaults) {
    std::array<uint64_t, sim::kTargets> ids{};
    for (int i = 0; i < sim::kTargets; ++i) ids[static_cast<size_t>(i)] = 0xA5000000ull + static_cast<uint64_t>(i);
    chip.Attach(ids, 0x51);
    WDFIOTARGET target = nullptr;
    ASSERT_EQ(Open(0xA5000002ull, &target), STATUS_SUCCESS);
    uint8_t value = 0;
    EXPECT_EQ(ReadByTarget(target, 0x95, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0xAA);
    WDFIOTARGET defaults = nullptr;
    EXPECT_EQ(Open(sim::DefaultConnectionId(2), &defaults), STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---- Threads ---------------------------------------------------------------------------------

TEST_F(ChipTest, TransfersFromSeveralThreads) {
    platform::Reset(platform::RunMode::Threaded);
    std::atomic<int> changes{0};
    chip.Line().SetListener([&] { ++changes; });
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    // Targets 0 and 1: role-control writes; target 2: the alert raised and acknowledged;
    // target 5: block reads.
    for (int port = 0; port < 2; ++port)
        threads.emplace_back([&, port] {
            for (int i = 0; i < kRounds; ++i) Write(port, 0x1A, {static_cast<uint8_t>(i)});
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            chip.RaiseAlert(0x80);
            Write(2, 0x68, {0x80});
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) Read(5, 0x00, 16);
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(chip.Log().size(), static_cast<size_t>(4 * kRounds));
    for (int port = 0; port < 2; ++port) {
        auto writes = chip.RoleControlWrites(port);
        ASSERT_EQ(writes.size(), static_cast<size_t>(kRounds));
        for (int i = 0; i < kRounds; ++i) EXPECT_EQ(writes[static_cast<size_t>(i)], static_cast<uint8_t>(i));
    }
    EXPECT_EQ(chip.Alert(), 0x00);
    EXPECT_EQ(changes.load(), 2 * kRounds);
}

}  // namespace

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

// Gives each test a fresh simulated chip on a freshly reset platform, with helpers that turn
// register accesses into I2C transactions. Read and Write go through a connection, so they cost
// bus time, meet fault rules and land in the log, while direct calls such as Reg and SetReg look
// at or change the registers without a transfer. Most tests prepare state directly, act over the
// connection, then check registers, log and clock. Tests of pure timing functions and of the data
// container below do without the fixture.
class ChipTest : public ::testing::Test {
protected:
    // The reset puts the simulated clock at 0, which the tests rely on when they compare NowUs()
    // with absolute times. googletest constructs the chip member before SetUp runs, so the chip
    // already exists when the platform is reset.
    void SetUp() override { platform::Reset(platform::RunMode::Deterministic); }
    // Also undoes the switch to Threaded mode made by the thread test, so that no later test
    // inherits it.
    void TearDown() override { platform::Reset(platform::RunMode::Deterministic); }

    // One register byte, then count bytes read back.
    I2cOutcome Read(int target, uint8_t reg, size_t count, std::vector<uint8_t>* out = nullptr) {
        // The filler 0xEE marks bytes that no transfer delivered; the short-read test depends on
        // seeing it at the end of the buffer.
        std::vector<uint8_t> buffer(count, 0xEE);
        uint8_t r = reg;
        // The outcome counts the register byte too: a read of 4 bytes that is fully answered
        // reports 5.
        I2cOutcome outcome = chip.Connection(target).WriteRead({&r, 1}, buffer);
        // Replaces the caller's vector whole, so its earlier size and contents do not matter and
        // it ends up with count elements.
        if (out != nullptr) *out = buffer;
        return outcome;
    }
    // The outcome is dropped here, so a read that delivers nothing cannot be told from a register
    // holding the filler value. Use Read where a fault may strike. Like every bus read it also
    // moves the clock, adds to the log and can use up a fault rule.
    uint8_t ReadByte(int target, uint8_t reg) {
        std::vector<uint8_t> out;
        Read(target, reg, 1, &out);
        return out[0];
    }
    // The register byte followed by the data.
    I2cOutcome Write(int target, uint8_t reg, std::vector<uint8_t> data) {
        // The vector was taken by value, so putting the register byte in front leaves the caller's
        // data alone. The byte count of the outcome includes it: three data bytes report 4.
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
    // A second chip beside the fixture's one, which keeps its default configuration for the
    // comparison further down.
    Chip custom(config);
    EXPECT_EQ(custom.Reg(2, 0x95), 0xAB);
    EXPECT_EQ(custom.Reg(0, 0xFD), 1);
    EXPECT_EQ(custom.Reg(1, 0xFD), 2);
    EXPECT_EQ(custom.Reg(0, 0xFA), 0x37);
    // No PowerOn has happened yet, so the ready register does not count down and reads 0 at once.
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
    // Port 1's power values are found on target 4, although its mode register is on target 1.
    // Target 3 must stay untouched, which the read of its 0xF3 below confirms.
    chip.SetPower(1, 50, 60);
    chip.SetReg(6, 0xE0, 0x03);
    EXPECT_EQ(ReadByte(2, 0x95), 0xAB);
    EXPECT_EQ(ReadByte(1, 0xFD), 2);
    EXPECT_EQ(ReadByte(0, 0xDE), 0x21);
    EXPECT_EQ(ReadByte(4, 0xF3), 50);
    EXPECT_EQ(ReadByte(4, 0xF5), 60);
    EXPECT_EQ(ReadByte(3, 0xF3), 0);
    EXPECT_EQ(ReadByte(6, 0xE0), 0x03);
    // Set-up calls change registers silently. SetStatus stores the same register as
    // PortStatusChanged but raises no alert bit.
    EXPECT_EQ(chip.Alert(), 0x00);
}

TEST_F(ChipTest, AlertIsWriteOneToClearAndDrivesTheLine) {
    int changes = 0;
    // Counts notifications, not level edges: a write that clears some of the bits is also reported
    // while the line stays asserted.
    chip.Line().SetListener([&] { ++changes; });
    EXPECT_FALSE(chip.Line().Asserted());

    chip.RaiseAlert(0x93);
    EXPECT_EQ(chip.Alert(), 0x93);
    EXPECT_TRUE(chip.Line().Asserted());
    EXPECT_EQ(changes, 1);
    chip.RaiseAlert(0x80);  // already set: no change
    EXPECT_EQ(changes, 1);

    EXPECT_EQ(ReadByte(2, 0x68), 0x93);
    // Bits written as 1 are cleared and the others stay: 0x93 without 0x12 leaves 0x81. Some bits
    // remain, so the line is still asserted, yet the listener is told because the value changed.
    Write(2, 0x68, {0x12});
    EXPECT_EQ(chip.Alert(), 0x81);
    EXPECT_TRUE(chip.Line().Asserted());
    EXPECT_EQ(changes, 2);
    Write(2, 0x68, {0x00});  // clears nothing
    EXPECT_EQ(changes, 2);
    // Ones written to bits that are not set do no harm; 0x81 goes to 0 in one change, and the line
    // is released with it.
    Write(2, 0x68, {0xFF});
    EXPECT_EQ(chip.Alert(), 0x00);
    EXPECT_FALSE(chip.Line().Asserted());
    EXPECT_EQ(changes, 3);

    chip.SetReg(2, 0x68, 0x04);  // plain set: the level follows, nobody is told
    EXPECT_TRUE(chip.Line().Asserted());
    EXPECT_EQ(changes, 3);
}

// Alert bits pile up until they are written back as ones. Power down gives 0x01, power on adds
// 0x02 without clearing it, and the two port events add 0x10 and 0x20 between them, making 0x33.
// Each port event also stores its status value in register 0xDE of that port's target.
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
    // With a count of 3 the first three reads return 0xFF and the following ones 0x00. ReadyReads
    // goes on counting after the chip is ready, hence 5 and not 3.
    for (int i = 0; i < 5; ++i) seen.push_back(ReadByte(0, 0xF9));
    EXPECT_EQ(seen, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(chip.ReadyReads(), 5u);

    // Power on restores the countdown from the count set earlier and zeroes the read counter, so
    // SetReadyAfter need not be called again.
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
    // The block covers 0xF8 to 0xFB: plain storage, the ready register still busy at 0xFF, the
    // firmware byte 0x01, and plain storage again.
    slow.Connection(0).WriteRead({&reg, 1}, block);
    EXPECT_EQ(block, (std::vector<uint8_t>{0x00, 0xFF, 0x01, 0x00}));
    EXPECT_EQ(slow.ReadyReads(), 1u);
}

TEST_F(ChipTest, BlockTransfersAutoIncrementAndWrap) {
    // The register pointer runs 0xFE, 0xFF, 0x00, so the third byte lands at the start of the same
    // target's registers. Four bytes are counted: the register byte and three of data.
    EXPECT_EQ(Write(5, 0xFE, {0x11, 0x22, 0x33}).Bytes, 4u);
    EXPECT_EQ(chip.Reg(5, 0xFE), 0x11);
    EXPECT_EQ(chip.Reg(5, 0xFF), 0x22);
    EXPECT_EQ(chip.Reg(5, 0x00), 0x33);
    EXPECT_EQ(chip.Reg(4, 0xFE), 0x00);  // each connection has its own file
    std::vector<uint8_t> out;
    // The fourth byte comes from 0x01, which the write did not reach, so it reads 0.
    EXPECT_EQ(Read(5, 0xFE, 4, &out).Bytes, 5u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x00}));

    std::vector<uint8_t> full(256, 0);
    // A read of 256 bytes from 0x00 passes each register once; with the register byte that makes
    // 257.
    EXPECT_EQ(Read(3, 0x00, 256, &full).Bytes, 257u);
}

TEST_F(ChipTest, RoleControlAndCommandWritesAreRecordedPerPort) {
    Write(0, 0x1A, {0x4A});
    Write(0, 0x23, {0x99});
    Write(1, 0x1A, {0x05});
    Write(0, 0x23, {0xFF});
    // Starting at 0x19, the second byte falls on 0x1A and the eleventh on 0x23, since 0x19 + 10 =
    // 0x23. The recording must therefore look at each register a block covers and not just at the
    // one it starts from.
    Write(1, 0x19, {0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF});  // a block across both
    Write(3, 0x1A, {0x77});  // not a port-controller target
    // The rule is used up by the next write to 0x1A on target 1, so it has to be added after the
    // writes that should be recorded there.
    chip.AddFault({1, 0x1A, FaultKind::Nak, 1});
    Write(1, 0x1A, {0x4A});  // refused: not recorded
    EXPECT_EQ(chip.RoleControlWrites(0), (std::vector<uint8_t>{0x4A}));
    EXPECT_EQ(chip.CommandWrites(0), (std::vector<uint8_t>{0x99, 0xFF}));
    EXPECT_EQ(chip.RoleControlWrites(1), (std::vector<uint8_t>{0x05, 0x0A}));
    EXPECT_EQ(chip.CommandWrites(1), (std::vector<uint8_t>{0xFF}));
    EXPECT_EQ(chip.Reg(0, 0x1A), 0x4A);
    // The role-control record is emptied together with the transfer log, so a test that needs both
    // must read them before clearing.
    chip.ClearLog();
    EXPECT_TRUE(chip.RoleControlWrites(0).empty());
}

TEST_F(ChipTest, RegisterNamesAndTransferLines) {
    EXPECT_STREQ(sim::RegisterName(2, 0x68), "ALERT");
    EXPECT_STREQ(sim::RegisterName(1, 0x1A), "ROLE_CONTROL");
    EXPECT_STREQ(sim::RegisterName(4, 0xF5), "CURRENT");
    // Names belong to a target and a register together: 0x1A has a name on target 1 and none on
    // target 3. The result is a null pointer where there is no name, so check it before using it
    // as text.
    EXPECT_EQ(sim::RegisterName(3, 0x1A), nullptr);
    EXPECT_EQ(sim::RegisterName(1, 0xF9), nullptr);
    EXPECT_STREQ(sim::RegisterName(3, 0xD0), "CMD_TRIGGER");
    EXPECT_STREQ(sim::RegisterName(7, 0x11), "RX_ACK");
    EXPECT_EQ(sim::RegisterName(7, 0xD0), nullptr);
    // The initialiser order is time, target, read flag, register, data, status. In the text the
    // time is right-aligned in ten columns and the name is padded to twelve, so the data brackets
    // line up even where a register has no name, as the last case shows.
    sim::Transfer t{1234, 2, true, 0x68, {0x80}, STATUS_SUCCESS};
    EXPECT_EQ(sim::FormatTransfer(t), "      1234 us  t2 R 0x68 ALERT        [80] ok");
    sim::Transfer w{5, 3, false, 0xC8, {0x12, 0x02}, STATUS_NO_SUCH_DEVICE};
    EXPECT_EQ(sim::FormatTransfer(w), "         5 us  t3 W 0xC8 CMD_BUFFER   [12 02] nak");
    sim::Transfer plain{5, 3, false, 0x42, {0x01}, STATUS_SUCCESS};
    EXPECT_EQ(sim::FormatTransfer(plain), "         5 us  t3 W 0x42              [01] ok");
}

// ---- Bus time --------------------------------------------------------------------------------

// Exact wire times, START to STOP, of the transactions the driver makes, at each speed mode.
struct WireCase {
    // Becomes the test's name through the lambda at the instantiation, so it must be unique within
    // the suite and made of characters that googletest accepts in names.
    const char* Title;
    sim::WireShape Shape;
    // Expected nanoseconds at 100 kHz, 400 kHz and 1 MHz for the same shape.
    uint64_t Ns100k, Ns400k, Ns1M;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// WireCase. Failures then show the title in place of a raw byte dump of the struct.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.Title; }

class WireTimeTest : public ::testing::TestWithParam<WireCase> {};

// A time is START, plus nine clock cycles per byte with its acknowledge, plus any repeated START,
// plus STOP. A register read at 400 kHz takes 600 + 36 * 2500 + 2500 + 1900 = 95000 ns. A
// transaction without an answer has no STOP in its sum: 600 + 9 * 2500 = 23100 ns.
TEST_P(WireTimeTest, MatchesTheMinimumTimingsOfEachMode) {
    const WireCase& c = GetParam();
    EXPECT_EQ(sim::WireNs(c.Shape, 100000), c.Ns100k);
    EXPECT_EQ(sim::WireNs(c.Shape, 400000), c.Ns400k);
    EXPECT_EQ(sim::WireNs(c.Shape, 1000000), c.Ns1M);
    // A clock rate of 0 switches bus time off, whatever the shape; the NoBusTime case further down
    // uses it on a whole chip.
    EXPECT_EQ(sim::WireNs(c.Shape, 0), 0u);
}

// Cycles: 10 us, 2.5 us, 1 us. START 4.0 / 0.6 / 0.26 us; repeated START (tLOW + tSU;STA +
// tHD;STA) 13.4 / 2.5 / 1.02 us; STOP (tLOW + tSU;STO) 8.7 / 1.9 / 0.76 us.
INSTANTIATE_TEST_SUITE_P(
    Transfers, WireTimeTest,
    ::testing::Values(
        // Address, register, one data byte: 27 cycles.
        WireCase{"ByteWrite", sim::WriteShape(2), 282700, 70000, 28020},
        // Address, register, repeated START, address, one byte: 36 cycles.
        WireCase{"RegisterRead", sim::WriteReadShape(1, 1), 386100, 95000, 38040},
        // Address, register, eight data bytes (a command block): 90 cycles.
        WireCase{"BlockWrite8", sim::WriteShape(9), 912700, 227500, 91020},
        // A 9-byte status record read: 108 cycles.
        WireCase{"BlockRead9", sim::WriteReadShape(1, 9), 1106100, 275000, 110040},
        // The address refused: 9 cycles, then STOP.
        WireCase{"AddressNak", sim::AddressNakShape(), 102700, 25000, 10020},
        // The register byte refused: 18 cycles, then STOP.
        WireCase{"RegisterNak", sim::RegisterNakShape(), 192700, 47500, 19020},
        // START and the address, then the clock held low: the requester's timeout follows.
        WireCase{"Timeout", sim::NoAnswerShape(), 94000, 23100, 9260}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.Title); });

TEST(BusTimings, ModesFollowTheClockRate) {
    EXPECT_EQ(sim::TimingsFor(100000).Mode, sim::BusMode::Standard);
    // A rate between two modes takes the faster mode's timings: 200 kHz is above the Standard
    // limit of 100 kHz, so it counts as Fast.
    EXPECT_EQ(sim::TimingsFor(200000).Mode, sim::BusMode::Fast);
    EXPECT_EQ(sim::TimingsFor(400000).Mode, sim::BusMode::Fast);
    EXPECT_EQ(sim::TimingsFor(1000000).Mode, sim::BusMode::FastPlus);
    // tLOW + tHIGH is below the period at each mode's top rate, so the rate sets the cycle.
    EXPECT_EQ(sim::CycleNs(100000), 10000u);
    EXPECT_EQ(sim::CycleNs(400000), 2500u);
    EXPECT_EQ(sim::CycleNs(1000000), 1000u);
    // The bus-free time tBUF comes from the mode and not from the cycle length; it is what
    // separates a STOP from the next START in the tests below.
    EXPECT_EQ(sim::BusFreeNs(100000), 4700u);
    EXPECT_EQ(sim::BusFreeNs(400000), 1300u);
    EXPECT_EQ(sim::BusFreeNs(1000000), 500u);
    EXPECT_EQ(sim::ParseBusClock("100k"), 100000u);
    EXPECT_EQ(sim::ParseBusClock("400k"), 400000u);
    EXPECT_EQ(sim::ParseBusClock("1M"), 1000000u);
    // Text that is not recognised gives an empty optional and not a default rate, so the caller
    // has to handle it.
    EXPECT_EQ(sim::ParseBusClock("2M"), std::nullopt);
}

struct BusCase {
    const char* Title;
    // Passed to SetBusClockHz before the first transfer; 0 means that transfers take no time.
    uint32_t Hz;
    uint64_t FirstUs;        // clock after one register read
    uint64_t SecondStartUs;  // the second one's START, tBUF after the first STOP
    uint64_t SecondUs;       // clock after it
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.Title; }

// ChipTest already derives from googletest's Test class, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base and make the fixture
// ambiguous.
class BusTimeTest : public ChipTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(BusTimeTest, BackToBackTransfersKeepTheBusFreeTime) {
    const BusCase& c = GetParam();
    chip.SetBusClockHz(c.Hz);
    Read(3, 0x90, 1);
    // The clock shows whole microseconds, rounded down, while the bus keeps the fraction. At 1 MHz
    // the second STOP is at 38.04 + 0.50 + 38.04 = 76.58 us, read as 76; adding up rounded values
    // would drift away from this.
    EXPECT_EQ(platform::NowUs(), c.FirstUs);
    Read(3, 0x90, 1);
    EXPECT_EQ(platform::NowUs(), c.SecondUs);
    ASSERT_EQ(chip.Log().size(), 2u);
    EXPECT_EQ(chip.Log()[0].TimeUs, 0u);
    EXPECT_EQ(chip.Log()[1].TimeUs, c.SecondStartUs);  // logged at its START
    // WireNs runs from START to STOP in exact nanoseconds and leaves out the bus-free wait, so
    // both reads carry the same value.
    EXPECT_EQ(chip.Log()[1].WireNs, sim::WireNs(sim::WriteReadShape(1, 1), c.Hz));
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, BusTimeTest,
    ::testing::Values(
        // 386.1 us, START again at 390.8, STOP at 776.9.
        BusCase{"Standard100k", 100000, 386, 390, 776},
        // 95.0 us, START again at 96.3, STOP at 191.3.
        BusCase{"Fast400k", 400000, 95, 96, 191},
        // 38.04 us, START again at 38.54, STOP at 76.58: the fractions add up on the bus.
        BusCase{"FastPlus1M", 1000000, 38, 38, 76},
        BusCase{"NoBusTime", 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<BusCase>& info) { return std::string(info.param.Title); });

TEST_F(ChipTest, AnIdleBusStartsAtOnce) {
    Read(3, 0x90, 1);  // 400 kHz: STOP at 95.0 us
    // Far longer than the 1.3 us bus-free time, so nothing is left to wait for and the second read
    // starts exactly at 95 + 1000 = 1095 us.
    platform::AdvanceTime(1000);
    Read(3, 0x90, 1);
    EXPECT_EQ(chip.Log()[1].TimeUs, 1095u);
    EXPECT_EQ(platform::NowUs(), 1190u);
}

TEST_F(ChipTest, FaultedTransfersCostTheirOwnBusTime) {
    chip.SetBusClockHz(100000);
    // A target or register of -1 matches any. All three rules match every transfer here, so they
    // are used up in the order they were added: one refusal, one timeout, then two shortened
    // transfers.
    chip.AddFault({-1, -1, FaultKind::Nak, 1});
    chip.AddFault({-1, -1, FaultKind::Timeout, 1});
    chip.AddFault({-1, -1, FaultKind::Short, 2});
    Read(0, 0xF9, 1);
    EXPECT_EQ(platform::NowUs(), 192u);  // the register byte refused: 192.7 us
    Read(0, 0xF9, 1);
    EXPECT_EQ(platform::NowUs(), 291u);  // tBUF 4.7, then START and the address: 94.0 us
    Read(0, 0xF9, 2);
    EXPECT_EQ(platform::NowUs(), 682u);  // one data byte instead of two: 386.1 us from 296.1
    Write(0, 0x1A, {0x05});
    EXPECT_EQ(platform::NowUs(), 969u);  // the refused byte was still clocked: 282.7 us from 686.9
    // The exact durations, free of the rounding in the clock checks above.
    std::vector<uint64_t> wire;
    for (const sim::Transfer& t : chip.Log()) wire.push_back(t.WireNs);
    EXPECT_EQ(wire, (std::vector<uint64_t>{192700, 94000, 386100, 282700}));
}

// ---- Faults ----------------------------------------------------------------------------------

struct Access {
    // One single-byte transfer for the fault table; writes send the data byte 0x01.
    int Target;
    uint8_t Register;
    bool Read;
};

struct FaultCase {
    const char* Title;
    // Initialised as target, register, kind, times, skip, at. Times is how often the rule strikes,
    // with 0 for no limit; skip lets that many matching transfers pass first; a nonzero at names
    // one transaction by its number on the chip, counted over all targets.
    FaultRule Rule;
    std::vector<Access> Accesses;
    std::vector<I2cAnswer> Answers;  // one per access
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.Title; }

class FaultMatchTest : public ChipTest, public ::testing::WithParamInterface<FaultCase> {};

// Compares the answers as a whole list, so a rule that strikes too early, too late or too often
// fails equally. In the case with target 2 and at 2, the second transaction goes to target 1 and
// the third is past the number, so the rule never strikes. With at 1 and times 0, at wins and the
// rule strikes once.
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
// The answer a Timeout rule produces. A Short rule has no answer of its own: it shows up as an
// acknowledge with a smaller byte count.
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
    // Both rules match, and the one added first decides. Once it is used up, the next read falls
    // through to the rule for the whole target.
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kNak);
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kNone);
    EXPECT_EQ(Read(2, 0x95, 1).Answer, kNone);
    // The remaining rule has times 0 and would not run out by itself, so clearing is what brings
    // target 2 back.
    chip.ClearFaults();
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kAck);
}

// A rule that lets a transfer pass hands it on to the next rule; the transaction count that
// `At` refers to goes on across a clear.
TEST_F(ChipTest, SkippedTransferGoesToTheNextRuleAndAtCountsAcrossAClear) {
    // Lets one read pass, so the first read meets the timeout rule below it. The second read is
    // then refused by this rule, and by the third both are used up.
    chip.AddFault({2, 0x68, FaultKind::Nak, 1, 1});
    chip.AddFault({2, 0x68, FaultKind::Timeout, 1});
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kNone);
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kNak);
    EXPECT_EQ(Read(2, 0x68, 1).Answer, kAck);
    chip.ClearFaults();
    // Three reads have gone before, and the two that faulted count as well. The next read is the
    // fourth transaction and passes; the one after it is the fifth and is refused.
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
    // Three of four bytes arrive. The value 0x40 at 0xC7 is not delivered, so the last place in
    // the buffer keeps its filler.
    I2cOutcome outcome = Read(3, 0xC4, 4, &out);
    EXPECT_EQ(outcome.Answer, kAck);
    EXPECT_EQ(outcome.Bytes, 4u);  // register byte + 3
    EXPECT_EQ(out, (std::vector<uint8_t>{0x04, 0x09, 0x01, 0xEE}));

    chip.AddFault({2, 0x68, FaultKind::Short, 1});
    chip.RaiseAlert(0x80);
    // Shortening a one-byte read leaves no data at all. The byte count of 1 tells the caller that
    // the raised alert was not delivered.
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
    // Uses up the three rules in turn. The shortened read asks for one byte and so delivers none,
    // which is why it does not count as a read of the ready register either.
    for (int i = 0; i < 3; ++i) Read(0, 0xF9, 1);
    EXPECT_EQ(chip.ReadyReads(), 0u);
    // The countdown of 2 is still whole: two busy reads, then ready on the third.
    EXPECT_EQ(ReadByte(0, 0xF9), 0xFF);
    EXPECT_EQ(ReadByte(0, 0xF9), 0xFF);
    EXPECT_EQ(ReadByte(0, 0xF9), 0x00);
    EXPECT_EQ(chip.ReadyReads(), 3u);
}

TEST_F(ChipTest, RefusedWritesStoreNothingAndShortWritesDropTheLastByte) {
    chip.RaiseAlert(0x81);
    chip.AddFault({2, 0x68, FaultKind::Nak, 1});
    chip.AddFault({2, 0x68, FaultKind::Timeout, 1});
    // Had either write been stored, write-one-to-clear would have taken the alert from 0x81 to 0,
    // so the unchanged value proves that both were dropped.
    EXPECT_EQ(Write(2, 0x68, {0x81}).Answer, kNak);
    EXPECT_EQ(Write(2, 0x68, {0x81}).Answer, kNone);
    EXPECT_EQ(chip.Alert(), 0x81);

    // A marker under the third data byte. That byte is 0x00, so if it were stored the register
    // would no longer read 0x77.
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
    // The only data byte is lost: the count covers just the register byte, and the trigger
    // register stays 0. A caller that ignores the count would take the command as sent.
    outcome = Write(3, 0xD0, {0x01});
    EXPECT_EQ(outcome.Bytes, 1u);
    EXPECT_EQ(chip.Reg(3, 0xD0), 0x00);
}

// ---- Log -------------------------------------------------------------------------------------

TEST_F(ChipTest, LogRecordsEveryTransferAsItHappened) {
    std::vector<sim::Transfer> heard;
    // The callback reads the chip's log itself, so it must not run while the chip holds the lock
    // that guards the log. The vector it fills is a local of this test, which is one reason to
    // remove the listener before the end.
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
    // One bus transaction that gives two log entries. The bytes go to 0x10 and 0x11, and the read
    // continues at 0x12, which is the register its entry shows.
    chip.Connection(5).WriteRead(write, read);

    // Refers to the chip's live log and is no snapshot: it grows with later transfers and is empty
    // after ClearLog.
    const auto& log = chip.Log();
    ASSERT_EQ(log.size(), 7u);
    auto expect = [&](size_t i, uint64_t time, uint8_t target, bool isRead, uint8_t reg, std::vector<uint8_t> data,
                      NTSTATUS status) {
        // Adds the entry's index to any failure message, since all calls share the same check
        // lines.
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].TimeUs, time);
        EXPECT_EQ(log[i].Target, target);
        EXPECT_EQ(log[i].Read, isRead);
        EXPECT_EQ(log[i].Register, reg);
        EXPECT_EQ(log[i].Data, data);
        EXPECT_EQ(log[i].Status, status);
    };
    // STARTs at 400 kHz, tBUF (1.3 us) after each STOP: a read of 95.0 us, a write of 70.0, a
    // refused register byte of 47.5, an unanswered address of 23.1, a shortened read of 95.0.
    expect(0, 0, 2, true, 0x68, {0x80}, STATUS_SUCCESS);
    expect(1, 96, 2, false, 0x68, {0x80}, STATUS_SUCCESS);  // 96.3
    expect(2, 167, 3, true, 0xC4, {}, STATUS_NO_SUCH_DEVICE);  // 167.6
    expect(3, 216, 3, false, 0xD1, {}, STATUS_IO_TIMEOUT);  // 216.4
    // Two bytes were asked for, but the log keeps only the one delivered. Refused and unanswered
    // transfers have no data at all, not even the byte a write tried to send.
    expect(4, 240, 4, true, 0xA0, {0x00}, STATUS_SUCCESS);  // 240.8
    expect(5, 337, 5, false, 0x10, {0xAB, 0xCD}, STATUS_SUCCESS);  // 337.1, one transaction
    expect(6, 337, 5, true, 0x12, {0x00}, STATUS_SUCCESS);
    // The combined transaction at 400 kHz has 54 cycles, for two address bytes, three written
    // bytes and one read: 600 + 54 * 2500 + 2500 + 1900 = 140000 ns. Its write entry holds 0, so
    // adding up the log does not count it twice.
    std::vector<uint64_t> wire;
    for (const sim::Transfer& t : log) wire.push_back(t.WireNs);
    // The write-then-read is carried whole by its read: 3 bytes, repeated START, 1 byte.
    EXPECT_EQ(wire, (std::vector<uint64_t>{95000, 70000, 47500, 23100, 95000, 0, 140000}));
    EXPECT_EQ(chip.Reg(5, 0x11), 0xCD);
    // The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(heard.size(), log.size());
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(sim::FormatTransfer(heard[i]), sim::FormatTransfer(log[i]));
    chip.SetTransferListener(nullptr);
    Read(2, 0x68, 1);
    // The log has gained the last read and the removed listener has not, so the two differ by one.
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
        // The span is a view for the length of the call, so the bytes are copied to be checked
        // later. They exclude the register byte, which arrives as its own argument.
        seen.push_back({target, reg, std::vector<uint8_t>(data.begin(), data.end())});
        // A firmware model answering the command trigger with a record.
        if (target == 3 && reg == 0xD0 && data[0] == 0x01) chip.RaiseAlert(0x80);
    });
    Write(3, 0xC8, {0x12, 0x00, 0x02});
    Write(3, 0xD0, {0x01});
    chip.AddFault({3, 0xD1, FaultKind::Nak, 1});
    Write(3, 0xD1, {0x00});  // refused: no hook
    Read(3, 0xC4, 4);        // reads: no hook
    // Two of the four transfers reach the hook: the block write and the trigger.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Target, 3);
    EXPECT_EQ(seen[0].Register, 0xC8);
    EXPECT_EQ(seen[0].Data, (std::vector<uint8_t>{0x12, 0x00, 0x02}));
    EXPECT_EQ(seen[1].Register, 0xD0);
    // Raised from inside the hook, during the trigger write. The hook must therefore run where
    // calling back into the chip cannot block on a lock already held.
    EXPECT_EQ(chip.Alert(), 0x80);
}

TEST_F(ChipTest, ReadHookSeesEachAnsweredReadAndMayUseTheChip) {
    struct Seen {
        int Target;
        uint8_t Register;
        size_t Count;
    };
    std::vector<Seen> seen;
    // The count is the number of data bytes answered, which can be smaller than the number asked
    // for.
    chip.SetReadHook([&](int target, uint8_t reg, size_t count) {
        seen.push_back({target, reg, count});
        // A busy register that frees itself once polled.
        if (target == 4 && reg == 0xA0) chip.SetReg(4, 0xA0, 0);
    });
    chip.SetReg(4, 0xA0, 3);
    // The hook runs after the value has been taken: this read still returns 3, and the 0 stored by
    // the hook is first seen by the next one.
    EXPECT_EQ(ReadByte(4, 0xA0), 3);
    EXPECT_EQ(ReadByte(4, 0xA0), 0);
    Read(3, 0xC4, 4);
    chip.AddFault({3, 0x90, FaultKind::Nak, 1});
    Read(3, 0x90, 2);         // refused: no hook
    Write(3, 0xD1, {0x00});   // writes: no hook
    chip.AddFault({3, 0x90, FaultKind::Short, 1});
    Read(3, 0x90, 3);         // the last byte refused: two answered
    // The two polls of 0xA0, the block read at 0xC4 and the shortened read; the refused read and
    // the write add nothing.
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
    // The base reset comes first, so the driver and device are created on the fresh platform.
    // Hiding the base SetUp without calling it would skip that reset.
    void SetUp() override {
        ChipTest::SetUp();
        platform::SetVerifierHandler([](const std::string&) {});
        driver = platform::CreateTestDriver();
        device = platform::CreateTestDevice(driver, nullptr);
    }
    void TearDown() override {
        // A verifier violation fails the test here even if its own checks passed. It is checked
        // before the base class resets the platform.
        EXPECT_TRUE(platform::VerifierViolations().empty());
        ChipTest::TearDown();
        platform::SetVerifierHandler(nullptr);
    }
    // Opens a connection by its resource-hub path and returns the status of the open, so that
    // callers can also test for failure. The create step uses EXPECT because googletest's ASSERT
    // macros need a function returning void.
    NTSTATUS Open(uint64_t id, WDFIOTARGET* target) {
        EXPECT_EQ(WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, target), STATUS_SUCCESS);
        // Room for the 21 characters of the prefix and 16 hex digits, 37 in all. The array and the
        // string descriptor are locals, so they have to last until the open call returns.
        wchar_t path[40];
        std::wstring text = L"\\Device\\RESOURCE_HUB\\";
        const char* digits = "0123456789abcdef";
        // Highest four bits first with leading zeros kept, so the id 0x102 becomes
        // 0000000000000102.
        for (int i = 15; i >= 0; --i) text += static_cast<wchar_t>(digits[(id >> (4 * i)) & 0xF]);
        std::copy(text.begin(), text.end(), path);
        // Both lengths are in bytes, not characters. The first one marks the end of the path, so
        // no terminator is copied.
        UNICODE_STRING name{static_cast<USHORT>(text.size() * sizeof(WCHAR)), static_cast<USHORT>(sizeof path), path};
        WDF_IO_TARGET_OPEN_PARAMS params;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
        return WdfIoTargetOpen(*target, &params);
    }
    NTSTATUS ReadByTarget(WDFIOTARGET target, uint8_t reg, uint8_t* value) {
        // The plain list type holds one entry, and the macro adds space for the second behind it.
        // That is why the read goes into MoreEntries[0] and not into Transfers[1].
        SPB_TRANSFER_LIST_AND_ENTRIES(2) list;
        SPB_TRANSFER_LIST_INIT(&list.List, 2);
        list.List.Transfers[0] = SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionToDevice, 0, &reg, 1);
        list.MoreEntries[0] = SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionFromDevice, 0, value, 1);
        WDF_MEMORY_DESCRIPTOR input;
        // The size must cover the extra entry as well as the list. No output descriptor is passed
        // below, because the byte read is placed through the buffer in the second entry.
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
    // The refusal surfaces through the I/O target as STATUS_NO_SUCH_DEVICE, and the transfer is
    // still logged as the third.
    chip.AddFault({2, 0x95, FaultKind::Nak, 1});
    EXPECT_EQ(ReadByTarget(alert, 0x95, &value), STATUS_NO_SUCH_DEVICE);
    ASSERT_EQ(chip.Log().size(), 3u);
    EXPECT_EQ(chip.Log()[2].Status, STATUS_NO_SUCH_DEVICE);

    chip.Detach();
    // The target is still open, but its connection is gone. The status equals that of a refused
    // transfer; the unchanged log size is what shows that the chip was not reached.
    EXPECT_EQ(ReadByTarget(alert, 0x95, &value), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(chip.Log().size(), 3u);
    WDFIOTARGET late = nullptr;
    // Opening afresh fails earlier, at the name, since the id is no longer registered.
    EXPECT_EQ(Open(sim::DefaultConnectionId(2), &late), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(AttachedChipTest, ChosenIdsReplaceTheDefaults) {
    std::array<uint64_t, sim::kTargets> ids{};
    // The array index is the chip's target number, so 0xA5000002 reaches target 2, the one with
    // the variant register.
    for (int i = 0; i < sim::kTargets; ++i) ids[static_cast<size_t>(i)] = 0xA5000000ull + static_cast<uint64_t>(i);
    chip.Attach(ids, 0x51);
    WDFIOTARGET target = nullptr;
    ASSERT_EQ(Open(0xA5000002ull, &target), STATUS_SUCCESS);
    uint8_t value = 0;
    EXPECT_EQ(ReadByTarget(target, 0x95, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0xAA);
    WDFIOTARGET defaults = nullptr;
    // Chosen ids stand in place of the defaults and are not added to them.
    EXPECT_EQ(Open(sim::DefaultConnectionId(2), &defaults), STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---- Threads ---------------------------------------------------------------------------------

TEST_F(ChipTest, TransfersFromSeveralThreads) {
    // Has to come before the threads start; SetUp chose the deterministic mode.
    platform::Reset(platform::RunMode::Threaded);
    // Atomic because the listener can run on a thread other than the one that reads the count.
    std::atomic<int> changes{0};
    chip.Line().SetListener([&] { ++changes; });
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    // Targets 0 and 1: role-control writes; target 2: the alert raised and acknowledged;
    // target 5: block reads.
    for (int port = 0; port < 2; ++port)
        threads.emplace_back([&, port] {
            // One thread per port, so the order within a port is fixed even though the ports
            // interleave. The value wraps at 256: round 256 writes 0 again, and the check below
            // casts the same way.
            for (int i = 0; i < kRounds; ++i) Write(port, 0x1A, {static_cast<uint8_t>(i)});
        });
    // Raising and acknowledging stay on one thread, so each round goes from 0 to 0x80 and back.
    // That makes exactly two notifications per round, 600 in all.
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
    // Four threads with 300 transfers each make 1200; RaiseAlert is not a transfer. The sum holds
    // only while the log has room for all of them, so raising the rounds may need a look at its
    // capacity.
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

// ---- Inline transfer data and the bounded log ---------------------------------------------------

namespace {

TEST(TransferData, BehavesAsTheByteVectorItReplaces) {
    sim::TransferData d{0x12, 0x34};
    EXPECT_EQ(d.size(), 2u);
    EXPECT_FALSE(d.empty());
    EXPECT_EQ(d, (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_NE(d, (std::vector<uint8_t>{0x12}));
    d.push_back(0x56);
    EXPECT_EQ(d.back(), 0x56);
    // Growing fills only the new places, so the three bytes already there are kept.
    d.resize(5, 0xAA);
    EXPECT_EQ(d, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0xAA, 0xAA}));
    d.resize(1);
    EXPECT_EQ(d[0], 0x12);
    const std::vector<uint8_t> source = {1, 2, 3, 4};
    // Replaces the old contents with the given range and does not append to them.
    d.assign(source.begin() + 1, source.end());
    std::span<const uint8_t> view = d;
    EXPECT_EQ(std::vector<uint8_t>(view.begin(), view.end()), (std::vector<uint8_t>{2, 3, 4}));
    // The span points into the container's own bytes without a copy, so later changes to the
    // container show through it.
    EXPECT_EQ(view.data(), d.data());
    d = source;
    EXPECT_EQ(d.ToVector(), source);
    sim::TransferData copy = d;
    EXPECT_EQ(copy, d);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(sim::TransferData::capacity(), sim::kMaxTransferBytes);
}

TEST(TransferData, RefusesMoreThanItsCapacity) {
    // Parentheses choose the count-and-value constructor; braces would be read as a list of bytes.
    sim::TransferData d(sim::kMaxTransferBytes, 0x5A);
    EXPECT_EQ(d.size(), sim::kMaxTransferBytes);
    EXPECT_THROW(d.push_back(0), std::length_error);
    EXPECT_THROW(d.resize(sim::kMaxTransferBytes + 1), std::length_error);
    const std::vector<uint8_t> big(sim::kMaxTransferBytes + 1, 1);
    EXPECT_THROW(d.assign(big.begin(), big.end()), std::length_error);
    // A refused call must leave the object as it was, with neither size nor contents half changed.
    EXPECT_EQ(d.size(), sim::kMaxTransferBytes);  // what it held before the refused assign
}

}  // namespace

// The whole register file moves in one read; one byte more is refused like a refused
// register byte, and logged so.
TEST_F(ChipTest, TransfersUpToTheWholeRegisterFileAndRefusesLonger) {
    std::vector<uint8_t> out;
    EXPECT_EQ(Read(3, 0x00, sim::kMaxTransferBytes, &out).Answer, I2cAnswer::Ack);
    // With the register byte this covers 0x01 to 0xFF and stops just short of wrapping, so
    // register 0x00 is not written.
    EXPECT_EQ(Write(3, 0x01, std::vector<uint8_t>(255, 0x42)).Answer, I2cAnswer::Ack);
    EXPECT_EQ(Read(3, 0x00, sim::kMaxTransferBytes + 1).Answer, I2cAnswer::Nak);
    // Its fill of 0x77 differs from the 0x42 already stored, so the register check at the end can
    // tell whether anything got through.
    EXPECT_EQ(Write(3, 0x00, std::vector<uint8_t>(sim::kMaxTransferBytes + 1, 0x77)).Answer, I2cAnswer::Nak);
    const auto& log = chip.Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].Data.size(), sim::kMaxTransferBytes);
    EXPECT_EQ(log[1].Data, std::vector<uint8_t>(255, 0x42));
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(log[i].Status, STATUS_NO_SUCH_DEVICE);
        EXPECT_TRUE(log[i].Data.empty());
    }
    EXPECT_EQ(chip.Reg(3, 0x05), 0x42);  // the refused write stored nothing
}

TEST_F(ChipTest, LogKeepsTheLatestTransfersAndCountsTheDropped) {
    constexpr size_t kCap = Chip::kTransferLogCapacity;
    // A running number for the entries. It wraps after 255, so the expected values below are cast
    // to a byte in the same way.
    uint8_t value = 0;
    for (size_t i = 0; i < kCap; ++i) Write(5, 0x10, {value++});
    EXPECT_EQ(chip.Log().size(), kCap);
    EXPECT_EQ(chip.LogDropped(), 0u);
    // With a capacity of 8, for example, the ninth write would drop entries 0 to 3 and leave 4 to
    // 8: five entries, the first holding 4 and the last 8.
    Write(5, 0x10, {value++});
    // The older half went at once; the newest transfer is last.
    EXPECT_EQ(chip.Log().size(), kCap / 2 + 1);
    EXPECT_EQ(chip.LogDropped(), kCap / 2);
    EXPECT_EQ(chip.Log().front().Data, (std::vector<uint8_t>{static_cast<uint8_t>(kCap / 2)}));
    EXPECT_EQ(chip.Log().back().Data, (std::vector<uint8_t>{static_cast<uint8_t>(kCap)}));
    chip.ClearLog();
    EXPECT_TRUE(chip.Log().empty());
    // Clearing the log does not reset the count of dropped transfers, nor does it add the cleared
    // ones to it.
    EXPECT_EQ(chip.LogDropped(), kCap / 2);
}

// Blocks of registers wrap after 0xFF like the chip's own auto-increment, and what they store
// in the alert and variant registers is what Alert() and Variant() show.
TEST_F(ChipTest, RegisterBlocksWrapAndKeepTheAlertAndVariantInView) {
    const uint8_t values[] = {0x11, 0x22, 0x33};
    chip.SetRegs(5, 0xFE, values);
    EXPECT_EQ(chip.Reg(5, 0xFE), 0x11);
    EXPECT_EQ(chip.Reg(5, 0xFF), 0x22);
    EXPECT_EQ(chip.Reg(5, 0x00), 0x33);
    uint8_t out[3] = {};
    chip.Regs(5, 0xFE, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(values, values + 3));
    // The buffer still holds the three values from the read before, so the zeros show that it is
    // overwritten and not just left alone.
    chip.Regs(9, 0x00, out);  // no such target: reads as 0
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(3, 0));

    const uint8_t alertAndMore[] = {0x80, 0x00};
    // A direct set stores the value as it is. The same 0x80 sent over the bus clears the bit, as
    // the write further down does.
    chip.SetRegs(2, 0x68, alertAndMore);
    EXPECT_EQ(chip.Alert(), 0x80);
    EXPECT_TRUE(chip.Line().Asserted());
    Write(2, 0x68, {0x80});  // write one to clear
    EXPECT_EQ(chip.Alert(), 0x00);
    EXPECT_FALSE(chip.Line().Asserted());
    // Unlike the alert register, this one simply takes the value written over the bus, and
    // Variant() must follow both this way and SetVariant.
    Write(2, 0x95, {0xAB});  // the variant register written over the bus
    EXPECT_EQ(chip.Variant(), 0xAB);
    chip.SetVariant(0xAA);
    EXPECT_EQ(chip.Variant(), 0xAA);
}

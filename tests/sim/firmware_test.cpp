// The chip's firmware, driven through the chip's connections the way a driver drives it:
// records presented one at a time with alert bit 7, commands at the trigger and their replies,
// the status record of every partner, capability lists, the PD status, swaps and their
// policies, messages at the doorbell with their checks and busy polls, the port registers,
// manual mode, restarts, idleness, the printable decodings and access from several threads.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime.h"
#include "sim/chip.h"
#include "sim/firmware.h"

namespace {

using sim::Firmware;
using sim::FirmwareEvent;
using sim::Partner;
using sim::PartnerKind;
using sim::SwapPolicy;
using sim::TypeCCurrent;
using Bytes = std::vector<uint8_t>;

// The mailbox registers as the driver knows them.
struct Mailbox {
    // The target members are indexes for chip.Connection, and each register counts only on its own
    // connection. In kAB the message buffer, the header and the record data sit on three different
    // connections (6, 7 and 5), while in kAA header and data share connection 3. Code that assumes
    // a single connection would pass for one variant and miss for the other.
    int MessageTarget;
    // Base of the message frame: the length byte at the base itself, the type at base + 1, the
    // port at base + 2, the data from base + 3 and the checksum directly behind the data.
    uint8_t MessageBase;
    int HeaderTarget;
    uint8_t Header;
    int DataTarget;
    uint8_t Data;
    // Ack, Command and Trigger have no target of their own; the helpers below write them through
    // HeaderTarget.
    uint8_t Ack;
    uint8_t Command;
    uint8_t Trigger;
};
constexpr Mailbox kAA{4, 0xA0, 3, 0xC4, 3, 0x90, 0xD1, 0xC8, 0xD0};
constexpr Mailbox kAB{6, 0xE0, 7, 0x04, 5, 0x00, 0x11, 0x08, 0x10};

sim::ChipConfig ConfigFor(uint8_t variant) {
    sim::ChipConfig config;
    config.Variant = variant;
    return config;
}

// Byte 0 of the four header bytes is zero for a reply and (port + 1) << 1 for a port event, so
// 0x02 is port 0 and 0x04 is port 1. Byte 1 is the length of Data, which stays empty when that
// length is zero. Byte 3 holds the flags seen in close replies.
struct Received {
    Bytes Header;
    Bytes Data;
};

Partner Kind(PartnerKind kind) {
    Partner p;
    p.Kind = kind;
    return p;
}

// A fixed-supply object: voltage in units of 50 mV from bit 10 up, current in units of 10 mA below
// it. Fixed(5000, 3000) is (100 << 10) | 300 = 0x1912C. Both divisions round down, and a current
// of 10240 mA or more would spill into the voltage bits.
uint32_t Fixed(uint32_t mv, uint32_t ma) { return ((mv / 50) << 10) | (ma / 10); }

// Lowest byte first, as the objects lie in the record data: 0x4304B12C becomes 2C B1 04 43.
Bytes Le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A register read and a register write on one of the chip's connections, as the driver makes them.
Bytes ReadRegs(sim::Chip& chip, int target, uint8_t reg, size_t count) {
    Bytes buffer(count, 0xEE);
    uint8_t r = reg;
    chip.Connection(target).WriteRead({&r, 1}, buffer);
    return buffer;
}
void WriteRegs(sim::Chip& chip, int target, uint8_t reg, Bytes data) {
    data.insert(data.begin(), reg);
    chip.Connection(target).Write(data);
}

class FirmwareTest : public ::testing::TestWithParam<uint8_t> {
protected:
    // The members are constructed before this body runs, so the platform is reset with chip and fw
    // already in place.
    FirmwareTest() { platform::Reset(platform::RunMode::Deterministic); }
    // The body of a destructor runs before the members go, so the platform is reset while fw and
    // chip still exist. The next test then starts in deterministic mode whatever this one left
    // scheduled.
    ~FirmwareTest() override { platform::Reset(platform::RunMode::Deterministic); }

    // Every helper looks registers up through this, so one test body serves both mailbox layouts.
    const Mailbox& Box() const { return GetParam() == 0xAB ? kAB : kAA; }

    Bytes Read(int target, uint8_t reg, size_t count) { return ReadRegs(chip, target, reg, count); }
    void Write(int target, uint8_t reg, Bytes data) { WriteRegs(chip, target, reg, std::move(data)); }

    // What the driver does on alert bit 7: acknowledge the alert bit, read the header and
    // the data the header announces, acknowledge the record.
    Received Receive() {
        // Only bit 7 is acknowledged. The status alerts of the ports, 0x10 and 0x20, stay set, so
        // a test that compares the whole alert value later has to clear them itself.
        Write(2, 0x68, {0x80});
        Received r;
        r.Header = Read(Box().HeaderTarget, Box().Header, 4);
        if (r.Header[1] != 0) r.Data = Read(Box().DataTarget, Box().Data, r.Header[1]);
        // This must come last: the acknowledge gives up the record and lets the next one take its
        // place, so a header or data read after it could belong to a different record.
        Write(Box().HeaderTarget, Box().Ack, {0x00});
        return r;
    }
    bool MailboxAlert() { return (chip.Alert() & 0x80) != 0; }
    // The next record once the firmware's timers ran (a port event waits for a quiet mailbox).
    Received Next() {
        platform::RunUntilIdle();
        return Receive();
    }

    void Command(Bytes bytes) {
        // The command bytes have to be in place before the trigger, because the firmware takes the
        // command when 0x01 arrives there. Registers not covered by a short command keep what an
        // earlier one left in them.
        Write(Box().HeaderTarget, Box().Command, bytes);
        Write(Box().HeaderTarget, Box().Trigger, {0x01});
    }
    // A command and the record that answers it, once the firmware's timers ran.
    Received Exchange(Bytes bytes) {
        Command(std::move(bytes));
        // In deterministic mode the reply comes only when time moves, so the timers run here. The
        // mailbox should be empty beforehand: Receive takes the record at the head, and a port
        // event still queued would be returned in place of the reply.
        platform::RunUntilIdle();
        EXPECT_TRUE(MailboxAlert());
        return Receive();
    }
    // Byte 2 names the port counting from one, so port 0 is sent as 1 and port 1 as 2.
    Received Status(int port) { return Exchange({0x12, 0, static_cast<uint8_t>(port + 1), 0, 0, 0, 0, 0}); }
    Received Close() { return Exchange({0x04, 0, 0x03, 0, 0, 0, 0, 0}); }

    // Takes every record presented so far.
    std::vector<Received> Drain() {
        std::vector<Received> out;
        platform::RunUntilIdle();
        // Each acknowledge can uncover another queued record or a port event that is still held
        // back, so the timers run again before every look at the alert. The loop ends when the
        // firmware is quiet and bit 7 is clear.
        while (MailboxAlert()) {
            out.push_back(Receive());
            platform::RunUntilIdle();
        }
        return out;
    }

    // A frame as the driver writes it, the length byte (doorbell) last.
    void Message(uint8_t port, uint8_t type, Bytes data, int checksumError = 0) {
        // The sum covers the length byte (data size + 2, for type and port), the type, the port
        // and the data, modulo 256. The checksum is what brings the total to zero: port 1, type 1,
        // data 01 adds up to 3 + 1 + 1 + 1 = 6, so 0xFA is sent. A non-zero checksumError spoils
        // it by that amount.
        uint8_t sum = static_cast<uint8_t>(data.size() + 2 + type + port);
        for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
        const uint8_t base = Box().MessageBase;
        Write(Box().MessageTarget, base + 1, {type});
        Write(Box().MessageTarget, base + 2, {port});
        Write(Box().MessageTarget, base + 3, data);
        Write(Box().MessageTarget, static_cast<uint8_t>(base + 3 + data.size()),
              {static_cast<uint8_t>(256 - sum + checksumError)});
        // Writing the length is what makes the firmware take the frame, so everything else must be
        // in the buffer by now. The length leaves out itself and the checksum: one data byte gives
        // 3.
        Write(Box().MessageTarget, base, {static_cast<uint8_t>(data.size() + 2)});
    }
    // Goes through the connection like a poll of the driver, so with a busy count set each call
    // uses up one poll.
    uint8_t Doorbell() { return Read(Box().MessageTarget, Box().MessageBase, 1)[0]; }

    // The order of these two matters: fw is built on chip, so chip has to be constructed first and
    // destroyed last, which is what the declaration order gives.
    sim::Chip chip{ConfigFor(GetParam())};
    Firmware fw{chip};
};

// Runs each TEST_P below once per mailbox layout; the generator only turns the raw variant byte
// into a readable suffix for the test name.
INSTANTIATE_TEST_SUITE_P(Variants, FirmwareTest, ::testing::Values(0xAA, 0xAB),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return info.param == 0xAB ? std::string("AB") : std::string("AA");
                         });

// ---- Records and port events -------------------------------------------------------------------

TEST_P(FirmwareTest, AttachPresentsAPortEventWithThePortRegistersAndItsStatusAlert) {
    // With an empty mailbox and no exchange under way the record is presented within Attach
    // itself, so no timers run before the checks. 0x80 is the mailbox alert and 0x20 the status
    // alert of port 1; port 0 has 0x10.
    fw.Attach(1, Kind(PartnerKind::PdSource));
    EXPECT_EQ(chip.Alert(), 0x80 | 0x20);
    // The status register 0xDE of a port is on the connection with the port's number, its power
    // figures 0xF3 and 0xF5 on the connection three higher. For port 1 that is 1 and 4, for port 0
    // it is 0 and 3.
    EXPECT_EQ(chip.Reg(1, 0xDE), 0x22);  // sink, power registers changed
    EXPECT_EQ(chip.Reg(4, 0xF3), 200);   // 20 V in 100 mV
    EXPECT_EQ(chip.Reg(4, 0xF5), 60);    // 3 A in 50 mA
    EXPECT_EQ(chip.Reg(0, 0xDE), 0x00);
    Received r = Receive();
    EXPECT_EQ(r.Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_TRUE(r.Data.empty());
    ASSERT_EQ(fw.Events().size(), 1u);
    EXPECT_EQ(fw.Events()[0].What, FirmwareEvent::Kind::Record);
    EXPECT_EQ(fw.Events()[0].Bytes, (Bytes{0x04, 0, 0, 0}));
    EXPECT_TRUE(fw.Idle());
}

TEST_P(FirmwareTest, TheNextRecordIsPresentedOnlyAfterTheAcknowledge) {
    fw.Attach(0, Kind(PartnerKind::TypeCSource));
    fw.Attach(1, Kind(PartnerKind::PdSink));
    EXPECT_EQ(chip.Alert(), 0x80 | 0x10);  // port 1's registers wait for its own event
    // Clears the alert without acknowledging the record. The two are separate: the alert drops to
    // zero here, yet the header can still be read twice and the firmware is not idle.
    Write(2, 0x68, {0x80 | 0x10});
    // Read without acknowledging: the head record stays.
    EXPECT_EQ(Read(Box().HeaderTarget, Box().Header, 4), (Bytes{0x02, 0, 0, 0}));
    EXPECT_EQ(chip.Alert(), 0x00);
    EXPECT_EQ(Read(Box().HeaderTarget, Box().Header, 4), (Bytes{0x02, 0, 0, 0}));
    EXPECT_FALSE(fw.Idle());
    Write(Box().HeaderTarget, Box().Ack, {0x00});
    platform::RunUntilIdle();
    EXPECT_EQ(chip.Alert(), 0x80 | 0x20);
    EXPECT_EQ(chip.Reg(1, 0xDE), 0x21);  // source, power registers changed
    EXPECT_EQ(Receive().Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_FALSE(MailboxAlert());
    // An acknowledge with nothing presented changes nothing.
    Write(Box().HeaderTarget, Box().Ack, {0x00});
    EXPECT_FALSE(MailboxAlert());
    EXPECT_TRUE(fw.Idle());
}

TEST_P(FirmwareTest, APortEventWaitsUntilTheExchangeHasBeenQuietForTheHoldTime) {
    // The first event is taken out of the way so that the mailbox is empty and the second attach
    // meets a running exchange rather than a presented record.
    fw.Attach(0, Kind(PartnerKind::TypeCSource));
    Receive();
    Command({0x12, 0, 0x01, 0, 0, 0, 0, 0});
    // The status command is triggered but not yet answered, so this event has to wait even though
    // the mailbox is empty.
    fw.Attach(1, Kind(PartnerKind::TypeCSink));
    EXPECT_FALSE(MailboxAlert());
    platform::AdvanceTime(1000);
    // The reply goes ahead of the waiting event.
    EXPECT_EQ(Receive().Header, (Bytes{0, 9, 0, 0}));
    Command({0x04, 0, 0x03, 0, 0, 0, 0, 0});
    platform::AdvanceTime(1000);
    EXPECT_EQ(Receive().Header, (Bytes{0, 0, 0, 0x20}));
    // The hold counts from the end of the exchange, not from the attach. 19900 us after the last
    // acknowledge the event is still held back; the 200 us that follow bring it to 20100 and past
    // the 20000.
    platform::AdvanceTime(20000 - 100);
    EXPECT_FALSE(MailboxAlert());
    EXPECT_EQ(chip.Reg(1, 0xDE), 0x00);  // its registers change with it
    platform::AdvanceTime(200);
    EXPECT_TRUE(MailboxAlert());
    EXPECT_EQ(chip.Reg(1, 0xDE), 0x21);
    EXPECT_EQ(Receive().Header, (Bytes{0x04, 0, 0, 0}));

    // Without a hold time the event goes in the middle of the exchange.
    fw.SetEventHoldUs(0);
    Command({0x12, 0, 0x02, 0, 0, 0, 0, 0});
    // With the hold at zero the event is presented at once and overtakes the reply that is still
    // waiting for its delay, so a driver has to cope with an event between a command and its
    // reply.
    fw.Detach(1);
    EXPECT_EQ(Receive().Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_EQ(Next().Header, (Bytes{0, 9, 0, 0}));
    // A swap that is never answered does not hold events for ever.
    fw.SetEventHoldUs(20000);
    fw.Attach(1, Kind(PartnerKind::SwapIgnore));
    Next();
    // The partner ignores the swap, so no reply will ever close this exchange. The event posted
    // next must still come out once the timers have run.
    Command({0x0B, 0, 0x82, 0, 0, 0, 0, 0});
    fw.PostPortEvent(1);
    EXPECT_EQ(Next().Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_TRUE(fw.Idle());
}

// With the hold off an event goes as soon as nothing else is presented: between a command and
// its reply, and ahead of that reply when it comes first. Turned on again, events wait again.
TEST_P(FirmwareTest, WithTheHoldOffAPortEventGoesBetweenACommandAndItsReply) {
    fw.Attach(0, Kind(PartnerKind::TypeCSource));
    Receive();
    fw.SetEventHold(false);
    Command({0x12, 0, 0x01, 0, 0, 0, 0, 0});
    fw.Attach(1, Kind(PartnerKind::TypeCSink));
    EXPECT_TRUE(MailboxAlert());
    EXPECT_EQ(chip.Reg(1, 0xDE), 0x21);
    EXPECT_EQ(Receive().Header, (Bytes{0x04, 0, 0, 0}));
    // The reply still answers the command it was asked by: port 0's record, not port 1's.
    Received status = Next();
    EXPECT_EQ(status.Header, (Bytes{0, 9, 0, 0}));
    EXPECT_EQ(status.Data[2], 0x09);  // attached, sinking at default current: port 0's charger
    // An event that happens while a reply is presented comes right after it is acknowledged.
    Command({0x12, 0, 0x02, 0, 0, 0, 0, 0});
    platform::AdvanceTime(1000);
    EXPECT_TRUE(MailboxAlert());
    fw.Detach(0);
    EXPECT_EQ(Receive().Header, (Bytes{0, 9, 0, 0}));
    EXPECT_TRUE(MailboxAlert());
    EXPECT_EQ(Receive().Header, (Bytes{0x02, 0, 0, 0}));

    // On again: the hold time applies as before.
    fw.SetEventHold(true);
    Command({0x12, 0, 0x02, 0, 0, 0, 0, 0});
    fw.Detach(1);
    EXPECT_FALSE(MailboxAlert());
    platform::AdvanceTime(1000);
    EXPECT_EQ(Receive().Header, (Bytes{0, 9, 0, 0}));
    platform::AdvanceTime(20000 - 100);
    EXPECT_FALSE(MailboxAlert());
    platform::AdvanceTime(200);
    EXPECT_EQ(Receive().Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_TRUE(fw.Idle());
}

struct PowerCase {
    const char* Name;
    // The partner also fixes the port's starting role: PowerRole 1 makes the port the source, as
    // the dual-role rows show.
    Partner With;
    // Expected registers 0xDE, 0xF3 and 0xF5. Status bit 5 says the power figures changed, 2 in
    // the low bits means the port sinks and 1 that it sources. Voltage counts in 100 mV, current
    // in 50 mA.
    uint8_t Status, Voltage, Current;
};

TEST_P(FirmwareTest, PortRegistersFollowThePartner) {
    Partner pos2 = Kind(PartnerKind::PdSource);
    // Overrides the choice of the best offer: the port then requests position 2, the 9 V 3 A
    // entry, and reports 90 and 60 instead of 200 and 60.
    pos2.RdoPosition = 2;
    Partner c15 = Kind(PartnerKind::TypeCSource);
    c15.Current = TypeCCurrent::A1_5;
    Partner c3 = Kind(PartnerKind::TypeCSource);
    c3.Current = TypeCCurrent::A3;
    Partner drpSource = Kind(PartnerKind::Drp);
    drpSource.PowerRole = 1;
    Partner custom = Kind(PartnerKind::PdSource);
    // The offers are 10 W and 18 W, and the second is requested: 12000 / 100 = 120 and 1500 / 50 =
    // 30.
    custom.Pdos = {Fixed(5000, 2000), Fixed(12000, 1500)};
    const PowerCase cases[] = {
        {"PD charger, best offer", Kind(PartnerKind::PdSource), 0x22, 200, 60},
        {"PD charger, position 2", pos2, 0x22, 90, 60},
        {"PD charger, own offer picks 12 V 1.5 A", custom, 0x22, 120, 30},
        {"Type-C default", Kind(PartnerKind::TypeCSource), 0x22, 50, 10},
        {"Type-C 1.5 A", c15, 0x22, 50, 30},
        {"Type-C 3 A", c3, 0x22, 50, 60},
        {"PD sink: the port sources its 5 V 1.5 A", Kind(PartnerKind::PdSink), 0x21, 50, 30},
        {"Type-C sink", Kind(PartnerKind::TypeCSink), 0x21, 50, 10},
        {"dual-role, port sinks", Kind(PartnerKind::Drp), 0x22, 200, 60},
        {"dual-role, port sources", drpSource, 0x21, 50, 30},
    };
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fw.Attach(0, c.With);
        Drain();
        EXPECT_EQ(chip.Reg(0, 0xDE), c.Status);
        EXPECT_EQ(chip.Reg(3, 0xF3), c.Voltage);
        EXPECT_EQ(chip.Reg(3, 0xF5), c.Current);
        fw.Detach(0);
        Drain();
        // Only bit 5 is left after a detach: the role bits are gone, and the figures dropping to
        // zero count as a change.
        EXPECT_EQ(chip.Reg(0, 0xDE), 0x20);
        EXPECT_EQ(chip.Reg(3, 0xF3), 0);
        EXPECT_EQ(chip.Reg(3, 0xF5), 0);
    }
    // An event with the figures unchanged leaves status bit 5 clear.
    Write(2, 0x68, {0xFF});
    fw.PostPortEvent(0);
    platform::RunUntilIdle();
    EXPECT_EQ(chip.Alert(), 0x80 | 0x10);
    EXPECT_EQ(chip.Reg(0, 0xDE), 0x00);
    fw.Attach(1, Kind(PartnerKind::TypeCSource));
    Drain();
    fw.PostPortEvent(1);
    platform::RunUntilIdle();
    // The port still sinks, hence 2, but the same figures as before leave bit 5 clear; the first
    // event after an attach gave 0x22.
    EXPECT_EQ(chip.Reg(1, 0xDE), 0x02);
}

// ---- Status records ----------------------------------------------------------------------------

struct StatusCase {
    const char* Name;
    std::optional<Partner> With;  // none: nothing attached
    // Byte 0 asks the driver to read lists, 0x02 for the partner's and 0x20 for the port's own. In
    // byte 2 bit 3 means attached, bit 4 that the port sources, and the low three bits are a code.
    // Byte 3 is 0x20 for host and 0x40 for device. Bytes 4 to 7 are the request object, lowest
    // byte first.
    Bytes Record;
};

TEST_P(FirmwareTest, StatusRecordIsBuiltFromThePortState) {
    Partner host = Kind(PartnerKind::PdSource);
    // DataRole describes the port's side, not the partner's: 0 makes the port the host, which
    // shows as 0x20 in byte 3 of the record, and 1 makes it the device, 0x40.
    host.DataRole = 0;
    host.RdoPosition = 2;
    Partner c15 = Kind(PartnerKind::TypeCSource);
    c15.Current = TypeCCurrent::A1_5;
    Partner c3 = Kind(PartnerKind::TypeCSource);
    c3.Current = TypeCCurrent::A3;
    Partner drpSource = Kind(PartnerKind::Drp);
    drpSource.PowerRole = 1;
    drpSource.DataRole = 1;
    // 20 V 3 A at position 4; 9 V 3 A at position 2; the port's own 5 V 1.5 A at position 1.
    const Bytes rdo4 = Le(0x4304B12C), rdo2 = Le(0x2304B12C), own1 = Le(0x13025896);
    // A request object has the position from bit 28 up and the current twice, in units of 10 mA.
    // 0x4304B12C is position 4 with 300 in both fields, so 3 A; 0x13025896 is position 1 with 150,
    // so 1.5 A. Position 10 needs all four upper bits, hence the leading A in the many-PDOs row.
    const StatusCase cases[] = {
        {"nothing attached", std::nullopt, Bytes(9, 0)},
        {"PD charger", Kind(PartnerKind::PdSource), Cat({{0x42, 0x08, 0x0B, 0x40}, rdo4, {0}})},
        {"PD charger, position 2, port is host", host, Cat({{0x42, 0x08, 0x0B, 0x20}, rdo2, {0}})},
        {"Type-C default", Kind(PartnerKind::TypeCSource), {0x00, 0x08, 0x09, 0x40, 0, 0, 0, 0, 0}},
        {"Type-C 1.5 A", c15, {0x00, 0x08, 0x0C, 0x40, 0, 0, 0, 0, 0}},
        {"Type-C 3 A", c3, {0x00, 0x08, 0x0D, 0x40, 0, 0, 0, 0, 0}},
        {"PD sink", Kind(PartnerKind::PdSink), Cat({{0x60, 0x08, 0x1B, 0x20}, own1, {0}})},
        {"Type-C sink", Kind(PartnerKind::TypeCSink), {0x00, 0x08, 0x19, 0x20, 0, 0, 0, 0, 0}},
        {"dual-role, port sinks", Kind(PartnerKind::Drp), Cat({{0x42, 0x08, 0x0B, 0x40}, rdo4, {0}})},
        {"dual-role, port sources as device", drpSource, Cat({{0x60, 0x08, 0x1B, 0x40}, own1, {0}})},
        {"many PDOs: 18.5 V 3 A at position 10", Kind(PartnerKind::ManyPdos),
         Cat({{0x42, 0x08, 0x0B, 0x40}, Le(0xA304B12C), {0}})},
        {"wrong length", Kind(PartnerKind::BadStatus), Cat({{0x42, 0x08, 0x0B, 0x40}, rdo4})},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Without a partner the attach is skipped and the port stays as the fixture made it, which
        // is why the detached row can only be tested before or after complete attach and detach
        // rounds.
        if (c.With) fw.Attach(1, *c.With);
        Drain();
        Received r = Status(1);
        EXPECT_EQ(r.Header, (Bytes{0, static_cast<uint8_t>(c.Record.size()), 0, 0}));
        EXPECT_EQ(r.Data, c.Record);
        // The capability lists are announced once.
        if (c.With) {
            Received again = Status(1);
            ASSERT_EQ(again.Data.size(), c.Record.size());
            // The second read must differ only in the list requests: 0x42 and 0x60 both become
            // 0x40, while records that asked for nothing stay at 0x00.
            EXPECT_EQ(again.Data[0], c.Record[0] & ~0x22);
            fw.Detach(1);
            Drain();
        }
    }
    ASSERT_FALSE(fw.Events().empty());
    EXPECT_EQ(fw.Events().back().What, FirmwareEvent::Kind::Record);
}

TEST_P(FirmwareTest, CapsChangeAnnouncesTheListAgainWithAPortEvent) {
    fw.Attach(0, Kind(PartnerKind::PdSource));
    Drain();
    // Uses up the announcement that comes with the attach, so that a list request seen later can
    // only stem from SetCaps.
    Status(0);
    // The second argument selects the list: false replaces the partner's, true the port's own.
    // Both positions are offers of the partner here, 15 W and 18 W, and the contract moves to the
    // second: 9 V gives 90 and 2 A gives 40.
    fw.SetCaps(0, false, {Fixed(5000, 3000), Fixed(9000, 2000)});
    Received event = Next();
    EXPECT_EQ(event.Header, (Bytes{0x02, 0, 0, 0}));
    EXPECT_EQ(chip.Reg(3, 0xF3), 90);
    EXPECT_EQ(chip.Reg(3, 0xF5), 40);
    // 9 V 2 A at position 2 is the better offer now.
    EXPECT_EQ(Status(0).Data, Cat({{0x42, 0x08, 0x0B, 0x40}, Le(0x230320C8), {0}}));
    fw.SetCaps(0, true, {Fixed(5000, 3000)});
    Next();
    // 0x40 plus 0x20, the request to read the port's own list. The partner's list was announced by
    // the previous status read and is not asked for again.
    EXPECT_EQ(Status(0).Data[0], 0x60);
    EXPECT_EQ(fw.Port(0).OwnPdos, (std::vector<uint32_t>{Fixed(5000, 3000)}));
    // Not attached: stored, nothing posted.
    fw.SetCaps(1, true, {Fixed(5000, 900)});
    platform::RunUntilIdle();
    EXPECT_FALSE(MailboxAlert());
    EXPECT_EQ(fw.Port(1).OwnPdos, (std::vector<uint32_t>{Fixed(5000, 900)}));
}

// ---- Capability lists --------------------------------------------------------------------------

struct PdosCase {
    const char* Name;
    PartnerKind Kind;
    // Selects bit 7 of command byte 2: set reads the partner's list, clear the port's own.
    bool PartnerList;
    uint8_t Index;
    Bytes Data;
};

TEST_P(FirmwareTest, GetPdosAnswersUpToFourEntriesFromTheIndex) {
    // Five entries are one more than a reply carries, so a driver needs a second read from index
    // 4, and a list that ended exactly there would need index 5 to find the end.
    const std::vector<uint32_t> five = {Fixed(5000, 3000), Fixed(9000, 3000), Fixed(12000, 3000), Fixed(15000, 3000),
                                        Fixed(20000, 2250)};
    const PdosCase cases[] = {
        {"first four", PartnerKind::PdSource, true, 0, Cat({Le(five[0]), Le(five[1]), Le(five[2]), Le(five[3])})},
        {"the rest", PartnerKind::PdSource, true, 4, Le(five[4])},
        {"already at the end", PartnerKind::PdSource, true, 5, Bytes(4, 0)},
        {"the port's own list", PartnerKind::PdSource, false, 0, Le(Fixed(5000, 1500))},
        {"the port's own list at its end", PartnerKind::PdSource, false, 1, Bytes(4, 0)},
        {"more than seven entries", PartnerKind::ManyPdos, true, 8, Cat({Le(Fixed(17000, 3000)), Le(Fixed(18500, 3000))})},
    };
    for (const PdosCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Partner p = Kind(c.Kind);
        if (c.Kind == PartnerKind::PdSource) p.Pdos = five;
        fw.Attach(0, p);
        Drain();
        // The port number stays in the low bits, so 0x81 is the partner's list of port 0 and 0x01
        // the port's own. Index 8 of the ten-entry list returns entries 9 and 10, counted from
        // one.
        Received r = Exchange({0x10, 0, static_cast<uint8_t>(c.PartnerList ? 0x81 : 0x01), c.Index, 7, 0, 0, 0});
        EXPECT_EQ(r.Header, (Bytes{0, static_cast<uint8_t>(c.Data.size()), 0, 0}));
        EXPECT_EQ(r.Data, c.Data);
    }
}

TEST_P(FirmwareTest, LongRecordAnnouncesMoreThanTheDriverHolds) {
    fw.Attach(0, Kind(PartnerKind::LongRecord));
    Drain();
    Received r = Exchange({0x10, 0, 0x81, 0, 7, 0, 0, 0});
    // A regular reply holds at most four entries, 16 bytes, so both lengths announce more than
    // that. Only the first entry is compared below; what the remaining bytes contain is left open.
    const uint8_t announced = GetParam() == 0xAB ? 36 : 20;
    EXPECT_EQ(r.Header, (Bytes{0, announced, 0, 0}));
    EXPECT_EQ(Bytes(r.Data.begin(), r.Data.begin() + 4), Le(Fixed(5000, 3000)));
}

// ---- Close, PD status and the change flag ------------------------------------------------------

TEST_P(FirmwareTest, PdStatusChangeIsCarriedByTheCloseReplyUntilRead) {
    fw.Attach(1, Kind(PartnerKind::PdSource));
    Drain();
    EXPECT_EQ(Status(1).Header, (Bytes{0, 9, 0, 0}));
    // The close reply without a PD status change, as the baseline for the flag: 0x20 alone here,
    // 0x60 once 0x40 is added to it.
    EXPECT_EQ(Close().Header, (Bytes{0, 0, 0, 0x20}));

    fw.SetPdFailed(1, true);
    EXPECT_TRUE(fw.Port(1).PdFailed);
    EXPECT_EQ(Next().Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_EQ(Status(1).Header, (Bytes{0, 9, 0, 0}));  // the record keeps its data
    EXPECT_EQ(Close().Header, (Bytes{0, 0, 0, 0x60}));
    EXPECT_EQ(Close().Header, (Bytes{0, 0, 0, 0x60}));  // until read
    // Reading the PD status is what clears the change flag. The close replies before it repeat
    // 0x60 without using it up, and the one after it is back at 0x20.
    Received pd = Exchange({0x13, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(pd.Header, (Bytes{0, 1, 0, 0}));
    EXPECT_EQ(pd.Data, (Bytes{0x40}));
    EXPECT_EQ(Close().Header, (Bytes{0, 0, 0, 0x20}));

    // The same value again is no change.
    fw.SetPdFailed(1, true);
    platform::RunUntilIdle();
    EXPECT_FALSE(MailboxAlert());
    // Recovering from the failure is a change as well: it raises the flag again although the value
    // read afterwards is zero.
    fw.SetPdFailed(1, false);
    Next();
    Status(1);
    EXPECT_EQ(Close().Header, (Bytes{0, 0, 0, 0x60}));
    EXPECT_EQ(Exchange({0x13, 0, 0, 0, 0, 0, 0, 0}).Data, (Bytes{0x00}));
}

// Which replies carry the change: with Close only the closing command's, with Any every reply
// of an exchange about the changed port (a status record, a list, a swap's answer), until the
// PD status has been read. An exchange about the other port carries nothing.
struct PdFlagCase {
    const char* Name;
    sim::PdStatusFlag Flag;
    Bytes Command;
    uint8_t Byte3;  // of the reply to it, right after the change of port 1
};

TEST_P(FirmwareTest, PdStatusChangeFlagsTheRepliesThePolicyNames) {
    using sim::PdStatusFlag;
    const Bytes status1 = {0x12, 0, 0x02, 0, 0, 0, 0, 0}, status0 = {0x12, 0, 0x01, 0, 0, 0, 0, 0};
    const Bytes partner1 = {0x10, 0, 0x82, 0, 7, 0, 0, 0}, swap1 = {0x09, 0, 0x02, 1, 0, 0, 0, 0};
    const PdFlagCase cases[] = {
        {"close: a status record", PdStatusFlag::Close, status1, 0x00},
        {"close: a list", PdStatusFlag::Close, partner1, 0x00},
        {"any: a status record", PdStatusFlag::Any, status1, 0x40},
        {"any: a list", PdStatusFlag::Any, partner1, 0x40},
        {"any: a swap's answer", PdStatusFlag::Any, swap1, 0x40},
        {"any: the other port's status", PdStatusFlag::Any, status0, 0x00},
    };
    fw.Attach(0, Kind(PartnerKind::PdSource));
    fw.Attach(1, Kind(PartnerKind::PdSource));
    Drain();
    bool failed = false;
    for (const PdFlagCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fw.SetPdStatusFlag(c.Flag);
        failed = !failed;
        fw.SetPdFailed(1, failed);
        EXPECT_EQ(Next().Header, (Bytes{0x04, 0, 0, 0}));
        platform::RunUntilIdle();
        Received r = Exchange(c.Command);
        EXPECT_EQ(r.Header[3], c.Byte3);
        Drain();  // a swap's port event
        // The closing command's reply carries it either way, until the status of port 1 is read.
        Status(1);
        EXPECT_EQ(Close().Header[3], 0x60);
        Received pd = Exchange({0x13, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(pd.Header, (Bytes{0, 1, 0, 0}));
        EXPECT_EQ(pd.Data, (Bytes{static_cast<uint8_t>(failed ? 0x40 : 0x00)}));
        EXPECT_EQ(Status(1).Header[3], 0x00);
        EXPECT_EQ(Close().Header[3], 0x20);
    }
}

// An ignored command is taken and never answered; the commands after it are answered as ever.
// A late one is answered after its own time, and the replies after it wait behind it.
TEST_P(FirmwareTest, AnIgnoredCommandGetsNoReplyAndALateOneKeepsTheOrder) {
    fw.Attach(0, Kind(PartnerKind::PdSource));
    Drain();
    fw.SetIgnoredCommand(0x12);
    Command({0x12, 0, 0x01, 0, 0, 0, 0, 0});
    platform::RunUntilIdle();
    EXPECT_FALSE(MailboxAlert());
    EXPECT_TRUE(fw.Idle());
    EXPECT_EQ(Close().Header, (Bytes{0, 0, 0, 0x20}));
    fw.SetIgnoredCommand(std::nullopt);
    EXPECT_EQ(Status(0).Header, (Bytes{0, 9, 0, 0}));

    // The times from each command's trigger to the reply that answers it.
    auto delays = [&] {
        std::vector<uint64_t> commands, out;
        for (const FirmwareEvent& e : fw.Events()) {
            if (e.What == FirmwareEvent::Kind::Command) commands.push_back(e.TimeUs);
            if (e.What == FirmwareEvent::Kind::Record && out.size() < commands.size())
                out.push_back(e.TimeUs - commands[out.size()]);
        }
        fw.ClearEvents();
        return out;
    };
    fw.SetLateCommand(0x12, 50000);
    fw.ClearEvents();
    Command({0x12, 0, 0x01, 0, 0, 0, 0, 0});
    Command({0x04, 0, 0x03, 0, 0, 0, 0, 0});
    platform::AdvanceTime(45000);
    EXPECT_FALSE(MailboxAlert()) << "the closing command's reply waits behind the late one";
    platform::AdvanceTime(5000);
    EXPECT_EQ(Receive().Header, (Bytes{0, 9, 0, 0}));
    EXPECT_EQ(Next().Header, (Bytes{0, 0, 0, 0x20}));
    std::vector<uint64_t> late = delays();
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0], 50000u);
    EXPECT_GT(late[1], 45000u);
    // Other codes keep the reply delay; none puts the code back.
    Close();
    fw.SetLateCommand(std::nullopt, 0);
    Status(0);
    EXPECT_EQ(delays(), (std::vector<uint64_t>{1000, 1000}));
    EXPECT_TRUE(fw.Idle());
}

TEST_P(FirmwareTest, RepliesComeAfterTheDelayInTheOrderOfTheTriggers) {
    fw.SetReplyDelayUs(5000);
    fw.Attach(0, Kind(PartnerKind::TypeCSource));
    Receive();
    const uint64_t start = platform::NowUs();
    Command({0x12, 0, 0x01, 0, 0, 0, 0, 0});
    // Sent before the first reply is out, so two replies are in flight together. Their order must
    // follow the triggers, not whichever timer happens to run first.
    Command({0x04, 0, 0x03, 0, 0, 0, 0, 0});
    EXPECT_FALSE(MailboxAlert());
    EXPECT_FALSE(fw.Idle());
    // Only 0x01 triggers: bring-up writes 0x02 to the same register.
    Write(Box().HeaderTarget, Box().Trigger, {0x02});
    platform::RunUntilIdle();
    std::vector<const FirmwareEvent*> records;
    for (const FirmwareEvent& e : fw.Events())
        if (e.What == FirmwareEvent::Kind::Record && e.Bytes[0] == 0) records.push_back(&e);
    // Replies are the records whose first byte is zero; the port event of the attach has 0x02
    // there and is filtered out. Records are logged when presented, so the second reply is missing
    // until the first is acknowledged.
    ASSERT_EQ(records.size(), 1u);  // the second waits behind the first
    EXPECT_GE(records[0]->TimeUs, start + 5000);
    EXPECT_EQ(Receive().Header, (Bytes{0, 9, 0, 0}));
    EXPECT_EQ(Receive().Header, (Bytes{0, 0, 0, 0x20}));
    EXPECT_FALSE(MailboxAlert());
    size_t commands = 0;
    for (const FirmwareEvent& e : fw.Events())
        if (e.What == FirmwareEvent::Kind::Command) ++commands;
    EXPECT_EQ(commands, 2u);
    EXPECT_TRUE(fw.Idle());
}

TEST_P(FirmwareTest, CommandsNamingNoPortOrUnknownGetAnEmptyReply) {
    fw.Attach(0, Kind(PartnerKind::PdSource));
    Drain();
    // 0x03 sets both port numbers and 0x80 leaves none once bit 7 is taken off, so neither names a
    // single port. The firmware still answers, with an empty reply, so the driver is not left
    // waiting.
    EXPECT_EQ(Exchange({0x12, 0, 0x03, 0, 0, 0, 0, 0}).Header, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Exchange({0x10, 0, 0x80, 0, 7, 0, 0, 0}).Header, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Exchange({0x55, 0, 0x01, 0, 0, 0, 0, 0}).Header, (Bytes{0, 0, 0, 0}));
    // Bit 7 of byte 2 is no part of the port: a status read of port 0 with it set.
    EXPECT_EQ(Exchange({0x12, 0, 0x81, 0, 0, 0, 0, 0}).Header, (Bytes{0, 9, 0, 0}));
}

// ---- Swaps -------------------------------------------------------------------------------------

struct SwapCase {
    const char* Name;
    Partner With;
    SwapPolicy Policy;
    Bytes Command;
    // An accepted swap gives an empty reply followed by a port event, a refused one a single reply
    // with the data byte 0x01, and an ignored one no record at all, which is an empty list here.
    std::vector<Bytes> Headers;  // records after the swap command
    uint8_t PowerRole, DataRole;  // the port afterwards
    uint8_t StatusByte2, StatusByte3;  // of the status record read afterwards
};

TEST_P(FirmwareTest, SwapsFollowThePartnerAndThePolicy) {
    Partner drp = Kind(PartnerKind::Drp);
    // Bit 7 of byte 2 asks for device or source, while byte 3 set to 1 asks for host or sink. With
    // neither present the command names no role and is refused, as the last row checks.
    const Bytes toDevice = {0x09, 0, 0x81, 0, 0, 0, 0, 0}, toHost = {0x09, 0, 0x01, 1, 0, 0, 0, 0};
    const Bytes toSource = {0x0B, 0, 0x81, 0, 0, 0, 0, 0}, toSink = {0x0B, 0, 0x01, 1, 0, 0, 0, 0};
    const Bytes accepted0 = {0, 0, 0, 0}, event0 = {0x02, 0, 0, 0}, refused = {0, 1, 0, 0};
    const SwapCase cases[] = {
        {"data swap with a PD charger", Kind(PartnerKind::PdSource), SwapPolicy::Accept, toHost, {accepted0, event0}, 0, 0, 0x0B, 0x20},
        {"data swap to the role it has", Kind(PartnerKind::PdSource), SwapPolicy::Accept, toDevice, {accepted0, event0}, 0, 1, 0x0B, 0x40},
        {"power swap with a dual-role partner", drp, SwapPolicy::Accept, toSource, {accepted0, event0}, 1, 1, 0x1B, 0x40},
        {"power swap with a charger that cannot sink", Kind(PartnerKind::PdSource), SwapPolicy::Accept, toSource, {refused}, 0, 1, 0x0B, 0x40},
        {"data swap with a Type-C-only partner", Kind(PartnerKind::TypeCSource), SwapPolicy::Accept, toHost, {refused}, 0, 1, 0x09, 0x40},
        {"policy reject", drp, SwapPolicy::Reject, toSource, {refused}, 0, 1, 0x0B, 0x40},
        {"policy ignore", drp, SwapPolicy::Ignore, toSource, {}, 0, 1, 0x0B, 0x40},
        {"a partner that rejects", Kind(PartnerKind::SwapReject), SwapPolicy::Accept, toHost, {refused}, 0, 1, 0x0B, 0x40},
        {"a partner that never answers", Kind(PartnerKind::SwapIgnore), SwapPolicy::Accept, toSource, {}, 0, 1, 0x0B, 0x40},
        {"a swap naming no role", drp, SwapPolicy::Accept, {0x09, 0, 0x01, 0, 0, 0, 0, 0}, {refused}, 0, 1, 0x0B, 0x40},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fw.SetSwapPolicy(c.Policy);
        fw.Attach(0, c.With);
        Drain();
        // Takes the list announcement of the attach. After it a first byte of 0x60 in the later
        // status record can only mean that the swap itself announced the port's own list.
        Status(0);
        const uint8_t voltage = chip.Reg(3, 0xF3);
        Command(c.Command);
        std::vector<Received> got = Drain();
        // Compares the number of records before indexing them. For the ignored swaps this is the
        // real check: nothing may arrive even after all timers have run.
        ASSERT_EQ(got.size(), c.Headers.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Header, c.Headers[i]);
        if (c.Headers == std::vector<Bytes>{refused}) {
            EXPECT_EQ(got[0].Data, (Bytes{0x01}));
        }
        EXPECT_EQ(fw.Port(0).PowerRole, c.PowerRole);
        EXPECT_EQ(fw.Port(0).DataRole, c.DataRole);
        Received status = Status(0);
        // The record must agree with the port state whether or not the swap went through: refused
        // and ignored swaps leave both bytes as they were.
        EXPECT_EQ(status.Data[2], c.StatusByte2);
        EXPECT_EQ(status.Data[3], c.StatusByte3);
        if (c.PowerRole == 1) {
            // The port now sources its own 5 V 1.5 A and announces its own list.
            EXPECT_EQ(status.Data[0], 0x60);
            EXPECT_EQ(chip.Reg(0, 0xDE), 0x21);
            EXPECT_EQ(chip.Reg(3, 0xF3), 50);
            EXPECT_NE(voltage, 50);
        }
        fw.Detach(0);
        Drain();
        // Holds for the ignored swaps too, so an unanswered command must leave nothing pending
        // behind.
        EXPECT_TRUE(fw.Idle());
    }
    // Nothing attached: refused.
    fw.SetSwapPolicy(SwapPolicy::Accept);
    // The policy would accept and the command is well formed, so the missing partner is the only
    // ground left for the refusal.
    Command(toHost);
    std::vector<Received> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header, refused);
}

TEST_P(FirmwareTest, AcceptedPowerSwapAnnouncesTheNewList) {
    fw.Attach(1, Kind(PartnerKind::Drp));
    Drain();
    EXPECT_EQ(Status(1).Data[0], 0x42);
    Command({0x0B, 0, 0x82, 0, 0, 0, 0, 0});
    std::vector<Received> got = Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_EQ(Status(1).Data, Cat({{0x60, 0x08, 0x1B, 0x40}, Le(0x13025896), {0}}));
    // Swaps back to sink. The partner's list was already announced before the first swap, yet byte
    // 0 is 0x42 again, so a change of role renews the announcement even for a list that was read
    // before.
    Command({0x0B, 0, 0x02, 1, 0, 0, 0, 0});
    Drain();
    EXPECT_EQ(Status(1).Data, Cat({{0x42, 0x08, 0x0B, 0x40}, Le(0x4304B12C), {0}}));
}

// ---- Messages ----------------------------------------------------------------------------------

struct MessageCase {
    const char* Name;
    uint8_t Port, Type;
    Bytes Data;
    int ChecksumError;
    bool ChecksumOk;
    // Expected charge-enable state per port after the message; nullopt means the firmware has
    // taken no such message for that port, which is different from one that disabled charging.
    std::optional<bool> Enabled0, Enabled1;
};

TEST_P(FirmwareTest, DoorbellTakesTheFrameChecksItAndClearsTheLengthByteLater) {
    const MessageCase cases[] = {
        {"enable port 1", 1, 1, {0x01}, 0, true, std::nullopt, true},
        {"disable port 0", 0, 1, {0x00}, 0, true, false, std::nullopt},
        {"bad checksum changes nothing", 0, 1, {0x01}, 1, false, std::nullopt, std::nullopt},
        {"type 2 is taken and not charge enable", 1, 2, {0x01}, 0, true, std::nullopt, std::nullopt},
        {"port byte 2 is refused", 2, 1, {0x01}, 0, true, std::nullopt, std::nullopt},
        {"unknown type is refused", 0, 5, {0x01}, 0, true, std::nullopt, std::nullopt},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.Name);
        platform::Reset(platform::RunMode::Deterministic);
        sim::Chip local(ConfigFor(GetParam()));
        Firmware f(local);
        std::vector<FirmwareEvent> shown;
        f.SetListener([&](const FirmwareEvent& e) { shown.push_back(e); });
        // Each case on a fresh chip and firmware, so that no earlier message is remembered.
        uint8_t sum = static_cast<uint8_t>(c.Data.size() + 2 + c.Type + c.Port);
        for (uint8_t b : c.Data) sum = static_cast<uint8_t>(sum + b);
        auto put = [&](uint8_t reg, Bytes d) {
            // Builds the frame by hand because the fixture's Message helper writes to the
            // fixture's own chip, not to the local one.
            d.insert(d.begin(), reg);
            local.Connection(Box().MessageTarget).Write(d);
        };
        const uint8_t base = Box().MessageBase;
        put(base + 1, {c.Type});
        put(base + 2, {c.Port});
        put(base + 3, c.Data);
        put(static_cast<uint8_t>(base + 3 + c.Data.size()), {static_cast<uint8_t>(256 - sum + c.ChecksumError)});
        const uint64_t rung = platform::NowUs();
        put(base, {static_cast<uint8_t>(c.Data.size() + 2)});
        // The message is taken and reported during the write of the length byte, before any timer
        // runs. A frame with a bad checksum, a foreign port or an unknown type is reported too;
        // only its effect on the port is withheld.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].What, FirmwareEvent::Kind::Message);
        EXPECT_EQ(shown[0].Port, c.Port);
        EXPECT_EQ(shown[0].Type, c.Type);
        EXPECT_EQ(shown[0].Bytes, c.Data);
        EXPECT_EQ(shown[0].ChecksumOk, c.ChecksumOk);
        EXPECT_EQ(f.Port(0).ChargeEnabled, c.Enabled0);
        EXPECT_EQ(f.Port(1).ChargeEnabled, c.Enabled1);
        // The length byte stays in the buffer while the firmware counts as busy. It is cleared by
        // a timer, at the earliest 500 us after the doorbell was rung, and until then Idle is
        // false.
        EXPECT_EQ(local.Reg(Box().MessageTarget, base), c.Data.size() + 2);
        EXPECT_FALSE(f.Idle());
        platform::RunUntilIdle();
        EXPECT_EQ(local.Reg(Box().MessageTarget, base), 0);
        EXPECT_GE(platform::NowUs(), rung + 500);
        EXPECT_TRUE(f.Idle());
        // The listener refers to shown, which is declared after f and therefore destroyed first,
        // so it is taken off before the scope ends.
        f.SetListener(nullptr);
    }
}

TEST_P(FirmwareTest, ChargeEnableFramesOfTheDriverAreRecordedPerPort) {
    // The second message follows without waiting for the doorbell to clear. Both still count,
    // because each frame is taken as soon as its length byte is written.
    Message(1, 1, {0x01});
    Message(0, 1, {0x00});
    EXPECT_EQ(fw.Port(1).ChargeEnabled, std::optional<bool>(true));
    EXPECT_EQ(fw.Port(0).ChargeEnabled, std::optional<bool>(false));
    // The last frame (port 0, enable 0) carries checksum 0xFC: its five bytes add up to 0.
    EXPECT_EQ(chip.Reg(Box().MessageTarget, static_cast<uint8_t>(Box().MessageBase + 3)), 0x00);
    EXPECT_EQ(chip.Reg(Box().MessageTarget, static_cast<uint8_t>(Box().MessageBase + 4)), 0xFC);
    platform::RunUntilIdle();
    EXPECT_EQ(Doorbell(), 0);
    // An attach forgets the last charge-enable message.
    fw.Attach(1, Kind(PartnerKind::PdSource));
    EXPECT_FALSE(fw.Port(1).ChargeEnabled.has_value());
}

TEST_P(FirmwareTest, BusyDoorbellReadsNonZeroForThatManyPolls) {
    for (uint32_t polls : {1u, 3u, 6u}) {
        SCOPED_TRACE(polls);
        // Makes the next reads of the length byte return non-zero and only then zero, so a
        // driver's polling loop can be tested for an exact number of rounds without moving the
        // clock.
        fw.SetDoorbellBusy(polls);
        EXPECT_FALSE(fw.Idle());
        for (uint32_t i = 0; i < polls; ++i) EXPECT_NE(Doorbell(), 0) << "poll " << i;
        EXPECT_EQ(Doorbell(), 0);
        EXPECT_TRUE(fw.Idle());
    }
    // Busy after a message: the length byte stays past the delay until the polls are done.
    Message(0, 1, {0x01});
    // Set while the length byte is still in place, so both conditions apply: the timers run out
    // first, and the byte keeps its value 3 for two more polls.
    fw.SetDoorbellBusy(2);
    platform::RunUntilIdle();
    EXPECT_EQ(Doorbell(), 3);
    EXPECT_EQ(Doorbell(), 3);
    EXPECT_EQ(Doorbell(), 0);
    // Reads of other registers of the buffer are no polls.
    fw.SetDoorbellBusy(1);
    Read(Box().MessageTarget, static_cast<uint8_t>(Box().MessageBase + 1), 2);
    EXPECT_NE(Doorbell(), 0);
    EXPECT_EQ(Doorbell(), 0);
    fw.SetDoorbellBusy(4);
    // A zero count cancels the four polls just set, so the very next read is already zero.
    fw.SetDoorbellBusy(0);
    EXPECT_EQ(Doorbell(), 0);
}

// ---- Manual mode, restarts, idleness -----------------------------------------------------------

TEST_P(FirmwareTest, ManualModePresentsOnlyInjectedRecords) {
    fw.SetManual(true);
    fw.Attach(1, Kind(PartnerKind::PdSource));
    // The registers follow the partner; no record.
    EXPECT_EQ(chip.Alert(), 0x20);
    EXPECT_EQ(chip.Reg(1, 0xDE), 0x22);
    EXPECT_TRUE(fw.Port(1).Attached);
    // The command is logged but not answered, and the firmware counts as idle afterwards, so a
    // test that scripts the replies itself can still wait for idleness.
    Command({0x12, 0, 0x02, 0, 0, 0, 0, 0});
    platform::RunUntilIdle();
    EXPECT_FALSE(MailboxAlert());
    EXPECT_TRUE(fw.Idle());
    ASSERT_EQ(fw.Events().size(), 1u);
    EXPECT_EQ(fw.Events()[0].What, FirmwareEvent::Kind::Command);
    EXPECT_EQ(fw.Events()[0].Bytes, (Bytes{0x12, 0, 0x02, 0, 0, 0, 0, 0}));

    fw.InjectRecord({0, 9, 0, 0x40}, {0, 0, 0x0D, 0, 1, 2, 3, 4, 5});
    // Queued behind the first injected record, and presented only when that one is acknowledged.
    // Injected headers and data arrive exactly as given.
    fw.InjectRecord({0x05, 0, 0, 0}, {});
    Received first = Receive();
    EXPECT_EQ(first.Header, (Bytes{0, 9, 0, 0x40}));
    EXPECT_EQ(first.Data, (Bytes{0, 0, 0x0D, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Receive().Header, (Bytes{0x05, 0, 0, 0}));
    EXPECT_FALSE(MailboxAlert());
    fw.Detach(1);
    EXPECT_FALSE(MailboxAlert());

    // Back to automatic: commands are answered again.
    fw.SetManual(false);
    // Nine zero bytes because the partner was detached in the meantime. It also shows that the
    // attach and detach of manual mode left no event behind: Status returns the first record it
    // finds, and that is the reply.
    EXPECT_EQ(Status(1).Data, Bytes(9, 0));
}

TEST_P(FirmwareTest, InjectedRecordsQueueBehindTheFirmwaresOwn) {
    fw.Attach(0, Kind(PartnerKind::TypeCSink));
    fw.InjectRecord({0, 3, 0, 0}, {7, 8, 9});
    EXPECT_EQ(Receive().Header, (Bytes{0x02, 0, 0, 0}));
    Received injected = Receive();
    EXPECT_EQ(injected.Header, (Bytes{0, 3, 0, 0}));
    EXPECT_EQ(injected.Data, (Bytes{7, 8, 9}));
}

TEST_P(FirmwareTest, RestartForgetsTheQueueAndRepliesInFlight) {
    fw.Attach(0, Kind(PartnerKind::PdSource));
    fw.Attach(1, Kind(PartnerKind::PdSource));
    // By now one event is presented, a second one waits and a reply is scheduled; the message
    // below adds a pending doorbell. The restart has to drop all four.
    Command({0x12, 0, 0x01, 0, 0, 0, 0, 0});
    Message(0, 1, {1});
    EXPECT_FALSE(fw.Idle());
    fw.Restart();
    EXPECT_EQ(Doorbell(), 0);
    // Clears every alert bit and acknowledges a record that no longer exists, so any alert seen
    // after the timers ran would come from something that survived the restart.
    Write(2, 0x68, {0xFF});
    Write(Box().HeaderTarget, Box().Ack, {0x00});
    platform::RunUntilIdle();
    EXPECT_FALSE(MailboxAlert());
    EXPECT_TRUE(fw.Idle());
    // The world stays as it was; the firmware answers again.
    EXPECT_TRUE(fw.Port(1).Attached);
    // A restart posts no event by itself, so the test asks for one to see that the firmware
    // answers again and still reports the attached partner.
    fw.PostPortEvent(1);
    EXPECT_EQ(Next().Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_EQ(Status(1).Data[2], 0x0B);
}

// A restarted firmware negotiates the contract afresh: its next status record asks for the
// partner's list again, so a driver that reset its ports at the power-down reports it anew.
TEST_P(FirmwareTest, RestartAnnouncesTheListsOfAttachedPartnersAgain) {
    fw.Attach(1, Kind(PartnerKind::PdSource));
    EXPECT_EQ(Next().Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_EQ(Status(1).Data[0], 0x42);
    EXPECT_EQ(Status(1).Data[0], 0x40) << "announced once";
    fw.Restart();
    fw.PostPortEvent(1);
    EXPECT_EQ(Next().Header, (Bytes{0x04, 0, 0, 0}));
    EXPECT_EQ(Status(1).Data[0], 0x42);
}

TEST_P(FirmwareTest, IdleOnlyWithNothingQueuedWaitingOrScheduled) {
    EXPECT_TRUE(fw.Idle());
    // Each step leaves exactly one thing open: first a presented record, then a scheduled reply,
    // then that reply presented. Acknowledging the record is what makes the firmware idle again,
    // not reading it.
    fw.Attach(0, Kind(PartnerKind::TypeCSource));
    EXPECT_FALSE(fw.Idle());  // presented
    Receive();
    EXPECT_TRUE(fw.Idle());
    Command({0x04, 0, 0x03, 0, 0, 0, 0, 0});
    EXPECT_FALSE(fw.Idle());  // reply scheduled
    platform::RunUntilIdle();
    EXPECT_FALSE(fw.Idle());  // reply presented
    Receive();
    EXPECT_TRUE(fw.Idle());
}

TEST_P(FirmwareTest, ListenerSeesEveryEventInOrder) {
    std::vector<FirmwareEvent> shown;
    fw.SetListener([&](const FirmwareEvent& e) {
        // Called outside the firmware's lock: the firmware may be asked from here.
        (void)fw.Idle();
        shown.push_back(e);
    });
    fw.Attach(0, Kind(PartnerKind::TypeCSource));
    Receive();
    Status(0);
    // The record with the status reply was presented during the timers of Status; this message is
    // taken within the call, so all four events have been reported by the time they are counted.
    Message(0, 1, {1});
    ASSERT_EQ(shown.size(), 4u);
    ASSERT_EQ(fw.Events().size(), 4u);
    const FirmwareEvent::Kind order[] = {FirmwareEvent::Kind::Record, FirmwareEvent::Kind::Command,
                                         FirmwareEvent::Kind::Record, FirmwareEvent::Kind::Message};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(shown[i].What, order[i]);
        EXPECT_EQ(shown[i].Bytes, fw.Events()[i].Bytes);
        EXPECT_EQ(shown[i].TimeUs, fw.Events()[i].TimeUs);
    }
    EXPECT_EQ(shown[2].Data.size(), 9u);
    // Needed before shown goes out of scope, since fw lives on in the fixture. The detach that
    // follows would otherwise add a fifth event.
    fw.SetListener(nullptr);
    fw.Detach(0);
    EXPECT_EQ(shown.size(), 4u);
}

TEST_P(FirmwareTest, AnUnknownVariantServesNothing) {
    // Neither mailbox layout applies to this variant, so the attach raises no alert at all, not
    // even the status alert of the port.
    chip.SetVariant(0x00);
    fw.Attach(0, Kind(PartnerKind::TypeCSource));
    EXPECT_EQ(chip.Alert(), 0x00);
    // The event of the attach was kept, not dropped: after the variant is back, posting an event
    // for port 1 brings up port 0's first, in the order they were queued.
    chip.SetVariant(GetParam());
    fw.PostPortEvent(1);
    // The queued event is presented once the mailbox is served again.
    EXPECT_EQ(Receive().Header, (Bytes{0x02, 0, 0, 0}));
    EXPECT_EQ(Next().Header, (Bytes{0x04, 0, 0, 0}));
}

// ---- Decodings ---------------------------------------------------------------------------------

TEST(FirmwareDescribeTest, CommandsRecordsMessagesAndObjects) {
    struct Case {
        std::string Got, Want;
    };
    // The last argument of DescribeRecord is the command the record answers, which selects the
    // layout: the same bytes mean a status for 0x12 and a list for 0x10. The top two bits of an
    // object give its kind: 240 in the battery object counts 250 mW, so 60 W, and the programmable
    // one counts 100 mV and 50 mA, so 210 is 21 V and 60 is 3 A.
    const Case cases[] = {
        {sim::DescribeCommand(Bytes{0x12, 0, 0x02, 0, 0, 0, 0, 0}), "GetStatus port 1"},
        {sim::DescribeCommand(Bytes{0x10, 0, 0x81, 0, 7, 0, 0, 0}), "GetPdos partner from 0"},
        {sim::DescribeCommand(Bytes{0x10, 0, 0x02, 4, 7, 0, 0, 0}), "GetPdos own from 4"},
        {sim::DescribeCommand(Bytes{0x04, 0, 0x03, 0, 0, 0, 0, 0}), "Close"},
        {sim::DescribeCommand(Bytes{0x13, 0, 0, 0, 0, 0, 0, 0}), "GetPdStatus"},
        {sim::DescribeCommand(Bytes{0x09, 0, 0x81, 0, 0, 0, 0, 0}), "DataRoleSwap port 0 to device"},
        {sim::DescribeCommand(Bytes{0x09, 0, 0x02, 1, 0, 0, 0, 0}), "DataRoleSwap port 1 to host"},
        {sim::DescribeCommand(Bytes{0x0B, 0, 0x82, 0, 0, 0, 0, 0}), "PowerRoleSwap port 1 to source"},
        {sim::DescribeCommand(Bytes{0x0B, 0, 0x01, 1, 0, 0, 0, 0}), "PowerRoleSwap port 0 to sink"},
        {sim::DescribeCommand(Bytes{0x55, 0, 0, 0, 0, 0, 0, 0}), "command 0x55"},
        {sim::DescribeRecord(Bytes{0x04, 0, 0, 0}, {}, 0), "port event port 1"},
        {sim::DescribeRecord(Bytes{0, 0, 0, 0x20}, {}, 0x04), "reply (no data) caps-next"},
        {sim::DescribeRecord(Bytes{0, 0, 0, 0x60}, {}, 0x04), "reply (no data) caps-next pd-status-changed"},
        {sim::DescribeRecord(Bytes{0, 9, 0, 0}, Cat({{0x40, 0x08, 0x0B, 0x40}, Le(0x4304B12C), {0}}), 0x12),
         "status: attached sink code 3 data=UFP rdo pos 4 3.00 A"},
        {sim::DescribeRecord(Bytes{0, 9, 0, 0}, Bytes{0x22, 0x08, 0x1C, 0x20, 0, 0, 0, 0, 0}, 0x12),
         "status: attached source code 4 data=DFP read-partner-caps read-own-caps"},
        {sim::DescribeRecord(Bytes{0, 9, 0, 0}, Bytes(9, 0), 0x12), "status: detached"},
        {sim::DescribeRecord(Bytes{0, 8, 0, 0}, Bytes(8, 0), 0x12), "status: wrong length 8"},
        {sim::DescribeRecord(Bytes{0, 8, 0, 0}, Cat({Le(Fixed(5000, 3000)), Le(Fixed(9000, 3000))}), 0x10),
         "pdos: 5.00 V 3.00 A, 9.00 V 3.00 A"},
        {sim::DescribeRecord(Bytes{0, 4, 0, 0}, Bytes(4, 0), 0x10), "pdos: end"},
        {sim::DescribeRecord(Bytes{0, 1, 0, 0}, Bytes{0x40}, 0x13), "pd status: failed"},
        {sim::DescribeRecord(Bytes{0, 1, 0, 0}, Bytes{0x01}, 0x09), "reply 1 bytes 01"},
        {sim::DescribeMessage(0, 1, Bytes{1}, true), "charge-enable port 0 = 1, checksum ok"},
        {sim::DescribeMessage(1, 1, Bytes{0}, false), "charge-enable port 1 = 0, checksum bad"},
        {sim::DescribeMessage(1, 2, Bytes{0xAB}, true), "message type 2 port 1 data AB, checksum ok"},
        {sim::DescribePdo(Fixed(20000, 2250)), "20.00 V 2.25 A"},
        {sim::DescribePdo((2u << 30) | (400u << 20) | (100u << 10) | 300u), "variable 5.00-20.00 V 3.00 A"},
        {sim::DescribePdo((1u << 30) | (400u << 20) | (100u << 10) | 240u), "battery 5.00-20.00 V 60.00 W"},
        {sim::DescribePdo((3u << 30) | (210u << 17) | (33u << 8) | 60u), "programmable 3.30-21.00 V 3.00 A"},
        {sim::DescribeRdo(0x4304B12C), "pos 4 3.00 A"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.Got, c.Want);
}

// ---- Threads -----------------------------------------------------------------------------------

// A driver thread answering every port event with a status read and a close, a world thread
// plugging and unplugging partners and a message thread ringing the doorbell, all at once,
// with the firmware's replies on the timer thread.
TEST(FirmwareThreadedTest, ConcurrentDriverWorldAndMessages) {
    platform::Reset(platform::RunMode::Threaded);
    {
        sim::Chip chip{ConfigFor(0xAA)};
        Firmware fw{chip};
        fw.SetReplyDelayUs(50);
        fw.SetMessageDelayUs(20);
        fw.SetEventHoldUs(500);
        auto read = [&](int target, uint8_t reg, size_t count) { return ReadRegs(chip, target, reg, count); };
        auto write = [&](int target, uint8_t reg, Bytes data) { WriteRegs(chip, target, reg, std::move(data)); };
        constexpr int kPlugs = 40, kMessages = 20;
        std::atomic<bool> worldDone{false};
        std::atomic<int> events{0}, statuses{0}, closes{0};

        std::thread driver([&] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                if ((read(2, 0x68, 1)[0] & 0x80) == 0) {
                    if (worldDone && fw.Idle()) return;
                    std::this_thread::yield();
                    continue;
                }
                write(2, 0x68, {0xF0});
                Bytes header = read(3, 0xC4, 4);
                if (header[1] != 0) read(3, 0x90, header[1]);
                write(3, 0xD1, {0});
                if ((header[0] >> 1) != 0) {
                    ++events;
                    write(3, 0xC8, {0x12, 0, static_cast<uint8_t>(header[0] >> 1), 0, 0, 0, 0, 0});
                    write(3, 0xD0, {1});
                } else if (header[1] == 9) {
                    ++statuses;
                    write(3, 0xC8, {0x04, 0, 0x03, 0, 0, 0, 0, 0});
                    write(3, 0xD0, {1});
                } else {
                    ++closes;
                }
            }
        });
        std::thread messages([&] {
            for (int i = 0; i < kMessages; ++i) {
                while (read(4, 0xA0, 1)[0] != 0) std::this_thread::yield();
                const uint8_t port = static_cast<uint8_t>(i & 1);
                write(4, 0xA1, {1, port, 1, static_cast<uint8_t>(256 - (3 + 1 + port + 1))});
                write(4, 0xA0, {3});
            }
        });
        for (int i = 0; i < kPlugs; ++i) {
            const int port = i % 2;
            if ((i / 2) % 2 == 0)
                fw.Attach(port, Kind(i % 3 == 0 ? PartnerKind::TypeCSource : PartnerKind::PdSource));
            else
                fw.Detach(port);
            (void)fw.Port(port);
        }
        messages.join();
        worldDone = true;
        driver.join();

        EXPECT_EQ(events.load(), kPlugs);
        EXPECT_EQ(statuses.load(), kPlugs);
        EXPECT_EQ(closes.load(), kPlugs);
        int taken = 0;
        for (const FirmwareEvent& e : fw.Events())
            if (e.What == FirmwareEvent::Kind::Message) {
                ++taken;
                EXPECT_TRUE(e.ChecksumOk);
            }
        EXPECT_EQ(taken, kMessages);
        EXPECT_TRUE(fw.Idle());
    }
    platform::Reset(platform::RunMode::Deterministic);
}

// A command answered late and the close written while its reply is owed, again and again on
// the real clock: the close's reply, due when the late one is, never comes first.
TEST(FirmwareThreadedTest, ALateReplyStaysAheadOfTheCloseBehindIt) {
    platform::Reset(platform::RunMode::Threaded);
    {
        sim::Chip chip{ConfigFor(0xAA)};
        Firmware fw{chip};
        fw.SetEventHoldUs(0);
        // Transfers take no time, so that the close is written well inside the late one's wait.
        platform::SetFastBus(true);
        fw.SetReplyDelayUs(50);
        fw.SetLateCommand(0x12, 500);
        auto read = [&](int target, uint8_t reg, size_t count) { return ReadRegs(chip, target, reg, count); };
        auto write = [&](int target, uint8_t reg, Bytes data) { WriteRegs(chip, target, reg, std::move(data)); };
        auto command = [&](Bytes c) {
            write(3, 0xC8, std::move(c));
            write(3, 0xD0, {1});
        };
        auto next = [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while ((read(2, 0x68, 1)[0] & 0x80) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            write(2, 0x68, {0xF0});
            Bytes header = read(3, 0xC4, 4);
            write(3, 0xD1, {0});
            return header;
        };
        for (int i = 0; i < 300; ++i) {
            SCOPED_TRACE(i);
            command({0x12, 0, 0x01, 0, 0, 0, 0, 0});
            command({0x04, 0, 0x03, 0, 0, 0, 0, 0});
            ASSERT_EQ(next()[1], 9) << "the late status reply first";
            ASSERT_EQ(next()[3], 0x20) << "then the close's";
        }
    }
    platform::SetFastBus(false);
    platform::Reset(platform::RunMode::Deterministic);
}

}  // namespace

// A long run keeps the latest events: beyond the capacity the older half goes, counted.
TEST_P(FirmwareTest, EventLogKeepsTheLatestEventsAndCountsTheDropped) {
    constexpr size_t kCap = Firmware::kEventLogCapacity;
    fw.SetManual(true);  // commands are logged and left unanswered
    // One command more than the log holds, which forces a single trim. With a capacity of 8, for
    // example, commands 0 to 8 are sent, 0 to 3 are dropped and 4 to 8 remain: five events, four
    // dropped. The first command byte carries the index modulo 256 to identify them.
    for (size_t i = 0; i <= kCap; ++i) {
        Write(Box().HeaderTarget, Box().Command, {static_cast<uint8_t>(i)});
        Write(Box().HeaderTarget, Box().Trigger, {0x01});
    }
    const auto& events = fw.Events();
    ASSERT_EQ(events.size(), kCap / 2 + 1);
    EXPECT_EQ(fw.EventsDropped(), kCap / 2);
    EXPECT_EQ(events.front().Bytes[0], static_cast<uint8_t>(kCap / 2));
    EXPECT_EQ(events.back().Bytes[0], static_cast<uint8_t>(kCap));
    EXPECT_EQ(events.back().What, sim::FirmwareEvent::Kind::Command);
    fw.ClearEvents();
    EXPECT_TRUE(fw.Events().empty());
    // Clearing the log does not reset the count of dropped events, and the cleared events are not
    // added to it.
    EXPECT_EQ(fw.EventsDropped(), kCap / 2);
}

// A timer of a model that is gone does nothing, also to a model made in its place.
TEST_P(FirmwareTest, TimersOfADestroyedModelDoNothing) {
    sim::Chip other{ConfigFor(GetParam())};
    auto gone = std::make_unique<Firmware>(other);
    // The register number leads both arrays because they go straight to the connection, without
    // the fixture's Write, which is bound to the fixture's own chip.
    const uint8_t command[] = {Box().Command, 0x12, 0, 0x01, 0, 0, 0, 0, 0};
    const uint8_t trigger[] = {Box().Trigger, 0x01};
    other.Connection(Box().HeaderTarget).Write(command);
    other.Connection(Box().HeaderTarget).Write(trigger);
    EXPECT_TRUE(gone->TimersPending());  // the reply waits for its delay
    gone.reset();
    // Built on the same chip after the first model is gone but before its timer is due, so a late
    // reply would show up as an alert or an event of this one.
    Firmware next(other);
    platform::RunUntilIdle();  // the reply's timer falls due
    EXPECT_EQ(other.Alert() & 0x80, 0);
    EXPECT_FALSE(next.TimersPending());
    EXPECT_TRUE(next.Idle());
    EXPECT_TRUE(next.Events().empty());
}

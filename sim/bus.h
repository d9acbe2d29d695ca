// The simulated I2C bus: connection IDs, the transfer log record, fault rules and the bus-time
// arithmetic shared by every simulated device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ntdef.h"
#include "sim/bytes.h"

namespace sim {

// The chip answers on eight I2C connections (targets 0 to 7) and raises one interrupt line.
inline constexpr int kTargets = 8;
// Distinct non-zero resource-hub IDs: 0x100 + target.
uint64_t DefaultConnectionId(int target);
inline constexpr ULONG kDefaultInterruptVector = 0x40;
// 7-bit bus addresses of the chip's eight connections, target 0 first. The driver never sees
// them: they belong to the connection resources, which name a connection by its ID.
inline constexpr std::array<uint8_t, kTargets> kDefaultBusAddresses = {0x20, 0x21, 0x22, 0x23,
                                                                       0x24, 0x25, 0x26, 0x27};

// ---- Faults --------------------------------------------------------------------------------

enum class FaultKind {
    Nak,      // the chip refuses the register byte: the request completes with STATUS_NO_SUCH_DEVICE
    Timeout,  // the chip stretches the clock and never answers: STATUS_IO_TIMEOUT
    Short,    // the transfer succeeds with one byte fewer than asked
};
const char* FaultKindName(FaultKind kind);  // "nak", "timeout", "short"

// Target and Register -1 match any; Times 0 applies the fault to every matching transfer,
// otherwise to the next Times matching ones. Register matches the transfer's register byte.
// Skip lets that many matching transfers pass before the fault applies. At, when not 0, makes
// the rule match only the At-th transaction the table has seen (counting from 1, every target).
struct FaultRule {
    int Target = -1;
    int Register = -1;
    FaultKind Kind = FaultKind::Nak;
    uint32_t Times = 1;
    uint32_t Skip = 0;
    uint64_t At = 0;
};

// Rules in the order they were added; the first live rule that matches a transfer applies. A
// rule that lets a transfer pass (Skip) hands it on to the rules after it.
class FaultTable {
public:
    void Add(FaultRule rule);
    // Removes the rules; the count of transactions seen goes on.
    void Clear();
    // The fault for a transaction to target/register, consuming one use of the rule that
    // applies. Called once for every transaction.
    std::optional<FaultKind> Take(int target, uint8_t reg);
    bool Empty() const { return rules_.empty(); }
    uint64_t Seen() const { return seen_; }

private:
    struct Live {
        FaultRule Rule;
        uint32_t Used = 0;
        uint32_t Skipped = 0;
    };
    std::vector<Live> rules_;
    uint64_t seen_ = 0;
};

// ---- Transfer log --------------------------------------------------------------------------

// The most data bytes one transaction moves: a read of the whole 256-byte register file, or a
// write of 255 data bytes after the register byte. The chip refuses a longer transaction.
inline constexpr size_t kMaxTransferBytes = 256;
using TransferData = InlineBytes<kMaxTransferBytes>;

// One transaction as the chip saw it. Data: the bytes read (a read) or the data written after
// the register byte (a write), as actually moved. Status: what the request completes with
// (STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE for a NAK, STATUS_IO_TIMEOUT for no answer); a short
// transfer is a success with fewer bytes. Data is held inline, so that logging a transfer
// allocates nothing.
struct Transfer {
    uint64_t TimeUs = 0;  // virtual (or real) time at the start of the transaction
    uint8_t Target = 0;
    bool Read = false;
    uint8_t Register = 0;
    TransferData Data;
    NTSTATUS Status = STATUS_SUCCESS;
    // Wire time of the transaction, START to STOP, in nanoseconds. A read that also wrote data
    // is logged as its write and its read: the read carries the whole transaction, the write 0.
    uint64_t WireNs = 0;
    // The START on the bus's own time line in nanoseconds (TimeUs is it in whole microseconds),
    // and the clock rate the transaction ran at.
    uint64_t StartNs = 0;
    uint32_t BusHz = 0;
};

// Name of a chip register for logs and tools ("ALERT", "ROLE_CONTROL", ...), or null for
// registers without a name of their own (plain storage).
const char* RegisterName(int target, uint8_t reg);
// One line per transfer: "   1234 us  t2 R 0x68 ALERT      [80] ok".
std::string FormatTransfer(const Transfer& transfer);

// ---- Bus time ------------------------------------------------------------------------------
//
// The wire time of a transaction from the minimum timings of the bus's speed mode, in
// nanoseconds. A clock cycle (SCL falling edge to the next falling edge) lasts
//     T = max(1 s / rate, tLOW + tHIGH).
// Every byte costs 9 cycles (8 data bits and the acknowledge bit), the address byte included.
// The conditions cost:
//     START             tHD;STA                     SDA falls, then SCL falls
//     repeated START    tLOW + tSU;STA + tHD;STA    SCL low, released high, then a START
//     STOP              tLOW + tSU;STO              SCL low, released high, then SDA rises
// so that
//     write of n bytes after the address    tHD;STA + 9T(1 + n) + tLOW + tSU;STO
//     w bytes written, r read               tHD;STA + 9T(1 + w) + tLOW + tSU;STA + tHD;STA
//                                             + 9T(1 + r) + tLOW + tSU;STO
//     address refused (NAK)                 tHD;STA + 9T + tLOW + tSU;STO
//     register byte refused (NAK)           tHD;STA + 18T + tLOW + tSU;STO
//     no answer (clock held low)            tHD;STA + 9T, the rest is the requester's timeout
// Between a STOP and the next START the bus stays free for at least tBUF: a START that comes
// sooner waits (BusTimeline).

enum class BusMode { Standard, Fast, FastPlus };

struct BusTimings {
    BusMode Mode;
    uint32_t MaxHz;  // the highest clock rate of the mode
    // Minimum timings, in nanoseconds.
    uint32_t HdSta;  // hold time of a (repeated) START before the first clock
    uint32_t Low;    // SCL low
    uint32_t High;   // SCL high
    uint32_t SuSta;  // set-up time of a repeated START
    uint32_t SuSto;  // set-up time of a STOP
    uint32_t Buf;    // bus free time between a STOP and the next START
};

inline constexpr BusTimings kBusTimings[] = {
    {BusMode::Standard, 100000, 4000, 4700, 4000, 4700, 4000, 4700},
    {BusMode::Fast, 400000, 600, 1300, 600, 600, 600, 1300},
    {BusMode::FastPlus, 1000000, 260, 500, 260, 260, 260, 500},
};

// The timings a clock rate runs under: the slowest mode that allows it (200 kHz runs in fast
// mode); rates above 1 MHz keep the fast-mode-plus timings.
const BusTimings& TimingsFor(uint32_t hz);
// "100k", "400k", "1M" (or the rate in Hz for others).
std::string BusClockName(uint32_t hz);
// Parses "100k", "400k", "1M" (also "100kHz" and plain Hz); nullopt for anything else.
std::optional<uint32_t> ParseBusClock(const std::string& text);

// The shape of one transaction on the wire.
struct WireShape {
    uint32_t WriteBytes = 0;  // bytes after the address byte before the repeated START (or STOP)
    bool Restart = false;     // a repeated START and the address again, then ReadBytes
    uint32_t ReadBytes = 0;
    bool AddressNak = false;  // the address was refused: only it went out
    bool NoAnswer = false;    // the clock was held low after the address
};

WireShape WriteShape(uint32_t bytes);  // register byte and data: bytes after the address
WireShape WriteReadShape(uint32_t writeBytes, uint32_t readBytes);
WireShape RegisterNakShape();  // the address acknowledged, the register byte refused
WireShape AddressNakShape();
WireShape NoAnswerShape();

// Clock cycle at a rate, in nanoseconds (0 for rate 0).
uint64_t CycleNs(uint32_t hz);
// START to STOP (or to the held clock); 0 at rate 0, an infinitely fast bus.
uint64_t WireNs(const WireShape& shape, uint32_t hz);
// The bus free time after a STOP at a rate.
uint64_t BusFreeNs(uint32_t hz);

// The bus's own time line, in nanoseconds: where the last STOP was, so that each START keeps
// tBUF after it and back-to-back transactions add up exactly.
class BusTimeline {
public:
    struct Slot {
        uint64_t StartNs;  // the START
        uint64_t EndNs;    // the STOP
    };
    // A transaction wanted at nowNs: it starts once the bus has been free for tBUF.
    Slot Place(uint64_t nowNs, const WireShape& shape, uint32_t hz);
    void Reset() { lastStopNs_ = 0; idle_ = true; }

private:
    uint64_t lastStopNs_ = 0;
    bool idle_ = true;  // nothing went over the bus yet
    // The clock last placed at and what it implies.
    bool cached_ = false;
    uint32_t hz_ = 0;
    const BusTimings* timings_ = nullptr;  // null for an infinitely fast bus
    uint64_t byteNs_ = 0;
};

}  // namespace sim

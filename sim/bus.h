// The simulated I2C bus: connection IDs, the transfer log record, fault rules and the bus-time
// arithmetic shared by every simulated device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ntdef.h"

namespace sim {

// The chip answers on eight I2C connections (targets 0 to 7) and raises one interrupt line.
inline constexpr int kTargets = 8;
// Distinct non-zero resource-hub IDs: 0x100 + target.
uint64_t DefaultConnectionId(int target);
inline constexpr ULONG kDefaultInterruptVector = 0x40;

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

// One transaction as the chip saw it. Data: the bytes read (a read) or the data written after
// the register byte (a write), as actually moved. Status: what the request completes with
// (STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE for a NAK, STATUS_IO_TIMEOUT for no answer); a short
// transfer is a success with fewer bytes.
struct Transfer {
    uint64_t TimeUs = 0;  // virtual (or real) time at the start of the transaction
    uint8_t Target = 0;
    bool Read = false;
    uint8_t Register = 0;
    std::vector<uint8_t> Data;
    NTSTATUS Status = STATUS_SUCCESS;
};

// Name of a chip register for logs and tools ("ALERT", "ROLE_CONTROL", ...), or null for
// registers without a name of their own (plain storage).
const char* RegisterName(int target, uint8_t reg);
// One line per transfer: "   1234 us  t2 R 0x68 ALERT      [80] ok".
std::string FormatTransfer(const Transfer& transfer);

// ---- Bus time ------------------------------------------------------------------------------
//
// Every byte on the wire costs 9 clocks (8 data bits and the acknowledge bit), address bytes
// included; START, repeated START and STOP cost one clock each.

// START, address+W, writeBytes, repeated START, address+R, readBytes, STOP.
constexpr uint64_t WriteReadClocks(uint64_t writeBytes, uint64_t readBytes) {
    return (1 + writeBytes + 1 + readBytes) * 9 + 3;
}
// START, address+W, bytes, STOP.
constexpr uint64_t WriteClocks(uint64_t bytes) { return (1 + bytes) * 9 + 2; }
// A NAK: the address is acknowledged, the register byte refused, then STOP.
inline constexpr uint64_t kNakClocks = 2 * 9 + 2;
// No answer: START and the address; the chip then holds the clock low, and the rest of the
// wait is the requester's own timeout.
inline constexpr uint64_t kNoAnswerClocks = 9 + 1;

// Turns clocks into whole microseconds at a clock rate, carrying the fractions from one
// transaction to the next so that long sequences add up exactly.
class BusClock {
public:
    explicit BusClock(uint32_t hz = 400000) : hz_(hz) {}
    void SetHz(uint32_t hz) {
        hz_ = hz;
        remainder_ = 0;
    }
    uint32_t Hz() const { return hz_; }
    // Microseconds that the clocks take. A clock rate of 0 stands for an infinitely fast bus.
    uint64_t Spend(uint64_t clocks);

private:
    uint32_t hz_;
    uint64_t remainder_ = 0;  // clock-microseconds not yet turned into a whole microsecond
};

}  // namespace sim

/*
 * Picks the faults to inject into bus transfers, formats transfers as text and computes how long
 * they occupy the wire. For timing, a WireShape says what goes over the bus, TimingsFor picks the
 * limits for the clock, and WireNsWith adds up the nanoseconds. BusTimeline::Place uses that to
 * lay transfers one after another with the bus-free gap between them. FaultTable and BusTimeline
 * carry state from call to call and take no lock in these methods, so calls on one object must not
 * overlap.
 */
#include "sim/bus.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace sim {

uint64_t DefaultConnectionId(int target) { return 0x100 + static_cast<uint64_t>(target); }

// There is no default case, so a compiler can warn when an enumerator has no name; the final
// return covers values outside the enumeration.
const char* FaultKindName(FaultKind kind) {
    switch (kind) {
    case FaultKind::Nak: return "nak";
    case FaultKind::Timeout: return "timeout";
    case FaultKind::Short: return "short";
    }
    return "?";
}

void FaultTable::Add(FaultRule rule) { rules_.push_back(Live{rule, 0}); }

// The rules go with their counters, but seen_ runs on, so At in a rule added later still counts
// the transfers before it.
void FaultTable::Clear() { rules_.clear(); }

// Call it once per transfer, since each call advances seen_, which At is compared with. The first
// rule that applies wins, and later rules then do not count that transfer. With Skip 1 and Times
// 2, the first matching transfer passes, the second and third fail and the fourth passes again.
std::optional<FaultKind> FaultTable::Take(int target, uint8_t reg) {
    ++seen_;
    for (auto& live : rules_) {
        const FaultRule& r = live.Rule;
        if (r.Target != -1 && r.Target != target) continue;
        if (r.Register != -1 && r.Register != reg) continue;
        if (r.At != 0 && r.At != seen_) continue;
        // A used-up rule stays in the list but lets the rules after it act.
        if (r.Times != 0 && live.Used >= r.Times) continue;
        if (live.Skipped < r.Skip) {
            ++live.Skipped;
            continue;
        }
        ++live.Used;
        return r.Kind;
    }
    return std::nullopt;
}

namespace {

// Target and address together form the key, as one address can mean different things: 0x1A is
// ROLE_CONTROL on targets 0 and 1 but MBX_CONFIG on target 7.
struct NamedRegister {
    int Target;  // -1: on both port-controller targets (0 and 1)
    uint8_t Address;
    const char* Name;
};

// The registers whose meaning the chip defines; everything else is plain storage.
constexpr NamedRegister kRegisterNames[] = {
    {-1, 0x1A, "ROLE_CONTROL"},
    {-1, 0x23, "COMMAND"},
    {-1, 0xDE, "STATUS"},
    {-1, 0xFD, "MODE"},
    {0, 0xF9, "READY"},
    {0, 0xFA, "FW_INFO"},
    {2, 0x68, "ALERT"},
    {2, 0x95, "VARIANT"},
    {3, 0xF3, "VOLTAGE"},
    {3, 0xF5, "CURRENT"},
    {4, 0xF3, "VOLTAGE"},
    {4, 0xF5, "CURRENT"},
    // The firmware mailbox: the block at 0xC0 of target 3 (variant 0xAA) and at 0x00 of
    // target 7 (variant 0xAB), the receive data and the message buffer of each variant.
    {3, 0xC0, "MBX_CONFIG"},
    {3, 0xC1, "MBX_CONFIG"},
    {3, 0xC4, "RX_HEADER"},
    {3, 0xC8, "CMD_BUFFER"},
    {3, 0xD0, "CMD_TRIGGER"},
    {3, 0xD1, "RX_ACK"},
    {3, 0xD3, "MBX_CONFIG"},
    {3, 0xD4, "MBX_CONFIG"},
    {3, 0xD5, "MBX_CONFIG"},
    {3, 0xD6, "MBX_CONFIG"},
    {3, 0xD7, "MBX_CONFIG"},
    {3, 0xD8, "MBX_CONFIG"},
    {3, 0xD9, "MBX_CONFIG"},
    {3, 0xDA, "MBX_CONFIG"},
    {3, 0xDB, "MBX_CONFIG"},
    {7, 0x00, "MBX_CONFIG"},
    {7, 0x01, "MBX_CONFIG"},
    {7, 0x04, "RX_HEADER"},
    {7, 0x08, "CMD_BUFFER"},
    {7, 0x10, "CMD_TRIGGER"},
    {7, 0x11, "RX_ACK"},
    {7, 0x13, "MBX_CONFIG"},
    {7, 0x14, "MBX_CONFIG"},
    {7, 0x15, "MBX_CONFIG"},
    {7, 0x16, "MBX_CONFIG"},
    {7, 0x17, "MBX_CONFIG"},
    {7, 0x18, "MBX_CONFIG"},
    {7, 0x19, "MBX_CONFIG"},
    {7, 0x1A, "MBX_CONFIG"},
    {7, 0x1B, "MBX_CONFIG"},
    {3, 0x90, "RX_DATA"},
    {5, 0x00, "RX_DATA"},
    {4, 0xA0, "MSG_BUFFER"},
    {6, 0xE0, "MSG_BUFFER"},
};

}  // namespace

// Returns null for a register without a name, which callers must handle; FormatTransfer prints
// blanks instead.
const char* RegisterName(int target, uint8_t reg) {
    for (const auto& r : kRegisterNames) {
        bool targetMatches = r.Target == -1 ? (target == 0 || target == 1) : r.Target == target;
        if (targetMatches && r.Address == reg) return r.Name;
    }
    return nullptr;
}

std::string FormatTransfer(const Transfer& t) {
    char head[96];
    const char* name = RegisterName(t.Target, t.Register);
    std::snprintf(head, sizeof head, "%10llu us  t%u %c 0x%02X %-12s [", static_cast<unsigned long long>(t.TimeUs),
                  static_cast<unsigned>(t.Target), t.Read ? 'R' : 'W', static_cast<unsigned>(t.Register),
                  name != nullptr ? name : "");
    std::string line = head;
    for (size_t i = 0; i < t.Data.size(); ++i) {
        // Room for a space, two hex digits and the terminating zero.
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", static_cast<unsigned>(t.Data[i]));
        line += byte;
    }
    line += "] ";
    if (t.Status == STATUS_SUCCESS) {
        line += "ok";
    } else if (t.Status == STATUS_NO_SUCH_DEVICE) {
        line += "nak";
    } else if (t.Status == STATUS_IO_TIMEOUT) {
        line += "timeout";
    } else {
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(t.Status));
        line += status;
    }
    return line;
}

// Takes the first row that reaches hz, so the rows must be sorted by rising MaxHz. A clock above
// them all gets the last row.
const BusTimings& TimingsFor(uint32_t hz) {
    for (const BusTimings& t : kBusTimings)
        if (hz <= t.MaxHz) return t;
    return kBusTimings[std::size(kBusTimings) - 1];
}

std::string BusClockName(uint32_t hz) {
    if (hz == 100000) return "100k";
    if (hz == 400000) return "400k";
    if (hz == 1000000) return "1M";
    return std::to_string(hz) + " Hz";
}

// Matches exact spellings only. It reads back the three short names of BusClockName, but not its
// "250000 Hz" form.
std::optional<uint32_t> ParseBusClock(const std::string& text) {
    if (text == "100k" || text == "100kHz") return 100000;
    if (text == "400k" || text == "400kHz") return 400000;
    if (text == "1M" || text == "1MHz" || text == "1000k") return 1000000;
    return std::nullopt;
}

// The byte counts of a shape leave out the address, which WireNsWith adds itself.
WireShape WriteShape(uint32_t bytes) { return WireShape{bytes, false, 0, false, false}; }
WireShape WriteReadShape(uint32_t writeBytes, uint32_t readBytes) {
    return WireShape{writeBytes, true, readBytes, false, false};
}
// One byte goes out after the address, the refused register number, so this lasts as long as a
// one-byte write.
WireShape RegisterNakShape() { return WireShape{1, false, 0, false, false}; }
WireShape AddressNakShape() { return WireShape{0, false, 0, true, false}; }
WireShape NoAnswerShape() { return WireShape{0, false, 0, false, true}; }

// At 400000 Hz the period is 2500 ns; at 300000 Hz it rounds up to 3334.
uint64_t CycleNs(uint32_t hz) {
    if (hz == 0) return 0;
    const BusTimings& t = TimingsFor(hz);
    // Rates that do not divide a second evenly round the cycle up: the bus never runs faster.
    const uint64_t period = (1000000000ull + hz - 1) / hz;
    // The low and high times are minimums, so their sum wins when it is longer than the period.
    return std::max<uint64_t>(period, uint64_t{t.Low} + t.High);
}

namespace {

// The wire time of a shape under timings t, with byte the time of one byte and its acknowledge.
uint64_t WireNsWith(const WireShape& shape, const BusTimings& t, uint64_t byte) {
    uint64_t ns = t.HdSta + byte;  // START and the address
    // With no answer the time ends after the address, without a STOP.
    if (shape.NoAnswer) return ns;
    if (!shape.AddressNak) {
        ns += byte * shape.WriteBytes;
        // A restart sends the address again, hence the extra 1: writing one byte and reading two
        // takes five byte times. The cast keeps that sum from wrapping at 32 bits.
        if (shape.Restart) ns += t.Low + t.SuSta + t.HdSta + byte * (1 + uint64_t{shape.ReadBytes});
    }
    return ns + t.Low + t.SuSto;  // STOP
}

}  // namespace

uint64_t WireNs(const WireShape& shape, uint32_t hz) {
    if (hz == 0) return 0;
    // Nine cycles make a byte: eight data bits and the acknowledge.
    return WireNsWith(shape, TimingsFor(hz), 9 * CycleNs(hz));
}

uint64_t BusFreeNs(uint32_t hz) { return hz == 0 ? 0 : TimingsFor(hz).Buf; }

// Calls build on each other through lastStopNs_, so transfers must be placed in the order they use
// the bus.
BusTimeline::Slot BusTimeline::Place(uint64_t nowNs, const WireShape& shape, uint32_t hz) {
    // The clock's timings are looked up again only when it changes.
    if (!cached_ || hz != hz_) {
        hz_ = hz;
        cached_ = true;
        timings_ = hz == 0 ? nullptr : &TimingsFor(hz);
        byteNs_ = hz == 0 ? 0 : 9 * CycleNs(hz);
    }
    uint64_t start = nowNs;
    // With the last STOP at 5000 and a request at 4000, the start is 5000 plus the gap of the
    // current clock. The first transfer starts at once.
    if (!idle_) start = std::max(start, lastStopNs_ + (timings_ != nullptr ? timings_->Buf : 0));
    // A clock of 0 makes the transfer take no time, yet it still cannot start before the previous
    // one ended.
    const uint64_t end = start + (timings_ != nullptr ? WireNsWith(shape, *timings_, byteNs_) : 0);
    lastStopNs_ = end;
    idle_ = false;
    return Slot{start, end};
}

}  // namespace sim

// The bus budget of a run: the I2C transfers, bytes and wire time each stimulus (interrupt,
// work item, timer, role request, I/O control, PnP callback) caused, against the fewest
// transfers the driver's flow needs for what that stimulus carried.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "sim/bus.h"
#include "sim/firmware.h"

namespace pdcsim {

// The protocol minimum of one stimulus, from what its transfers and the firmware showed:
//   dispatch (interrupt, D0 work item)
//     alert read; nothing more when it fails or reads 0x00 or 0xFF; else its write-back, and
//     bit 1  bring-up: ready reads (the not-ready answers, capped at 2000 reads in all), the
//            0xFA read, the variant read, 12 mailbox configuration writes for variant 0xAA
//            or 0xAB, and the two mode reads
//     bit 4, bit 5  the port's status read, and its two power reads when status bit 5 asks
//     bit 7  the receive header read (once more when it failed), the data read when the
//            header announces data the variant reads (0xAA: 1 to 16 bytes; 0xAB: 1 to 32),
//            the acknowledge
//   a reply bound that runs out (timer): the alert read, and the receive acknowledge unless
//     the alert shows a record waiting
//     bit 0  with no port active by this alert's status: the power-down reset, per port a
//            role control write (and the look-for-connection command after a dual-role
//            one) and the idle command; none when the reset was held off
//   every command the firmware took: its 8-byte block and its trigger
//   every message the firmware took: one free read of its buffer (and one per busy answer
//     seen), then type, port, data block, checksum and length
//   release-hardware: the power-down reset of both ports
//   an I/O control that reaches the chip: one transfer
struct StimulusTally {
    platform::StimulusKind Kind = platform::StimulusKind::None;
    uint32_t Detail = 0;
    uint64_t Transfers = 0;
    uint64_t Bytes = 0;  // after the address byte: the register byte and the data moved
    uint64_t WireNs = 0;
    // What the stimulus carried, as far as the minimum depends on it.
    bool AlertSeen = false;
    bool AlertFailed = false;
    uint8_t Alert = 0;
    uint32_t NotReady = 0;
    bool VariantSeen = false;
    uint8_t Variant = 0;
    uint8_t VariantBefore = 0;  // the variant the run had learnt when this stimulus began
    uint8_t PortStatus[2] = {0, 0};
    bool StatusSeen[2] = {false, false};
    bool HeaderSeen = false;
    uint8_t HeaderLength = 0;
    uint32_t HeaderFailures = 0;
    int RoleControl[2] = {-1, -1};  // the value written to each port's role control
    uint32_t Commands = 0;
    uint32_t Messages = 0;
    uint32_t BusyPolls = 0;
};

uint64_t ProtocolMinimum(const StimulusTally& tally);

struct BudgetRow {
    std::string Stimulus;  // "interrupt", ..., or "run" for the whole run
    uint64_t Count = 0;    // stimuli that reached the chip, or had to
    uint64_t Transfers = 0;
    uint64_t Bytes = 0;
    uint64_t WireNs = 0;
    uint64_t Minimum = 0;
};

// One row as a JSON line: {"t_us":0,"type":"stats","stimulus":...,"count":...,"transfers":...,
// "bytes":...,"wire_ns":...,"minimum":...}.
std::string BudgetJsonLine(const BudgetRow& row);

class BusBudget {
public:
    // Transfers outside every stimulus (the scenario's own chip set-up) are not counted.
    void OnTransfer(const sim::Transfer& transfer, const platform::Stimulus& stimulus, uint32_t busHz);
    void OnFirmware(const sim::FirmwareEvent& event, const platform::Stimulus& stimulus);

    // Per stimulus kind in a fixed order, then the run; kinds that never ran are left out.
    std::vector<BudgetRow> Rows() const;
    // The rows as a table, each line starting with "# ", headed by the clock(s) used.
    std::string Table() const;
    const std::vector<uint32_t>& Clocks() const { return clocks_; }

private:
    StimulusTally& Of(const platform::Stimulus& stimulus);
    static void Fold(const StimulusTally& tally, std::map<platform::StimulusKind, BudgetRow>& rows);

    mutable std::mutex lock_;  // transfers come from every thread of the threaded mode
    // A stimulus runs on one thread: once that thread shows another one, it is over and is
    // folded into its kind's row, so that the budget stays small however long the run.
    std::map<uint64_t, StimulusTally> open_;  // by stimulus id
    std::map<std::thread::id, uint64_t> current_;  // the open stimulus of each thread
    std::map<platform::StimulusKind, BudgetRow> done_;
    uint8_t variant_ = 0;  // the last variant read
    std::vector<uint32_t> clocks_;  // the clock rates transfers ran at, in order of first use
};

}  // namespace pdcsim

// The bus as a logic analyser would have captured it: SCL and SDA of the chip's bus as a value
// change dump, each transfer drawn from the bus model that the timeline and the bus budget
// read: its START where the model placed it, its STOP at the model's end of it, at the clock
// it ran at with the standard-mode, fast-mode or fast-mode-plus timing that clock calls for,
// so that a protocol decoder reads it back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace pdcsim {

// The dump's time unit in nanoseconds: the model's own.
inline constexpr uint64_t kVcdTimescaleNs = 1;

// A transfer the chip placed on the bus's time line (it carries its clock) is drawn there:
// SDA falls at its START, SCL falls tHD;STA later, each byte is nine clock cycles with SDA
// changing in the middle of the low phase, a repeated START and a STOP take the model's
// tLOW + tSU;STA + tHD;STA and tLOW + tSU;STO, so that the STOP's SDA rise is at START plus the
// transfer's wire time. A read writes the register byte, then a repeated START, the address
// with R and the bytes read, the master refusing the last one; a write sends the register
// byte and the data; a NAK shows the register byte refused. A transfer the chip never answered
// shows the address, then the clock held low from the model's end of it until the requester
// gave up: the STOP that releases the bus is drawn tBUF before the next START (or at the end).
// A transfer without a place of its own (a log built by hand, or a bus of rate 0) is placed by
// the same model at its time, at the dump's first clock (400 kHz for rate 0). The bus idles
// high between transfers, and for tBUF at least before a START: times never go back, even for
// transfers that reach the dump out of their bus order.
//
// clocks: the clock rates the run uses, in the order it sets them; the header names them all
// (a decoder stops at a comment among the changes, so the header is where a change shows).
class VcdStream {
public:
    VcdStream(std::ostream& out, const std::array<uint8_t, sim::kTargets>& addresses, std::vector<uint32_t> clocks);
    ~VcdStream();
    VcdStream(const VcdStream&) = delete;
    VcdStream& operator=(const VcdStream&) = delete;
    void Add(const sim::Transfer& transfer);
    void Finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The dump of a whole log; clockHz is the clock of transfers without one of their own, and the
// header names it with every clock the log's transfers ran at.
std::string RenderVcd(std::span<const sim::Transfer> log, const std::array<uint8_t, sim::kTargets>& addresses,
                      uint32_t clockHz);

// False if the file cannot be written.
bool WriteVcd(const std::string& path, std::span<const sim::Transfer> log,
              const std::array<uint8_t, sim::kTargets>& addresses, uint32_t clockHz);

}  // namespace pdcsim

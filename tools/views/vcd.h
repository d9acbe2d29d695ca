// The bus as a logic analyser would have captured it: SCL and SDA of the chip's bus as a value
// change dump, every transfer at its time, at the bus clock with the standard-mode, fast-mode or
// fast-mode-plus timing the clock calls for, so that a protocol decoder reads it back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "sim/bus.h"

namespace pdcsim {

// The dump's time unit in nanoseconds.
inline constexpr uint64_t kVcdTimescaleNs = 10;

// A read writes the register byte, then a repeated START, the address with R and the bytes
// read, the master refusing the last one; a write sends the register byte and the data; a NAK
// shows the register byte refused; a transfer the chip never answered shows the address, then
// the clock held low until the bus is released with a STOP. The bus idles high between
// transfers; a transfer that would begin before the bus is free again waits for it. A clock
// rate of 0 (an infinitely fast bus) is drawn at 400 kHz.
std::string RenderVcd(std::span<const sim::Transfer> log, const std::array<uint8_t, sim::kTargets>& addresses,
                      uint32_t clockHz);

// The same dump written as a run goes: the header at once, each transfer as it happens, the
// closing mark at Finish. Only a block of text is held between writes.
class VcdStream {
public:
    VcdStream(std::ostream& out, const std::array<uint8_t, sim::kTargets>& addresses, uint32_t clockHz);
    ~VcdStream();
    VcdStream(const VcdStream&) = delete;
    VcdStream& operator=(const VcdStream&) = delete;
    void Add(const sim::Transfer& transfer);
    void Finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// False if the file cannot be written.
bool WriteVcd(const std::string& path, std::span<const sim::Transfer> log,
              const std::array<uint8_t, sim::kTargets>& addresses, uint32_t clockHz);

}  // namespace pdcsim

// The bus log as the two wires would have shown it: SCL and SDA sampled as a logic capture,
// so that an independent protocol decoder (or a logic-analyser viewer) can check exactly what
// went over the bus.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace sim {

// One sample per byte: bit 0 is SCL, bit 1 is SDA; a bit cell is four samples. A read writes
// the register byte, a repeated START and the bytes read, the master refusing the last one;
// a NAK shows the register byte refused; a transfer the chip never answered shows START and
// the address, then the clock held low until the bus is released with a STOP.
std::vector<uint8_t> RenderLogicCapture(std::span<const Transfer> log,
                                        const std::array<uint8_t, kTargets>& addresses = kDefaultBusAddresses);

// Writes the capture as raw binary logic data (two channels); false if the file cannot be written.
bool WriteLogicCapture(const std::string& path, std::span<const Transfer> log,
                       const std::array<uint8_t, kTargets>& addresses = kDefaultBusAddresses);

}  // namespace sim

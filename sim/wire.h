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

// What the transfers put on the wires, condition by condition and byte by byte; a renderer
// turns the steps into samples or timed edges.
class WireSteps {
public:
    virtual ~WireSteps() = default;
    // Before the transfer's START (the bus is idle).
    virtual void BeginTransfer(const Transfer& transfer) = 0;
    virtual void Start() = 0;
    // After a byte, while SCL is low.
    virtual void RepeatedStart() = 0;
    // Eight bits, most significant first, then the acknowledge bit (ACK pulls SDA low).
    virtual void Byte(uint8_t value, bool ack) = 0;
    // The device holds SCL low and never lets go of it by itself.
    virtual void Stretch() = 0;
    virtual void Stop() = 0;
};

// A read writes the register byte, a repeated START and the bytes read, the master refusing
// the last one; a NAK shows the register byte refused; a transfer the chip never answered
// shows START and the address, then the clock held low until the bus is released with a STOP.
void DrawTransfers(std::span<const Transfer> log, const std::array<uint8_t, kTargets>& addresses, WireSteps& steps);

// One sample per byte: bit 0 is SCL, bit 1 is SDA; a bit cell is four samples.
std::vector<uint8_t> RenderLogicCapture(std::span<const Transfer> log,
                                        const std::array<uint8_t, kTargets>& addresses = kDefaultBusAddresses);

// Writes the capture as raw binary logic data (two channels); false if the file cannot be written.
bool WriteLogicCapture(const std::string& path, std::span<const Transfer> log,
                       const std::array<uint8_t, kTargets>& addresses = kDefaultBusAddresses);

}  // namespace sim

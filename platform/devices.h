// The device-side interfaces of the stand-in. Whatever sits behind the framework (a chip on a
// bus, an interrupt line, the driver below a device) plugs in through these; the stand-in
// knows nothing else about it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/ntdef.h"

namespace platform {

// How an I2C device answered one transaction.
enum class I2cAnswer {
    Ack,       // the transaction ran; Bytes says how many bytes moved
    Nak,       // the device did not acknowledge its address or a byte
    NoAnswer,  // the device holds the bus and never answers
};

struct I2cOutcome {
    I2cAnswer Answer = I2cAnswer::Ack;
    uint32_t Bytes = 0;  // bytes moved on the wire, the register byte included
};

// One device behind one connection ID of the resource hub.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // START, address+W, the write bytes, repeated START, address+R, read.size() bytes, STOP.
    virtual I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) = 0;
    // START, address+W, the bytes, STOP.
    virtual I2cOutcome Write(std::span<const uint8_t> bytes) = 0;
    // The power of the device whose driver holds this connection open: PowerDeviceD0 while the
    // device's hardware has power, PowerDeviceD3 once it has none. Told at the open and at each
    // change, so that a device out of D0 can refuse its transfers, as unpowered hardware does.
    virtual void DevicePowerChanged(DEVICE_POWER_STATE state) { (void)state; }
};

// A level-sensitive interrupt line. The owner calls the listener whenever the level may have
// changed; the stand-in reads Asserted() to decide whether to run the service routine.
class InterruptLine {
public:
    virtual ~InterruptLine() = default;
    virtual bool Asserted() const = 0;
    virtual void SetListener(std::function<void()> onChange) = 0;
};

// The driver below a device: what its default I/O target answers.
class LowerDevice {
public:
    virtual ~LowerDevice() = default;
    // Answers a device or internal device control. *information gets the bytes written to
    // output (or, for STATUS_BUFFER_OVERFLOW, whatever the answer's format says).
    virtual NTSTATUS Ioctl(ULONG code, bool internal, std::span<const uint8_t> input, std::span<uint8_t> output,
                           ULONG_PTR* information) = 0;
    // Fills an interface of the given type; the header's Size and Version come from the caller.
    virtual NTSTATUS QueryInterface(const GUID& type, void* interfaceBuffer, USHORT size, USHORT version) = 0;
};

}  // namespace platform

#include "sim/wire.h"

#include <cstdio>

namespace sim {

namespace {

constexpr int kSamplesPerHalfBit = 2;

class Wire {
public:
    explicit Wire(std::vector<uint8_t>& out) : out_(out) {}

    void Idle(int cells) { Put(1, 1, cells * 2 * kSamplesPerHalfBit); }

    // SDA falls while SCL is high; leaves SCL low.
    void Start() {
        Put(scl_, 1, kSamplesPerHalfBit);
        Put(1, 1, kSamplesPerHalfBit);
        Put(1, 0, kSamplesPerHalfBit);
        Put(0, 0, kSamplesPerHalfBit);
    }

    // SDA rises while SCL is high.
    void Stop() {
        Put(0, 0, kSamplesPerHalfBit);
        Put(1, 0, kSamplesPerHalfBit);
        Put(1, 1, kSamplesPerHalfBit);
    }

    void Bit(int value) {
        Put(0, value, kSamplesPerHalfBit);
        Put(1, value, 2 * kSamplesPerHalfBit);
        Put(0, value, kSamplesPerHalfBit);
    }

    // Eight data bits, most significant first, then the acknowledge bit (0 = ACK).
    void Byte(uint8_t value, bool ack) {
        for (int i = 7; i >= 0; --i) Bit((value >> i) & 1);
        Bit(ack ? 0 : 1);
    }

    // The clock held low by the device.
    void Stretch(int cells) { Put(0, 1, cells * 2 * kSamplesPerHalfBit); }

private:
    void Put(int scl, int sda, int samples) {
        scl_ = scl;
        for (int i = 0; i < samples; ++i) out_.push_back(static_cast<uint8_t>((scl & 1) | ((sda & 1) << 1)));
    }

    std::vector<uint8_t>& out_;
    int scl_ = 1;
};

}  // namespace

std::vector<uint8_t> RenderLogicCapture(std::span<const Transfer> log, const std::array<uint8_t, kTargets>& addresses) {
    std::vector<uint8_t> out;
    Wire wire(out);
    wire.Idle(4);
    for (const Transfer& t : log) {
        uint8_t address = addresses[t.Target % kTargets];
        uint8_t addressWrite = static_cast<uint8_t>(address << 1);
        uint8_t addressRead = static_cast<uint8_t>(addressWrite | 1);
        wire.Start();
        if (t.Status == STATUS_IO_TIMEOUT) {
            wire.Byte(addressWrite, true);
            wire.Stretch(16);
            wire.Stop();
        } else if (t.Status == STATUS_NO_SUCH_DEVICE) {
            wire.Byte(addressWrite, true);
            wire.Byte(t.Register, false);
            wire.Stop();
        } else if (t.Read) {
            wire.Byte(addressWrite, true);
            wire.Byte(t.Register, true);
            wire.Start();
            wire.Byte(addressRead, true);
            for (size_t i = 0; i < t.Data.size(); ++i) wire.Byte(t.Data[i], i + 1 < t.Data.size());
            wire.Stop();
        } else {
            wire.Byte(addressWrite, true);
            wire.Byte(t.Register, true);
            for (uint8_t b : t.Data) wire.Byte(b, true);
            wire.Stop();
        }
        wire.Idle(2);
    }
    wire.Idle(4);
    return out;
}

bool WriteLogicCapture(const std::string& path, std::span<const Transfer> log,
                       const std::array<uint8_t, kTargets>& addresses) {
    std::vector<uint8_t> samples = RenderLogicCapture(log, addresses);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(samples.data(), 1, samples.size(), f) == samples.size();
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

}  // namespace sim

/*
 * Turns a log of register transfers into an I2C waveform. DrawTransfers walks the log and issues
 * start, byte, stretch and stop steps to a WireSteps; Wire is the implementation that appends them
 * as samples to a byte vector, which WriteLogicCapture saves raw. Steps must come in bus order,
 * because Wire carries the last clock level from one to the next.
 */
#include "sim/wire.h"

#include <cstdio>

namespace sim {

namespace {

constexpr int kSamplesPerHalfBit = 2;

class Wire : public WireSteps {
public:
    explicit Wire(std::vector<uint8_t>& out) : out_(out) {}

    void Idle(int cells) { Put(1, 1, cells * 2 * kSamplesPerHalfBit); }

    void BeginTransfer(const Transfer&) override {}

    // SDA falls while SCL is high; leaves SCL low.
    void Start() override {
        // Raises SDA at the current clock level. After a byte SCL is low, so a repeated start
        // isn't mistaken for a stop.
        Put(scl_, 1, kSamplesPerHalfBit);
        Put(1, 1, kSamplesPerHalfBit);
        Put(1, 0, kSamplesPerHalfBit);
        Put(0, 0, kSamplesPerHalfBit);
    }

    void RepeatedStart() override { Start(); }

    // SDA rises while SCL is high; then the bus idles.
    void Stop() override {
        Put(0, 0, kSamplesPerHalfBit);
        Put(1, 0, kSamplesPerHalfBit);
        Put(1, 1, kSamplesPerHalfBit);
        Idle(2);
    }

    void Bit(int value) {
        // SDA changes only while SCL is low, since a change during the high phase would read as a
        // start or stop. One bit is 2 low, 4 high and 2 low samples.
        Put(0, value, kSamplesPerHalfBit);
        Put(1, value, 2 * kSamplesPerHalfBit);
        Put(0, value, kSamplesPerHalfBit);
    }

    // Eight data bits, most significant first, then the acknowledge bit (0 = ACK).
    void Byte(uint8_t value, bool ack) override {
        for (int i = 7; i >= 0; --i) Bit((value >> i) & 1);
        Bit(ack ? 0 : 1);
    }

    // The clock held low by the device.
    void Stretch() override { Put(0, 1, 16 * 2 * kSamplesPerHalfBit); }

private:
    void Put(int scl, int sda, int samples) {
        scl_ = scl;
        // Bit 0 is SCL and bit 1 is SDA, so an idle bus gives 3 and a start condition gives 1.
        for (int i = 0; i < samples; ++i) out_.push_back(static_cast<uint8_t>((scl & 1) | ((sda & 1) << 1)));
    }

    std::vector<uint8_t>& out_;
    int scl_ = 1;
};

}  // namespace

void DrawTransfers(std::span<const Transfer> log, const std::array<uint8_t, kTargets>& addresses, WireSteps& steps) {
    for (const Transfer& t : log) {
        uint8_t address = addresses[t.Target % kTargets];
        // The 7-bit address sits above the direction bit: 0x50 becomes 0xA0 for write, 0xA1 for
        // read.
        uint8_t addressWrite = static_cast<uint8_t>(address << 1);
        uint8_t addressRead = static_cast<uint8_t>(addressWrite | 1);
        steps.BeginTransfer(t);
        steps.Start();
        if (t.Status == STATUS_IO_TIMEOUT) {
            steps.Byte(addressWrite, true);
            steps.Stretch();
        } else if (t.Status == STATUS_NO_SUCH_DEVICE) {
            steps.Byte(addressWrite, true);
            steps.Byte(t.Register, false);
        } else if (t.Read) {
            steps.Byte(addressWrite, true);
            steps.Byte(t.Register, true);
            steps.RepeatedStart();
            steps.Byte(addressRead, true);
            // The reader acknowledges each byte but the last, which ends the read: two bytes give
            // ACK, then NACK.
            for (size_t i = 0; i < t.Data.size(); ++i) steps.Byte(t.Data[i], i + 1 < t.Data.size());
        } else {
            steps.Byte(addressWrite, true);
            steps.Byte(t.Register, true);
            for (uint8_t b : t.Data) steps.Byte(b, true);
        }
        steps.Stop();
    }
}

std::vector<uint8_t> RenderLogicCapture(std::span<const Transfer> log, const std::array<uint8_t, kTargets>& addresses) {
    std::vector<uint8_t> out;
    Wire wire(out);
    wire.Idle(4);
    DrawTransfers(log, addresses, wire);
    wire.Idle(4);
    return out;
}

bool WriteLogicCapture(const std::string& path, std::span<const Transfer> log,
                       const std::array<uint8_t, kTargets>& addresses) {
    std::vector<uint8_t> samples = RenderLogicCapture(log, addresses);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(samples.data(), 1, samples.size(), f) == samples.size();
    // Closes even after a short write, and counts a failed final flush as failure.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

}  // namespace sim

#include "tools/views/vcd.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/wire.h"
#include "tools/events/json.h"

namespace pdcsim {

namespace {

// Minimum bus timing in nanoseconds for a mode: clock low and high, START hold, repeated
// START set-up, STOP set-up and the free time between STOP and START.
struct Timing {
    uint64_t Low, High, HoldStart, SetupStart, SetupStop, Free;
};

constexpr Timing kStandard = {4700, 4000, 4000, 4700, 4000, 4700};
constexpr Timing kFast = {1300, 600, 600, 600, 600, 1300};
constexpr Timing kFastPlus = {500, 260, 260, 260, 260, 500};

uint64_t Round(uint64_t ns) { return (ns + kVcdTimescaleNs - 1) / kVcdTimescaleNs * kVcdTimescaleNs; }

// The clock period at the rate, split into low and high phases that meet the mode's minimums
// (the period stretches when the rate is too fast for them).
Timing TimingFor(uint32_t hz) {
    if (hz == 0) hz = 400000;
    const Timing& mode = hz <= 100000 ? kStandard : hz <= 400000 ? kFast : kFastPlus;
    const uint64_t period = 1000000000ull / hz;
    Timing t = mode;
    t.Low = Round(std::max(mode.Low, period * mode.Low / (mode.Low + mode.High)));
    t.High = Round(std::max(mode.High, period > t.Low ? period - t.Low : 0));
    t.HoldStart = Round(std::max(mode.HoldStart, t.High));
    t.SetupStart = Round(std::max(mode.SetupStart, t.High));
    t.SetupStop = Round(std::max(mode.SetupStop, t.High));
    t.Free = Round(std::max(mode.Free, t.Low));
    return t;
}

class Bus : public sim::WireSteps {
public:
    Bus(std::string& out, const Timing& timing) : out_(out), t_(timing) {}

    uint64_t Now() const { return now_; }
    void IdleUntil(uint64_t ns) { now_ = std::max(now_, ns); }

    // A transfer starts at its time, or once the bus is free again.
    void BeginTransfer(const sim::Transfer& transfer) override { IdleUntil(transfer.TimeUs * 1000); }

    // From idle: SDA falls while SCL is high, then SCL falls.
    void Start() override {
        Set(scl_, 0);
        now_ += t_.HoldStart;
        Set(0, 0);
    }
    // After a byte: SDA released while SCL is low, SCL rises, SDA falls, SCL falls.
    void RepeatedStart() override {
        now_ += t_.Low / 2;
        Set(0, 1);
        now_ += t_.Low - t_.Low / 2;
        Set(1, 1);
        now_ += t_.SetupStart;
        Set(1, 0);
        now_ += t_.HoldStart;
        Set(0, 0);
    }
    // SDA low while SCL is low, SCL rises, SDA rises; then the free time.
    void Stop() override {
        now_ += t_.Low / 2;
        Set(0, 0);
        now_ += t_.Low - t_.Low / 2;
        Set(1, 0);
        now_ += t_.SetupStop;
        Set(1, 1);
        now_ += t_.Free;
    }
    // SDA changes in the middle of the low phase and holds while SCL is high.
    void Bit(int value) {
        now_ += t_.Low / 2;
        Set(0, value);
        now_ += t_.Low - t_.Low / 2;
        Set(1, value);
        now_ += t_.High;
        Set(0, value);
    }
    // Eight bits, most significant first, then the acknowledge bit (ACK pulls SDA low).
    void Byte(uint8_t value, bool ack) override {
        for (int i = 7; i >= 0; --i) Bit((value >> i) & 1);
        Bit(ack ? 0 : 1);
    }
    // The device holds SCL low for sixteen clocks; the STOP that follows releases the bus.
    void Stretch() override { now_ += 16 * (t_.Low + t_.High); }

private:
    void Set(int scl, int sda) {
        if (scl == scl_ && sda == sda_) return;
        out_ += '#';
        AppendDecimal(out_, now_ / kVcdTimescaleNs);
        out_ += '\n';
        if (scl != scl_) out_ += scl ? "1!\n" : "0!\n";
        if (sda != sda_) out_ += sda ? "1\"\n" : "0\"\n";
        scl_ = scl;
        sda_ = sda;
    }

    std::string& out_;
    Timing t_;
    uint64_t now_ = 0;
    int scl_ = 1;
    int sda_ = 1;
};

}  // namespace

// The text goes out in blocks of about this size.
constexpr size_t kVcdBlock = 1 << 16;

struct VcdStream::State {
    std::ostream& Out;
    std::array<uint8_t, sim::kTargets> Addresses;
    Timing Times;
    std::string Text;
    Bus Wire;
    bool Finished = false;
    State(std::ostream& out, const std::array<uint8_t, sim::kTargets>& addresses, uint32_t clockHz)
        : Out(out), Addresses(addresses), Times(TimingFor(clockHz)), Wire(Text, Times) {}
    void Drain() {
        Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
        Text.clear();
    }
};

VcdStream::VcdStream(std::ostream& out, const std::array<uint8_t, sim::kTargets>& addresses, uint32_t clockHz)
    : state_(std::make_unique<State>(out, addresses, clockHz)) {
    char header[512];
    std::snprintf(header, sizeof header,
                  "$comment pdcsim: the port controller's I2C bus at %u Hz; connections 0..7 at 7-bit addresses "
                  "0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X $end\n"
                  "$timescale %llu ns $end\n"
                  "$scope module i2c $end\n"
                  "$var wire 1 ! SCL $end\n"
                  "$var wire 1 \" SDA $end\n"
                  "$upscope $end\n"
                  "$enddefinitions $end\n"
                  "#0\n$dumpvars\n1!\n1\"\n$end\n",
                  static_cast<unsigned>(clockHz), addresses[0], addresses[1], addresses[2], addresses[3], addresses[4],
                  addresses[5], addresses[6], addresses[7], static_cast<unsigned long long>(kVcdTimescaleNs));
    state_->Text.reserve(kVcdBlock + 4096);
    state_->Text += header;
    // The bus idles high for a while before the first transfer, so a decoder sees it free.
    state_->Wire.IdleUntil(state_->Times.Free);
}

VcdStream::~VcdStream() { Finish(); }

void VcdStream::Add(const sim::Transfer& transfer) {
    sim::DrawTransfers(std::span<const sim::Transfer>(&transfer, 1), state_->Addresses, state_->Wire);
    if (state_->Text.size() >= kVcdBlock) state_->Drain();
}

void VcdStream::Finish() {
    if (state_->Finished) return;
    state_->Finished = true;
    // A last mark, so that a viewer shows the bus idle after the last STOP.
    state_->Text += '#';
    AppendDecimal(state_->Text, (state_->Wire.Now() + state_->Times.Free) / kVcdTimescaleNs);
    state_->Text += '\n';
    state_->Drain();
}

std::string RenderVcd(std::span<const sim::Transfer> log, const std::array<uint8_t, sim::kTargets>& addresses,
                      uint32_t clockHz) {
    std::ostringstream out;
    {
        VcdStream stream(out, addresses, clockHz);
        for (const sim::Transfer& transfer : log) stream.Add(transfer);
        stream.Finish();
    }
    return out.str();
}

bool WriteVcd(const std::string& path, std::span<const sim::Transfer> log,
              const std::array<uint8_t, sim::kTargets>& addresses, uint32_t clockHz) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << RenderVcd(log, addresses, clockHz);
    file.close();
    return static_cast<bool>(file);
}

}  // namespace pdcsim

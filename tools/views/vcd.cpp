#include "tools/views/vcd.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "sim/wire.h"
#include "tools/events/json.h"

namespace pdcsim {

namespace {

// The rate a transfer without a clock of its own (rate 0, an infinitely fast bus) is drawn at.
constexpr uint32_t kDrawnWithoutClockHz = 400000;

// One clock rate's timing as the model has it, with the cycle split into its low and high
// phases in the proportion of the mode's minimums (both meet them: the model's cycle is at
// least tLOW + tHIGH).
struct Timing {
    uint32_t Hz = 0;
    sim::BusTimings Mode{};
    uint64_t Cycle = 0;
    uint64_t CycleLow = 0;
    uint64_t CycleHigh = 0;
};

Timing TimingOf(uint32_t hz) {
    Timing t;
    t.Hz = hz;
    t.Mode = sim::TimingsFor(hz);
    t.Cycle = sim::CycleNs(hz);
    const uint64_t minimum = uint64_t{t.Mode.Low} + t.Mode.High;
    t.CycleLow = std::max<uint64_t>(t.Mode.Low, (t.Cycle * t.Mode.Low + minimum - 1) / minimum);
    t.CycleHigh = t.Cycle - t.CycleLow;
    return t;
}

// The two wires, drawn step by step from a transfer's START on.
class Bus : public sim::WireSteps {
public:
    explicit Bus(std::string& out) : out_(out) {}

    // The STOP (or the held clock) of the last transfer drawn, 0 before the first.
    uint64_t LastEnd() const { return lastEnd_; }
    // The time of the last edge drawn.
    uint64_t LastEdge() const { return lastEdge_; }
    bool Drawn() const { return drawn_; }

    // The next transfer starts at startNs under the timing, and ends at endNs (0: where its
    // shape ends). A clock held by the one before is released first, tBUF before this START.
    // Times never go back: a START that the bus could not have had (the first within tBUF of
    // the dump's beginning, or one the requester's early give-up left no room for) moves on
    // with its transfer until the bus has been free for tBUF.
    void Begin(uint64_t startNs, const Timing& timing, uint64_t endNs) {
        Release(startNs);
        const uint64_t free = lastEdge_ + timing.Mode.Buf;
        if (startNs < free) {
            if (endNs != 0) endNs += free - startNs;
            startNs = free;
        }
        t_ = timing;
        now_ = startNs;
        endNs_ = endNs;
        drawn_ = true;
    }
    // A clock still held at the end of the run is let go sixteen cycles after it was taken.
    void End() { Release(heldFrom_ + 16 * t_.Cycle + t_.Mode.Low + t_.Mode.SuSto + t_.Mode.Buf); }

    void BeginTransfer(const sim::Transfer&) override {}

    // From idle: SDA falls while SCL is high, then SCL falls.
    void Start() override {
        Set(1, 0);
        now_ += t_.Mode.HdSta;
        Set(0, 0);
    }
    // After a byte: SDA released while SCL is low, SCL rises, SDA falls (the START), SCL falls.
    void RepeatedStart() override {
        now_ += t_.Mode.Low / 2;
        Set(0, 1);
        now_ += t_.Mode.Low - t_.Mode.Low / 2;
        Set(1, 1);
        now_ += t_.Mode.SuSta;
        Set(1, 0);
        now_ += t_.Mode.HdSta;
        Set(0, 0);
    }
    // SDA low while SCL is low, SCL rises, then SDA rises: the STOP. After a held clock the
    // STOP waits for the requester to give up (the next transfer, or the end).
    void Stop() override {
        if (held_) {
            pending_ = true;
            held_ = false;
            lastEnd_ = heldFrom_;
            return;
        }
        // A write the chip cut short clocked its last byte out and refused it; the log keeps
        // only the bytes stored, so the refused one shows as 0xFF with its NACK.
        const uint64_t stopNs = uint64_t{t_.Mode.Low} + t_.Mode.SuSto;
        const uint64_t byteNs = 9 * t_.Cycle;
        if (endNs_ > now_ + stopNs && byteNs > 0) {
            const uint64_t missing = (endNs_ - now_ - stopNs) / byteNs;
            for (uint64_t i = 0; i < missing; ++i) Byte(0xFF, i + 1 < missing);
        }
        now_ += t_.Mode.Low / 2;
        Set(0, 0);
        now_ += t_.Mode.Low - t_.Mode.Low / 2;
        Set(1, 0);
        now_ += t_.Mode.SuSto;
        Set(1, 1);
        lastEnd_ = now_;
    }
    // SDA changes in the middle of the low phase and holds while SCL is high.
    void Bit(int value) {
        now_ += t_.CycleLow / 2;
        Set(0, value);
        now_ += t_.CycleLow - t_.CycleLow / 2;
        Set(1, value);
        now_ += t_.CycleHigh;
        Set(0, value);
    }
    // Eight bits, most significant first, then the acknowledge bit (ACK pulls SDA low).
    void Byte(uint8_t value, bool ack) override {
        for (int i = 7; i >= 0; --i) Bit((value >> i) & 1);
        Bit(ack ? 0 : 1);
    }
    // The device holds SCL low from here on.
    void Stretch() override {
        held_ = true;
        heldFrom_ = now_;
    }

    void Mark(uint64_t ns) {
        out_ += '#';
        AppendDecimal(out_, ns / kVcdTimescaleNs);
        out_ += '\n';
    }

private:
    // The held clock of the last transfer let go: SDA low, SCL released, then the STOP, tBUF
    // before `beforeNs` where there is room, else as soon as the timing allows.
    void Release(uint64_t beforeNs) {
        if (!pending_) return;
        pending_ = false;
        const uint64_t earliest = heldFrom_ + t_.Mode.Low;
        const uint64_t late = uint64_t{t_.Mode.Buf} + t_.Mode.SuSto;
        now_ = heldFrom_ + t_.Mode.Low / 2;
        Set(0, 0);
        now_ = std::max(earliest, beforeNs > late ? beforeNs - late : 0);
        Set(1, 0);
        now_ += t_.Mode.SuSto;
        Set(1, 1);
    }

    void Set(int scl, int sda) {
        if (scl == scl_ && sda == sda_) return;
        Mark(now_);
        lastEdge_ = now_;
        if (scl != scl_) out_ += scl ? "1!\n" : "0!\n";
        if (sda != sda_) out_ += sda ? "1\"\n" : "0\"\n";
        scl_ = scl;
        sda_ = sda;
    }

    std::string& out_;
    Timing t_ = TimingOf(kDrawnWithoutClockHz);
    uint64_t now_ = 0;
    uint64_t endNs_ = 0;
    uint64_t lastEnd_ = 0;
    uint64_t lastEdge_ = 0;
    uint64_t heldFrom_ = 0;
    bool drawn_ = false;
    bool held_ = false;
    bool pending_ = false;
    int scl_ = 1;
    int sda_ = 1;
};

std::string ClockList(const std::vector<uint32_t>& clocks) {
    std::string text;
    for (size_t i = 0; i < clocks.size(); ++i) {
        if (i > 0) text += ", then ";
        text += std::to_string(clocks[i]) + " Hz";
        if (clocks[i] == 0) text += " (an infinitely fast bus, drawn at " + std::to_string(kDrawnWithoutClockHz) + " Hz)";
    }
    return text;
}

}  // namespace

// The text goes out in blocks of about this size.
constexpr size_t kVcdBlock = 1 << 16;

struct VcdStream::State {
    std::ostream& Out;
    std::array<uint8_t, sim::kTargets> Addresses;
    // The clock of transfers that carry none.
    Timing Unclocked;
    std::string Text;
    Bus Wire;
    // The write part of a write-then-read, drawn with the read that carries its time.
    std::optional<sim::Transfer> WritePart;
    bool Finished = false;
    State(std::ostream& out, const std::array<uint8_t, sim::kTargets>& addresses, uint32_t unclockedHz)
        : Out(out), Addresses(addresses), Unclocked(TimingOf(unclockedHz)), Wire(Text) {}
    void Drain() {
        Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
        Text.clear();
    }
    void Draw(const sim::Transfer& transfer);
};

void VcdStream::State::Draw(const sim::Transfer& t) {
    uint64_t start = t.StartNs;
    uint64_t end = t.StartNs + t.WireNs;
    Timing timing;
    if (t.BusHz != 0) {
        timing = TimingOf(t.BusHz);
    } else {
        // Placed as the chip places a transfer: at its time, once the bus has been free for tBUF.
        timing = Unclocked;
        const uint64_t free = Wire.Drawn() ? Wire.LastEnd() + timing.Mode.Buf : timing.Mode.Buf;
        start = std::max<uint64_t>(t.TimeUs * 1000, free);
        end = 0;
    }
    Wire.Begin(start, timing, end);
    const uint8_t address = Addresses[t.Target % sim::kTargets];
    if (WritePart && t.Read && t.Status == STATUS_SUCCESS) {
        // START, the address, the register byte and the data written, a repeated START, the
        // address with R and the bytes read.
        const uint8_t write = static_cast<uint8_t>(address << 1);
        Wire.Start();
        Wire.Byte(write, true);
        Wire.Byte(WritePart->Register, true);
        for (uint8_t b : WritePart->Data) Wire.Byte(b, true);
        Wire.RepeatedStart();
        Wire.Byte(static_cast<uint8_t>(write | 1), true);
        for (size_t i = 0; i < t.Data.size(); ++i) Wire.Byte(t.Data[i], i + 1 < t.Data.size());
        Wire.Stop();
    } else {
        sim::DrawTransfers(std::span<const sim::Transfer>(&t, 1), Addresses, Wire);
    }
    WritePart.reset();
}

VcdStream::VcdStream(std::ostream& out, const std::array<uint8_t, sim::kTargets>& addresses,
                     std::vector<uint32_t> clocks) {
    if (clocks.empty()) clocks.push_back(kDrawnWithoutClockHz);
    state_ = std::make_unique<State>(out, addresses, clocks[0] != 0 ? clocks[0] : kDrawnWithoutClockHz);
    char header[512];
    std::snprintf(header, sizeof header,
                  "$comment pdcsim: the port controller's I2C bus at %s%s; connections 0..7 at 7-bit addresses "
                  "0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X $end\n"
                  "$timescale %llu ns $end\n"
                  "$scope module i2c $end\n"
                  "$var wire 1 ! SCL $end\n"
                  "$var wire 1 \" SDA $end\n"
                  "$upscope $end\n"
                  "$enddefinitions $end\n"
                  "#0\n$dumpvars\n1!\n1\"\n$end\n",
                  ClockList(clocks).c_str(),
                  clocks.size() > 1 ? " (each transfer drawn at the clock it ran at)" : "", addresses[0],
                  addresses[1], addresses[2], addresses[3], addresses[4], addresses[5], addresses[6], addresses[7],
                  static_cast<unsigned long long>(kVcdTimescaleNs));
    state_->Text.reserve(kVcdBlock + 4096);
    state_->Text += header;
}

VcdStream::~VcdStream() { Finish(); }

void VcdStream::Add(const sim::Transfer& transfer) {
    if (state_->WritePart) {
        // A write part not followed by its read is drawn on its own.
        if (!transfer.Read) {
            sim::Transfer alone = *state_->WritePart;
            state_->WritePart.reset();
            alone.BusHz = 0;
            state_->Draw(alone);
        }
    }
    if (!transfer.Read && transfer.WireNs == 0 && transfer.BusHz != 0 && transfer.Status == STATUS_SUCCESS) {
        state_->WritePart = transfer;
        return;
    }
    state_->Draw(transfer);
    if (state_->Text.size() >= kVcdBlock) state_->Drain();
}

void VcdStream::Finish() {
    if (state_->Finished) return;
    state_->Finished = true;
    if (state_->WritePart) {
        sim::Transfer alone = *state_->WritePart;
        state_->WritePart.reset();
        alone.BusHz = 0;
        state_->Draw(alone);
    }
    state_->Wire.End();
    // A last mark, so that a viewer shows the bus idle after the last STOP.
    state_->Wire.Mark(state_->Wire.LastEdge() + state_->Unclocked.Mode.Buf);
    state_->Drain();
}

std::string RenderVcd(std::span<const sim::Transfer> log, const std::array<uint8_t, sim::kTargets>& addresses,
                      uint32_t clockHz) {
    // The header names the clocks in the order the log's transfers ran at them.
    std::vector<uint32_t> clocks;
    for (const sim::Transfer& transfer : log) {
        if (transfer.BusHz != 0 && (clocks.empty() || clocks.back() != transfer.BusHz)) clocks.push_back(transfer.BusHz);
    }
    if (clocks.empty() || std::any_of(log.begin(), log.end(), [](const sim::Transfer& t) { return t.BusHz == 0; })) {
        if (clocks.empty() || clocks.front() != clockHz) clocks.insert(clocks.begin(), clockHz);
    }
    std::ostringstream out;
    {
        VcdStream stream(out, addresses, clocks);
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

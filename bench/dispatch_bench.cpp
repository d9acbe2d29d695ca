// Cost of one dispatch of each kind through the whole stack (driver, stand-in, simulated
// chip) in deterministic mode, where the bus takes no real time: the figure is the code's own
// cost. Each case also reports the transfers it made and their wire time at 1 MHz, so that
// the CPU time can be read against the time the bus itself needs.
#include <benchmark/benchmark.h>

#include "sim/firmware.h"
#include "tests/support/alloc_count.h"
#include "tests/support/fixture.h"

namespace {

// The started device of the test fixture, built outside a test run.
class BenchDevice : public pdctest::DeviceTest {
public:
    BenchDevice() {
        SetUp();
        // What bring-up leaves: the firmware variant read from the chip.
        context_->ControllerVariant = options_.Variant;
    }
    ~BenchDevice() override { TearDown(); }
    void TestBody() override {}

    sim::Chip& Chip() { return *chip_; }
    void Run() { platform::RunUntilIdle(); }
    // Lets the firmware's reply and hold timers fall due as well, in virtual time: the loop
    // runs each timer at its time once nothing else is pending, so running it until idle
    // carries the flow to its end without polling an idle loop in between.
    void RunFirmware() { platform::RunUntilIdle(); }
    // Keeps the chip's observation logs short so that the loop measures dispatches.
    void Trim(uint64_t iteration) {
        if ((iteration & 15) == 0) {
            ClearObservations();
            if (firmware_ != nullptr) firmware_->ClearEvents();
        }
    }
    sim::Firmware* firmware_ = nullptr;
    // Transfers and their wire time at 1 MHz since the logs were last cleared: nine clocks a
    // byte with its acknowledge (address and register bytes included, a read also addresses
    // the chip again after a repeated start) and one for the start and stop conditions.
    void Measure(benchmark::State& state, uint64_t dispatches) {
        double transfers = 0, clocks = 0;
        for (const sim::Transfer& t : chip_->Log()) {
            transfers += 1;
            double bytes = 2 + static_cast<double>(t.Data.size()) + (t.Read ? 1 : 0);
            clocks += 9 * bytes + 1 + (t.Read ? 1 : 0);
        }
        if (dispatches == 0) return;
        state.counters["transfers"] = transfers / static_cast<double>(dispatches);
        state.counters["wire_us_1MHz"] = clocks / static_cast<double>(dispatches);
    }
};

template <class Fn>
void Dispatches(benchmark::State& state, BenchDevice& device, Fn dispatch) {
    for (int i = 0; i < 8; ++i) dispatch();  // warm-up
    uint64_t n = 0;
    for (auto _ : state) {
        device.Trim(n++);
        dispatch();
    }
    // One more, measured on its own, for the bus figures and the heap allocations the whole
    // stack (driver, stand-in, simulator and its logs) makes for it.
    device.Trim(0);
    size_t before = pdcalloc::Allocations();
    pdcalloc::CountAllocations(true);
    dispatch();
    pdcalloc::CountAllocations(false);
    state.counters["allocs"] = static_cast<double>(pdcalloc::Allocations() - before);
    device.Measure(state, 1);
}

void BM_DispatchAlert(benchmark::State& state, uint8_t bits) {
    BenchDevice device;
    Dispatches(state, device, [&] {
        device.Chip().RaiseAlert(bits);
        device.Run();
    });
}
BENCHMARK_CAPTURE(BM_DispatchAlert, PowerOn, uint8_t{ALERT_POWER_ON});
BENCHMARK_CAPTURE(BM_DispatchAlert, PortStatus, uint8_t{ALERT_PORT0_STATUS});
BENCHMARK_CAPTURE(BM_DispatchAlert, PowerDown, uint8_t{ALERT_POWER_DOWN});

// A port event through the firmware: its status record read from the mailbox and carried out.
void BM_MailboxStatusRecord(benchmark::State& state) {
    BenchDevice device;
    sim::Firmware firmware(device.Chip());
    device.firmware_ = &firmware;
    Dispatches(state, device, [&] {
        firmware.PostPortEvent(0);
        device.RunFirmware();
    });
}
BENCHMARK(BM_MailboxStatusRecord);

// The typical event: a PD charger attaches and the port reaches its contract, then leaves.
void BM_ChargerAttachAndDetach(benchmark::State& state) {
    BenchDevice device;
    sim::Firmware firmware(device.Chip());
    sim::Partner charger;
    charger.Kind = sim::PartnerKind::PdSource;
    device.firmware_ = &firmware;
    Dispatches(state, device, [&] {
        firmware.Attach(0, charger);
        device.RunFirmware();
        firmware.Detach(0);
        device.RunFirmware();
    });
}
BENCHMARK(BM_ChargerAttachAndDetach);

}  // namespace

// The run path allocates nothing: buffers, transfer list and send options live in the call's
// frame, and the alert flows of each kind allocate nothing in the driver or the framework
// once the device has started, their traces, debug texts and reports included.
// The counting operator new comes from the pdc_alloc_count library.
#include <span>

#include "common/trace.h"
#include "tests/support/alloc_count.h"
#include "tests/support/fixture.h"

namespace pdctest {
namespace {

// A device that answers every transaction with a fixed byte and keeps no log, so that the
// only allocations left to count are the driver's and the framework's.
class QuietDevice : public platform::I2cDevice {
public:
    platform::I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) override {
        for (uint8_t& b : read) b = 0x5C;
        return {platform::I2cAnswer::Ack, static_cast<uint32_t>(write.size() + read.size())};
    }
    platform::I2cOutcome Write(std::span<const uint8_t> bytes) override {
        return {platform::I2cAnswer::Ack, static_cast<uint32_t>(bytes.size())};
    }
};

constexpr uint64_t kQuietConnectionId = 0x00C0FFEE00000001ull;
constexpr UCHAR kQuietTarget = 7;

class TransferAllocationTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        platform::RegisterI2cConnection(kQuietConnectionId, &quiet_);
        I2C_TARGET_SLOT& slot = context_->Port[0].Targets[kQuietTarget];
        slot.ConnectionIdLow = static_cast<ULONG>(kQuietConnectionId);
        slot.ConnectionIdHigh = static_cast<ULONG>(kQuietConnectionId >> 32);
        platform::RunAsDevice(device_, [&] { ASSERT_EQ(OpenTarget(device_, &slot), STATUS_SUCCESS); });
    }

    template <class Fn>
    size_t CountAllocations(Fn fn) {
        for (int i = 0; i < 16; ++i) fn();  // warm-up
        size_t before = pdcalloc::Allocations();
        pdcalloc::CountAllocations(true);
        for (int i = 0; i < 1000; ++i) fn();
        pdcalloc::CountAllocations(false);
        return pdcalloc::Allocations() - before;
    }

    QuietDevice quiet_;
};

TEST_F(TransferAllocationTest, RegisterAndBlockOperationsAllocateNothing) {
    EXPECT_EQ(ReadRegister(0, 0x10, kQuietTarget), 0x5C);
    EXPECT_EQ(context_->Port[0].LinkError, 0);

    EXPECT_EQ(CountAllocations([] { (void)ReadRegister(0, 0x10, kQuietTarget); }), 0u);
    EXPECT_EQ(CountAllocations([] { WriteRegister(0, 0x10, 0x01, kQuietTarget); }), 0u);
    UCHAR block[255];
    EXPECT_EQ(CountAllocations([&] { (void)ReadBlock(0, 0x00, 255, block, kQuietTarget); }), 0u);
    EXPECT_EQ(CountAllocations([&] { (void)WriteBlock(0, 0x00, 255, block, kQuietTarget); }), 0u);
    UCHAR full[256];
    EXPECT_EQ(CountAllocations([&] { (void)I2cRead(context_->Port[0].Targets, kQuietTarget, 0x00, full, 256); }), 0u);
    EXPECT_EQ(context_->Port[0].LinkError, 0);
    EXPECT_EQ(full[255], 0x5C);
}

// A trace that nobody has enabled still goes to the in-flight recorder, without allocating;
// so does the error trace of a refused transfer.
TEST_F(TransferAllocationTest, TracesAndRefusedTransfersAllocateNothing) {
    EXPECT_EQ(CountAllocations([] { TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "t %u r 0x%02x %s", 3u, 0xC4u, "x"); }),
              0u);
    UCHAR byte = 0;
    EXPECT_EQ(CountAllocations([&] { (void)I2cRead(context_->Port[0].Targets, kQuietTarget, 0x00, &byte, 0); }), 0u);
    EXPECT_EQ(CountAllocations([&] { (void)I2cRead(context_->Port[0].Targets, 8, 0x00, &byte, 1); }), 0u);
}

// ---- The canonical flows ------------------------------------------------------------------

// Hands each transfer to the chip's own connection with counting paused: the simulated chip
// and its transfer log are test equipment, not the run path under test.
class UncountedConnection : public platform::I2cDevice {
public:
    explicit UncountedConnection(platform::I2cDevice& chip) : chip_(chip) {}
    platform::I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) override {
        pdcalloc::Pause pause;
        return chip_.WriteRead(write, read);
    }
    platform::I2cOutcome Write(std::span<const uint8_t> bytes) override {
        pdcalloc::Pause pause;
        return chip_.Write(bytes);
    }

private:
    platform::I2cDevice& chip_;
};

class FlowAllocationTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // What bring-up leaves: the firmware variant read from the chip.
        context_->ControllerVariant = options_.Variant;
        for (int i = 0; i < I2C_TARGET_COUNT; ++i) {
            connections_.push_back(std::make_unique<UncountedConnection>(chip_->Connection(i)));
            platform::RegisterI2cConnection(sim::DefaultConnectionId(i), connections_.back().get());
        }
    }
    // Runs the flow until it is done, in virtual time; the simulated hardware's timers are
    // the world around the driver, so they run uncounted.
    void RunFlow() {
        platform::RunUntilIdle();
        for (int i = 0; i < 40; ++i) {
            {
                pdcalloc::Pause pause;
                platform::AdvanceTime(1000);
            }
            platform::RunUntilIdle();
        }
    }

    // Allocations of N runs of a flow after a warm-up, with the observation logs cleared now
    // and then as a long run would.
    template <class Fn>
    size_t Count(Fn flow, int runs = 200) {
        // Warm-up: as many runs and clearings as the count below, so that the logs' storage
        // has reached what the run needs.
        for (int i = 0; i < runs; ++i) {
            flow();
            if ((i & 31) == 31) ClearObservations();
        }
        ClearObservations();
        size_t before = pdcalloc::Allocations();
        pdcalloc::CountAllocations(true);
        for (int i = 0; i < runs; ++i) {
            flow();
            if ((i & 31) == 31) {
                pdcalloc::Pause pause;
                ClearObservations();
            }
        }
        pdcalloc::CountAllocations(false);
        return pdcalloc::Allocations() - before;
    }

    std::vector<std::unique_ptr<UncountedConnection>> connections_;
};

TEST_F(FlowAllocationTest, AlertsOfEachKindAllocateNothing) {
    struct Case {
        const char* Name;
        uint8_t Bits;
    };
    for (const Case& c : {Case{"power-on", ALERT_POWER_ON}, Case{"port status", ALERT_PORT0_STATUS},
                          Case{"power-down", ALERT_POWER_DOWN}}) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Count([&] {
                      {
                          pdcalloc::Pause pause;
                          chip_->RaiseAlert(c.Bits);
                      }
                      RunFlow();
                  }),
                  0u);
    }
    EXPECT_FALSE(Bus().empty());  // the flows did reach the bus
}

}  // namespace
}  // namespace pdctest

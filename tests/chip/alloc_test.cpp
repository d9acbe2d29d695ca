// The transfer path allocates nothing: buffers, transfer list and send options live in the
// call's frame. Global operator new is replaced in this file and counts while armed.
#include <atomic>
#include <cstdlib>
#include <new>
#include <span>

#include "common/trace.h"
#include "tests/support/fixture.h"

namespace {
std::atomic<bool> countingArmed{false};
std::atomic<size_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
    if (countingArmed.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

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
        allocations.store(0);
        countingArmed.store(true);
        for (int i = 0; i < 1000; ++i) fn();
        countingArmed.store(false);
        return allocations.load();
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

}  // namespace
}  // namespace pdctest

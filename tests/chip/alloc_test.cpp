// The run path allocates nothing: buffers, transfer list and send options live in the call's
// frame, and the canonical flows (alerts of each kind, a status record, a charger's attach to
// contract and detach, role swaps, charge enable) allocate nothing once the device has started:
// not in the driver, the framework, the simulated chip or its firmware, their logs and
// listeners included.
// The counting operator new comes from the pdc_alloc_count library.
#include <span>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "sim/firmware.h"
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

// The whole stack: driver, stand-in, simulated chip and firmware, every log they keep and a
// listener on each of them, as the simulator sets them. Nothing is left out of the count.
class FlowAllocationTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        context_->ControllerVariant = options_.Variant;
        firmware_ = std::make_unique<sim::Firmware>(*chip_);
        // Listeners that only count, so that what they cost is nothing of their own.
        chip_->SetTransferListener([this](const sim::Transfer& t) { heard_.Transfers += t.Data.size() + 1; });
        firmware_->SetListener([this](const sim::FirmwareEvent& e) {
            ++heard_.Firmware;
            if (e.What == sim::FirmwareEvent::Kind::Message) ++heard_.Messages;
        });
        platform::ucm::SetReportListener([this](const platform::ucm::Report&) { ++heard_.Reports; });
        platform::ucm::SetRoleRequestListener([this](const platform::ucm::RoleRequestResult& r) {
            if (r.Status == STATUS_SUCCESS) ++heard_.Roles;
        });
        platform::debug::SetListener([this](const platform::debug::Text&) { ++heard_.Texts; });
    }
    void TearDown() override {
        platform::debug::SetListener(nullptr);
        platform::ucm::SetReportListener(nullptr);
        platform::ucm::SetRoleRequestListener(nullptr);
        chip_->SetTransferListener(nullptr);
        firmware_.reset();
        DeviceTest::TearDown();
    }

    // Runs the flow to its end in virtual time: the firmware's replies, held events and the
    // driver's timers all fall due.
    void RunFlow() {
        platform::RunUntilIdle();
        for (int i = 0; i < 40; ++i) {
            platform::AdvanceTime(1000);
            platform::RunUntilIdle();
        }
    }
    void Clear() {
        ClearObservations();
        firmware_->ClearEvents();
        platform::ucm::ClearRoleRequestResults();
    }
    // Allocations of `runs` runs of a flow after as many runs of warm-up, clearing the logs now
    // and then as a test does (the clearing is counted too).
    template <class Fn>
    size_t Count(Fn flow, int runs = 64) {
        for (int i = 0; i < runs; ++i) {
            flow();
            if ((i & 15) == 15) Clear();
        }
        Clear();
        heard_ = {};
        size_t before = pdcalloc::Allocations();
        pdcalloc::CountAllocations(true);
        for (int i = 0; i < runs; ++i) {
            flow();
            if ((i & 15) == 15) Clear();
        }
        pdcalloc::CountAllocations(false);
        return pdcalloc::Allocations() - before;
    }

    struct Heard {
        size_t Transfers = 0, Firmware = 0, Messages = 0, Reports = 0, Roles = 0, Texts = 0;
    };
    Heard heard_;
    std::unique_ptr<sim::Firmware> firmware_;
};

sim::Partner Charger() {
    sim::Partner p;
    p.Kind = sim::PartnerKind::PdSource;
    return p;
}

sim::Partner DualRole() {
    sim::Partner p;
    p.Kind = sim::PartnerKind::Drp;
    return p;
}

TEST_F(FlowAllocationTest, AlertsOfEachKindAllocateNothing) {
    struct Case {
        const char* Name;
        uint8_t Bits;
    };
    for (const Case& c : {Case{"power-on", ALERT_POWER_ON}, Case{"port status", ALERT_PORT0_STATUS},
                          Case{"power-down", ALERT_POWER_DOWN}}) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Count([&] {
                      chip_->RaiseAlert(c.Bits);
                      RunFlow();
                  }),
                  0u);
    }
    EXPECT_GT(heard_.Transfers, 0u);  // the flows did reach the bus
}

TEST_F(FlowAllocationTest, StatusRecordAllocatesNothing) {
    firmware_->Attach(0, Charger());
    RunFlow();
    EXPECT_EQ(Count([&] {
                  firmware_->PostPortEvent(0);
                  RunFlow();
              }),
              0u);
    EXPECT_GT(heard_.Transfers, 0u);
    EXPECT_GT(heard_.Reports, 0u);
}

TEST_F(FlowAllocationTest, ChargerAttachToContractAndDetachAllocateNothing) {
    EXPECT_EQ(Count([&] {
                  firmware_->Attach(0, Charger());
                  RunFlow();
                  firmware_->Detach(0);
                  RunFlow();
              }),
              0u);
    EXPECT_GT(heard_.Reports, 0u);
    EXPECT_GT(heard_.Texts, 0u);
    EXPECT_FALSE(firmware_->Port(0).Attached);
}

TEST_F(FlowAllocationTest, RoleSwapsAllocateNothing) {
    struct Case {
        const char* Name;
        bool Data;
    };
    for (const Case& c : {Case{"data role", true}, Case{"power role", false}}) {
        SCOPED_TRACE(c.Name);
        firmware_->Attach(0, DualRole());
        RunFlow();
        bool flip = false;
        EXPECT_EQ(Count([&] {
                      flip = !flip;
                      if (c.Data)
                          platform::ucm::RequestDataRole(ConnectorIdOf(0),
                                                         flip ? UcmTypeCDataRoleDfp : UcmTypeCDataRoleUfp);
                      else
                          platform::ucm::RequestPowerRole(ConnectorIdOf(0), flip ? UcmPowerRoleSource : UcmPowerRoleSink);
                      RunFlow();
                  }),
                  0u);
        EXPECT_EQ(heard_.Roles, 64u);
        // Each swap was carried out: the port ends each pair of runs where it began.
        const sim::PortView port = firmware_->Port(0);
        if (c.Data)
            EXPECT_EQ(port.DataRole, 1);
        else
            EXPECT_EQ(port.PowerRole, 0);
        firmware_->Detach(0);
        RunFlow();
    }
}

// With a charger on each port, the one that pays more is charged from: plugging the better one
// in and out moves the charge between the ports with charge-enable messages.
TEST_F(FlowAllocationTest, ChargeEnableAllocatesNothing) {
    sim::Partner weak = Charger();
    weak.Pdos = {0x0001912C};  // 5 V 3 A
    firmware_->Attach(1, weak);
    RunFlow();
    EXPECT_EQ(Count([&] {
                  firmware_->Attach(0, Charger());
                  RunFlow();
                  firmware_->Detach(0);
                  RunFlow();
              }),
              0u);
    // Each attach: port 1 told to stop, port 0 to charge; each detach: port 1 to charge again.
    EXPECT_EQ(heard_.Messages, 3u * 64u);
    EXPECT_EQ(firmware_->Port(1).ChargeEnabled, std::optional<bool>(true));
}

}  // namespace
}  // namespace pdctest

// The whole life of the driver in both run modes: load, add, start, the chip powering on and
// reporting a port, a tool's status query, the chip powering down, removal and unload, with
// the verifier watching for leaks, double completions and misuse throughout.
#include <string>
#include <vector>

#include "control/control.h"
#include "driver/driver.h"
#include "tests/support/pnp_fixture.h"

namespace pdctest {
namespace {

template <class Fixture>
class LifecycleTest : public Fixture {
protected:
    void RunWholeLife() {
        ASSERT_NO_FATAL_FAILURE(this->StartDevice());
        PDEVICE_CONTEXT context = this->Context();
        ASSERT_EQ(GetCurrentContext(), context);

        // The chip powers on: the interrupt routine brings the controller up.
        this->chip_->PowerOn();
        ASSERT_NO_FATAL_FAILURE(this->Settle());
        EXPECT_EQ(context->ControllerVariant, 0xAA);

        // Port 0 sinks and has power figures to read.
        this->chip_->SetPower(0, 50, 90);
        this->chip_->PortStatusChanged(0, 0x22);
        ASSERT_NO_FATAL_FAILURE(this->Settle());
        EXPECT_EQ(context->Port[0].PowerRole, 0);
        EXPECT_EQ(context->Port[0].ChargePower, 45u);

        // A tool asks for the port's status.
        platform::pnp::InterfaceHandle handle = this->Open();
        UCHAR port = 0;
        PORT_STATUS_RECORD record{};
        ULONG_PTR information = 0;
        EXPECT_EQ(platform::pnp::DeviceIoControl(handle, IOCTL_PORT_STATUS, &port, 1, &record, sizeof(record),
                                                 &information),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, 7u);
        EXPECT_EQ(record.AttachedFlag, 0);
        platform::pnp::CloseInterface(handle);

        // The chip powers down with no active port: both connectors are reported detached.
        platform::ucm::ClearReports();
        this->chip_->PowerDown();
        ASSERT_NO_FATAL_FAILURE(this->Settle());
        std::vector<std::string> detaches;
        for (const auto& report : platform::ucm::Reports()) detaches.push_back(report.Function);
        EXPECT_EQ(detaches, (std::vector<std::string>{"UcmConnectorTypeCDetach", "UcmConnectorTypeCDetach"}));

        this->host_->Remove();
        EXPECT_EQ(GetCurrentContext(), nullptr);
        this->host_->Unload();
        EXPECT_EQ(this->CallbackLines(),
                  (std::vector<std::string>{"DriverEntry", "EvtDeviceAdd", "EvtPrepareHardware", "EvtDeviceD0Entry",
                                            "EvtDeviceSelfManagedIoInit", "EvtDeviceD0Exit", "EvtReleaseHardware",
                                            "EvtDeviceSelfManagedIoCleanup", "EvtDriverCleanup"}));
        EXPECT_EQ(platform::LiveObjectCount(), 0u);
        EXPECT_EQ(this->acpi_->InterfaceReferences(), 0u);
        EXPECT_TRUE(this->violations_.empty());
    }
};

using DeterministicLifecycleTest = LifecycleTest<PnpTest>;
using ThreadedLifecycleTest = LifecycleTest<ThreadedPnpTest>;

TEST_F(DeterministicLifecycleTest, LoadStartRunStopUnload) { RunWholeLife(); }
TEST_F(ThreadedLifecycleTest, LoadStartRunStopUnload) { RunWholeLife(); }

}  // namespace
}  // namespace pdctest

// The level at which the framework calls the default queue's handlers. They wait on the chip
// lock, so the queue must run at passive level; a queue created as it once was, without object
// attributes, may have its handlers called at DISPATCH_LEVEL, and the verifier says so at the
// first wait on the chip mutex.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/queue.h"
#include "driver/driver.h"
#include "platform/pnp.h"
#include "platform/runtime.h"

namespace pdctest {
namespace {

// How the test's device makes its default queue: through the driver's own QueueInitialize,
// or with the driver's handlers and no object attributes, the way the queue was made before.
enum class QueueKind { Driver, WithoutAttributes };
QueueKind gQueueKind = QueueKind::Driver;

NTSTATUS CreateQueueWithoutAttributes(WDFDEVICE device) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    config.EvtIoStop = EvtIoStop;
    WDFQUEUE queue = WDF_NO_HANDLE;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
}

// A device with the driver's context and control interface, and nothing else of the driver:
// the handlers find the chip lock and an idle port.
NTSTATUS EvtTestDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    WDFDEVICE device = WDF_NO_HANDLE;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    (WdfObjectGetTypedContext(device, DEVICE_CONTEXT))->Device = device;
    status = WdfDeviceCreateDeviceInterface(device, &ControlInterfaceGuid, nullptr);
    if (!NT_SUCCESS(status)) return status;
    return gQueueKind == QueueKind::Driver ? QueueInitialize(device) : CreateQueueWithoutAttributes(device);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    DriverStateInitialize();
    QueueRequestTrackingInitialize();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtTestDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

struct LevelCase {
    const char* Name;
    QueueKind Kind;
    bool Finding;
};

class QueueLevelTest : public ::testing::TestWithParam<LevelCase> {
protected:
    void SetUp() override {
        platform::SetVerifierHandler([this](const std::string& message) { findings_.push_back(message); });
        platform::Reset(platform::RunMode::Deterministic);
        gQueueKind = GetParam().Kind;
    }
    void TearDown() override {
        host_.reset();
        platform::Reset(platform::RunMode::Deterministic);
        platform::SetVerifierHandler(nullptr);
    }

    std::vector<std::string> findings_;
    std::unique_ptr<platform::pnp::Host> host_ = std::make_unique<platform::pnp::Host>();
};

TEST_P(QueueLevelTest, APortStatusControlWaitsOnTheChipMutexOnlyAtPassiveLevel) {
    ASSERT_EQ(host_->LoadDriver(TestDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(host_->AddDevice(nullptr), STATUS_SUCCESS);
    ASSERT_EQ(host_->Start({}), STATUS_SUCCESS);
    platform::pnp::InterfaceHandle handle = platform::pnp::InterfaceHandle::Invalid;
    ASSERT_EQ(platform::pnp::OpenInterface(ControlInterfaceGuid, platform::pnp::Caller::System, &handle),
              STATUS_SUCCESS);
    const UCHAR port = 0;
    UCHAR output[sizeof(PORT_STATUS_RECORD)] = {};
    ULONG_PTR information = 0;
    EXPECT_EQ(platform::pnp::DeviceIoControl(handle, IOCTL_PORT_STATUS, &port, sizeof(port), output, sizeof(output),
                                             &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, sizeof(PORT_STATUS_RECORD));
    platform::pnp::CloseInterface(handle);
    host_->Remove();

    std::vector<std::string> waits;
    for (const std::string& finding : findings_)
        if (finding.rfind("KeWaitForSingleObject: ", 0) == 0) waits.push_back(finding);
    if (!GetParam().Finding) {
        EXPECT_EQ(findings_, std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(waits.size(), 1u) << "the one wait on the chip mutex";
    EXPECT_NE(waits[0].find("needs IRQL <= APC_LEVEL, but EvtIoDeviceControl of WDFQUEUE #"), std::string::npos)
        << waits[0];
    EXPECT_NE(waits[0].find("may be called at DISPATCH_LEVEL"), std::string::npos) << waits[0];
    EXPECT_EQ(findings_, waits) << "nothing else";
}

INSTANTIATE_TEST_SUITE_P(Queues, QueueLevelTest,
                         ::testing::Values(LevelCase{"TheDriversQueue", QueueKind::Driver, false},
                                           LevelCase{"WithoutObjectAttributes", QueueKind::WithoutAttributes, true}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace pdctest

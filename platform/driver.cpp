// The framework driver object: one per loaded driver, owned by the framework, parent of every
// object created without a parent of its own.
#include <cstring>

#include "platform/internal.h"
#include "platform/runtime.h"

namespace platform::detail {

namespace {

NTSTATUS CreateDriverObject(PDRIVER_OBJECT driverObject, PWDF_OBJECT_ATTRIBUTES attributes,
                            PWDF_DRIVER_CONFIG config, WDFDRIVER* handle) {
    if (handle != nullptr) *handle = nullptr;
    if (driverObject == nullptr) {
        Violation("WdfDriverCreate: called without a driver object");
        return STATUS_INVALID_PARAMETER;
    }
    if (config == nullptr) {
        Violation("WdfDriverCreate: called without a WDF_DRIVER_CONFIG");
        return STATUS_INVALID_PARAMETER;
    }
    if (config->Size != sizeof(WDF_DRIVER_CONFIG)) {
        Violation("WdfDriverCreate: WDF_DRIVER_CONFIG has Size " + std::to_string(config->Size) + ", expected " +
                  std::to_string(sizeof(WDF_DRIVER_CONFIG)) + " (not initialized?)");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (attributes != nullptr && attributes->ParentObject != nullptr) {
        Violation("WdfDriverCreate: the driver object cannot have a parent");
        return STATUS_INVALID_PARAMETER;
    }
    if (Object* existing = DriverObject(); existing != nullptr) {
        Violation("WdfDriverCreate: a driver object already exists (" + existing->Describe() + ")");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* driver = new Driver();
    driver->WdmDriver = driverObject;
    driver->Config = *config;
    NTSTATUS status = Register(driver, attributes, nullptr);
    if (!NT_SUCCESS(status)) return status;
    driver->frameworkOwned = true;
    SetDriverObject(driver);
    if (handle != nullptr) *handle = HandleAs<WDFDRIVER>(driver);
    return STATUS_SUCCESS;
}

}  // namespace

}  // namespace platform::detail

void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
    std::memset(Config, 0, sizeof(*Config));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
    (void)RegistryPath;  // the stand-in keeps no registry
    NTSTATUS status = platform::detail::InjectedFailure("WdfDriverCreate");
    if (!NT_SUCCESS(status)) {
        if (Driver != nullptr) *Driver = nullptr;
        return status;
    }
    return platform::detail::CreateDriverObject(DriverObject, DriverAttributes, DriverConfig, Driver);
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) {
    using namespace platform::detail;
    auto* driver = ResolveAs<platform::detail::Driver>(Driver, Kind::Driver, "WdfDriverWdmGetDriverObject");
    return driver != nullptr ? driver->WdmDriver : nullptr;
}

namespace platform {

WDFDRIVER CreateTestDriver() {
    // A test driver has no loader to hand it a driver object, so it gets this one.
    static DRIVER_OBJECT testDriverObject = {sizeof(DRIVER_OBJECT), nullptr};
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    WDFDRIVER driver = nullptr;
    // Not an injection point: a failure armed for WdfDriverCreate is meant for the driver's
    // own entry, not for test setup.
    detail::CreateDriverObject(&testDriverObject, nullptr, &config, &driver);
    return driver;
}

}  // namespace platform

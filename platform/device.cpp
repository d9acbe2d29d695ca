// Framework devices: the device-init a device is built from, the device object with its
// default I/O target, and what the driver records on it (state, interfaces, idle policy).
#include <cstring>
#include <mutex>

#include "platform/device_info.h"
#include "platform/internal.h"
#include "platform/runtime.h"

namespace platform::detail {

namespace {

// The device as this file builds it: the shared record plus the reference string of each
// interface, which only interface creation and GetDeviceInfo look at.
struct DeviceObject : Device {
    // Entry i is the reference string of Interfaces[i], and an empty one stands for an interface
    // created without a reference. Both vectors must grow together under DeviceLock, because the
    // collision check in WdfDeviceCreateDeviceInterface indexes this one with positions taken from
    // the other.
    std::vector<std::u16string> InterfaceReferences;
};

// Guards what the driver records on devices after creation; the init data is fixed by then.
std::mutex& DeviceLock() {
    // Allocated once and never freed, so the lock still works for code that runs while static
    // objects are being destroyed.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::u16string TextOf(PCUNICODE_STRING string) {
    // A null string and a null buffer both become empty text, so callers that must tell "absent"
    // from "empty" have to check before calling.
    if (string == nullptr || string->Buffer == nullptr) return {};
    // The driver's wide characters are as wide as the host's wchar_t; the simulation keeps
    // UTF-16 text.
    std::u16string text;
    // Length counts bytes, not characters, and no terminator is needed: with a 4-byte WCHAR a
    // Length of 12 gives three characters, with a 2-byte one six.
    for (size_t i = 0; i < string->Length / sizeof(WCHAR); ++i)
        text.push_back(static_cast<char16_t>(string->Buffer[i]));
    return text;
}

// Shared by the setters that check a Size field. A structure that was zeroed but never passed
// through its INIT function shows up here as "has Size 0".
std::string SizeText(const char* api, const char* structure, ULONG size, size_t expected) {
    return std::string(api) + ": " + structure + " has Size " + std::to_string(size) + ", expected " +
           std::to_string(expected) + " (not initialized?)";
}

// A device-init the driver may still change: present and not yet consumed by WdfDeviceCreate.
bool CheckInit(PWDFDEVICE_INIT init, const char* api) {
    // A false return has already recorded the violation, so callers only pick a status and leave.
    if (init == nullptr) {
        Violation(std::string(api) + ": called with a null device init");
        return false;
    }
    if (init->Data.Consumed) {
        Violation(std::string(api) + ": the device init was already consumed by WdfDeviceCreate");
        return false;
    }
    return true;
}

// Common path of WdfDeviceCreate and CreateTestDevice. Every argument is checked before anything
// is allocated, and from the point where *handle is cleared each failing return leaves it null.
NTSTATUS CreateDeviceObject(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* handle) {
    if (handle == nullptr) {
        Violation("WdfDeviceCreate: called without a place for the device handle");
        return STATUS_INVALID_PARAMETER;
    }
    *handle = nullptr;
    // A successful create nulls the caller's pointer, so a second create through the same variable
    // ends here. A second create through a saved copy of the pointer gets past this test and is
    // caught by the Consumed flag in CheckInit, as long as the init itself still exists.
    if (deviceInit == nullptr || *deviceInit == nullptr) {
        Violation("WdfDeviceCreate: called without a device init (a second create with the same init?)");
        return STATUS_INVALID_PARAMETER;
    }
    if (!CheckInit(*deviceInit, "WdfDeviceCreate")) return STATUS_INVALID_DEVICE_STATE;
    if (attributes != nullptr && attributes->ParentObject != nullptr) {
        Violation("WdfDeviceCreate: a device's parent is the driver object; ParentObject must be null");
        return STATUS_INVALID_PARAMETER;
    }
    Object* driver = DriverObject();
    if (driver == nullptr) {
        Violation("WdfDeviceCreate: no driver object exists");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* device = new DeviceObject();
    // Registration comes before the init is moved out, so that a failure leaves *deviceInit and
    // its data as they were and the caller can try again with the same init.
    NTSTATUS status = Register(device, attributes, driver);
    if (!NT_SUCCESS(status)) return status;  // the init stays unconsumed
    // The device takes over what the init collected; the init itself is spent, and the
    // caller's pointer to it is cleared as the framework does.
    device->Init = std::move((*deviceInit)->Data);
    // CheckInit let only an unconsumed init through, so the moved data arrives with the flag false
    // and the device's own copy has to be marked too.
    device->Init.Consumed = true;
    (*deviceInit)->Data.Consumed = true;
    *deviceInit = nullptr;
    device->DefaultTarget = CreateDefaultIoTarget(device);
    *handle = HandleAs<WDFDEVICE>(device);
    return STATUS_SUCCESS;
}

// Null means the handle did not resolve to a device; callers then return without touching any
// state.
Device* ResolveDevice(WDFDEVICE handle, const char* api) { return ResolveAs<Device>(handle, Kind::Device, api); }

}  // namespace

}  // namespace platform::detail

using platform::detail::DeviceLock;
using platform::detail::ResolveDevice;
using platform::detail::Violation;

void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
    // Zeroing leaves every callback null, so the driver fills in only those it handles. Size is
    // what WdfDeviceInitSetPnpPowerEventCallbacks later compares.
    std::memset(Callbacks, 0, sizeof(*Callbacks));
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    const char* api = "WdfDeviceInitSetPnpPowerEventCallbacks";
    // The callbacks belong to the init, so this has to run before WdfDeviceCreate consumes it. The
    // function returns nothing, which makes the recorded violation the only sign that a call was
    // refused.
    if (!platform::detail::CheckInit(DeviceInit, api)) return;
    if (PnpPowerEventCallbacks == nullptr) {
        Violation(std::string(api) + ": called without callbacks");
        return;
    }
    if (PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        Violation(platform::detail::SizeText(api, "WDF_PNPPOWER_EVENT_CALLBACKS", PnpPowerEventCallbacks->Size,
                                             sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)));
        return;
    }
    // Stored by value: the driver's structure may go out of scope after the call, and a second
    // call replaces the whole set.
    DeviceInit->Data.PnpPower = *PnpPowerEventCallbacks;
    DeviceInit->Data.PnpPowerSet = true;
}

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString) {
    const char* api = "WdfDeviceInitAssignSDDLString";
    // Asked before the arguments are looked at, so an armed failure is returned even for a call
    // that would also have been a violation, and each call counts towards the rule's skip and
    // times.
    NTSTATUS status = platform::detail::InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    if (!platform::detail::CheckInit(DeviceInit, api)) return STATUS_INVALID_DEVICE_STATE;
    // Empty text in the record means that no SDDL string was assigned, so an empty string is
    // refused here instead of being stored.
    if (SDDLString == nullptr || SDDLString->Buffer == nullptr || SDDLString->Length == 0) {
        Violation(std::string(api) + ": called without an SDDL string");
        return STATUS_INVALID_PARAMETER;
    }
    DeviceInit->Data.Sddl = platform::detail::TextOf(SDDLString);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device) {
    NTSTATUS status = platform::detail::InjectedFailure("WdfDeviceCreate");
    if (!NT_SUCCESS(status)) {
        // An injected failure clears the handle as a real one does, but leaves the init alone, so
        // the driver may retry with it.
        if (Device != nullptr) *Device = nullptr;
        return status;
    }
    return platform::detail::CreateDeviceObject(DeviceInit, DeviceAttributes, Device);
}

void WDF_DEVICE_STATE_INIT(PWDF_DEVICE_STATE State) {
    std::memset(State, 0, sizeof(*State));
    State->Size = sizeof(WDF_DEVICE_STATE);
    // WdfFalse is zero, so the memset alone would set each of these to an explicit "no";
    // WdfUseDefault marks a field the driver has not decided.
    State->Disabled = WdfUseDefault;
    State->DontDisplayInUI = WdfUseDefault;
    State->Failed = WdfUseDefault;
    State->NotDisableable = WdfUseDefault;
    State->Removed = WdfUseDefault;
    State->ResourcesChanged = WdfUseDefault;
    State->AssignedToGuest = WdfUseDefault;
}

void WdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState) {
    const char* api = "WdfDeviceSetDeviceState";
    auto* device = ResolveDevice(Device, api);
    if (device == nullptr) return;
    if (DeviceState == nullptr) {
        Violation(std::string(api) + ": called without a device state");
        return;
    }
    if (DeviceState->Size != sizeof(WDF_DEVICE_STATE)) {
        Violation(platform::detail::SizeText(api, "WDF_DEVICE_STATE", DeviceState->Size, sizeof(WDF_DEVICE_STATE)));
        return;
    }
    std::lock_guard<std::mutex> guard(DeviceLock());
    // The whole structure is replaced, not merged: a field left at WdfUseDefault in this call
    // overwrites a WdfTrue from an earlier one.
    device->State = *DeviceState;
    device->StateSet = true;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    const char* api = "WdfDeviceCreateDeviceInterface";
    NTSTATUS status = platform::detail::InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    auto* device = ResolveDevice(Device, api);
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (InterfaceClassGUID == nullptr) {
        Violation(std::string(api) + ": called without an interface class");
        return STATUS_INVALID_PARAMETER;
    }
    // A null ReferenceString becomes empty text, so two interfaces of the same class without a
    // reference count as the same pair.
    std::u16string reference = platform::detail::TextOf(ReferenceString);
    // The reference strings live in DeviceObject, not in the shared Device, hence the cast; the
    // code below allows for a null result.
    auto* record = dynamic_cast<platform::detail::DeviceObject*>(device);
    std::lock_guard<std::mutex> guard(DeviceLock());
    // An interface is one class with one reference string; the same pair twice is a collision.
    for (size_t i = 0; i < device->Interfaces.size(); ++i) {
        const std::u16string existing = record != nullptr ? record->InterfaceReferences[i] : std::u16string();
        // With class A registered under "x", A with "y" is accepted, and so is another class with
        // "x"; only A with "x" again collides. The return comes before either push, so a collision
        // changes nothing.
        if (IsEqualGUID(device->Interfaces[i], *InterfaceClassGUID) && existing == reference)
            return STATUS_OBJECT_NAME_COLLISION;
    }
    device->Interfaces.push_back(*InterfaceClassGUID);
    if (record != nullptr) record->InterfaceReferences.push_back(reference);
    return STATUS_SUCCESS;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, const GUID* InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData) {
    (void)InterfaceSpecificData;  // no lower device of the stand-in takes any
    const char* api = "WdfFdoQueryForInterface";
    NTSTATUS status = platform::detail::InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    auto* device = ResolveDevice(Fdo, api);
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (InterfaceType == nullptr || Interface == nullptr) {
        Violation(std::string(api) + ": called without an interface type or an interface buffer");
        return STATUS_INVALID_PARAMETER;
    }
    // The caller's buffer must hold at least the common INTERFACE header. A larger Size is fine,
    // since specific interfaces append their own members to that header.
    if (Size < sizeof(INTERFACE)) {
        Violation(std::string(api) + ": interface size " + std::to_string(Size) +
                  " is smaller than the interface header (" + std::to_string(sizeof(INTERFACE)) + ")");
        return STATUS_INVALID_PARAMETER;
    }
    // Having no driver below is a normal setup, so it gives a status and no violation. Lower came
    // with the init and is fixed after creation, so it is read without DeviceLock.
    if (device->Init.Lower == nullptr) return STATUS_NOT_SUPPORTED;
    return device->Init.Lower->QueryInterface(*InterfaceType, Interface, Size, Version);
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) {
    auto* device = ResolveDevice(Device, "WdfDeviceGetIoTarget");
    if (device == nullptr) return nullptr;
    // The target was made with the device, so repeated calls return the same handle and create
    // nothing.
    return platform::detail::HandleAs<WDFIOTARGET>(device->DefaultTarget);
}

void WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings,
                                                WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps) {
    std::memset(Settings, 0, sizeof(*Settings));
    Settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS);
    Settings->IdleCaps = IdleCaps;
    Settings->DxState = PowerDeviceD3;
    Settings->IdleTimeout = 0;  // the framework's default timeout
    Settings->UserControlOfIdleSettings = IdleAllowUserControl;
    // As in WDF_DEVICE_STATE_INIT, the tri-state fields need an explicit default because zero
    // would mean WdfFalse.
    Settings->Enabled = WdfUseDefault;
    Settings->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    Settings->IdleTimeoutType = DriverManagedIdleTimeout;
    Settings->ExcludeD3Cold = WdfUseDefault;
}

NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings) {
    const char* api = "WdfDeviceAssignS0IdleSettings";
    NTSTATUS status = platform::detail::InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    auto* device = ResolveDevice(Device, api);
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (Settings == nullptr) {
        Violation(std::string(api) + ": called without idle settings");
        return STATUS_INVALID_PARAMETER;
    }
    if (Settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS)) {
        Violation(platform::detail::SizeText(api, "WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS", Settings->Size,
                                             sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS)));
        // A wrong Size gets its own status, distinct from the one for a null pointer, and the
        // settings assigned earlier stay in place.
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    std::lock_guard<std::mutex> guard(DeviceLock());
    // A driver may assign settings repeatedly; the last accepted call is the one GetDeviceInfo
    // reports.
    device->IdleSettings = *Settings;
    device->IdleSettingsAssigned = true;
    return STATUS_SUCCESS;
}

namespace platform {

WDFDEVICE CreateTestDevice(WDFDRIVER driver, PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType) {
    // The handle is only validated. The parent of the new device is whatever DriverObject()
    // returns inside CreateDeviceObject.
    if (detail::Resolve(driver, detail::Kind::Driver, "CreateTestDevice") == nullptr) return nullptr;
    // A local init is enough, because CreateDeviceObject moves its data into the device before
    // returning. The separate pointer variable exists because that function sets it to null.
    WDFDEVICE_INIT init;
    PWDFDEVICE_INIT initPointer = &init;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ContextTypeInfo = contextType;
    WDFDEVICE device = nullptr;
    // Not an injection point: a failure armed for WdfDeviceCreate is meant for the driver.
    detail::CreateDeviceObject(&initPointer, &attributes, &device);
    // The status is dropped; a failed create shows as a null handle.
    return device;
}

void RemoveTestDevice(WDFDEVICE device) {
    auto* object = ResolveDevice(device, "RemoveTestDevice");
    if (object == nullptr) return;
    // The id is copied first because the object must not be read after Delete, while the leak
    // check still needs to name the device.
    uint64_t id = object->id;
    // Removal deletes the framework's own tree; the driver could not delete the device itself.
    detail::Delete(object);
    detail::CheckLeaksAfterDeviceRemoval(id);
}

DeviceInfo GetDeviceInfo(WDFDEVICE device) {
    DeviceInfo info;
    auto* object = ResolveDevice(device, "GetDeviceInfo");
    if (object == nullptr) return info;
    auto* record = dynamic_cast<detail::DeviceObject*>(object);
    // Held for the whole copy, so that the interfaces, their references, the state and the idle
    // settings all come from one moment.
    std::lock_guard<std::mutex> guard(DeviceLock());
    info.Interfaces = object->Interfaces;
    // Either branch leaves as many references as interfaces, so a reader can index both lists with
    // the same i.
    if (record != nullptr) info.InterfaceReferences = record->InterfaceReferences;
    else info.InterfaceReferences.resize(object->Interfaces.size());
    // The optional stays empty until the driver has set a state, which keeps "never set" apart
    // from a state made of defaults. Idle works the same way.
    if (object->StateSet) info.State = object->State;
    if (object->IdleSettingsAssigned) info.Idle = object->IdleSettings;
    info.Sddl = object->Init.Sddl;
    info.PnpCallbacksSet = object->Init.PnpPowerSet;
    info.PnpPower = object->Init.PnpPower;
    return info;
}

}  // namespace platform

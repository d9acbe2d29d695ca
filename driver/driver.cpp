#include "driver/driver.h"

#include "common/debug.h"
#include "common/trace.h"
#include "control/queue.h"

#include "driver.tmh"

// The framework loader's entry stub calls it by name: C linkage and the DRIVER_INITIALIZE
// signature, as declared in driver/driver.h.
_Use_decl_annotations_
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Tracing comes first so that everything below, failures included, is recorded.
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "DriverEntry: entry");

    // A fresh load starts from the load-time driver state, even when the same image is loaded
    // again in one process.
    DriverStateInitialize();
    ConnectorsTableInitialize();
    QueueRequestTrackingInitialize();

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = EvtDriverCleanup;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    config.EvtDriverUnload = nullptr;
    config.DriverInitFlags = 0;
    config.DriverPoolTag = 0;

    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDriverCreate failed, status 0x%08X", (ULONG)status);
        // No driver object exists, so its cleanup will never stop tracing: stop it here.
        WPP_CLEANUP(DriverObject);
        return status;
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "DriverEntry: exit, status 0x%08X", (ULONG)status);
    return status;
}

_Use_decl_annotations_
void EvtDriverCleanup(WDFOBJECT DriverObject) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "EvtDriverCleanup");
    ConnectorsForget(nullptr);
    WPP_CLEANUP(WdfDriverWdmGetDriverObject((WDFDRIVER)DriverObject));
}

_Use_decl_annotations_
NTSTATUS EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    (void)Driver;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "EvtDeviceAdd: entry");

    UCM_MANAGER_CONFIG ucmConfig;
    UCM_MANAGER_CONFIG_INIT(&ucmConfig);

    WDFDEVICE device = WDF_NO_HANDLE;
    NTSTATUS status = TavikUcmCxCDCreateDevice(DeviceInit, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "device creation failed, status 0x%08X", (ULONG)status);
        return status;
    }

    PDEVICE_CONTEXT context = WdfObjectGetTypedContext(device, DEVICE_CONTEXT);
    if (context == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "the new device has no device context");
        return STATUS_INTERNAL_ERROR;
    }

    status = UcmInitializeDevice(context->Device, &ucmConfig);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "UcmInitializeDevice failed, status 0x%08X",
                    (ULONG)status);
        // The device is not added and no removal callback will run for it.
        BusInterfaceRelease(context);
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "EvtDeviceAdd: exit, status 0x%08X", (ULONG)status);
    return status;
}

NTSTATUS TavikUcmCxCDCreateDevice(PWDFDEVICE_INIT DeviceInit, WDFDEVICE* Device) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);

    DebugText("TavikUcmCxCDCreateDevice,Enter\r\n");

    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceD0Entry = EvtDeviceD0Entry;
    callbacks.EvtDeviceD0EntryPostInterruptsEnabled = nullptr;
    callbacks.EvtDeviceD0Exit = EvtDeviceD0Exit;
    callbacks.EvtDeviceD0ExitPreInterruptsDisabled = nullptr;
    callbacks.EvtDevicePrepareHardware = EvtPrepareHardware;
    callbacks.EvtDeviceReleaseHardware = EvtReleaseHardware;
    callbacks.EvtDeviceSelfManagedIoCleanup = EvtDeviceSelfManagedIoCleanup;
    callbacks.EvtDeviceSelfManagedIoFlush = nullptr;
    callbacks.EvtDeviceSelfManagedIoInit = EvtDeviceSelfManagedIoInit;
    callbacks.EvtDeviceSelfManagedIoSuspend = nullptr;
    callbacks.EvtDeviceSelfManagedIoRestart = nullptr;
    callbacks.EvtDeviceSurpriseRemoval = nullptr;
    callbacks.EvtDeviceQueryRemove = nullptr;
    callbacks.EvtDeviceQueryStop = EvtDeviceQueryStop;
    callbacks.EvtDeviceUsageNotification = nullptr;
    callbacks.EvtDeviceRelationsQuery = nullptr;
    callbacks.EvtDeviceUsageNotificationEx = nullptr;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);

    // The private controls reach the chip's registers directly, so the device is opened only
    // by the system and administrators. A device that cannot get this protection is not
    // created at all.
    static const WCHAR sddlText[] = DEVICE_SDDL;
    UNICODE_STRING sddl;
    sddl.Buffer = const_cast<PWCHAR>(sddlText);
    sddl.Length = (USHORT)(sizeof(sddlText) - sizeof(WCHAR));
    sddl.MaximumLength = (USHORT)sizeof(sddlText);
    NTSTATUS status = WdfDeviceInitAssignSDDLString(DeviceInit, &sddl);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WdfDeviceInitAssignSDDLString failed, status 0x%08X",
                    (ULONG)status);
        return status;
    }

    WDFDEVICE device = WDF_NO_HANDLE;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WdfDeviceCreate failed for device init %p, status 0x%08X",
                    (void*)DeviceInit, (ULONG)status);
        return status;
    }

    // The user may disable the device; everything else is the framework's default.
    WDF_DEVICE_STATE deviceState;
    WDF_DEVICE_STATE_INIT(&deviceState);
    deviceState.Disabled = WdfUseDefault;
    deviceState.DontDisplayInUI = WdfUseDefault;
    deviceState.Failed = WdfUseDefault;
    deviceState.NotDisableable = WdfFalse;
    deviceState.Removed = WdfUseDefault;
    deviceState.ResourcesChanged = WdfUseDefault;
    deviceState.AssignedToGuest = WdfUseDefault;
    WdfDeviceSetDeviceState(device, &deviceState);

    PDEVICE_CONTEXT context = WdfObjectGetTypedContext(device, DEVICE_CONTEXT);
    if (context != nullptr) context->Device = device;

    // A handle value can only be remembered for a device that no longer exists.
    ConnectorsForget(device);

    // Without the interface no tool can reach the queue, so the queue is created only with it.
    if (NT_SUCCESS(WdfDeviceCreateDeviceInterface(device, &ControlInterfaceGuid, nullptr))) {
        (void)QueueInitialize(device);
    }

    if (context != nullptr) {
        RtlZeroMemory(&context->BusInterface, sizeof(context->BusInterface));
        context->BusInterface.Header.Size = (USHORT)sizeof(context->BusInterface);
        context->BusInterface.Header.Version = BUS_INTERFACE_VERSION;
        status = WdfFdoQueryForInterface(device, &BusInterfaceGuid, (PINTERFACE)&context->BusInterface,
                                         (USHORT)sizeof(context->BusInterface), BUS_INTERFACE_VERSION, nullptr);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "bus interface query on device %p failed, status 0x%08X",
                        (void*)device, (ULONG)status);
            // Nothing reads the interface afterwards; a device without it works the same.
            RtlZeroMemory(&context->BusInterface, sizeof(context->BusInterface));
            status = STATUS_SUCCESS;
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "bus interface of device %p queried", (void*)device);
        }
    }

    (void)AssignS0IdleSettings(device);

    *Device = device;
    return status;
}

void BusInterfaceRelease(PDEVICE_CONTEXT Context) {
    if (Context == nullptr) return;
    INTERFACE* header = &Context->BusInterface.Header;
    if (header->InterfaceDereference != nullptr) header->InterfaceDereference(header->Context);
    RtlZeroMemory(&Context->BusInterface, sizeof(Context->BusInterface));
}

NTSTATUS AssignS0IdleSettings(WDFDEVICE Device) {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&settings, IdleCannotWakeFromS0);
    settings.DxState = PowerDeviceD3;
    settings.IdleTimeout = S0_IDLE_TIMEOUT_MS;
    settings.UserControlOfIdleSettings = IdleAllowUserControl;
    // Idle power-down stays off until the user turns it on.
    settings.Enabled = WdfFalse;
    settings.PowerUpIdleDeviceOnSystemWake = WdfTrue;
    settings.IdleTimeoutType = SystemManagedIdleTimeout;
    settings.ExcludeD3Cold = WdfUseDefault;

    NTSTATUS status = WdfDeviceAssignS0IdleSettings(Device, &settings);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "WdfDeviceAssignS0IdleSettings failed, status 0x%08X",
                    (ULONG)status);
    }
    return status;
}

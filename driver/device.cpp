#include "common/debug.h"
#include "common/trace.h"
#include "control/queue.h"
#include "mailbox/mailbox.h"
#include "driver/driver.h"
#include "ucm/connector.h"

#include "device.tmh"

// The name by which this file reports the place of a failure in the debug texts.
static const char DeviceSourceName[] = "Device";

// ---- Connectors across restarts -----------------------------------------------------------------
//
// The connector manager's connectors are children of the device and live until it is removed,
// while the records they point to die at every release-hardware. The device context has no
// room for them, so the unlinked connectors are remembered here, keyed by their device.

#define REMEMBERED_CONNECTORS_MAX 16

typedef struct _REMEMBERED_CONNECTOR {
    WDFDEVICE Device;  // null: free entry
    UCMCONNECTOR Connector;
    ULONGLONG ConnectorId;
} REMEMBERED_CONNECTOR;

static REMEMBERED_CONNECTOR RememberedConnectors[REMEMBERED_CONNECTORS_MAX];
// PnP callbacks of different devices may run at the same time.
static FAST_MUTEX RememberedConnectorsLock;

static void RememberConnector(WDFDEVICE Device, UCMCONNECTOR Connector, ULONGLONG ConnectorId) {
    REMEMBERED_CONNECTOR* free = nullptr;
    for (REMEMBERED_CONNECTOR& entry : RememberedConnectors) {
        if (entry.Device == Device && entry.Connector == Connector) {
            entry.ConnectorId = ConnectorId;
            return;
        }
        if (entry.Device == nullptr && free == nullptr) free = &entry;
    }
    if (free == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR,
                    "no room to remember connector %p (ID 0x%llx); a restart creates a new one", (void*)Connector,
                    (unsigned long long)ConnectorId);
        return;
    }
    free->Device = Device;
    free->Connector = Connector;
    free->ConnectorId = ConnectorId;
}

void ConnectorsUnlink(PDEVICE_CONTEXT Context) {
    if (Context == nullptr || Context->Connectors == nullptr) return;
    ExAcquireFastMutex(&RememberedConnectorsLock);
    ULONG count = WdfCollectionGetCount(Context->Connectors);
    for (ULONG i = 0; i < count; ++i) {
        WDFMEMORY item = (WDFMEMORY)WdfCollectionGetItem(Context->Connectors, i);
        if (item == nullptr) continue;
        PCONNECTOR_RECORD record = (PCONNECTOR_RECORD)WdfMemoryGetBuffer(item, nullptr);
        if (record == nullptr || record->UcmConnector == nullptr) continue;
        PCONNECTOR_CONTEXT connector = WdfObjectGetTypedContext(record->UcmConnector, CONNECTOR_CONTEXT);
        if (connector != nullptr) connector->Record = nullptr;
        RememberConnector(Context->Device, record->UcmConnector, record->ConnectorId);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "connector %p (ID 0x%llx) unlinked from its record",
                    (void*)record->UcmConnector, (unsigned long long)record->ConnectorId);
        record->UcmConnector = nullptr;
    }
    ExReleaseFastMutex(&RememberedConnectorsLock);
}

void ConnectorsRelink(PDEVICE_CONTEXT Context) {
    if (Context == nullptr || Context->Connectors == nullptr) return;
    ExAcquireFastMutex(&RememberedConnectorsLock);
    // A remembered connector goes to one record at most, even when two carry its identifier.
    bool taken[REMEMBERED_CONNECTORS_MAX] = {};
    ULONG count = WdfCollectionGetCount(Context->Connectors);
    for (ULONG i = 0; i < count; ++i) {
        WDFMEMORY item = (WDFMEMORY)WdfCollectionGetItem(Context->Connectors, i);
        if (item == nullptr) continue;
        PCONNECTOR_RECORD record = (PCONNECTOR_RECORD)WdfMemoryGetBuffer(item, nullptr);
        if (record == nullptr || record->UcmConnector != nullptr) continue;
        for (ULONG e = 0; e < REMEMBERED_CONNECTORS_MAX; ++e) {
            REMEMBERED_CONNECTOR& entry = RememberedConnectors[e];
            if (taken[e] || entry.Device != Context->Device || entry.ConnectorId != record->ConnectorId) continue;
            PCONNECTOR_CONTEXT connector = WdfObjectGetTypedContext(entry.Connector, CONNECTOR_CONTEXT);
            if (connector == nullptr) continue;
            taken[e] = true;
            connector->Record = record;
            record->UcmConnector = entry.Connector;
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "connector %p (ID 0x%llx) linked to port %u",
                        (void*)entry.Connector, (unsigned long long)record->ConnectorId, (ULONG)i);
            break;
        }
    }
    ExReleaseFastMutex(&RememberedConnectorsLock);
}

void ConnectorsTableInitialize() {
    ExInitializeFastMutex(&RememberedConnectorsLock);
    ConnectorsForget(nullptr);
}

void ConnectorsForget(WDFDEVICE Device) {
    ExAcquireFastMutex(&RememberedConnectorsLock);
    for (REMEMBERED_CONNECTOR& entry : RememberedConnectors) {
        if (Device == nullptr || entry.Device == Device) entry = REMEMBERED_CONNECTOR{};
    }
    ExReleaseFastMutex(&RememberedConnectorsLock);
}

ULONG ConnectorsRemembered(WDFDEVICE Device) {
    ExAcquireFastMutex(&RememberedConnectorsLock);
    ULONG count = 0;
    for (const REMEMBERED_CONNECTOR& entry : RememberedConnectors)
        if (entry.Device != nullptr && entry.Device == Device) ++count;
    ExReleaseFastMutex(&RememberedConnectorsLock);
    return count;
}

// ---- PnP and power callbacks ---------------------------------------------------------------------

_Use_decl_annotations_
NTSTATUS EvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtPrepareHardware: entry");
    DebugText("EvtPrepareHardware,Enter\r\n");
    PDEVICE_CONTEXT context = WdfObjectGetTypedContext(Device, DEVICE_CONTEXT);

    NTSTATUS status = STATUS_SUCCESS;
    // A private register control that was still in flight when the device stopped may get to
    // the chip only after prepare-hardware has rebuilt the ports and opened the targets.
    ChipLockAcquire();
    if (context != nullptr) {
        PortStateReset(&context->Port[0]);
        PortStateReset(&context->Port[1]);
        // A start that failed before release-hardware could run leaves its reserve memory
        // behind; discovery is about to clear the port, so give it back first.
        I2CReserveRelease(&context->Port[0]);
    }

    status = PortsInitialize(context);
    if (!NT_SUCCESS(status)) {
        DebugText("PortsInitialize falied!\r\n");
        goto Exit;
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "connector count %u", (unsigned)context->ConnectorCount);
    DebugText("Port count = %d\r\n", (int)context->ConnectorCount);

    if (context->ConnectorCount == 2) {
        PI2C_TARGET_SLOT targetSlots[I2C_TARGET_COUNT + 1];
        for (ULONG i = 0; i < I2C_TARGET_COUNT; ++i) targetSlots[i] = &context->Port[0].Targets[i];
        targetSlots[I2C_TARGET_COUNT] = nullptr;
        ParseConnectionResources(ResourcesTranslated, targetSlots);

        PINTERRUPT_SLOT interruptSlots[2] = {&context->Port[0].Interrupt, nullptr};
        ParseInterruptResources(ResourcesRaw, ResourcesTranslated, interruptSlots);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE,
                    "discovery found %u connectors, not 2: no hardware resource is taken", (unsigned)context->ConnectorCount);
    }

    // Connectors of an earlier start of this device go back to their records before any new
    // connector is asked for.
    ConnectorsRelink(context);
    {
        NTSTATUS ucmStatus = ConnectorsInitialize(context);
        if (!NT_SUCCESS(ucmStatus)) {
            DebugText("Initialize Ucm failed!!\r\n");
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "ConnectorsInitialize failed, status 0x%08X", (ULONG)ucmStatus);
        }
    }

    SetCurrentContext(context);

    for (ULONG i = 0; i < I2C_TARGET_COUNT; ++i) {
        status = OpenI2cTarget(&context->Port[0].Targets[i]);
        if (!NT_SUCCESS(status)) {
            DebugText("%s(%d):%s::", DeviceSourceName, __LINE__, "EvtPrepareHardware");
            if (context->ConnectorCount != 2) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE,
                            "I2C target %u cannot be opened (status 0x%08X): with %u connectors the connection "
                            "resources were not taken, so it has connection ID 0",
                            (ULONG)i, (ULONG)status, (unsigned)context->ConnectorCount);
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "I2C target %u cannot be opened, status 0x%08X",
                            (ULONG)i, (ULONG)status);
            }
            goto Exit;
        }
    }

    status = I2CInitialize(&context->Port[0]);
    if (!NT_SUCCESS(status)) {
        DebugText("I2CInitialize failed!\r\n");
    }

Exit:
    ChipLockRelease();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtPrepareHardware: status 0x%08X", (ULONG)status);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtPrepareHardware: exit");
    return status;
}

_Use_decl_annotations_
NTSTATUS EvtReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    (void)ResourcesTranslated;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtReleaseHardware: entry");
    PDEVICE_CONTEXT context = WdfObjectGetTypedContext(Device, DEVICE_CONTEXT);
    DebugText("EvtReleaseHardware,Enter\r\n");

    // A D0 work item still waiting or dispatching uses the targets about to be closed: let it
    // finish first. It takes the chip lock itself, so it is flushed before the lock is taken.
    if (context != nullptr && context->WorkItem != nullptr) WdfWorkItemFlush(context->WorkItem);

    // A private control still waiting for the chip lock is refused once it gets it, instead of
    // using a target that is about to close.
    QueueRefuseChipAccess(context, TRUE);

    // The swap and reply timers' callbacks take the chip lock: stop them, waiting for one that
    // runs, before the lock is taken. Every outcome still owed is reported as failed under the
    // lock, while the connectors are still linked, so that none is left waiting and no report
    // comes after release.
    SwapTimersStop();

    // From here on no other thread may use a target, a record or the port state.
    ChipLockAcquire();
    OwedSwapsFail();

    // Both connectors are reported detached while the targets are still open.
    PowerDownReset();

    if (context != nullptr) {
        if (context->Connectors != nullptr) {
            // The connectors stay with the device; they must not keep pointing at the records
            // that go with the collection.
            ConnectorsUnlink(context);
            while (WdfCollectionGetCount(context->Connectors) > 0) WdfCollectionRemoveItem(context->Connectors, 0);
            WdfObjectDelete((WDFOBJECT)context->Connectors);
            context->Connectors = nullptr;
        }

        ULONG ports = context->ConnectorCount < PORT_COUNT ? context->ConnectorCount : PORT_COUNT;
        for (ULONG p = 0; p < ports; ++p) {
            PortStateReset(&context->Port[p]);
            for (ULONG t = 0; t < I2C_TARGET_COUNT; ++t) CloseI2cTarget(&context->Port[p].Targets[t]);
        }
        // Prepare-hardware opens the slots of Port[0] whatever the count (with no usable
        // connector the open of slot 0 is still tried), and the next discovery clears the
        // port over the handles: every open one is closed here.
        for (ULONG t = 0; t < I2C_TARGET_COUNT; ++t) CloseI2cTarget(&context->Port[0].Targets[t]);

        I2CReserveRelease(&context->Port[0]);
    }

    ChipLockRelease();

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtReleaseHardware: exit");
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
NTSTATUS EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    (void)PreviousState;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceD0Entry: entry");
    DebugText("EvtDeviceD0Entry,Enter\r\n");
    PDEVICE_CONTEXT context = WdfObjectGetTypedContext(Device, DEVICE_CONTEXT);

    SetCurrentContext(context);
    // Back in D0: the private controls may reach the chip again.
    QueueRefuseChipAccess(context, FALSE);

    // A single-connector discovery creates no work item.
    if (context != nullptr && context->WorkItem != nullptr) WdfWorkItemEnqueue(context->WorkItem);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceD0Entry: status 0x%08X", (ULONG)STATUS_SUCCESS);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceD0Entry: exit");
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
NTSTATUS EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceD0Exit: entry");
    DebugText("EvtDeviceD0Exit,Enter\r\n");
    PDEVICE_CONTEXT context = WdfObjectGetTypedContext(Device, DEVICE_CONTEXT);

    // Nothing may reach the chip, or report for it, until the next D0 entry. The interrupt is
    // already disconnected; the D0 work item still waiting or dispatching finishes first (it
    // takes the chip lock itself, so it is flushed before the lock is taken).
    if (context != nullptr && context->WorkItem != nullptr) WdfWorkItemFlush(context->WorkItem);

    // From here on a role request or a private control that gets the chip lock is refused.
    QueueRefuseChipAccess(context, TRUE);

    // A swap timer's callback sends the pending swap and reports: stop both timers, waiting for
    // one that runs, before the lock is taken. Then every swap still owed gets its failed
    // outcome now, while reports may still be made. A timer that a role request started just
    // before the refusal and that fired meanwhile finds nothing owed; the last stop waits for it.
    SwapTimersStop();
    if (context != nullptr) {
        ChipLockAcquire();
        MailboxLeaveD0();
        ChipLockRelease();
        SwapTimersStop();
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceD0Exit: status 0x%08X, target state %d",
                (ULONG)STATUS_SUCCESS, (int)TargetState);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceD0Exit: exit");
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
NTSTATUS EvtDeviceSelfManagedIoInit(WDFDEVICE Device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceSelfManagedIoInit: entry");
    DebugText("EvtDeviceSelfManagedIoInit,Enter\r\n");
    PDEVICE_CONTEXT context = WdfObjectGetTypedContext(Device, DEVICE_CONTEXT);
    SetCurrentContext(context);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceSelfManagedIoInit: status 0x%08X",
                (ULONG)STATUS_SUCCESS);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceSelfManagedIoInit: exit");
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
void EvtDeviceSelfManagedIoCleanup(WDFDEVICE Device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceSelfManagedIoCleanup: entry");
    DebugText("EvtDeviceSelfManagedIoCleanup,Enter\n");
    PDEVICE_CONTEXT context = WdfObjectGetTypedContext(Device, DEVICE_CONTEXT);
    SetCurrentContext(nullptr);
    // The device is being removed; its connectors go with it, and the bus interface it held
    // is given back.
    ConnectorsForget(Device);
    BusInterfaceRelease(context);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "EvtDeviceSelfManagedIoCleanup: exit");
}

_Use_decl_annotations_
NTSTATUS EvtDeviceQueryStop(WDFDEVICE Device) {
    (void)Device;
    // The device refuses every request to stop it while it runs.
    return STATUS_UNSUCCESSFUL;
}

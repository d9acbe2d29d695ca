#include "chip/chip.h"
#include "common/trace.h"
#include "control/queue.h"

#include "queue.tmh"

#define NO_PRESENTED_REQUEST_LIMIT 0xFFFFFFFFUL

// Requests inside EvtIoDeviceControl that have not begun completing. EvtIoStop acknowledges
// only those: once the handler has taken a request off this list it completes it at once, and
// an acknowledgement after that would touch a completed request. Both sides work under the
// same spin lock, so a request is acknowledged either before its completion starts or not at
// all (the framework then simply sees it complete).
//
// Every request the handler holds is on the list, however many there are: each one's entry
// lives in the frame of its own EvtIoDeviceControl call, which completes the request before
// it returns, so the list needs no room of its own and allocates nothing.
typedef struct _TRACKED_REQUEST {
    WDFREQUEST Request;
    BOOLEAN Listed;
    struct _TRACKED_REQUEST* Next;
    struct _TRACKED_REQUEST* Previous;
} TRACKED_REQUEST;

static TRACKED_REQUEST* RequestsInHandler;
static KSPIN_LOCK RequestsInHandlerLock;

void QueueRequestTrackingInitialize() {
    KeInitializeSpinLock(&RequestsInHandlerLock);
    RequestsInHandler = nullptr;
}

static void TrackRequest(TRACKED_REQUEST* Entry) {
    KIRQL irql;
    KeAcquireSpinLock(&RequestsInHandlerLock, &irql);
    Entry->Listed = TRUE;
    Entry->Previous = nullptr;
    Entry->Next = RequestsInHandler;
    if (RequestsInHandler != nullptr) RequestsInHandler->Previous = Entry;
    RequestsInHandler = Entry;
    KeReleaseSpinLock(&RequestsInHandlerLock, irql);
}

// The caller holds the list lock.
static TRACKED_REQUEST* FindTrackedLocked(WDFREQUEST Request) {
    for (TRACKED_REQUEST* entry = RequestsInHandler; entry != nullptr; entry = entry->Next) {
        if (entry->Request == Request) return entry;
    }
    return nullptr;
}

// The caller holds the list lock.
static void UnlinkLocked(TRACKED_REQUEST* Entry) {
    if (!Entry->Listed) return;
    if (Entry->Previous != nullptr) Entry->Previous->Next = Entry->Next;
    else RequestsInHandler = Entry->Next;
    if (Entry->Next != nullptr) Entry->Next->Previous = Entry->Previous;
    Entry->Next = nullptr;
    Entry->Previous = nullptr;
    Entry->Listed = FALSE;
}

static void UntrackRequest(WDFREQUEST Request) {
    KIRQL irql;
    KeAcquireSpinLock(&RequestsInHandlerLock, &irql);
    TRACKED_REQUEST* entry = FindTrackedLocked(Request);
    if (entry != nullptr) UnlinkLocked(entry);
    KeReleaseSpinLock(&RequestsInHandlerLock, irql);
}

// The entry lives in the handler's frame: it must be off the list before the frame goes.
static void UntrackEntry(TRACKED_REQUEST* Entry) {
    KIRQL irql;
    KeAcquireSpinLock(&RequestsInHandlerLock, &irql);
    UnlinkLocked(Entry);
    KeReleaseSpinLock(&RequestsInHandlerLock, irql);
}

// The one way EvtIoDeviceControl completes a request.
static void CompleteRequest(WDFREQUEST Request, NTSTATUS Status) {
    UntrackRequest(Request);
    WdfRequestComplete(Request, Status);
}

static void CompleteRequestWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    UntrackRequest(Request);
    WdfRequestCompleteWithInformation(Request, Status, Information);
}

void QueueRefuseChipAccess(PDEVICE_CONTEXT Context, BOOLEAN Refuse) {
    if (Context == nullptr) return;
    WriteRelease(&Context->ChipAccessRefused, Refuse ? 1 : 0);
}

BOOLEAN QueueChipAccessRefused(PDEVICE_CONTEXT Context) {
    if (Context == nullptr) return FALSE;
    return ReadAcquire(&Context->ChipAccessRefused) != 0 ? TRUE : FALSE;
}

// Takes the chip lock for one control. A request that had to wait for it while its device
// began leaving D0 or releasing its hardware must not go to the chip after that: its target
// may be closed or about to be, and each such transfer would hold up the power change by up
// to one more bus timeout. FALSE: the lock is not held and the request is to be refused.
_IRQL_requires_max_(PASSIVE_LEVEL)
_When_(return != FALSE, _Acquires_lock_(ChipLock))
static BOOLEAN ChipLockAcquireForRequest(PDEVICE_CONTEXT Context) {
    ChipLockAcquire();
    if (ReadAcquire(&Context->ChipAccessRefused) != 0) {
        ChipLockRelease();
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "the device is leaving D0: the control is refused");
        return FALSE;
    }
    return TRUE;
}

NTSTATUS QueueInitialize(WDFDEVICE Device) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.PowerManaged = WdfUseDefault;
    config.AllowZeroLengthRequests = FALSE;
    config.DefaultQueue = TRUE;
    config.EvtIoDefault = nullptr;
    config.EvtIoRead = nullptr;
    config.EvtIoWrite = nullptr;
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    config.EvtIoInternalDeviceControl = nullptr;
    config.EvtIoStop = EvtIoStop;
    config.EvtIoResume = nullptr;
    config.EvtIoCanceledOnQueue = nullptr;
    config.Settings.Parallel.NumberOfPresentedRequests = NO_PRESENTED_REQUEST_LIMIT;

    // The handlers wait on the chip lock and send synchronous I2C requests, both of which need
    // passive level; without it the framework may call them at DISPATCH_LEVEL.
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;

    // The device owns the queue; its handle is not needed afterwards.
    WDFQUEUE queue = WDF_NO_HANDLE;
    NTSTATUS status = WdfIoQueueCreate(Device, &config, &attributes, &queue);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "WdfIoQueueCreate failed, status 0x%08X", (ULONG)status);
    }
    return status;
}

// The private register controls go straight to the bus, bypassing the register operations and
// their link-error bookkeeping. They hold the chip lock for their one transfer so that a
// tool's access never lands inside a mailbox exchange or a bring-up sequence.

// With buffered I/O the framework copies the completion's byte count back into the caller's
// output buffer: the count of a write never goes past that buffer, which may be smaller than
// the data written or absent.
static ULONG_PTR WrittenInformation(USHORT DataLength, size_t OutputLength) {
    return DataLength < OutputLength ? DataLength : OutputLength;
}

static void RegisterWrite(WDFREQUEST Request, PDEVICE_CONTEXT Context, size_t OutputLength, size_t InputLength) {
    if (InputLength == 0) {
        CompleteRequest(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    PVOID buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(REGISTER_ACCESS_RECORD), &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "register write: input buffer not usable, status 0x%08X",
                    (ULONG)status);
        CompleteRequest(Request, status);
        return;
    }
    const REGISTER_ACCESS_RECORD* record = (const REGISTER_ACCESS_RECORD*)buffer;
    USHORT length = record->DataLength;
    if (length == 0 || length > REGISTER_DATA_MAX) {
        CompleteRequestWithInformation(Request, STATUS_SUCCESS, 0);
        return;
    }
    if (record->PortIndex != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "register write: port index %u is not 0",
                    (unsigned)record->PortIndex);
        CompleteRequest(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "register write: port 0, target %u, register 0x%02X, %u bytes",
                (unsigned)record->TargetIndex, (unsigned)record->RegisterAddress, (unsigned)length);

    if (record->TargetIndex == DEBUG_TARGET) {
        if (record->RegisterAddress == DEBUG_SWITCH_HOLD_POWER_DOWN) {
            if (record->Data[0] == DEBUG_SWITCH_ON) {
                SetHoldPowerDown(1);
            } else if (record->Data[0] == DEBUG_SWITCH_OFF) {
                SetHoldPowerDown(0);
            }
        }
        CompleteRequestWithInformation(Request, STATUS_SUCCESS, WrittenInformation(length, OutputLength));
        return;
    }

    if (!ChipLockAcquireForRequest(Context)) {
        CompleteRequest(Request, STATUS_DEVICE_NOT_READY);
        return;
    }
    status = I2cWrite(Context->Port[0].Targets, record->TargetIndex, record->RegisterAddress, record->Data, length);
    ChipLockRelease();
    if (!NT_SUCCESS(status)) {
        CompleteRequest(Request, status);
        return;
    }
    CompleteRequestWithInformation(Request, status, WrittenInformation(length, OutputLength));
}

static void RegisterRead(WDFREQUEST Request, PDEVICE_CONTEXT Context, size_t OutputLength, size_t InputLength) {
    if (InputLength == 0 || OutputLength == 0) {
        CompleteRequest(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    PVOID inputBuffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(REGISTER_ACCESS_RECORD), &inputBuffer, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "register read: input buffer not usable, status 0x%08X",
                    (ULONG)status);
        CompleteRequest(Request, status);
        return;
    }
    // Input and output may share one buffer: keep the request's fields before the read
    // fills the output.
    const REGISTER_ACCESS_RECORD* input = (const REGISTER_ACCESS_RECORD*)inputBuffer;
    UCHAR portIndex = input->PortIndex;
    UCHAR targetIndex = input->TargetIndex;
    UCHAR registerAddress = input->RegisterAddress;
    USHORT length = input->DataLength;
    if (length == 0 || length > REGISTER_DATA_MAX) {
        CompleteRequestWithInformation(Request, STATUS_SUCCESS, 0);
        return;
    }
    if (portIndex != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "register read: port index %u is not 0", (unsigned)portIndex);
        CompleteRequest(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    PVOID outputBuffer = nullptr;
    status = WdfRequestRetrieveOutputBuffer(Request, sizeof(REGISTER_ACCESS_RECORD), &outputBuffer, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "register read: output buffer not usable, status 0x%08X",
                    (ULONG)status);
        CompleteRequest(Request, status);
        return;
    }
    REGISTER_ACCESS_RECORD* output = (REGISTER_ACCESS_RECORD*)outputBuffer;

    if (!ChipLockAcquireForRequest(Context)) {
        CompleteRequest(Request, STATUS_DEVICE_NOT_READY);
        return;
    }
    status = I2cRead(Context->Port[0].Targets, targetIndex, registerAddress, output->Data, length);
    ChipLockRelease();

    output->PortIndex = portIndex;
    output->TargetIndex = targetIndex;
    output->RegisterAddress = registerAddress;
    output->DataLength = length;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "register read: port %u, target %u, register 0x%02X, %u bytes",
                (unsigned)portIndex, (unsigned)targetIndex, (unsigned)registerAddress, (unsigned)length);
    for (USHORT i = 0; i < length; ++i) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "  data[%u] = 0x%02X", (unsigned)i, (unsigned)output->Data[i]);
    }

    if (!NT_SUCCESS(status)) {
        CompleteRequest(Request, status);
        return;
    }
    CompleteRequestWithInformation(Request, status, sizeof(REGISTER_ACCESS_RECORD));
}

static void PortStatus(WDFREQUEST Request, PDEVICE_CONTEXT Context, size_t OutputLength, size_t InputLength) {
    if (InputLength == 0 || OutputLength == 0) {
        CompleteRequest(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    PVOID inputBuffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 1, &inputBuffer, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "port status: input buffer not usable, status 0x%08X",
                    (ULONG)status);
        CompleteRequest(Request, status);
        return;
    }
    UCHAR portIndex = *(const UCHAR*)inputBuffer;
    if (portIndex >= PORT_COUNT) {
        CompleteRequestWithInformation(Request, STATUS_SUCCESS, 0);
        return;
    }
    PVOID outputBuffer = nullptr;
    status = WdfRequestRetrieveOutputBuffer(Request, sizeof(PORT_STATUS_RECORD), &outputBuffer, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "port status: output buffer not usable, status 0x%08X",
                    (ULONG)status);
        CompleteRequest(Request, status);
        return;
    }
    PORT_STATUS_RECORD* record = (PORT_STATUS_RECORD*)outputBuffer;
    const PORT_CONTEXT* port = &Context->Port[portIndex];
    // The dispatcher updates these fields under the chip lock; taking it here gives the tool a
    // snapshot of one moment instead of a mix of before and after a detach.
    if (!ChipLockAcquireForRequest(Context)) {
        CompleteRequest(Request, STATUS_DEVICE_NOT_READY);
        return;
    }
    if (port->Attached) {
        record->AttachedFlag = 1;
        if (port->PowerRole == 1) {
            record->PowerValue = 0;
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "port status: port %u sinks, ChargePower %u",
                        (unsigned)portIndex, (ULONG)port->ChargePower);
            record->PowerValue = port->ChargePower * 500 / 1000;
        }
        record->ReservedByte = port->StatusReserved;
    } else {
        record->AttachedFlag = 0;
        record->ReservedByte = 0;
        record->PowerValue = 0;
    }
    ChipLockRelease();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "port status: port %u, attached %u, power %u, reserved %u",
                (unsigned)portIndex, (unsigned)record->AttachedFlag, (ULONG)record->PowerValue,
                (unsigned)record->ReservedByte);
    CompleteRequestWithInformation(Request, STATUS_SUCCESS, sizeof(PORT_STATUS_RECORD));
}

_Use_decl_annotations_
void EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                        ULONG IoControlCode) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE,
                "EvtIoDeviceControl: queue %p, request %p, output %zu, input %zu, code 0x%08X", (void*)Queue,
                (void*)Request, OutputBufferLength, InputBufferLength, IoControlCode);

    // The queue's own device, not the driver-wide current one.
    PDEVICE_CONTEXT context = WdfObjectGetTypedContext(WdfIoQueueGetDevice(Queue), DEVICE_CONTEXT);
    TRACKED_REQUEST tracked = {Request, FALSE, nullptr, nullptr};
    TrackRequest(&tracked);
    if (context == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "the queue's device has no context");
        CompleteRequest(Request, STATUS_INVALID_DEVICE_STATE);
        return;
    }

    switch (IoControlCode) {
    // The codes are ints, negative for this device type: compared as the ULONG they arrive as.
    case (ULONG)IOCTL_REGISTER_WRITE: RegisterWrite(Request, context, OutputBufferLength, InputBufferLength); break;
    case (ULONG)IOCTL_REGISTER_READ: RegisterRead(Request, context, OutputBufferLength, InputBufferLength); break;
    case (ULONG)IOCTL_PORT_STATUS: PortStatus(Request, context, OutputBufferLength, InputBufferLength); break;
    default:
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "unknown I/O control code 0x%08X", IoControlCode);
        CompleteRequest(Request, STATUS_INVALID_DEVICE_REQUEST);
        break;
    }
    // Every path above completed the request and so took it off the list already.
    UntrackEntry(&tracked);
}

_Use_decl_annotations_
void EvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "EvtIoStop: queue %p, request %p, action flags 0x%08X",
                (void*)Queue, (void*)Request, ActionFlags);
    // A request seen here is inside EvtIoDeviceControl, waiting on its one bounded transfer;
    // that handler completes it. Acknowledging without requeueing lets the stop go on without
    // a second completion - but only while the handler has not begun completing it.
    // From now on a control of this device that still waits for the chip lock is refused
    // once it gets it, so the stop waits for at most the one transfer under way.
    QueueRefuseChipAccess(WdfObjectGetTypedContext(WdfIoQueueGetDevice(Queue), DEVICE_CONTEXT), TRUE);
    KIRQL irql;
    KeAcquireSpinLock(&RequestsInHandlerLock, &irql);
    // Static Driver Verifier's stop rule (EvtIoStopCompleteOrStopAck) reports the other path,
    // on which this callback neither completes nor acknowledges the request. The path is
    // right: a request no longer on the list is one that its handler has taken off to
    // complete, and completes at once without waiting on anything; the framework sees that
    // completion and the stop goes on. An acknowledgement there could come after the
    // completion, on a request that is no longer the driver's. SDV takes no suppression from
    // the source and Code Analysis does not report the path, so nothing but this note marks
    // it: the rule's result is reviewed as a false defect for this reason.
    if (FindTrackedLocked(Request) != nullptr) WdfRequestStopAcknowledge(Request, FALSE);
    KeReleaseSpinLock(&RequestsInHandlerLock, irql);
}

#include "common/trace.h"
#include "mailbox/mailbox.h"
#include "ucm/connector.h"

#include "swap.tmh"

SWAP_STATE SwapState[PORT_COUNT];
UCHAR ReplyAwaited;

void SwapStateInitialize() {
    for (SWAP_STATE& swap : SwapState) swap = SWAP_STATE{};
    ReplyAwaited = 0;
}

bool MailboxExchangeOutstanding() {
    const UCHAR code = DriverState.Command[0];
    return (code != CommandNone && code != CommandClose) || ReplyAwaited != 0;
}

// Fills Command for a swap. Bit 7 of byte 2 asks for the role whose port byte is 1 (DataRole
// 1, PowerRole 1 = source); byte 3 = 1 asks for the role whose port byte is 0. The dispatcher
// reads the same two bits back when the swap completes.
static void BuildSwapCommand(UCHAR Code, UCHAR Port, UCHAR Role) {
    RtlZeroMemory(DriverState.Command, MAILBOX_COMMAND_SIZE);
    RtlZeroMemory(DriverState.RxData, MAILBOX_RX_DATA_SIZE);
    DriverState.Command[0] = Code;
    DriverState.Command[2] = (UCHAR)(Port + 1);
    const bool towardsOne = Code == CommandDataRoleSwap ? Role == UcmTypeCDataRoleUfp : Role == UcmPowerRoleSource;
    if (towardsOne) {
        DriverState.Command[2] |= COMMAND_MODIFIER;
    } else {
        DriverState.Command[3] = 1;
    }
}

static bool TimerOfCurrentDevice(UCHAR Port, PDEVICE_CONTEXT Context) {
    return SwapState[Port].Timer != nullptr && SwapState[Port].TimerDevice == Context->Device;
}

static void RequestRoleSwap(UCHAR Code, UCHAR Port, UCHAR Role) {
    if (Port >= PORT_COUNT || (Role != 1 && Role != 2)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "%s: port %u role %u refused", MailboxCommandName(Code),
                    (ULONG)Port, (ULONG)Role);
        return;
    }

    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context != nullptr) {
        SWAP_STATE& swap = SwapState[Port];
        // The outcome is owed from now on; the 2 s count from the request, also for a swap
        // that has to wait for the mailbox.
        swap.AwaitingCode = Code;
        if (TimerOfCurrentDevice(Port, context)) {
            (void)WdfTimerStart(swap.Timer, WDF_REL_TIMEOUT_IN_MS(SWAP_TIMEOUT_MS));
        } else {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "%s: port %u has no swap timer",
                        MailboxCommandName(Code), (ULONG)Port);
        }
        // A swap must not replace an exchange in progress: the reply that follows would be
        // matched against the swap and whatever it carried would be lost.
        if (MailboxExchangeOutstanding()) {
            swap.PendingCode = Code;
            swap.PendingRole = Role;
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "%s: port %u role %u waits for %s",
                        MailboxCommandName(Code), (ULONG)Port, (ULONG)Role, MailboxCommandName(DriverState.Command[0]));
            return;
        }
    }

    BuildSwapCommand(Code, Port, Role);
    SendCommand();
}

void RequestDataRoleSwap(UCHAR Port, UCHAR Role) { RequestRoleSwap(CommandDataRoleSwap, Port, Role); }

void RequestPowerRoleSwap(UCHAR Port, UCHAR Role) { RequestRoleSwap(CommandPowerRoleSwap, Port, Role); }

bool SendPendingSwap() {
    if (MailboxExchangeOutstanding()) return false;
    for (UCHAR port = 0; port < PORT_COUNT; ++port) {
        SWAP_STATE& swap = SwapState[port];
        if (swap.PendingCode == CommandNone) continue;
        const UCHAR code = swap.PendingCode;
        const UCHAR role = swap.PendingRole;
        swap.PendingCode = CommandNone;
        swap.PendingRole = 0;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "SendPendingSwap: %s port %u role %u",
                    MailboxCommandName(code), (ULONG)port, (ULONG)role);
        BuildSwapCommand(code, port, role);
        SendCommand();
        return true;
    }
    return false;
}

bool SwapOutcomeGiven(UCHAR Port) {
    if (Port >= PORT_COUNT) return false;
    SWAP_STATE& swap = SwapState[Port];
    if (swap.AwaitingCode == CommandNone) return false;
    swap.AwaitingCode = CommandNone;
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context != nullptr && TimerOfCurrentDevice(Port, context)) {
        // Not waiting: the callback takes the chip lock, which the caller holds. A timer that
        // is no longer queued has fired and its callback waits for the lock; it must then
        // find nothing to do, even if a new swap is owed by the time it runs.
        if (!WdfTimerStop(swap.Timer, FALSE)) swap.StaleTimerRun = 1;
    }
    return true;
}

// Reports a swap as failed with the port's current role.
static void ReportSwapFailed(UCHAR Port, UCHAR Code) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) return;
    PCONNECTOR_RECORD connector = ConnectorFromPort(context, Port);
    if (Code == CommandDataRoleSwap) {
        TypeCDataRoleChanged(connector, context->Port[Port].DataRole, 0);
    } else {
        TypeCPowerRoleChanged(connector, context->Port[Port].PowerRole, 0);
    }
}

static void SwapTimedOut(UCHAR Port) {
    SWAP_STATE& swap = SwapState[Port];
    if (swap.StaleTimerRun) {
        swap.StaleTimerRun = 0;
        return;
    }
    const UCHAR code = swap.AwaitingCode;
    if (code == CommandNone) return;
    swap.AwaitingCode = CommandNone;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "%s: port %u got no answer within %u ms",
                MailboxCommandName(code), (ULONG)Port, (ULONG)SWAP_TIMEOUT_MS);
    if (swap.PendingCode != CommandNone) {
        // Never sent: it simply goes.
        swap.PendingCode = CommandNone;
        swap.PendingRole = 0;
    } else if (DriverState.Command[0] == code && (UCHAR)((DriverState.Command[2] & COMMAND_PORT_MASK) - 1) == Port) {
        // Its answer is no longer awaited; one that still comes is dropped by the dispatcher,
        // and no swap goes out before it could be taken for that swap's answer.
        DriverState.Command[0] = CommandNone;
        ReplyAwaited = 1;
    }
    ReportSwapFailed(Port, code);
    // The mailbox may have been held by this swap alone.
    (void)SendPendingSwap();
}

void FailOwedSwaps() {
    for (UCHAR port = 0; port < PORT_COUNT; ++port) {
        SWAP_STATE& swap = SwapState[port];
        const UCHAR code = swap.AwaitingCode;
        // A swap not yet sent simply goes.
        swap.PendingCode = CommandNone;
        swap.PendingRole = 0;
        if (code == CommandNone) continue;
        if (DriverState.Command[0] == code && (UCHAR)((DriverState.Command[2] & COMMAND_PORT_MASK) - 1) == port) {
            DriverState.Command[0] = CommandNone;
            ReplyAwaited = 1;
        }
        (void)SwapOutcomeGiven(port);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "%s: port %u given up as the device leaves D0",
                    MailboxCommandName(code), (ULONG)port);
        ReportSwapFailed(port, code);
    }
}

_Use_decl_annotations_
void EvtSwapTimer(WDFTIMER Timer) {
    ChipLockAcquire();
    for (UCHAR port = 0; port < PORT_COUNT; ++port) {
        if (SwapState[port].Timer == Timer) SwapTimedOut(port);
    }
    ChipLockRelease();
}

// The timer goes with its device: its slot must not keep the handle.
_Use_decl_annotations_
void EvtSwapTimerCleanup(WDFOBJECT Object) {
    for (SWAP_STATE& swap : SwapState) {
        if ((WDFOBJECT)swap.Timer == Object) {
            swap.Timer = nullptr;
            swap.TimerDevice = nullptr;
        }
    }
}

NTSTATUS SwapTimersCreate(PDEVICE_CONTEXT Context) {
    if (Context == nullptr || Context->Device == nullptr) return STATUS_INVALID_PARAMETER;
    for (UCHAR port = 0; port < PORT_COUNT; ++port) {
        SWAP_STATE& swap = SwapState[port];
        if (swap.Timer != nullptr && swap.TimerDevice == Context->Device) continue;

        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, EvtSwapTimer);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = (WDFOBJECT)Context->Device;
        // The callback takes the chip lock and reports, both of which wait.
        attributes.ExecutionLevel = WdfExecutionLevelPassive;
        attributes.EvtCleanupCallback = EvtSwapTimerCleanup;
        WDFTIMER timer = nullptr;
        NTSTATUS status = WdfTimerCreate(&config, &attributes, &timer);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "SwapTimersCreate: port %u failed, status 0x%08x",
                        (ULONG)port, (ULONG)status);
            return status;
        }
        swap.Timer = timer;
        swap.TimerDevice = Context->Device;
    }
    return STATUS_SUCCESS;
}

void SwapTimersStop() {
    for (SWAP_STATE& swap : SwapState) {
        if (swap.Timer != nullptr) (void)WdfTimerStop(swap.Timer, TRUE);
    }
}

void PendingSwapsForget() {
    for (SWAP_STATE& swap : SwapState) {
        swap.AwaitingCode = CommandNone;
        swap.PendingCode = CommandNone;
        swap.PendingRole = 0;
        swap.StaleTimerRun = 0;
    }
}

// ---- Contract current class ------------------------------------------------------------------------

#define PDO_SUPPLY_TYPE_SHIFT 30
#define PDO_SUPPLY_FIXED 0
#define PDO_SUPPLY_BATTERY 1
#define PDO_SUPPLY_VARIABLE 2
#define PDO_SUPPLY_AUGMENTED 3
#define RDO_CURRENT_SHIFT 10
#define RDO_CURRENT_MASK 0x3FF
#define RDO_AUGMENTED_CURRENT_MASK 0x7F
#define BATTERY_CURRENT_10MA 150
#define AUGMENTED_UNIT_10MA 5
#define CLASS_3000MA_FROM_10MA 300
#define CLASS_1500MA_FROM_10MA 150

UCHAR ContractCurrentClass(UCHAR Port, UCHAR Index) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr || Port >= PORT_COUNT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "ContractCurrentClass: no device or port %u", (ULONG)Port);
        return CURRENT_CLASS_NONE;
    }
    const PORT_CONTEXT& port = context->Port[Port];
    if (Index >= port.SourcePdoCount || Index >= PDO_LIST_MAX) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "ContractCurrentClass: port %u index %u past %u objects",
                    (ULONG)Port, (ULONG)Index, (ULONG)port.SourcePdoCount);
        return CURRENT_CLASS_NONE;
    }
    USHORT current;
    switch (port.SourcePdos[Index] >> PDO_SUPPLY_TYPE_SHIFT) {
    case PDO_SUPPLY_BATTERY: current = BATTERY_CURRENT_10MA; break;
    case PDO_SUPPLY_AUGMENTED: current = (USHORT)((port.Rdo & RDO_AUGMENTED_CURRENT_MASK) * AUGMENTED_UNIT_10MA); break;
    default: current = (USHORT)((port.Rdo >> RDO_CURRENT_SHIFT) & RDO_CURRENT_MASK); break;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "ContractCurrentClass: port %u current %u x 10 mA",
                (ULONG)Port, (ULONG)current);
    if (current >= CLASS_3000MA_FROM_10MA) return CURRENT_CLASS_3000MA;
    if (current < CLASS_1500MA_FROM_10MA) return CURRENT_CLASS_DEFAULT;
    return CURRENT_CLASS_1500MA;
}

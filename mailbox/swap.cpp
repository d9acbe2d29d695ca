#include "common/trace.h"
#include "mailbox/mailbox.h"
#include "ucm/connector.h"

#include "swap.tmh"

SWAP_STATE SwapState[PORT_COUNT][SWAP_KIND_COUNT];
UCHAR ReplyAwaited;
MAILBOX_WAIT MailboxWait;

void SwapStateInitialize() {
    for (auto& port : SwapState) {
        for (SWAP_STATE& swap : port) swap = SWAP_STATE{};
    }
    ReplyAwaited = 0;
    MailboxWait = MAILBOX_WAIT{};
}

UCHAR SwapKindOf(UCHAR Code) { return Code == CommandPowerRoleSwap ? SWAP_KIND_POWER : SWAP_KIND_DATA; }

static UCHAR CodeOfKind(UCHAR Kind) { return Kind == SWAP_KIND_POWER ? CommandPowerRoleSwap : CommandDataRoleSwap; }

static UCHAR RoleByte(const PORT_CONTEXT& Port, UCHAR Code) {
    return Code == CommandPowerRoleSwap ? Port.PowerRole : Port.DataRole;
}

bool SwapOutcomeOwed(UCHAR Port, UCHAR Code) {
    return Port < PORT_COUNT && SwapState[Port][SwapKindOf(Code)].AwaitingCode != CommandNone;
}

bool MailboxExchangeOutstanding() {
    const UCHAR code = DriverState.Command[0];
    return (code != CommandNone && code != CommandClose) || ReplyAwaited != 0 || MailboxWait.Draining != 0;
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

static bool TimerOfCurrentDevice(const SWAP_STATE& Swap, PDEVICE_CONTEXT Context) {
    return Swap.Timer != nullptr && Swap.TimerDevice == Context->Device;
}

static NTSTATUS RequestRoleSwap(UCHAR Code, UCHAR Port, UCHAR Role) {
    if (Port >= PORT_COUNT || (Role != 1 && Role != 2)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "%s: port %u role %u refused", MailboxCommandName(Code),
                    (ULONG)Port, (ULONG)Role);
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) {
        // Nothing could be sent, and no timer would give the outcome.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "%s: port %u has no device", MailboxCommandName(Code),
                    (ULONG)Port);
        return STATUS_INVALID_DEVICE_STATE;
    }
    SWAP_STATE& swap = SwapState[Port][SwapKindOf(Code)];
    if (swap.AwaitingCode != CommandNone) {
        // The outcome owed is the earlier request's; this one must not take its place.
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "%s: port %u still owes an outcome", MailboxCommandName(Code),
                    (ULONG)Port);
        return STATUS_DEVICE_BUSY;
    }

    // The outcome is owed from now on; the 2 s count from the request, also for a swap that
    // has to wait for the mailbox.
    swap.AwaitingCode = Code;
    swap.RoleBefore = RoleByte(context->Port[Port], Code);
    if (TimerOfCurrentDevice(swap, context)) {
        (void)WdfTimerStart(swap.Timer, WDF_REL_TIMEOUT_IN_MS(SWAP_TIMEOUT_MS));
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "%s: port %u has no swap timer", MailboxCommandName(Code),
                    (ULONG)Port);
    }
    // A swap must not go out while a reply is owed: that reply would be matched against the
    // swap, and whatever it carried would be lost.
    if (MailboxExchangeOutstanding()) {
        swap.PendingCode = Code;
        swap.PendingRole = Role;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "%s: port %u role %u waits for %s",
                    MailboxCommandName(Code), (ULONG)Port, (ULONG)Role, MailboxCommandName(DriverState.Command[0]));
        return STATUS_SUCCESS;
    }

    BuildSwapCommand(Code, Port, Role);
    SendCommand();
    // A swap whose command could not be written has had its outcome and holds nothing.
    MailboxServeWaiting();
    return STATUS_SUCCESS;
}

NTSTATUS RequestDataRoleSwap(UCHAR Port, UCHAR Role) { return RequestRoleSwap(CommandDataRoleSwap, Port, Role); }

NTSTATUS RequestPowerRoleSwap(UCHAR Port, UCHAR Role) { return RequestRoleSwap(CommandPowerRoleSwap, Port, Role); }

bool SendPendingSwap() {
    if (MailboxExchangeOutstanding()) return false;
    for (UCHAR port = 0; port < PORT_COUNT; ++port) {
        for (SWAP_STATE& swap : SwapState[port]) {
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
    }
    return false;
}

bool SwapOutcomeGiven(UCHAR Port, UCHAR Code) {
    if (Port >= PORT_COUNT) return false;
    SWAP_STATE& swap = SwapState[Port][SwapKindOf(Code)];
    if (swap.AwaitingCode == CommandNone) return false;
    swap.AwaitingCode = CommandNone;
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context != nullptr && TimerOfCurrentDevice(swap, context)) {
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

// The command buffer of a swap could not be written, so no trigger followed: the firmware
// will never answer it, and the connector manager is told at once.
void SwapCommandNotWritten(UCHAR Port, UCHAR Code) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "%s: port %u command not written, the swap failed",
                MailboxCommandName(Code), (ULONG)Port);
    if (SwapOutcomeGiven(Port, Code)) ReportSwapFailed(Port, Code);
}

void ReportRoleFound(PCONNECTOR_RECORD Connector, UCHAR Port, UCHAR Code, UCHAR Role) {
    if (Port < PORT_COUNT) {
        SWAP_STATE& swap = SwapState[Port][SwapKindOf(Code)];
        if (swap.AwaitingCode != CommandNone) {
            // The connector manager takes any role report of this kind as the outcome of the
            // swap it asked for. The role the port had before the request is not that outcome.
            if (Role == swap.RoleBefore) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER,
                            "%s: port %u role %u not reported while the swap's outcome is owed",
                            MailboxCommandName(Code), (ULONG)Port, (ULONG)Role);
                return;
            }
            // The role changed: the swap is done, and this report is its outcome. A swap of
            // that kind still waiting to be sent is not needed any more.
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "%s: port %u role %u found, the swap's outcome",
                        MailboxCommandName(Code), (ULONG)Port, (ULONG)Role);
            swap.PendingCode = CommandNone;
            swap.PendingRole = 0;
            (void)SwapOutcomeGiven(Port, Code);
        }
    }
    if (Code == CommandPowerRoleSwap) TypeCPowerRoleChanged(Connector, Role, 1);
    else TypeCDataRoleChanged(Connector, Role, 1);
}

static void SwapTimedOut(UCHAR Port, UCHAR Kind) {
    SWAP_STATE& swap = SwapState[Port][Kind];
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
        // Still outstanding: given up like any command whose reply does not come.
        MailboxAbandon();
    }
    ReportSwapFailed(Port, code);
    MailboxServeWaiting();
}


_Use_decl_annotations_
void EvtSwapTimer(WDFTIMER Timer) {
    ChipLockAcquire();
    for (UCHAR port = 0; port < PORT_COUNT; ++port) {
        for (UCHAR kind = 0; kind < SWAP_KIND_COUNT; ++kind) {
            if (SwapState[port][kind].Timer == Timer) SwapTimedOut(port, kind);
        }
    }
    ChipLockRelease();
}

// ---- The bounded wait for a reply ------------------------------------------------------------

void ReplyBoundStop() {
    if (!MailboxWait.ReplyTimerArmed) return;
    MailboxWait.ReplyTimerArmed = 0;
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (MailboxWait.ReplyTimer == nullptr || context == nullptr || MailboxWait.ReplyTimerDevice != context->Device) {
        return;
    }
    // As with the swap timers: a callback that already fired waits for the chip lock, which
    // the caller holds, and must find nothing to do when it gets it.
    if (!WdfTimerStop(MailboxWait.ReplyTimer, FALSE)) MailboxWait.StaleReplyTimerRun = 1;
}

void ReplyBoundStart() {
    ReplyBoundStop();
    MailboxWait.BoundExtended = 0;
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (MailboxWait.ReplyTimer == nullptr || context == nullptr || MailboxWait.ReplyTimerDevice != context->Device) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "ReplyBoundStart: no reply timer");
        return;
    }
    (void)WdfTimerStart(MailboxWait.ReplyTimer, WDF_REL_TIMEOUT_IN_MS(MAILBOX_REPLY_TIMEOUT_MS));
    MailboxWait.ReplyTimerArmed = 1;
}

// Gives up the command whose reply is owed. Records name no command, so its reply may still
// come and would be taken for the answer to whatever is sent next. A closing command follows
// at once, and the firmware answers in order: until the close's own reply has come, every
// reply is dropped. Two replies (the abandoned command's, then the close's) end the drain
// at once; with fewer, the bound does, counted again from the close and from each reply
// dropped meanwhile.
void MailboxAbandon() {
    DriverState.Command[0] = CommandNone;
    ReplyAwaited = 0;
    MailboxWait.Draining = 1;
    MailboxWait.DrainedReplies = 0;
    SendCloseCommand();
}

void MailboxDrainReply() {
    ++MailboxWait.DrainedReplies;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "MailboxDrainReply: reply %u after an abandoned command dropped",
                (ULONG)MailboxWait.DrainedReplies);
    if (MailboxWait.DrainedReplies < 2) {
        ReplyBoundStart();
        return;
    }
    MailboxWait.Draining = 0;
    MailboxWait.DrainedReplies = 0;
    ReplyAwaited = 0;
    ReplyBoundStop();
    MailboxServeWaiting();
}

static void WriteReceiveAcknowledge(PDEVICE_CONTEXT Context) {
    if (Context->ControllerVariant == VARIANT_AA) {
        WriteRegister(0, MAILBOX_AA_RX_ACK, MAILBOX_RX_ACK_VALUE, MAILBOX_AA_RX_TARGET);
    } else if (Context->ControllerVariant == VARIANT_AB) {
        WriteRegister(0, MAILBOX_AB_RX_ACK, MAILBOX_RX_ACK_VALUE, MAILBOX_AB_RX_TARGET);
    }
}

static void ReplyBoundExpired() {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr || !MailboxExchangeOutstanding()) return;

    // A record that the firmware has presented and the alert dispatcher has not read yet is
    // most likely the reply: it gets one more bound. Acknowledging it unread would let the
    // firmware put the next record over it.
    const UCHAR alert = ReadRegister(0, REG_ALERT, TARGET_ALERT);
    if (!context->Port[0].LinkError && alert != 0xFF && (alert & ALERT_MAILBOX) && !MailboxWait.BoundExtended) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "ReplyBoundExpired: a record waits to be read");
        ReplyBoundStart();
        MailboxWait.BoundExtended = 1;
        return;
    }

    // The firmware presents no further record until the last one is acknowledged: one whose
    // acknowledge was lost would hold the mailbox for ever.
    WriteReceiveAcknowledge(context);
    if (MailboxWait.Draining) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "ReplyBoundExpired: no more replies after %u ms",
                    (ULONG)MAILBOX_REPLY_TIMEOUT_MS);
        MailboxWait.Draining = 0;
        MailboxWait.DrainedReplies = 0;
        ReplyAwaited = 0;
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "ReplyBoundExpired: %s got no reply within %u ms, abandoned",
                    MailboxCommandName(ReplyAwaited != 0 ? (UCHAR)CommandClose : DriverState.Command[0]),
                    (ULONG)MAILBOX_REPLY_TIMEOUT_MS);
        MailboxAbandon();
    }
    MailboxServeWaiting();
}

_Use_decl_annotations_
void EvtReplyTimer(WDFTIMER Timer) {
    ChipLockAcquire();
    if (Timer == MailboxWait.ReplyTimer) {
        if (MailboxWait.StaleReplyTimerRun) {
            MailboxWait.StaleReplyTimerRun = 0;
        } else if (MailboxWait.ReplyTimerArmed) {
            MailboxWait.ReplyTimerArmed = 0;
            ReplyBoundExpired();
        }
    }
    ChipLockRelease();
}

// ---- Timers and release ------------------------------------------------------------------------

// A timer goes with its device: its slot must not keep the handle.
_Use_decl_annotations_
void EvtSwapTimerCleanup(WDFOBJECT Object) {
    for (auto& port : SwapState) {
        for (SWAP_STATE& swap : port) {
            if ((WDFOBJECT)swap.Timer == Object) {
                swap.Timer = nullptr;
                swap.TimerDevice = nullptr;
            }
        }
    }
    if ((WDFOBJECT)MailboxWait.ReplyTimer == Object) {
        MailboxWait.ReplyTimer = nullptr;
        MailboxWait.ReplyTimerDevice = nullptr;
        MailboxWait.ReplyTimerArmed = 0;
        MailboxWait.StaleReplyTimerRun = 0;
    }
}

static NTSTATUS CreateTimer(PDEVICE_CONTEXT Context, PFN_WDF_TIMER Callback, WDFTIMER* Timer) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, Callback);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = (WDFOBJECT)Context->Device;
    // The callback takes the chip lock and reports, both of which wait.
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.EvtCleanupCallback = EvtSwapTimerCleanup;
    *Timer = nullptr;
    return WdfTimerCreate(&config, &attributes, Timer);
}

NTSTATUS SwapTimersCreate(PDEVICE_CONTEXT Context) {
    if (Context == nullptr || Context->Device == nullptr) return STATUS_INVALID_PARAMETER;
    for (UCHAR port = 0; port < PORT_COUNT; ++port) {
        for (UCHAR kind = 0; kind < SWAP_KIND_COUNT; ++kind) {
            SWAP_STATE& swap = SwapState[port][kind];
            if (swap.Timer != nullptr && swap.TimerDevice == Context->Device) continue;
            WDFTIMER timer = nullptr;
            NTSTATUS status = CreateTimer(Context, EvtSwapTimer, &timer);
            if (!NT_SUCCESS(status)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "SwapTimersCreate: port %u %s failed, status 0x%08x",
                            (ULONG)port, MailboxCommandName(CodeOfKind(kind)), (ULONG)status);
                return status;
            }
            swap.Timer = timer;
            swap.TimerDevice = Context->Device;
        }
    }
    if (MailboxWait.ReplyTimer == nullptr || MailboxWait.ReplyTimerDevice != Context->Device) {
        WDFTIMER timer = nullptr;
        NTSTATUS status = CreateTimer(Context, EvtReplyTimer, &timer);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "SwapTimersCreate: reply timer failed, status 0x%08x",
                        (ULONG)status);
            return status;
        }
        MailboxWait.ReplyTimer = timer;
        MailboxWait.ReplyTimerDevice = Context->Device;
        MailboxWait.ReplyTimerArmed = 0;
        MailboxWait.StaleReplyTimerRun = 0;
    }
    return STATUS_SUCCESS;
}

void SwapTimersStop() {
    for (auto& port : SwapState) {
        for (SWAP_STATE& swap : port) {
            if (swap.Timer != nullptr) (void)WdfTimerStop(swap.Timer, TRUE);
        }
    }
    if (MailboxWait.ReplyTimer != nullptr) (void)WdfTimerStop(MailboxWait.ReplyTimer, TRUE);
}

// Every owed outcome is reported as failed with the port's current role, and the pending swaps
// go. A reply that still comes for a swap finds nothing owed and reports nothing.
static void EveryOwedSwapFail() {
    for (UCHAR port = 0; port < PORT_COUNT; ++port) {
        for (SWAP_STATE& swap : SwapState[port]) {
            const UCHAR code = swap.AwaitingCode;
            swap.AwaitingCode = CommandNone;
            swap.PendingCode = CommandNone;
            swap.PendingRole = 0;
            swap.StaleTimerRun = 0;
            if (code != CommandNone) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "%s: port %u failed, the device stops or leaves D0",
                            MailboxCommandName(code), (ULONG)port);
                ReportSwapFailed(port, code);
            }
        }
    }
}

void OwedSwapsFail() {
    EveryOwedSwapFail();
    // The timers are stopped: a reply still owed would hold the mailbox for ever. Whatever
    // the firmware still sends for this exchange finds nothing owed.
    if (DriverState.Command[0] != CommandClose) DriverState.Command[0] = CommandNone;
    ReplyAwaited = 0;
    MailboxWait.Draining = 0;
    MailboxWait.DrainedReplies = 0;
    MailboxWait.EventsWaiting = 0;
    MailboxWait.BoundExtended = 0;
    MailboxWait.ReplyTimerArmed = 0;
    MailboxWait.StaleReplyTimerRun = 0;
}

void MailboxLeaveD0() {
    EveryOwedSwapFail();
    // The exchange in progress and the port events that wait are kept: the firmware may still
    // answer, and the events are served after the next D0 entry. The reply timer is stopped
    // with the others, so its bound starts again then.
    MailboxWait.BoundExtended = 0;
    MailboxWait.ReplyTimerArmed = 0;
    MailboxWait.StaleReplyTimerRun = 0;
}

void MailboxEnterD0() {
    if (MailboxExchangeOutstanding()) {
        ReplyBoundStart();
    } else {
        MailboxServeWaiting();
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

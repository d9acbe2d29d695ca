#include "common/trace.h"
#include "control/queue.h"
#include "mailbox/mailbox.h"
#include "ucm/connector.h"

#include "roles.tmh"

// The connector manager's role requests. Each either confirms at once a role the port already
// has or starts a swap, whose outcome the mailbox reports later. A request of a kind whose
// outcome the port still owes is refused as busy, before anything else: it must neither take
// the place of the swap in flight nor be answered by a report that the manager would take
// for that swap's outcome. The whole request runs under
// the chip lock: the role bytes it reads are written by the alert dispatcher, and the swap
// command it may send shares the mailbox with the dispatcher's exchanges. From the moment the
// device begins leaving D0 until it is back, a request is refused and owes nothing, as the
// private controls are.

// Role values the connector manager can ask for; anything else is refused before a swap is
// tried, so that a request the swap would drop is not reported as accepted.
static bool KnownRole(ULONG Role) { return Role == 1 || Role == 2; }

// The record and port of a connector, or null once release-hardware has unlinked it.
static PCONNECTOR_RECORD RecordOf(UCMCONNECTOR Connector, PDEVICE_CONTEXT* Context, UCHAR* Port) {
    PCONNECTOR_CONTEXT connectorContext = WdfObjectGetTypedContext(Connector, CONNECTOR_CONTEXT);
    PCONNECTOR_RECORD record = connectorContext != nullptr ? connectorContext->Record : nullptr;
    if (record == nullptr || record->Device == nullptr) return nullptr;
    *Context = WdfObjectGetTypedContext(record->Device, DEVICE_CONTEXT);
    *Port = (UCHAR)(record->Index - 1);
    if (*Context == nullptr || *Port >= PORT_COUNT) return nullptr;
    return record;
}

_Use_decl_annotations_
NTSTATUS EvtConnectorSetDataRole(UCMCONNECTOR Connector, UCM_TYPE_C_DATA_ROLE DataRole) {
    const ULONG requested = (ULONG)DataRole;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "EvtConnectorSetDataRole: requested %u", requested);

    NTSTATUS status = STATUS_SUCCESS;
    ChipLockAcquire();
    PDEVICE_CONTEXT context = nullptr;
    UCHAR port = 0;
    PCONNECTOR_RECORD record = RecordOf(Connector, &context, &port);
    if (record == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "EvtConnectorSetDataRole: connector has no record");
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (QueueChipAccessRefused(context)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONNECTOR, "EvtConnectorSetDataRole: the device is out of D0: refused");
        status = STATUS_DEVICE_NOT_READY;
    } else if (SwapOutcomeOwed(port, CommandDataRoleSwap)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONNECTOR, "EvtConnectorSetDataRole: port %u owes an outcome",
                    (ULONG)port);
        status = STATUS_DEVICE_BUSY;
    } else if (ToUcmDataRole(context->Port[port].DataRole) == requested) {
        (void)UcmConnectorDataDirectionChanged(record->UcmConnector, TRUE, DataRole);
    } else if (!KnownRole(requested)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = RequestDataRoleSwap(port, (UCHAR)requested);
    }
    ChipLockRelease();
    return status;
}

_Use_decl_annotations_
NTSTATUS EvtConnectorSetPowerRole(UCMCONNECTOR Connector, UCM_POWER_ROLE PowerRole) {
    const ULONG requested = (ULONG)PowerRole;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "EvtConnectorSetPowerRole: requested %u", requested);

    NTSTATUS status = STATUS_SUCCESS;
    ChipLockAcquire();
    PDEVICE_CONTEXT context = nullptr;
    UCHAR port = 0;
    PCONNECTOR_RECORD record = RecordOf(Connector, &context, &port);
    if (record == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "EvtConnectorSetPowerRole: connector has no record");
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (QueueChipAccessRefused(context)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONNECTOR, "EvtConnectorSetPowerRole: the device is out of D0: refused");
        status = STATUS_DEVICE_NOT_READY;
    } else if (SwapOutcomeOwed(port, CommandPowerRoleSwap)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONNECTOR, "EvtConnectorSetPowerRole: port %u owes an outcome",
                    (ULONG)port);
        status = STATUS_DEVICE_BUSY;
    } else {
        const ULONG current = ToUcmPowerRole(context->Port[port].PowerRole);
        if (current == requested) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "EvtConnectorSetPowerRole: current %u requested %u",
                        current, requested);
            (void)UcmConnectorPowerDirectionChanged(record->UcmConnector, TRUE, PowerRole);
        } else if (!KnownRole(requested)) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            status = RequestPowerRoleSwap(port, (UCHAR)requested);
        }
    }
    ChipLockRelease();
    return status;
}

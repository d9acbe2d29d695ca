#include "common/trace.h"
#include "mailbox/mailbox.h"
#include "ucm/connector.h"

#include "dispatcher.tmh"

// The dispatcher's state machine: each received record is matched against the rules in
// order, and the first rule that matches is carried out. One exchange at a time: a command
// goes out only while no reply is owed, since replies name neither their command nor their
// port. A port event that comes while a reply is owed waits for its port; a record that leaves
// no reply owed lets the waiting work go out, port events first. A capability chain (rows 5
// and 6 on the closing command's replies) sends its next read from the reply itself, so it
// runs to its end before anything waiting.

namespace {

struct RECORD_VIEW {
    PDEVICE_CONTEXT Context;
    UCHAR EventPortOfRecord;  // port index + 1 of a port event; 0 for a reply
    UCHAR Length;             // data bytes announced by the header
    UCHAR Flags;              // header byte 3
    UCHAR Outstanding;        // Command byte 0
};

bool IsSwap(UCHAR Code) { return Code == CommandDataRoleSwap || Code == CommandPowerRoleSwap; }
bool IsReply(const RECORD_VIEW& r) { return r.EventPortOfRecord == 0; }
bool IsEmptyReply(const RECORD_VIEW& r) { return IsReply(r) && r.Length == 0; }
bool IsDataReply(const RECORD_VIEW& r) { return IsReply(r) && r.Length != 0; }

void SetCommand(UCHAR Code, UCHAR PortByte, UCHAR First, UCHAR Second) {
    RtlZeroMemory(DriverState.Command, MAILBOX_COMMAND_SIZE);
    DriverState.Command[0] = Code;
    DriverState.Command[2] = PortByte;
    DriverState.Command[3] = First;
    DriverState.Command[4] = Second;
    RtlZeroMemory(DriverState.RxData, MAILBOX_RX_DATA_SIZE);
    SendCommand();
}

UCHAR PdConnState(const PORT_CONTEXT& Port) {
    return Port.PdNegotiationFailed != 0 ? PD_CONN_STATE_FAILED : PD_CONN_STATE_NEGOTIATED;
}

// ---- Matches ----

bool NoDevice(const RECORD_VIEW& r) { return r.Context == nullptr; }
bool PortEvent(const RECORD_VIEW& r) { return !IsReply(r); }
bool PdStatusChanged(const RECORD_VIEW& r) { return IsReply(r) && (r.Flags & RX_HEADER3_PD_STATUS_CHANGED); }
bool SwapDone(const RECORD_VIEW& r) { return IsSwap(r.Outstanding) && IsEmptyReply(r); }
bool EmptyNoCaps(const RECORD_VIEW& r) {
    return !IsSwap(r.Outstanding) && IsEmptyReply(r) && !(r.Flags & RX_HEADER3_NEXT_CAPS);
}
bool NextPartnerCaps(const RECORD_VIEW& r) {
    return !IsSwap(r.Outstanding) && IsEmptyReply(r) && (r.Flags & RX_HEADER3_NEXT_CAPS) &&
           (DriverState.PendingCaps & PENDING_PARTNER_CAPS);
}
bool NextSourceCaps(const RECORD_VIEW& r) {
    return !IsSwap(r.Outstanding) && IsEmptyReply(r) && (r.Flags & RX_HEADER3_NEXT_CAPS) &&
           !(DriverState.PendingCaps & PENDING_PARTNER_CAPS) && (DriverState.PendingCaps & PENDING_SOURCE_CAPS);
}
bool NothingToRead(const RECORD_VIEW& r) {
    return !IsSwap(r.Outstanding) && IsEmptyReply(r) && (r.Flags & RX_HEADER3_NEXT_CAPS) && DriverState.PendingCaps == 0;
}
bool StatusReply(const RECORD_VIEW& r) { return r.Outstanding == CommandGetStatus && IsDataReply(r); }
bool CapsReply(const RECORD_VIEW& r) { return r.Outstanding == CommandGetPdos && IsDataReply(r); }
bool PdStatusReply(const RECORD_VIEW& r) { return r.Outstanding == CommandGetPdStatus && IsDataReply(r); }
bool OtherDataReply(const RECORD_VIEW& r) { return IsDataReply(r); }

// ---- Actions; each returns whether it sent a command ----

bool TraceOnly(const RECORD_VIEW&) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "DispatchResponse: no device");
    return false;
}

bool ReadStatus(const RECORD_VIEW& r) {
    DriverState.EventPort = (UCHAR)(r.EventPortOfRecord - 1);
    SetCommand(CommandGetStatus, r.EventPortOfRecord, 0, 0);
    return true;
}

// The flagged reply's data is not looked at. When it answered a status read, the port's status
// is still unread: the port's event waits again, and is served as any waiting event once the
// PD status exchange is over.
bool ReadPdStatus(const RECORD_VIEW& r) {
    if (r.Outstanding == CommandGetStatus && DriverState.EventPort < PORT_COUNT) {
        MailboxWait.EventsWaiting |= (UCHAR)(1u << DriverState.EventPort);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchResponse: port %u status read again later",
                    (ULONG)DriverState.EventPort);
    }
    SetCommand(CommandGetPdStatus, 0, 0, 0);
    return true;
}

bool Nothing(const RECORD_VIEW&) { return false; }

bool ReadCaps(const RECORD_VIEW& r, bool Partner) {
    const UCHAR port = DriverState.EventPort;
    if (port >= PORT_COUNT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "DispatchResponse: capability read for port %u", (ULONG)port);
        return false;
    }
    const PORT_CONTEXT& p = r.Context->Port[port];
    if (Partner) {
        SetCommand(CommandGetPdos, (UCHAR)((port + 1) | COMMAND_MODIFIER), p.PartnerPdoCount, COMMAND_GET_PDOS_SIZE_CODE);
    } else {
        SetCommand(CommandGetPdos, (UCHAR)(port + 1), p.SourcePdoCount, COMMAND_GET_PDOS_SIZE_CODE);
    }
    return true;
}
bool ReadPartnerCaps(const RECORD_VIEW& r) { return ReadCaps(r, true); }
bool ReadSourceCaps(const RECORD_VIEW& r) { return ReadCaps(r, false); }

// The zero-length reply to a swap: the firmware has carried it out. It is applied to the port
// that the command named.
bool CompleteSwap(const RECORD_VIEW& r) {
    const UCHAR code = DriverState.Command[0];
    const UCHAR port = (UCHAR)((DriverState.Command[2] & COMMAND_PORT_MASK) - 1);
    const bool towardsOne = (DriverState.Command[2] & COMMAND_MODIFIER) != 0;
    const bool towardsZero = !towardsOne && (DriverState.Command[3] & 1) != 0;
    PCONNECTOR_RECORD connector = port < PORT_COUNT ? ConnectorFromPort(r.Context, port) : nullptr;
    // A command that asked for no role completes nothing; its outcome is still owed.
    if (towardsOne || towardsZero) {
        const bool owed = SwapOutcomeGiven(port, code);
        const UCHAR role = towardsOne ? 1 : 0;
        BOOLEAN wasSinking = FALSE;
        if (port < PORT_COUNT) {
            PORT_CONTEXT& swapped = r.Context->Port[port];
            wasSinking = swapped.Attached && swapped.PowerRole == 0;
            if (code == CommandPowerRoleSwap) swapped.PowerRole = role;
            else swapped.DataRole = role;
        }
        if (owed) {
            if (code == CommandPowerRoleSwap) TypeCPowerRoleChanged(connector, role, 1);
            else TypeCDataRoleChanged(connector, role, 1);
        } else {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "%s: port %u completed after its outcome was given",
                        MailboxCommandName(code), (ULONG)port);
        }
        // The chosen charger may have just become a source.
        if (code == CommandPowerRoleSwap) ChargingHandOver(port, wasSinking);
    }
    DriverState.Command[0] = CommandNone;
    SendCloseCommand();
    return true;
}

bool DecodeStatus(const RECORD_VIEW&) {
    DriverState.Command[0] = CommandNone;
    DecodeStatusRecord();
    SendCloseCommand();
    DriverState.Command[0] = CommandNone;
    return true;
}

bool StoreCaps(const RECORD_VIEW& r) {
    const UCHAR port = DriverState.EventPort;
    const UCHAR expected = (UCHAR)(((DriverState.Command[4] & 3) + 1) * 4);
    PCONNECTOR_RECORD connector = port < PORT_COUNT ? ConnectorFromPort(r.Context, port) : nullptr;
    if (connector == nullptr || (r.Length % 4) != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "DispatchResponse: capability reply of %u bytes for port %u dropped",
                    (ULONG)r.Length, (ULONG)port);
        DriverState.Command[0] = CommandNone;
        return false;
    }

    PORT_CONTEXT& p = r.Context->Port[port];
    const bool partner = (DriverState.Command[2] & COMMAND_MODIFIER) != 0;
    ULONG* pdos = partner ? p.PartnerPdos : p.SourcePdos;
    UCHAR& count = partner ? p.PartnerPdoCount : p.SourcePdoCount;
    const UCHAR pendingFlag = partner ? PENDING_PARTNER_CAPS : PENDING_SOURCE_CAPS;

    bool complete = r.Length < expected;
    if (complete) DriverState.PendingCaps &= (UCHAR)~pendingFlag;
    // RxData holds 32 bytes whatever the header announced.
    const UCHAR length = r.Length < MAILBOX_RX_DATA_SIZE ? r.Length : (UCHAR)MAILBOX_RX_DATA_SIZE;
    for (UCHAR offset = 0; offset < length; offset = (UCHAR)(offset + 4)) {
        const UCHAR* entry = &DriverState.RxData[offset];
        if (entry[0] == 0) {
            DriverState.PendingCaps &= (UCHAR)~pendingFlag;
            complete = true;
            break;
        }
        if (count >= PDO_LIST_MAX) {
            // The list holds seven; an eighth entry ends it as it stands.
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER,
                        "DispatchResponse: port %u %s list full at %u objects, the rest is dropped", (ULONG)port,
                        partner ? "partner" : "source", (ULONG)count);
            DriverState.PendingCaps &= (UCHAR)~pendingFlag;
            complete = true;
            break;
        }
        pdos[count] = (ULONG)entry[0] | ((ULONG)entry[1] << 8) | ((ULONG)entry[2] << 16) | ((ULONG)entry[3] << 24);
        ++count;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchResponse: port %u %s list has %u objects%s",
                (ULONG)port, partner ? "partner" : "source", (ULONG)count, complete ? ", complete" : "");

    if (p.Attached && complete) {
        if (partner) {
            (void)TypeCReportPartnerSourceCap(connector, p.PartnerPdos, p.PartnerPdoCount);
            p.PartnerCapsReported = 1;
            (void)TypeCConnectionStateChanged(connector, PdConnState(p), p.Rdo, p.ChargingState);
            p.ContractReported = 1;
        } else {
            (void)TypeCReportSourceCap(connector, p.SourcePdos, p.SourcePdoCount);
            p.SourceCapsReported = 1;
            (void)TypeCConnectionStateChanged(connector, PdConnState(p), p.Rdo, CHARGING_STATE_NONE);
            p.ContractReported = 1;
            const UCHAR index = (UCHAR)((p.Rdo >> 28) - 1);
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchResponse: port %u contract object index %u",
                        (ULONG)port, (ULONG)index);
            (void)TypeCCurrentChanged(connector, ContractCurrentClass(port, index));
        }
    }

    DriverState.Command[0] = CommandNone;
    SendCloseCommand();
    DriverState.Command[0] = CommandNone;
    return true;
}

bool StorePdStatus(const RECORD_VIEW& r) {
    const UCHAR port = DriverState.EventPort;
    bool sent = false;
    if (port < PORT_COUNT) {
        r.Context->Port[port].PdNegotiationFailed = DriverState.RxData[0] & PD_STATUS_NEGOTIATION_FAILED;
        SendCloseCommand();
        sent = true;
    }
    DriverState.Command[0] = CommandNone;
    return sent;
}

// A reply with data that nothing asked for. While a swap is outstanding it is the firmware
// refusing the swap: the connector manager is told at once, with the role unchanged.
bool DropReply(const RECORD_VIEW& r) {
    if (IsSwap(r.Outstanding)) {
        const UCHAR port = (UCHAR)((DriverState.Command[2] & COMMAND_PORT_MASK) - 1);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "%s: port %u refused by the firmware",
                    MailboxCommandName(r.Outstanding), (ULONG)port);
        if (SwapOutcomeGiven(port, r.Outstanding)) {
            PCONNECTOR_RECORD connector = ConnectorFromPort(r.Context, port);
            if (r.Outstanding == CommandPowerRoleSwap) TypeCPowerRoleChanged(connector, r.Context->Port[port].PowerRole, 0);
            else TypeCDataRoleChanged(connector, r.Context->Port[port].DataRole, 0);
        }
    }
    DriverState.Command[0] = CommandNone;
    return false;
}

struct DISPATCH_RULE {
    bool (*Matches)(const RECORD_VIEW&);
    bool (*Carry)(const RECORD_VIEW&);
};

// In the order they are tried.
const DISPATCH_RULE DispatchRules[] = {
    {NoDevice, TraceOnly},              // any record without a device
    {PortEvent, ReadStatus},            // port event: read the port's status
    {PdStatusChanged, ReadPdStatus},    // reply flagging a PD status change
    {SwapDone, CompleteSwap},           // empty reply to a swap
    {EmptyNoCaps, Nothing},             // empty reply, no capability read offered
    {NextPartnerCaps, ReadPartnerCaps}, // empty reply offering the next read: partner list first
    {NextSourceCaps, ReadSourceCaps},   // then the port's own list
    {NothingToRead, Nothing},           // nothing left to read
    {StatusReply, DecodeStatus},        // status record
    {CapsReply, StoreCaps},             // capability list
    {PdStatusReply, StorePdStatus},     // PD negotiation status
    {OtherDataReply, DropReply},        // anything else with data
};

}  // namespace

void DispatchResponse() {
    RECORD_VIEW record;
    record.Context = GetCurrentContext();
    record.EventPortOfRecord = (UCHAR)(DriverState.RxHeader[0] >> 1);
    record.Length = DriverState.RxHeader[1];
    record.Flags = DriverState.RxHeader[3];
    record.Outstanding = DriverState.Command[0];

    if (record.Context != nullptr && MailboxExchangeOutstanding()) {
        if (IsReply(record) && MailboxWait.Draining) {
            // It may answer the abandoned command: applied to anything, it would be wrong.
            MailboxDrainReply();
            return;
        }
        if (!IsReply(record)) {
            // Row 1 would replace the command whose reply is still to come, and that reply
            // would then be applied to this port. The event waits for the mailbox instead.
            const UCHAR port = (UCHAR)(record.EventPortOfRecord - 1);
            if (port < PORT_COUNT) {
                MailboxWait.EventsWaiting |= (UCHAR)(1u << port);
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchResponse: port %u event waits for %s",
                            (ULONG)port, MailboxCommandName(ReplyAwaited ? (UCHAR)CommandClose : record.Outstanding));
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "DispatchResponse: event of port %u dropped",
                            (ULONG)port);
            }
            return;
        }
    }
    // Whatever reply this is, it is the one that ReplyAwaited waited for.
    if (IsReply(record)) ReplyAwaited = 0;

    bool matched = false;
    for (const DISPATCH_RULE& rule : DispatchRules) {
        if (rule.Matches(record)) {
            (void)rule.Carry(record);
            matched = true;
            break;
        }
    }
    if (record.Context == nullptr || !matched) return;
    // A command sent for this record started its own bound; with none owed, none runs.
    if (!MailboxExchangeOutstanding()) ReplyBoundStop();
    MailboxServeWaiting();
}

void MailboxServeWaiting() {
    while (GetCurrentContext() != nullptr && !MailboxExchangeOutstanding()) {
        bool sent = false;
        for (UCHAR port = 0; port < PORT_COUNT && !sent; ++port) {
            const UCHAR bit = (UCHAR)(1u << port);
            if ((MailboxWait.EventsWaiting & bit) == 0) continue;
            MailboxWait.EventsWaiting &= (UCHAR)~bit;
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "MailboxServeWaiting: port %u event", (ULONG)port);
            // As row 1 serves a port event.
            DriverState.EventPort = port;
            SetCommand(CommandGetStatus, (UCHAR)(port + 1), 0, 0);
            sent = true;
        }
        // A swap whose command could not be written holds nothing: the loop goes on.
        if (!sent && !SendPendingSwap()) return;
    }
}

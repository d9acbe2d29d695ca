#include "common/trace.h"
#include "mailbox/mailbox.h"
#include "ucm/connector.h"

#include "status.tmh"

// The 9-byte status record that answers CommandGetStatus.
#define STATUS_RECORD_SIZE 9
// The ninth byte is only traced; decoding uses bytes 0 to 7.
#define STATUS_RECORD_KEPT 8
// Byte 0.
#define RECORD0_PARTNER_CAPS 0x02
#define RECORD0_SOURCE_CAPS 0x20
#define RECORD0_RDO 0x40
#define RECORD0_CLEAR_MAILBOX 0x80
// Byte 1.
#define RECORD1_CHARGING_STATE 0x02
#define RECORD1_DATA_ROLE 0x08
// Byte 2.
#define RECORD2_CONNECTION_CODE 0x07
#define RECORD2_ATTACHED 0x08
#define RECORD2_SOURCE 0x10
// Byte 3.
#define RECORD3_DATA_ROLE_SHIFT 5
#define DATA_ROLE_CODE_HOST 1
#define DATA_ROLE_CODE_DEVICE 2
// Connection code 3 is a PD contract; the sink's current class then follows ChargeCurrent.
#define CONNECTION_PD_CONTRACT 3
#define CHARGE_CURRENT_3000MA 60
#define CHARGE_CURRENT_1500MA 25

static bool Sinking(const PORT_CONTEXT& Port) { return Port.Attached && Port.PowerRole == 0; }

// Current class of a connection code and whether it is a PD contract (1), none (0) or left
// as it was (0xFF).
static void ClassOfConnection(UCHAR Code, UCHAR PowerRole, UCHAR ChargeCurrent, UCHAR* Class, UCHAR* PdContract) {
    *PdContract = 0;
    switch (Code) {
    case 0: *Class = CURRENT_CLASS_NONE; break;
    case 1: *Class = CURRENT_CLASS_DEFAULT; break;
    // A source gets the 1500 mA class whatever ChargeCurrent says. For a sink, 60 gives 3000 mA,
    // 59 and 25 give 1500 mA, and 24 gives the default class.
    case CONNECTION_PD_CONTRACT:
        *PdContract = 1;
        if (PowerRole != 0) *Class = CURRENT_CLASS_1500MA;
        else if (ChargeCurrent >= CHARGE_CURRENT_3000MA) *Class = CURRENT_CLASS_3000MA;
        else if (ChargeCurrent < CHARGE_CURRENT_1500MA) *Class = CURRENT_CLASS_DEFAULT;
        else *Class = CURRENT_CLASS_1500MA;
        break;
    case 4: *Class = CURRENT_CLASS_1500MA; break;
    case 5: *Class = CURRENT_CLASS_3000MA; break;
    default:  // 2, 6, 7
        *Class = CURRENT_CLASS_NONE;
        *PdContract = 0xFF;
        break;
    }
}

void DecodeStatusRecord() {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "DecodeStatusRecord: no device");
        return;
    }
    if (DriverState.RxHeader[1] != STATUS_RECORD_SIZE) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DecodeStatusRecord: %u bytes is no status record",
                    (ULONG)DriverState.RxHeader[1]);
        return;
    }
    const UCHAR* data = DriverState.RxData;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER,
                "DecodeStatusRecord: %02x %02x %02x %02x %02x %02x %02x %02x %02x", (ULONG)data[0], (ULONG)data[1],
                (ULONG)data[2], (ULONG)data[3], (ULONG)data[4], (ULONG)data[5], (ULONG)data[6], (ULONG)data[7],
                (ULONG)data[8]);
    UCHAR record[STATUS_RECORD_KEPT];
    RtlCopyMemory(record, data, sizeof(record));
    RtlZeroMemory(DriverState.RxData, MAILBOX_AA_RX_DATA_MAX);

    const UCHAR portIndex = DriverState.EventPort;
    if (portIndex >= PORT_COUNT) return;
    PCONNECTOR_RECORD connector = ConnectorFromPort(context, portIndex);
    if (connector == nullptr) return;
    PORT_CONTEXT& port = context->Port[portIndex];

    const bool wasSinking = Sinking(port);
    const bool wasAttached = port.Attached != 0;
    const bool attachedRecord = (record[2] & RECORD2_ATTACHED) != 0;
    const UCHAR code = record[2] & RECORD2_CONNECTION_CODE;

    if (!attachedRecord) {
        if (wasAttached) {
            port.Attached = 0;
            (void)TypeCAttachDetach(0, connector, 0, 0, 0);
            PortStateReset(&port);
        }
    } else {
        const UCHAR powerRole = (record[2] & RECORD2_SOURCE) ? 1 : 0;
        if (wasAttached) ReportRoleFound(connector, portIndex, CommandPowerRoleSwap, powerRole);
        port.PowerRole = powerRole;
        if (powerRole == 0) {
            if (wasAttached) (void)TypeCChargeStateChanged(connector, CHARGING_STATE_NOMINAL);
            port.ChargingState = CHARGING_STATE_NOMINAL;
        }
        UCHAR currentClass;
        UCHAR pdContract;
        ClassOfConnection(code, powerRole, port.ChargeCurrent, &currentClass, &pdContract);
        if (pdContract != 0xFF) port.PdContract = pdContract;
        if (wasAttached) (void)TypeCCurrentChanged(connector, currentClass);

        if (!wasAttached) {
            port.Attached = 1;
            port.ContractReported = 0;
            (void)TypeCAttachDetach(1, connector, 0, currentClass, 0);
            (void)TypeCCurrentChanged(connector, currentClass);
            ReportRoleFound(connector, portIndex, CommandPowerRoleSwap, port.PowerRole);
            if (port.PowerRole != 0) {
                if (port.PdContract == 0) {
                    (void)TypeCReportImplicitSourceCap(connector, currentClass);
                    (void)TypeCReportImplicitContract(connector, currentClass);
                }
                port.ChargingState = CHARGING_STATE_NONE;
            } else {
                (void)TypeCChargeStateChanged(connector, CHARGING_STATE_NOMINAL);
                port.ChargingState = CHARGING_STATE_NOMINAL;
                if (port.PdContract == 0) {
                    (void)TypeCReportImplicitPartnerSourceCap(connector, currentClass);
                    (void)TypeCReportImplicitContract(connector, currentClass);
                }
            }
            ChargingArbitration();
        }

        if (record[1] & RECORD1_DATA_ROLE) {
            const UCHAR roleCode = record[3] >> RECORD3_DATA_ROLE_SHIFT;
            if (roleCode == DATA_ROLE_CODE_HOST) {
                ReportRoleFound(connector, portIndex, CommandDataRoleSwap, 0);
                port.DataRole = 0;
            } else if (roleCode == DATA_ROLE_CODE_DEVICE) {
                ReportRoleFound(connector, portIndex, CommandDataRoleSwap, 1);
                port.DataRole = 1;
            }
        }

        if ((record[0] & RECORD0_RDO) && code == CONNECTION_PD_CONTRACT) {
            port.Rdo = (ULONG)record[4] | ((ULONG)record[5] << 8) | ((ULONG)record[6] << 16) | ((ULONG)record[7] << 24);
            if (port.Attached && port.ContractReported) {
                const UCHAR pdState = port.PdNegotiationFailed != 0 ? PD_CONN_STATE_FAILED : PD_CONN_STATE_NEGOTIATED;
                if (port.PowerRole != 0) {
                    (void)TypeCConnectionStateChanged(connector, pdState, port.Rdo, CHARGING_STATE_NONE);
                    port.ChargingState = CHARGING_STATE_NONE;
                } else {
                    (void)TypeCConnectionStateChanged(connector, pdState, port.Rdo, CHARGING_STATE_NOMINAL);
                    port.ChargingState = CHARGING_STATE_NOMINAL;
                }
            }
        }
    }

    if (record[0] & RECORD0_PARTNER_CAPS) {
        if (port.PartnerCapsReported == 1) {
            port.PartnerPdoCount = 0;
            port.PartnerCapsReported = 0;
        }
        DriverState.PendingCaps |= PENDING_PARTNER_CAPS;
    } else {
        DriverState.PendingCaps &= (UCHAR)~PENDING_PARTNER_CAPS;
    }
    if (attachedRecord && port.PowerRole != 0 && (record[1] & RECORD1_CHARGING_STATE)) {
        (void)TypeCChargeStateChanged(connector, CHARGING_STATE_NOMINAL);
    }
    if (record[0] & RECORD0_SOURCE_CAPS) {
        if (port.SourceCapsReported == 1) {
            port.SourcePdoCount = 0;
            port.SourceCapsReported = 0;
        }
        DriverState.PendingCaps |= PENDING_SOURCE_CAPS;
    } else {
        DriverState.PendingCaps &= (UCHAR)~PENDING_SOURCE_CAPS;
    }
    if (record[0] & RECORD0_CLEAR_MAILBOX) {
        RtlZeroMemory(DriverState.RxHeader, MAILBOX_HEADER_SIZE);
        RtlZeroMemory(DriverState.Command, MAILBOX_COMMAND_SIZE);
        RtlZeroMemory(DriverState.RxData, MAILBOX_RX_DATA_SIZE);
    }

    ChargingHandOver(portIndex, wasSinking);
}

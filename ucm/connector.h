// Connector manager binding: the connector records, the report operations, the role
// callbacks and connector discovery through ACPI.
#pragma once

#include "chip/chip.h"
#include "platform/ucmcx.h"

// A 32-byte framework memory object in the device's Connectors collection; its position in
// the collection is the port index.
typedef struct _CONNECTOR_RECORD {
    WDFDEVICE Device;
    ULONGLONG ConnectorId;      // (group token << 8) | group position
    ULONG Index;                // 1-based position; port index = Index - 1
    UCMCONNECTOR UcmConnector;  // null until ConnectorsInitialize
} CONNECTOR_RECORD, *PCONNECTOR_RECORD;
static_assert(sizeof(CONNECTOR_RECORD) == 32, "a connector record is 32 bytes");

// ---- Registry ------------------------------------------------------------------------------

PCONNECTOR_RECORD ConnectorRecordCreate(PDEVICE_CONTEXT Context);
PCONNECTOR_RECORD ConnectorFromPort(PDEVICE_CONTEXT Context, ULONG Port);
NTSTATUS ConnectorsInitialize(PDEVICE_CONTEXT Context);

// ---- Reports -------------------------------------------------------------------------------

// Partners, current classes, charging states and PD connection states as the callers pass
// them; ucm/reports.cpp turns each into the connector manager's enumerator.
#define PARTNER_NONE 0
#define CURRENT_CLASS_NONE 0
#define CURRENT_CLASS_DEFAULT 1
#define CURRENT_CLASS_1500MA 2
#define CURRENT_CLASS_3000MA 4
#define CHARGING_STATE_NONE 0
#define CHARGING_STATE_NOMINAL 2
#define PD_CONN_STATE_FAILED 2
#define PD_CONN_STATE_NEGOTIATED 3

ULONG ToUcmDataRole(UCHAR DataRole);
ULONG ToUcmPowerRole(UCHAR PowerRole);

NTSTATUS TypeCAttachDetach(UCHAR Attach, PCONNECTOR_RECORD Record, UCHAR Partner, UCHAR CurrentClass,
                           UCHAR ChargingState);
NTSTATUS TypeCCurrentChanged(PCONNECTOR_RECORD Record, UCHAR CurrentClass);
NTSTATUS TypeCChargeStateChanged(PCONNECTOR_RECORD Record, UCHAR ChargingState);
NTSTATUS TypeCConnectionStateChanged(PCONNECTOR_RECORD Record, UCHAR PdConnState, ULONG Rdo, UCHAR ChargingState);
void TypeCDataRoleChanged(PCONNECTOR_RECORD Record, UCHAR DataRole, UCHAR Success);
void TypeCPowerRoleChanged(PCONNECTOR_RECORD Record, UCHAR PowerRole, UCHAR Success);
NTSTATUS TypeCReportPartnerSourceCap(PCONNECTOR_RECORD Record, const ULONG* Pdos, UCHAR Count);
NTSTATUS TypeCReportSourceCap(PCONNECTOR_RECORD Record, const ULONG* Pdos, UCHAR Count);
NTSTATUS TypeCReportImplicitContract(PCONNECTOR_RECORD Record, UCHAR CurrentClass);
NTSTATUS TypeCReportImplicitPartnerSourceCap(PCONNECTOR_RECORD Record, UCHAR CurrentClass);
NTSTATUS TypeCReportImplicitSourceCap(PCONNECTOR_RECORD Record, UCHAR CurrentClass);

// Implicit 5 V objects by current class.
ULONG ImplicitSourcePdo(UCHAR CurrentClass);
ULONG ImplicitRdo(UCHAR CurrentClass);

// ---- Role requests -----------------------------------------------------------------------------

EVT_UCM_CONNECTOR_SET_DATA_ROLE EvtConnectorSetDataRole;
EVT_UCM_CONNECTOR_SET_POWER_ROLE EvtConnectorSetPowerRole;

// ---- Discovery through ACPI ------------------------------------------------------------------

// The first request asks for this many output bytes; the ACPI driver answers a larger need
// with STATUS_BUFFER_OVERFLOW and the size.
#define ACPI_ENUM_FIRST_OUTPUT_SIZE 20
// A larger enumeration answer is not believed: no device has that many children.
#define ACPI_ENUM_OUTPUT_SIZE_MAX 0x10000
#define ACPI_EVAL_OUTPUT_SIZE 1036
#define ACPI_PLD_SIZE 20
#define ACPI_METHOD_NAME_CCH 256

// On success *Output holds the enumeration answer (a memory object parented to the device, to
// be deleted by the caller) and *Returned the number of answer bytes the ACPI driver wrote.
NTSTATUS AcpiEnumChildren(WDFDEVICE Device, WDFMEMORY* Output, size_t* Returned);
// Copies the first ACPI_PLD_SIZE bytes of the child's _PLD buffer to Pld.
NTSTATUS AcpiEvaluatePld(WDFDEVICE Device, PCSTR ChildName, PUCHAR Pld);
// Group token and group position of a _PLD buffer; a connector's ID is (token << 8) | position.
UCHAR PldGroupToken(const UCHAR* Pld);
UCHAR PldGroupPosition(const UCHAR* Pld);
NTSTATUS PortsInitialize(PDEVICE_CONTEXT Context);
NTSTATUS PortPrepareSlots(WDFDEVICE Device, PPORT_CONTEXT Port);

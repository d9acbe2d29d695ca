/*
 * Passes port events on to the connector manager. The reports share one path: check that the
 * record has a connector, trace the driver's own values, translate them with the ToUcm helpers and
 * make one call to the manager. Those that return a status send it through Finish. The implicit
 * reports take the same path but draw their power objects from a constant table, chosen by current
 * class. Nothing is remembered between calls, and until ConnectorsInitialize has created the
 * connector no report gets through.
 */
#include "common/debug.h"
#include "common/trace.h"
#include "ucm/connector.h"

#include "reports.tmh"

// Every report finds its connector through the port's record. A port without a record, or
// whose record never got a connector, has nobody to tell: the report is refused and nothing
// reaches the connector manager.
static bool HasConnector(PCONNECTOR_RECORD Record) {
    // This has to run before anything else in a report, because even the trace lines read
    // Record->ConnectorId.
    return Record != nullptr && Record->UcmConnector != nullptr;
}

// The common end of the reports that return a status. A failure is traced in every case, while the
// debug texts are optional: a null text writes nothing, which is how the implicit reports stay
// silent. The status comes back unchanged, so a report can return the result directly.
static NTSTATUS Finish(NTSTATUS Status, PCSTR Operation, PCSTR FailText, PCSTR SuccessText) {
    if (!NT_SUCCESS(Status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "%s: rejected, status 0x%08x", Operation, (ULONG)Status);
        // The text is passed in the place where other calls pass a format, so it must not contain
        // a percent sign.
        if (FailText != nullptr) DebugText(FailText);
    } else if (SuccessText != nullptr) {
        DebugText(SuccessText);
    }
    return Status;
}

// ---- Role mappings ------------------------------------------------------------------------

ULONG ToUcmDataRole(UCHAR DataRole) {
    // Here 1 is the device side and 0 the host side, whereas for power 1 is the source. A port
    // that is host and supplies power therefore has data role 0 and power role 1.
    switch (DataRole) {
    case 1: return UcmTypeCDataRoleUfp;
    case 0: return UcmTypeCDataRoleDfp;
    default: return UcmTypeCDataRoleInvalid;
    }
}

// As with the data role, an unknown code becomes the manager's invalid value instead of stopping
// the report.
ULONG ToUcmPowerRole(UCHAR PowerRole) {
    switch (PowerRole) {
    case 1: return UcmPowerRoleSource;
    case 0: return UcmPowerRoleSink;
    default: return UcmPowerRoleInvalid;
    }
}

// ---- The connector manager's types ----------------------------------------------------------
//
// The driver's codes and words become the connector manager's enumerations and objects here,
// each at one place, by name: nothing depends on the two sides' numbers being the same.

static UCM_TYPEC_PARTNER ToUcmPartner(UCHAR Partner) {
    switch (Partner) {
    case PARTNER_NONE:
    default: return UcmTypeCPartnerInvalid;
    }
}

// The codes are 1, 2 and 4, so a 3 is no class and ends up as invalid together with 0.
static UCM_TYPEC_CURRENT ToUcmCurrent(UCHAR CurrentClass) {
    switch (CurrentClass) {
    case CURRENT_CLASS_DEFAULT: return UcmTypeCCurrentDefaultUsb;
    case CURRENT_CLASS_1500MA: return UcmTypeCCurrent1500mA;
    case CURRENT_CLASS_3000MA: return UcmTypeCCurrent3000mA;
    case CURRENT_CLASS_NONE:
    default: return UcmTypeCCurrentInvalid;
    }
}

// Nominal charging is the only state with a counterpart here; any other code is reported as
// invalid.
static UCM_CHARGING_STATE ToUcmChargingState(UCHAR ChargingState) {
    switch (ChargingState) {
    case CHARGING_STATE_NOMINAL: return UcmChargingStateNominalCharging;
    case CHARGING_STATE_NONE:
    default: return UcmChargingStateInvalid;
    }
}

// Only the two outcomes of a negotiation are translated, 2 as failed and 3 as succeeded. Other
// codes, such as 0 or 1, become invalid.
static UCM_PD_CONN_STATE ToUcmPdConnState(UCHAR PdConnState) {
    switch (PdConnState) {
    case PD_CONN_STATE_FAILED: return UcmPdConnStateNegotiationFailed;
    case PD_CONN_STATE_NEGOTIATED: return UcmPdConnStateNegotiationSucceeded;
    default: return UcmPdConnStateInvalid;
    }
}

// The word is stored as a whole through Ul, so its bit layout reaches the manager untouched.
static UCM_PD_REQUEST_DATA_OBJECT ToUcmRdo(ULONG Rdo) {
    UCM_PD_REQUEST_DATA_OBJECT rdo;
    rdo.Ul = Rdo;
    return rdo;
}

// Copies at most PDO_LIST_MAX objects; the count reported stays the caller's.
static void ToUcmPdos(const ULONG* Pdos, UCHAR Count, UCM_PD_POWER_DATA_OBJECT* Objects) {
    // A null list copies nothing and leaves Objects as it was, which is why the callers clear
    // theirs first. Objects needs room for Count entries up to PDO_LIST_MAX; a caller with a
    // single object must pass a Count of 1.
    for (UCHAR i = 0; Pdos != nullptr && i < Count && i < PDO_LIST_MAX; ++i) Objects[i].Ul = Pdos[i];
}

// ---- Implicit 5 V objects --------------------------------------------------------------------

// A fixed-supply source PDO: voltage in 50 mV units at bits 19..10, maximum current in 10 mA
// units at bits 9..0, every flag clear.
static constexpr ULONG FixedSupplyPdo(ULONG Voltage50mV, ULONG MaxCurrent10mA) {
    // Voltage 100 is 5000 mV and current 300 is 3000 mA: 100 << 10 is 0x19000, and with 0x12C
    // added the word is 0x0001912C. Nothing is masked, so each value has to stay below 1024 or it
    // would spill into the next field.
    return (Voltage50mV << 10) | MaxCurrent10mA;
}

// A fixed-supply RDO for object position 1, USB communications capable, no USB suspend.
static constexpr ULONG FixedSupplyRdo(ULONG Operating10mA, ULONG Maximum10mA) {
    // For 300 and 350 the three flag and position bits make 0x13000000, 300 << 10 is 0x4B000 and
    // 350 is 0x15E, together 0x1304B15E. As with the PDO, both currents have to stay below 1024.
    return (1UL << 28) | (1UL << 25) | (1UL << 24) | (Operating10mA << 10) | Maximum10mA;
}

// One row holds both the offer and the request for a current class, so the implicit capabilities
// and the implicit contract of the same class agree with each other.
struct IMPLICIT_OBJECTS {
    UCHAR CurrentClass;
    ULONG Pdo;
    ULONG Rdo;
};

// 5 V at the advertised current; the contract asks for it with a little headroom. The last
// row serves every other class (none, default USB current, unknown).
static constexpr IMPLICIT_OBJECTS ImplicitObjects[] = {
    {CURRENT_CLASS_3000MA, FixedSupplyPdo(100, 300), FixedSupplyRdo(300, 350)},
    {CURRENT_CLASS_1500MA, FixedSupplyPdo(100, 150), FixedSupplyRdo(150, 200)},
    {CURRENT_CLASS_DEFAULT, FixedSupplyPdo(100, 90), FixedSupplyRdo(90, 100)},
};
// These checks pin the finished words at compile time, so a slip in the shifts, the currents or
// the order of the rows stops the build.
static_assert(ImplicitObjects[0].Pdo == 0x0001912C && ImplicitObjects[0].Rdo == 0x1304B15E, "3 A objects");
static_assert(ImplicitObjects[1].Pdo == 0x00019096 && ImplicitObjects[1].Rdo == 0x130258C8, "1.5 A objects");
// This also holds the row at index 2, which ImplicitFor falls back to: 90 is 0x5A, so 0x0001905A
// offers 5 V at 900 mA.
static_assert(ImplicitObjects[2].Pdo == 0x0001905A && ImplicitObjects[2].Rdo == 0x13016864, "900 mA objects");

// Always finds a row: class 4 matches the first one, while 0 or 3 match none and get the 900 mA
// row. The reference points into the constant table and stays valid.
static const IMPLICIT_OBJECTS& ImplicitFor(UCHAR CurrentClass) {
    for (const IMPLICIT_OBJECTS& row : ImplicitObjects) {
        if (row.CurrentClass == CurrentClass) return row;
    }
    return ImplicitObjects[2];
}

// CURRENT_CLASS_1500MA gives 0x00019096, which is 5 V at 150 units of 10 mA.
ULONG ImplicitSourcePdo(UCHAR CurrentClass) {
    return ImplicitFor(CurrentClass).Pdo;
}

// The request that matches ImplicitSourcePdo for the same class. CURRENT_CLASS_1500MA gives
// 0x130258C8: operating current 1.5 A, maximum 2 A.
ULONG ImplicitRdo(UCHAR CurrentClass) {
    return ImplicitFor(CurrentClass).Rdo;
}

// ---- Reports -------------------------------------------------------------------------------

NTSTATUS TypeCAttachDetach(UCHAR Attach, PCONNECTOR_RECORD Record, UCHAR Partner, UCHAR CurrentClass,
                           UCHAR ChargingState) {
    if (!HasConnector(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    // Any value other than 0 is an attach.
    if (Attach != 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR,
                    "TypeCAttachDetach: attach connector 0x%I64x partner %u current %u charging %u",
                    Record->ConnectorId, (ULONG)Partner, (ULONG)CurrentClass, (ULONG)ChargingState);
        // Fields not set below stay zero, and Size tells the framework which layout of the
        // structure the driver was built with.
        UCM_CONNECTOR_TYPEC_ATTACH_PARAMS params = {};
        params.Size = sizeof(params);
        params.Partner = ToUcmPartner(Partner);
        params.CurrentAdvertisement = ToUcmCurrent(CurrentClass);
        params.ChargingState = ToUcmChargingState(ChargingState);
        status = UcmConnectorTypeCAttach(Record->UcmConnector, &params);
    } else {
        // A detach carries nothing else: partner, current and charging state are ignored.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "TypeCAttachDetach: detach connector 0x%I64x",
                    Record->ConnectorId);
        status = UcmConnectorTypeCDetach(Record->UcmConnector);
    }
    return Finish(status, "TypeCAttachDetach", "TypeCAttachDetach, Fail!\r\n", "TypeCAttachDetach, Success!\r\n");
}

// Reports a new current advertisement without a new attach. An unknown class is not refused here
// but goes out as invalid, and the manager's answer becomes the result.
NTSTATUS TypeCCurrentChanged(PCONNECTOR_RECORD Record, UCHAR CurrentClass) {
    if (!HasConnector(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "TypeCCurrentChanged: connector 0x%I64x current %u",
                Record->ConnectorId, (ULONG)CurrentClass);
    NTSTATUS status = UcmConnectorTypeCCurrentAdChanged(Record->UcmConnector, ToUcmCurrent(CurrentClass));
    return Finish(status, "TypeCCurrentChanged", "TypeCCurrentChanged, Fail!\r\n", "TypeCCurrentChanged, Success!\r\n");
}

// CHARGING_STATE_NONE has no counterpart of its own, so it is passed on as
// UcmChargingStateInvalid.
NTSTATUS TypeCChargeStateChanged(PCONNECTOR_RECORD Record, UCHAR ChargingState) {
    if (!HasConnector(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "TypeCChargeStateChanged: connector 0x%I64x charging %u",
                Record->ConnectorId, (ULONG)ChargingState);
    NTSTATUS status = UcmConnectorChargingStateChanged(Record->UcmConnector, ToUcmChargingState(ChargingState));
    return Finish(status, "TypeCChargeStateChanged", "TypeCChargeStateChanged, Fail!\r\n",
                  "TypeCChargeStateChanged, Success!\r\n");
}

// Shared by the real and the implicit contract, so that both fill the structure alike. It does not
// check the record; its callers have to do that first.
static NTSTATUS ReportPdConnectionState(PCONNECTOR_RECORD Record, UCHAR PdConnState, ULONG Rdo, UCHAR ChargingState) {
    UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS params = {};
    params.Size = sizeof(params);
    params.PdConnState = ToUcmPdConnState(PdConnState);
    params.Rdo = ToUcmRdo(Rdo);
    params.ChargingState = ToUcmChargingState(ChargingState);
    return UcmConnectorPdConnectionStateChanged(Record->UcmConnector, &params);
}

NTSTATUS TypeCConnectionStateChanged(PCONNECTOR_RECORD Record, UCHAR PdConnState, ULONG Rdo, UCHAR ChargingState) {
    if (!HasConnector(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR,
                "TypeCConnectionStateChanged: connector 0x%I64x state %u rdo 0x%08x charging %u",
                Record->ConnectorId, (ULONG)PdConnState, Rdo, (ULONG)ChargingState);
    // The request word goes along in every state, also when the negotiation failed.
    NTSTATUS status = ReportPdConnectionState(Record, PdConnState, Rdo, ChargingState);
    return Finish(status, "TypeCConnectionStateChanged", "TypeCConnectionStateChanged, Fail!\r\n",
                  "TypeCConnectionStateChanged, Success!\r\n");
}

// The role reports give no status: a role change already happened on the port and there is
// nothing to undo.
void TypeCDataRoleChanged(PCONNECTOR_RECORD Record, UCHAR DataRole, UCHAR Success) {
    if (!HasConnector(Record)) {
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "TypeCDataRoleChanged: connector 0x%I64x role %u success %u",
                Record->ConnectorId, (ULONG)DataRole, (ULONG)Success);
    // The cast is needed because the mapping function returns a plain ULONG while the manager
    // takes its enumeration. Success is handed on as the caller gave it.
    UcmConnectorDataDirectionChanged(Record->UcmConnector, Success, (UCM_TYPE_C_DATA_ROLE)ToUcmDataRole(DataRole));
    // The manager's call returns no status, so this text says only that the report was made. It is
    // written even when Success is 0 and the swap itself failed.
    DebugText("TypeCDataRoleChanged, Success!\r\n");
}

// Works like the data role report, with 1 standing for source and 0 for sink. Here too the debug
// text does not depend on Success.
void TypeCPowerRoleChanged(PCONNECTOR_RECORD Record, UCHAR PowerRole, UCHAR Success) {
    if (!HasConnector(Record)) {
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "TypeCPowerRoleChanged: connector 0x%I64x role %u success %u",
                Record->ConnectorId, (ULONG)PowerRole, (ULONG)Success);
    UcmConnectorPowerDirectionChanged(Record->UcmConnector, Success, (UCM_POWER_ROLE)ToUcmPowerRole(PowerRole));
    DebugText("TypeCPowerRoleChanged, Success!\r\n");
}

// Reads from the caller's list and not from the copy, so Pdos has to hold Count entries or be
// null. With a null list only the count is traced.
static void TracePdos(PCSTR Operation, PCONNECTOR_RECORD Record, const ULONG* Pdos, UCHAR Count) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "%s: connector 0x%I64x %u objects", Operation,
                Record->ConnectorId, (ULONG)Count);
    for (UCHAR i = 0; Pdos != nullptr && i < Count; ++i) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "%s: pdo[%u] 0x%08x", Operation, (ULONG)i, Pdos[i]);
    }
}

// The connector manager takes the arrays as writable but only reads them during the call; it
// is handed a copy.
NTSTATUS TypeCReportPartnerSourceCap(PCONNECTOR_RECORD Record, const ULONG* Pdos, UCHAR Count) {
    if (!HasConnector(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    TracePdos("TypeCReportPartnerSourceCap", Record, Pdos, Count);
    // Cleared so that entries the copy does not reach hold zeros and not leftover stack contents.
    UCM_PD_POWER_DATA_OBJECT objects[PDO_LIST_MAX] = {};
    ToUcmPdos(Pdos, Count, objects);
    // A null list is passed on as null with the caller's count, not as an array of empty objects;
    // whether that is acceptable is left to the manager.
    NTSTATUS status =
        UcmConnectorPdPartnerSourceCaps(Record->UcmConnector, Pdos != nullptr ? objects : nullptr, Count);
    return Finish(status, "TypeCReportPartnerSourceCap", "TypeCReportPartnerSourceCap, Fail!\r\n",
                  "TypeCReportPartnerSourceCap, Success!\r\n");
}

// The counterpart for what the port itself offers as a source. It copies and checks like the
// partner report and differs only in the manager's function it calls.
NTSTATUS TypeCReportSourceCap(PCONNECTOR_RECORD Record, const ULONG* Pdos, UCHAR Count) {
    if (!HasConnector(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    TracePdos("TypeCReportSourceCap", Record, Pdos, Count);
    UCM_PD_POWER_DATA_OBJECT objects[PDO_LIST_MAX] = {};
    ToUcmPdos(Pdos, Count, objects);
    NTSTATUS status = UcmConnectorPdSourceCaps(Record->UcmConnector, Pdos != nullptr ? objects : nullptr, Count);
    return Finish(status, "TypeCReportSourceCap", "TypeCReportSourceCap, Fail!\r\n",
                  "TypeCReportSourceCap, Success!\r\n");
}

// The implicit reports stand in for a PD contract that an attach did not carry, so the
// connector manager always sees capabilities and a contract. They write no debug text.

NTSTATUS TypeCReportImplicitContract(PCONNECTOR_RECORD Record, UCHAR CurrentClass) {
    if (!HasConnector(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    // CURRENT_CLASS_3000MA gives 0x1304B15E, and a class without a row of its own gives the 900 mA
    // request.
    ULONG rdo = ImplicitRdo(CurrentClass);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "TypeCReportImplicitContract: connector 0x%I64x class %u rdo 0x%08x",
                Record->ConnectorId, (ULONG)CurrentClass, rdo);
    // The state is always a successful negotiation with nominal charging, whatever the class; only
    // the request word varies.
    NTSTATUS status = ReportPdConnectionState(Record, PD_CONN_STATE_NEGOTIATED, rdo, CHARGING_STATE_NOMINAL);
    return Finish(status, "TypeCReportImplicitContract", nullptr, nullptr);
}

NTSTATUS TypeCReportImplicitPartnerSourceCap(PCONNECTOR_RECORD Record, UCHAR CurrentClass) {
    if (!HasConnector(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The partner's offer is derived from its current class alone: CURRENT_CLASS_3000MA becomes
    // the single object 0x0001912C, 5 V at 3 A.
    ULONG pdo = ImplicitSourcePdo(CurrentClass);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR,
                "TypeCReportImplicitPartnerSourceCap: connector 0x%I64x class %u pdo 0x%08x",
                Record->ConnectorId, (ULONG)CurrentClass, pdo);
    UCM_PD_POWER_DATA_OBJECT object = {};
    // The count of 1 matches the single object on the stack; a larger one would write past it.
    ToUcmPdos(&pdo, 1, &object);
    NTSTATUS status = UcmConnectorPdPartnerSourceCaps(Record->UcmConnector, &object, 1);
    return Finish(status, "TypeCReportImplicitPartnerSourceCap", nullptr, nullptr);
}

NTSTATUS TypeCReportImplicitSourceCap(PCONNECTOR_RECORD Record, UCHAR CurrentClass) {
    if (!HasConnector(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Uses the same table row as the partner report, so for one class both sides are described by
    // the same object. Only the manager's function differs.
    ULONG pdo = ImplicitSourcePdo(CurrentClass);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR,
                "TypeCReportImplicitSourceCap: connector 0x%I64x class %u pdo 0x%08x",
                Record->ConnectorId, (ULONG)CurrentClass, pdo);
    UCM_PD_POWER_DATA_OBJECT object = {};
    ToUcmPdos(&pdo, 1, &object);
    NTSTATUS status = UcmConnectorPdSourceCaps(Record->UcmConnector, &object, 1);
    return Finish(status, "TypeCReportImplicitSourceCap", nullptr, nullptr);
}

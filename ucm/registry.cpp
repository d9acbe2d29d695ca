/*
 * Keeps one record per connector in the device's collection and ties each to a connector object of
 * the connector manager. Discovery appends records through ConnectorRecordCreate,
 * ConnectorFromPort finds them again by port index, and ConnectorsInitialize creates the connector
 * objects from them. Discovery has to be finished and ConnectorCount set before
 * ConnectorsInitialize runs. Afterwards the record holds the connector's handle and the
 * connector's context points back at the record.
 */
#include "common/trace.h"
#include "mailbox/mailbox.h"
#include "ucm/connector.h"

#include "registry.tmh"

// Returns null on any failure and then leaves nothing new in the collection. The caller fills in
// ConnectorId, which is 0 until then.
PCONNECTOR_RECORD ConnectorRecordCreate(PDEVICE_CONTEXT Context) {
    if (Context == nullptr || Context->Connectors == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "ConnectorRecordCreate: no connector collection");
        return nullptr;
    }

    // The record lives and dies with the collection; its position there is the port index.
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = (WDFOBJECT)Context->Connectors;

    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    NTSTATUS status =
        WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, sizeof(CONNECTOR_RECORD), &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "ConnectorRecordCreate: WdfMemoryCreate failed, status 0x%08x",
                    (ULONG)status);
        return nullptr;
    }
    status = WdfCollectionAdd(Context->Connectors, (WDFOBJECT)memory);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "ConnectorRecordCreate: WdfCollectionAdd failed, status 0x%08x",
                    (ULONG)status);
        // The record never entered the collection, so nobody could find it again; it is deleted
        // here instead of waiting for its parent to go.
        WdfObjectDelete((WDFOBJECT)memory);
        return nullptr;
    }

    // The framework hands out uncleared memory. Zeroing matters most for UcmConnector, whose null
    // value tells ConnectorsInitialize and the reports that there is no connector yet.
    PCONNECTOR_RECORD record = (PCONNECTOR_RECORD)buffer;
    *record = CONNECTOR_RECORD{};
    record->Device = Context->Device;
    // Counted after the add, so the first record gets Index 1 and is port 0.
    record->Index = WdfCollectionGetCount(Context->Connectors);
    return record;
}

// An index beyond PORT_COUNT is traced as an error, while a port that merely has no record gives a
// quiet null. On a device with one connector, port 1 is such a port. Callers have to check for
// null.
PCONNECTOR_RECORD ConnectorFromPort(PDEVICE_CONTEXT Context, ULONG Port) {
    if (Port >= PORT_COUNT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "ConnectorFromPort: port %u out of range", Port);
        return nullptr;
    }
    // Release-hardware deletes the collection and clears the field: no record then.
    if (Context == nullptr || Context->Connectors == nullptr) {
        return nullptr;
    }
    if (Port >= WdfCollectionGetCount(Context->Connectors)) {
        return nullptr;
    }
    WDFOBJECT item = WdfCollectionGetItem(Context->Connectors, Port);
    if (item == nullptr) {
        return nullptr;
    }
    return (PCONNECTOR_RECORD)WdfMemoryGetBuffer((WDFMEMORY)item, nullptr);
}

// Fills the connector's configuration: a dual-role Type-C port sourcing every current class,
// with PD as sink and source.
static void InitConnectorConfig(PCONNECTOR_RECORD Record, PUCM_CONNECTOR_CONFIG Config,
                                PUCM_CONNECTOR_TYPEC_CONFIG TypeC, PUCM_CONNECTOR_PD_CONFIG Pd) {
    *Config = UCM_CONNECTOR_CONFIG{};
    *TypeC = UCM_CONNECTOR_TYPEC_CONFIG{};
    *Pd = UCM_CONNECTOR_PD_CONFIG{};

    TypeC->Size = sizeof(UCM_CONNECTOR_TYPEC_CONFIG);
    TypeC->IsSupported = TRUE;
    TypeC->SupportedOperatingModes = UcmTypeCOperatingModeDrp;
    TypeC->SupportedPowerSourcingCapabilities = UcmTypeCCurrentDefaultUsb | UcmTypeCCurrent1500mA | UcmTypeCCurrent3000mA;
    TypeC->AudioAccessoryCapable = FALSE;
    TypeC->EvtSetDataRole = EvtConnectorSetDataRole;

    Pd->Size = sizeof(UCM_CONNECTOR_PD_CONFIG);
    Pd->IsSupported = TRUE;
    Pd->SupportedPowerRoles = UcmPowerRoleSink | UcmPowerRoleSource;
    Pd->EvtSetPowerRole = EvtConnectorSetPowerRole;

    Config->Size = sizeof(UCM_CONNECTOR_CONFIG);
    Config->ConnectorId = Record->ConnectorId;
    // Only pointers are stored, so all three structures must stay alive until UcmConnectorCreate
    // has returned. ConnectorsInitialize keeps them as locals of the same loop pass.
    Config->TypeCConfig = TypeC;
    Config->PdConfig = Pd;
}

// Creates the missing connectors in port order. When a creation fails the loop stops and returns
// that status; the connectors of lower ports stay in place.
NTSTATUS ConnectorsInitialize(PDEVICE_CONTEXT Context) {
    ULONG items = Context->Connectors != nullptr ? WdfCollectionGetCount(Context->Connectors) : 0;
    // ConnectorCount is 8 bits wide, so the collection's count is narrowed the same way before the
    // two are compared. A missing collection counts as 0.
    if ((UCHAR)items != Context->ConnectorCount) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "ConnectorsInitialize: %u records for %u connectors",
                    (ULONG)(UCHAR)items, (ULONG)Context->ConnectorCount);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (Context->ConnectorCount == 0) {
        return STATUS_SUCCESS;
    }

    // A swap that the firmware never answers is given its outcome by the port's timer. Without
    // timers swaps still work; only that outcome would be missing.
    (void)SwapTimersCreate(Context);

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG port = 0; port < Context->ConnectorCount; ++port) {
        PCONNECTOR_RECORD record = ConnectorFromPort(Context, port);
        if (record == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "ConnectorsInitialize: port %u has no record", port);
            break;
        }
        if (record->UcmConnector != nullptr) {
            // A restart of the same device hands the record the connector it had before; any
            // other connector found here is unexpected.
            PCONNECTOR_CONTEXT linked = WdfObjectGetTypedContext(record->UcmConnector, CONNECTOR_CONTEXT);
            if (linked != nullptr && linked->Record == record) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR,
                            "ConnectorsInitialize: port %u keeps its connector from the previous start", port);
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "ConnectorsInitialize: port %u already has a connector",
                            port);
            }
            continue;
        }

        UCM_CONNECTOR_CONFIG config;
        UCM_CONNECTOR_TYPEC_CONFIG typeC;
        UCM_CONNECTOR_PD_CONFIG pd;
        InitConnectorConfig(record, &config, &typeC, &pd);

        WDF_OBJECT_ATTRIBUTES attributes;
        // Reserves room for a CONNECTOR_CONTEXT in the new object, which the link to the record is
        // written into below.
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CONNECTOR_CONTEXT);
        // The device is the parent, so the connector's lifetime does not follow that of the
        // record, whose memory belongs to the collection.
        attributes.ParentObject = (WDFOBJECT)Context->Device;

        status = UcmConnectorCreate(Context->Device, &config, &attributes, &record->UcmConnector);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR,
                        "ConnectorsInitialize: UcmConnectorCreate for port %u failed, status 0x%08x", port,
                        (ULONG)status);
            // Keeps the field null after a failure, so HasConnector refuses reports for this port.
            record->UcmConnector = nullptr;
            break;
        }
        // The connector's context points at its record, never a copy, so that role requests
        // reach the live record.
        (WdfObjectGetTypedContext(record->UcmConnector, CONNECTOR_CONTEXT))->Record = record;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "ConnectorsInitialize: port %u connector id 0x%I64x",
                    port, record->ConnectorId);
    }
    return status;
}

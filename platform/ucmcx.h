// The connector manager class extension as the stand-in provides it: device initialization,
// connector creation and the nine report functions, shaped after the class extension's
// documented API. Part of the framework layer (no standard library, nothing but platform/ddk.h
// and the framework's declarations below it).
#pragma once

#include "platform/wdf.h"

// Gives a USB Type-C port driver the vocabulary for describing a connector and for reporting what
// happens on it. A device is initialized first, a connector is then created from a configuration
// that points to separate Type-C and Power Delivery parts, and the resulting handle goes into each
// later report. Requests for a role change travel the other way, through the two callbacks stored
// in those parts, and the direction reports carry the outcome back. Attach, current, charging,
// contract and capability changes are pushed by the driver as it learns of them.
DECLARE_WDF_HANDLE(UCMCONNECTOR);

// Type-C current advertisement; the values are bit flags so that a connector can announce the
// set it supports.
typedef enum _UCM_TYPEC_CURRENT {
    // Zero is the invalid value in each enumeration of this header, so a field left zeroed does
    // not pass for a real state. A set is formed by OR: 1500 mA and 3000 mA together are 2 | 4 =
    // 6.
    UcmTypeCCurrentInvalid = 0,
    UcmTypeCCurrentDefaultUsb = 1,
    UcmTypeCCurrent1500mA = 2,
    UcmTypeCCurrent3000mA = 4,
} UCM_TYPEC_CURRENT;

// The partner is named by what sits at the other end of the cable. An attached UFP therefore means
// that the local port is acting as the DFP, and the reverse.
typedef enum _UCM_TYPEC_PARTNER {
    UcmTypeCPartnerInvalid = 0,
    UcmTypeCPartnerUfp = 1,
    UcmTypeCPartnerDfp = 2,
    UcmTypeCPartnerPoweredCableNoUfp = 3,
    UcmTypeCPartnerPoweredCableWithUfp = 4,
    UcmTypeCPartnerAudioAccessory = 5,
    UcmTypeCPartnerDebugAccessory = 6,
} UCM_TYPEC_PARTNER;

typedef enum _UCM_CHARGING_STATE {
    UcmChargingStateInvalid = 0,
    UcmChargingStateNotCharging = 1,
    UcmChargingStateNominalCharging = 2,
    UcmChargingStateSlowCharging = 3,
    UcmChargingStateTrickleCharging = 4,
} UCM_CHARGING_STATE;

typedef enum _UCM_PD_CONN_STATE {
    UcmPdConnStateInvalid = 0,
    UcmPdConnStateNotSupported = 1,
    UcmPdConnStateNegotiationFailed = 2,
    UcmPdConnStateNegotiationSucceeded = 3,
} UCM_PD_CONN_STATE;

typedef enum _UCM_TYPE_C_DATA_ROLE {
    UcmTypeCDataRoleInvalid = 0,
    UcmTypeCDataRoleUfp = 1,
    UcmTypeCDataRoleDfp = 2,
} UCM_TYPE_C_DATA_ROLE;

// Sink and source occupy different bits, so a ULONG mask such as SupportedPowerRoles can hold both
// as 1 | 2 = 3. The power role is separate from the data role because Power Delivery can swap
// either one without the other.
typedef enum _UCM_POWER_ROLE {
    UcmPowerRoleInvalid = 0,
    UcmPowerRoleSink = 1,
    UcmPowerRoleSource = 2,
} UCM_POWER_ROLE;

// These are mask bits for SupportedOperatingModes and are not interchangeable with
// UCM_TYPE_C_DATA_ROLE: DFP is 1 here but 2 there, and UFP is 2 here but 1 there.
#define UcmTypeCOperatingModeDfp 0x1
#define UcmTypeCOperatingModeUfp 0x2
#define UcmTypeCOperatingModeDrp 0x4

typedef struct _UCM_MANAGER_CONFIG {
    ULONG Size;
} UCM_MANAGER_CONFIG, *PUCM_MANAGER_CONFIG;
void UCM_MANAGER_CONFIG_INIT(PUCM_MANAGER_CONFIG Config);
// Takes an existing WDFDEVICE, so it comes after WdfDeviceCreate, and it has to succeed before a
// connector is created on that device.
NTSTATUS UcmInitializeDevice(WDFDEVICE WdfDevice, PUCM_MANAGER_CONFIG Config);

// The role callbacks are called at passive level: they may wait and send synchronous I/O.
typedef _Function_class_(EVT_UCM_CONNECTOR_SET_DATA_ROLE) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_UCM_CONNECTOR_SET_DATA_ROLE(_In_ UCMCONNECTOR Connector, _In_ UCM_TYPE_C_DATA_ROLE DataRole);
// The callback starts a data role swap. Its result reaches the class extension through
// UcmConnectorDataDirectionChanged, which also names the role the port ended up with.
typedef EVT_UCM_CONNECTOR_SET_DATA_ROLE* PFN_UCM_CONNECTOR_SET_DATA_ROLE;
typedef _Function_class_(EVT_UCM_CONNECTOR_SET_POWER_ROLE) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_UCM_CONNECTOR_SET_POWER_ROLE(_In_ UCMCONNECTOR Connector, _In_ UCM_POWER_ROLE PowerRole);
typedef EVT_UCM_CONNECTOR_SET_POWER_ROLE* PFN_UCM_CONNECTOR_SET_POWER_ROLE;

typedef struct _UCM_CONNECTOR_TYPEC_CONFIG {
    ULONG Size;
    BOOLEAN IsSupported;
    ULONG SupportedOperatingModes;
    // Holds a set of UCM_TYPEC_CURRENT flags, unlike CurrentAdvertisement in the attach
    // parameters, which has the type of a single value.
    ULONG SupportedPowerSourcingCapabilities;
    BOOLEAN AudioAccessoryCapable;
    PFN_UCM_CONNECTOR_SET_DATA_ROLE EvtSetDataRole;
} UCM_CONNECTOR_TYPEC_CONFIG, *PUCM_CONNECTOR_TYPEC_CONFIG;

typedef struct _UCM_CONNECTOR_PD_CONFIG {
    ULONG Size;
    BOOLEAN IsSupported;
    ULONG SupportedPowerRoles;
    PFN_UCM_CONNECTOR_SET_POWER_ROLE EvtSetPowerRole;
} UCM_CONNECTOR_PD_CONFIG, *PUCM_CONNECTOR_PD_CONFIG;

typedef struct _UCM_CONNECTOR_CONFIG {
    ULONG Size;
    ULONGLONG ConnectorId;
    // Both parts are referenced by pointer, so they must still exist when UcmConnectorCreate is
    // called; filling them in a scope that has already ended leaves the pointers dangling.
    PUCM_CONNECTOR_TYPEC_CONFIG TypeCConfig;
    PUCM_CONNECTOR_PD_CONFIG PdConfig;
} UCM_CONNECTOR_CONFIG, *PUCM_CONNECTOR_CONFIG;

// With 8-byte pointers, Size takes 4 bytes plus 4 of padding, ConnectorId 8 and the two pointers
// 16, which makes 32. The sizes assume a 64-bit build; 4-byte pointers would make this assertion
// fail.
static_assert(sizeof(UCM_CONNECTOR_CONFIG) == 32, "connector configuration is 32 bytes");
static_assert(sizeof(UCM_CONNECTOR_TYPEC_CONFIG) == 32, "Type-C configuration is 32 bytes");
static_assert(sizeof(UCM_CONNECTOR_PD_CONFIG) == 24, "PD configuration is 24 bytes");

NTSTATUS UcmConnectorCreate(WDFDEVICE WdfDevice, PUCM_CONNECTOR_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                            UCMCONNECTOR* Connector);

// A power data object as Power Delivery lays it out: the whole word, or its fields by supply
// type (bits 31..30).
typedef union _UCM_PD_POWER_DATA_OBJECT {
    // Ul overlays the bit fields, which fill the word from its lowest bit. A fixed supply of 5 V
    // at 3 A has voltage 100 and current 300, so its low 20 bits are 100 << 10 | 300 = 0x1912C.
    ULONG Ul;
    struct {
        ULONG Reserved : 30;
        // Read this first, since it decides which of the other views is valid: 0 is fixed, 1
        // battery, 2 variable and 3 augmented.
        ULONG Type : 2;
    } Common;
    struct {
        ULONG MaximumCurrentIn10mA : 10;
        ULONG VoltageIn50mV : 10;
        ULONG PeakCurrent : 2;
        ULONG Reserved : 3;
        ULONG DataRoleSwap : 1;
        ULONG UsbCommunicationCapable : 1;
        ULONG ExternallyPowered : 1;
        ULONG UsbSuspendSupported : 1;
        ULONG DualRolePower : 1;
        ULONG FixedSupply : 2;
    } FixedSupplyPdo;
    struct {
        ULONG MaximumAllowablePowerIn250mW : 10;
        ULONG MinimumVoltageIn50mV : 10;
        ULONG MaximumVoltageIn50mV : 10;
        ULONG Battery : 2;
    } BatterySupplyPdo;
    struct {
        ULONG MaximumCurrentIn10mA : 10;
        ULONG MinimumVoltageIn50mV : 10;
        ULONG MaximumVoltageIn50mV : 10;
        ULONG VariableSupportNonBattery : 2;
    } VariableSupplyNonBatteryPdo;
    struct {
        // The units here are coarser than in the other views: 3 A is 60 rather than 300, and 11 V
        // is 110 rather than 220. Reading the word through the wrong view gives plausible but
        // false numbers.
        ULONG MaximumCurrentIn50mA : 7;
        ULONG Reserved1 : 1;
        ULONG MinimumVoltageIn100mV : 8;
        ULONG Reserved2 : 1;
        ULONG MaximumVoltageIn100mV : 8;
        ULONG Reserved3 : 2;
        ULONG PpsPowerLimited : 1;
        ULONG AugmentedPowerDataObjectType : 2;
        ULONG AugmentedPowerDataObject : 2;
    } ProgrammablePowerSupplyApdo;
} UCM_PD_POWER_DATA_OBJECT, *PUCM_PD_POWER_DATA_OBJECT;

// A request data object: the whole word, or its fields by the kind of object it asks for
// (bits 30..28 give the position of that object in the source's list, from 1).
typedef union _UCM_PD_REQUEST_DATA_OBJECT {
    // Nothing in the word says which view applies. The reader takes ObjectPosition, which lies at
    // the same bits in each view, and looks up the type of that entry in the source's list;
    // position 1 is array index 0.
    ULONG Ul;
    struct {
        ULONG Reserved1 : 28;
        ULONG ObjectPosition : 3;
        ULONG Reserved2 : 1;
    } Common;
    struct {
        // A request for the first object with both currents at 3 A is 1 << 28 | 300 << 10 | 300 =
        // 0x1004B12C, before flags.
        ULONG MaximumOperatingCurrentIn10mA : 10;
        ULONG OperatingCurrentIn10mA : 10;
        ULONG Reserved1 : 4;
        ULONG NoUsbSuspend : 1;
        ULONG UsbCommunicationCapable : 1;
        ULONG CapabilityMismatch : 1;
        ULONG GiveBackFlag : 1;
        ULONG ObjectPosition : 3;
        ULONG Reserved2 : 1;
    } FixedAndVariableRdo;
    struct {
        ULONG MaximumOperatingPowerIn250mW : 10;
        ULONG OperatingPowerIn250mW : 10;
        ULONG Reserved1 : 4;
        ULONG NoUsbSuspend : 1;
        ULONG UsbCommunicationCapable : 1;
        ULONG CapabilityMismatch : 1;
        ULONG GiveBackFlag : 1;
        ULONG ObjectPosition : 3;
        ULONG Reserved2 : 1;
    } BatteryRdo;
    struct {
        ULONG OperatingCurrentIn50mA : 7;
        ULONG Reserved1 : 2;
        // The step is 20 mV, while the matching power data object counts in 100 mV: 9 V is 450
        // here and 90 there, so a limit has to be converted before it is compared.
        ULONG OutputVoltageIn20mV : 11;
        ULONG Reserved2 : 3;
        ULONG UnchunkedExtendedMessagesSupported : 1;
        ULONG NoUsbSuspend : 1;
        ULONG UsbCommunicationCapable : 1;
        ULONG CapabilityMismatch : 1;
        ULONG Reserved3 : 1;
        ULONG ObjectPosition : 3;
        ULONG Reserved4 : 1;
    } ProgrammableRdo;
} UCM_PD_REQUEST_DATA_OBJECT, *PUCM_PD_REQUEST_DATA_OBJECT;

static_assert(sizeof(UCM_PD_POWER_DATA_OBJECT) == 4, "a power data object is one word");
static_assert(sizeof(UCM_PD_REQUEST_DATA_OBJECT) == 4, "a request data object is one word");

typedef struct _UCM_CONNECTOR_TYPEC_ATTACH_PARAMS {
    ULONG Size;
    UCM_TYPEC_PARTNER Partner;
    UCM_TYPEC_CURRENT CurrentAdvertisement;
    UCM_CHARGING_STATE ChargingState;
} UCM_CONNECTOR_TYPEC_ATTACH_PARAMS, *PUCM_CONNECTOR_TYPEC_ATTACH_PARAMS;

typedef struct _UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS {
    ULONG Size;
    UCM_PD_CONN_STATE PdConnState;
    // Describes a contract, so it carries meaning when PdConnState is
    // UcmPdConnStateNegotiationSucceeded.
    UCM_PD_REQUEST_DATA_OBJECT Rdo;  // the contract's request
    UCM_CHARGING_STATE ChargingState;
} UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS, *PUCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS;

static_assert(sizeof(UCM_CONNECTOR_TYPEC_ATTACH_PARAMS) == 16, "attach parameters are 16 bytes");
static_assert(sizeof(UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS) == 16, "PD state parameters are 16 bytes");

NTSTATUS UcmConnectorTypeCAttach(UCMCONNECTOR Connector, PUCM_CONNECTOR_TYPEC_ATTACH_PARAMS Params);
NTSTATUS UcmConnectorTypeCDetach(UCMCONNECTOR Connector);
NTSTATUS UcmConnectorTypeCCurrentAdChanged(UCMCONNECTOR Connector, UCM_TYPEC_CURRENT CurrentAdvertisement);
NTSTATUS UcmConnectorChargingStateChanged(UCMCONNECTOR Connector, UCM_CHARGING_STATE ChargingState);
NTSTATUS UcmConnectorPdConnectionStateChanged(UCMCONNECTOR Connector,
                                              PUCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS Params);
// The direction reports give no status: the role has already changed (or failed to) on the
// port, and there is nothing to undo.
VOID UcmConnectorDataDirectionChanged(UCMCONNECTOR Connector, BOOLEAN Success, UCM_TYPE_C_DATA_ROLE CurrentDataRole);
VOID UcmConnectorPowerDirectionChanged(UCMCONNECTOR Connector, BOOLEAN Success, UCM_POWER_ROLE CurrentPowerRole);
// Reports what the attached partner offers; UcmConnectorPdSourceCaps reports what the local port
// offers. The array parameter is really a pointer, so PdoCount is the sole length information, and
// it counts objects, not bytes.
NTSTATUS UcmConnectorPdPartnerSourceCaps(UCMCONNECTOR Connector, UCM_PD_POWER_DATA_OBJECT Pdos[], UCHAR PdoCount);
NTSTATUS UcmConnectorPdSourceCaps(UCMCONNECTOR Connector, UCM_PD_POWER_DATA_OBJECT Pdos[], UCHAR PdoCount);

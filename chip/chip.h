// Chip access and the port controller core: the driver's state, register access over I2C,
// the alert dispatcher, controller bring-up, port status and the power-down reset.
#pragma once

#include "platform/ddk.h"
#include "platform/wdf.h"

struct _CONNECTOR_RECORD;

// ---- State -------------------------------------------------------------------------------

// One of the chip's eight I2C connections.
typedef struct _I2C_TARGET_SLOT {
    ULONG ConnectionIdLow;
    ULONG ConnectionIdHigh;
    WDFIOTARGET IoTarget;   // null while not open
    ULONG ConnectionKind;   // 3 GPIO, 4 I2C, 5 SPI, 6 UART, 7 other; 0 after close
    WDFDEVICE Device;       // parent of the I/O target
} I2C_TARGET_SLOT, *PI2C_TARGET_SLOT;

typedef struct _INTERRUPT_SLOT {
    WDFINTERRUPT InterruptHandle;
    PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
    PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;  // never set
    WDFDEVICE Device;
    UCHAR PassiveHandling;
} INTERRUPT_SLOT, *PINTERRUPT_SLOT;

#define I2C_TARGET_COUNT 8
#define I2C_REQUEST_ROWS 4
#define PDO_LIST_MAX 7

typedef struct _PORT_CONTEXT {
    I2C_TARGET_SLOT Targets[I2C_TARGET_COUNT];
    INTERRUPT_SLOT Interrupt;
    WDFMEMORY I2cMemory;
    UCHAR PortMode;                  // bit 0 source only, else bit 1 sink only, else dual role
    WDFREQUEST I2cRequests[I2C_REQUEST_ROWS][I2C_TARGET_COUNT];
    ULONG Rdo;
    ULONG SourcePdos[PDO_LIST_MAX];
    UCHAR SourcePdoCount;
    UCHAR SourceCapsReported;
    ULONG PartnerPdos[PDO_LIST_MAX];
    UCHAR PartnerPdoCount;
    UCHAR PartnerCapsReported;
    UCHAR Attached;
    UCHAR DataRole;                  // 1 device (UFP), 0 host (DFP)
    UCHAR PowerRole;                 // 1 source, 0 sink
    UCHAR ChargeVoltage;
    UCHAR ChargeCurrent;
    ULONG ChargePower;
    UCHAR LinkError;
    UCHAR PdNegotiationFailed;
    UCHAR ChargingState;
    UCHAR ContractReported;
    UCHAR StatusReserved;
    UCHAR PdContract;
    // ---- Beyond the port state above: kept for the charging hand-over ----
    UCHAR ChargeEnableZero;          // the last charge-enable message sent for the port carried 0
} PORT_CONTEXT, *PPORT_CONTEXT;

// The bus interface queried from the driver below: the standard header and its routines.
typedef struct _TYPEC_BUS_INTERFACE {
    INTERFACE Header;
    PVOID Routines[6];
} TYPEC_BUS_INTERFACE;
static_assert(sizeof(TYPEC_BUS_INTERFACE) == 80, "the bus interface is 80 bytes");

#define PORT_COUNT 2

typedef struct _DEVICE_CONTEXT {
    WDFDEVICE Device;
    TYPEC_BUS_INTERFACE BusInterface;
    PORT_CONTEXT Port[PORT_COUNT];
    UCHAR ConnectorCount;
    UCHAR ControllerVariant;         // 0xAA or 0xAB select the mailbox register set
    WDFCOLLECTION Connectors;
    WDFWORKITEM WorkItem;
    // Non-zero from the moment the device begins leaving D0 or releasing its hardware until it
    // is back in D0: a private register control or a role request that gets the chip lock
    // meanwhile is refused without touching the chip (control/queue.cpp, ucm/roles.cpp).
    LONG ChipAccessRefused;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

typedef struct _WORKITEM_CONTEXT {
    WDFDEVICE Device;
} WORKITEM_CONTEXT, *PWORKITEM_CONTEXT;

typedef struct _CONNECTOR_CONTEXT {
    struct _CONNECTOR_RECORD* Record;
} CONNECTOR_CONTEXT, *PCONNECTOR_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE(DEVICE_CONTEXT)
WDF_DECLARE_CONTEXT_TYPE(WORKITEM_CONTEXT)
WDF_DECLARE_CONTEXT_TYPE(CONNECTOR_CONTEXT)

typedef struct _DRIVER_STATE {
    PDEVICE_CONTEXT CurrentContext;
    UCHAR ConfigBytes[3];
    UCHAR EventPort;
    UCHAR RxHeader[4];
    UCHAR Command[8];
    UCHAR RxData[32];
    UCHAR PendingCaps;
    UCHAR HoldPowerDown;
} DRIVER_STATE;

// The one driver-wide instance, with its load-time values.
extern DRIVER_STATE DriverState;

PDEVICE_CONTEXT GetCurrentContext();
void SetCurrentContext(PDEVICE_CONTEXT Context);

// The debug switch that holds off the power-down handling; the I/O control sets it while the
// dispatcher reads it on another thread.
UCHAR GetHoldPowerDown();
void SetHoldPowerDown(UCHAR Value);

// Puts DriverState back to its load-time values (the simulator reloads the driver in-process).
void DriverStateInitialize();

// The chip lock: every chip-facing entry point holds it for its whole register sequence, so
// that the interrupt routine, the D0 work item, role requests, the private register controls
// and release-hardware never interleave their transfers. Taken after the interrupt lock,
// never before it. The holder stays at passive level: the transfers made under it wait.
// The lock itself is named here for the lock annotations; only these two operations touch it.
extern KMUTEX ChipLock;
_IRQL_requires_max_(PASSIVE_LEVEL)
_Acquires_lock_(ChipLock)
void ChipLockAcquire();
_IRQL_requires_max_(PASSIVE_LEVEL)
_Releases_lock_(ChipLock)
void ChipLockRelease();

// ---- I2C transfers and register access -----------------------------------------------------

#define I2C_BUFFER_SIZE 256
#define I2C_TIMEOUT_MS 300

// The transfers are synchronous SPB requests, which need passive level; every caller holds the
// chip lock for its whole register sequence.
_IRQL_requires_max_(PASSIVE_LEVEL)
_Requires_lock_held_(ChipLock)
NTSTATUS I2cRead(_In_reads_(I2C_TARGET_COUNT) I2C_TARGET_SLOT* Targets, _In_ UCHAR Target, _In_ UCHAR Register,
                 _Out_writes_bytes_(Count) PUCHAR Buffer, _In_ ULONG Count);
_IRQL_requires_max_(PASSIVE_LEVEL)
_Requires_lock_held_(ChipLock)
NTSTATUS I2cWrite(_In_reads_(I2C_TARGET_COUNT) I2C_TARGET_SLOT* Targets, _In_ UCHAR Target, _In_ UCHAR Register,
                  _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length);

_IRQL_requires_max_(PASSIVE_LEVEL)
_Requires_lock_held_(ChipLock)
UCHAR ReadRegister(_In_ UCHAR Port, _In_ UCHAR Register, _In_ UCHAR Target);
_IRQL_requires_max_(PASSIVE_LEVEL)
_Requires_lock_held_(ChipLock)
void WriteRegister(_In_ UCHAR Port, _In_ UCHAR Register, _In_ UCHAR Value, _In_ UCHAR Target);
// Buffer[0] is cleared first whatever the outcome, so the buffer holds at least one byte.
_IRQL_requires_max_(PASSIVE_LEVEL)
_Requires_lock_held_(ChipLock)
UCHAR ReadBlock(_In_ UCHAR Port, _In_ UCHAR Register, _In_ UCHAR Count,
                _Out_writes_bytes_(Count > 0 ? Count : 1) PUCHAR Buffer, _In_ UCHAR Target);
_IRQL_requires_max_(PASSIVE_LEVEL)
_Requires_lock_held_(ChipLock)
UCHAR WriteBlock(_In_ UCHAR Port, _In_ UCHAR Register, _In_ UCHAR Count, _In_reads_bytes_(Count) const UCHAR* Data,
                 _In_ UCHAR Target);
// A relative timed wait of the calling thread, within the kernel's bound for it.
_IRQL_requires_max_(APC_LEVEL)
void DelayMilliseconds(_In_ USHORT Milliseconds);

// ---- Register map --------------------------------------------------------------------------

// Target 0 / 1: the port controller registers of port 0 / port 1.
#define REG_ROLE_CONTROL 0x1A
#define ROLE_CONTROL_SOURCE 0x05     // Rp on CC1 and CC2, default Rp, not dual-role
#define ROLE_CONTROL_SINK 0x0A       // Rd on CC1 and CC2, not dual-role
#define ROLE_CONTROL_DRP 0x4A        // dual-role toggling, default Rp, Rd on CC1 and CC2
#define REG_COMMAND 0x23
#define COMMAND_LOOK4CONNECTION 0x99
#define COMMAND_I2CIDLE 0xFF
#define REG_STATUS 0xDE
#define STATUS_POWER_SOURCE 0x01
#define STATUS_POWER_SINK 0x02
#define STATUS_POWER_FIGURES 0x20
#define REG_READY 0xF9
#define READY_NOT_YET 0xFF
#define REG_FIRMWARE_INFO 0xFA
#define REG_MODE 0xFD
#define MODE_SOURCE_ONLY 0x01
#define MODE_SINK_ONLY 0x02
#define PORT_MODE_DEFAULT 4
// Target 2.
#define REG_ALERT 0x68
#define ALERT_POWER_DOWN 0x01
#define ALERT_POWER_ON 0x02
#define ALERT_PORT0_STATUS 0x10
#define ALERT_PORT1_STATUS 0x20
#define ALERT_MAILBOX 0x80
#define REG_VARIANT 0x95
#define VARIANT_AA 0xAA
#define VARIANT_AB 0xAB
// Target 3 + port: the power registers.
#define REG_CHARGE_VOLTAGE 0xF3
#define REG_CHARGE_CURRENT 0xF5

#define TARGET_PORT0 0
#define TARGET_PORT1 1
#define TARGET_ALERT 2
#define TARGET_POWER0 3

// Mailbox configuration block: base 0xC0 on target 3 (variant 0xAA), base 0x00 on target 7
// (variant 0xAB).
#define MAILBOX_AA_TARGET 3
#define MAILBOX_AA_BASE 0xC0
#define MAILBOX_AB_TARGET 7
#define MAILBOX_AB_BASE 0x00
#define MAILBOX_TRIGGER_OFFSET 0x10
#define READY_WAIT_READS 2000
// The ready wait also ends once its reads have taken this long in all. 2000 reads take about
// 105 ms at 400 kHz; reads that each run into the transfer timeout would otherwise hold the
// interrupt routine, with the chip lock, for ten minutes.
#define READY_WAIT_LIMIT_MS 250

// ---- Alert dispatcher, bring-up, port status -----------------------------------------------

EVT_WDF_INTERRUPT_ISR EvtInterruptIsrPassive;
EVT_WDF_WORKITEM EvtWorkItemD0;
void DispatchAlerts(UCHAR Port);
void DispatchAlertsAtStart(UCHAR Port);
void ControllerBringUp(UCHAR Port);
UCHAR PortStatusChange(UCHAR Port);
void PowerDownReset();
void PortStateReset(PPORT_CONTEXT Port);
void ChargingArbitration();
// Tells the other port to charge when Port, the one charged from, has just stopped sinking.
void ChargingHandOver(UCHAR Port, BOOLEAN WasSinking);

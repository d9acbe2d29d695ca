// Framework binding: driver entry and device creation, the PnP and power callbacks, and the
// hardware resources (the eight I2C targets, the interrupt and the request reserve).
#pragma once

#include "chip/chip.h"
#include "platform/ucmcx.h"
#include "platform/wdf.h"

// {C70AF3D9-D71C-6C8D-2D6E-56E2D134798C}: the device interface class that user-mode tools open
// to send the private I/O controls (control/control.h).
inline constexpr GUID ControlInterfaceGuid = {0xC70AF3D9, 0xD71C, 0x6C8D,
                                              {0x2D, 0x6E, 0x56, 0xE2, 0xD1, 0x34, 0x79, 0x8C}};
// {649FDF26-3BC0-4813-AD24-7E0C1EDA3FA3}: the bus interface queried from the driver below.
inline constexpr GUID BusInterfaceGuid = {0x649FDF26, 0x3BC0, 0x4813,
                                          {0xAD, 0x24, 0x7E, 0x0C, 0x1E, 0xDA, 0x3F, 0xA3}};

// Only the system and administrators may open the device: the private controls give raw
// register access to the chip.
#define DEVICE_SDDL L"D:P(A;;GA;;;SY)(A;;GA;;;BA)"

#define BUS_INTERFACE_VERSION 1
#define S0_IDLE_TIMEOUT_MS 100000

// ---- Driver entry and device creation --------------------------------------------------------

// Called by the framework loader's entry stub, by this name and with C linkage.
extern "C" DRIVER_INITIALIZE DriverEntry;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDriverCleanup;
EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;
NTSTATUS TavikUcmCxCDCreateDevice(PWDFDEVICE_INIT DeviceInit, WDFDEVICE* Device);
NTSTATUS AssignS0IdleSettings(WDFDEVICE Device);
// Gives back the reference that the bus-interface query took, once the device goes away.
void BusInterfaceRelease(PDEVICE_CONTEXT Context);

// ---- PnP and power callbacks ----------------------------------------------------------------

EVT_WDF_DEVICE_PREPARE_HARDWARE EvtPrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
EVT_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;

// Connector objects outlive the records that release-hardware deletes. Release-hardware
// unlinks them (their context's Record becomes null) and remembers them per device; the next
// prepare-hardware of the same device hands each one to the new record with its ConnectorId,
// so the connector manager never sees a second connector with the same identifier.
void ConnectorsUnlink(PDEVICE_CONTEXT Context);
void ConnectorsRelink(PDEVICE_CONTEXT Context);
// Sets up the empty table of remembered connectors (driver entry).
void ConnectorsTableInitialize();
// Forgets the connectors remembered for a device (the device is going away), or for every
// device when Device is null.
void ConnectorsForget(WDFDEVICE Device);
// How many unlinked connectors are remembered for a device.
ULONG ConnectorsRemembered(WDFDEVICE Device);

// ---- Hardware resources, interrupt and I2C targets -----------------------------------------

// ConnectionKind codes.
#define CONNECTION_KIND_NONE 0
#define CONNECTION_KIND_GPIO 3
#define CONNECTION_KIND_I2C 4
#define CONNECTION_KIND_SPI 5
#define CONNECTION_KIND_UART 6
#define CONNECTION_KIND_OTHER 7

// Only the first eight descriptors of the translated list are looked at for connections.
#define CONNECTION_DESCRIPTORS_MAX 8

#define RESOURCE_HUB_PREFIX L"\\Device\\RESOURCE_HUB\\"
#define RESOURCE_HUB_DIGITS 16
#define RESOURCE_HUB_DIGITS_CCH 34
#define RESOURCE_HUB_PATH_CCH 76

#define REQUEST_RESERVE_SIZE 4

// Slots is a list of slot references ending with null.
void ParseConnectionResources(WDFCMRESLIST ResourcesTranslated, PI2C_TARGET_SLOT* Slots);
void ClassifyConnection(PI2C_TARGET_SLOT Slot, const CM_PARTIAL_RESOURCE_DESCRIPTOR* Descriptor);
void ParseInterruptResources(WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated, PINTERRUPT_SLOT* Slots);
NTSTATUS CreateInterrupt(PCM_PARTIAL_RESOURCE_DESCRIPTOR Raw, PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                         PINTERRUPT_SLOT Slot);
EVT_WDF_INTERRUPT_ISR EvtInterruptIsrQueueDpc;

// Writes the slot's resource-hub path (\Device\RESOURCE_HUB\ and 16 lowercase hex digits) into
// Path, whose buffer must hold RESOURCE_HUB_PATH_CCH characters; Length 0 when the digits could
// not be produced.
void BuildResourceHubPath(const I2C_TARGET_SLOT* Slot, PUNICODE_STRING Path);
NTSTATUS OpenI2cTarget(PI2C_TARGET_SLOT Slot);
void CloseI2cTarget(PI2C_TARGET_SLOT Slot);

// Creates the request reserve of the port: the 4-byte memory object and 4 rows of 8 requests.
NTSTATUS I2CInitialize(PPORT_CONTEXT Port);
// Deletes the port's reserve memory object (its buffer is the driver's own, so nothing else
// would ever free the object) and forgets the request handles, which die with their targets.
void I2CReserveRelease(PPORT_CONTEXT Port);

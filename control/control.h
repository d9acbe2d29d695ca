// The private diagnostic interface as a tool sees it: the device interface class, the
// I/O-control codes and the packed records, shared by the driver and the diagnostic tool
// (pdcctl). Only basic types, CTL_CODE and FIELD_OFFSET; nothing of the driver's own state.
// The default queue that serves these controls is declared in control/queue.h.
#pragma once

#include "platform/ddk.h"

// The device interface class, as text (the driver registers it as ControlInterfaceGuid).
#define CONTROL_INTERFACE_CLASS "{C70AF3D9-D71C-6C8D-2D6E-56E2D134798C}"

#define CONTROL_DEVICE_TYPE 0xA000

// Register write; with TargetIndex DEBUG_TARGET, the debug switch.
#define IOCTL_REGISTER_WRITE CTL_CODE(CONTROL_DEVICE_TYPE, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_REGISTER_READ CTL_CODE(CONTROL_DEVICE_TYPE, 0xA03, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PORT_STATUS CTL_CODE(CONTROL_DEVICE_TYPE, 0xA06, METHOD_BUFFERED, FILE_ANY_ACCESS)

// CTL_CODE gives an int; the codes travel as ULONGs.
static_assert((ULONG)IOCTL_REGISTER_WRITE == 0xA0002808UL, "register write code");
static_assert((ULONG)IOCTL_REGISTER_READ == 0xA000280CUL, "register read code");
static_assert((ULONG)IOCTL_PORT_STATUS == 0xA0002818UL, "port status code");

#define REGISTER_DATA_MAX 255
// On the write code, this target index addresses the debug switch instead of the chip.
#define DEBUG_TARGET 9
#define DEBUG_SWITCH_HOLD_POWER_DOWN 1
#define DEBUG_SWITCH_ON 1
#define DEBUG_SWITCH_OFF 2

#pragma pack(push, 1)
typedef struct _REGISTER_ACCESS_RECORD {
    UCHAR PortIndex;        // must be 0: the chip's eight I2C targets live in Port[0]
    UCHAR TargetIndex;      // 0 to 7, or DEBUG_TARGET on the write code
    UCHAR RegisterAddress;  // first register; with DEBUG_TARGET, the switch number
    USHORT DataLength;      // 1 to 255
    UCHAR Data[REGISTER_DATA_MAX];
} REGISTER_ACCESS_RECORD, *PREGISTER_ACCESS_RECORD;

typedef struct _PORT_STATUS_RECORD {
    UCHAR PortIndex;     // as sent; the driver does not write it
    UCHAR AttachedFlag;  // 1 while the port is attached
    UCHAR ReservedByte;  // the port's StatusReserved byte
    ULONG PowerValue;    // 0 while sourcing; ChargePower * 500 / 1000 while sinking
} PORT_STATUS_RECORD, *PPORT_STATUS_RECORD;
#pragma pack(pop)

static_assert(sizeof(REGISTER_ACCESS_RECORD) == 260, "a register access record is 260 bytes");
static_assert(FIELD_OFFSET(REGISTER_ACCESS_RECORD, DataLength) == 3, "DataLength at offset 3");
static_assert(FIELD_OFFSET(REGISTER_ACCESS_RECORD, Data) == 5, "Data at offset 5");
static_assert(sizeof(PORT_STATUS_RECORD) == 7, "a port status record is 7 bytes");
static_assert(FIELD_OFFSET(PORT_STATUS_RECORD, PowerValue) == 3, "PowerValue at offset 3");

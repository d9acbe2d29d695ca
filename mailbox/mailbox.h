// Firmware mailbox: the message and command protocol with the chip's firmware, the response
// dispatcher that drives it, the status record decoder, the role swap requests and the
// contract's current class.
//
// All mailbox traffic goes through the I2C targets of port 0; the port travels inside the
// frame or the command. Every operation here runs with the chip lock held by its caller (the
// alert dispatcher, the role callbacks, the swap timer), so that the shared mailbox state and
// the register sequences of different threads never interleave.
#pragma once

#include "chip/chip.h"

// ---- Register map --------------------------------------------------------------------------

// Variant 0xAA.
#define MAILBOX_AA_MESSAGE_TARGET 4
#define MAILBOX_AA_MESSAGE_BASE 0xA0
#define MAILBOX_AA_RX_TARGET 3          // header, data, acknowledge, command buffer and trigger
#define MAILBOX_AA_RX_HEADER 0xC4
#define MAILBOX_AA_RX_DATA 0x90
#define MAILBOX_AA_RX_ACK 0xD1
#define MAILBOX_AA_COMMAND 0xC8
#define MAILBOX_AA_TRIGGER 0xD0
// Variant 0xAB.
#define MAILBOX_AB_MESSAGE_TARGET 6
#define MAILBOX_AB_MESSAGE_BASE 0xE0
#define MAILBOX_AB_RX_TARGET 7          // header, acknowledge, command buffer and trigger
#define MAILBOX_AB_RX_HEADER 0x04
#define MAILBOX_AB_RX_DATA_TARGET 5
#define MAILBOX_AB_RX_DATA 0x00
#define MAILBOX_AB_RX_ACK 0x11
#define MAILBOX_AB_COMMAND 0x08
#define MAILBOX_AB_TRIGGER 0x10

#define MAILBOX_RX_ACK_VALUE 0x00
#define MAILBOX_TRIGGER_VALUE 0x01
#define MAILBOX_HEADER_SIZE 4
#define MAILBOX_COMMAND_SIZE 8
#define MAILBOX_RX_DATA_SIZE 32
// Variant 0xAA carries at most this many data bytes per record.
#define MAILBOX_AA_RX_DATA_MAX 16
// Message buffer: offsets of the frame and the busy polls of its length byte.
#define MESSAGE_OFFSET_TYPE 1
#define MESSAGE_OFFSET_PORT 2
#define MESSAGE_OFFSET_DATA 3
#define MESSAGE_DATA_MAX 253
#define MESSAGE_BUSY_POLLS 5
#define MESSAGE_BUSY_WAIT_MS 2
#define MESSAGE_NOT_WRITTEN 2

// Header byte 3 of a reply.
#define RX_HEADER3_PD_STATUS_CHANGED 0x40
#define RX_HEADER3_NEXT_CAPS 0x20
// Command byte 2: the port's number (port index + 1) and the modifier bit.
#define COMMAND_PORT_MASK 0x7F
#define COMMAND_MODIFIER 0x80
#define COMMAND_CLOSE_PORT_BYTE 0x03
#define COMMAND_GET_PDOS_SIZE_CODE 7
// PendingCaps.
#define PENDING_PARTNER_CAPS 0x01
#define PENDING_SOURCE_CAPS 0x02
// Reply to the PD status read.
#define PD_STATUS_NEGOTIATION_FAILED 0x40
#define EVENT_PORT_NONE 0xFF

// A swap that gets no outcome within this time of its request is reported as failed.
#define SWAP_TIMEOUT_MS 2000

// ---- Command codes and message types --------------------------------------------------------

// Each code is named once here; the printable names come from the same list.
#define MAILBOX_COMMAND_LIST(X)      \
    X(CommandClose, 0x04)            \
    X(CommandDataRoleSwap, 0x09)     \
    X(CommandPowerRoleSwap, 0x0B)    \
    X(CommandGetPdos, 0x10)          \
    X(CommandGetStatus, 0x12)        \
    X(CommandGetPdStatus, 0x13)

#define MAILBOX_MESSAGE_LIST(X)      \
    X(MessageChargeEnable, 0x01)     \
    X(MessageType02, 0x02)           \
    X(MessageType10, 0x10)

#define MAILBOX_NAME_VALUE(Name, Value) Name = Value,
typedef enum _MAILBOX_COMMAND : UCHAR { CommandNone = 0x00, MAILBOX_COMMAND_LIST(MAILBOX_NAME_VALUE) } MAILBOX_COMMAND;
typedef enum _MAILBOX_MESSAGE : UCHAR { MAILBOX_MESSAGE_LIST(MAILBOX_NAME_VALUE) } MAILBOX_MESSAGE;
#undef MAILBOX_NAME_VALUE

// "CommandGetStatus", ...; "CommandNone" for 0; null for a code not in the list.
PCSTR MailboxCommandName(UCHAR Code);
// "MessageChargeEnable", ...; null for a type not in the list.
PCSTR MailboxMessageName(UCHAR Type);

// ---- Framing, receive and commands ------------------------------------------------------------

UCHAR SendMessage(UCHAR Port, UCHAR Type, const UCHAR* Data, UCHAR Length);
UCHAR WriteMessageFrame(UCHAR Port, UCHAR Type, const UCHAR* Data, UCHAR Length);
void SendChargeEnable(UCHAR Port, UCHAR Enable);
void MailboxReceive();
void SendCommand();
void SendCloseCommand();

// ---- Response dispatcher and status record ----------------------------------------------------

void DispatchResponse();
void DecodeStatusRecord();

// ---- Role swaps and the contract's current class ------------------------------------------------

void RequestDataRoleSwap(UCHAR Port, UCHAR Role);
void RequestPowerRoleSwap(UCHAR Port, UCHAR Role);
UCHAR ContractCurrentClass(UCHAR Port, UCHAR Index);

// Swap bookkeeping, one entry per port, driver-wide like the rest of the mailbox state. A
// swap accepted by a role request owes the connector manager exactly one outcome: completion,
// rejection or the timeout. One that found an exchange in progress waits as the port's
// pending swap until the dispatcher leaves nothing outstanding.
typedef struct _SWAP_STATE {
    UCHAR AwaitingCode;   // swap command whose outcome is owed; 0 none
    UCHAR PendingCode;    // swap command not yet sent; 0 none
    UCHAR PendingRole;    // requested role of the pending swap
    UCHAR StaleTimerRun;  // the timer had fired when the outcome came: ignore its next run
    WDFTIMER Timer;       // the port's 2 s timer; null until SwapTimersCreate
    WDFDEVICE TimerDevice;
} SWAP_STATE;

extern SWAP_STATE SwapState[PORT_COUNT];

// Back to load-time values (no timers, nothing owed, nothing pending).
void SwapStateInitialize();
// Creates the device's two passive-level swap timers unless it has them already.
NTSTATUS SwapTimersCreate(PDEVICE_CONTEXT Context);
// Stops both timers and waits for a running callback; the caller must not hold the chip lock.
void SwapTimersStop();
// Forgets owed outcomes and pending swaps, so that nothing is reported about them any more.
// Called with the chip lock held.
void PendingSwapsForget();
// The device leaves D0: every swap still owed is reported failed now, with the port's current
// role, and none is sent any more; a reply still to come for one is dropped. Called with the
// chip lock held, after the timers were stopped.
void FailOwedSwaps();
EVT_WDF_TIMER EvtSwapTimer;
// Forgets the timer's handle as the timer goes with its device.
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtSwapTimerCleanup;

// ---- Shared by the dispatcher and the swap requests (not used outside the mailbox) ---------

// Set while a reply is still to come for a command that no longer stands in Command: a closing
// command, or a swap given up after its 2 s. Records name no command, so a swap sent meanwhile
// would take that late reply for its own and report a swap that the firmware has not done.
// Any reply clears it.
extern UCHAR ReplyAwaited;
// True while a command other than the closing one, or a closing command, awaits its reply.
bool MailboxExchangeOutstanding();
// Sends the first pending swap (port 0's first) when nothing is outstanding; true if sent.
bool SendPendingSwap();
// The swap named by the outstanding command has its answer: the timer is cancelled and the
// outcome is no longer owed. False when no outcome was owed for that port (already given).
bool SwapOutcomeGiven(UCHAR Port);

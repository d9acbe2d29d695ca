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
// The longest a reply is waited for. The firmware answers a command about 1 ms after its
// trigger, and the transfers around it take well under 1 ms each; the bound leaves room for a
// loaded machine that stalls the driver for tens of milliseconds between a reply and the next
// command, and is short enough that a swap behind an abandoned command still goes out, and is
// answered, long before its 2 s are up.
#define MAILBOX_REPLY_TIMEOUT_MS 250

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

// STATUS_SUCCESS when the swap is sent or waits for the mailbox; STATUS_INVALID_PARAMETER for a
// port of 2 or more or a role other than 1 and 2; STATUS_INVALID_DEVICE_STATE without a current
// device; STATUS_DEVICE_BUSY while the port still owes the outcome of a swap of that kind.
// Only a successful request owes an outcome.
NTSTATUS RequestDataRoleSwap(UCHAR Port, UCHAR Role);
NTSTATUS RequestPowerRoleSwap(UCHAR Port, UCHAR Role);
UCHAR ContractCurrentClass(UCHAR Port, UCHAR Index);

// Swap bookkeeping, one entry per port and kind (data role, power role), driver-wide like the
// rest of the mailbox state. A swap accepted by a role request owes the connector manager
// exactly one outcome: completion, rejection, the role found changed by a status path, or the
// timeout. One that found the mailbox busy waits as the pending swap of its port and kind
// until no reply is owed any more.
#define SWAP_KIND_DATA 0
#define SWAP_KIND_POWER 1
#define SWAP_KIND_COUNT 2

typedef struct _SWAP_STATE {
    UCHAR AwaitingCode;   // swap command whose outcome is owed; 0 none
    UCHAR PendingCode;    // swap command not yet sent; 0 none
    UCHAR PendingRole;    // requested role of the pending swap
    UCHAR RoleBefore;     // the port's role byte of this kind when the swap was requested
    UCHAR StaleTimerRun;  // the timer had fired when the outcome came: ignore its next run
    WDFTIMER Timer;       // the 2 s timer of this port and kind; null until SwapTimersCreate
    WDFDEVICE TimerDevice;
} SWAP_STATE;

extern SWAP_STATE SwapState[PORT_COUNT][SWAP_KIND_COUNT];

// SWAP_KIND_POWER for CommandPowerRoleSwap, SWAP_KIND_DATA for anything else.
UCHAR SwapKindOf(UCHAR Code);
// True while the port owes the outcome of a swap of the kind of Code.
bool SwapOutcomeOwed(UCHAR Port, UCHAR Code);

// Back to load-time values (no timers, nothing owed, nothing pending, nothing waiting).
void SwapStateInitialize();
// Creates the device's passive-level timers (the four swap timers and the reply timer) unless
// it has them already.
NTSTATUS SwapTimersCreate(PDEVICE_CONTEXT Context);
// Stops every swap timer and the reply timer and waits for a running callback; the caller
// must not hold the chip lock.
void SwapTimersStop();
// Release-hardware: every owed outcome is reported as failed with the port's current role,
// pending swaps are dropped, and the exchange in progress is forgotten, since the timers that
// bound it are stopped. Called with the chip lock held, before the connectors are unlinked.
void OwedSwapsFail();
// D0 exit, after the timers were stopped, with the chip lock held: every owed outcome is
// reported as failed with the port's current role and pending swaps are dropped; the exchange
// in progress and the waiting port events are kept for the next D0 entry.
void MailboxLeaveD0();
// The D0 work item, with the chip lock held: a reply still owed gets its bound again, and
// otherwise the waiting work goes out.
void MailboxEnterD0();
EVT_WDF_TIMER EvtSwapTimer;
EVT_WDF_TIMER EvtReplyTimer;
// Forgets the timer's handle as the timer goes with its device.
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtSwapTimerCleanup;

// A role that the status record or the port status shows, reported to the connector manager
// unless it would pass for a swap's outcome that it is not. Code names the kind
// (CommandDataRoleSwap or CommandPowerRoleSwap); Role is the port's role byte.
void ReportRoleFound(struct _CONNECTOR_RECORD* Connector, UCHAR Port, UCHAR Code, UCHAR Role);

// ---- Shared by the dispatcher and the swap requests (not used outside the mailbox) ---------

// Set while the reply to a closing command is still to come. Records name no command, so a
// command sent meanwhile would take that reply for its own. A reply clears it.
extern UCHAR ReplyAwaited;

// The bounded wait for a reply and the work that waits for the mailbox.
typedef struct _MAILBOX_WAIT {
    UCHAR Draining;           // replies to an abandoned command and to the close after it may come
    UCHAR DrainedReplies;     // replies dropped while draining
    UCHAR EventsWaiting;      // bit per port: a port event came while a reply was owed
    UCHAR BoundExtended;      // the bound ran out once with a record presented but not yet read
    UCHAR ReplyTimerArmed;    // the reply timer runs for the command last sent
    UCHAR StaleReplyTimerRun; // the reply timer had fired when it was stopped: ignore its next run
    WDFTIMER ReplyTimer;
    WDFDEVICE ReplyTimerDevice;
} MAILBOX_WAIT;

extern MAILBOX_WAIT MailboxWait;

// True while a reply is owed: a command other than the closing one stands in Command, a
// closing command's reply is awaited, or an abandoned command's replies are being drained.
bool MailboxExchangeOutstanding();
// While no reply is owed, sends the next piece of waiting work: the port events, port 0
// first, then the pending swaps, port 0 first.
void MailboxServeWaiting();
// Sends the first pending swap (port 0's first, its data-role swap first) when nothing is
// outstanding; true if one was taken.
bool SendPendingSwap();
// The swap of the kind of Code on Port has its answer: the timer is cancelled and the outcome
// is no longer owed. False when no outcome was owed for that port and kind (already given).
bool SwapOutcomeGiven(UCHAR Port, UCHAR Code);
// Starts (or starts again) the bound for the reply to the command just written; stops it.
void ReplyBoundStart();
void ReplyBoundStop();
// Gives up the command whose reply is owed and drains its late reply (see swap.cpp).
void MailboxAbandon();
// A swap's command buffer could not be written: its failed outcome, at once.
void SwapCommandNotWritten(UCHAR Port, UCHAR Code);
// A reply that came while draining: dropped. The drain ends with the second such reply (the
// abandoned command's and the close's) or when the bound runs out.
void MailboxDrainReply();

#include "common/trace.h"
#include "mailbox/mailbox.h"

#include "framing.tmh"

PCSTR MailboxCommandName(UCHAR Code) {
    switch (Code) {
    case CommandNone: return "CommandNone";
#define MAILBOX_NAME_CASE(Name, Value) \
    case Value: return #Name;
        MAILBOX_COMMAND_LIST(MAILBOX_NAME_CASE)
#undef MAILBOX_NAME_CASE
    default: return nullptr;
    }
}

PCSTR MailboxMessageName(UCHAR Type) {
    switch (Type) {
#define MAILBOX_NAME_CASE(Name, Value) \
    case Value: return #Name;
        MAILBOX_MESSAGE_LIST(MAILBOX_NAME_CASE)
#undef MAILBOX_NAME_CASE
    default: return nullptr;
    }
}

// ---- Messages ------------------------------------------------------------------------------

UCHAR WriteMessageFrame(UCHAR Port, UCHAR Type, const UCHAR* Data, UCHAR Length) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "WriteMessageFrame: no device");
        return MESSAGE_NOT_WRITTEN;
    }
    if (Length > MESSAGE_DATA_MAX || (Length != 0 && Data == nullptr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "WriteMessageFrame: bad data, length %u", (ULONG)Length);
        return MESSAGE_NOT_WRITTEN;
    }

    UCHAR target;
    UCHAR base;
    if (context->ControllerVariant == VARIANT_AA) {
        target = MAILBOX_AA_MESSAGE_TARGET;
        base = MAILBOX_AA_MESSAGE_BASE;
    } else if (context->ControllerVariant == VARIANT_AB) {
        target = MAILBOX_AB_MESSAGE_TARGET;
        base = MAILBOX_AB_MESSAGE_BASE;
    } else {
        // Only the two variants have a message buffer; anywhere else a write would land in
        // registers of unknown meaning.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "WriteMessageFrame: variant 0x%02x has no message buffer",
                    (ULONG)context->ControllerVariant);
        return MESSAGE_NOT_WRITTEN;
    }

    const UCHAR portByte = Port & 1;
    const UCHAR lengthByte = (UCHAR)(Length + 2);
    UCHAR sum = (UCHAR)(portByte + Type + lengthByte);
    for (UCHAR i = 0; i < Length; ++i) sum = (UCHAR)(sum + Data[i]);

    // The firmware clears the length byte when it has taken the previous message; a failed
    // read yields 0xFF and counts as busy.
    bool free = false;
    for (int poll = 0; poll < MESSAGE_BUSY_POLLS; ++poll) {
        if (ReadRegister(0, base, target) == 0) {
            free = true;
            break;
        }
        DelayMilliseconds(MESSAGE_BUSY_WAIT_MS);
    }
    if (!free) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "WriteMessageFrame: buffer busy, type %u port %u dropped",
                    (ULONG)Type, (ULONG)portByte);
        return MESSAGE_NOT_WRITTEN;
    }

    WriteRegister(0, (UCHAR)(base + MESSAGE_OFFSET_TYPE), Type, target);
    WriteRegister(0, (UCHAR)(base + MESSAGE_OFFSET_PORT), portByte, target);
    if (Length != 0) (void)WriteBlock(0, (UCHAR)(base + MESSAGE_OFFSET_DATA), Length, Data, target);
    WriteRegister(0, (UCHAR)(base + MESSAGE_OFFSET_DATA + Length), (UCHAR)(0x100 - sum), target);
    // The length byte is the doorbell: written last, once the frame is complete.
    WriteRegister(0, base, lengthByte, target);
    return 0;
}

UCHAR SendMessage(UCHAR Port, UCHAR Type, const UCHAR* Data, UCHAR Length) {
    if (Type == MessageChargeEnable || Type == MessageType02 || Type == MessageType10) {
        (void)WriteMessageFrame(Port, Type, Data, Length);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "SendMessage: type %u is not sent", (ULONG)Type);
    }
    return 0;
}

void SendChargeEnable(UCHAR Port, UCHAR Enable) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) return;
    const UCHAR data = Enable != 0 ? 1 : 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "SendChargeEnable: port %u enable %u", (ULONG)Port,
                (ULONG)data);
    // Remembered for the hand-over when the chosen charger leaves.
    if (Port < PORT_COUNT) context->Port[Port].ChargeEnableZero = data == 0 ? 1 : 0;
    (void)SendMessage(Port, MessageChargeEnable, &data, 1);
}

// ---- Received records --------------------------------------------------------------------------

void MailboxReceive() {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) return;

    UCHAR* header = DriverState.RxHeader;
    UCHAR* data = DriverState.RxData;
    if (context->ControllerVariant == VARIANT_AA) {
        (void)ReadBlock(0, MAILBOX_AA_RX_HEADER, MAILBOX_HEADER_SIZE, header, MAILBOX_AA_RX_TARGET);
        if (header[1] >= 1 && header[1] <= MAILBOX_AA_RX_DATA_MAX) {
            (void)ReadBlock(0, MAILBOX_AA_RX_DATA, header[1], data, MAILBOX_AA_RX_TARGET);
        } else {
            if (header[1] != 0) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "MailboxReceive: record of %u bytes is longer than %u",
                            (ULONG)header[1], (ULONG)MAILBOX_AA_RX_DATA_MAX);
            }
            RtlZeroMemory(data, MAILBOX_AA_RX_DATA_MAX);
        }
        WriteRegister(0, MAILBOX_AA_RX_ACK, MAILBOX_RX_ACK_VALUE, MAILBOX_AA_RX_TARGET);
    } else if (context->ControllerVariant == VARIANT_AB) {
        (void)ReadBlock(0, MAILBOX_AB_RX_HEADER, MAILBOX_HEADER_SIZE, header, MAILBOX_AB_RX_TARGET);
        if (header[1] > MAILBOX_RX_DATA_SIZE) {
            // RxData holds 32 bytes: a longer record is not read at all.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "MailboxReceive: record of %u bytes is longer than %u",
                        (ULONG)header[1], (ULONG)MAILBOX_RX_DATA_SIZE);
            RtlZeroMemory(data, MAILBOX_RX_DATA_SIZE);
        } else if (header[1] != 0) {
            (void)ReadBlock(0, MAILBOX_AB_RX_DATA, header[1], data, MAILBOX_AB_RX_DATA_TARGET);
        }
        WriteRegister(0, MAILBOX_AB_RX_ACK, MAILBOX_RX_ACK_VALUE, MAILBOX_AB_RX_TARGET);
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "MailboxReceive: header %02x %02x %02x %02x",
                (ULONG)header[0], (ULONG)header[1], (ULONG)header[2], (ULONG)header[3]);
    DispatchResponse();
}

// ---- Commands ------------------------------------------------------------------------------------

void SendCommand() {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) return;
    const UCHAR* command = DriverState.Command;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "SendCommand: 0x%02x", (ULONG)command[0]);
    if (context->ControllerVariant == VARIANT_AA) {
        (void)WriteBlock(0, MAILBOX_AA_COMMAND, MAILBOX_COMMAND_SIZE, command, MAILBOX_AA_RX_TARGET);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "SendCommand: %02x %02x %02x %02x %02x %02x %02x %02x",
                    (ULONG)command[0], (ULONG)command[1], (ULONG)command[2], (ULONG)command[3], (ULONG)command[4],
                    (ULONG)command[5], (ULONG)command[6], (ULONG)command[7]);
        WriteRegister(0, MAILBOX_AA_TRIGGER, MAILBOX_TRIGGER_VALUE, MAILBOX_AA_RX_TARGET);
    } else if (context->ControllerVariant == VARIANT_AB) {
        (void)WriteBlock(0, MAILBOX_AB_COMMAND, MAILBOX_COMMAND_SIZE, command, MAILBOX_AB_RX_TARGET);
        WriteRegister(0, MAILBOX_AB_TRIGGER, MAILBOX_TRIGGER_VALUE, MAILBOX_AB_RX_TARGET);
    }
}

void SendCloseCommand() {
    if (GetCurrentContext() == nullptr) return;
    const UCHAR close[MAILBOX_COMMAND_SIZE] = {CommandClose, 0, COMMAND_CLOSE_PORT_BYTE, 0, 0, 0, 0, 0};
    RtlCopyMemory(DriverState.Command, close, sizeof(close));
    RtlZeroMemory(DriverState.RxData, MAILBOX_RX_DATA_SIZE);
    SendCommand();
    ReplyAwaited = 1;
}

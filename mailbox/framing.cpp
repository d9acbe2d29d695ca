#include "common/trace.h"
#include "mailbox/mailbox.h"

#include "framing.tmh"

PCSTR MailboxCommandName(UCHAR Code) {
    switch (Code) {
    case CommandNone: return "CommandNone";
// Each list entry becomes a case returning its name as text, so a new code needs no edit here; two
// entries of equal value would not compile.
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
    // Data may be null only when Length is 0. At the limit of 253 the length byte is 255; one more
    // would wrap it to 0, the value that marks the buffer as free.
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

    // The frame carries the port index itself, 0 or 1, whereas command byte 2 carries index + 1.
    const UCHAR portByte = Port & 1;
    const UCHAR lengthByte = (UCHAR)(Length + 2);
    // The checksum makes all bytes of the frame add up to 0 modulo 256. Enabling charge on port 1
    // gives 1 + 1 + 3 + 1 = 6, so the checksum byte is 0xFA.
    UCHAR sum = (UCHAR)(portByte + Type + lengthByte);
    for (UCHAR i = 0; i < Length; ++i) sum = (UCHAR)(sum + Data[i]);

    // The firmware clears the length byte when it has taken the previous message; a failed
    // read yields 0xFF and counts as busy.
    bool free = false;
    // Five polls, each failed one followed by 2 ms: a stuck buffer holds the caller for about 10
    // ms, then the frame is dropped without a retry.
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

// Lets only three types through. The result is 0 even when the frame was dropped;
// WriteMessageFrame is the one that tells.
UCHAR SendMessage(UCHAR Port, UCHAR Type, const UCHAR* Data, UCHAR Length) {
    if (Type == MessageChargeEnable || Type == MessageType02 || Type == MessageType10) {
        (void)WriteMessageFrame(Port, Type, Data, Length);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "SendMessage: type %u is not sent", (ULONG)Type);
    }
    return 0;
}

// Any nonzero Enable goes out as 1. ChargeEnableZero records what was asked, not what the firmware
// took: it is set before the send and stays if the frame is dropped. DecodeStatusRecord reads it
// to find a port that was told not to charge.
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

// A record is applied only as it was read: a header that could not be read is read once more
// at once; a record whose header still could not be read, whose data read failed, or whose
// announced length is past what the variant carries is acknowledged and dropped. It changes
// no port state and reports nothing; a command outstanding for it is left to the bounded wait.
void MailboxReceive() {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) return;

    UCHAR rxTarget;
    UCHAR headerRegister;
    UCHAR dataTarget;
    UCHAR dataRegister;
    UCHAR ackRegister;
    UCHAR lengthMax;
    if (context->ControllerVariant == VARIANT_AA) {
        rxTarget = MAILBOX_AA_RX_TARGET;
        headerRegister = MAILBOX_AA_RX_HEADER;
        dataTarget = MAILBOX_AA_RX_TARGET;
        dataRegister = MAILBOX_AA_RX_DATA;
        ackRegister = MAILBOX_AA_RX_ACK;
        lengthMax = MAILBOX_AA_RX_DATA_MAX;
    } else if (context->ControllerVariant == VARIANT_AB) {
        rxTarget = MAILBOX_AB_RX_TARGET;
        headerRegister = MAILBOX_AB_RX_HEADER;
        dataTarget = MAILBOX_AB_RX_DATA_TARGET;
        dataRegister = MAILBOX_AB_RX_DATA;
        ackRegister = MAILBOX_AB_RX_ACK;
        // RxData holds 32 bytes: a longer record is not read at all.
        lengthMax = MAILBOX_RX_DATA_SIZE;
    } else {
        // No receive registers: nothing was read, so nothing is dispatched.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "MailboxReceive: variant 0x%02x has no mailbox",
                    (ULONG)context->ControllerVariant);
        return;
    }

    UCHAR header[MAILBOX_HEADER_SIZE];
    bool apply = ReadBlock(0, headerRegister, MAILBOX_HEADER_SIZE, header, rxTarget) == MAILBOX_HEADER_SIZE;
    if (!apply) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CONTROLLER, "MailboxReceive: header read failed, read again");
        apply = ReadBlock(0, headerRegister, MAILBOX_HEADER_SIZE, header, rxTarget) == MAILBOX_HEADER_SIZE;
    }
    if (!apply) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "MailboxReceive: header read failed twice, record dropped");
    } else {
        for (UCHAR i = 0; i < MAILBOX_HEADER_SIZE; ++i) DriverState.RxHeader[i] = header[i];
        const UCHAR length = header[1];
        if (length > lengthMax) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER,
                        "MailboxReceive: record of %u bytes is longer than %u, dropped", (ULONG)length,
                        (ULONG)lengthMax);
            apply = false;
        } else if (length != 0) {
            if (ReadBlock(0, dataRegister, length, DriverState.RxData, dataTarget) != length) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER,
                            "MailboxReceive: data read of %u bytes failed, record dropped", (ULONG)length);
                apply = false;
            }
        } else if (context->ControllerVariant == VARIANT_AA) {
            RtlZeroMemory(DriverState.RxData, MAILBOX_AA_RX_DATA_MAX);
        }
    }
    WriteRegister(0, ackRegister, MAILBOX_RX_ACK_VALUE, rxTarget);

    if (!apply) return;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "MailboxReceive: header %02x %02x %02x %02x",
                (ULONG)header[0], (ULONG)header[1], (ULONG)header[2], (ULONG)header[3]);
    DispatchResponse();
}

// ---- Commands ------------------------------------------------------------------------------------

// A command whose buffer could not be written gets no trigger: the firmware would run the
// buffer's previous contents. A swap is then failed at once (SwapCommandNotWritten); any other
// command stays outstanding, and the bounded wait ends it like a lost reply. Every command
// written starts the bound for its reply.
void SendCommand() {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) return;
    const UCHAR* command = DriverState.Command;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "SendCommand: 0x%02x", (ULONG)command[0]);
    bool written;
    if (context->ControllerVariant == VARIANT_AA) {
        written = WriteBlock(0, MAILBOX_AA_COMMAND, MAILBOX_COMMAND_SIZE, command, MAILBOX_AA_RX_TARGET) ==
                  MAILBOX_COMMAND_SIZE;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "SendCommand: %02x %02x %02x %02x %02x %02x %02x %02x",
                    (ULONG)command[0], (ULONG)command[1], (ULONG)command[2], (ULONG)command[3], (ULONG)command[4],
                    (ULONG)command[5], (ULONG)command[6], (ULONG)command[7]);
        if (written) WriteRegister(0, MAILBOX_AA_TRIGGER, MAILBOX_TRIGGER_VALUE, MAILBOX_AA_RX_TARGET);
    } else if (context->ControllerVariant == VARIANT_AB) {
        written = WriteBlock(0, MAILBOX_AB_COMMAND, MAILBOX_COMMAND_SIZE, command, MAILBOX_AB_RX_TARGET) ==
                  MAILBOX_COMMAND_SIZE;
        if (written) WriteRegister(0, MAILBOX_AB_TRIGGER, MAILBOX_TRIGGER_VALUE, MAILBOX_AB_RX_TARGET);
    } else {
        // No command registers: nothing can be written, as if the buffer write had failed.
        written = false;
    }
    const UCHAR code = command[0];
    if (!written && (code == CommandDataRoleSwap || code == CommandPowerRoleSwap)) {
        const UCHAR port = (UCHAR)((command[2] & COMMAND_PORT_MASK) - 1);
        DriverState.Command[0] = CommandNone;
        SwapCommandNotWritten(port, code);
        return;
    }
    if (!written) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "SendCommand: 0x%02x not written, no trigger", (ULONG)code);
    }
    ReplyBoundStart();
}

void SendCloseCommand() {
    if (GetCurrentContext() == nullptr) return;
    const UCHAR close[MAILBOX_COMMAND_SIZE] = {CommandClose, 0, COMMAND_CLOSE_PORT_BYTE, 0, 0, 0, 0, 0};
    RtlCopyMemory(DriverState.Command, close, sizeof(close));
    RtlZeroMemory(DriverState.RxData, MAILBOX_RX_DATA_SIZE);
    SendCommand();
    ReplyAwaited = 1;
}

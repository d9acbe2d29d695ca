#include "chip/chip.h"
#include "common/trace.h"

#include "bringup.tmh"

// Offsets in the mailbox configuration block, in the order they are programmed. The three
// configuration bytes come first, then six registers set to 0xFF, the command trigger with
// the port group, and the two enable registers last.
static const UCHAR MailboxConfigOffsets[] = {0x19, 0x1A, 0x1B, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x10, 0x00, 0x01};

static void ProgramMailboxConfiguration(UCHAR Port, UCHAR Target, UCHAR Base) {
    UCHAR values[sizeof(MailboxConfigOffsets)];
    values[0] = DriverState.ConfigBytes[0];
    values[1] = DriverState.ConfigBytes[1];
    values[2] = DriverState.ConfigBytes[2];
    for (int i = 3; i < 9; ++i) values[i] = 0xFF;
    values[9] = (UCHAR)(((Port / 2) * 32) + 2);  // command trigger of the port's group
    values[10] = 0x20;
    values[11] = 0x01;

    for (ULONG i = 0; i < sizeof(MailboxConfigOffsets); ++i) {
        WriteRegister(Port, (UCHAR)(Base + MailboxConfigOffsets[i]), values[i], Target);
    }
}

void ControllerBringUp(UCHAR Port) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) {
        return;
    }

    // The firmware answers 0xFF until it is ready; a chip that does not answer at all also
    // reads 0xFF, so the wait is bounded by count and by the time its reads take, and then goes
    // on regardless. It runs in the interrupt routine with the chip lock held.
    UCHAR ready = READY_NOT_YET;
    const ULONGLONG waitStart = KeQueryInterruptTime();
    const ULONGLONG waitLimit = (ULONGLONG)READY_WAIT_LIMIT_MS * 10000;  // 100 ns units
    for (ULONG reads = 0; reads < READY_WAIT_READS; ++reads) {
        ready = ReadRegister(Port, REG_READY, TARGET_PORT0);
        if (ready != READY_NOT_YET) break;
        const ULONGLONG waited = KeQueryInterruptTime() - waitStart;
        if (waited >= waitLimit) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER,
                        "ControllerBringUp: port %u not ready after %u reads in %u ms; going on", (ULONG)Port,
                        reads + 1, (ULONG)(waited / 10000));
            break;
        }
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "ControllerBringUp: port %u ready 0x%02x", (ULONG)Port,
                (ULONG)ready);

    UCHAR info = ReadRegister(Port, REG_FIRMWARE_INFO, TARGET_PORT0);
    context->ControllerVariant = ReadRegister(Port, REG_VARIANT, TARGET_ALERT);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "ControllerBringUp: port %u info 0x%02x variant 0x%02x",
                (ULONG)Port, (ULONG)info, (ULONG)context->ControllerVariant);

    // The variant decides where the firmware's mailbox block lives; an unknown variant leaves
    // the mailbox unconfigured.
    if (context->ControllerVariant == VARIANT_AA) {
        ProgramMailboxConfiguration(Port, MAILBOX_AA_TARGET, MAILBOX_AA_BASE);
    } else if (context->ControllerVariant == VARIANT_AB) {
        ProgramMailboxConfiguration(Port, MAILBOX_AB_TARGET, MAILBOX_AB_BASE);
    }

    context->Port[0].PortMode = ReadRegister(Port, REG_MODE, TARGET_PORT0);
    context->Port[1].PortMode = ReadRegister(Port, REG_MODE, TARGET_PORT1);
}

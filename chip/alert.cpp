#include "chip/chip.h"
#include "mailbox/mailbox.h"
#include "common/debug.h"
#include "common/trace.h"

#include "alert.tmh"

// The chip's interrupt is serviced at passive level because every alert is handled with
// synchronous I2C transfers, which wait. There is no deferred stage: the whole dispatch runs
// inside the service routine.
_Use_decl_annotations_
BOOLEAN EvtInterruptIsrPassive(WDFINTERRUPT Interrupt, ULONG MessageID) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PORTS, "EvtInterruptIsrPassive: message %u", MessageID);

    WDFDEVICE device = WdfInterruptGetDevice(Interrupt);
    PDEVICE_CONTEXT context = device != nullptr ? WdfObjectGetTypedContext(device, DEVICE_CONTEXT) : nullptr;
    if (context == nullptr) {
        return FALSE;
    }

    // The framework holds the interrupt lock around this routine; the chip lock comes second.
    ChipLockAcquire();
    DispatchAlerts(0);
    ChipLockRelease();
    return TRUE;
}

// Handles the alerts that are pending when the device enters D0.
_Use_decl_annotations_
void EvtWorkItemD0(WDFWORKITEM WorkItem) {
    // Give the controller time to settle after power-up; the chip lock is not held while
    // waiting, so interrupts are serviced meanwhile.
    DelayMilliseconds(100);

    PWORKITEM_CONTEXT workContext = WdfObjectGetTypedContext(WorkItem, WORKITEM_CONTEXT);
    if (workContext != nullptr && workContext->Device != nullptr) {
        (void)WdfObjectGetTypedContext(workContext->Device, DEVICE_CONTEXT);
    }

    ChipLockAcquire();
    DispatchAlertsAtStart(0);
    MailboxEnterD0();
    ChipLockRelease();
}

// Runs the handlers of one alert value in the order the bits are handled. Returns nothing;
// each handler reports through its own traces and LinkError.
static void HandleAlertBits(UCHAR Port, UCHAR Alert, bool HonourHoldPowerDown) {
    if (Alert & ALERT_POWER_ON) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "port %u: controller powered on", (ULONG)Port);
        DebugText("port=%d,power on.\r\n", (int)Port);
        ControllerBringUp(Port);
    }

    // A port whose status shows a power role is still in use: it holds off the power-down reset.
    bool portActive = false;
    if (Alert & ALERT_PORT0_STATUS) {
        if (PortStatusChange(0) & (STATUS_POWER_SOURCE | STATUS_POWER_SINK)) portActive = true;
    }
    if (Alert & ALERT_PORT1_STATUS) {
        if (PortStatusChange(1) & (STATUS_POWER_SOURCE | STATUS_POWER_SINK)) portActive = true;
    }

    if (Alert & ALERT_MAILBOX) {
        MailboxReceive();
    }

    if (Alert & ALERT_POWER_DOWN) {
        if (HonourHoldPowerDown && GetHoldPowerDown() != 0) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "port %u: power down held off by the debug switch",
                        (ULONG)Port);
            return;
        }
        DebugText("port=%d, power down.\r\n", (int)Port);
        if (!portActive) {
            PowerDownReset();
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "port %u: power-down reset done", (ULONG)Port);
        }
    }
}

// An alert register that reads 0xFF carries the reserved bits with the rest: the chip is not
// in a state whose bits can be trusted, so none is acted on. It is still written back, because
// on a level-triggered line an unacknowledged alert would run the service routine for ever.
static void AcknowledgeAllOnes(const char* Entry, UCHAR Port) {
    WriteRegister(Port, REG_ALERT, 0xFF, TARGET_ALERT);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "%s: port %u alert 0xFF acknowledged, not handled", Entry,
                (ULONG)Port);
}

void DispatchAlerts(UCHAR Port) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchAlerts: port %u has no device", (ULONG)Port);
        return;
    }

    UCHAR alert = ReadRegister(Port, REG_ALERT, TARGET_ALERT);
    // A failed read yields 0xFF, which is also a register value: LinkError tells them apart.
    if (Port < PORT_COUNT && context->Port[Port].LinkError) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchAlerts: port %u alert read failed", (ULONG)Port);
        return;
    }
    if (alert == 0x00) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchAlerts: port %u no alert pending", (ULONG)Port);
        return;
    }
    if (alert == 0xFF) {
        AcknowledgeAllOnes("DispatchAlerts", Port);
        return;
    }

    // Writing the value back clears exactly the bits handled below (the register is
    // write-one-to-clear), before the handlers run, so that a new event raised meanwhile
    // sets its bit again and asserts the line.
    WriteRegister(Port, REG_ALERT, alert, TARGET_ALERT);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchAlerts: port %u alert 0x%02x", (ULONG)Port,
                (ULONG)alert);
    DebugText("port=%d alert1 = 0x%x\r\n", (int)Port, (ULONG)alert);

    HandleAlertBits(Port, alert, true);
}

// The D0 work item's variant: it runs once at D0 entry, takes a failed read for "no alert"
// and never holds off the power-down reset.
void DispatchAlertsAtStart(UCHAR Port) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchAlertsAtStart: port %u", (ULONG)Port);
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchAlertsAtStart: port %u has no device",
                    (ULONG)Port);
        return;
    }

    UCHAR alert = ReadRegister(Port, REG_ALERT, TARGET_ALERT);
    bool readFailed = Port < PORT_COUNT && context->Port[Port].LinkError;
    if (alert == 0x00 || (alert == 0xFF && readFailed)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchAlertsAtStart: port %u no alert pending",
                    (ULONG)Port);
        return;
    }
    if (alert == 0xFF) {
        AcknowledgeAllOnes("DispatchAlertsAtStart", Port);
        return;
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "DispatchAlertsAtStart: port %u alert 0x%02x", (ULONG)Port,
                (ULONG)alert);
    WriteRegister(Port, REG_ALERT, alert, TARGET_ALERT);

    HandleAlertBits(Port, alert, false);
}

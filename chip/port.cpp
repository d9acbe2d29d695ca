#include "chip/chip.h"
#include "common/trace.h"
#include "mailbox/mailbox.h"
#include "ucm/connector.h"

#include "port.tmh"

UCHAR PortStatusChange(UCHAR Port) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) {
        return 0;
    }
    PCONNECTOR_RECORD record = ConnectorFromPort(context, Port);
    if (record == nullptr) {
        return 0;
    }
    PPORT_CONTEXT port = &context->Port[Port];

    UCHAR status = ReadRegister(0, REG_STATUS, Port);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "PortStatusChange: port %u status 0x%02x", (ULONG)Port,
                (ULONG)status);
    // A failed read yields 0xFF, which would pass for every status bit at once. Leave the port
    // as it was and answer 0xFF, so that the dispatcher counts the port as active and does not
    // reset a controller whose state it cannot see.
    if (context->Port[0].LinkError) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "PortStatusChange: port %u status read failed", (ULONG)Port);
        return 0xFF;
    }

    const BOOLEAN wasSinking = port->Attached && port->PowerRole == 0;
    // With both role bits set the source report goes first and the port ends as sink.
    // While a power-role swap's outcome is owed, only a changed role is reported.
    if (status & STATUS_POWER_SOURCE) {
        port->PowerRole = 1;
        if (port->Attached) ReportRoleFound(record, Port, CommandPowerRoleSwap, 1);
    }
    if (status & STATUS_POWER_SINK) {
        port->PowerRole = 0;
        if (port->Attached) ReportRoleFound(record, Port, CommandPowerRoleSwap, 0);
    }
    ChargingHandOver(Port, wasSinking);

    if (status & STATUS_POWER_FIGURES) {
        port->ChargeVoltage = ReadRegister(0, REG_CHARGE_VOLTAGE, (UCHAR)(TARGET_POWER0 + Port));
        bool figuresFailed = context->Port[0].LinkError != 0;
        port->ChargeCurrent = ReadRegister(0, REG_CHARGE_CURRENT, (UCHAR)(TARGET_POWER0 + Port));
        figuresFailed = figuresFailed || context->Port[0].LinkError != 0;
        if (figuresFailed) {
            // A failed read gives 0xFF, which would make this the largest power figure there is
            // and win the charging choice for a port whose figures nobody knows. Unknown is 0.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONTROLLER, "PortStatusChange: port %u power figures unknown",
                        (ULONG)Port);
            port->ChargeVoltage = 0;
            port->ChargeCurrent = 0;
        }
        port->ChargePower = (ULONG)port->ChargeVoltage * port->ChargeCurrent / 100;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "PortStatusChange: port %u voltage %u", (ULONG)Port,
                    (ULONG)port->ChargeVoltage);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "PortStatusChange: port %u current %u", (ULONG)Port,
                    (ULONG)port->ChargeCurrent);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "PortStatusChange: port %u power %u", (ULONG)Port,
                    port->ChargePower);
    }
    return status;
}

void PowerDownReset() {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context != nullptr) {
        for (UCHAR p = 0; p < PORT_COUNT; ++p) {
            PPORT_CONTEXT port = &context->Port[p];
            // Reported whether or not the port is attached: the controller is gone either way.
            TypeCAttachDetach(0, ConnectorFromPort(context, p), 0, 0, 0);

            // Bit 0 is tested first, so a mode byte of 0xFF (a failed read) presents as source.
            if (port->PortMode & MODE_SOURCE_ONLY) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "PowerDownReset: port %u source only", (ULONG)p);
                WriteRegister(0, REG_ROLE_CONTROL, ROLE_CONTROL_SOURCE, p);
            } else if (port->PortMode & MODE_SINK_ONLY) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "PowerDownReset: port %u sink only", (ULONG)p);
                WriteRegister(0, REG_ROLE_CONTROL, ROLE_CONTROL_SINK, p);
            } else {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "PowerDownReset: port %u dual role", (ULONG)p);
                WriteRegister(0, REG_ROLE_CONTROL, ROLE_CONTROL_DRP, p);
                WriteRegister(0, REG_COMMAND, COMMAND_LOOK4CONNECTION, p);
            }
            WriteRegister(0, REG_COMMAND, COMMAND_I2CIDLE, p);
            PortStateReset(port);
        }
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "PowerDownReset: done");
}

// Clears what belongs to one connection. The roles, the charging state and the contract flag
// describe the port rather than the connection and survive; LinkError belongs to the register
// operations; the handles belong to the device.
void PortStateReset(PPORT_CONTEXT Port) {
    if (Port == nullptr) {
        return;
    }
    Port->Rdo = 0;
    for (ULONG& pdo : Port->SourcePdos) pdo = 0;
    Port->SourcePdoCount = 0;
    Port->SourceCapsReported = 0;
    for (ULONG& pdo : Port->PartnerPdos) pdo = 0;
    Port->PartnerPdoCount = 0;
    Port->PartnerCapsReported = 0;
    Port->Attached = 0;
    Port->ChargeVoltage = 0;
    Port->ChargeCurrent = 0;
    Port->ChargePower = 0;
    Port->PdNegotiationFailed = 0;
    Port->ContractReported = 0;
    Port->StatusReserved = 0;
    Port->ChargeEnableZero = 0;
    Port->PortMode = PORT_MODE_DEFAULT;
}

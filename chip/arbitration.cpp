#include "chip/chip.h"
#include "common/trace.h"
#include "mailbox/mailbox.h"

#include "arbitration.tmh"

static bool Sinking(const PORT_CONTEXT& Port) { return Port.Attached && Port.PowerRole == 0; }

// With both ports sinking, the machine charges from one only: the one whose source offers
// the most power. The others are told first, so that two ports never charge at once.
void ChargingArbitration() {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr) return;

    UCHAR sinking = 0;
    for (const PORT_CONTEXT& port : context->Port) {
        if (Sinking(port)) ++sinking;
    }
    if (sinking < 2) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "ChargingArbitration: %u port(s) sinking, nothing to choose",
                    (ULONG)sinking);
        return;
    }

    UCHAR chosen = 0;
    ULONG best = 0;
    bool found = false;
    for (UCHAR p = 0; p < PORT_COUNT; ++p) {
        // Strictly greater: equal figures keep the lower port, and a port without figures is
        // never chosen here.
        if (Sinking(context->Port[p]) && context->Port[p].ChargePower > best) {
            chosen = p;
            best = context->Port[p].ChargePower;
            found = true;
        }
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "ChargingArbitration: chose port %u, power %u, found %u",
                (ULONG)chosen, best, (ULONG)found);

    for (UCHAR p = 0; p < PORT_COUNT; ++p) {
        if (Sinking(context->Port[p]) && p != chosen) SendChargeEnable(p, 0);
    }
    if (found && Sinking(context->Port[chosen])) SendChargeEnable(chosen, 1);
}

// The arbitration runs only at a fresh attach. When the chosen charger stops sinking (it was
// unplugged, or its port swapped to source), the other port, told not to charge, would stay
// disabled while its charger is still plugged in: it is told to charge.
void ChargingHandOver(UCHAR Port, BOOLEAN WasSinking) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr || Port >= PORT_COUNT) return;
    const UCHAR otherIndex = (UCHAR)(Port ^ 1);
    const PORT_CONTEXT& other = context->Port[otherIndex];
    if (WasSinking && !Sinking(context->Port[Port]) && Sinking(other) && other.ChargeEnableZero) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONTROLLER, "ChargingHandOver: port %u stopped sinking, charge from port %u",
                    (ULONG)Port, (ULONG)otherIndex);
        SendChargeEnable(otherIndex, 1);
    }
}

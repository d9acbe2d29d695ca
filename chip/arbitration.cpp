#include "chip/chip.h"
#include "common/trace.h"
#include "mailbox/mailbox.h"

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

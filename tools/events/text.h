// The pieces the events' forms share: printf-style text, the 0x%08X form and a transfer's
// timeline text (an event built whole and a flat one read the same).
#pragma once

#include <cstdio>
#include <string>

#include "tools/events/events.h"

namespace pdcsim::text {

inline std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

inline std::string Hex8(ULONG value) { return Format("0x%08X", static_cast<unsigned>(value)); }

// The timeline text of a transfer: "t2@0x22 read  0x68 ALERT        [04] port0-status".
void AppendTransferSummary(std::string& out, const sim::Transfer& transfer, uint8_t address);

}  // namespace pdcsim::text

// The chip's registers (set without an alert) and the chip's own events (which raise alert bits).
#include "tools/scenario/forms.h"

namespace pdcsim::lang {

namespace {

// Serves both "chip variant" and "alert". After a bad argument Byte returns 0, which is still
// pushed; the error kept in args is what marks the command as failed.
void ParseOneByte(Args& args, Command& command) {
    command.Numbers.push_back(args.Byte("B"));
    args.End();
}

// The count may use the full 32 bits, unlike the byte arguments around it.
void ParseReadyAfter(Args& args, Command& command) {
    command.Numbers.push_back(args.Number("N", 0xFFFFFFFF));
    args.End();
}

// Shared by "chip mode" and "chip status": Numbers[0] is the port and Numbers[1] the byte.
void ParsePortByte(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    command.Numbers.push_back(args.Byte("B"));
    args.End();
}

// The order of the pushes is the layout of Numbers: "chip power 0 50 60" gives 0, 50, 60. Both
// figures are raw register bytes, so 256 is refused.
void ParseChipPower(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    command.Numbers.push_back(args.Byte("VOLTAGE"));
    command.Numbers.push_back(args.Byte("CURRENT"));
    args.End();
}

}  // namespace

// Built on the first call and kept for the life of the program, so callers may hold on to the
// reference. Each row gives the command's words, its usage, its help text, an example and its
// parser.
const Section& ChipCommands() {
    static const Section section =
        {"Chip registers (no alert; any time)",
         {
             {"chip variant", "chip variant B", "The firmware variant register (0xAA or 0xAB; other values too).",
              "chip variant 0xAB", ParseOneByte},
             {"chip ready-after", "chip ready-after N",
              "The ready register answers 0xFF to N reads after each power-on.", "chip ready-after 3", ParseReadyAfter},
             {"chip mode", "chip mode PORT B", "The port's mode byte (bit 0 source only, bit 1 sink only).",
              "chip mode 1 0x02", ParsePortByte},
             {"chip status", "chip status PORT B",
              "The port's status register (bit 0 source, bit 1 sink, bit 5 power figures to read).",
              "chip status 0 0x22", ParsePortByte},
             {"chip power", "chip power PORT VOLTAGE CURRENT", "The port's power registers 0xF3 and 0xF5.",
              "chip power 0 50 60", ParseChipPower},
         }};
    return section;
}

// Here "alert" reuses the one-byte parser, and the two power commands refuse arguments through
// ParseNothing.
const Section& ChipEventCommands() {
    static const Section section =
        {"Chip events (raise alert bits, then run until idle)",
         {
             {"power-on", "power-on", "The chip powers on: the firmware restarts, alert bit 1.", "power-on",
              ParseNothing},
             {"power-down", "power-down", "The chip powers down: alert bit 0.", "power-down", ParseNothing},
             {"alert", "alert B", "Raises raw alert bits.", "alert 0x10", ParseOneByte},
         }};
    return section;
}

}  // namespace pdcsim::lang

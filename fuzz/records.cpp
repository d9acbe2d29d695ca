// Firmware records of any header, any length and any order, with alerts and world events in
// between, against the driver on the simulated chip of either variant.
#include <string>

#include "fuzz/harness.h"

namespace {

// Scenario picks an entry modulo 10, so a new kind is not reached until that number grows too.
constexpr const char* kKinds[] = {"pd-source", "typec-source", "pd-sink", "typec-sink", "drp",
                                  "swap-reject", "swap-ignore", "many-pdos", "long-record", "bad-status"};

std::string Scenario(pdcfuzz::Bytes& in) {
    using pdcfuzz::Bytes;
    const uint8_t variant = in.Byte();
    std::string text = std::string("chip variant ") + (variant & 1 ? "0xAB" : "0xAA") + "\nstart\npower-on\n";
    int ops = 0;
    while (!in.Empty() && ops++ < 64) {
        // Both bytes are read before the switch, so each operation uses up at least two bytes of
        // input.
        const uint8_t op = in.Byte();
        const uint8_t arg = in.Byte();
        switch (op % 8) {
        case 0: {
            std::string record = "record";
            record += " " + Bytes::Num(arg);
            // The header has four values, arg and three more, and reads zeros past the end of
            // input. The payload adds 0 to 39 bytes and stops when input runs out, so a record
            // holds 4 to 43 bytes.
            for (int i = 0; i < 3; ++i) record += " " + Bytes::Num(in.Byte());
            const size_t length = in.Byte() % 40;
            for (size_t i = 0; i < length && !in.Empty(); ++i) record += " " + Bytes::Num(in.Byte());
            text += record + "\n";
            break;
        }
        case 1: text += "alert " + Bytes::Num(arg) + "\n"; break;
        // Bit 0 is the port and the bits above it the kind: arg 5 attaches pd-sink (index 2) to
        // port 1.
        case 2: text += "attach " + std::to_string(arg & 1) + " " + kKinds[(arg >> 1) % 10] + "\n"; break;
        case 3: text += "detach " + std::to_string(arg & 1) + "\n"; break;
        case 4: text += "wait " + std::to_string(arg % 50) + "\n"; break;
        case 5: text += "fw port-event " + std::to_string(arg & 1) + "\n"; break;
        // An arg of 0x0B has bit 1 set, so it gives "ucm power-role 1 2": port 1, then 0x0B >> 2 =
        // 2.
        case 6:
            text += std::string(arg & 2 ? "ucm power-role " : "ucm data-role ") + std::to_string(arg & 1) + " " +
                    std::to_string((arg >> 2) % 4) + "\n";
            break;
        // An odd arg powers on again; otherwise bit 1 decides, so 2 gives "fw manual on" and 0
        // gives "fw manual off".
        case 7: text += arg & 1 ? "power-on\n" : "fw manual " + std::string(arg & 2 ? "on" : "off") + "\n"; break;
        }
    }
    return text + "stop\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pdcfuzz::Bytes in(data, size);
    return pdcfuzz::RunScenarioText(Scenario(in));
}

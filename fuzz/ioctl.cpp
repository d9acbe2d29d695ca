// Private I/O-control requests: any code (mostly the device's own, with their neighbours), any
// input bytes, any output size, from an administrator or an unprivileged caller, also while
// the device is suspended.
#include <string>

#include "fuzz/harness.h"

namespace {

constexpr uint32_t kCodes[] = {0xA0002808, 0xA000280C, 0xA0002818, 0xA000281C, 0xA0002804, 0xA0002800};

std::string Scenario(pdcfuzz::Bytes& in) {
    using pdcfuzz::Bytes;
    std::string text = "start\npower-on\nattach 1 pd-source\n";
    int ops = 0;
    while (!in.Empty() && ops++ < 32) {
        const uint8_t shape = in.Byte();
        if ((shape & 0x0F) == 0x0F) {
            text += shape & 0x10 ? "suspend\n" : "resume\n";
            continue;
        }
        uint32_t code = kCodes[shape % 6];
        if (shape & 0x20) code = in.Word();
        else if (shape & 0x10) code ^= static_cast<uint32_t>(in.Byte()) << (in.Byte() % 4 * 8);
        std::string input = in.Hex(in.Byte() % 300);
        const uint32_t output = (static_cast<uint32_t>(in.Byte()) | static_cast<uint32_t>(in.Byte()) << 8) % 1100;
        text += std::string("ioctl ") + (shape & 0x40 ? "as-user " : "") + "raw " + Bytes::Num(code) + " " +
                (input.empty() ? "-" : input) + " " + std::to_string(output) + "\n";
    }
    return text + "stop\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pdcfuzz::Bytes in(data, size);
    return pdcfuzz::RunScenarioText(Scenario(in));
}

// Resource lists of the start: any kinds of descriptors in any order and number, with their
// own connection IDs and interrupt vectors.
#include <string>

#include "fuzz/harness.h"

namespace {

std::string Scenario(pdcfuzz::Bytes& in) {
    using pdcfuzz::Bytes;
    std::string list;
    int items = 0;
    while (!in.Empty() && items++ < 24) {
        const uint8_t kind = in.Byte();
        std::string item;
        switch (kind % 7) {
        case 0: item = "i2c"; break;
        case 1: item = "spi"; break;
        case 2: item = "uart"; break;
        case 3: item = "gpio"; break;
        case 4: item = "connection:" + std::to_string(in.Byte()) + ":" + std::to_string(in.Byte()); break;
        case 5: item = "interrupt"; break;
        case 6: item = "i2c"; break;
        }
        if (kind & 0x10) item += ":" + Bytes::Num(kind % 7 == 5 ? in.Byte() : 0x100 + in.Byte() % 12);
        if (kind & 0x80) item += "*" + std::to_string(in.Byte() % 10 + 1);
        list += " " + item;
    }
    if (list.empty()) list = " none";
    return "resources" + list + "\nstart\npower-on\nattach 0 pd-source\nstop\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pdcfuzz::Bytes in(data, size);
    return pdcfuzz::RunScenarioText(Scenario(in), true);
}

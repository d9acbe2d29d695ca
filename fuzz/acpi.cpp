// Answers of the ACPI namespace: the enumeration of the children (raw bytes and status, or one
// of the canned wrong answers) and each child's _PLD buffer and its wrapping.
#include <string>

#include "fuzz/harness.h"

namespace {

// Scenario takes the index modulo 6, so the list and that number have to change together.
constexpr const char* kAnswers[] = {"normal", "needed-not-larger", "needed-zero", "overflow-wrong-signature",
                                    "success-wrong-signature", "zero-children"};

std::string Scenario(pdcfuzz::Bytes& in) {
    using pdcfuzz::Bytes;
    std::string text;
    const uint8_t mode = in.Byte();
    // A first byte divisible by 3 selects the raw form. There bit 7 forces status 0 without
    // reading a word: 0x81 (129) succeeds, while 0x03 takes its status from the next four bytes.
    if (mode % 3 == 0) {
        const uint32_t status = mode & 0x80 ? 0 : in.Word();
        const size_t length = in.Byte() % 160;
        std::string hex = in.Hex(length);
        text += "acpi raw-answer " + (hex.empty() ? std::string("00") : hex) + " status=" + Bytes::Num(status) + "\n";
    } else {
        if (mode % 3 == 2) text += "acpi clear\n";
        int children = 0;
        // The counter is already raised inside the loop, so the names run from C1 to at most C8.
        while (!in.Empty() && children++ < 8) {
            // Each bit of shape adds its field independently, so contradictory mixes such as pld
            // together with no-pld can occur.
            const uint8_t shape = in.Byte();
            std::string child = "acpi child \\_SB.I2C1.TPC0.C" + std::to_string(children);
            child += " flags=" + Bytes::Num(in.Byte() % 4);
            child += " token=" + Bytes::Num(in.Byte());
            child += " position=" + Bytes::Num(in.Byte());
            if (shape & 0x01) {
                std::string pld = in.Hex(in.Byte() % 40);
                if (!pld.empty()) child += " pld=" + pld;
            }
            if (shape & 0x02) child += " pld-length=" + Bytes::Num(in.Byte() % 64);
            if (shape & 0x04) child += " pld-signature=" + Bytes::Num(in.Word());
            if (shape & 0x08) child += " pld-count=" + Bytes::Num(in.Byte() % 4);
            if (shape & 0x10) child += " pld-type=" + Bytes::Num(in.Byte() % 4);
            if (shape & 0x20) child += " name-length=" + std::to_string(in.Byte() % 80 + 1);
            if (shape & 0x40) child += " no-pld";
            // The top two bits mark an error status, so the evaluation fails whatever the byte:
            // 0x34 gives 0xC0000034.
            if (shape & 0x80) child += " eval-status=" + Bytes::Num(0xC0000000u | in.Byte());
            text += child + "\n";
        }
        // A mode of 7 skips the clear (7 % 3 is 1) and picks index 7 / 3 % 6 = 2, needed-zero.
        text += std::string("acpi answer ") + kAnswers[mode / 3 % 6] + "\n";
    }
    return text + "start\npower-on\nattach 1 pd-source\nstop\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pdcfuzz::Bytes in(data, size);
    return pdcfuzz::RunScenarioText(Scenario(in));
}

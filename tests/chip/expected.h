// Expected bus traffic of the controller sequences, in the compact form of the fixture's
// Bus(): shared by the dispatcher, bring-up and port tests.
#pragma once

#include <string>
#include <vector>

namespace pdctest {

using Lines = std::vector<std::string>;

inline Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Bring-up against a chip that is ready at once, with firmware info 0x01, the given variant
// and both mode registers read back as mode0/mode1.
inline Lines BringUpBus(const char* variant, const char* mode0 = "04", const char* mode1 = "04") {
    Lines lines = {"t0 R F9 [00]", "t0 R FA [01]", std::string("t2 R 95 [") + variant + "]"};
    const std::string v = variant;
    if (v == "AA") {
        for (const char* r : {"D9", "DA", "DB", "D3", "D4", "D5", "D6", "D7", "D8"})
            lines.push_back(std::string("t3 W ") + r + " [FF]");
        lines.insert(lines.end(), {"t3 W D0 [02]", "t3 W C0 [20]", "t3 W C1 [01]"});
    } else if (v == "AB") {
        for (const char* r : {"19", "1A", "1B", "13", "14", "15", "16", "17", "18"})
            lines.push_back(std::string("t7 W ") + r + " [FF]");
        lines.insert(lines.end(), {"t7 W 10 [02]", "t7 W 00 [20]", "t7 W 01 [01]"});
    }
    lines.push_back(std::string("t0 R FD [") + mode0 + "]");
    lines.push_back(std::string("t1 R FD [") + mode1 + "]");
    return lines;
}

// The power-down reset's register writes of one port for its mode byte.
inline Lines ResetPortBus(int port, unsigned mode) {
    const std::string t = "t" + std::to_string(port);
    if (mode & 0x01) return {t + " W 1A [05]", t + " W 23 [FF]"};
    if (mode & 0x02) return {t + " W 1A [0A]", t + " W 23 [FF]"};
    return {t + " W 1A [4A]", t + " W 23 [99]", t + " W 23 [FF]"};
}

inline Lines PowerDownBus(unsigned mode0 = 4, unsigned mode1 = 4) {
    return Concat({ResetPortBus(0, mode0), ResetPortBus(1, mode1)});
}

inline const char* kDetach0 = "UcmConnectorTypeCDetach id=0x100";
inline const char* kDetach1 = "UcmConnectorTypeCDetach id=0x101";
inline const char* kDetachText = "TypeCAttachDetach, Success!\r\n";

}  // namespace pdctest

// What the fuzzers share: a reader over the input bytes and a run of the scenario the bytes
// describe against the driver on the simulated chip. Each fuzzer turns its input into a
// scenario text, so that a finding is also a scenario file that replays it (`pdcsim run`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pdcfuzz {

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    size_t Left() const { return size_ - pos_; }
    // The next byte, or 0 past the end.
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t Word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // Up to n bytes as hex without separators ("" when none are left).
    std::string Hex(size_t n) {
        std::string out;
        for (size_t i = 0; i < n && !Empty(); ++i) out += HexByte(Byte());
        return out;
    }
    static std::string HexByte(uint8_t b) {
        char text[3];
        std::snprintf(text, sizeof text, "%02x", b);
        return text;
    }
    static std::string Num(uint64_t v) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Parses and runs the scenario (its timeline discarded). A scenario the parser refuses is no
// input worth keeping (returns -1). A run that does not end cleanly (a verifier finding, a
// driver that never goes idle) prints the scenario and aborts: that is the finding.
// allowStorm: an interrupt storm that the stand-in reports and masks is an outcome, not a
// finding (a resource list that maps the alert register's target onto another target of the
// chip leaves the line asserted whatever the driver reads; the driver cannot tell).
int RunScenarioText(const std::string& text, bool allowStorm = false);

}  // namespace pdcfuzz

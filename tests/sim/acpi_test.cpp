// The simulated ACPI namespace: the exact enumeration and evaluation buffers, the overflow
// answers and their scenario variants, input checks, failures, and the bus interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/acpi.h"
#include "sim/acpi.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using sim::AcpiNamespace;
using sim::EnumAnswer;

using rttest::Hex;
// Overload beside the pointer and length version that the using declaration brings in, so the
// two-argument call inside resolves to that one and doesn't recurse.
std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

// Builds the expected hex for a run of equal bytes: Repeat("5a", 16) gives the 32 digits of
// sixteen 0x5A bytes.
std::string Repeat(const char* hex, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += hex;
    return out;
}

// Hex of the characters alone, without a terminating zero; EntryHex appends the "00" itself.
std::string HexOf(const std::string& text) { return Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

// Reads four bytes in the machine's own byte order. The copy avoids an unaligned access, but
// nothing checks the range, so the caller must make sure that at + 4 does not pass the end.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

const char* const kCon0PldName = "\\_SB.I2C1.TPC0.CON0._PLD";

// The defaults form a request the namespace accepts, so a test can spoil one field and leave the
// others good. Signature, flags and name length fill bytes 0 to 11; the last four bytes stay zero.
std::vector<uint8_t> EnumInput(uint32_t signature = ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE, uint32_t flags = 1,
                               uint32_t nameLength = 0) {
    std::vector<uint8_t> input(16, 0);
    std::memcpy(&input[0], &signature, 4);
    std::memcpy(&input[4], &flags, 4);
    std::memcpy(&input[8], &nameLength, 4);
    return input;
}

// The name field takes bytes 4 to 259. The zero fill terminates a shorter name, while one of 256
// characters fills the field and leaves no terminator, which NameWithoutZero relies on.
std::vector<uint8_t> EvalInput(const std::string& method, uint32_t signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX,
                               size_t size = 260) {
    std::vector<uint8_t> input(260, 0);
    std::memcpy(&input[0], &signature, 4);
    std::memcpy(&input[4], method.data(), std::min<size_t>(method.size(), 256));
    // Resizing comes last, so that the copies above work on the full 260 bytes; a size of 259 then
    // cuts off just the last byte of the name field.
    input.resize(size);
    return input;
}

// What one Ioctl call left behind. Enumerate and Evaluate fill it with markers first, so a test
// can tell a value that was written from one that was left alone.
struct Answer {
    NTSTATUS Status;
    ULONG_PTR Information;
    std::vector<uint8_t> Output;
};

// Sends the enumeration on the device path (Internal false). The 0xCC fill shows how far the
// answer was written, and 0xDEAD in Information shows whether it was set at all.
Answer Enumerate(AcpiNamespace& acpi, size_t outputSize, const std::vector<uint8_t>& input = EnumInput()) {
    Answer a{0, 0xDEAD, std::vector<uint8_t>(outputSize, 0xCC)};
    a.Status = acpi.Ioctl(IOCTL_ACPI_ENUM_CHILDREN, false, input, a.Output, &a.Information);
    return a;
}

// Sends the evaluation on the internal path, which this code needs. The output starts as zeros
// rather than 0xCC, so bytes behind the answer are expected to read as zero.
Answer Evaluate(AcpiNamespace& acpi, const std::string& method, size_t outputSize = 1036) {
    Answer a{0, 0xDEAD, std::vector<uint8_t>(outputSize, 0)};
    a.Status = acpi.Ioctl(IOCTL_ACPI_EVAL_METHOD_EX, true, EvalInput(method), a.Output, &a.Information);
    return a;
}

// Flags, name length and name of one entry as they appear on the wire.
std::string EntryHex(const char* flags, const char* length, const std::string& name) {
    // The length is given as wire hex and counts the terminating zero: "\_SB.I2C1.TPC0" has 14
    // characters, so its length is 15, written "0f000000".
    return std::string(flags) + length + HexOf(name) + "00";
}

TEST(AcpiNamespaceTest, DefaultEnumerationBytes) {
    AcpiNamespace acpi;
    Answer a = Enumerate(acpi, 200);
    ASSERT_EQ(a.Status, STATUS_SUCCESS);
    // 8 bytes of header, 8 + 15 for the device node and twice 8 + 20 for the connectors: 8 + 23 +
    // 56 = 87.
    ASSERT_EQ(a.Information, 87u);
    // The device node has objects of its own, like its children.
    EXPECT_EQ(Hex(a.Output.data(), 87), "41656947" "03000000" +
                                            EntryHex("01000000", "0f000000", "\\_SB.I2C1.TPC0") +
                                            EntryHex("01000000", "14000000", "\\_SB.I2C1.TPC0.CON0") +
                                            EntryHex("01000000", "14000000", "\\_SB.I2C1.TPC0.CON1"));
    EXPECT_EQ(a.Output[87], 0xCC) << "nothing written past the answer";
}

// The flags choose the levels: the immediate children of the device node, or every level. A
// child whose parent object is another child lies a level deeper.
struct LevelCase {
    const char* Name;
    ULONG Flags;
    std::vector<std::string> Listed;
};

class AcpiEnumLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(AcpiEnumLevelTest, ListsTheLevelsAsked) {
    const LevelCase& c = GetParam();
    AcpiNamespace acpi;
    acpi.AddEntry("\\_SB.I2C1.TPC0.CON0.SUB0", 0);
    acpi.AddEntry("\\_SB.I2C1.TPC0.CON0.SUB0.LEAF", 0);
    acpi.AddEntry("\\_SB.I2C1.TPC0.CON10", 0);  // a sibling whose name starts like CON1's
    Answer a = Enumerate(acpi, 400, EnumInput(ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE, c.Flags));
    ASSERT_EQ(a.Status, STATUS_SUCCESS);
    std::vector<std::string> listed;
    size_t at = 8;
    for (uint32_t i = 0; i < Word(a.Output, 4); ++i) {
        const uint32_t length = Word(a.Output, at + 4);
        listed.emplace_back(reinterpret_cast<const char*>(a.Output.data() + at + 8), length - 1);
        at += 8 + length;
    }
    EXPECT_EQ(listed, c.Listed);
    EXPECT_EQ(a.Information, at);
    EXPECT_EQ(Hex(a.Output.data(), at), Hex(acpi.EnumerationBytes(c.Flags)));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, AcpiEnumLevelTest,
    ::testing::Values(LevelCase{"ImmediateOnly", ENUM_CHILDREN_IMMEDIATE_ONLY,
                                {"\\_SB.I2C1.TPC0", "\\_SB.I2C1.TPC0.CON0", "\\_SB.I2C1.TPC0.CON1",
                                 "\\_SB.I2C1.TPC0.CON10"}},
                      LevelCase{"Multilevel", ENUM_CHILDREN_MULTILEVEL,
                                {"\\_SB.I2C1.TPC0", "\\_SB.I2C1.TPC0.CON0", "\\_SB.I2C1.TPC0.CON1",
                                 "\\_SB.I2C1.TPC0.CON0.SUB0", "\\_SB.I2C1.TPC0.CON0.SUB0.LEAF",
                                 "\\_SB.I2C1.TPC0.CON10"}}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.Name); });

// One enumeration with a given answer mode and buffer size. The second word of Header means
// different things: the number of entries on success, the size needed on overflow. OutputSize must
// be at least 8, as the test reads that many bytes.
struct OverflowCase {
    const char* Name;
    EnumAnswer Mode;
    size_t OutputSize;
    NTSTATUS Status;
    ULONG_PTR Information;
    const char* Header;  // the first eight bytes of the output
};

class AcpiOverflowTest : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(AcpiOverflowTest, ShortBuffersAndScenarioAnswers) {
    const OverflowCase& c = GetParam();
    AcpiNamespace acpi;
    acpi.SetEnumAnswer(c.Mode);
    Answer a = Enumerate(acpi, c.OutputSize);
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(a.Information, c.Information);
    EXPECT_EQ(Hex(a.Output.data(), 8), c.Header);
}

// The default answer takes 87 bytes, 0x57, so 86 overflows and 87 fits. NeededNotLarger reports
// 0x14, the 20 bytes the caller already had, and NeededZero reports 0, so neither gives a caller a
// larger size to retry with. SuccessWrongSignature spoils the signature on success alone: with 20
// bytes its overflow header is still the normal one. ZeroChildren needs just the 8-byte header and
// therefore succeeds in 20.
INSTANTIATE_TEST_SUITE_P(
    Modes, AcpiOverflowTest,
    ::testing::Values(OverflowCase{"NormalFirstRequest", EnumAnswer::Normal, 20, STATUS_BUFFER_OVERFLOW, 8, "4165694757000000"},
                      OverflowCase{"NormalOneByteShort", EnumAnswer::Normal, 86, STATUS_BUFFER_OVERFLOW, 8, "4165694757000000"},
                      OverflowCase{"NormalExact", EnumAnswer::Normal, 87, STATUS_SUCCESS, 87, "4165694703000000"},
                      OverflowCase{"NeededNotLarger", EnumAnswer::NeededNotLarger, 20, STATUS_BUFFER_OVERFLOW, 8, "4165694714000000"},
                      OverflowCase{"NeededZero", EnumAnswer::NeededZero, 20, STATUS_BUFFER_OVERFLOW, 8, "4165694700000000"},
                      OverflowCase{"OverflowWrongSignature", EnumAnswer::OverflowWrongSignature, 20, STATUS_BUFFER_OVERFLOW, 8, "0000000057000000"},
                      OverflowCase{"SuccessWrongSignatureShort", EnumAnswer::SuccessWrongSignature, 20, STATUS_BUFFER_OVERFLOW, 8, "4165694757000000"},
                      OverflowCase{"SuccessWrongSignature", EnumAnswer::SuccessWrongSignature, 87, STATUS_SUCCESS, 87, "0000000003000000"},
                      OverflowCase{"ZeroChildren", EnumAnswer::ZeroChildren, 20, STATUS_SUCCESS, 8, "4165694700000000"}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.Name); });

struct InputCase {
    const char* Name;
    std::vector<uint8_t> Input;
    size_t OutputSize;
    NTSTATUS Status;
};

class AcpiEnumInputTest : public ::testing::TestWithParam<InputCase> {};

// A refused request must set Information to 0 and leave the whole buffer at its 0xCC fill, not
// even writing the 8-byte header that an overflow gets.
TEST_P(AcpiEnumInputTest, RefusedWithoutAnAnswer) {
    const InputCase& c = GetParam();
    AcpiNamespace acpi;
    Answer a = Enumerate(acpi, c.OutputSize, c.Input);
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(a.Information, 0u);
    EXPECT_EQ(a.Output, std::vector<uint8_t>(c.OutputSize, 0xCC));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AcpiEnumInputTest,
    ::testing::Values(InputCase{"Short", std::vector<uint8_t>(15, 0), 200, STATUS_INVALID_PARAMETER},
                      InputCase{"WrongSignature", EnumInput(0x47696541), 200, STATUS_INVALID_PARAMETER},
                      InputCase{"NoLevel", EnumInput(ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE, 0), 200,
                                STATUS_INVALID_PARAMETER},
                      InputCase{"BothLevels",
                                EnumInput(ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE,
                                          ENUM_CHILDREN_IMMEDIATE_ONLY | ENUM_CHILDREN_MULTILEVEL),
                                200, STATUS_INVALID_PARAMETER},
                      InputCase{"NameIsFilterFlag",
                                EnumInput(ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE,
                                          ENUM_CHILDREN_IMMEDIATE_ONLY | ENUM_CHILDREN_NAME_IS_FILTER),
                                200, STATUS_INVALID_PARAMETER},
                      InputCase{"NameFilter", EnumInput(ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE, 1, 4), 200,
                                STATUS_INVALID_PARAMETER},
                      InputCase{"NoRoomForTheOverflowAnswer", EnumInput(), 7, STATUS_BUFFER_TOO_SMALL}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.Name); });

// Enumeration is answered on the device path and evaluation on the internal one; swapping the flag
// makes a known code as unknown as 0x32C004, which is neither of the two.
TEST(AcpiNamespaceTest, RequestsOnTheWrongPathAreUnknown) {
    AcpiNamespace acpi;
    std::vector<uint8_t> output(1036);
    // Starts at a value other than 0, so that the final check proves the calls reset it.
    ULONG_PTR information = 7;
    EXPECT_EQ(acpi.Ioctl(IOCTL_ACPI_ENUM_CHILDREN, true, EnumInput(), output, &information), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(acpi.Ioctl(IOCTL_ACPI_EVAL_METHOD_EX, false, EvalInput("\\_SB.I2C1.TPC0.CON0._PLD"), output, &information),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(acpi.Ioctl(0x32C004, false, EnumInput(), output, &information), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(information, 0u);
}

TEST(AcpiNamespaceTest, PldEvaluationLayout) {
    AcpiNamespace acpi;
    Answer a = Evaluate(acpi, "\\_SB.I2C1.TPC0.CON1._PLD");
    ASSERT_EQ(a.Status, STATUS_SUCCESS);
    // 12 bytes of signature, length and count, 4 of argument type and data length, then the 20
    // bytes of the _PLD: 36, which the Length field repeats as 0x24. The comparison below takes 4
    // bytes more, which must still be zero.
    EXPECT_EQ(a.Information, 36u);
    // Signature, Length, Count 1, a buffer argument of 20 bytes; the group token (1) and
    // position (1) sit in bits 15..22 and 23..30 of the word at byte 8 of the _PLD.
    EXPECT_EQ(Hex(a.Output.data(), 40), "41656f42" "24000000" "01000000" "0200" "1400"
                                        "8200000000000000" "00808000" "0000000000000000" "00000000");
    Answer b = Evaluate(acpi, "\\_SB.I2C1.TPC0.CON0._PLD");
    ASSERT_EQ(b.Status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(b.Output.data() + 16, 20), "8200000000000000" "00800000" "0000000000000000");
    // The _PLD starts at byte 16 of the output, so its word at byte 8 is at 24. For this connector
    // it is 0x00008000: bit 15 gives token 1, and position 0 sets nothing.
    uint32_t word = Word(b.Output, 16 + 8);
    EXPECT_EQ((word >> 15) & 0xFF, 1u);
    EXPECT_EQ((word >> 23) & 0xFF, 0u);
}

// The device node's word is 00 00 01 00 in memory, 0x00010000, which is 2 << 15. Its token 2 sets
// it apart from the connectors, which share token 1.
TEST(AcpiNamespaceTest, DeviceNodeHasAPldOfItsOwn) {
    AcpiNamespace acpi;
    Answer a = Evaluate(acpi, "\\_SB.I2C1.TPC0._PLD");
    ASSERT_EQ(a.Status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(a.Output.data(), 36), "41656f42" "24000000" "01000000" "0200" "1400"
                                        "8200000000000000" "00000100" "0000000000000000")
        << "group token 2, position 0";
}

// Each wrong field replaces only itself: the rest of the answer stays as a good one has it.
struct WrongFieldCase {
    const char* Name;
    // Returns what the setter returned, and the test asserts it; a setter that found no entry
    // would otherwise leave a good answer and a confusing mismatch.
    std::function<bool(AcpiNamespace&)> Arrange;
    const char* Header;  // signature, length, count, type, data length
};

class AcpiWrongPldFieldTest : public ::testing::TestWithParam<WrongFieldCase> {};

// Information and the 20 _PLD bytes are compared with the good values in all cases, so a setter
// that disturbed the length or the data would show up here.
TEST_P(AcpiWrongPldFieldTest, ChangesOnlyItsField) {
    AcpiNamespace acpi;
    ASSERT_TRUE(GetParam().Arrange(acpi));
    Answer a = Evaluate(acpi, kCon0PldName);
    ASSERT_EQ(a.Status, STATUS_SUCCESS);
    EXPECT_EQ(a.Information, 36u);
    EXPECT_EQ(Hex(a.Output.data(), 16), GetParam().Header);
    EXPECT_EQ(Hex(a.Output.data() + 16, 20), "8200000000000000" "00800000" "0000000000000000");
    // Removing the _PLD forgets the wrong field with it.
    ASSERT_TRUE(acpi.RemovePld(AcpiNamespace::kConnector0));
    // Token 1 and position 0 are the connector's default values, so the answer afterwards has to
    // be the default one again, without the field that Arrange spoiled.
    ASSERT_TRUE(acpi.SetPld(AcpiNamespace::kConnector0, 1, 0));
    EXPECT_EQ(Hex(Evaluate(acpi, kCon0PldName).Output.data(), 16), "41656f42" "24000000" "01000000" "0200" "1400");
}

// The signature 0x41696541 lies in memory as 41 65 69 41. With Count 0 the argument still follows
// and Length stays 0x24, so the answer contradicts itself in that one field.
INSTANTIATE_TEST_SUITE_P(
    Fields, AcpiWrongPldFieldTest,
    ::testing::Values(
        WrongFieldCase{"Signature", [](AcpiNamespace& a) { return a.SetPldSignature(AcpiNamespace::kConnector0, 0x41696541); },
                       "41656941" "24000000" "01000000" "0200" "1400"},
        WrongFieldCase{"Count", [](AcpiNamespace& a) { return a.SetPldCount(AcpiNamespace::kConnector0, 0); },
                       "41656f42" "24000000" "00000000" "0200" "1400"},
        WrongFieldCase{"Type", [](AcpiNamespace& a) { return a.SetPldType(AcpiNamespace::kConnector0, 3); },
                       "41656f42" "24000000" "01000000" "0300" "1400"}),
    [](const ::testing::TestParamInfo<WrongFieldCase>& info) { return std::string(info.param.Name); });

TEST(AcpiNamespaceTest, WrongFieldsNeedAnEntry) {
    AcpiNamespace acpi;
    EXPECT_FALSE(acpi.SetPldSignature("\\_SB.NONE", 0));
    EXPECT_FALSE(acpi.SetPldCount("\\_SB.NONE", 0));
    EXPECT_FALSE(acpi.SetPldType("\\_SB.NONE", 0));
}

// Mixed bit patterns expose a wrong shift or a mask that is too narrow, which the values 0 to 2
// used elsewhere would not. The expected word is 0xA5 << 15 plus 0x7E << 23, that is 0x3F528000.
TEST(AcpiNamespaceTest, PldBufferPlacesTokenAndPositionAnywhereInTheirBits) {
    std::vector<uint8_t> pld = sim::PldBuffer(0xA5, 0x7E);
    ASSERT_EQ(pld.size(), 20u);
    uint32_t word = Word(pld, 8);
    EXPECT_EQ((word >> 15) & 0xFF, 0xA5u);
    EXPECT_EQ((word >> 23) & 0xFF, 0x7Eu);
    // The mask covers bits 15 to 30, both fields together, so this checks bits 0 to 14 and bit 31.
    EXPECT_EQ(word & ~(0xFFFFu << 15), 0u) << "no other bit of the word set";
}

// One evaluation that must fail, with the state to set up before it and the exact request.
// Information is part of the case because a short output can still report a header.
struct EvalFailure {
    const char* Name;
    std::function<void(AcpiNamespace&)> Arrange;
    std::vector<uint8_t> Input;
    bool Internal;
    size_t OutputSize;
    NTSTATUS Status;
    ULONG_PTR Information;
};

class AcpiEvalFailureTest : public ::testing::TestWithParam<EvalFailure> {};

TEST_P(AcpiEvalFailureTest, Fails) {
    const EvalFailure& c = GetParam();
    AcpiNamespace acpi;
    // Cases that need no setup pass nullptr, which makes an empty std::function; calling that
    // would throw.
    if (c.Arrange) c.Arrange(acpi);
    std::vector<uint8_t> output(c.OutputSize, 0);
    ULONG_PTR information = 0xDEAD;
    EXPECT_EQ(acpi.Ioctl(IOCTL_ACPI_EVAL_METHOD_EX, c.Internal, c.Input, output, &information), c.Status);
    EXPECT_EQ(information, c.Information);
}

// The same path as kCon0PldName, as a std::string for EvalInput and Evaluate; the two must stay
// equal.
const std::string kCon0Pld = "\\_SB.I2C1.TPC0.CON0._PLD";

// Sizes sit one byte below a limit: 259 of 260 input bytes, 11 of the 12 header bytes, 35 of the
// 36 bytes of the full answer. With 11 nothing is reported, while 35 has room for the header and
// gives an overflow with Information 12. 0x426F6541 is the signature of the evaluation's output,
// not of its input. A missing device, a missing _PLD and another method all end in the same
// status, and a status set with SetEvalFailure comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcpiEvalFailureTest,
    ::testing::Values(
        EvalFailure{"UnknownName", nullptr, EvalInput("\\_SB.I2C1.TPC0.CON7._PLD"), true, 1036, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        EvalFailure{"NoPld", [](AcpiNamespace& a) { a.RemovePld(AcpiNamespace::kDeviceName); },
                    EvalInput("\\_SB.I2C1.TPC0._PLD"), true, 1036, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        EvalFailure{"OtherMethod", nullptr, EvalInput("\\_SB.I2C1.TPC0.CON0._STA"), true, 1036, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        EvalFailure{"ChildFails", [](AcpiNamespace& a) { a.SetEvalFailure(AcpiNamespace::kConnector0, STATUS_IO_TIMEOUT); },
                    EvalInput(kCon0Pld), true, 1036, STATUS_IO_TIMEOUT, 0},
        EvalFailure{"RemovedPld", [](AcpiNamespace& a) { a.RemovePld(AcpiNamespace::kConnector0); }, EvalInput(kCon0Pld),
                    true, 1036, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        EvalFailure{"ShortInput", nullptr, EvalInput(kCon0Pld, ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX, 259),
                    true, 1036, STATUS_INVALID_PARAMETER, 0},
        EvalFailure{"WrongSignature", nullptr, EvalInput(kCon0Pld, 0x426F6541), true, 1036, STATUS_INVALID_PARAMETER, 0},
        EvalFailure{"NameWithoutZero", nullptr, EvalInput(std::string(256, 'A')), true, 1036, STATUS_INVALID_PARAMETER, 0},
        EvalFailure{"OutputTooSmallForTheHeader", nullptr, EvalInput(kCon0Pld), true, 11, STATUS_BUFFER_TOO_SMALL, 0},
        EvalFailure{"OutputTooSmallForTheData", nullptr, EvalInput(kCon0Pld), true, 35, STATUS_BUFFER_OVERFLOW, 12}),
    [](const ::testing::TestParamInfo<EvalFailure>& info) { return std::string(info.param.Name); });

TEST(AcpiNamespaceTest, ScenarioPldContentAndDataLength) {
    AcpiNamespace acpi;
    // Raw bytes replace the whole _PLD, and the lengths follow them: 16 bytes give a data length
    // of 0x10 and a total of 12 + 4 + 16 = 32, or 0x20.
    ASSERT_TRUE(acpi.SetPldBytes(AcpiNamespace::kConnector0, std::vector<uint8_t>(16, 0x5A)));
    Answer a = Evaluate(acpi, kCon0Pld);
    ASSERT_EQ(a.Status, STATUS_SUCCESS);
    EXPECT_EQ(a.Information, 32u);
    EXPECT_EQ(Hex(a.Output.data(), 32), "41656f42" "20000000" "01000000" "0200" "1000" + Repeat("5a", 16));

    ASSERT_TRUE(acpi.SetPld(AcpiNamespace::kConnector1, 2, 9));
    // Changes the reported length alone. The argument claims 40 bytes (0x28), yet the word read
    // below is still at its usual place with token 2 and position 9.
    ASSERT_TRUE(acpi.SetPldDataLength(AcpiNamespace::kConnector1, 40));
    Answer b = Evaluate(acpi, "\\_SB.I2C1.TPC0.CON1._PLD");
    ASSERT_EQ(b.Status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(b.Output.data() + 12, 4), "02002800") << "type 2, the reported DataLength 40";
    EXPECT_EQ(Word(b.Output, 16 + 8), (2u << 15) | (9u << 23));
    EXPECT_FALSE(acpi.SetPld("\\_SB.NONE", 1, 1));
}

TEST(AcpiNamespaceTest, ScenarioEntriesLongNamesAndNoEntries) {
    AcpiNamespace acpi;
    // With no entries the answer is a bare header with count 0, which fits in 20 bytes and
    // succeeds; this is the same answer that EnumAnswer::ZeroChildren gives.
    acpi.ClearEntries();
    Answer empty = Enumerate(acpi, 20);
    EXPECT_EQ(empty.Status, STATUS_SUCCESS);
    EXPECT_EQ(empty.Information, 8u);
    EXPECT_EQ(Hex(empty.Output.data(), 8), "4165694700000000");

    // 5 characters and 295 more make 300, so the name length is 301 with its zero, or 0x12D. That
    // needs a second byte of the length field, which the default names do not.
    const std::string longName = "\\_SB." + std::string(295, 'L');
    acpi.AddEntry("\\_SB.DEV", 0);
    acpi.AddEntry(longName, 1);
    ASSERT_TRUE(acpi.SetPld(longName, 1, 0));
    std::vector<uint8_t> expected = acpi.EnumerationBytes();
    // The 8-byte header, then 8 + 9 for "\_SB.DEV" with its zero and 8 + 301 for the long name:
    // 334 in all.
    ASSERT_EQ(expected.size(), 8u + (8 + 9) + (8 + 301));
    Answer first = Enumerate(acpi, 20);
    EXPECT_EQ(first.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Word(first.Output, 4), 334u);
    // Repeats the request with the size the first answer reported, as a caller would; the buffer
    // is exactly full, so the whole output can be compared.
    Answer second = Enumerate(acpi, 334);
    EXPECT_EQ(second.Status, STATUS_SUCCESS);
    EXPECT_EQ(second.Output, expected);
    // The second entry starts at 8 + 17 = 25. Its first eight bytes are the flags passed to
    // AddEntry, 1, and the name length 0x12D in little-endian order.
    EXPECT_EQ(Hex(std::vector<uint8_t>(second.Output.begin() + 25, second.Output.begin() + 33)), "010000002d010000");
}

TEST(AcpiNamespaceTest, RawEnumerationAnswer) {
    AcpiNamespace acpi;
    // One entry whose name length runs past the bytes returned.
    const std::vector<uint8_t> raw = {0x41, 0x65, 0x69, 0x47, 2, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0, 0, 0, 'A', 'B'};
    // The bytes are returned as given, with no check that count and lengths agree, which lets a
    // scenario hand malformed answers to a caller.
    acpi.SetRawEnumAnswer(raw);
    Answer fits = Enumerate(acpi, 20);
    EXPECT_EQ(fits.Status, STATUS_SUCCESS);
    EXPECT_EQ(fits.Information, raw.size());
    EXPECT_EQ(std::vector<uint8_t>(fits.Output.begin(), fits.Output.begin() + 18), raw);
    // A raw answer with the default status still obeys the overflow rule: 10 bytes cannot hold 18,
    // so a regular header with the needed size 0x12 comes back in place of the raw bytes.
    Answer shortOne = Enumerate(acpi, 10);
    EXPECT_EQ(shortOne.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Hex(shortOne.Output.data(), 8), "4165694712000000");

    // With a failure status there is no overflow answer: the bytes are cut to the buffer, 8 of 10
    // here, and the given status is kept.
    acpi.SetRawEnumAnswer({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, STATUS_INSUFFICIENT_RESOURCES);
    Answer failed = Enumerate(acpi, 8);
    EXPECT_EQ(failed.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed.Information, 8u);
    EXPECT_EQ(Hex(failed.Output), "0102030405060708");

    // Clearing must bring back the built enumeration, whose default size is 87.
    acpi.ClearRawEnumAnswer();
    EXPECT_EQ(Enumerate(acpi, 200).Information, 87u);
}

TEST(AcpiNamespaceTest, BusInterfacePresentAndAbsent) {
    AcpiNamespace acpi;
    uint8_t buffer[80];
    // The fill makes a field that the query left unset read as 0xCC bytes, so the size and version
    // checks below can't pass by chance.
    std::memset(buffer, 0xCC, sizeof(buffer));
    ASSERT_EQ(acpi.QueryInterface(sim::kBusInterfaceGuid, buffer, 80, 1), STATUS_SUCCESS);
    INTERFACE header;
    // Copied out because a byte array need not be aligned for a structure with pointers.
    std::memcpy(&header, buffer, sizeof(header));
    EXPECT_EQ(header.Size, 80);
    EXPECT_EQ(header.Version, 1);
    EXPECT_NE(header.Context, nullptr);
    ASSERT_NE(header.InterfaceReference, nullptr);
    ASSERT_NE(header.InterfaceDereference, nullptr);
    // Walks the pointers that follow the common INTERFACE part. With 8-byte pointers that part is
    // 32 bytes, so the loop looks at six routines, at bytes 32 to 72.
    for (size_t at = sizeof(INTERFACE); at < 80; at += sizeof(void*)) {
        void* routine;
        std::memcpy(&routine, buffer + at, sizeof(routine));
        EXPECT_NE(routine, nullptr) << "routine at byte " << at;
    }
    // The successful query already holds one reference for its caller. One more is taken, so two
    // releases are needed to get back to 0.
    EXPECT_EQ(acpi.InterfaceReferences(), 1u);
    header.InterfaceReference(header.Context);
    header.InterfaceDereference(header.Context);
    header.InterfaceDereference(header.Context);
    EXPECT_EQ(acpi.InterfaceReferences(), 0u);

    const GUID other = {0x649FDF26, 0x3BC0, 0x4813, {0xAD, 0x24, 0x7E, 0x0C, 0x1E, 0xDA, 0x3F, 0xA4}};
    // Filled again because the first query wrote to the buffer; the check at the end then covers
    // both refused queries, the one with another GUID and the one with the interface switched off.
    std::memset(buffer, 0xCC, sizeof(buffer));
    EXPECT_EQ(acpi.QueryInterface(other, buffer, 80, 1), STATUS_NOT_SUPPORTED);
    acpi.SetBusInterfacePresent(false);
    EXPECT_EQ(acpi.QueryInterface(sim::kBusInterfaceGuid, buffer, 80, 1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(buffer[0], 0xCC) << "a refused query writes nothing";
}

// The log takes requests in call order, the overflowed enumeration as well as the successful ones,
// and the interface query beside the Ioctl calls.
TEST(AcpiNamespaceTest, LogKeepsEveryRequest) {
    AcpiNamespace acpi;
    Enumerate(acpi, 20);
    Enumerate(acpi, 87);
    Evaluate(acpi, kCon0Pld);
    uint8_t buffer[80];
    acpi.QueryInterface(sim::kBusInterfaceGuid, buffer, 80, 1);
    auto log = acpi.Log();
    ASSERT_EQ(log.size(), 4u);
    // Puts a request on one line so that a mismatch prints readably. The status is cast to
    // unsigned to show as eight hex digits, and a request without a method leaves a trailing
    // space, which the expected strings include.
    auto row = [](const sim::AcpiRequest& r) {
        char text[160];
        std::snprintf(text, sizeof(text), "0x%06X %s in %zu out %zu 0x%08X info %zu %s", static_cast<unsigned>(r.Code),
                      r.Internal ? "internal" : "device", r.InputSize, r.OutputSize, static_cast<unsigned>(r.Status),
                      static_cast<size_t>(r.Information), r.Method.c_str());
        return std::string(text);
    };
    EXPECT_EQ(row(log[0]), "0x32C020 device in 16 out 20 0x80000005 info 8 ");
    EXPECT_EQ(row(log[1]), "0x32C020 device in 16 out 87 0x00000000 info 87 ");
    EXPECT_EQ(row(log[2]), "0x32C018 internal in 260 out 1036 0x00000000 info 36 \\_SB.I2C1.TPC0.CON0._PLD");
    // An interface query has no control code and no input, so it is logged with code 0 and input
    // size 0; the 80 is the size of the caller's buffer, and Information stays 0 although the
    // query succeeded.
    EXPECT_EQ(row(log[3]), "0x000000 device in 0 out 80 0x00000000 info 0 ");
    acpi.ClearLog();
    EXPECT_TRUE(acpi.Log().empty());
}

}  // namespace

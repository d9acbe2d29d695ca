// Kernel string formatting and the debug print: the kernel's format dialect, truncation and
// its statuses, counted UTF-16 results, and the debug-text sink.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ke.h"
#include "platform/runtime.h"

namespace {

// Checks the printf-style kernel string routines and the debug print by comparing exact text,
// returned status and untouched memory. The formatting tests prefill their buffers or keep a spare
// element past the stated size, so a lost terminator or an overrun shows up. The debug tests print
// through DbgPrint and read the results back from the sink's log or through a listener. Each test
// starts from a reset, which empties that log but keeps the listener. TearDown therefore has to
// remove the listener, since the ones set here capture locals of the test body.
class KStringTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(platform::RunMode::Deterministic); }
    void TearDown() override { platform::debug::SetListener(nullptr); }
};

// Widens one char at a time with no decoding, so it suits ASCII text only, which is what the
// caller passes.
std::wstring Wide(const char* s) {
    std::wstring out;
    while (*s != 0) out.push_back(static_cast<wchar_t>(*s++));
    return out;
}

// ---- Conversions ---------------------------------------------------------------------------

struct Conversion {
    const char* Expected;
    // The type-erased wrapper lets rows with different argument lists share one table; the caller
    // supplies only the buffer and its size in bytes.
    std::function<NTSTATUS(char*, size_t)> Format;
};

// The format string is the first of the variadic arguments. The lambda captures nothing, so a row
// may name constants and statics but no automatic local, which is why the strings in the test
// below are static.
#define ROW(expected, ...) \
    Conversion { expected, [](char* b, size_t n) { return RtlStringCbPrintfA(b, n, __VA_ARGS__); } }

TEST_F(KStringTest, NarrowConversionsFollowTheKernelDialect) {
    static const wchar_t kWide[] = L"abc";
    // The last character is outside ASCII, and the narrow output is expected to show a question
    // mark in its place.
    static const wchar_t kAccented[] = L"caf\u00e9";
    static const wchar_t kCounted[] = L"abcdef";
    // Length covers three characters while the buffer goes on to six, so %wZ must stop at "abc" by
    // the count and not run on to a terminator.
    static const UNICODE_STRING kCountedString = {3 * sizeof(WCHAR), 6 * sizeof(WCHAR), const_cast<PWCHAR>(kCounted)};
    // Several rows pin edge cases. A zero under %#x gets no prefix, and a zero under %5.0d prints
    // no digit, leaving five blanks. A star width of -5 means left-aligned in five columns. The h
    // sizes cut the argument first: 0x1FF under %hhx leaves ff, and 0xFFFF under %hd reads as -1.
    const Conversion rows[] = {
        ROW("-5|7|4294967295", "%d|%u|%u", -5, 7u, 0xFFFFFFFFu),
        ROW("ff|FF|377", "%x|%X|%o", 255, 255, 255),
        ROW("000000ab|   ab|ab   |", "%08x|%5x|%-5x|", 0xAB, 0xAB, 0xAB),
        ROW("+3| 3|0x1f|0X1F|017|0", "%+d|% d|%#x|%#X|%#o|%#x", 3, 3, 31, 31, 15, 0),
        ROW("0012|     |", "%.4d|%5.0d|", 12, 0),
        // The kernel's long is 32 bits; I64 and ll take 64.
        ROW("0xffffffff", "0x%lx", static_cast<ULONG>(0xFFFFFFFF)),
        ROW("-1|18446744073709551615|ffffffffffffffff", "%I64d|%I64u|%I64x", -1LL, ~0ULL, ~0ULL),
        ROW("123456789abc|123456789ABC|7", "%llx|%I64X|%I32u", 0x123456789ABCULL, 0x123456789ABCULL, 7u),
        ROW("ff|ffff|-1", "%hhx|%hx|%hd", 0x1FF, 0x1FFFF, 0xFFFF),
        ROW("   42|42   |42   |", "%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42),
        ROW("00000000000000a5", "%0*I64x", 16, 0xA5ULL),
        ROW("|  abc|abc  |ab|", "|%5s|%-5s|%.2s|", "abc", "abc", "abc"),
        ROW("[ab]", "[%.*s]", 2, "abcdef"),
        ROW("(null)", "%s", static_cast<const char*>(nullptr)),
        ROW("abc|abc|abc|abc", "%ws|%S|%ls|%hs", kWide, kWide, kWide, "abc"),
        ROW("caf?", "%ws", kAccented),
        ROW("[abc]", "[%wZ]", &kCountedString),
        ROW("A|B|  C", "%c|%wc|%3c", 'A', L'B', 'C'),
        ROW("100%", "%d%%", 100),
        ROW("00000000000000A5", "%p", reinterpret_cast<void*>(0xA5)),
        ROW("2.50|1.0e+00", "%.2f|%.1e", 2.5, 1.0),
        // An argument is text, never a format.
        ROW("%n%s%x", "%s", "%n%s%x"),
        // A conversion the formatter does not know is shown as written and takes no argument.
        ROW("%q 5", "%q %d", 5),
        ROW("end %", "end %"),
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Expected);
        char buffer[128];
        // With nonzero bytes everywhere, a missing terminator would show as extra text after the
        // expected string.
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(row.Format(buffer, sizeof(buffer)), STATUS_SUCCESS);
        EXPECT_STREQ(buffer, row.Expected);
    }
}

// If %n stored its count, target would become 1. If it skipped its argument instead, %d would
// consume the pointer and not print 9.
TEST_F(KStringTest, NWritesNothingAndTakesItsArgument) {
    int target = 17;
    char buffer[32];
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof(buffer), "a%nb%d", &target, 9), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "ab9");
    EXPECT_EQ(target, 17);
}

// In a wide format %s and %c take wide arguments and %S and %C narrow ones, the reverse of the
// narrow routine, where %S takes a wide string. The star consumes 16 as the width, so the two
// digits of 0xA5 get fourteen leading zeros.
TEST_F(KStringTest, WideFormsTakeWideStringsAndProduceTheHubDigits) {
    WCHAR digits[34];
    EXPECT_EQ(RtlStringCchPrintfW(digits, 34, L"%0*I64x", 16, 0xA5ULL), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(digits), L"00000000000000a5");
    EXPECT_EQ(RtlStringCchPrintfW(digits, 34, L"%0*I64x", 16, 0x0123456789ABCDEFULL), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(digits), L"0123456789abcdef");

    WCHAR mixed[64];
    EXPECT_EQ(RtlStringCchPrintfW(mixed, 64, L"%s|%S|%hs|%c|%C|%5d", L"wide", "narrow", "narrow", L'w', 'n', 42),
              STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(mixed), L"wide|narrow|narrow|w|n|   42");
}

// ---- Bounds and statuses -------------------------------------------------------------------

TEST_F(KStringTest, PldMethodNameIsTruncatedAt255Characters) {
    struct Case {
        size_t NameLength;
        NTSTATUS Status;
        size_t ResultLength;
    };
    // The suffix adds five characters and the terminator needs one of the 256. A name of 250 gives
    // 255 and just fits; a name of 251 gives 256, so the last character is cut and the status
    // turns to overflow.
    const Case cases[] = {
        {249, STATUS_SUCCESS, 254},
        {250, STATUS_SUCCESS, 255},
        {251, STATUS_BUFFER_OVERFLOW, 255},
        {400, STATUS_BUFFER_OVERFLOW, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.NameLength);
        std::string name(c.NameLength, 'N');
        std::string full = name + "._PLD";
        // One byte more than the size passed to the call; the extra byte keeps its fill value
        // unless the routine overruns.
        char method[257];
        std::memset(method, 'x', sizeof(method));
        EXPECT_EQ(RtlStringCchPrintfA(method, 256, "%s._PLD", name.c_str()), c.Status);
        EXPECT_EQ(std::strlen(method), c.ResultLength);
        EXPECT_EQ(std::string(method), full.substr(0, c.ResultLength));
        EXPECT_EQ(method[256], 'x');  // nothing written past the destination
    }
}

// A size of zero must leave the buffer alone, because there is no room even for a terminator.
TEST_F(KStringTest, DestinationsWithoutRoomAreRefused) {
    char narrow[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(RtlStringCchPrintfA(narrow, 0, "abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfA(narrow, 0, "abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(narrow[0], 'x');
    EXPECT_EQ(RtlStringCchPrintfA(nullptr, 4, "abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchPrintfA(narrow, 4, nullptr), STATUS_INVALID_PARAMETER);
    // The null format is refused too, but here the destination is usable and is left as an empty
    // string.
    EXPECT_EQ(narrow[0], 0);

    WCHAR wide[2] = {L'x', L'x'};
    EXPECT_EQ(RtlStringCchPrintfW(wide, 0, L"abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wide[0], L'x');

    // One character of room holds only the terminating zero.
    EXPECT_EQ(RtlStringCchPrintfA(narrow, 1, ""), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCchPrintfA(narrow, 1, "a"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(narrow[0], 0);
    // Two characters of room hold one digit and the terminator, so "12" is cut to "1".
    EXPECT_EQ(RtlStringCchPrintfW(wide, 2, L"%d", 12), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wide[0], L'1');
    EXPECT_EQ(wide[1], 0);
}

TEST_F(KStringTest, UnicodeStringPrintfBuildsTheResourceHubPath) {
    WCHAR digits[34];
    ASSERT_EQ(RtlStringCchPrintfW(digits, 34, L"%0*I64x", 16, 0xA5ULL), STATUS_SUCCESS);
    WCHAR buffer[76];
    UNICODE_STRING path{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&path, L"%s%s", L"\\Device\\RESOURCE_HUB\\", digits), STATUS_SUCCESS);
    // The prefix has 21 characters and the digits 16, which makes 37. Length is in bytes and
    // leaves out the terminator.
    EXPECT_EQ(path.Length, 37 * sizeof(WCHAR));
    EXPECT_EQ(path.MaximumLength, 76 * sizeof(WCHAR));
    EXPECT_EQ(std::wstring(path.Buffer, path.Length / sizeof(WCHAR)), L"\\Device\\RESOURCE_HUB\\00000000000000a5");
    // A zero still follows the text when there is room for it, although Length does not count it.
    EXPECT_EQ(buffer[37], 0);
}

TEST_F(KStringTest, UnicodeStringPrintfCountsBytesAndNeedsNoTerminator) {
    struct Case {
        USHORT MaximumLength;
        NTSTATUS Status;
        const char* Text;
    };
    const Case cases[] = {
        {6 * sizeof(WCHAR), STATUS_SUCCESS, "abcdef"},  // exact fit: no room for, and no need of, a zero
        {8 * sizeof(WCHAR), STATUS_SUCCESS, "abcdef"},
        {4 * sizeof(WCHAR), STATUS_BUFFER_OVERFLOW, "abcd"},
        {4 * sizeof(WCHAR) + 1, STATUS_BUFFER_OVERFLOW, "abcd"},  // a part of a character holds none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MaximumLength);
        WCHAR buffer[16];
        for (auto& w : buffer) w = L'#';
        // Length starts at one character, so the check on it below also shows that the call
        // replaces the old content and does not append to it.
        UNICODE_STRING s{sizeof(WCHAR), c.MaximumLength, buffer};
        EXPECT_EQ(RtlUnicodeStringPrintf(&s, L"%s", L"abcdef"), c.Status);
        std::wstring expected = Wide(c.Text);
        EXPECT_EQ(s.Length, expected.size() * sizeof(WCHAR));
        EXPECT_EQ(std::wstring(buffer, expected.size()), expected);
        // The division rounds down: four characters plus one odd byte still give a capacity of
        // four.
        size_t capacity = c.MaximumLength / sizeof(WCHAR);
        // A terminator is expected only when the text leaves a spare character, as in the case
        // with room for eight.
        if (expected.size() < capacity) {
            EXPECT_EQ(buffer[expected.size()], 0);
        }
        EXPECT_EQ(buffer[capacity], L'#');  // nothing past MaximumLength
    }

    WCHAR buffer[4];
    UNICODE_STRING empty{0, 0, buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&empty, L"x"), STATUS_INVALID_PARAMETER);
    UNICODE_STRING noBuffer{0, 8, nullptr};
    EXPECT_EQ(RtlUnicodeStringPrintf(&noBuffer, L"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringPrintf(nullptr, L"x"), STATUS_INVALID_PARAMETER);
}

// ---- Debug print ---------------------------------------------------------------------------

TEST_F(KStringTest, DbgPrintKeepsTheFormatAndTheText) {
    // Moves the clock off zero so that the recorded time can be told from a default value.
    platform::AdvanceTime(7);
    static const char kFormat[] = "Found connector %s with ID 0x%I64x\r\n";
    EXPECT_EQ(DbgPrint(kFormat, "\\_SB.PCI0.I2C1.PDC0.CON1", 0x0101ULL), static_cast<ULONG>(STATUS_SUCCESS));
    // This refers to the live log and not to a copy: the same reference shows the second text
    // after the next print.
    const auto& texts = platform::debug::Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].Format, kFormat);
    EXPECT_EQ(texts[0].Text, "Found connector \\_SB.PCI0.I2C1.PDC0.CON1 with ID 0x101\r\n");
    EXPECT_EQ(texts[0].TimeUs, 7u);

    DbgPrint("children count = %d\n", 3);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1].Text, "children count = 3\n");
    platform::debug::Clear();
    EXPECT_TRUE(platform::debug::Texts().empty());
}

TEST_F(KStringTest, DebugTextsKeepTheLatestAndCountTheDropped) {
    constexpr size_t kCap = platform::debug::kTextLogCapacity;
    // The test measures the difference, so it does not depend on the counter starting at zero.
    const uint64_t before = platform::debug::Dropped();
    // Prints one text more than the capacity. With a capacity of 1000, texts 0 to 1000 are
    // printed, the oldest 500 are dropped at once, and 501 remain, from "text 500" to "text 1000".
    // The sums hold only for an even capacity.
    for (size_t i = 0; i <= kCap; ++i) DbgPrint("text %u\n", static_cast<unsigned>(i));
    const auto& texts = platform::debug::Texts();
    ASSERT_EQ(texts.size(), kCap / 2 + 1);
    EXPECT_EQ(platform::debug::Dropped() - before, kCap / 2);
    EXPECT_EQ(texts.front().Text, "text " + std::to_string(kCap / 2) + "\n");
    EXPECT_EQ(texts.back().Text, "text " + std::to_string(kCap) + "\n");
    EXPECT_EQ(texts.back().Format, "text %u\n");
}

// The outer text must stay intact while the nested print adds its own. The inner one is seen first
// because the outer call stores its text only after the nested print returns.
TEST_F(KStringTest, AListenerThatPrintsInTurnKeepsItsOwnText) {
    std::vector<std::string> seen;
    platform::debug::SetListener([&](const platform::debug::Text& t) {
        if (t.Text == "outer\n") DbgPrint("inner\n");
        seen.push_back(t.Text);  // read after the nested print
    });
    DbgPrint("outer\n");
    platform::debug::SetListener(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"inner\n", "outer\n"}));
}

TEST_F(KStringTest, DebugListenerSeesEachTextAndOutlivesAReset) {
    std::vector<std::string> seen;
    platform::debug::SetListener([&](const platform::debug::Text& t) { seen.push_back(t.Text); });
    DbgPrint("one %d\r\n", 1);
    platform::Reset(platform::RunMode::Deterministic);
    EXPECT_TRUE(platform::debug::Texts().empty());
    DbgPrint("two %d\r\n", 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"one 1\r\n", "two 2\r\n"}));
    ASSERT_EQ(platform::debug::Texts().size(), 1u);
    EXPECT_EQ(platform::debug::Texts()[0].Text, "two 2\r\n");

    // A listener may print itself without deadlocking the sink.
    platform::debug::SetListener([&](const platform::debug::Text& t) {
        // The comparison also ends the recursion, since the nested text does not match it.
        if (t.Text == "outer\n") DbgPrint("inner\n");
    });
    DbgPrint("outer\n");
    // The log holds "two", "outer" and "inner" in that order, so a text is logged before the
    // listener is called with it.
    ASSERT_EQ(platform::debug::Texts().size(), 3u);
    EXPECT_EQ(platform::debug::Texts()[2].Text, "inner\n");
}

TEST_F(KStringTest, DbgPrintFromSeveralThreadsKeepsEveryText) {
    constexpr int kThreads = 4;
    // Four threads with 200 texts each make 800, which has to stay within the log's capacity or
    // the count below would fail.
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) DbgPrint("thread %d text %d\n", t, i);
        });
    // The log is read only after the joins, when no thread is still adding to it.
    for (auto& th : threads) th.join();
    const auto& texts = platform::debug::Texts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * kEach));
    // Each thread's texts arrive in its own order.
    int next[kThreads] = {};
    for (const auto& text : texts) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(text.Text.c_str(), "thread %d text %d", &t, &i), 2) << text.Text;
        // These bounds are asserted, not just expected, because t indexes the array next.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Holds the number due from thread t. Texts of different threads may interleave freely; a
        // lost, repeated or swapped text within one thread breaks the count.
        EXPECT_EQ(i, next[t]++);
    }
}

}  // namespace

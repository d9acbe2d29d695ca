// The driver's trace provider: enable gating by level and flag, the session host, and the
// in-flight recorder (keeps every message, wraps keeping the newest, copies strings, formats
// as the emitted text does, survives concurrent writers and readers).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "platform/ke.h"
#include "platform/runtime.h"

namespace {

namespace trace = platform::trace;

// Traces through TraceEvents and reads the outcome back from two places: the session host, which
// keeps the texts of enabled calls in order, and the recorder, where index 0 is the newest
// message. The fixture starts the provider but enables nothing, so a test that expects session
// messages first calls Enable with flag bits and a level. platform::Reset empties the session and
// forgets providers but leaves the recorder as it was, so the two are cleared separately. Time is
// the simulated clock, which moves when a test advances it.
constexpr ULONG kAllFlags = 0xFFFFFFFF;

std::string Recorded(ULONG index, UCHAR* level = nullptr, ULONG* flag = nullptr) {
    char text[512];
    if (!TraceRecorderRead(index, text, sizeof(text), level, flag)) return "<none>";
    return text;
}

class TraceTest : public ::testing::Test {
protected:
    // The reset has to come before TraceStart, because it forgets registered providers and would
    // undo the start. The recorder outlives a reset, so without its own clear a test would count
    // the messages of the one before.
    void SetUp() override {
        platform::Reset(platform::RunMode::Deterministic);
        TraceRecorderClear();
        TraceStart(&driverObject, nullptr);
    }
    // A listener survives platform::Reset and the tests' listeners capture local variables by
    // reference, so one left installed would write to dead objects in the next test. Some tests
    // have already stopped or reset the provider by the time this stop runs.
    void TearDown() override {
        TraceStop(&driverObject);
        trace::SetListener(nullptr);
    }

    DRIVER_OBJECT driverObject{sizeof(DRIVER_OBJECT), nullptr};
};

// ---- Enable gating -------------------------------------------------------------------------

TEST_F(TraceTest, MessagesAreEmittedByFlagBitAndLevel) {
    struct Case {
        ULONG Flags;
        UCHAR EnabledLevel;
        UCHAR Level;
        ULONG Flag;
        bool Emitted;
    };
    // Flag n is turned on by bit n - 1, and a level passes when it is not above the enabled one.
    // TRACE_CONNECTOR is 8, hence bit 7; with INFORMATION (4) enabled, VERBOSE (5) is dropped. An
    // enabled level of 0 lets not even ERROR (2) through.
    const Case cases[] = {
        {1u << 7, TRACE_LEVEL_INFORMATION, TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, true},
        {1u << 7, TRACE_LEVEL_INFORMATION, TRACE_LEVEL_VERBOSE, TRACE_CONNECTOR, false},
        {1u << 7, TRACE_LEVEL_VERBOSE, TRACE_LEVEL_ERROR, TRACE_CONNECTOR, true},
        {1u << 7, TRACE_LEVEL_VERBOSE, TRACE_LEVEL_ERROR, TRACE_ACPI, false},
        {1u << 1, TRACE_LEVEL_WARNING, TRACE_LEVEL_WARNING, TRACE_DRIVER, true},
        {1u << 2, TRACE_LEVEL_WARNING, TRACE_LEVEL_WARNING, TRACE_DRIVER, false},  // bit 2 is flag 3
        {1u << 9, TRACE_LEVEL_ERROR, TRACE_LEVEL_ERROR, TRACE_CONTROLLER, true},
        {kAllFlags, 0, TRACE_LEVEL_ERROR, TRACE_DEVICE, false},
        {0, TRACE_LEVEL_VERBOSE, TRACE_LEVEL_ERROR, TRACE_DEVICE, false},
        {kAllFlags, TRACE_LEVEL_VERBOSE, TRACE_LEVEL_ERROR, 0, false},   // there is no flag 0
        {kAllFlags, TRACE_LEVEL_VERBOSE, TRACE_LEVEL_ERROR, 33, false},  // nor a flag past 32
        {1u << 31, TRACE_LEVEL_VERBOSE, TRACE_LEVEL_ERROR, 32, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        trace::Enable(TraceControlGuid, c.Flags, c.EnabledLevel);
        // Drops the previous row's message, so the count below is 0 or 1 for this row alone.
        // Enable needs no such undoing, as each row replaces the settings.
        trace::Clear();
        TraceEvents(c.Level, c.Flag, "row %u", static_cast<unsigned>(i));
        const auto& messages = trace::Messages();
        // Asserted rather than expected because messages[0] is read next; a wrong count ends the
        // test at this row.
        ASSERT_EQ(messages.size(), c.Emitted ? 1u : 0u);
        if (c.Emitted) {
            EXPECT_EQ(messages[0].Text, "row " + std::to_string(i));
            EXPECT_EQ(messages[0].Level, c.Level);
            EXPECT_EQ(messages[0].Flag, c.Flag);
        }
        // The recorder has it either way.
        UCHAR level = 0;
        ULONG flag = 0;
        // The recorder is not cleared between rows: index 0 is this row's message because it is
        // the newest. This holds even for flags 0 and 33, which no session bit can enable.
        EXPECT_EQ(Recorded(0, &level, &flag), "row " + std::to_string(i));
        EXPECT_EQ(level, c.Level);
        EXPECT_EQ(flag, c.Flag);
    }
}

// ---- The WPP configuration -------------------------------------------------------------------
//
// The trace configuration's WPP_DEFINE_BIT entries give each component the number its messages
// carry and the enable bit by which sessions and tools turn it on; its WPP_LEVEL_FLAGS_ENABLED
// must agree with the session host on both the bit and the level.

TEST(TraceConfiguration, ControlGuidIsTheProvidersGuid) {
    // Written out in full instead of derived from the configuration, so that a change of the
    // identifier by which sessions enable the provider fails here.
    const GUID expected = {0xD1B2534B, 0x5C1E, 0x464D, {0x97, 0x5D, 0x04, 0x31, 0x57, 0x67, 0x40, 0xFE}};
    EXPECT_TRUE(IsEqualGUID(TraceControlGuid, expected));
}

// Turns on one component at a time and checks all ten against it, 100 pairs in total. Two
// components sharing a bit, or with swapped bits, fail even though each would look right on its
// own. Each pair is asked twice: through the configuration's macro and by tracing for real.
TEST_F(TraceTest, EachFlagIsEnabledByItsOwnBitAndTheLevel) {
    struct Case {
        const char* Name;
        int Flag;
        int Number;
        ULONG Bit;
        // The lambda that fills this captures nothing, so it converts to a plain function pointer
        // and each row carries the check compiled for its own flag.
        bool (*Enabled)(UCHAR Level);  // the configuration's WPP_LEVEL_FLAGS_ENABLED
    };
#define FLAG_CASE(Name, Number, Bit) \
    {#Name, Name, Number, Bit, [](UCHAR Level) -> bool { return WPP_LEVEL_FLAGS_ENABLED(Level, Name); }}
    const Case cases[] = {
        FLAG_CASE(TRACE_RESERVED, 1, 0x001),    FLAG_CASE(TRACE_DRIVER, 2, 0x002),
        FLAG_CASE(TRACE_DEVICE, 3, 0x004),      FLAG_CASE(TRACE_QUEUE, 4, 0x008),
        FLAG_CASE(TRACE_RESOURCES, 5, 0x010),   FLAG_CASE(TRACE_PORTS, 6, 0x020),
        FLAG_CASE(TRACE_ACPI, 7, 0x040),        FLAG_CASE(TRACE_CONNECTOR, 8, 0x080),
        FLAG_CASE(TRACE_POWER, 9, 0x100),       FLAG_CASE(TRACE_CONTROLLER, 10, 0x200),
    };
#undef FLAG_CASE
    for (const Case& on : cases) {
        SCOPED_TRACE(on.Name);
        EXPECT_EQ(on.Flag, on.Number);
        trace::Enable(TraceControlGuid, on.Bit, TRACE_LEVEL_INFORMATION);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            // Both references point into the same array, so equal addresses mean the same row.
            const bool mine = &c == &on;
            EXPECT_EQ(c.Enabled(TRACE_LEVEL_ERROR), mine);
            EXPECT_EQ(c.Enabled(TRACE_LEVEL_INFORMATION), mine);
            // False for the enabled component too: its bit is on, but the session asked for
            // INFORMATION and VERBOSE lies above it.
            EXPECT_FALSE(c.Enabled(TRACE_LEVEL_VERBOSE));
            trace::Clear();
            // Here the flag is a run-time value, while the macro check above was built with the
            // flag's name; both ways must give the same answer.
            TraceEvents(TRACE_LEVEL_INFORMATION, c.Flag, "flag %d", c.Flag);
            ASSERT_EQ(trace::Messages().size(), mine ? 1u : 0u);
            if (mine) {
                EXPECT_EQ(trace::Messages()[0].Flag, static_cast<ULONG>(on.Number));
            }
        }
    }
    // The highest level with no flag bit set enables nothing; cases[1] is TRACE_DRIVER.
    trace::Enable(TraceControlGuid, 0, TRACE_LEVEL_VERBOSE);
    EXPECT_FALSE(cases[1].Enabled(TRACE_LEVEL_ERROR));
}

TEST_F(TraceTest, AProviderStartedLaterGetsTheSessionsSettings) {
    TraceStop(&driverObject);
    EXPECT_FALSE(trace::ProviderRegistered(TraceControlGuid));
    // Enabled while no provider is registered: the host keeps the settings and applies them at the
    // later start. TRACE_DEVICE is 3, so the bit is 1 << 2.
    trace::Enable(TraceControlGuid, 1u << (TRACE_DEVICE - 1), TRACE_LEVEL_VERBOSE);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "before start");
    EXPECT_TRUE(trace::Messages().empty());

    TraceStart(&driverObject, nullptr);
    EXPECT_TRUE(trace::ProviderRegistered(TraceControlGuid));
    // The clock stands at 0 after the reset in SetUp, so the next message is stamped 25.
    platform::AdvanceTime(25);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "after start");
    ASSERT_EQ(trace::Messages().size(), 1u);
    EXPECT_EQ(trace::Messages()[0].Text, "after start");
    EXPECT_EQ(trace::Messages()[0].TimeUs, 25u);
}

TEST_F(TraceTest, StopAndResetEndEmission) {
    trace::Enable(TraceControlGuid, kAllFlags, TRACE_LEVEL_VERBOSE);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "started");
    TraceStop(&driverObject);
    EXPECT_FALSE(trace::ProviderRegistered(TraceControlGuid));
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "stopped");
    // Still one message: the call made after TraceStop was not emitted, though the session's
    // settings had not changed.
    ASSERT_EQ(trace::Messages().size(), 1u);
    EXPECT_EQ(trace::Messages()[0].Text, "started");

    // A reset tells a registered provider that it is disabled and forgets it.
    TraceStart(&driverObject, nullptr);
    // Emitted without another Enable, because the session's settings outlast a stop and are given
    // to the provider when it starts again.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "restarted");
    ASSERT_EQ(trace::Messages().size(), 2u);
    platform::Reset(platform::RunMode::Deterministic);
    EXPECT_TRUE(trace::Messages().empty());
    EXPECT_FALSE(trace::ProviderRegistered(TraceControlGuid));
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "after reset");
    EXPECT_TRUE(trace::Messages().empty());

    // All four calls are here, newest first, including the two that reached no session. Neither
    // TraceStop nor the reset removed any.
    EXPECT_EQ(Recorded(0), "after reset");
    EXPECT_EQ(Recorded(1), "restarted");
    EXPECT_EQ(Recorded(2), "stopped");
    EXPECT_EQ(Recorded(3), "started");
}

TEST_F(TraceTest, HostTellsEachProviderItsStateAndKeepsItsListener) {
    const GUID other = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
    std::vector<std::pair<ULONG, UCHAR>> seen;
    // Registering calls back at once with the current state, {0, 0} as nothing is enabled yet.
    // That is the first entry expected in seen.
    trace::RegisterProvider(other, {[&](ULONG flags, UCHAR level) { seen.emplace_back(flags, level); }});
    trace::Enable(other, 0x30, 4);
    trace::Enable(TraceControlGuid, 0x1, 2);  // another provider's settings are not passed on
    std::vector<std::string> heard;
    trace::SetListener([&](const trace::Message& m) { heard.push_back(m.Text); });
    trace::Emit(other, 3, 5, "direct");
    platform::Reset(platform::RunMode::Deterministic);
    // Emit puts its text into the session without asking whether the provider is registered or
    // enabled, so this is kept although the reset has just forgotten the provider.
    trace::Emit(other, 3, 5, "after reset");

    // The last {0, 0} comes from the reset. The settings 0x1 and 2 are absent because they were
    // meant for the other GUID.
    EXPECT_EQ(seen, (std::vector<std::pair<ULONG, UCHAR>>{{0, 0}, {0x30, 4}, {0, 0}}));
    EXPECT_EQ(heard, (std::vector<std::string>{"direct", "after reset"}));
    // One, not two: the reset emptied the session of "direct", while the listener had already
    // heard it.
    ASSERT_EQ(trace::Messages().size(), 1u);
    EXPECT_EQ(trace::Messages()[0].Level, 3);
    EXPECT_EQ(trace::Messages()[0].Flag, 5u);
    trace::UnregisterProvider(other);  // unknown after the reset: harmless
}

// ---- Session texts -------------------------------------------------------------------------
//
// An enabled call hands the session its words and the session formats them when its text is
// read; the text must be what formatting the call itself gives.

// Traces a call and formats the same call with the kernel formatter, for comparison.
#define EXPECT_SESSION_TEXT_IS_FORMATTED(...)                                     \
    do {                                                                          \
        char formatted[512];                                                      \
        RtlStringCbPrintfA(formatted, sizeof(formatted), __VA_ARGS__);            \
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ACPI, __VA_ARGS__);            \
        ASSERT_FALSE(trace::Messages().empty());                                  \
        EXPECT_EQ(trace::Messages().back().Text, std::string(formatted)) << #__VA_ARGS__; \
    } while (0)

// A scoped enumeration does not convert to an integer by itself, and with a UCHAR base it is
// narrower than what %u reads. Passing one checks that the trace call widens it: Right prints as
// 7.
enum class Side : UCHAR { Left = 1, Right = 7 };

TEST_F(TraceTest, SessionTextIsWhatFormattingTheCallGives) {
    trace::Enable(TraceControlGuid, kAllFlags, TRACE_LEVEL_VERBOSE);
    static const wchar_t kCounted[] = L"RegistryPath";
    // Length counts bytes and covers only 4 of the 12 characters, so %wZ must print "Regi" and
    // stop there, not run on to the terminator.
    static const UNICODE_STRING kPath = {4 * sizeof(WCHAR), 12 * sizeof(WCHAR), const_cast<PWCHAR>(kCounted)};
    static const UNICODE_STRING kNoBuffer = {0, 0, nullptr};
    // The first is longer than the recorder keeps, the second longer than the 512-byte buffer of
    // the comparison, which tests two separate limits.
    const std::string longer(200, 'x'), longest(700, 'y');
    const unsigned char bytes[] = {'b', 0xE9, 't', 'e', 0};
    EXPECT_SESSION_TEXT_IS_FORMATTED("port %u attach partner %u current %u rdo 0x%08x", 1u, 0u, 4u, 0x1304B15Eu);
    EXPECT_SESSION_TEXT_IS_FORMATTED("%d %i %x %X %o %c|%5d|%-5d|%05d|%+d", -42, -7, 255u, 0xABCu, 8u, 'q', 3, 4, 5, 6);
    EXPECT_SESSION_TEXT_IS_FORMATTED("%I64x %I64d %llu %Ix %zu %I32u", 0xFEDCBA9876543210ULL, -5LL, 7ULL, size_t{9},
                                     size_t{10}, 11u);
    // A star takes its width or precision from the argument list before the value, so arguments
    // are consumed in pairs or triples. 16 and 0xA5 give 00000000000000a5, and 8, 2, "xyz" give
    // six spaces and xy. Losing count would shift every later argument.
    EXPECT_SESSION_TEXT_IS_FORMATTED("[%0*I64x] [%-*d] [%.*s] [%*.*s]", 16, 0xA5ULL, 6, -42, 3, "abcdef", 8, 2, "xyz");
    EXPECT_SESSION_TEXT_IS_FORMATTED("%ws %S %wZ %hs %wZ %wZ", L"wide\u00e9", L"WIDE", &kPath, "narrow", &kNoBuffer,
                                     static_cast<PCUNICODE_STRING>(nullptr));
    EXPECT_SESSION_TEXT_IS_FORMATTED("%s and %s", longer.c_str(), "more");  // longer than the recorder keeps
    // Both texts end after 511 characters and a terminator, all of them y, so the second string
    // and the number do not appear.
    EXPECT_SESSION_TEXT_IS_FORMATTED("%s|%s|%d", longest.c_str(), longer.c_str(), 5);  // cut where the text ends
    EXPECT_SESSION_TEXT_IS_FORMATTED("%.3s|%10s|%-10s|", longest.c_str(), "right", "left");
    EXPECT_SESSION_TEXT_IS_FORMATTED("%s %s", reinterpret_cast<const char*>(bytes), static_cast<const char*>(nullptr));
    // The length prefixes cut the value: hh keeps the low byte, so 0x1AB prints ab, and h keeps
    // two bytes, so 0x12345 prints 2345.
    EXPECT_SESSION_TEXT_IS_FORMATTED("%p %% %5.2f %e %g %hhx %hx", reinterpret_cast<void*>(0x1000), 3.14159, 2.5e-3,
                                     0.1f, 0x1AB, 0x12345);
    // The call passes two arguments, for %u and %s; nothing stands behind %q and %Z.
    EXPECT_SESSION_TEXT_IS_FORMATTED("side %u %s %q %Z end", Side::Right, "x");
    EXPECT_SESSION_TEXT_IS_FORMATTED("%d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                     13, 14);  // more than the recorder keeps
    EXPECT_SESSION_TEXT_IS_FORMATTED("%Lf %s", 1.25L, "long double");
    // The run of zeros is a repeated flag and the width is 8, so 3 prints as 00000003. What is
    // tested is the length of the conversion itself.
    EXPECT_SESSION_TEXT_IS_FORMATTED("a conversion too long to stand alone %0000000000000000000000000000000000000000000008d|",
                                     3);
    EXPECT_SESSION_TEXT_IS_FORMATTED("unfinished %");
}

TEST_F(TraceTest, SessionTextIsTheCallsEvenWhenReadLater) {
    trace::Enable(TraceControlGuid, kAllFlags, TRACE_LEVEL_VERBOSE);
    char name[] = "\\_SB.PDC0.CON0";
    wchar_t wide[] = L"CON1";
    platform::AdvanceTime(10);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_ACPI, "child %s then %ws", name, wide);
    platform::AdvanceTime(5);
    trace::Emit(TraceControlGuid, TRACE_LEVEL_ERROR, TRACE_DEVICE, "direct");  // a text between two calls
    platform::AdvanceTime(5);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "power %u", 3u);
    // Arguments changed after the call do not reach the text, and the time is the call's.
    std::strcpy(name, "overwritten!!");
    wide[0] = u'X';
    // Moves the clock to 120 before the first read of the texts, so a time taken at formatting
    // instead of at the call would show as 120 rather than 10, 15 or 20.
    platform::AdvanceTime(100);
    const auto& messages = trace::Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].Text, "child \\_SB.PDC0.CON0 then CON1");
    EXPECT_EQ(messages[0].TimeUs, 10u);
    EXPECT_EQ(messages[0].Level, TRACE_LEVEL_WARNING);
    EXPECT_EQ(messages[0].Flag, static_cast<ULONG>(TRACE_ACPI));
    EXPECT_EQ(messages[1].Text, "direct");
    EXPECT_EQ(messages[1].TimeUs, 15u);
    EXPECT_EQ(messages[2].Text, "power 3");
    EXPECT_EQ(messages[2].TimeUs, 20u);
    EXPECT_EQ(messages[2].Level, TRACE_LEVEL_VERBOSE);
    EXPECT_EQ(messages[2].Flag, static_cast<ULONG>(TRACE_POWER));

    // Read again, and after more messages, the texts stay; cleared, they are gone.
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "power %u", 4u);
    // The text of the new call has to be added after those already formatted, without formatting
    // the earlier ones again from changed arguments.
    ASSERT_EQ(trace::Messages().size(), 4u);
    EXPECT_EQ(trace::Messages()[0].Text, "child \\_SB.PDC0.CON0 then CON1");
    EXPECT_EQ(trace::Messages()[3].Text, "power 4");
    trace::Clear();
    EXPECT_TRUE(trace::Messages().empty());
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "power %u", 5u);
    ASSERT_EQ(trace::Messages().size(), 1u);
    EXPECT_EQ(trace::Messages()[0].Text, "power 5");
}

TEST_F(TraceTest, AListenerHearsEachTextAsItIsTracedInOrder) {
    trace::Enable(TraceControlGuid, kAllFlags, TRACE_LEVEL_VERBOSE);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "before %s", "listening");
    std::vector<std::string> heard;
    trace::SetListener([&](const trace::Message& m) {
        heard.push_back(std::to_string(m.TimeUs) + " " + std::to_string(m.Level) + " " + std::to_string(m.Flag) + " " +
                        m.Text);
    });
    platform::AdvanceTime(7);
    char name[] = "CON0";
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CONNECTOR, "connector %s id 0x%I64x", name, 0x0101ULL);
    name[0] = 'X';  // heard already
    // The fields are time, level, flag and text: 7 microseconds, ERROR as 2, TRACE_CONNECTOR as 8.
    // %I64x prints no leading zero, so 0x0101 reads 0x101. The message traced before the listener
    // was set is not replayed to it.
    EXPECT_EQ(heard, (std::vector<std::string>{"7 2 8 connector CON0 id 0x101"}));
    // The session keeps what came before the listener and after, in order.
    const auto& messages = trace::Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].Text, "before listening");
    EXPECT_EQ(messages[1].Text, "connector CON0 id 0x101");
}

// ---- In-flight recorder --------------------------------------------------------------------

TEST_F(TraceTest, RecorderKeepsMessagesThatWereNeverEmitted) {
    TraceStop(&driverObject);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "status 0x%08x on port %u", 0xC0000001u, 1u);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_PORTS, "alert 0x%02x", 0x80u);
    EXPECT_TRUE(trace::Messages().empty());
    EXPECT_EQ(TraceRecorderCount(), 2u);
    UCHAR level = 0;
    ULONG flag = 0;
    EXPECT_EQ(Recorded(0, &level, &flag), "alert 0x80");
    EXPECT_EQ(level, TRACE_LEVEL_VERBOSE);
    EXPECT_EQ(flag, static_cast<ULONG>(TRACE_PORTS));
    EXPECT_EQ(Recorded(1, &level, &flag), "status 0xc0000001 on port 1");
    EXPECT_EQ(level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(flag, static_cast<ULONG>(TRACE_RESOURCES));
    EXPECT_EQ(Recorded(2), "<none>");

    // A short destination gets a truncated, terminated text; none at all just the level.
    char small[7];
    // Seven bytes hold six characters and the terminator, so "status 0xc0000001 on port 1" is cut
    // to "status". The read still reports success.
    ASSERT_TRUE(TraceRecorderRead(1, small, sizeof(small), nullptr, nullptr));
    EXPECT_STREQ(small, "status");
    // A null buffer of size 0 is a valid request for the level or flag alone, and success then
    // means that the message exists.
    EXPECT_TRUE(TraceRecorderRead(1, nullptr, 0, &level, nullptr));
    EXPECT_EQ(level, TRACE_LEVEL_ERROR);

    TraceRecorderClear();
    EXPECT_EQ(TraceRecorderCount(), 0u);
    EXPECT_EQ(Recorded(0), "<none>");
}

TEST_F(TraceTest, RecorderWrapsKeepingTheNewest) {
    for (int i = 0; i < 300; ++i) TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CONTROLLER, "message %d", i);
    EXPECT_EQ(TraceRecorderCount(), static_cast<ULONG>(TRACE_RECORDER_SLOTS));
    EXPECT_EQ(Recorded(0), "message 299");
    EXPECT_EQ(Recorded(1), "message 298");
    // The oldest message left is number 300 minus the slot count; 44 therefore holds for 256
    // slots, and a change of TRACE_RECORDER_SLOTS must change this number too.
    EXPECT_EQ(Recorded(TRACE_RECORDER_SLOTS - 1), "message 44");
    EXPECT_EQ(Recorded(TRACE_RECORDER_SLOTS), "<none>");
}

TEST_F(TraceTest, RecorderCopiesStringArguments) {
    char name[] = "\\_SB.PDC0.CON0";
    wchar_t wide[] = L"CON1";
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ACPI, "child %s then %ws", name, wide);
    // The recorder formats when it is read, so it must have copied both strings during the call.
    // No session is enabled here, which shows that the copy does not depend on one. The new text
    // is shorter than the old and fits the array.
    std::strcpy(name, "overwritten!!");
    wide[0] = u'X';
    EXPECT_EQ(Recorded(0), "child \\_SB.PDC0.CON0 then CON1");
}

TEST_F(TraceTest, RecorderTruncatesStringsToItsArea) {
    trace::Enable(TraceControlGuid, kAllFlags, TRACE_LEVEL_VERBOSE);
    std::string a(60, 'a'), b(60, 'b'), c(10, 'c');
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ACPI, "%s|%s|%s|%d", a.c_str(), b.c_str(), c.c_str(), 7);
    // The emitted text is whole; the recorder keeps what fits its string area.
    EXPECT_EQ(trace::Messages().back().Text, a + "|" + b + "|" + c + "|7");
    // The strings share one area and each takes a terminator: a uses 61 bytes and b needs 1 for
    // its own, so an area of N bytes leaves N - 62 characters for b.
    size_t room = TRACE_RECORDER_STRING_BYTES - (a.size() + 1) - 1;
    // Nothing is left for c, which prints as empty. The 7 still appears, because numbers do not
    // use the string area.
    EXPECT_EQ(Recorded(0), a + "|" + b.substr(0, room) + "||7");
}

TEST_F(TraceTest, RecorderShowsArgumentsPastItsCapacityAsWritten) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DRIVER, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7,
                8, 9, 10, 11, 12, 13, 14);
    static_assert(TRACE_RECORDER_MAX_ARGS == 12, "the expectation below counts twelve");
    // The arguments past the twelfth are not stored, so their conversions stay in the text as they
    // were written instead of printing stale values.
    EXPECT_EQ(Recorded(0), "1 2 3 4 5 6 7 8 9 10 11 12 %d %d");
}

TEST_F(TraceTest, RecorderTextMatchesTheEmittedText) {
    trace::Enable(TraceControlGuid, kAllFlags, TRACE_LEVEL_VERBOSE);
    static const wchar_t kCounted[] = L"RegistryPath";
    static const UNICODE_STRING kPath = {4 * sizeof(WCHAR), 12 * sizeof(WCHAR), const_cast<PWCHAR>(kCounted)};
    // Compares the recorder's newest message with the session's last, so it must run right after
    // the call it checks. A failed assertion leaves only this lambda, and the later checks still
    // run.
    auto check = [](const char* label) {
        SCOPED_TRACE(label);
        ASSERT_FALSE(trace::Messages().empty());
        EXPECT_EQ(Recorded(0), trace::Messages().back().Text);
    };
    TraceEvents(5, 10, "id 0x%I64x rdo 0x%08X", 0x0101ULL, 0x1304B15Eu);
    check("64-bit and padded");
    TraceEvents(5, 10, "[%0*I64x] [%-*d] [%.*s]", 16, 0xA5ULL, 6, -42, 3, "abcdef");
    check("star widths and precision");
    TraceEvents(5, 10, "%ws %S %wZ %hs", L"wide", L"WIDE", &kPath, "narrow");
    check("strings of every width");
    TraceEvents(5, 10, "%c%c %p %% %5.2f %llu %hhx", 'o', 'k', reinterpret_cast<void*>(0x1000), 3.14159, 12ULL,
                0x1AB);
    check("characters, pointer, percent, floating, short");
    TraceEvents(5, 10, "%s %q %d", static_cast<const char*>(nullptr), 9);
    check("null string and an unknown conversion");
    // An unknown conversion is copied as it stands and takes no argument, so the 9 goes to %d.
    EXPECT_EQ(trace::Messages().back().Text, "(null) %q 9");
}

TEST_F(TraceTest, ThreadsThatComeAndGoKeepTracing) {
    // Far more threads than the recorder has parts for threads tracing at once: each one that
    // ends leaves its part to the next, its messages still readable.
    constexpr int kThreads = 3000;
    // Each thread is joined before the next one starts, so the order is fixed: index 0 is thread
    // 2999, and with 256 slots the oldest one left is 2744.
    for (int t = 0; t < kThreads; ++t)
        std::thread([t] { TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DRIVER, "thread %d", t); }).join();
    EXPECT_EQ(TraceRecorderCount(), static_cast<ULONG>(TRACE_RECORDER_SLOTS));
    EXPECT_EQ(Recorded(0), "thread " + std::to_string(kThreads - 1));
    EXPECT_EQ(Recorded(1), "thread " + std::to_string(kThreads - 2));
    EXPECT_EQ(Recorded(TRACE_RECORDER_SLOTS - 1), "thread " + std::to_string(kThreads - TRACE_RECORDER_SLOTS));
}

TEST_F(TraceTest, ConcurrentWritersAndAReaderNeverSeeATornMessage) {
    trace::Enable(TraceControlGuid, kAllFlags, TRACE_LEVEL_VERBOSE);
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // A message says who wrote it, and its level and flag are derived from the writer, so a
    // mix of two messages shows.
    static const char* const kTags[kThreads] = {"zero", "one", "two", "three", "four", "five", "six", "seven"};
    // Recomputes level, flag and tag from the thread number in the text. Thread 5 must have level
    // 2 + 5 % 4 = 3, flag 7 and the tag "five". A text that does not parse counts as torn too.
    auto consistent = [](const char* text, UCHAR level, ULONG flag) {
        int t = -1, i = -1;
        char seen[8] = {};
        // %7s stores at most seven characters and a terminator, which just fills seen.
        if (std::sscanf(text, "thread %d message %d tag %7s", &t, &i, seen) != 3) return false;
        // The range test on t comes first, so kTags is not indexed by a garbled number.
        return t >= 0 && t < kThreads && level == 2 + t % 4 && flag == static_cast<ULONG>(t + 2) &&
               std::strcmp(seen, kTags[t]) == 0;
    };
    std::thread reader([&] {
        while (!done.load()) {
            char text[128];
            UCHAR level = 0;
            ULONG flag = 0;
            ULONG count = TraceRecorderCount();
            // Steps of 17 spread the reads over the ring, 16 per pass when 256 slots are full, so
            // that passes repeat quickly while the writers overwrite slots.
            for (ULONG i = 0; i < count; i += 17) {
                // A read may fail while writers are at work and is passed over; only a message
                // that was returned but does not fit together counts as torn.
                if (TraceRecorderRead(i, text, sizeof(text), &level, &flag)) {
                    if (!consistent(text, level, flag)) torn.fetch_add(1);
                }
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                TraceEvents(static_cast<UCHAR>(2 + t % 4), static_cast<ULONG>(t + 2), "thread %d message %d tag %s", t,
                            i, kTags[t]);
        });
    // The writers finish before done is set, so the reader overlaps with all of their work.
    // Joining the reader next makes the count in torn final before it is checked.
    for (auto& w : writers) w.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);

    // Every emitted message arrived, each writer's in its own order.
    const auto& messages = trace::Messages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kEach));
    int next[kThreads] = {};
    for (const auto& m : messages) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(m.Text.c_str(), "thread %d message %d", &t, &i), 2);
        // next[t] is the number expected next from writer t, so a lost, repeated or reordered
        // message shows. Messages of different writers may interleave freely.
        EXPECT_EQ(i, next[t]++);
    }
    // The recorder holds a full ring of whole messages, newer ones of a writer first.
    ASSERT_EQ(TraceRecorderCount(), static_cast<ULONG>(TRACE_RECORDER_SLOTS));
    int last[kThreads];
    // The highest message number is kEach - 1, so starting at kEach lets the first message found
    // of each writer pass the comparison below.
    for (int& l : last) l = kEach;
    for (ULONG i = 0; i < TRACE_RECORDER_SLOTS; ++i) {
        char text[128];
        UCHAR level = 0;
        ULONG flag = 0;
        // With all writers joined, every slot must be readable, unlike in the reader thread, where
        // a failed read was allowed.
        ASSERT_TRUE(TraceRecorderRead(i, text, sizeof(text), &level, &flag)) << i;
        ASSERT_TRUE(consistent(text, level, flag)) << text;
        int t = -1, m = -1;
        std::sscanf(text, "thread %d message %d", &t, &m);
        // The index runs from newest to oldest, so the numbers of one writer must fall strictly;
        // an equal number would mean the same message was returned twice.
        EXPECT_LT(m, last[t]) << text;
        last[t] = m;
    }
}

}  // namespace

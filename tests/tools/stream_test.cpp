// A run writes each event as it happens and keeps only what its expectations may still look at:
// the kept history stays within its limit, an expectation that comes too late says what it
// could not see, and the flat forms the run writes are the events' own forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "common/trace.h"
#include "tools/events/events.h"
#include "tools/runner/history.h"
#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"
#include "tests/tools/tool_support.h"

namespace {

using pdctest::Lines;
using pdctest::Outcome;

// Generated scenario texts are run through the simulator in-process, and the tests compare its
// captured output, exit code and history figures with each other or with exact text. The first
// tests set how many events stay in memory against how many were written. The recorder test reads
// the listing printed at the end of a run. The flat-form tests build one event by two routes,
// flattened into a reused buffer and as a full event, and require identical JSON and timeline
// lines. The last suite runs the same text from a file and from memory and expects no difference.
std::string Alerts(int count, const char* after = nullptr) {
    std::string text = "start\npower-on\n";
    for (int i = 0; i < count; ++i) {
        text += "alert 0x04\n";
        if (after != nullptr) text += std::string(after) + "\n";
    }
    return text;
}

// The options are taken by value, so the figures pointer is set only in this copy and a caller can
// reuse its own options for a further run. Tests that don't need the figures pass null.
Outcome RunCounted(const std::string& text, pdcsim::RunOptions options, pdcsim::RunFigures* figures) {
    options.Figures = figures;
    return pdctest::RunScenarioText(text, options);
}

pdcsim::FlatEvent Flat(uint64_t time, const std::string& type, size_t size) {
    return {time, type, "\"n\":" + std::to_string(time) + std::string(size, ' '), "event " + std::to_string(time)};
}

// The history itself: the events of a kind in order from a number on, the oldest going first at
// either cap, an event larger than a block kept too, and the events no one needs let go.
TEST(KeptHistory, KeepsEachKindInOrderWithinBothCaps) {
    pdcsim::run::History history(1000, 1 << 20);
    for (uint64_t i = 0; i < 300; ++i) history.Add(Flat(i, i % 3 == 0 ? "i2c" : "step", 100));
    std::vector<uint64_t> numbers;
    history.ForEachOfKind("i2c", 100, [&](const pdcsim::run::KeptEvent& e) {
        EXPECT_EQ(e.Type, "i2c");
        EXPECT_EQ(e.Members.substr(0, 4 + std::to_string(e.Number).size()), "\"n\":" + std::to_string(e.Number));
        EXPECT_EQ(e.Summary, "event " + std::to_string(e.TimeUs));
        numbers.push_back(e.Number);
        return numbers.size() < 5;
    });
    EXPECT_EQ(numbers, (std::vector<uint64_t>{102, 105, 108, 111, 114}));

    // Dropped because no one needs them: not counted as lost.
    history.DropBefore(150);
    EXPECT_EQ(history.Begin(), 150u);
    EXPECT_EQ(history.End(), 300u);
    EXPECT_EQ(history.Dropped(), 0u);

    // The count cap.
    for (uint64_t i = 300; i < 2000; ++i) history.Add(Flat(i, "step", 10));
    EXPECT_EQ(history.Kept(), 1000u);
    EXPECT_EQ(history.Begin(), 1000u);
    EXPECT_EQ(history.Dropped(), 850u);

    // The byte cap, with records of 10 KB: fewer events, never more bytes.
    for (uint64_t i = 2000; i < 3000; ++i) history.Add(Flat(i, "ioctl", 10000));
    EXPECT_LE(history.MostBytes(), size_t{1} << 20);
    EXPECT_LT(history.Kept(), 110u);
    EXPECT_EQ(history.End(), 3000u);

    // One event larger than a block, and larger than the whole cap: kept alone.
    history.Add(Flat(3000, "debug", 3 << 20));
    EXPECT_EQ(history.Kept(), 1u);
    size_t seen = 0;
    history.ForEachOfKind("debug", 0, [&](const pdcsim::run::KeptEvent& e) {
        EXPECT_EQ(e.Members.size(), (3u << 20) + 8);
        ++seen;
        return true;
    });
    EXPECT_EQ(seen, 1u);
    history.Add(Flat(3001, "step", 10));
    EXPECT_EQ(history.Kept(), 1u);
    EXPECT_LE(history.Bytes(), size_t{1} << 20);
    history.ForEachOfKind("debug", 0, [&](const pdcsim::run::KeptEvent&) {
        ADD_FAILURE() << "the large event was not let go";
        return false;
    });
}

TEST(KeptHistory, ARunWithoutExpectationsKeepsNoMoreThanTheLimit) {
    pdcsim::RunOptions options;
    options.Json = true;
    options.KeptEvents = 500;
    pdcsim::RunFigures figures;
    Outcome run = RunCounted(Alerts(3000), options, &figures);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    // Every event is still written: one line each.
    EXPECT_EQ(Lines(run.Out).size(), figures.Events);
    // 3000 alerts give more than four events each, far over the limit of 500, so the checks below
    // are made on a history that did overflow.
    EXPECT_GT(figures.Events, 12000u);
    EXPECT_EQ(figures.MostKept, 500u);
    // No expectation releases anything here, so an event is either among the last 500 or counted
    // as dropped: 12500 events would give 12000 dropped.
    EXPECT_EQ(figures.Dropped, figures.Events - 500);
}

// The byte cap holds whatever the events are: I/O-control events, each ten times a transfer's,
// as well as alerts. Under it the history keeps fewer events, not more bytes.
TEST(KeptHistory, TheByteCapHoldsForEveryKindOfEvent) {
    struct Case {
        const char* Title;
        std::string Text;
    };
    std::string queued = "start\nsuspend\n";
    for (int i = 0; i < 3000; ++i) queued += "ioctl read 2 0x95 1\n";
    queued += "resume\n";
    const Case cases[] = {
        {"Alerts", Alerts(3000)},
        {"QueuedIoctls", queued},
    };
    for (const Case& c : cases) {
        pdcsim::RunOptions options;
        options.Json = true;
        options.KeptBytes = 256 * 1024;
        pdcsim::RunFigures figures;
        Outcome run = RunCounted(c.Text, options, &figures);
        ASSERT_EQ(run.Code, pdcsim::kExitOk) << c.Title << run.Err;
        EXPECT_EQ(Lines(run.Out).size(), figures.Events) << c.Title;
        EXPECT_LE(figures.MostKeptBytes, options.KeptBytes) << c.Title;
        EXPECT_GT(figures.MostKeptBytes, options.KeptBytes / 2) << c.Title;
        EXPECT_GT(figures.Dropped, 0u) << c.Title;
        EXPECT_LT(figures.MostKept, figures.Events) << c.Title;
    }
}

TEST(KeptHistory, AnExpectationAfterEachAlertLetsTheEventsBeforeItGo) {
    pdcsim::RunOptions options;
    options.Json = true;
    pdcsim::RunFigures figures;
    Outcome run = RunCounted(Alerts(2000, "expect i2c op=read reg=ALERT data=04"), options, &figures);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    EXPECT_GT(figures.Events, 8000u);
    // The start and power-on until the first expectation takes its event, then a handful.
    EXPECT_LT(figures.MostKept, 100u);
    // Dropped counts only what the limit pushed out. Events let go because an expectation has
    // moved past them are not in it, so it stays zero although thousands were released.
    EXPECT_EQ(figures.Dropped, 0u);
}

// The events a run has before a command, counted from its JSON lines.
size_t EventsBefore(const std::string& jsonOut, const std::string& command) {
    std::vector<std::string> lines = Lines(jsonOut);
    auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        // The closing quote is part of the search, so a longer command that merely starts the same
        // way does not match.
        return line.find("\"type\":\"step\"") != std::string::npos &&
               line.find("\"command\":\"" + command + "\"") != std::string::npos;
    });
    // With one JSON line per event, the index of the step's line is the number of events before
    // it. If no line matches, the result is the count of all lines.
    return static_cast<size_t>(at - lines.begin());
}

TEST(KeptHistory, AnExpectationWhoseWindowLostEventsIsNotMetAndSaysHowMany) {
    const std::string text = Alerts(1000);
    pdcsim::RunOptions options;
    options.Json = true;
    options.KeptEvents = 100;
    pdcsim::RunFigures figures;
    Outcome plain = RunCounted(text, options, &figures);
    ASSERT_EQ(plain.Code, pdcsim::kExitOk);
    const size_t before = EventsBefore(plain.Out, "stop (end of scenario)");
    ASSERT_GT(before, 100u);
    const std::string lost = "  (" + std::to_string(before - 100) +
                             " events since the start were dropped unseen: the kept history holds at most 100 events "
                             "and 16777216 bytes; it cannot be checked)\n";

    struct Case {
        const char* Title;
        std::string Expect;
        size_t Kept;
        int Code;
        std::string Err;
    };
    const Case cases[] = {
        // "expect no" looks from the start: with most of it dropped it cannot pass.
        {"NegativeLost", "expect no ucm fn=UcmConnectorTypeCDetach", 100, pdcsim::kExitFailed,
         "test:1003: expectation not met: expect no ucm fn=UcmConnectorTypeCDetach\n  matching events since the start:\n" +
             lost},
        {"NegativeWhole", "expect no ucm fn=UcmConnectorTypeCDetach", pdcsim::kKeptEvents, pdcsim::kExitOk, ""},
        // A positive one looks from the last alert, which is kept whole: it fails plainly.
        {"PositiveSinceTheLastStimulus", "expect ucm fn=UcmConnectorTypeCDetach", 100, pdcsim::kExitFailed,
         "test:1003: expectation not met: expect ucm fn=UcmConnectorTypeCDetach\n"
         "  no ucm event since the step of line 1002\n"},
        {"PositiveWhole", "expect ucm fn=UcmConnectorTypeCDetach", pdcsim::kKeptEvents, pdcsim::kExitFailed,
         "test:1003: expectation not met: expect ucm fn=UcmConnectorTypeCDetach\n"
         "  no ucm event since the step of line 1002\n"},
    };
    for (const Case& c : cases) {
        options.KeptEvents = c.Kept;
        Outcome run = RunCounted(text + c.Expect + "\n", options, nullptr);
        EXPECT_EQ(run.Code, c.Code) << c.Title;
        EXPECT_EQ(run.Err, c.Err) << c.Title;
    }
}

// An alert 0x08, then more alerts than the history keeps: "expect no" of the first one's read
// must not pass because the read was dropped; with few alerts it fails on the read itself.
TEST(KeptHistory, ANegativeExpectationDoesNotPassOnADroppedEvent) {
    pdcsim::RunOptions options;
    options.KeptEvents = 2000;
    for (int alerts : {100, 1000}) {
        std::string text = "start\npower-on\nalert 0x08\n";
        for (int i = 0; i < alerts; ++i) text += "alert 0x04\n";
        Outcome run = RunCounted(text + "expect no i2c reg=ALERT data=08\n", options, nullptr);
        EXPECT_EQ(run.Code, pdcsim::kExitFailed) << alerts;
        const bool dropped = run.Err.find("were dropped unseen") != std::string::npos;
        EXPECT_EQ(dropped, alerts == 1000) << run.Err;
        EXPECT_EQ(run.Err.find("0x68 ALERT        [08]") != std::string::npos, alerts == 100) << run.Err;
    }
}

TEST(KeptHistory, AnUnorderedExpectationStillSeesEverythingSinceTheLastStep) {
    // The ordered expects move the window past the step of `power-on`; the unordered one looks
    // from that step, so those events must still be there.
    const std::string text =
        "start\npower-on\nexpect i2c op=write reg=MBX_CONFIG\nexpect i2c reg=MODE target=1\n"
        "expect unordered i2c op=read reg=ALERT data=02\n";
    pdcsim::RunOptions options;
    Outcome run = RunCounted(text, options, nullptr);
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
}

TEST(InFlightRecorder, KeepsTheTimesOfEveryMessageItHolds) {
    // Far more trace messages than the recorder holds: each one it still holds has its time.
    pdcsim::RunOptions options;
    options.Ifr = true;
    // Limits the timeline to steps; the recorder listing is still printed in full.
    options.Only = {"step"};
    Outcome run = RunCounted(Alerts(400), options, nullptr);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    std::vector<std::string> lines = Lines(run.Out);
    auto head = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("--- in-flight recorder (end of run)"); });
    // Must stop the test here: the code below dereferences the iterator and steps past it.
    ASSERT_NE(head, lines.end());
    EXPECT_EQ(*head, "--- in-flight recorder (end of run): " + std::to_string(TRACE_RECORDER_SLOTS) +
                         " messages, oldest first ---");
    size_t shown = 0;
    for (auto it = head + 1; it != lines.end() && !it->starts_with("--- end"); ++it, ++shown) {
        // A message without a recorded time is printed with a dash in the time column.
        EXPECT_FALSE(it->starts_with("         - ms")) << *it;
    }
    // Without this count, a listing that was empty or cut short would pass the loop unnoticed.
    EXPECT_EQ(shown, static_cast<size_t>(TRACE_RECORDER_SLOTS));
}

// ---- The flat forms ------------------------------------------------------------------------

std::string Json(const pdcsim::FlatEvent& flat) {
    std::string line;
    pdcsim::AppendJsonLine(flat, line);
    return line;
}

std::string Timeline(const pdcsim::FlatEvent& flat) {
    std::string line;
    pdcsim::AppendTimelineLine(flat, line);
    return line;
}

// One bus transfer as the test feeds it to both routes. The bus address is derived as 0x20 plus
// the target, so target 2 becomes 0x22.
struct TransferCase {
    uint8_t Target;
    bool Read;
    uint8_t Register;
    std::vector<uint8_t> Data;
    NTSTATUS Status;
};

class FlatTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(FlatTransfer, IsTheTransferEvent) {
    const TransferCase& c = GetParam();
    sim::Transfer t;
    t.TimeUs = 1234567;
    t.Target = c.Target;
    t.Read = c.Read;
    t.Register = c.Register;
    t.Data = c.Data;
    t.Status = c.Status;
    pdcsim::FlatEvent flat;
    // The buffer starts dirty on purpose: flattening must replace both strings, since appending to
    // them would leave this text in the lines compared below.
    flat.Members = "left over from the event before";
    flat.Summary = "left over";
    pdcsim::FlattenTransfer(t, static_cast<uint8_t>(0x20 + c.Target), &flat);
    const pdcsim::Event event = pdcsim::TransferEvent(t, static_cast<uint8_t>(0x20 + c.Target));
    EXPECT_EQ(Json(flat), pdcsim::JsonLine(event));
    EXPECT_EQ(Timeline(flat), pdcsim::TimelineLine(event));
}

// The cases cover reads and writes, payloads of none, one, two and 256 bytes, and successful and
// failed statuses, including a failed read that still carries a byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlatTransfer,
    ::testing::Values(TransferCase{2, true, 0x68, {0x04}, STATUS_SUCCESS}, TransferCase{2, false, 0x68, {0x1F}, STATUS_SUCCESS},
                      TransferCase{0, false, 0x1A, {0x4A}, STATUS_SUCCESS}, TransferCase{1, false, 0x23, {0x99}, STATUS_SUCCESS},
                      TransferCase{0, true, 0x11, {0x23}, STATUS_SUCCESS},
                      TransferCase{3, true, 0xC4, std::vector<uint8_t>(256, 0xA5), STATUS_SUCCESS},
                      TransferCase{3, true, 0x07, {}, STATUS_IO_TIMEOUT}, TransferCase{2, true, 0x68, {0x02}, STATUS_NO_SUCH_DEVICE},
                      TransferCase{5, false, 0x42, {0x01, 0x02}, static_cast<NTSTATUS>(0xC0001234)}));

TEST(FlatEvents, DebugAndStepAreTheirEvents) {
    // One buffer serves every round, debug texts first and steps after, so anything left from a
    // longer or different event would show up in the next comparison.
    pdcsim::FlatEvent flat;
    // The fourth text mixes a byte that is invalid in UTF-8, a control character, a quote, a
    // backslash, a complete two-byte character and a three-byte one cut short, so both routes must
    // escape them alike.
    for (const std::string& text : {std::string("port=0 alert1 = 0x4\r\n"), std::string("plain"), std::string(""),
                                    std::string("bytes \xFF\x01 \"quoted\" \\ \xC3\xA9 \xE2\x82"),
                                    std::string(400, 'x') + "\t\n"}) {
        const platform::debug::Text debug{77, "%s", text};
        pdcsim::FlattenDebug(debug, &flat);
        EXPECT_EQ(Json(flat), pdcsim::JsonLine(pdcsim::DebugEvent(debug)));
        EXPECT_EQ(Timeline(flat), pdcsim::TimelineLine(pdcsim::DebugEvent(debug)));
    }
    for (int line : {0, 7, 123456}) {
        for (const std::string& command : {std::string("alert 0x04"), std::string("expect debug text=\"\xFF\"")}) {
            pdcsim::FlattenStep(999999999, line, command, &flat);
            EXPECT_EQ(Json(flat), pdcsim::JsonLine(pdcsim::StepEvent(999999999, line, command)));
            EXPECT_EQ(Timeline(flat), pdcsim::TimelineLine(pdcsim::StepEvent(999999999, line, command)));
        }
    }
}

// ---- Reading a scenario a line at a time ---------------------------------------------------

struct ReadCase {
    // Becomes part of the temporary file's name and the suffix of the test's name, so it must be
    // unique and use only letters, digits and underscores.
    const char* Name;
    // A std::string rather than a C string, because one case holds a zero byte: its explicit
    // length of 8 keeps the two characters after the first line.
    std::string Text;
};

class LineByLine : public ::testing::TestWithParam<ReadCase> {};

// A file run a line at a time gives what the same text gives, errors and line numbers included.
TEST_P(LineByLine, RunsAsTheText) {
    const ReadCase& c = GetParam();
    const pdctest::fs::path path = pdctest::TempFile(std::string("lines_") + c.Name);
    {
        // Binary mode keeps the CRLF case's bytes as they are, and the enclosing block closes the
        // file, and so flushes it, before it is read back.
        std::ofstream file(path, std::ios::binary);
        file << c.Text;
    }
    std::string problem;
    const bool checked = pdcsim::CheckFile(path.string(), &problem);
    pdcsim::ParseError error;
    // The text is parsed under the file's path, so that messages naming the source can be equal on
    // both sides.
    const std::optional<pdcsim::Scenario> parsed = pdcsim::ParseScenario(c.Text, path.string(), &error);
    EXPECT_EQ(checked, parsed.has_value());
    if (!parsed) {
        EXPECT_EQ(problem, path.string() + ":" + std::to_string(error.Line) + ": " + error.Message);
    } else {
        std::ostringstream fileOut, fileErr, textOut, textErr;
        pdcsim::RunOptions options;
        const int fileCode = pdcsim::RunFile(path.string(), options, fileOut, fileErr);
        const int textCode = pdcsim::RunScenario(*parsed, options, textOut, textErr);
        // A scenario that parses but fails its expectation also comes here, so equal codes may
        // both be failures; what counts is that they agree.
        EXPECT_EQ(fileCode, textCode);
        EXPECT_EQ(fileOut.str(), textOut.str());
        EXPECT_EQ(fileErr.str(), textErr.str());
    }
    // The checks above are all EXPECTs, which don't leave the test, so the file is removed after a
    // mismatch too.
    pdctest::fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineByLine,
    ::testing::Values(ReadCase{"empty", ""}, ReadCase{"newline", "\n"}, ReadCase{"last_line_open", "start\npower-on"},
                      ReadCase{"crlf", "start\r\npower-on\r\n\r\nalert 0x04 # comment\r\n"},
                      ReadCase{"quoted", "start\nexpect no debug text=\"a b\"\n"},
                      ReadCase{"failing", "start\npower-on\nexpect i2c data=77\n"},
                      ReadCase{"bad_line", "start\npower-on\nbogus 1\n"}, ReadCase{"bad_order", "stop\n"},
                      ReadCase{"nul", std::string("start\n\0\n", 8)}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.Name); });

}  // namespace

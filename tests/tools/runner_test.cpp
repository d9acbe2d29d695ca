// Scenario runs end to end: every shipped scenario, the built-in demo, exit codes, failed
// expectations and verifier findings, and the pdcsim command line itself.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/events/json.h"
#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"

#include "tests/tools/tool_support.h"

namespace {

using namespace pdctest;
namespace fs = std::filesystem;


// Runs scenarios and compares exit code, error text and output with what a user should see. The
// Runner tests pass scenario text to RunScenarioText and read Code, Out and Err from its Outcome;
// the Pdcsim tests start the built program through RunPdcsim and need PDC_BINARY_DIR in the
// environment. Scenarios lists the shipped .txt files for the two tests that replay them all,
// sorted because a directory is read in no fixed order. Exact times and whole outputs are compared
// only in deterministic runs; threaded runs are held to exit code, line shape and the absence of
// verifier events.
std::vector<fs::path> Scenarios() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(SourceDir() / "scenarios")) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The comparison is byte for byte, so an edit to the demo must reach both the text in the program
// and the file. The README test further down relies on the same text.
TEST(Runner, DemoIsTheShippedDemoFile) {
    EXPECT_EQ(std::string(pdcsim::DemoScenario()), ReadFile(SourceDir() / "scenarios" / "demo.txt"));
}

// Every line of a JSON run is one object with "t_us" first and "type" second.
const std::regex kJsonLine(R"re(^\{"t_us":[0-9]+,"type":"(pnp|i2c|ucm|request|fw|debug|trace|ioctl|verifier|step|expect)"(,"[A-Za-z_]+":.*)?\}$)re");

TEST(Runner, EveryShippedScenarioRunsCleanInBothOutputs) {
    std::vector<fs::path> files = Scenarios();
    ASSERT_GE(files.size(), 5u);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::string text = ReadFile(file);
        pdcsim::RunOptions json;
        json.Json = true;
        Outcome run = RunScenarioText(text, json);
        EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
        EXPECT_EQ(run.Err, "");
        std::vector<std::string> lines = Lines(run.Out);
        ASSERT_FALSE(lines.empty());
        for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kJsonLine)) << line;
        EXPECT_EQ(run.Out.find("\"type\":\"verifier\""), std::string::npos);
        // Each expect of the file is a line of its own, met; the count of events leaves them out.
        size_t expects = 0, commands = 0;
        for (const std::string& line : lines) expects += line.find("\"type\":\"expect\",") != std::string::npos;
        for (const std::string& line : Lines(text)) commands += line.starts_with("expect ");
        EXPECT_EQ(expects, commands);
        EXPECT_EQ(run.Out.find("\"result\":\"failed\""), std::string::npos);

        Outcome timeline = RunScenarioText(text);
        EXPECT_EQ(timeline.Code, pdcsim::kExitOk) << timeline.Err;
        EXPECT_EQ(Lines(timeline.Out).back(), "# ok: " + std::to_string(lines.size() - expects) + " events");
    }
}

// The same files with real interrupt, worker, timer and connector-manager threads: their
// expects hold whatever order the threads take.
TEST(Runner, EveryShippedScenarioRunsCleanInThreadedMode) {
    std::vector<fs::path> files = Scenarios();
    ASSERT_GE(files.size(), 27u);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        pdcsim::RunOptions threaded;
        threaded.Threaded = true;
        threaded.Json = true;
        Outcome run = RunScenarioText(ReadFile(file), threaded);
        EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
        EXPECT_EQ(run.Err, "");
        for (const std::string& line : Lines(run.Out)) EXPECT_TRUE(std::regex_match(line, kJsonLine)) << line;
        EXPECT_EQ(run.Out.find("\"type\":\"verifier\""), std::string::npos);
    }
}

// The canonical flows the shipped files show, each named here so that none goes missing.
TEST(Runner, TheCanonicalFlowsAreShipped) {
    for (const char* name : {"demo.txt", "sink-device.txt", "two-chargers.txt", "power-role-swap.txt", "variant-ab.txt",
                             "swap-while-busy.txt", "swap-failures.txt", "faulty-partners.txt",
                             // The mailbox's one exchange at a time, its bound and its faults.
                             "swap-behind-status-read.txt", "swap-after-unanswered-swap.txt",
                             "port-events-back-to-back.txt", "close-reply-after-port-event.txt",
                             "record-read-faults.txt", "long-capability-reply.txt", "data-swap-during-power-swap.txt",
                             "refused-swap-writes.txt", "port-status-during-swap.txt", "lost-close-trigger.txt",
                             "swap-overtaken-by-port-event.txt", "flagged-status-record.txt", "late-reply.txt"}) {
        EXPECT_TRUE(fs::exists(SourceDir() / "scenarios" / name)) << name;
    }
}

TEST(Runner, AnUnorderedExpectLooksAtTheWholeCommand) {
    // The power-down reports connector 0x100 before 0x101; in order, 0x100 after 0x101 fails,
    // unordered it holds, and it leaves the order of the others alone.
    const std::string text = "start\npower-down\nexpect ucm fn=UcmConnectorTypeCDetach connector=0x101\n";
    EXPECT_EQ(RunScenarioText(text + "expect ucm fn=UcmConnectorTypeCDetach connector=0x100\n").Code, pdcsim::kExitFailed);
    Outcome unordered = RunScenarioText(text +
                                        "expect unordered ucm fn=UcmConnectorTypeCDetach connector=0x100\n"
                                        "expect i2c op=write target=1 reg=ROLE_CONTROL data=4a\n");
    // The expect on the i2c write comes after the unordered one and is still met, which shows that
    // the unordered match did not move the position that ordered expects search from.
    EXPECT_EQ(unordered.Code, pdcsim::kExitOk) << unordered.Err;
    // Only since the last command began: the start's events are out of its reach.
    Outcome earlier = RunScenarioText(text + "expect unordered pnp callback=EvtPrepareHardware\n");
    EXPECT_EQ(earlier.Code, pdcsim::kExitFailed);
    // The first error line names the failed expect; the second tells where the search began. Here
    // that is the step of power-down, so EvtPrepareHardware, which ran during start, is not found.
    EXPECT_EQ(Lines(earlier.Err).at(1), "  no pnp event since the step of the last command");
}

// A driver timer that is all that is left does not fire by itself: `wait` lets its time pass.
TEST(Runner, ASwapTimesOutWhenItsTimeHasPassed) {
    // After 1900 ms the 2000 ms limit has not passed, so there must be no report yet; another 200
    // ms brings the total to 2100 ms and the failure must be there. The report carries
    // PowerRole=1, the sink role, although source was requested.
    const std::string text =
        "start\npower-on\nattach 0 swap-ignore as=sink\nucm power-role 0 source\n"
        "expect no ucm fn=UcmConnectorPowerDirectionChanged args.Success=false\n"
        "wait 1900\n"
        "expect no ucm fn=UcmConnectorPowerDirectionChanged args.Success=false\n"
        "wait 200\n"
        "expect ucm fn=UcmConnectorPowerDirectionChanged connector=0x100 args.Success=false args.PowerRole=1\n";
    pdcsim::RunOptions json;
    json.Json = true;
    Outcome run = RunScenarioText(text, json);
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    // The outcome comes 2 s after the request began.
    std::regex step(R"re(\{"t_us":([0-9]+),"type":"step","line":4,)re");
    // The dot does not match a line end in this regex grammar, so the match stays within one JSON
    // line and cannot join the time of one event to the fields of another.
    std::regex outcome(R"re(\{"t_us":([0-9]+),"type":"ucm","fn":"UcmConnectorPowerDirectionChanged".*"Success":false)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.Out, m, step));
    const uint64_t requested = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(run.Out, m, outcome));
    // Exact equality is possible because the times come from the simulated clock, not from the
    // machine's.
    EXPECT_EQ(std::stoull(m[1]), requested + 2000000);
}

// The README's excerpt of the demo is what the demo prints: each of its lines is one of the
// timeline's.
TEST(Runner, TheReadmeExcerptOfTheDemoIsItsTimeline) {
    const std::string readme = ReadFile(SourceDir() / "README.md");
    const size_t begin = readme.find("# pdcsim demo (deterministic mode)\n");
    ASSERT_NE(begin, std::string::npos);
    const size_t end = readme.find("```", begin);
    ASSERT_NE(end, std::string::npos);
    Outcome demo = RunScenarioText(std::string(pdcsim::DemoScenario()));
    std::vector<std::string> timeline = Lines(demo.Out);
    timeline[0] = "# pdcsim demo (deterministic mode)";  // a file run is named after its file
    // Counts the lines really compared. Together with the bound at the end it keeps an excerpt
    // that has shrunk to a few lines, or to ellipses only, from passing.
    size_t shown = 0;
    for (const std::string& line : Lines(readme.substr(begin, end - begin))) {
        // The README marks left-out stretches with this line, which is not part of any timeline.
        if (line == "   ...") continue;
        EXPECT_NE(std::find(timeline.begin(), timeline.end(), line), timeline.end()) << line;
        ++shown;
    }
    EXPECT_GE(shown, 30u);
}

// The alert read and its write-back after an alert, at each clock: the write's START is the
// read's wire time plus the bus free time after it.
struct ClockCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* Title;
    const char* Command;   // a `bus clock` line, or none
    uint32_t OptionHz;     // --bus-clock
    // From the start of the read to the start of the write, in whole microseconds.
    uint64_t WriteAfterUs;
};

// GoogleTest finds this function through the namespace of ClockCase, so it has to stay beside the
// struct. Without it a failure would print the raw bytes of the case, pointers included.
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.Title; }

class BusClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(BusClockTest, SetsTheWireTimeOfEachTransfer) {
    const ClockCase& c = GetParam();
    pdcsim::RunOptions options;
    options.Json = true;
    options.BusClockHz = c.OptionHz;
    // An empty Command leaves a blank line in the scenario, which the parser accepts; the clock
    // then comes from the option alone. The wait lets the bus go idle before the alert.
    Outcome run = RunScenarioText(std::string("start\nwait 10\n") + c.Command + "\nalert 0x10\n", options);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    std::vector<std::string> lines = Lines(run.Out);
    // The search starts at the alert's own step because start has already read the same register,
    // and those transfers must not be counted.
    auto step = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("\"command\":\"alert 0x10\"") != std::string::npos; });
    ASSERT_NE(step, lines.end());
    std::vector<uint64_t> times;
    const std::regex i2c(R"re(^\{"t_us":([0-9]+),"type":"i2c".*"reg":"0x68")re");
    // The first two transfers on register 0x68 after the step are the read and its write-back. The
    // loop stops there, so later reads of the register do not matter.
    for (auto it = step; it != lines.end() && times.size() < 2; ++it) {
        std::smatch m;
        if (std::regex_search(*it, m, i2c)) times.push_back(std::stoull(m[1]));
    }
    ASSERT_EQ(times.size(), 2u) << run.Out;
    EXPECT_EQ(times[1] - times[0], c.WriteAfterUs);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, BusClockTest,
    ::testing::Values(
        // Read 386.1 us, tBUF 4.7 us; 95.0 and 1.3; 38.04 and 0.5 (the read starts on a whole
        // microsecond: the bus was idle).
        ClockCase{"Command100k", "bus clock 100k", 400000, 390},
        ClockCase{"Command1M", "bus clock 1M", 400000, 38},
        ClockCase{"Default400k", "", 400000, 96},
        ClockCase{"Option100k", "", 100000, 390},
        ClockCase{"Option1M", "", 1000000, 38},
        ClockCase{"CommandOverridesOption", "bus clock 400k", 1000000, 96}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.Title); });

TEST(Runner, DemoPassesInThreadedMode) {
    pdcsim::RunOptions threaded;
    threaded.Threaded = true;
    threaded.Json = true;
    Outcome run = RunScenarioText(std::string(pdcsim::DemoScenario()), threaded);
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    for (const std::string& line : Lines(run.Out)) EXPECT_TRUE(std::regex_match(line, kJsonLine)) << line;
}

// Compares the complete JSON text, times included. Both runs happen in one process, so state left
// behind by the first run would also show up here as a difference.
TEST(Runner, DeterministicRunsRepeatExactly) {
    pdcsim::RunOptions json;
    json.Json = true;
    Outcome first = RunScenarioText(std::string(pdcsim::DemoScenario()), json);
    Outcome second = RunScenarioText(std::string(pdcsim::DemoScenario()), json);
    EXPECT_EQ(first.Out, second.Out);
}

TEST(Runner, ASyntaxErrorStopsBeforeAnythingRuns) {
    // The faulty line is the third, yet the output is empty although start and power-on come
    // before it: the whole text is parsed before the first command runs. In the message, "test" is
    // the name of the run and 3 the line.
    Outcome run = RunScenarioText("start\npower-on\nchip mode 0\nstop\n");
    EXPECT_EQ(run.Code, pdcsim::kExitUsage);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "test:3: chip mode: missing B (usage: chip mode PORT B)\n");
}

TEST(Runner, TheDeviceOfAScenarioWithoutStopIsRemovedAtTheEnd) {
    pdcsim::RunOptions json;
    json.Json = true;
    Outcome run = RunScenarioText("start\n", json);
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    std::vector<std::string> lines = Lines(run.Out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(run.Out.find(R"x("type":"step","line":0,"command":"stop (end of scenario)"})x"), std::string::npos);
    // The time is cut off by starting at the type key; what matters is that the driver's cleanup
    // is the very last event.
    EXPECT_EQ(lines.back().substr(lines.back().find("\"type\"")),
              R"("type":"pnp","callback":"EvtDriverCleanup","status":"0x00000000"})");
}

TEST(Runner, AFailedExpectationShowsWhatHappenedAndEndsTheRun) {
    Outcome run = RunScenarioText(
        "start\n"
        "expect pnp callback=EvtPrepareHardware\n"
        "ioctl status 0\n"
        "expect ioctl status=0xC0000022\n"
        "power-on\n");
    EXPECT_EQ(run.Code, pdcsim::kExitFailed);
    std::vector<std::string> err = Lines(run.Err);
    ASSERT_EQ(err.size(), 3u) << run.Err;
    EXPECT_EQ(err[0], "test:4: expectation not met: expect ioctl status=0xC0000022");
    // The window begins at the I/O control, the last command that acts before the expect.
    EXPECT_EQ(err[1], "  ioctl events since the step of line 3:");
    EXPECT_NE(err[2].find("ioctl    PORT_STATUS port 0 -> STATUS_SUCCESS, 7 bytes"), std::string::npos) << err[2];
    // The run ended at the failed expectation: the chip never powered on.
    EXPECT_EQ(run.Out.find("power-on"), std::string::npos);
    EXPECT_NE(run.Out.find("EvtDriverCleanup"), std::string::npos);
    EXPECT_EQ(Lines(run.Out).back().substr(0, 9), "# FAILED:");
}

TEST(Runner, ExpectationsTakeEventsInOrder) {
    // The second detach comes after the first; asking for them the other way round fails.
    const std::string start = "start\npower-down\n";
    EXPECT_EQ(RunScenarioText(start +
                              "expect ucm fn=UcmConnectorTypeCDetach connector=0x100\n"
                              "expect ucm fn=UcmConnectorTypeCDetach connector=0x101\n")
                  .Code,
              pdcsim::kExitOk);
    Outcome reversed = RunScenarioText(start +
                                   "expect ucm fn=UcmConnectorTypeCDetach connector=0x101\n"
                                   "expect ucm fn=UcmConnectorTypeCDetach connector=0x100\n");
    EXPECT_EQ(reversed.Code, pdcsim::kExitFailed);
    EXPECT_EQ(Lines(reversed.Err).at(0),
              "test:4: expectation not met: expect ucm fn=UcmConnectorTypeCDetach connector=0x100");

    // A negated expect fails as soon as one matching event exists, and it then lists the matches.
    // No earlier expect has taken an event, so the search reaches back to the start of the run.
    Outcome none = RunScenarioText(start + "expect no ucm connector=0x101\n");
    EXPECT_EQ(none.Code, pdcsim::kExitFailed);
    EXPECT_EQ(Lines(none.Err).at(1), "  matching events since the start:");
    Outcome nothing = RunScenarioText("start\nexpect no ucm\n");
    EXPECT_EQ(nothing.Code, pdcsim::kExitOk) << nothing.Err;
    // Nothing has run at this point, so there is no event at all. The run must fail with a message
    // and not count the empty list as a match.
    Outcome missing = RunScenarioText("expect pnp\n");
    EXPECT_EQ(missing.Code, pdcsim::kExitFailed);
    EXPECT_EQ(Lines(missing.Err).at(1), "  no pnp event since the start");
}

// The window of an expectation: a positive one is never met by an event from before the last
// stimulus (a command that acts; settings, waits and expects do not move it), while "expect
// no" still looks back to the event the last positive one took.
TEST(Runner, AnExpectationIsNotMetByAnEventBeforeTheLastStimulus) {
    struct Case {
        const char* Title;
        std::string Text;
        int Code;
        std::string Met;  // in the timeline when not empty
    };
    const std::string start = "start\n";
    const Case cases[] = {
        // The start reads the alert register (00); after power-on only the power-on's read counts.
        {"NotMetByTheStartsRead", start + "power-on\nexpect i2c op=read reg=ALERT data=00\n", pdcsim::kExitFailed, ""},
        {"MetByThePowerOnsRead", start + "power-on\nexpect i2c op=read reg=ALERT\n", pdcsim::kExitOk,
         "line 3 met by i2c at 100.096 ms: t2@0x22 read  0x68 ALERT        [02] power-on"},
        {"ASettingDoesNotMoveIt", start + "power-on\nchip status 0 0x22\nfw delay 2\nexpect i2c op=read reg=ALERT data=02\n",
         pdcsim::kExitOk, "line 5 met by i2c at 100.096 ms"},
        {"AWaitDoesNotMoveIt", start + "power-on\nwait 10\nexpect i2c op=read reg=ALERT data=02\n", pdcsim::kExitOk,
         "line 4 met by i2c at 100.096 ms"},
        {"AnotherStimulusMovesIt", start + "power-on\nalert 0x04\nexpect i2c op=read reg=ALERT data=02\n",
         pdcsim::kExitFailed, ""},
        {"AnIoctlIsAStimulus", start + "ioctl status 0\nioctl status 1\nexpect ioctl output~=00\nexpect ioctl\n",
         pdcsim::kExitFailed, ""},
        {"EachIoctlItsOwnExpect", start + "ioctl status 0\nexpect ioctl\nioctl status 1\nexpect ioctl\n", pdcsim::kExitOk,
         "line 5 met by ioctl"},
        // After one stimulus the expects still read in order.
        {"InOrderAfterOneStimulus",
         start + "power-down\nexpect ucm fn=UcmConnectorTypeCDetach connector=0x100\n"
                 "expect ucm fn=UcmConnectorTypeCDetach connector=0x101\n",
         pdcsim::kExitOk, ""},
        // A charger's removal after a data-role swap: the GetStatus after the detach, not the
        // swap's (the shipped demo's case).
        {"TheDetachsGetStatus",
         start + "power-on\nattach 1 pd-source\nexpect ucm fn=UcmConnectorPdConnectionStateChanged\n"
                 "ucm data-role 1 dfp\nexpect ucm fn=UcmConnectorDataDirectionChanged\ndetach 1\n"
                 "expect fw event=command bytes=1200020000000000\nexpect ucm fn=UcmConnectorTypeCDetach\n",
         pdcsim::kExitOk, ""},
        // "expect no" looks past the stimulus, back to the event the last positive one took.
        {"NegativeLooksBack", start + "power-on\nalert 0x08\nalert 0x04\nexpect no i2c reg=ALERT data=08\n",
         pdcsim::kExitFailed, ""},
        {"NegativeFromTheLastTaken",
         start + "power-on\nalert 0x08\nexpect i2c op=write reg=ALERT data=08\nalert 0x04\nexpect no i2c reg=ALERT data=08\n",
         pdcsim::kExitOk, ""},
        // A repeated "expect no" looks past where the last one ended, and still sees what came after.
        {"RepeatedNegativeSeesWhatCameAfter",
         start + "power-on\nexpect no i2c reg=ALERT data=08\nalert 0x08\nexpect no i2c reg=ALERT data=08\n",
         pdcsim::kExitFailed, ""},
        {"RepeatedNegativeHolds",
         start + "power-on\nexpect no i2c reg=ALERT data=08\nalert 0x04\nexpect no i2c reg=ALERT data=08\n",
         pdcsim::kExitOk, "line 5 met: no such i2c event since the start"},
        // "expect unordered" looks from the last command's step, whatever it is.
        {"UnorderedFromTheLastCommand", start + "power-on\nwait 1\nexpect unordered i2c reg=ALERT data=02\n",
         pdcsim::kExitFailed, ""},
    };
    for (const Case& c : cases) {
        Outcome run = RunScenarioText(c.Text);
        EXPECT_EQ(run.Code, c.Code) << c.Title << "\n" << run.Err;
        if (!c.Met.empty()) {
            EXPECT_NE(run.Out.find(c.Met), std::string::npos) << c.Title << "\n" << run.Out;
        }
    }
    // The detach's GetStatus is the one taken: after the detach's step in time.
    Outcome demo = RunScenarioText(std::string(pdcsim::DemoScenario()));
    ASSERT_EQ(demo.Code, pdcsim::kExitOk) << demo.Err;
    const std::vector<std::string> lines = Lines(demo.Out);
    auto timeOf = [](const std::string& line) { return std::stod(line.substr(0, line.find(" ms"))); };
    double detach = -1, getStatus = -1;
    for (const std::string& line : lines) {
        if (line.find("step     --- line ") != std::string::npos && line.find(": detach 1") != std::string::npos) detach = timeOf(line);
        const size_t by = line.find("met by fw at ");
        if (detach >= 0 && getStatus < 0 && by != std::string::npos && line.find("GetStatus port 1") != std::string::npos) {
            getStatus = std::stod(line.substr(by + 13));
        }
    }
    ASSERT_GE(detach, 0) << demo.Out;
    EXPECT_GT(getStatus, detach);
}

TEST(Runner, TheTimelineShowsTheEventEachExpectTook) {
    const std::string text =
        "start\n"
        "expect pnp callback=EvtPrepareHardware status=STATUS_SUCCESS\n"
        "expect i2c op=read reg=ALERT\n"
        "expect no verifier\n";
    Outcome run = RunScenarioText(text);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    std::vector<std::string> expects;
    for (const std::string& line : Lines(run.Out)) {
        if (line.find("  expect   ") != std::string::npos) expects.push_back(line.substr(line.find("  expect   ")));
    }
    EXPECT_EQ(expects, (std::vector<std::string>{
                           "  expect   line 2 met by pnp at 0.000 ms: EvtPrepareHardware -> STATUS_SUCCESS",
                           "  expect   line 3 met by i2c at 100.000 ms: t2@0x22 read  0x68 ALERT        [00]",
                           "  expect   line 4 met: no such verifier event since line 3",
                       }));
    // In JSON each expectation is an event: its line, its result and the event that met it;
    // shown alone, they are the run's checks.
    pdcsim::RunOptions json;
    json.Json = true;
    ASSERT_TRUE(pdcsim::ParseKinds("expect", &json.Only, nullptr));
    EXPECT_EQ(Lines(RunScenarioText(text, json).Out),
              (std::vector<std::string>{
                  R"({"t_us":100095,"type":"expect","line":2,"command":"expect pnp callback=EvtPrepareHardware status=STATUS_SUCCESS",)"
                  R"("result":"met","event":{"t_us":0,"type":"pnp","callback":"EvtPrepareHardware","status":"0x00000000"}})",
                  R"({"t_us":100095,"type":"expect","line":3,"command":"expect i2c op=read reg=ALERT","result":"met",)"
                  R"("event":{"t_us":100000,"type":"i2c","op":"read","target":2,"addr":"0x22","reg":"0x68","data":"00",)"
                  R"("status":"0x00000000"}})",
                  R"({"t_us":100095,"type":"expect","line":4,"command":"expect no verifier","result":"met"})",
              }));
    // A failed one says why, and for "expect no" which event broke it.
    Outcome failed = RunScenarioText("start\npower-down\nexpect no ucm connector=0x101\n", json);
    EXPECT_EQ(failed.Code, pdcsim::kExitFailed);
    ASSERT_EQ(Lines(failed.Out).size(), 1u) << failed.Out;
    EXPECT_TRUE(failed.Out.starts_with(R"({"t_us":)")) << failed.Out;
    EXPECT_NE(failed.Out.find(R"(,"type":"expect","line":3,"command":"expect no ucm connector=0x101","result":"failed",)"
                              R"("event":{"t_us":)"),
              std::string::npos)
        << failed.Out;
    EXPECT_NE(failed.Out.find(R"("fn":"UcmConnectorTypeCDetach","connector":257,)"), std::string::npos) << failed.Out;
    EXPECT_NE(failed.Out.find(R"(,"why":"1 matching event since the start"})"), std::string::npos) << failed.Out;
}

// Walks the text one sequence at a time. A length of 0 marks a byte that begins no valid sequence;
// it must be handled before the addition, or the loop would stay at the same place forever. An
// empty text counts as valid.
bool ValidUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        size_t length = pdcsim::Utf8SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// A connector name with bytes that are not UTF-8 reaches debug texts; the JSON stays UTF-8.
TEST(Runner, JsonStaysUtf8WhateverANameHolds) {
    // The escapes are undone in two stages. The C++ literal leaves \\_SB.CON\xff\xc3 inside
    // quotes, and the scenario parser then turns that into one backslash and two raw bytes. The
    // unquoted name on the next line keeps its single backslash as it is.
    const std::string text =
        "acpi clear\n"
        "acpi child \"\\\\_SB.CON\\xff\\xc3\"\n"
        "acpi child \\_SB.CON1\n"
        "start\n"
        "expect debug text~=\"CON\\xff\\xc3 with\"\n";
    pdcsim::RunOptions json;
    json.Json = true;
    Outcome run = RunScenarioText(text, json);
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    EXPECT_TRUE(ValidUtf8(run.Out));
    EXPECT_NE(run.Out.find(R"(\\_SB.CON\u00ff\u00c3 with ID)"), std::string::npos) << run.Out;
    Outcome timeline = RunScenarioText(text);
    EXPECT_TRUE(ValidUtf8(timeline.Out));
    EXPECT_NE(timeline.Out.find(R"(\\_SB.CON\xff\xc3 with ID)"), std::string::npos) << timeline.Out;
}

TEST(Runner, AVerifierFindingIsAnEventAndFailsTheRun) {
    // The alert register never answers, so the line stays asserted: an interrupt storm.
    pdcsim::RunOptions json;
    json.Json = true;
    // The expect for the storm is met, and the run still fails: expecting a verifier event does
    // not excuse it. That is why the error text below names only the misuse and no unmet
    // expectation.
    Outcome run = RunScenarioText("start\nfault 2 0x68 nak times=0\npower-on\nexpect verifier text~=storm\nstop\n", json);
    EXPECT_EQ(run.Code, pdcsim::kExitFailed);
    EXPECT_NE(run.Out.find(R"("type":"verifier","text":"interrupt storm)"), std::string::npos);
    EXPECT_EQ(run.Err, "test: the verifier found 1 misuse(s)\n");
}

TEST(Runner, PendingRequestsCompleteWhenTheDeviceIsBack) {
    pdcsim::RunOptions json;
    json.Json = true;
    Outcome run = RunScenarioText("start\nsuspend\nioctl status 0\nexpect no ioctl\nresume\nexpect ioctl status=0 information=7\n",
                              json);
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    // The completion shows up once D0 entry returned, before the work item's look at the alert
    // register 100 ms later.
    std::vector<std::string> lines = Lines(run.Out);
    auto last = [&](const std::string& needle) {
        for (size_t i = lines.size(); i-- > 0;)
            if (lines[i].find(needle) != std::string::npos && lines[i].find(R"("type":"expect")") == std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    long ioctl = last(R"("type":"ioctl")");
    EXPECT_GT(ioctl, last(R"("callback":"EvtDeviceD0Entry")"));
    EXPECT_LT(ioctl, last(R"("reg":"0x68")"));
}

// Several requests held while suspended complete at the resume, each shown once, in the order
// they were sent.
TEST(Runner, HeldRequestsCompleteInTheOrderSent) {
    pdcsim::RunOptions options;
    ASSERT_TRUE(pdcsim::ParseKinds("ioctl", &options.Only, nullptr));
    Outcome run = RunScenarioText("start\nsuspend\nioctl status 1\nioctl read 2 0x95 1\nioctl status 0\nresume\n", options);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    std::vector<std::string> requests;
    for (const std::string& line : Lines(run.Out)) {
        if (line.find("  ioctl    ") != std::string::npos) requests.push_back(line.substr(line.find("  ioctl    ") + 11, 17));
    }
    EXPECT_EQ(requests, (std::vector<std::string>{"PORT_STATUS port ", "REGISTER_READ t2 ", "PORT_STATUS port "})) << run.Out;
    EXPECT_LT(run.Out.find("PORT_STATUS port 1"), run.Out.find("PORT_STATUS port 0")) << run.Out;
}

// A session goes on after a failed expectation: the same "expect no" again still fails, as the
// event that broke it is still in its window.
TEST(Runner, ARepeatedNegativeExpectationAfterAFailureFailsAgain) {
    std::ostringstream out, err;
    pdcsim::Session session("test", {}, out, err);
    pdcsim::ScenarioState state;
    int line = 0;
    auto run = [&](const std::string& text) {
        std::optional<pdcsim::Command> command;
        pdcsim::ParseError error;
        EXPECT_TRUE(pdcsim::ParseLine(text, ++line, &state, &command, &error)) << error.Message;
        return command && session.Execute(*command);
    };
    EXPECT_TRUE(run("start"));
    EXPECT_TRUE(run("power-on"));
    EXPECT_TRUE(run("alert 0x08"));
    EXPECT_FALSE(run("expect no i2c reg=ALERT data=08"));
    EXPECT_FALSE(run("expect no i2c reg=ALERT data=08"));
    EXPECT_TRUE(run("expect no i2c reg=ALERT data=40"));
    EXPECT_TRUE(run("expect no i2c reg=ALERT data=40"));
    EXPECT_EQ(session.Finish(), pdcsim::kExitFailed);
}

// ---- The command line ----


TEST(Pdcsim, CommandLine) {
    const char* binary = std::getenv("PDC_BINARY_DIR");
    ASSERT_NE(binary, nullptr) << "PDC_BINARY_DIR is not set; run the tests through ctest";
    ASSERT_TRUE(fs::exists(fs::path(binary) / "pdcsim")) << "build the pdcsim target first";
    Outcome help = RunPdcsim("--help");
    EXPECT_EQ(help.Code, 0);
    // Searching backwards from position 0 can only match at the very beginning, which makes this a
    // prefix test. The same form is used for the error texts below.
    EXPECT_EQ(help.Out.rfind("usage: pdcsim run FILE... [OPTION...]\n", 0), 0u);
    // Every command of the language is documented with an example.
    for (const char* usage : {"acpi clear [all]", "acpi child NAME", "acpi answer ANSWER", "acpi raw-answer HEX",
                              "resources default", "bus-interface present|absent", "chip variant B",
                              "chip ready-after N", "chip mode PORT B", "chip status PORT B",
                              "chip power PORT VOLTAGE CURRENT", "  start\n", "  stop\n", "  suspend\n", "  resume\n",
                              "  query-stop\n", "  power-on\n", "  power-down\n", "  alert B\n", "ioctl read T R LEN",
                              "ioctl write T R BYTES...", "ioctl status PORT", "ioctl hold on|off",
                              "ioctl raw CODE INPUT-HEX OUTPUT-LEN", "ioctl as-user", "fault T|* R|*", "bus clock 100k|400k|1M", "wait MS",
                              "trace FLAGS LEVEL", "expect [no|unordered] KIND", "attach PORT KIND", "detach PORT",
                              "caps PORT own|partner PDOS", "record H0 H1 H2 H3 [DATA...]", "fw delay MS",
                              "fw busy-doorbell N", "fw swap accept|reject|ignore", "fw pd-failed PORT on|off",
                              "fw manual on|off", "ucm data-role PORT ROLE", "ucm power-role PORT ROLE",
                              "ucm fail FUNCTION STATUS [times=N]"}) {
        EXPECT_NE(help.Out.find(usage), std::string::npos) << usage;
    }
    size_t examples = 0;
    for (size_t at = help.Out.find("example: "); at != std::string::npos; at = help.Out.find("example: ", at + 1)) ++examples;
    // Compares the count with the table of commands, so a command added without an example is
    // noticed even if the list above was not extended.
    EXPECT_EQ(examples, pdcsim::CommandDocs().size());

    Outcome demo = RunPdcsim("demo --json");
    EXPECT_EQ(demo.Code, 0) << demo.Err;
    EXPECT_EQ(demo.Out.rfind(R"({"t_us":0,"type":"step","line":)", 0), 0u);

    Outcome bad = RunPdcsim("demo --colour");
    EXPECT_EQ(bad.Code, 2);
    EXPECT_EQ(bad.Err.rfind("pdcsim: unknown option '--colour'\n", 0), 0u);
    // Covers both spellings of the option, with a space and with an equals sign. 100 without the k
    // is refused and not read as a rate. The compared text stops at the opening quote because the
    // value differs between the two.
    for (const char* clock : {"demo --bus-clock 2M", "demo --bus-clock=100"}) {
        Outcome badClock = RunPdcsim(clock);
        EXPECT_EQ(badClock.Code, 2) << clock;
        EXPECT_EQ(badClock.Err.rfind("pdcsim: --bus-clock takes 100k, 400k or 1M, not '", 0), 0u) << clock;
        EXPECT_EQ(badClock.Out, "") << clock;
    }
    Outcome noClock = RunPdcsim("demo --bus-clock");
    EXPECT_EQ(noClock.Code, 2);
    EXPECT_EQ(noClock.Err.rfind("pdcsim: --bus-clock needs a value\n", 0), 0u);
    EXPECT_EQ(noClock.Out, "");
    Outcome fast = RunPdcsim("demo --bus-clock=1M --fast-bus");
    EXPECT_EQ(fast.Code, 0) << fast.Err;
    EXPECT_NE(fast.Out.find("# ok: "), std::string::npos);
    EXPECT_EQ(RunPdcsim("").Code, 2);
    EXPECT_EQ(RunPdcsim("run").Code, 2);

    Outcome missing = RunPdcsim("run /nonexistent/scenario.txt");
    EXPECT_EQ(missing.Code, 2);
    EXPECT_EQ(missing.Err, "pdcsim: cannot read '/nonexistent/scenario.txt'\n");

    // The process id keeps test processes that run at the same time from writing to each other's
    // files.
    fs::path file = fs::temp_directory_path() / ("pdcsim_test_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << "start\n\nstrat\n";
    Outcome typo = RunPdcsim("run " + file.string());
    EXPECT_EQ(typo.Code, 2);
    EXPECT_EQ(typo.Out, "");
    EXPECT_EQ(typo.Err, file.string() + ":3: unknown command 'strat' (pdcsim --help lists the commands)\n");

    // Several files run one after the other; a "scenario" line marks each, and the worst
    // exit code wins.
    fs::path good = fs::temp_directory_path() / ("pdcsim_test_good_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(good) << "start\nstop\n";
    // Naming one file twice is allowed and runs it twice, with a mark for each. The marks have the
    // type "scenario", which kJsonLine does not list, because runs of a single text do not print
    // it.
    Outcome both = RunPdcsim("run " + good.string() + " " + good.string() + " --json");
    EXPECT_EQ(both.Code, 0) << both.Err;
    EXPECT_EQ(both.Out.rfind(R"({"t_us":0,"type":"scenario","file":")" + good.string() + "\"}\n", 0), 0u);
    size_t marks = 0;
    for (size_t at = both.Out.find(R"("type":"scenario")"); at != std::string::npos;
         at = both.Out.find(R"("type":"scenario")", at + 1))
        ++marks;
    EXPECT_EQ(marks, 2u);
    // A bad file anywhere stops everything before the first one runs.
    Outcome late = RunPdcsim("run " + good.string() + " " + file.string());
    EXPECT_EQ(late.Code, 2);
    EXPECT_EQ(late.Out, "");
    EXPECT_EQ(late.Err, file.string() + ":3: unknown command 'strat' (pdcsim --help lists the commands)\n");
    // With JSON output not even the mark of the first file may appear, so the check of all files
    // has to come before any printing.
    Outcome lateJson = RunPdcsim("run " + good.string() + " " + file.string() + " --json");
    EXPECT_EQ(lateJson.Code, 2);
    EXPECT_EQ(lateJson.Out, "");

    // A directory is not a scenario, nor is a path that cannot be opened.
    const std::string dir = (SourceDir() / "scenarios").string();
    Outcome directory = RunPdcsim("run " + good.string() + " " + dir);
    EXPECT_EQ(directory.Code, 2);
    EXPECT_EQ(directory.Out, "");
    EXPECT_EQ(directory.Err, "pdcsim: '" + dir + "' is a directory; give the scenario files (" + dir + "/*.txt)\n");
    // A path below a regular file cannot be opened whatever the user's rights are, so this also
    // holds when the tests run as root.
    const std::string notADirectory = good.string() + "/x.txt";
    Outcome unreadable = RunPdcsim("run " + good.string() + " " + notADirectory);
    EXPECT_EQ(unreadable.Code, 2);
    EXPECT_EQ(unreadable.Out, "");
    EXPECT_EQ(unreadable.Err, "pdcsim: cannot read '" + notADirectory + "'\n");
    // The checks made after the files were created are all EXPECTs, which carry on after a
    // failure, so the cleanup is reached. An ASSERT added in between would return early and leave
    // the files behind.
    fs::remove(good);
    fs::remove(file);
}

TEST(Pdcsim, TheReadmeCarriesTheCommandReference) {
    const std::string readme = ReadFile(SourceDir() / "README.md");
    const std::string reference = pdcsim::CommandReferenceMarkdown();
    // The README has to contain the generated reference without any difference. After a change to
    // a command's documentation, the section must be replaced by the new output of
    // --help-markdown; the failure message prints the text that is wanted.
    EXPECT_NE(readme.find(reference), std::string::npos)
        << "README.md must hold the command reference as `pdcsim --help-markdown` prints it:\n"
        << reference;
    Outcome markdown = RunPdcsim("--help-markdown");
    EXPECT_EQ(markdown.Code, 0);
    // The library function and the program must give the same text, so either may serve as the
    // source for the README.
    EXPECT_EQ(markdown.Out, reference);
    // --help shows the same commands with the same examples.
    Outcome help = RunPdcsim("--help");
    for (const pdcsim::CommandDoc& doc : pdcsim::CommandDocs()) {
        // The indent and the line end are part of the search, so an example that is cut short or
        // runs on does not match.
        EXPECT_NE(help.Out.find("      example: " + doc.Example + "\n"), std::string::npos) << doc.Usage;
    }
}

}  // namespace

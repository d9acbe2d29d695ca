// The other ways of looking at a run: the bus as waveforms read back by an independent I2C
// decoder, the sequence-diagram page rendered by a real browser, kinds shown or hidden, trace
// flags and levels by name, the in-flight recorder, and the command-line entries for them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "platform/runtime.h"
#include "sim/chip.h"
#include "tools/events/events.h"
#include "tools/views/ifr.h"
#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"
#include "tools/views/vcd.h"

#include "tests/tools/tool_support.h"

namespace {

using namespace pdctest;
namespace fs = std::filesystem;


bool Have(const std::string& program) { return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0; }

// ---- Waveforms -----------------------------------------------------------------------------

// One transaction from START to STOP as the decoder names its parts.
using Transaction = std::vector<std::string>;

std::string Upper2(const std::string& hex) {
    std::string out = hex;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// What the decoder must find for each i2c event of the JSON output, built from the events alone.
std::vector<Transaction> ExpectedFromJson(const std::string& json, int* events) {
    static const std::regex kI2c(
        R"re(^\{"t_us":\d+,"type":"i2c","op":"(read|write)","target":(\d+),"addr":"0x([0-9A-F]{2})","reg":"0x([0-9A-F]{2})","data":"([0-9a-f]*)","status":"(0x[0-9A-F]{8})")re");
    std::vector<Transaction> out;
    *events = 0;
    for (const std::string& line : Lines(json)) {
        std::smatch m;
        if (!std::regex_search(line, m, kI2c)) continue;
        ++*events;
        const bool read = m[1] == "read";
        const std::string address = m[3], reg = m[4], data = m[5], status = m[6];
        // The JSON address is the connection's: 0x20 + target for the chip's default table.
        EXPECT_EQ(std::stoi(address, nullptr, 16), 0x20 + std::stoi(m[2])) << line;
        Transaction t = {"Start", "Address write: " + address};
        if (status == "0xC00000B5") {  // no answer: the address, the clock held, STOP
            t.push_back("Stop");
            out.push_back(t);
            continue;
        }
        t.push_back("Data write: " + reg);
        if (status == "0xC000000E") {  // the register byte refused
            t.push_back("NACK");
        } else if (read) {
            t.push_back("Start repeat");
            t.push_back("Address read: " + address);
            for (size_t i = 0; i < data.size(); i += 2) t.push_back("Data read: " + Upper2(data.substr(i, 2)));
            if (!data.empty()) t.push_back("NACK");  // the master refuses the last byte it reads
        } else {
            for (size_t i = 0; i < data.size(); i += 2) t.push_back("Data write: " + Upper2(data.substr(i, 2)));
        }
        t.push_back("Stop");
        out.push_back(t);
    }
    return out;
}

std::vector<Transaction> SigrokDecode(const fs::path& vcd) {
    Outcome run = Shell("sigrok-cli -I vcd -i '" + vcd.string() +
                        "' -P i2c:scl=SCL:sda=SDA -A i2c=start:repeat-start:stop:address-read:address-write:"
                        "data-read:data-write:nack 2>&1");
    EXPECT_EQ(run.Code, 0) << run.Out;
    std::vector<Transaction> out;
    for (std::string line : Lines(run.Out)) {
        const std::string prefix = "i2c-1: ";
        if (line.rfind(prefix, 0) != 0) {
            ADD_FAILURE() << "sigrok-cli: " << line;
            continue;
        }
        line = line.substr(prefix.size());
        if (line == "Write" || line == "Read") continue;  // the direction bit, already in the address rows
        if (line == "Start") out.emplace_back();
        if (out.empty()) {
            ADD_FAILURE() << "decoded before any START: " << line;
            continue;
        }
        out.back().push_back(line);
    }
    return out;
}

class VcdDecode : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!Have("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed (CI installs it)";
    }
};

// The canonical scenarios' traffic, faults included (refused register bytes, unanswered and
// short transfers), decodes to exactly the JSON i2c events: address, direction, bytes, and
// where the bus said NACK.
TEST_P(VcdDecode, EveryTransactionIsTheJsonEvent) {
    const fs::path vcd = TempFile(std::string("capture_") + GetParam() + ".vcd");
    pdcsim::RunOptions options;
    options.Json = true;
    options.VcdPath = vcd.string();
    Outcome run = RunScenarioText(ReadFile(SourceDir() / "scenarios" / (std::string(GetParam()) + ".txt")), options);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    int events = 0;
    std::vector<Transaction> expected = ExpectedFromJson(run.Out, &events);
    ASSERT_GT(events, 20);
    std::vector<Transaction> decoded = SigrokDecode(vcd);
    fs::remove(vcd);
    ASSERT_EQ(decoded.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(decoded[i], expected[i]) << "transaction " << i;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, VcdDecode, ::testing::Values("demo", "i2c-faults"));

struct Edge {
    uint64_t Ns;
    int Scl, Sda;
};

// The levels after each time mark of a dump of the two wires.
std::vector<Edge> ParseVcd(const std::string& text) {
    std::vector<Edge> edges;
    int scl = 1, sda = 1;
    uint64_t now = 0;
    bool body = false, marked = false;
    for (const std::string& line : Lines(text)) {
        if (line == "$enddefinitions $end") body = true;
        if (!body || line.empty()) continue;
        if (line[0] == '#') {
            if (marked) edges.push_back({now, scl, sda});
            marked = true;
            now = std::stoull(line.substr(1)) * pdcsim::kVcdTimescaleNs;
        } else if (line == "1!" || line == "0!") {
            scl = line[0] - '0';
        } else if (line == "1\"" || line == "0\"") {
            sda = line[0] - '0';
        }
    }
    edges.push_back({now, scl, sda});
    return edges;
}

struct ModeCase {
    uint32_t Hz;
    uint64_t Period, MinLow, MinHigh, MinHoldStart, MinSetupStop, MinFree;
};

class VcdTiming : public ::testing::TestWithParam<ModeCase> {};

// One write and one read at the bus clock: SCL rises once a period inside a byte, its low and
// high phases and the START, STOP and bus-free times meet the mode's minimums, and SDA changes
// only while SCL is low except at START and STOP.
TEST_P(VcdTiming, ClockAndConditionsMeetTheMode) {
    const ModeCase c = GetParam();
    sim::Transfer write{1000, 3, false, 0xC8, {0x12, 0x00}, STATUS_SUCCESS};
    sim::Transfer read{1200, 2, true, 0x68, {0xA0}, STATUS_SUCCESS};
    std::vector<sim::Transfer> log = {write, read};
    const std::string text = pdcsim::RenderVcd(log, sim::kDefaultBusAddresses, c.Hz);
    std::vector<Edge> edges = ParseVcd(text);
    ASSERT_GT(edges.size(), 10u);

    std::vector<uint64_t> rises;
    uint64_t minLow = UINT64_MAX, minHigh = UINT64_MAX;
    int starts = 0, stops = 0;
    for (size_t i = 1; i < edges.size(); ++i) {
        const Edge& was = edges[i - 1];
        const Edge& now = edges[i];
        const uint64_t held = now.Ns - was.Ns;
        if (was.Scl == 0 && now.Scl == 1) rises.push_back(now.Ns);
        if (was.Scl == 1 && now.Scl == 1 && was.Sda != now.Sda) {
            // SDA moving while SCL is high is START (falling) or STOP (rising), nothing else.
            if (now.Sda == 0) {
                ++starts;
                ASSERT_LT(i + 1, edges.size());
                EXPECT_GE(edges[i + 1].Ns - now.Ns, c.MinHoldStart) << "START hold at " << now.Ns;
            } else {
                ++stops;
                EXPECT_GE(now.Ns - was.Ns, c.MinSetupStop) << "STOP set-up at " << now.Ns;
                if (i + 1 < edges.size()) {
                    EXPECT_GE(edges[i + 1].Ns - now.Ns, c.MinFree) << "bus free at " << now.Ns;
                }
            }
        }
        if (was.Scl == 1 && now.Scl == 0 && !rises.empty()) {
            // The high phase began at the last rise (the first fall, after START, has none).
            minHigh = std::min(minHigh, now.Ns - rises.back());
        }
        (void)held;
    }
    for (size_t i = 1; i < edges.size(); ++i) {
        if (edges[i - 1].Scl == 0 && edges[i].Scl == 1) {
            // The low phase: from the last fall of SCL to this rise.
            for (size_t j = i - 1;; --j) {
                if (j == 0 || (edges[j - 1].Scl == 1 && edges[j].Scl == 0)) {
                    minLow = std::min(minLow, edges[i].Ns - edges[j].Ns);
                    break;
                }
            }
        }
    }
    EXPECT_EQ(starts, 3);  // two STARTs and the repeated START of the read
    EXPECT_EQ(stops, 2);
    EXPECT_GE(minLow, c.MinLow);
    EXPECT_GE(minHigh, c.MinHigh);
    // Inside the first byte SCL rises once a clock period.
    ASSERT_GE(rises.size(), 9u);
    for (size_t i = 1; i < 8; ++i) EXPECT_EQ(rises[i] - rises[i - 1], c.Period) << "bit " << i;
    // Each transfer starts at its time: the first START's SDA fall is at 1000 us.
    EXPECT_NE(text.find("\n#" + std::to_string(1000000 / pdcsim::kVcdTimescaleNs) + "\n0\"\n"), std::string::npos);
    EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, VcdTiming,
                         ::testing::Values(ModeCase{100000, 10000, 4700, 4000, 4000, 4000, 4700},
                                           ModeCase{400000, 2500, 1300, 600, 600, 600, 1300},
                                           ModeCase{1000000, 1000, 500, 260, 260, 260, 500}),
                         [](const auto& info) { return std::to_string(info.param.Hz / 1000) + "kHz"; });

// ---- The waveforms against the bus model ----------------------------------------------------

// Traffic on the chip itself in deterministic mode, at each of the clocks in turn: spaced
// transfers of every shape (a write, a read, a refused register byte, an unanswered read, a
// short read and a short write), then a burst of back-to-back ones, whose STARTs the model
// places tBUF after the STOP before.
std::vector<sim::Transfer> ChipTraffic(const std::vector<uint32_t>& clocks) {
    platform::Reset(platform::RunMode::Deterministic);
    std::vector<sim::Transfer> log;
    {
        sim::Chip chip;
        uint8_t in[4];
        auto write = [&](int target, std::vector<uint8_t> bytes) { chip.Connection(target).Write(bytes); };
        auto read = [&](int target, uint8_t reg, size_t count) {
            const uint8_t first[] = {reg};
            chip.Connection(target).WriteRead(first, std::span<uint8_t>(in, count));
        };
        for (uint32_t hz : clocks) {
            chip.SetBusClockHz(hz);
            platform::AdvanceTime(500);
            write(0, {0x1A, 0x0A});
            platform::AdvanceTime(37);
            read(2, 0x68, 1);
            platform::AdvanceTime(41);
            chip.AddFault({3, 0xC4, sim::FaultKind::Nak});
            read(3, 0xC4, 4);
            platform::AdvanceTime(29);
            chip.AddFault({4, 0xF3, sim::FaultKind::Timeout});
            read(4, 0xF3, 1);
            platform::AdvanceTime(1000);  // the requester's timeout
            chip.AddFault({3, 0x90, sim::FaultKind::Short});
            read(3, 0x90, 4);
            platform::AdvanceTime(33);
            chip.AddFault({3, 0xC8, sim::FaultKind::Short});
            write(3, {0xC8, 0x12, 0x00, 0x02});
            for (int i = 0; i < 6; ++i) {
                write(3, {0xC8, static_cast<uint8_t>(i), 0x00});
                read(2, 0x68, 1);
            }
        }
        log = chip.Log();
    }
    platform::Reset(platform::RunMode::Deterministic);
    return log;
}

// Where the dump puts each transfer: its START (SDA falling while SCL is high, from idle), the
// last fall of SCL inside it, its STOP (SDA rising while SCL is high) and its clock's period
// from the rises of SCL in its first byte.
struct DrawnTransfer {
    uint64_t StartNs = 0, LastFallNs = 0, StopNs = 0, PeriodNs = 0;
};

std::vector<DrawnTransfer> DrawnTransfers(const std::string& text) {
    std::vector<DrawnTransfer> out;
    std::vector<Edge> edges = ParseVcd(text);
    bool inside = false;
    std::vector<uint64_t> rises;
    for (size_t i = 1; i < edges.size(); ++i) {
        const Edge& was = edges[i - 1];
        const Edge& now = edges[i];
        if (was.Scl == 1 && now.Scl == 1 && was.Sda == 1 && now.Sda == 0 && !inside) {
            inside = true;
            out.push_back({now.Ns, 0, 0, 0});
            rises.clear();
        } else if (inside && was.Scl == 1 && now.Scl == 1 && was.Sda == 0 && now.Sda == 1) {
            inside = false;
            out.back().StopNs = now.Ns;
        } else if (inside && was.Scl == 1 && now.Scl == 0) {
            out.back().LastFallNs = now.Ns;
        } else if (inside && was.Scl == 0 && now.Scl == 1) {
            rises.push_back(now.Ns);
            if (rises.size() == 2) out.back().PeriodNs = rises[1] - rises[0];
        }
    }
    return out;
}

// The clocks of a run, one after the other.
class VcdModel : public ::testing::TestWithParam<std::vector<uint32_t>> {};

// Every transfer is drawn where the bus model put it, to the nanosecond: its START at the
// model's START, its STOP at START plus the model's wire time (an unanswered one holds SCL
// low from there, and its STOP comes tBUF before the next START), at the clock it ran at.
TEST_P(VcdModel, EdgesAreTheModelsTimes) {
    const std::vector<uint32_t>& clocks = GetParam();
    const std::vector<sim::Transfer> log = ChipTraffic(clocks);
    ASSERT_EQ(log.size(), clocks.size() * 18);
    const std::string text = pdcsim::RenderVcd(log, sim::kDefaultBusAddresses, clocks[0]);
    const std::vector<DrawnTransfer> drawn = DrawnTransfers(text);
    ASSERT_EQ(drawn.size(), log.size());
    size_t bursts = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        const sim::Transfer& t = log[i];
        const DrawnTransfer& d = drawn[i];
        ASSERT_NE(t.BusHz, 0u);
        ASSERT_GT(t.WireNs, 0u);
        EXPECT_EQ(d.StartNs, t.StartNs) << "transfer " << i << ": " << sim::FormatTransfer(t);
        EXPECT_EQ(d.PeriodNs, sim::CycleNs(t.BusHz)) << "transfer " << i;
        if (t.Status == STATUS_IO_TIMEOUT) {
            EXPECT_EQ(d.LastFallNs, t.StartNs + t.WireNs) << "transfer " << i << ": the clock held from there";
            ASSERT_LT(i + 1, log.size());
            EXPECT_EQ(d.StopNs + sim::BusFreeNs(t.BusHz), log[i + 1].StartNs) << "transfer " << i;
        } else {
            EXPECT_EQ(d.StopNs, t.StartNs + t.WireNs) << "transfer " << i << ": " << sim::FormatTransfer(t);
        }
        // Back to back: the next START tBUF after this STOP, as the model places it.
        if (i + 1 < log.size() && log[i + 1].StartNs == t.StartNs + t.WireNs + sim::BusFreeNs(log[i + 1].BusHz)) ++bursts;
    }
    EXPECT_GE(bursts, 10 * clocks.size());
    // The header names the clocks.
    std::string named;
    for (size_t i = 0; i < clocks.size(); ++i) named += (i > 0 ? ", then " : "") + std::to_string(clocks[i]) + " Hz";
    EXPECT_NE(text.find("$comment pdcsim: the port controller's I2C bus at " + named +
                        (clocks.size() > 1 ? " (each transfer drawn at the clock it ran at);" : ";")),
              std::string::npos)
        << text.substr(0, 300);

    // An independent decoder reads every transfer back from the same dump (VcdDecode is
    // reported as skipped where it is missing; the edges above hold without it).
    if (!Have("sigrok-cli")) return;
    const fs::path vcd = TempFile("model.vcd");
    {
        std::ofstream file(vcd, std::ios::binary);
        file << text;
    }
    std::vector<Transaction> decoded = SigrokDecode(vcd);
    fs::remove(vcd);
    std::string json;
    for (const sim::Transfer& t : log) json += pdcsim::JsonLine(pdcsim::TransferEvent(t, sim::kDefaultBusAddresses[t.Target])) + "\n";
    int events = 0;
    std::vector<Transaction> expected = ExpectedFromJson(json, &events);
    // A write cut short clocked out its last byte, which the chip refused: the log keeps the
    // bytes stored, the dump shows the refused one as 0xFF.
    for (size_t i = 0; i < log.size(); ++i) {
        const sim::Transfer& t = log[i];
        if (!t.Read && t.Status == STATUS_SUCCESS &&
            t.WireNs > sim::WireNs(sim::WriteShape(static_cast<uint32_t>(1 + t.Data.size())), t.BusHz)) {
            expected[i].insert(expected[i].end() - 1, {"Data write: FF", "NACK"});
        }
    }
    ASSERT_EQ(decoded.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(decoded[i], expected[i]) << "transaction " << i;
}

INSTANTIATE_TEST_SUITE_P(Clocks, VcdModel,
                         ::testing::Values(std::vector<uint32_t>{100000}, std::vector<uint32_t>{400000},
                                           std::vector<uint32_t>{1000000},
                                           std::vector<uint32_t>{100000, 1000000, 400000}),
                         [](const auto& info) {
                             std::string name;
                             for (uint32_t hz : info.param) name += (name.empty() ? "" : "_then_") + std::to_string(hz / 1000) + "kHz";
                             return name;
                         });

// A scenario's run draws its transfers where its timeline shows them, each at the clock it
// ran at, and the header names the clocks the scenario sets.
TEST(VcdRun, TransfersAtTheirTimelineTimesAcrossAClockChange) {
    const fs::path vcd = TempFile("clock_change.vcd");
    pdcsim::RunOptions options;
    options.Json = true;
    options.Only = std::set<std::string>{"i2c"};
    options.VcdPath = vcd.string();
    Outcome run = RunScenarioText("start\nwait 10\nbus clock 100k\nalert 0x10\nbus clock 1M\nalert 0x10\nstop\n", options);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    const std::string text = ReadFile(vcd);
    fs::remove(vcd);
    EXPECT_NE(text.find("I2C bus at 400000 Hz, then 100000 Hz, then 1000000 Hz (each transfer drawn at the clock it ran at);"),
              std::string::npos)
        << text.substr(0, 300);
    std::vector<uint64_t> times;
    static const std::regex kTime(R"re(^\{"t_us":([0-9]+),"type":"i2c")re");
    for (const std::string& line : Lines(run.Out)) {
        std::smatch m;
        if (std::regex_search(line, m, kTime)) times.push_back(std::stoull(m[1]));
    }
    const std::vector<DrawnTransfer> drawn = DrawnTransfers(text);
    ASSERT_EQ(drawn.size(), times.size());
    std::set<uint64_t> periods;
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(drawn[i].StartNs / 1000, times[i]) << "transfer " << i;
        periods.insert(drawn[i].PeriodNs);
    }
    EXPECT_EQ(periods, (std::set<uint64_t>{1000, 2500, 10000}));
}

// ---- The page ------------------------------------------------------------------------------

// The DOM after the page's script ran in a real browser, with the entities of the text
// resolved.
std::string RenderedDom(const fs::path& page) {
    const fs::path profile = TempFile("chromium_profile");
    fs::remove_all(profile);
    fs::create_directories(profile);
    std::string command = "timeout 120 /usr/bin/chromium --headless --disable-gpu --disable-quic --no-first-run "
                          "--disable-background-networking --disable-component-update --disable-sync " +
                          std::string(::geteuid() == 0 ? "--no-sandbox " : "") + "--user-data-dir='" +
                          profile.string() + "' --dump-dom 'file://" + page.string() + "' 2>/dev/null";
    Outcome run = Shell(command);
    fs::remove_all(profile);
    EXPECT_EQ(run.Code, 0);
    std::string dom;
    for (size_t i = 0; i < run.Out.size(); ++i) {
        static const std::pair<const char*, char> kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
        bool replaced = false;
        for (const auto& [entity, c] : kEntities) {
            if (run.Out.compare(i, std::strlen(entity), entity) == 0) {
                dom += c;
                i += std::strlen(entity) - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) dom += run.Out[i];
    }
    return dom;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The default scenario's page, rendered by headless Chromium: the script built a row for every
// event, and the charger's attach is there message by message with its decoded labels, as an
// arrow between the right lanes, with the raw event on hover.
TEST(HtmlPage, TheTypicalEventRendersInABrowser) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (CI installs it)";
    const fs::path page = TempFile("page") += ".html";
    pdcsim::RunOptions options;
    options.Json = true;
    options.HtmlPath = page.string();
    Outcome run = RunScenarioText(std::string(pdcsim::DemoScenario()), options);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    const size_t events = Lines(run.Out).size();

    const std::string file = ReadFile(page);
    // Self-contained: nothing is fetched.
    EXPECT_EQ(file.find("http:"), std::string::npos);
    EXPECT_EQ(file.find("https:"), std::string::npos);
    EXPECT_EQ(file.find(" src="), std::string::npos);
    EXPECT_EQ(file.find("<link"), std::string::npos);

    const std::string dom = RenderedDom(page);
    fs::remove(page);
    // Every event is a row the script built (the file itself holds none).
    EXPECT_EQ(Count(file, "<div class=\"row"), 0u);
    EXPECT_EQ(Count(dom, "<div class=\"row k-"), events);
    for (const char* lane : {">Tool<", ">Connector manager<", ">Driver<", ">Chip / firmware<"}) {
        EXPECT_NE(dom.find(lane), std::string::npos) << lane;
    }
    // The attach of the charger on connector 1, in order: alert bits, the mailbox command and
    // record by name, the reports with their arguments, the PDOs as volts and amps.
    const std::vector<std::string> messages = {
        "fw: record [04 00 00 00] port event port 1",
        "i2c: t2@0x22 read 0x68 ALERT [a0] port1-status,mailbox",
        "i2c: t1@0x21 read 0xDE STATUS [22] sink,power-figures",
        "fw: command [12 00 02 00 00 00 00 00] GetStatus port 1",
        "ucm: connector 0x0101 UcmConnectorTypeCAttach Partner=0(Invalid) CurrentAdvertisement=4(3000mA) "
        "ChargingState=0(Invalid)",
        "ucm: connector 0x0101 UcmConnectorPowerDirectionChanged Success=true PowerRole=1(Sink)",
        "fw: record [00 10 00 00] [2c 91 01 00 2c d1 02 00 2c b1 04 00 2c 41 06 00] pdos: 5.00 V 3.00 A, 9.00 V 3.00 A, "
        "15.00 V 3.00 A, 20.00 V 3.00 A",
        "ucm: connector 0x0101 UcmConnectorPdPartnerSourceCaps Pdos=[0x0001912C(5.00 V 3.00 A),0x0002D12C(9.00 V 3.00 A),"
        "0x0004B12C(15.00 V 3.00 A),0x0006412C(20.00 V 3.00 A)]",
        "ucm: connector 0x0101 UcmConnectorPdConnectionStateChanged PdConnState=3(NegotiationSucceeded) "
        "Rdo=0x4304B12C(pos 4 3.00 A) ChargingState=2(NominalCharging)",
        "request: connector 0x0101 EvtConnectorSetDataRole role=2(Dfp) -> STATUS_SUCCESS",
    };
    size_t at = 0;
    for (const std::string& message : messages) {
        size_t found = dom.find("<div class=\"lbl\">" + message + "</div>", at);
        EXPECT_NE(found, std::string::npos) << message;
        if (found != std::string::npos) at = found;
    }
    // A report goes from the driver to the connector manager (an arrow pointing left), a read
    // from the chip to the driver; the raw event is the row's hover text.
    EXPECT_NE(dom.find("UcmConnectorTypeCAttach Partner=0(Invalid) CurrentAdvertisement=4(3000mA) "
                       "ChargingState=0(Invalid)</div><div class=\"arrow left\">"),
              std::string::npos);
    EXPECT_NE(dom.find("title=\"ucm: connector 0x0101 UcmConnectorTypeCAttach"), std::string::npos);
    EXPECT_NE(dom.find("\"type\":\"ucm\",\"fn\":\"UcmConnectorTypeCAttach\",\"connector\":257"), std::string::npos);
    // A filter for each kind the run has, with its count.
    for (const char* kind : {"i2c", "ucm", "fw", "pnp", "debug", "step", "request"}) {
        EXPECT_NE(dom.find("data-kind=\"" + std::string(kind) + "\""), std::string::npos) << kind;
    }
    EXPECT_NE(dom.find(" ucm (19)"), std::string::npos);
    // The time axis: each row's time, and the jumps marked.
    EXPECT_NE(dom.find("<div class=\"time\">104.557 ms</div>"), std::string::npos);
    EXPECT_NE(dom.find("+100.000 ms"), std::string::npos);
}

// Each expectation is a row of the page, and the page says at its top whether the run passed.
TEST(HtmlPage, ShowsEachExpectationAndMarksAFailedRunAtTheTop) {
    const fs::path page = TempFile("verdict") += ".html";
    pdcsim::RunOptions options;
    options.HtmlPath = page.string();
    struct Case {
        const char* Title;
        std::string Text;
        int Code;
        std::string Verdict;  // the data the page shows at its top
        std::string Banner;   // as the browser renders it
    };
    const Case cases[] = {
        {"Passed", "start\nexpect pnp callback=EvtPrepareHardware\nexpect no verifier\n", pdcsim::kExitOk,
         R"({"ok":true,"text":"ok: 2 expectations met, )", R"(<div id="verdict" class="ok">ok: 2 expectations met, )"},
        {"Failed", "start\nexpect pnp callback=EvtPrepareHardware\nexpect pnp callback=EvtDeviceD0Exit\n", pdcsim::kExitFailed,
         R"({"ok":false,"text":"FAILED: expectation not met at line 3"})",
         R"(<div id="verdict" class="failed">FAILED: expectation not met at line 3</div>)"},
    };
    const bool browser = fs::exists("/usr/bin/chromium");
    for (const Case& c : cases) {
        Outcome run = RunScenarioText(c.Text, options);
        EXPECT_EQ(run.Code, c.Code) << c.Title;
        const std::string file = ReadFile(page);
        EXPECT_NE(file.find("<script type=\"application/json\" id=\"verdict-data\">" + c.Verdict), std::string::npos)
            << c.Title;
        // The expectations' rows: one met, and the failed one with its result.
        EXPECT_NE(file.find(R"(,\"type\":\"expect\",\"line\":2,)"), std::string::npos) << c.Title;
        EXPECT_EQ(file.find(R"(\"result\":\"failed\")") != std::string::npos, c.Code != pdcsim::kExitOk) << c.Title;
        if (!browser) continue;
        const std::string dom = RenderedDom(page);
        EXPECT_NE(dom.find(c.Banner), std::string::npos) << c.Title;
        EXPECT_EQ(dom.find("class=\"msg failed across\"") != std::string::npos, c.Code != pdcsim::kExitOk) << c.Title;
        EXPECT_NE(dom.find("expect: line 2 met by pnp"), std::string::npos) << c.Title;
    }
    fs::remove(page);
}

// ---- Kinds shown ---------------------------------------------------------------------------

TEST(Kinds, OnlyAndExceptChooseTheLinesNotTheChecks) {
    pdcsim::RunOptions only;
    ASSERT_TRUE(pdcsim::ParseKinds("ucm,request", &only.Only, nullptr));
    Outcome run = RunScenarioText(std::string(pdcsim::DemoScenario()), only);
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    std::map<std::string, int> kinds;
    for (const std::string& line : Lines(run.Out)) {
        if (line.empty() || line[0] == '#') continue;
        kinds[line.substr(15, line.find(' ', 15) - 15)]++;
    }
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"ucm", 19}, {"request", 1}}));

    // JSON without the bus, the traces and the texts; the expectations on the bus still hold.
    pdcsim::RunOptions except;
    except.Json = true;
    ASSERT_TRUE(pdcsim::ParseKinds("i2c,debug,trace,step", &except.Except, nullptr));
    run = RunScenarioText(std::string(pdcsim::DemoScenario()), except);
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    kinds.clear();
    static const std::regex kType(R"re(^\{"t_us":\d+,"type":"([a-z]+)")re");
    for (const std::string& line : Lines(run.Out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, kType)) << line;
        kinds[m[1]]++;
    }
    // Each expectation is a line of its own too.
    const int expects = static_cast<int>(Count(std::string(pdcsim::DemoScenario()), "\nexpect "));
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"expect", expects}, {"fw", 27}, {"pnp", 9}, {"request", 1}, {"ucm", 19}}));

    // "expect" hides the lines that say which event each expect took.
    pdcsim::RunOptions quiet;
    ASSERT_TRUE(pdcsim::ParseKinds("expect", &quiet.Except, nullptr));
    run = RunScenarioText("start\nexpect pnp callback=EvtPrepareHardware\n", quiet);
    EXPECT_EQ(run.Code, pdcsim::kExitOk);
    EXPECT_EQ(run.Out.find("  expect   "), std::string::npos);
    EXPECT_NE(run.Out.find("  pnp      EvtPrepareHardware -> STATUS_SUCCESS"), std::string::npos);

    std::string error;
    std::set<std::string> kindsSet;
    EXPECT_FALSE(pdcsim::ParseKinds("i2c,bus", &kindsSet, &error));
    EXPECT_EQ(error, "unknown kind 'bus' (i2c, ucm, pnp, debug, trace, ioctl, fw, request, step, expect)");
}

// ---- Trace names ---------------------------------------------------------------------------

struct FlagCase {
    const char* Text;
    bool Ok;
    ULONG Flags;
};

class TraceFlagNames : public ::testing::TestWithParam<FlagCase> {};

TEST_P(TraceFlagNames, Parse) {
    const FlagCase c = GetParam();
    ULONG flags = 0xDEAD;
    std::string error;
    EXPECT_EQ(pdcsim::ParseTraceFlags(c.Text, &flags, &error), c.Ok) << error;
    if (c.Ok) {
        EXPECT_EQ(flags, c.Flags);
    }
}

// Flag n is bit n - 1: driver (2) is 0x2, controller (10) is 0x200.
INSTANTIATE_TEST_SUITE_P(Cases, TraceFlagNames,
                         ::testing::Values(FlagCase{"driver", true, 0x2}, FlagCase{"device", true, 0x4},
                                           FlagCase{"queue", true, 0x8}, FlagCase{"resources", true, 0x10},
                                           FlagCase{"discovery", true, 0x20}, FlagCase{"acpi", true, 0x40},
                                           FlagCase{"connector", true, 0x80}, FlagCase{"power", true, 0x100},
                                           FlagCase{"controller", true, 0x200},
                                           FlagCase{"controller+connector", true, 0x280},
                                           FlagCase{"all", true, 0x3FE}, FlagCase{"0x3FF", true, 0x3FF},
                                           FlagCase{"16", true, 16}, FlagCase{"Controller", false, 0},
                                           FlagCase{"controller+", false, 0}, FlagCase{"", false, 0},
                                           FlagCase{"controller,connector", false, 0}));

TEST(TraceNames, LevelsAndTheOptionAndTheCommand) {
    UCHAR level = 0;
    std::string error;
    for (auto [name, value] : {std::pair{"error", 2}, {"warning", 3}, {"information", 4}, {"verbose", 5}, {"7", 7}}) {
        EXPECT_TRUE(pdcsim::ParseTraceLevel(name, &level, &error)) << name;
        EXPECT_EQ(level, value) << name;
        if (value <= 5) {
            EXPECT_STREQ(pdcsim::TraceLevelName(static_cast<UCHAR>(value)), name);
        }
    }
    EXPECT_FALSE(pdcsim::ParseTraceLevel("info", &level, &error));
    EXPECT_EQ(error, "unknown trace level 'info' (error, warning, information, verbose, or a number)");
    EXPECT_FALSE(pdcsim::ParseTraceLevel("256", &level, &error));
    EXPECT_EQ(pdcsim::TraceFlagName(1), nullptr);
    EXPECT_STREQ(pdcsim::TraceFlagName(6), "discovery");
    EXPECT_EQ(pdcsim::TraceFlagName(11), nullptr);

    std::pair<ULONG, UCHAR> trace;
    EXPECT_TRUE(pdcsim::ParseTraceOption("controller+connector,verbose", &trace, &error));
    EXPECT_EQ(trace, (std::pair<ULONG, UCHAR>{0x280, 5}));
    EXPECT_FALSE(pdcsim::ParseTraceOption("controller", &trace, &error));
    EXPECT_EQ(error, "--trace takes FLAGS,LEVEL (e.g. controller+connector,verbose)");

    // The scenario command takes the same names; the timeline names the level and the flag.
    pdcsim::ParseError problem;
    auto scenario = pdcsim::ParseScenario("trace controller+connector information\n", "t", &problem);
    ASSERT_TRUE(scenario) << problem.Message;
    EXPECT_EQ(scenario->Commands[0].Numbers, (std::vector<uint64_t>{0x280, 4}));
    EXPECT_FALSE(pdcsim::ParseScenario("trace controler 4\n", "t", &problem));
    EXPECT_NE(problem.Message.find("unknown trace flag 'controler'"), std::string::npos) << problem.Message;

    Outcome run = RunScenarioText("trace controller information\nstart\npower-on\n", {});
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    EXPECT_NE(run.Out.find("  trace    information controller DispatchAlerts: "), std::string::npos) << run.Out;
    EXPECT_EQ(run.Out.find("  trace    information connector"), std::string::npos);
    // --trace enables from the start, before the device is added.
    pdcsim::RunOptions traced;
    traced.Trace = std::pair<ULONG, UCHAR>{0x80, 4};
    run = RunScenarioText("start\n", traced);
    EXPECT_NE(run.Out.find("  trace    information connector  ConnectorsInitialize: port 0 connector id 0x100"),
              std::string::npos)
        << run.Out;
}

// ---- In-flight recorder --------------------------------------------------------------------

TEST(Recorder, FunctionComesFromThePrefix) {
    std::string rest;
    EXPECT_EQ(pdcsim::FunctionOf("DispatchAlerts: port 0 alert 0x02", &rest), "DispatchAlerts");
    EXPECT_EQ(rest, "port 0 alert 0x02");
    EXPECT_EQ(pdcsim::FunctionOf("WdfDriverCreate failed, status 0x00000001", &rest), "");
    EXPECT_EQ(rest, "WdfDriverCreate failed, status 0x00000001");
    EXPECT_EQ(pdcsim::FunctionOf("I2C connection, ID low: 1", &rest), "");
    EXPECT_EQ(pdcsim::FunctionOf("EvtDriverCleanup", &rest), "");
    EXPECT_EQ(rest, "EvtDriverCleanup");
}

// The recorder's lines at the end of a run: each message the session heard has the time it
// was heard at, in the same order, with its level and flag by the driver's names.
TEST(Recorder, PrintedAtTheEndWithTimesLevelsFlagsAndFunctions) {
    pdcsim::RunOptions options;
    options.Ifr = true;
    options.Trace = std::pair<ULONG, UCHAR>{0xFFFFFFFF, 0xFF};
    Outcome run = RunScenarioText("start\npower-on\nattach 1 pd-source pdos=5000:3000\n", options);
    ASSERT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    std::vector<std::string> lines = Lines(run.Out);
    size_t header = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("--- in-flight recorder (end of run): ", 0) == 0) header = i;
    }
    ASSERT_NE(header, 0u) << run.Out;
    // Every trace line of the timeline, as the recorder's time, level, flag, function and text.
    static const std::regex kTrace(R"(^( *\d+\.\d{3} ms)  trace    (\w+) +(\w+) +(.*)$)");
    std::vector<std::string> fromTimeline;
    for (size_t i = 0; i < header; ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, kTrace)) continue;
        std::string level = "TRACE_LEVEL_" + std::string(m[2]);
        for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string flag = m[3] == "discovery" ? "TRACE_PORTS" : "TRACE_" + std::string(m[3]);
        for (char& c : flag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string rest;
        std::string function = pdcsim::FunctionOf(m[4].str(), &rest);
        char line[600];
        std::snprintf(line, sizeof line, "%s  %-23s  %-16s  %s", m[1].str().c_str(), level.c_str(), flag.c_str(),
                      (function.empty() ? rest : function + " - " + rest).c_str());
        fromTimeline.push_back(line);
    }
    ASSERT_GT(fromTimeline.size(), 20u);
    std::vector<std::string> recorded(lines.begin() + static_cast<long>(header) + 1, lines.end());
    ASSERT_GE(recorded.size(), 2u);
    EXPECT_EQ(recorded[recorded.size() - 2], "--- end of in-flight recorder ---");
    recorded.resize(recorded.size() - 2);
    // The recorder also holds what was written after the session stopped hearing (the
    // unload); those have no time. The rest is the timeline's trace lines, the oldest first.
    std::vector<std::string> timed;
    for (const std::string& line : recorded) {
        if (line.rfind("         - ms  ", 0) != 0) timed.push_back(line);
    }
    ASSERT_LE(timed.size(), fromTimeline.size());
    std::vector<std::string> tail(fromTimeline.end() - static_cast<long>(timed.size()), fromTimeline.end());
    EXPECT_EQ(timed, tail);
    EXPECT_EQ(recorded.size(), std::min<size_t>(TRACE_RECORDER_SLOTS, recorded.size()));
    EXPECT_NE(run.Out.find("TRACE_LEVEL_INFORMATION  TRACE_CONTROLLER  DispatchAlerts - "), std::string::npos);
}

// A failed expectation prints the recorder where it failed, before the removal's messages.
TEST(Recorder, PrintedWhereAnExpectationFails) {
    pdcsim::RunOptions options;
    options.Ifr = true;
    Outcome run = RunScenarioText("start\npower-on\nexpect ucm fn=UcmConnectorTypeCDetach\n", options);
    EXPECT_EQ(run.Code, pdcsim::kExitFailed);
    const size_t failed = run.Out.find("--- in-flight recorder (expectation not met): ");
    const size_t end = run.Out.find("--- in-flight recorder (end of run): ");
    ASSERT_NE(failed, std::string::npos) << run.Out;
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(failed, end);
    const size_t firstEnd = run.Out.find("--- end of in-flight recorder ---", failed);
    ASSERT_LT(firstEnd, end);
    const std::string first = run.Out.substr(failed, firstEnd - failed);
    // No trace was enabled, so the timeline has none; the recorder has them all.
    EXPECT_EQ(run.Out.find("  trace    "), std::string::npos);
    EXPECT_NE(first.find("   100.000 ms  TRACE_LEVEL_INFORMATION  TRACE_CONTROLLER  DispatchAlertsAtStart - port 0"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("EvtDriverCleanup"), std::string::npos);
    EXPECT_NE(run.Out.substr(end).find("TRACE_DRIVER      EvtDriverCleanup"), std::string::npos);
}

// ---- Command line --------------------------------------------------------------------------

TEST(PdcsimViews, HelpCommandVersionAndOptions) {
    Outcome one = RunPdcsim("help ioctl read");
    EXPECT_EQ(one.Code, 0);
    EXPECT_EQ(one.Out,
              "ioctl read T R LEN [port=P]\n    Register read of LEN bytes from register R of target T (port=P: the "
              "record's port index, 0 by default).\n    example: ioctl read 2 0x95 1\n    (Private I/O controls (as an "
              "administrator unless as-user))\n");
    Outcome forms = RunPdcsim("help ioctl");
    EXPECT_EQ(forms.Code, 0);
    EXPECT_EQ(Count(forms.Out, "example: ioctl "), 6u);
    Outcome unknown = RunPdcsim("help frobnicate");
    EXPECT_EQ(unknown.Code, 2);
    EXPECT_EQ(unknown.Err, "pdcsim: no command 'frobnicate'; pdcsim --help lists them\n");

    Outcome version = RunPdcsim("--version");
    EXPECT_EQ(version.Code, 0);
    EXPECT_EQ(version.Out, "pdcsim 1.0\n");

    Outcome only = RunPdcsim("demo --only=ucm --json");
    EXPECT_EQ(only.Code, 0) << only.Err;
    EXPECT_EQ(Lines(only.Out).size(), 19u);
    Outcome badKind = RunPdcsim("demo --except i2c,bus");
    EXPECT_EQ(badKind.Code, 2);
    EXPECT_EQ(badKind.Err, "pdcsim: --except: unknown kind 'bus' (i2c, ucm, pnp, debug, trace, ioctl, fw, request, "
                           "step, expect)\n");
    Outcome badTrace = RunPdcsim("demo --trace controller");
    EXPECT_EQ(badTrace.Code, 2);
    Outcome noValue = RunPdcsim("demo --vcd");
    EXPECT_EQ(noValue.Code, 2);
    EXPECT_EQ(noValue.Err.rfind("pdcsim: --vcd needs a value\n", 0), 0u);

    const fs::path vcd = TempFile("cli.vcd"), html = TempFile("cli.html");
    Outcome files = RunPdcsim("demo --only step --vcd " + vcd.string() + " --html " + html.string());
    EXPECT_EQ(files.Code, 0) << files.Err;
    EXPECT_EQ(ReadFile(vcd).rfind("$comment pdcsim: the port controller's I2C bus at 400000 Hz; connections 0..7 at "
                                  "7-bit addresses 0x20 0x21 0x22 0x23 0x24 0x25 0x26 0x27 $end\n",
                                  0),
              0u);
    EXPECT_EQ(ReadFile(html).rfind("<!DOCTYPE html>", 0), 0u);
    fs::remove(vcd);
    fs::remove(html);
    // A file that cannot be written stops the run before anything runs: nothing is shown, the
    // other file is not left behind, and the exit code is that of a bad command line.
    const fs::path folder = TempFile("cli_folder");
    fs::create_directories(folder);
    const std::pair<std::string, std::string> unwritable[] = {
        {"--vcd /nonexistent/dir/out.vcd", "pdcsim: cannot write '/nonexistent/dir/out.vcd': No such file or directory\n"},
        {"--html /nonexistent/dir/out.html", "pdcsim: cannot write '/nonexistent/dir/out.html': No such file or directory\n"},
        {"--vcd " + folder.string(), "pdcsim: cannot write '" + folder.string() + "': Is a directory\n"},
        {"--html " + html.string() + " --vcd " + folder.string(),
         "pdcsim: cannot write '" + folder.string() + "': Is a directory\n"},
    };
    for (const auto& [arguments, message] : unwritable) {
        for (const std::string& run : {std::string("demo"), "run " + (SourceDir() / "scenarios/demo.txt").string()}) {
            Outcome bad = RunPdcsim(run + " " + arguments);
            EXPECT_EQ(bad.Code, 2) << arguments;
            EXPECT_EQ(bad.Out, "") << arguments;
            EXPECT_EQ(bad.Err, message) << arguments;
        }
    }
    EXPECT_FALSE(fs::exists(html));
    fs::remove(folder);
}

}  // namespace

namespace {

// On real threads the recorder, the waveforms and the page are written while the driver's
// threads trace and transfer: the demo still passes with all of them at once.
TEST(PdcsimViews, EverythingAtOnceOnRealThreads) {
    const fs::path vcd = TempFile("threaded.vcd"), html = TempFile("threaded.html");
    pdcsim::RunOptions options;
    options.Threaded = true;
    options.Ifr = true;
    options.Trace = std::pair<ULONG, UCHAR>{0x280, 5};
    options.VcdPath = vcd.string();
    options.HtmlPath = html.string();
    ASSERT_TRUE(pdcsim::ParseKinds("debug", &options.Except, nullptr));
    Outcome run = RunScenarioText(std::string(pdcsim::DemoScenario()), options);
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    EXPECT_NE(run.Out.find("--- in-flight recorder (end of run): "), std::string::npos);
    EXPECT_EQ(run.Out.find("  debug    "), std::string::npos);
    EXPECT_NE(run.Out.find("  trace    information controller "), std::string::npos);
    EXPECT_EQ(run.Out.find("  trace    information device "), std::string::npos);
    EXPECT_GT(Count(ReadFile(vcd), "\n0!\n"), 1000u);
    EXPECT_NE(ReadFile(html).find("UcmConnectorPdConnectionStateChanged"), std::string::npos);
    fs::remove(vcd);
    fs::remove(html);
}

// An expectation can name the bus address of an i2c event.
TEST(PdcsimViews, ExpectationsTakeTheBusAddress) {
    Outcome run = RunScenarioText("start\npower-on\nexpect i2c addr=0x22 reg=ALERT\nexpect i2c op=write addr=0x23 reg=0xD0\n", {});
    EXPECT_EQ(run.Code, pdcsim::kExitOk) << run.Err;
    // The alert read of the power-on, not the one at the end of the start before it.
    EXPECT_NE(run.Out.find("  expect   line 3 met by i2c at 100.096 ms: t2@0x22 read  0x68 ALERT        [02] power-on"),
              std::string::npos)
        << run.Out;
    run = RunScenarioText("start\npower-on\nexpect i2c addr=0x22 reg=0xD0\n", {});
    EXPECT_EQ(run.Code, pdcsim::kExitFailed);
}

}  // namespace

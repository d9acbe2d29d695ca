// The README as a reader meets it: its code blocks close, and what its examples show is what
// the tools print today (the demo's excerpt in its time order, the trace line, the page's
// preset view and the script that makes the screenshot).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"

#include "tests/tools/tool_support.h"

namespace {

using namespace pdctest;

std::string Readme() { return ReadFile(SourceDir() / "README.md"); }

// Every fence opens a block that a later one closes: a heading or a table row never falls
// inside a block, and the file ends outside one.
TEST(Readme, CodeFencesAreBalanced) {
    const std::vector<std::string> lines = Lines(Readme());
    ASSERT_GT(lines.size(), 100u);
    bool inside = false;
    size_t opened = 0, fences = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with("```")) {
            ++fences;
            inside = !inside;
            if (inside) opened = i + 1;
            continue;
        }
        if (inside) {
            EXPECT_FALSE(line.starts_with("## ")) << "line " << i + 1 << " is a heading inside the block opened at line "
                                                  << opened << ": " << line;
            EXPECT_FALSE(line.starts_with("|---")) << "line " << i + 1 << " is a table inside the block opened at line "
                                                   << opened;
        }
    }
    EXPECT_FALSE(inside) << "the block opened at line " << opened << " never closes";
    EXPECT_EQ(fences % 2, 0u);
}

// The excerpt of the demo's timeline keeps the timeline's order: each line comes after the one
// before it in what the demo prints.
TEST(Readme, TheDemoExcerptIsInTheTimelinesOrder) {
    const std::string readme = Readme();
    const size_t begin = readme.find("# pdcsim demo (deterministic mode)\n");
    ASSERT_NE(begin, std::string::npos);
    const size_t end = readme.find("```", begin);
    ASSERT_NE(end, std::string::npos);
    Outcome demo = RunScenarioText(std::string(pdcsim::DemoScenario()));
    std::vector<std::string> timeline = Lines(demo.Out);
    ASSERT_FALSE(timeline.empty());
    timeline[0] = "# pdcsim demo (deterministic mode)";  // a file run is named after its file
    auto at = timeline.begin();
    size_t shown = 0;
    for (const std::string& line : Lines(readme.substr(begin, end - begin))) {
        if (line == "   ...") continue;
        auto found = std::find(at, timeline.end(), line);
        EXPECT_NE(found, timeline.end()) << "out of the timeline's order, or not in it: " << line;
        if (found != timeline.end()) at = found + 1;
        ++shown;
    }
    EXPECT_GE(shown, 30u);
}

// The trace line the README shows is one the demo prints with the flags and level it names.
TEST(Readme, TheTraceExampleIsWhatTheDemoPrints) {
    const std::string readme = Readme();
    std::smatch m;
    const std::regex example(R"re(The timeline names them \(`pdcsim demo\s+--trace ([a-z+]+,[a-z]+)`\): `(trace [^`]+)`)re");
    ASSERT_TRUE(std::regex_search(readme, m, example));
    Outcome demo = RunPdcsim("demo --trace " + m[1].str());
    EXPECT_EQ(demo.Code, 0) << demo.Err;
    bool found = false;
    for (const std::string& line : Lines(demo.Out)) found = found || line.ends_with("  " + m[2].str());
    EXPECT_TRUE(found) << m[2].str();
}

// The page's preset view, the same in the README and in the script that makes the screenshot,
// begins with the charger attach: at or before its step, after every event shown before it.
TEST(Readme, ThePagesPresetViewBeginsAtTheChargerAttach) {
    const std::string readme = Readme();
    const std::string script = ReadFile(SourceDir() / "docs" / "timeline.sh");
    std::smatch m;
    const std::regex view(R"re(view='(except=([a-z,]+)&from=([0-9.]+))')re");
    ASSERT_TRUE(std::regex_search(script, m, view)) << script;
    const std::string preset = m[1].str();
    EXPECT_NE(readme.find("demo.html#" + preset + "`"), std::string::npos) << preset;
    EXPECT_NE(readme.find("demo.html#" + preset + "'"), std::string::npos) << preset;
    std::vector<std::string> hidden;
    std::string kinds = m[2].str();
    for (size_t at = 0; at <= kinds.size();) {
        size_t comma = std::min(kinds.find(',', at), kinds.size());
        hidden.push_back(kinds.substr(at, comma - at));
        at = comma + 1;
    }
    const double fromUs = std::stod(m[3].str()) * 1000;

    pdcsim::RunOptions json;
    json.Json = true;
    Outcome demo = RunScenarioText(std::string(pdcsim::DemoScenario()), json);
    ASSERT_EQ(demo.Code, 0) << demo.Err;
    const std::regex event(R"re(^\{"t_us":([0-9]+),"type":"([a-z]+)")re");
    double stepUs = -1;
    for (const std::string& line : Lines(demo.Out)) {
        std::smatch e;
        if (std::regex_search(line, e, event) && e[2].str() == "step" && line.find("attach 1 pd-source") != std::string::npos) {
            stepUs = std::stod(e[1].str());
            break;
        }
    }
    ASSERT_GE(stepUs, 0);
    EXPECT_LE(fromUs, stepUs) << "the view begins after the attach";
    // The shown events before the attach's own time stay out of the view.
    double latestEarlier = -1;
    for (const std::string& line : Lines(demo.Out)) {
        std::smatch e;
        if (!std::regex_search(line, e, event)) continue;
        const double t = std::stod(e[1].str());
        if (t >= stepUs) break;
        if (std::find(hidden.begin(), hidden.end(), e[2].str()) == hidden.end()) latestEarlier = std::max(latestEarlier, t);
    }
    EXPECT_GT(fromUs, latestEarlier) << "the view begins before the attach, at an event of " << latestEarlier << " us";
}

}  // namespace

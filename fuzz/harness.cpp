/*
 * Parses the text, runs the scenario and sorts the result into refused, accepted or a finding. The
 * timeline goes to a NullBuffer unless allowStorm is set; then it is captured as JSON and, if the
 * run ended badly, searched together with the error text.
 */
#include "fuzz/harness.h"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <streambuf>

#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"

namespace pdcfuzz {

namespace {

class NullBuffer : public std::streambuf {
protected:
    // Returning eof would mean failure and mark the stream bad, so an eof argument is answered
    // with 0.
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int RunScenarioText(const std::string& text, bool allowStorm) {
    pdcsim::ParseError error;
    std::optional<pdcsim::Scenario> scenario = pdcsim::ParseScenario(text, "fuzz", &error);
    if (!scenario) {
        if (std::getenv("PDC_FUZZ_SHOW") != nullptr)
            std::cerr << "not a scenario (line " << error.Line << ": " << error.Message << "):\n" << text;
        return -1;
    }
    if (std::getenv("PDC_FUZZ_SHOW") != nullptr) std::cerr << text;
    NullBuffer sink;
    std::ostringstream timeline;
    std::ostream discard(&sink);
    std::ostringstream err;
    pdcsim::RunOptions options;
    options.Json = allowStorm;  // the verifier's messages are then in the timeline
    const int exit = pdcsim::RunScenario(*scenario, options, allowStorm ? static_cast<std::ostream&>(timeline) : discard, err);
    bool storms = false;
    if (exit != pdcsim::kExitOk && allowStorm) {
        // Acceptable when every verifier message is a storm and nothing else went wrong.
        storms = true;
        std::istringstream lines(timeline.str());
        for (std::string line; std::getline(lines, line);) {
            // One such line is enough to clear storms, and nothing sets it again. The match relies
            // on JSON written without a space after the colon.
            if (line.find("\"type\":\"verifier\"") != std::string::npos && line.find("interrupt storm") == std::string::npos)
                storms = false;
        }
        std::istringstream notes(err.str());
        for (std::string line; std::getline(notes, line);) {
            if (line.find("the verifier found") == std::string::npos) storms = false;
        }
    }
    // storms can be true only with allowStorm, so without it any exit code other than kExitOk
    // aborts.
    if (exit != pdcsim::kExitOk && !storms) {
        std::cerr << "finding: the run did not end cleanly:\n" << err.str() << "scenario:\n" << text;
        std::abort();
    }
    return 0;
}

}  // namespace pdcfuzz

// pdcsim: runs the driver against the simulated chip from a scenario and shows what happened.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/lib/json.h"
#include "tools/lib/runner.h"
#include "tools/lib/scenario.h"
#include "tools/lib/sweep.h"

namespace {

constexpr const char* kUsage =
    "usage: pdcsim run FILE... [--json] [--threaded]\n"
    "       pdcsim demo [--json] [--threaded]\n"
    "       pdcsim sweep FILE... [--stride N] [--verbose]\n"
    "       pdcsim --help | --help-markdown\n";

void PrintHelp() {
    std::cout << kUsage
              << "\n"
                 "Runs the driver against the simulated port controller chip, from a scenario file (run) or\n"
                 "the built-in default scenario (demo, the same as scenarios/demo.txt: a charger plugged into\n"
                 "connector 1), and shows every event in the order it happened: I2C transfers, the firmware's\n"
                 "commands, records and messages, connector-manager reports and role requests, PnP and power\n"
                 "callbacks, debug texts, enabled trace messages, I/O controls and verifier findings.\n"
                 "\n"
                 "  --json      one JSON object a line (\"t_us\" and \"type\" first) instead of the timeline\n"
                 "  --threaded  real interrupt, worker, timer and connector-manager threads instead of one\n"
                 "              thread on a virtual clock\n"
                 "  --help-markdown  the command reference as the README's tables\n"
                 "\n"
                 "sweep runs each scenario once for every I2C transfer and each way of failing it (nak,\n"
                 "timeout, short), its expectations left out, and checks that every run ends cleanly and that\n"
                 "the connector manager's view equals the simulated world after a port event on each\n"
                 "connector (or else after the partners are plugged in again). --stride N fails every N-th\n"
                 "transfer only; --verbose lists the runs that needed more than the port events. Exit code 1\n"
                 "when a run did not hold up.\n"
                 "\n"
                 "Exit codes: 0 the run went as expected; 1 an expectation was not met or the verifier found a\n"
                 "misuse; 2 a bad command line or scenario (nothing ran).\n"
                 "\n"
              << pdcsim::CommandReference();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    pdcsim::RunOptions options;
    std::vector<std::string> positional;
    pdcsim::SweepOptions sweep;
    for (size_t a = 0; a < args.size(); ++a) {
        const std::string& arg = args[a];
        if (arg == "--verbose") {
            sweep.Verbose = true;
            continue;
        }
        if (arg == "--stride") {
            unsigned long long stride = 0;
            if (a + 1 < args.size()) stride = std::strtoull(args[a + 1].c_str(), nullptr, 10);
            if (stride == 0) {
                std::cerr << "pdcsim: --stride takes a count of at least 1\n" << kUsage;
                return pdcsim::kExitUsage;
            }
            sweep.Stride = stride;
            ++a;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return pdcsim::kExitOk;
        }
        if (arg == "--help-markdown") {
            // The command reference as the README's tables (a test keeps the README equal to it).
            std::cout << pdcsim::CommandReferenceMarkdown();
            return pdcsim::kExitOk;
        }
        if (arg == "--json") {
            options.Json = true;
        } else if (arg == "--threaded") {
            options.Threaded = true;
        } else if (arg.starts_with("-")) {
            std::cerr << "pdcsim: unknown option '" << arg << "'\n" << kUsage;
            return pdcsim::kExitUsage;
        } else {
            positional.push_back(arg);
        }
    }

    if (positional.size() == 1 && positional[0] == "demo") {
        return pdcsim::RunText(pdcsim::DemoScenario(), "demo", options, std::cout, std::cerr);
    }
    if (positional.size() >= 2 && (positional[0] == "run" || positional[0] == "sweep")) {
        // Every file is read and parsed before the first one runs: exit code 2 means that
        // nothing ran.
        std::vector<pdcsim::Scenario> scenarios;
        for (size_t i = 1; i < positional.size(); ++i) {
            const std::string& path = positional[i];
            std::error_code error;
            if (std::filesystem::is_directory(path, error)) {
                std::cerr << "pdcsim: '" << path << "' is a directory; give the scenario files (" << path
                          << "/*.txt)\n";
                return pdcsim::kExitUsage;
            }
            std::ifstream file(path, std::ios::binary);
            std::ostringstream text;
            if (file) text << file.rdbuf();
            if (!file || file.bad()) {
                std::cerr << "pdcsim: cannot read '" << path << "'\n";
                return pdcsim::kExitUsage;
            }
            pdcsim::ParseError problem;
            std::optional<pdcsim::Scenario> scenario = pdcsim::ParseScenario(text.str(), path, &problem);
            if (!scenario) {
                std::cerr << path << ":" << problem.Line << ": " << problem.Message << "\n";
                return pdcsim::kExitUsage;
            }
            scenarios.push_back(std::move(*scenario));
        }
        if (positional[0] == "sweep") {
            std::vector<pdcsim::SweepResult> results;
            bool clean = true;
            for (const pdcsim::Scenario& scenario : scenarios) {
                results.push_back(pdcsim::SweepScenario(scenario, sweep));
                clean = clean && results.back().Findings.empty() && results.back().BaselineProblem.empty();
            }
            std::cout << pdcsim::FormatSweepTable(results);
            return clean ? pdcsim::kExitOk : pdcsim::kExitFailed;
        }
        // Several scenarios run one after the other, each from a fresh load; the worst exit
        // code wins. In JSON a "scenario" line marks where each one begins.
        int result = pdcsim::kExitOk;
        for (const pdcsim::Scenario& scenario : scenarios) {
            if (scenarios.size() > 1 && options.Json) {
                pdcsim::Json line = pdcsim::Json::Object();
                line.Add("t_us", pdcsim::Json::Number(0));
                line.Add("type", pdcsim::Json::String("scenario"));
                line.Add("file", pdcsim::Json::String(scenario.Name));
                std::cout << line.Dump() << "\n";
            }
            result = std::max(result, pdcsim::RunScenario(scenario, options, std::cout, std::cerr));
        }
        return result;
    }
    std::cerr << kUsage;
    return pdcsim::kExitUsage;
}

// pdcsim: runs the driver against the simulated chip from a scenario and shows what happened.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/lib/runner.h"
#include "tools/lib/scenario.h"

namespace {

constexpr const char* kUsage =
    "usage: pdcsim run FILE [--json] [--threaded]\n"
    "       pdcsim demo [--json] [--threaded]\n"
    "       pdcsim --help\n";

void PrintHelp() {
    std::cout << kUsage
              << "\n"
                 "Runs the driver against the simulated port controller chip, from a scenario file (run) or\n"
                 "the built-in default scenario (demo, the same as scenarios/demo.txt), and shows every event\n"
                 "in the order it happened: I2C transfers, connector-manager reports, PnP and power\n"
                 "callbacks, debug texts, enabled trace messages, I/O controls and verifier findings.\n"
                 "\n"
                 "  --json      one JSON object a line (\"t_us\" and \"type\" first) instead of the timeline\n"
                 "  --threaded  real interrupt, worker and connector-manager threads instead of one thread\n"
                 "              on a virtual clock\n"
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
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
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
    if (positional.size() == 2 && positional[0] == "run") {
        std::ifstream file(positional[1], std::ios::binary);
        if (!file) {
            std::cerr << "pdcsim: cannot read '" << positional[1] << "'\n";
            return pdcsim::kExitUsage;
        }
        std::ostringstream text;
        text << file.rdbuf();
        return pdcsim::RunText(text.str(), positional[1], options, std::cout, std::cerr);
    }
    std::cerr << kUsage;
    return pdcsim::kExitUsage;
}

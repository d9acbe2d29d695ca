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

#include "sim/bus.h"
#include "tools/events/json.h"
#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"
#include "tools/device/serve.h"
#include "tools/runner/sweep.h"

namespace {

// Turns the command line into run options, sweep options and a list of plain words, then hands
// them to one library entry point and returns its exit code. main goes through the arguments once
// and picks the command only after that, so options may stand before or after the command word.
// Scenario files for run and sweep pass a check as a group before the first is used, and are then
// opened again for the work itself. Results go to standard output, complaints to standard error.
constexpr const char* kVersion = "pdcsim 1.0";

// Printed with most command line errors and also as the head of the full help, so a new command or
// option has to be added here as well as in main and PrintHelp.
constexpr const char* kUsage =
    "usage: pdcsim run FILE... [OPTION...]\n"
    "       pdcsim demo [OPTION...]\n"
    "       pdcsim serve [SCENARIO] [--json]\n"
    "       pdcsim sweep FILE... [--stride N] [--verbose]\n"
    "       pdcsim help COMMAND\n"
    "       pdcsim --help | --help-markdown | --version\n";

// `pdcsim help ioctl read` shows that command; `pdcsim help ioctl` every ioctl form.
int PrintCommandHelp(const std::vector<std::string>& words) {
    // words[0] is the word "help" itself, so joining starts at 1: {"help", "ioctl", "read"} gives
    // "ioctl read".
    std::string name;
    for (size_t i = 1; i < words.size(); ++i) name += (i == 1 ? "" : " ") + words[i];
    bool found = false;
    for (const pdcsim::CommandDoc& doc : pdcsim::CommandDocs()) {
        // The name must be a prefix of the usage that ends at a word boundary. For a usage
        // starting "ioctl read", "ioctl" matches because a space follows it, while "ioc" does not
        // because a 't' follows. The size comparison comes before the index, so a name equal to
        // the whole usage matches too.
        if (doc.Usage.rfind(name, 0) != 0 || (doc.Usage.size() > name.size() && doc.Usage[name.size()] != ' ')) continue;
        if (found) std::cout << "\n";
        found = true;
        std::cout << doc.Usage << "\n    " << doc.Summary << "\n    example: " << doc.Example << "\n    (" << doc.Section
                  << ")\n";
    }
    // Nothing matched, so nothing went to standard output; the caller gets the usage exit code
    // just as for a bad option.
    if (!found) {
        std::cerr << "pdcsim: no command '" << name << "'; pdcsim --help lists them\n";
        return pdcsim::kExitUsage;
    }
    return pdcsim::kExitOk;
}

// The options are written out by hand here, but the commands come from CommandReference at the
// end, so a new scenario command needs no edit in this text.
void PrintHelp() {
    std::cout << kUsage
              << "\n"
                 "Runs the driver against the simulated port controller chip, from a scenario file (run) or\n"
                 "the built-in default scenario (demo, the same as scenarios/demo.txt: a charger plugged into\n"
                 "connector 1), and shows every event in the order it happened: I2C transfers, the firmware's\n"
                 "commands, records and messages, connector-manager reports and role requests, PnP and power\n"
                 "callbacks, debug texts, enabled trace messages, I/O controls and verifier findings.\n"
                 "\n"
                 "serve runs the scenario (if any) in the threaded mode, then takes further commands from\n"
                 "standard input, and publishes the device interface on a socket in $XDG_RUNTIME_DIR (else\n"
                 "/tmp/pdc-UID) for pdcctl.\n"
                 "\n"
                 "  --json      one JSON object a line (\"t_us\" and \"type\" first) instead of the timeline\n"
                 "  --threaded  real interrupt, worker, timer and connector-manager threads instead of one\n"
                 "              thread on a virtual clock\n"
                 "  --bus-clock 100k|400k|1M  the I2C clock at the start (default 400k); each transfer takes\n"
                 "              the wire time of its speed mode's minimum timings, in both modes\n"
                 "  --fast-bus  threaded mode: transfers take no time (stress runs)\n"
                 "  --stats     after the run, the bus budget: transfers, bytes and wire time per stimulus\n"
                 "              (interrupt, work item, role request, I/O control) against the protocol minimum\n"
                 "  --only KINDS, --except KINDS\n"
                 "              show only / hide these kinds (comma-separated: i2c, ucm, pnp, debug, trace,\n"
                 "              ioctl, fw, request, step, expect); expectations still see every event\n"
                 "  --trace FLAGS,LEVEL\n"
                 "              trace messages from the start, as the trace command takes them\n"
                 "              (controller+connector,verbose or 0x3FF,4)\n"
                 "  --ifr       print the driver's in-flight recorder at the end, and where an expectation\n"
                 "              fails or the verifier finds a misuse\n"
                 "  --vcd FILE  the I2C bus as SCL/SDA waveforms (value change dump) from the bus model\n"
                 "  --html FILE the run as a sequence diagram page (self-contained)\n"
                 "  --help-markdown  the command reference as the README's tables\n"
                 "  --version   the version\n"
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

// Parsing stops at the first bad argument with kExitUsage, before any command starts. Options that
// the chosen command does not use are accepted without effect: --stride and --verbose only reach
// sweep, and sweep gets none of the run options.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    pdcsim::RunOptions options;
    // The words that are not options, in order: the command first, then its operands. "--json run
    // a.txt" and "run a.txt --json" both leave {"run", "a.txt"}.
    std::vector<std::string> positional;
    pdcsim::SweepOptions sweep;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // "--opt=value" and "--opt value" alike.
        std::string value;
        // Kept apart from the value itself, so that "--vcd=" (a value given, but empty) does not
        // take the next argument as "--vcd" would.
        bool hasValue = false;
        // Splits at the first '=', so a value may hold more of them. The value has to be cut out
        // before arg is shortened: "--stride=5" gives value "5", then arg "--stride". A word
        // without the leading "--", such as a file named a=b.txt, is left whole.
        if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            hasValue = true;
        }
        // Each option that reads `value` below must be listed here. If one were left out, its
        // "=value" form would be refused as unknown and, in the two-word form, its value would end
        // up among the positional words.
        const bool takesValue = arg == "--only" || arg == "--except" || arg == "--trace" || arg == "--vcd" || arg == "--html" ||
                                arg == "--bus-clock" || arg == "--stride";
        if (takesValue && !hasValue) {
            // The value is the next argument whatever it looks like, so only the end of the line
            // counts as missing: "--vcd --json" takes "--json" as the file name.
            if (i + 1 >= args.size()) {
                std::cerr << "pdcsim: " << arg << " needs a value\n" << kUsage;
                return pdcsim::kExitUsage;
            }
            // Moves i past the value, so the loop does not see it again as a positional word.
            value = args[++i];
        } else if (hasValue && !takesValue) {
            // A plain switch with a value, such as "--json=1", is refused and not quietly
            // accepted. The message uses args[i] because arg has already lost its "=1".
            std::cerr << "pdcsim: unknown option '" << args[i] << "'\n" << kUsage;
            return pdcsim::kExitUsage;
        }
        std::string problem;
        // Acts as soon as it is reached: a mistake earlier on the line has already ended the
        // program, one later on the line is not looked at. --help and --help-markdown work the
        // same way.
        if (arg == "--version") {
            std::cout << kVersion << "\n";
            return pdcsim::kExitOk;
        }
        if (arg == "--only" || arg == "--except") {
            // The kinds go into a set that is not cleared first, so repeats add up: "--only i2c
            // --only ucm" shows the same as "--only i2c,ucm".
            if (!pdcsim::ParseKinds(value, arg == "--only" ? &options.Only : &options.Except, &problem)) {
                std::cerr << "pdcsim: " << arg << ": " << problem << "\n";
                return pdcsim::kExitUsage;
            }
            continue;
        }
        if (arg == "--trace") {
            // Parsed into a local pair, so options.Trace stays unset unless both flags and level
            // are good. A second --trace replaces the first.
            std::pair<ULONG, UCHAR> trace;
            if (!pdcsim::ParseTraceOption(value, &trace, &problem)) {
                std::cerr << "pdcsim: --trace: " << problem << "\n";
                return pdcsim::kExitUsage;
            }
            options.Trace = trace;
            continue;
        }
        if (arg == "--vcd" || arg == "--html") {
            (arg == "--vcd" ? options.VcdPath : options.HtmlPath) = value;
            continue;
        }
        if (arg == "--bus-clock") {
            // Only these three spellings get as far as ParseBusClock, so whatever else that parser
            // may accept is still refused on the command line.
            std::optional<uint32_t> hz = value == "100k" || value == "400k" || value == "1M" ? sim::ParseBusClock(value)
                                                                                           : std::nullopt;
            if (!hz) {
                std::cerr << "pdcsim: --bus-clock takes 100k, 400k or 1M, not '" << value << "'\n" << kUsage;
                return pdcsim::kExitUsage;
            }
            options.BusClockHz = *hz;
            continue;
        }
        if (arg == "--stride") {
            const unsigned long long stride = std::strtoull(value.c_str(), nullptr, 10);
            // strtoull gives 0 when the text does not start with a number, so this one test turns
            // away both "0" and "abc".
            if (stride == 0) {
                std::cerr << "pdcsim: --stride takes a count of at least 1\n" << kUsage;
                return pdcsim::kExitUsage;
            }
            sweep.Stride = stride;
            continue;
        }
        if (arg == "--verbose") {
            sweep.Verbose = true;
            continue;
        }
        if (arg == "--ifr") {
            options.Ifr = true;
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
        } else if (arg == "--fast-bus") {
            options.FastBus = true;
        } else if (arg == "--stats") {
            options.Stats = true;
        } else if (arg.starts_with("-")) {
            // Comes after all known options, so whatever still starts with a dash is an error, a
            // lone "-" included. A file whose name starts with a dash has to be given as
            // "./-name".
            std::cerr << "pdcsim: unknown option '" << arg << "'\n" << kUsage;
            return pdcsim::kExitUsage;
        } else {
            positional.push_back(arg);
        }
    }

    // Looked at before the other commands, so the words after "help" are a command name to look up
    // and never files to open.
    if (!positional.empty() && positional[0] == "help") {
        if (positional.size() == 1) {
            PrintHelp();
            return pdcsim::kExitOk;
        }
        return PrintCommandHelp(positional);
    }
    // The command word counts too, so more than 2 means at least two files. All the runs get the
    // same options and with them the same output path, so they would write to one file in turn.
    if ((!options.VcdPath.empty() || !options.HtmlPath.empty()) && positional.size() > 2) {
        std::cerr << "pdcsim: --vcd and --html take one scenario file\n";
        return pdcsim::kExitUsage;
    }
    // demo takes no operand; with an extra word the test fails and control falls through to the
    // usage text at the end.
    if (positional.size() == 1 && positional[0] == "demo") {
        return pdcsim::RunText(pdcsim::DemoScenario(), "demo", options, std::cout, std::cerr);
    }
    if (!positional.empty() && positional[0] == "serve" && positional.size() <= 2) {
        // Always the threaded mode: the served device answers while the console waits.
        std::optional<std::string> file;
        // Without a file, `file` stays empty and Serve is told that there is no scenario.
        if (positional.size() == 2) file = positional[1];
        return pdcsim::Serve(file, options, std::cin, std::cout, std::cerr);
    }
    // Needs at least one file after the command word, so a bare "run" falls through to the usage
    // text.
    if (positional.size() >= 2 && (positional[0] == "run" || positional[0] == "sweep")) {
        // Every file is read and checked before the first one runs: exit code 2 means that
        // nothing ran.
        std::vector<std::string> paths;
        for (size_t i = 1; i < positional.size(); ++i) {
            const std::string& path = positional[i];
            // With an error code the call does not throw: a path that cannot be looked up counts
            // as no directory and goes on to CheckFile, which reports it.
            std::error_code error;
            if (std::filesystem::is_directory(path, error)) {
                std::cerr << "pdcsim: '" << path << "' is a directory; give the scenario files (" << path
                          << "/*.txt)\n";
                return pdcsim::kExitUsage;
            }
            std::string problem;
            if (!pdcsim::CheckFile(path, &problem)) {
                std::cerr << problem << "\n";
                return pdcsim::kExitUsage;
            }
            paths.push_back(path);
        }
        if (positional[0] == "sweep") {
            std::vector<pdcsim::SweepResult> results;
            // One bad sweep makes this false for good, yet the remaining files are still swept,
            // since SweepScenario is called before the test that may short-circuit.
            bool clean = true;
            for (const std::string& path : paths) {
                std::ifstream file(path, std::ios::binary);
                std::ostringstream text;
                text << file.rdbuf();
                pdcsim::ParseError problem;
                // A sweep works on the whole parsed scenario, so the file is read into memory
                // again here. If it changed since the check, parsing can still fail; the function
                // then returns without printing the table for the files already swept.
                std::optional<pdcsim::Scenario> scenario = pdcsim::ParseScenario(text.str(), path, &problem);
                if (!scenario) {
                    std::cerr << path << ":" << problem.Line << ": " << problem.Message << "\n";
                    return pdcsim::kExitUsage;
                }
                results.push_back(pdcsim::SweepScenario(*scenario, sweep));
                clean = clean && results.back().Findings.empty() && results.back().BaselineProblem.empty();
            }
            std::cout << pdcsim::FormatSweepTable(results);
            return clean ? pdcsim::kExitOk : pdcsim::kExitFailed;
        }
        // Several scenarios run one after the other, each from a fresh load; the worst exit
        // code wins. In JSON a "scenario" line marks where each one begins. Each is read again
        // a line at a time as it runs.
        int result = pdcsim::kExitOk;
        for (const std::string& path : paths) {
            // With a single file there is nothing to tell apart, so the output has no such line.
            if (paths.size() > 1 && options.Json) {
                pdcsim::Json line = pdcsim::Json::Object();
                line.Add("t_us", pdcsim::Json::Number(0));
                line.Add("type", pdcsim::Json::String("scenario"));
                line.Add("file", pdcsim::Json::String(path));
                std::cout << line.Dump() << "\n";
            }
            // The codes rise with severity (0 ok, 1 failed, 2 usage), so the maximum is the worst:
            // runs ending 0, 1, 0 give 1. A failed run does not stop the ones after it.
            result = std::max(result, pdcsim::RunFile(path, options, std::cout, std::cerr));
        }
        return result;
    }
    // Reached with no words at all, an unknown command or the wrong number of operands.
    std::cerr << kUsage;
    return pdcsim::kExitUsage;
}

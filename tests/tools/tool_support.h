// What the simulator's tests share: running a scenario text or the pdcsim binary and taking
// its outcome apart, and finding the source tree and files of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/runner/runner.h"

namespace pdctest {

namespace fs = std::filesystem;

struct Outcome {
    int Code = 0;
    std::string Out;
    std::string Err;
};

inline Outcome RunScenarioText(const std::string& text, const pdcsim::RunOptions& options = {}) {
    std::ostringstream out, err;
    Outcome run;
    run.Code = pdcsim::RunText(text, "test", options, out, err);
    run.Out = out.str();
    run.Err = err.str();
    return run;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ctest tells where the sources are.
inline fs::path SourceDir() {
    const char* dir = std::getenv("PDC_SOURCE_DIR");
    EXPECT_NE(dir, nullptr) << "PDC_SOURCE_DIR is not set; run the tests through ctest";
    return dir != nullptr ? fs::path(dir) : fs::path();
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A file of this test process's own: ctest runs the cases side by side.
inline fs::path TempFile(const std::string& stem) {
    return fs::temp_directory_path() / ("pdc_test_" + stem + "_" + std::to_string(::getpid()));
}

// Standard output of a shell command, and its exit code.
inline Outcome Shell(const std::string& command) {
    Outcome run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.Out.append(buffer, n);
    int status = ::pclose(pipe);
    run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The pdcsim binary of this build with the arguments: its output, errors and exit code.
inline Outcome RunPdcsim(const std::string& arguments) {
    const char* binary = std::getenv("PDC_BINARY_DIR");
    fs::path err = TempFile("pdcsim_err");
    Outcome run = Shell((fs::path(binary != nullptr ? binary : ".") / "pdcsim").string() + " " + arguments + " 2>" +
                        err.string());
    run.Err = ReadFile(err);
    fs::remove(err);
    return run;
}

}  // namespace pdctest

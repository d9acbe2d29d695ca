// pdcsim serve and pdcctl end to end: a device served from a session in this process, pdcctl
// commands against it (in process, and the binary as a child process), the wire protocol's
// rules, the console, and the privilege decision on the peer's credentials.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "control/control.h"
#include "driver/driver.h"
#include "tools/device/ctl.h"
#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"
#include "tools/device/serve.h"
#include "tools/device/wire.h"

namespace {

namespace fs = std::filesystem;

// One pdcctl run, filled alike by Ctl and CtlBinary so that both can be held to the same
// expectations. Code is the exit code; CtlBinary also uses -1, 98 and 99 for a child that never
// got to answer properly.
struct CtlRun {
    int Code = 0;
    std::string Out;
    std::string Err;
};

// Runs the command inside the test process, so it finds devices through the XDG_RUNTIME_DIR that
// SetUp has set. The arguments start with the option or command itself; there is no program name
// in front.
CtlRun Ctl(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    CtlRun run;
    run.Code = pdcsim::CtlMain(args, out, err);
    run.Out = out.str();
    run.Err = err.str();
    return run;
}

// Reads everything a child writes to the pipe until it closes it.
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    // A read of 0 is the end of the stream, which comes only once each write end of the pipe is
    // closed, so the caller must close its own copy before calling. An interrupted read is
    // retried; another error ends the loop with the text collected so far.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// A copy of a binary where any user can run it: the build folder may lie in one that other
// users cannot enter (a checkout under root's home). Removed with the object.
class ReachableCopy {
public:
    explicit ReachableCopy(const std::string& program) {
        char pattern[] = "/tmp/pdcbinXXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        directory_ = pattern;
        std::error_code error;
        const fs::path copy = fs::path(directory_) / fs::path(program).filename();
        fs::copy_file(program, copy, error);
        if (error || ::chmod(directory_.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) return;
        path_ = copy.string();
    }
    ~ReachableCopy() {
        std::error_code error;
        if (!directory_.empty()) fs::remove_all(directory_, error);
    }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;
    // Empty when the copy could not be made.
    const std::string& Path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};

// The pdcctl binary as a child process, as the given user when there is one (then from a copy
// that user can reach).
CtlRun CtlBinary(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt) {
    const char* binaries = std::getenv("PDC_BINARY_DIR");
    EXPECT_NE(binaries, nullptr) << "PDC_BINARY_DIR is not set; run the tests through ctest";
    const std::string built = std::string(binaries != nullptr ? binaries : ".") + "/pdcctl";
    std::optional<ReachableCopy> copy;
    if (user) {
        copy.emplace(built);
        EXPECT_FALSE(copy->Path().empty()) << "cannot copy " << built << " to a folder that uid " << *user << " can reach";
    }
    const std::string program = copy && !copy->Path().empty() ? copy->Path() : built;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Only what is safe between fork and exec.
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(99);
        ::execv(program.c_str(), pointers.data());
        ::_exit(98);
    }
    ::close(out[1]);
    ::close(err[1]);
    CtlRun run;
    run.Out = Drain(out[0]);
    run.Err = Drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Turns one scenario line into a command. The fixture passes the same state for its lines, since
// the parser can refuse a line that doesn't fit what came before, such as stop with no device
// started. The line number is fixed at 1, as each call stands alone.
pdcsim::Command Parse(const std::string& line, pdcsim::ScenarioState* state) {
    std::optional<pdcsim::Command> command;
    pdcsim::ParseError error;
    EXPECT_TRUE(pdcsim::ParseLine(line, 1, state, &command, &error)) << line << ": " << error.Message;
    EXPECT_TRUE(command.has_value()) << line;
    // After a failed parse the expectations above have already failed the test; an empty command
    // lets it run on without reading an empty optional.
    return command.value_or(pdcsim::Command{});
}

// A served device in a runtime directory of the test's own: the session runs the set-up
// commands, then the server listens.
class ServeTest : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array. It
    // creates the directory with mode 0700, which UnprivilegedPeerIsRefused relies on and later
    // opens up. Child processes inherit the variable set here, so pdcctl and pdcsim look in the
    // same directory.
    void SetUp() override {
        char pattern[] = "/tmp/pdcserveXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", directory_.c_str(), 1);
    }

    // The servers were built on the session, so they go before it is finished. Tests that never
    // call Serve have no session, hence the check. The error code keeps remove_all from throwing
    // during clean-up.
    void TearDown() override {
        servers_.clear();
        if (session_) session_->Finish();
        std::error_code error;
        fs::remove_all(directory_, error);
    }

    // Runs the lines before the socket exists, so a client can't connect to a half set-up device.
    // With an empty list the server listens although no device was started. A failed ASSERT leaves
    // only this helper; the calling test continues.
    void Serve(const std::vector<std::string>& lines) {
        pdcsim::RunOptions options;
        options.Threaded = true;
        session_ = std::make_unique<pdcsim::Session>("test", options, events_, errors_);
        for (const std::string& line : lines) ASSERT_TRUE(session_->Execute(Parse(line, &state_))) << line;
        AddServer();
    }

    // May be called again for a second server on the same session. Each takes an instance number
    // of its own: ListAndChooseAmongSeveral finds 0 and then 1 in the directory.
    void AddServer() {
        auto server = std::make_unique<pdcsim::DeviceServer>(*session_);
        std::string problem;
        ASSERT_TRUE(server->Listen(directory_, &problem)) << problem;
        servers_.push_back(std::move(server));
    }

    std::string SocketPath(int instance) const { return directory_ + "/" + pdcsim::SocketName(instance); }

    std::string directory_;
    // The session writes its timeline and errors here for as long as it lives. Members are
    // destroyed in reverse order, so these streams must stay declared before session_.
    std::ostringstream events_, errors_;
    // Parser state shared by the set-up lines and the commands a test executes later, so that the
    // later ones are judged against what has already run.
    pdcsim::ScenarioState state_;
    std::unique_ptr<pdcsim::Session> session_;
    std::vector<std::unique_ptr<pdcsim::DeviceServer>> servers_;
};

// rdo-pos=2 picks the second offer, 20000:3000, which is 20 V at 3 A and gives the 60 W the tests
// look for. The first, 5000:3000, would come to 15 W.
const std::vector<std::string> kCharger = {"start", "power-on",
                                           "attach 1 pd-source pdos=5000:3000,20000:3000 rdo-pos=2"};

TEST_F(ServeTest, GetAndSetRegisters) {
    Serve({"start"});
    CtlRun variant = Ctl({"get", "2", "0x95"});
    EXPECT_EQ(variant.Code, 0) << variant.Err;
    EXPECT_EQ(variant.Out, "0xaa\n");
    EXPECT_EQ(variant.Err, "");

    CtlRun set = Ctl({"set", "t0", "0x1A", "0x0A"});
    EXPECT_EQ(set.Code, 0) << set.Err;
    EXPECT_EQ(set.Out, "");
    EXPECT_EQ(Ctl({"get", "t0", "0x1A"}).Out, "0x0a\n");
    // Several registers: sixteen to a row, each labelled with its first register.
    CtlRun block = Ctl({"get", "2", "0x90", "18"});
    EXPECT_EQ(block.Code, 0) << block.Err;
    EXPECT_EQ(block.Out,
              "0x90: 00 00 00 00 00 aa 00 00 00 00 00 00 00 00 00 00\n"
              "0xA0: 00 00\n");
    // Each control shows on the served run's timeline as the scenario's own do.
    const std::string timeline = events_.str();
    EXPECT_NE(timeline.find("ioctl    REGISTER_READ t2 0x95 VARIANT len 1 -> STATUS_SUCCESS, 260 bytes: [aa]"),
              std::string::npos)
        << timeline;
    // The write asks with an output buffer as long as its data, so that the driver's count
    // comes back.
    EXPECT_NE(timeline.find("ioctl    REGISTER_WRITE t0 0x1A ROLE_CONTROL [0a] -> STATUS_SUCCESS, 1 bytes"),
              std::string::npos);
}

// A target by its slot or by its connection's 7-bit bus address, as the timeline shows both
// (t2@0x22): every spelling reaches the same connection.
TEST_F(ServeTest, TargetBySlotOrBusAddress) {
    Serve({"start"});
    for (const char* target : {"2", "t2", "0x22", "34"}) {
        CtlRun variant = Ctl({"get", target, "0x95"});
        EXPECT_EQ(variant.Code, 0) << target << ": " << variant.Err;
        EXPECT_EQ(variant.Out, "0xaa\n") << target;
    }
    CtlRun set = Ctl({"set", "0x20", "0x1A", "0x0A"});
    EXPECT_EQ(set.Code, 0) << set.Err;
    EXPECT_EQ(Ctl({"get", "t0", "0x1A"}).Out, "0x0a\n");
    EXPECT_EQ(Ctl({"--json", "get", "0x22", "0x95"}).Out,
              "{\"target\":2,\"addr\":\"0x22\",\"register\":\"0x95\",\"data\":\"aa\"}\n");
    // A dump by address is the dump of the slot.
    EXPECT_EQ(Ctl({"dump", "0x22"}).Out, Ctl({"dump", "2"}).Out);
}

// The JSON of a write says how many bytes the driver wrote.
TEST_F(ServeTest, JsonSetReportsTheBytesWritten) {
    Serve({"start"});
    struct Case {
        std::vector<std::string> Args;
        std::string Out;
    };
    const Case cases[] = {
        {{"--json", "set", "0", "0x1A", "0x0A"}, R"({"target":0,"addr":"0x20","register":"0x1A","written":1})"},
        {{"--json", "set", "0x23", "0xC8", "1", "2", "3", "4"},
         R"({"target":3,"addr":"0x23","register":"0xC8","written":4})"},
    };
    for (const Case& c : cases) {
        CtlRun run = Ctl(c.Args);
        EXPECT_EQ(run.Code, 0) << run.Err;
        EXPECT_EQ(run.Out, c.Out + "\n");
    }
    EXPECT_EQ(Ctl({"get", "3", "0xC8", "4"}).Out, "0xC8: 01 02 03 04\n");
}

// A slot past 7, or an address no connection has, is refused before anything is sent: the
// debug switch behind target 9 is not reachable as a register.
TEST_F(ServeTest, TargetsOutsideTheConnectionsAreRefused) {
    Serve({"start"});
    const size_t before = events_.str().size();
    struct Case {
        std::vector<std::string> Args;
        std::string Err;
    };
    const std::string range = "(a slot 0 to 7 or t0 to t7, or a bus address 0x08 to 0x77)";
    const std::string none = ", and slots are 0 to 7 (pdcctl detect shows the map)";
    const Case cases[] = {
        {{"set", "9", "0", "1"}, "pdcctl: bad target '9': no connection of the device is at bus address 0x09" + none},
        {{"get", "8", "0"}, "pdcctl: bad target '8': no connection of the device is at bus address 0x08" + none},
        {{"get", "0x30", "0"}, "pdcctl: bad target '0x30': no connection of the device is at bus address 0x30" + none},
        {{"dump", "t8"}, "pdcctl: bad target 't8' " + range},
        {{"get", "0x78", "0"}, "pdcctl: bad target '0x78' " + range},
        {{"set", "256", "0", "1"}, "pdcctl: bad target '256' " + range},
    };
    for (const Case& c : cases) {
        CtlRun run = Ctl(c.Args);
        EXPECT_EQ(run.Code, 2) << c.Err;
        EXPECT_EQ(run.Err.substr(0, run.Err.find('\n')), c.Err);
        EXPECT_EQ(run.Out, "");
    }
    EXPECT_EQ(events_.str().find("ioctl", before), std::string::npos) << events_.str().substr(before);
}

// detect: the eight connections on the map of the 7-bit addresses, as the bus tools print
// one; a connection that does not answer its probe shows as "--".
TEST_F(ServeTest, DetectPrintsTheBusMap) {
    Serve({"start", "fault 5 0 nak"});
    CtlRun detect = Ctl({"detect"});
    EXPECT_EQ(detect.Code, 0) << detect.Err;
    EXPECT_EQ(detect.Out,
              "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
              "00:                         -- -- -- -- -- -- -- --\n"
              "10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "20: 20 21 22 23 24 -- 26 27 -- -- -- -- -- -- -- --\n"
              "30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "40: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "50: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "70: -- -- -- -- -- -- -- --\n");
    CtlRun json = Ctl({"--json", "detect"});
    EXPECT_EQ(json.Code, 0) << json.Err;
    std::string expected = "{\"connections\":[";
    for (int t = 0; t < 8; ++t) {
        expected += std::string(t > 0 ? "," : "") + "{\"target\":" + std::to_string(t) + ",\"addr\":\"0x2" +
                    std::to_string(t) + "\",\"answered\":true}";
    }
    EXPECT_EQ(json.Out, expected + "]}\n");
}

TEST_F(ServeTest, DumpIsASixteenBySixteenTable) {
    Serve({"start"});
    CtlRun dump = Ctl({"dump", "2"});
    EXPECT_EQ(dump.Code, 0) << dump.Err;
    std::string expected = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
    const char* rows = "0123456789abcdef";
    for (int row = 0; row < 16; ++row) {
        expected += std::string(1, rows[row]) + "0:";
        for (int i = 0; i < 16; ++i) expected += row == 9 && i == 5 ? " aa" : " 00";
        expected += row == 9 ? "    .....?..........\n" : "    ................\n";
    }
    EXPECT_EQ(dump.Out, expected);
    // Sixteen reads of sixteen bytes.
    size_t reads = 0;
    for (size_t at = 0; (at = events_.str().find("REGISTER_READ t2 0x", at)) != std::string::npos; ++at) ++reads;
    EXPECT_EQ(reads, 16u);

    CtlRun json = Ctl({"--json", "dump", "2"});
    EXPECT_EQ(json.Code, 0);
    std::string registers(512, '0');
    registers.replace(0x95 * 2, 2, "aa");
    EXPECT_EQ(json.Out, "{\"target\":2,\"addr\":\"0x22\",\"registers\":\"" + registers + "\"}\n");
}

TEST_F(ServeTest, StatusOfBothPortsWithACharger) {
    Serve(kCharger);
    // 20 V (200) at 3 A (60): a power figure of 120, reported as 60 W.
    CtlRun charger = Ctl({"status", "1"});
    EXPECT_EQ(charger.Code, 0) << charger.Err;
    EXPECT_EQ(charger.Out, "port 1: attached, power 60 W\n");
    EXPECT_EQ(Ctl({"status", "0"}).Out, "port 0: not attached, power 0 W\n");
    EXPECT_EQ(Ctl({"--json", "status", "1"}).Out, "{\"port\":1,\"attached\":true,\"power_w\":60}\n");
    // The device has two ports: it answers a third with success and no record.
    CtlRun third = Ctl({"status", "2"});
    // The device itself reported success, so this isn't a device failure with exit code 1. pdcctl
    // sees that no record came back and exits with 2.
    EXPECT_EQ(third.Code, 2);
    EXPECT_EQ(third.Err, "pdcctl: status 2: the device has no such port (0 bytes)\n");
}

// With the switch on, a power-down alert is acknowledged and nothing else happens; off again,
// the next one reports the connectors detached.
TEST_F(ServeTest, HoldSwitchesThePowerDownHandling) {
    Serve({"start", "chip ready-after 0", "power-on"});
    CtlRun on = Ctl({"hold", "on"});
    EXPECT_EQ(on.Code, 0) << on.Err;
    EXPECT_EQ(on.Out, "power-down handling held\n");
    // Commands go straight to the session while the server is listening, so the scenario and
    // pdcctl act on the same device in turn.
    EXPECT_TRUE(session_->Execute(Parse("power-down", &state_)));
    // 0x01 is the power-down bit, and writing it back to register 0x68 is the acknowledgement. The
    // next line then shows that no connector call followed.
    EXPECT_TRUE(session_->Execute(Parse("expect i2c op=write target=2 reg=0x68 data=01", &state_)));
    EXPECT_TRUE(session_->Execute(Parse("expect no ucm", &state_)));

    CtlRun off = Ctl({"--json", "hold", "off"});
    EXPECT_EQ(off.Code, 0) << off.Err;
    EXPECT_EQ(off.Out, "{\"hold\":false}\n");
    EXPECT_TRUE(session_->Execute(Parse("power-down", &state_)));
    EXPECT_TRUE(session_->Execute(Parse("expect ucm fn=UcmConnectorTypeCDetach connector=0x100", &state_)));

    const std::string timeline = events_.str();
    // Both switches appear as REGISTER_WRITE controls on the timeline. Comparing their positions
    // shows that on was recorded before off, which finding the two texts alone would not.
    size_t held = timeline.find("REGISTER_WRITE hold power-down on -> STATUS_SUCCESS, 0 bytes");
    size_t released = timeline.find("REGISTER_WRITE hold power-down off -> STATUS_SUCCESS, 0 bytes");
    EXPECT_NE(held, std::string::npos) << timeline;
    EXPECT_NE(released, std::string::npos);
    EXPECT_LT(held, released);
}

// A failure of the device is printed by name and value and exits 1; JSON carries both.
TEST_F(ServeTest, DeviceFailuresByNameAndValue) {
    Serve({"start", "fault 2 0x95 nak times=0"});
    CtlRun read = Ctl({"get", "2", "0x95"});
    EXPECT_EQ(read.Code, 1);
    EXPECT_EQ(read.Out, "");
    EXPECT_EQ(read.Err, "pdcctl: get t2@0x22 0x95: STATUS_NO_SUCH_DEVICE (0xC000000E)\n");
    CtlRun json = Ctl({"--json", "set", "0x22", "0x95", "3"});
    EXPECT_EQ(json.Code, 1);
    EXPECT_EQ(json.Out,
              "{\"error\":\"set t2@0x22 0x95: STATUS_NO_SUCH_DEVICE (0xC000000E)\",\"status\":\"0xC000000E\","
              "\"status_name\":\"STATUS_NO_SUCH_DEVICE\"}\n");
}

// Every error, of usage, of the device or of reaching it, has one shape: the text line on the
// error stream is "pdcctl: " and the JSON error's text, and the status's name and value are
// members of the JSON where the device gave one. The exit code is the same either way.
TEST_F(ServeTest, ErrorsHaveOneShapeInTextAndJson) {
    Serve({"start", "fault 3 * nak times=0"});
    struct Case {
        std::vector<std::string> Args;
        int Code;
        std::string Error;
        const char* Status;  // the value, or none
        const char* Name;
    };
    const Case cases[] = {
        {{}, 2, "no command", nullptr, nullptr},
        {{"get", "t9", "0"}, 2, "bad target 't9' (a slot 0 to 7 or t0 to t7, or a bus address 0x08 to 0x77)", nullptr,
         nullptr},
        {{"-t", "soon", "list"}, 2, "bad timeout 'soon' (seconds, 0 waits for ever)", nullptr, nullptr},
        {{"-d", "7", "get", "2", "0"}, 2,
         "cannot connect to " + SocketPath(7) + ": No such file or directory", nullptr, nullptr},
        {{"get", "0x41", "0"}, 2,
         "bad target '0x41': no connection of the device is at bus address 0x41, and slots are 0 to 7 (pdcctl detect "
         "shows the map)",
         nullptr, nullptr},
        {{"get", "3", "0xC4"}, 1, "get t3@0x23 0xC4: STATUS_NO_SUCH_DEVICE (0xC000000E)", "0xC000000E",
         "STATUS_NO_SUCH_DEVICE"},
        {{"dump", "0x23"}, 1, "dump t3@0x23: STATUS_NO_SUCH_DEVICE (0xC000000E)", "0xC000000E", "STATUS_NO_SUCH_DEVICE"},
    };
    for (const Case& c : cases) {
        CtlRun text = Ctl(c.Args);
        std::vector<std::string> jsonArgs = c.Args;
        jsonArgs.insert(jsonArgs.begin(), "--json");
        CtlRun json = Ctl(jsonArgs);
        EXPECT_EQ(text.Code, c.Code) << c.Error;
        EXPECT_EQ(json.Code, c.Code) << c.Error;
        EXPECT_EQ(text.Err.substr(0, text.Err.find('\n')), "pdcctl: " + c.Error);
        EXPECT_EQ(json.Err.substr(0, json.Err.find('\n')), "pdcctl: " + c.Error);
        std::string object = "{\"error\":\"" + c.Error + "\"";
        if (c.Status != nullptr) object += std::string(",\"status\":\"") + c.Status + "\",\"status_name\":\"" + c.Name + "\"";
        // A dump's text shows the table, with the failed rows as XX, before the error.
        if (c.Args.empty() || c.Args[0] != "dump") {
            EXPECT_EQ(text.Out, "") << c.Error;
        }
        EXPECT_EQ(json.Out, object + "}\n");
    }
}

// A device that holds the request (suspended, out of D0) does not keep pdcctl waiting for
// ever: it gives up after -t seconds, as a failure of the device.
TEST_F(ServeTest, GivesUpWhenTheDeviceDoesNotAnswer) {
    Serve({"start", "suspend"});
    CtlRun text = Ctl({"-t", "0.5", "get", "2", "0x95"});
    EXPECT_EQ(text.Code, 1);
    EXPECT_EQ(text.Out, "");
    EXPECT_EQ(text.Err,
              "pdcctl: get t2@0x22 0x95: no answer from the device within 0.5 s (a device out of D0 holds requests "
              "until it is back; -t sets the wait)\n");
}

TEST_F(ServeTest, VersionAndHelp) {
    CtlRun version = Ctl({"--version"});
    EXPECT_EQ(version.Code, 0);
    EXPECT_EQ(version.Out, "pdcctl 1.0\n");
    EXPECT_EQ(version.Err, "");
    CtlRun help = Ctl({"--help"});
    EXPECT_EQ(help.Code, 0);
    EXPECT_NE(help.Out.find("\n  detect "), std::string::npos) << help.Out;
    EXPECT_NE(help.Out.find("\n  -t SECONDS "), std::string::npos);
}

TEST_F(ServeTest, OpenFailsByNameWhileNoDeviceRuns) {
    // The socket is there but no device was started. Connecting therefore works and the open is
    // refused, which counts as a device failure with exit code 1; a missing socket exits with 2.
    Serve({});
    CtlRun status = Ctl({"status", "0"});
    EXPECT_EQ(status.Code, 1);
    EXPECT_EQ(status.Err, "pdcctl: open " + SocketPath(0) + ": STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034)\n");
}

TEST_F(ServeTest, BadUsageAndNoDeviceExitTwo) {
    struct Case {
        std::vector<std::string> Args;
        std::string FirstLine;
    };
    const Case cases[] = {
        {{}, "pdcctl: no command"},
        {{"get", "2"}, "pdcctl: get TARGET REG [LEN]"},
        {{"get", "2", "0x100"}, "pdcctl: bad register '0x100'"},
        {{"get", "2", "0", "256"}, "pdcctl: bad length '256' (1 to 255)"},
        {{"set", "t2", "0x10"}, "pdcctl: set TARGET REG BYTE..."},
        {{"set", "t2", "0x10", "0x1FF"}, "pdcctl: bad byte '0x1FF'"},
        {{"hold", "maybe"}, "pdcctl: hold on|off"},
        {{"frob"}, "pdcctl: unknown command 'frob'"},
        {{"--bogus", "list"}, "pdcctl: unknown option '--bogus'"},
        {{"status", "0"},
         std::string("pdcctl: no device of ") + CONTROL_INTERFACE_CLASS + " in " + directory_ +
             " (is pdcsim serve running?)"},
        {{"-d", "3", "status", "0"},
         "pdcctl: cannot connect to " + directory_ + "/" + pdcsim::SocketName(3) + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        CtlRun run = Ctl(c.Args);
        EXPECT_EQ(run.Code, 2) << c.FirstLine;
        EXPECT_EQ(run.Err.substr(0, run.Err.find('\n')), c.FirstLine);
        EXPECT_EQ(run.Out, "");
    }
    CtlRun help = Ctl({"--help"});
    EXPECT_EQ(help.Code, 0);
    EXPECT_TRUE(help.Out.starts_with("usage: pdcctl [-d DEVICE] [-t SECONDS] [--json] list\n")) << help.Out;
}

TEST_F(ServeTest, ListAndChooseAmongSeveral) {
    Serve({"start"});
    AddServer();
    CtlRun list = Ctl({"list"});
    EXPECT_EQ(list.Code, 0);
    EXPECT_EQ(list.Out, "0  " + SocketPath(0) + "\n1  " + SocketPath(1) + "\n");
    EXPECT_EQ(Ctl({"--json", "list"}).Out, "{\"devices\":[{\"instance\":0,\"path\":\"" + SocketPath(0) +
                                               "\"},{\"instance\":1,\"path\":\"" + SocketPath(1) + "\"}]}\n");
    // With two sockets present pdcctl refuses to pick one. The calls below show that -d takes
    // either an instance number or a full socket path.
    CtlRun ambiguous = Ctl({"get", "2", "0x95"});
    EXPECT_EQ(ambiguous.Code, 2);
    EXPECT_EQ(ambiguous.Err, "pdcctl: several devices in " + directory_ + "; choose one with -d (pdcctl list)\n");
    EXPECT_EQ(Ctl({"-d", "1", "get", "2", "0x95"}).Out, "0xaa\n");
    EXPECT_EQ(Ctl({"-d", SocketPath(0), "get", "2", "0x95"}).Out, "0xaa\n");
    // A server that stops removes its socket.
    servers_.back()->Stop();
    EXPECT_FALSE(fs::exists(SocketPath(1)));
    EXPECT_EQ(Ctl({"list"}).Out, "0  " + SocketPath(0) + "\n");
}

// A socket file that outlived its server (one that was killed) is not a device: pdcctl says
// so, list marks it, and the next server takes its instance over.
TEST_F(ServeTest, StaleSocketIsRecognised) {
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", SocketPath(0).c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);  // bound, never listened on, and left behind
    }
    CtlRun status = Ctl({"status", "0"});
    EXPECT_EQ(status.Code, 2);
    EXPECT_EQ(status.Err, std::string("pdcctl: no device of ") + CONTROL_INTERFACE_CLASS + " in " + directory_ +
                              " (is pdcsim serve running?); " + SocketPath(0) +
                              " is stale: no server listens on it any more\n");
    CtlRun chosen = Ctl({"-d", "0", "status", "0"});
    EXPECT_EQ(chosen.Code, 2);
    EXPECT_EQ(chosen.Err, "pdcctl: cannot connect to " + SocketPath(0) +
                              ": the socket is stale: no server listens on it any more (pdcsim serve was killed?)\n");
    CtlRun list = Ctl({"list"});
    EXPECT_EQ(list.Code, 0);
    EXPECT_EQ(list.Out, "0  " + SocketPath(0) + "  stale: no server listens on it\n");
    EXPECT_EQ(Ctl({"--json", "list"}).Out,
              "{\"devices\":[{\"instance\":0,\"path\":\"" + SocketPath(0) + "\",\"stale\":true}]}\n");

    Serve({"start"});
    EXPECT_EQ(Ctl({"list"}).Out, "0  " + SocketPath(0) + "\n");
    EXPECT_EQ(Ctl({"status", "0"}).Out, "port 0: not attached, power 0 W\n");
}

// The README's pdcctl session, against the charger it names: each `$ pdcctl` line prints what
// the README shows under it ("   ..." stands for lines left out; "; echo $?" adds the exit code).
TEST_F(ServeTest, TheReadmesSessionIsWhatPdcctlPrints) {
    const char* sources = std::getenv("PDC_SOURCE_DIR");
    ASSERT_NE(sources, nullptr);
    std::ifstream file(std::string(sources) + "/README.md");
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const std::string opening = "and in another terminal:\n\n```\n";
    const size_t begin = readme.find(opening);
    ASSERT_NE(begin, std::string::npos);
    const size_t end = readme.find("\n```\n", begin + opening.size());
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> lines;
    std::istringstream block(readme.substr(begin + opening.size(), end + 1 - begin - opening.size()));
    for (std::string line; std::getline(block, line);) lines.push_back(line);

    // The scenario the README serves.
    std::ifstream scenario(std::string(sources) + "/docs/charger.txt");
    std::vector<std::string> setup;
    for (std::string line; std::getline(scenario, line);) {
        if (!line.empty() && line[0] != '#') setup.push_back(line);
    }
    Serve(setup);

    const std::string shownDirectory = "/run/user/1000";
    size_t commands = 0;
    for (size_t i = 0; i < lines.size();) {
        ASSERT_TRUE(lines[i].starts_with("$ pdcctl ")) << lines[i];
        std::string command = lines[i].substr(9);
        const bool echo = command.ends_with("; echo $?");
        if (echo) command.erase(command.size() - 9);
        std::vector<std::string> args;
        std::istringstream words(command);
        for (std::string word; words >> word;) args.push_back(word);
        std::vector<std::string> shown;
        for (++i; i < lines.size() && !lines[i].starts_with("$ "); ++i) {
            std::string line = lines[i];
            for (size_t at; (at = line.find(shownDirectory)) != std::string::npos;) line.replace(at, shownDirectory.size(), directory_);
            shown.push_back(line);
        }
        CtlRun run = Ctl(args);
        std::vector<std::string> printed;
        std::istringstream out(run.Out + run.Err + (echo ? std::to_string(run.Code) + "\n" : ""));
        for (std::string line; std::getline(out, line);) printed.push_back(line);
        if (!echo) {
            EXPECT_EQ(run.Code, 0) << command << ": " << run.Err;
        }
        // The lines shown, in order, with "   ..." standing for any lines in between.
        size_t at = 0;
        bool skipping = false;
        for (const std::string& line : shown) {
            if (line == "   ...") {
                skipping = true;
                continue;
            }
            size_t found = at;
            if (skipping) {
                while (found < printed.size() && printed[found] != line) ++found;
            }
            ASSERT_LT(found, printed.size()) << command << ": not printed: " << line << "\n" << run.Out << run.Err;
            EXPECT_EQ(printed[found], line) << command;
            at = found + 1;
            skipping = false;
        }
        if (!skipping) {
            EXPECT_EQ(at, printed.size()) << command << ": printed more than shown:\n" << run.Out << run.Err;
        }
        ++commands;
    }
    EXPECT_GE(commands, 10u);
}

TEST_F(ServeTest, SocketIsTheOwnersAlone) {
    Serve({});
    struct stat info{};
    ASSERT_EQ(::lstat(SocketPath(0).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::getuid());
}

// The binary itself, as a child process: the same answers and exit codes.
TEST_F(ServeTest, PdcctlBinaryAgainstTheServedDevice) {
    Serve(kCharger);
    CtlRun status = CtlBinary({"status", "1"});
    EXPECT_EQ(status.Code, 0) << status.Err;
    EXPECT_EQ(status.Out, "port 1: attached, power 60 W\n");
    CtlRun failure = CtlBinary({"dump", "8"});
    EXPECT_EQ(failure.Code, 2);
    EXPECT_EQ(failure.Err.substr(0, failure.Err.find('\n')),
              "pdcctl: bad target '8': no connection of the device is at bus address 0x08, and slots are 0 to 7 "
              "(pdcctl detect shows the map)");
    EXPECT_EQ(CtlBinary({"--version"}).Out, "pdcctl 1.0\n");
    EXPECT_EQ(CtlBinary({"get"}).Code, 2);
}

// pdcsim serve itself as a child process with a scenario, its standard input and output
// pipes of the test's.
class ServeChild {
public:
    explicit ServeChild(const std::string& scenario) {
        const char* binaries = std::getenv("PDC_BINARY_DIR");
        EXPECT_NE(binaries, nullptr);
        const std::string program = std::string(binaries != nullptr ? binaries : ".") + "/pdcsim";
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), "serve", scenario.c_str(), static_cast<char*>(nullptr));
            ::_exit(98);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~ServeChild() {
        CloseInput();
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServeChild(const ServeChild&) = delete;
    ServeChild& operator=(const ServeChild&) = delete;

    // What serve printed so far, read until it holds `wanted` or the bound passed: a bound on
    // waiting for output that is due, not a measure of time.
    bool ReadUntil(const std::string& wanted, std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (text_.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t got = ::read(out_, buffer, sizeof buffer);
            if (got <= 0) break;
            text_.append(buffer, static_cast<size_t>(got));
        }
        return text_.find(wanted) != std::string::npos;
    }
    void Type(const std::string& lines) {
        ASSERT_EQ(::write(in_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    void CloseInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    // Everything up to the end of its output, and its wait status.
    int Wait() {
        text_ += Drain(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return status;
    }
    const std::string& Text() const { return text_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool waited_ = false;
    std::string text_;
};

// pdcctl waits for nothing but the socket, which serve announces once the scenario ran; the
// end of its input ends it.
TEST_F(ServeTest, PdcsimServeAsAChildProcess) {
    const std::string scenario = directory_ + "/charger.txt";
    {
        std::ofstream file(scenario);
        for (const std::string& line : kCharger) file << line << "\n";
    }
    ServeChild serve(scenario);
    const std::string announced = std::string("# serving ") + CONTROL_INTERFACE_CLASS + " at " + SocketPath(0);
    EXPECT_TRUE(serve.ReadUntil(announced)) << serve.Text();

    CtlRun status = CtlBinary({"status", "1"});
    EXPECT_EQ(status.Code, 0) << status.Err;
    EXPECT_EQ(status.Out, "port 1: attached, power 60 W\n");
    serve.Type("detach 1\nexpect ucm fn=UcmConnectorTypeCDetach connector=0x101\n");
    serve.CloseInput();
    const int result = serve.Wait();
    const std::string& text = serve.Text();
    EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << text;
    EXPECT_NE(text.find("ioctl    PORT_STATUS port 1 -> STATUS_SUCCESS, 7 bytes: attached 1, reserved 0, power 60"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("expect   line 2 met by ucm"), std::string::npos);
    EXPECT_NE(text.find("\n# ok: "), std::string::npos);
    EXPECT_EQ(text.find("FAILED"), std::string::npos);
    EXPECT_FALSE(fs::exists(SocketPath(0)));
}

class ServeSignal : public ServeTest, public ::testing::WithParamInterface<int> {};

// With its output a pipe, what a pdcctl request caused shows as soon as it was served, not at
// the console's next line; Ctrl-C (SIGINT) or SIGTERM stops the device in order, as the end of
// input does, and takes the socket away.
TEST_P(ServeSignal, StopsTheDeviceInOrderAndRemovesTheSocket) {
    const int signal = GetParam();
    const std::string scenario = directory_ + "/charger.txt";
    {
        std::ofstream file(scenario);
        for (const std::string& line : kCharger) file << line << "\n";
    }
    ServeChild serve(scenario);
    ASSERT_TRUE(serve.ReadUntil(std::string("# serving ") + CONTROL_INTERFACE_CLASS + " at " + SocketPath(0)))
        << serve.Text();
    CtlRun status = CtlBinary({"status", "1"});
    EXPECT_EQ(status.Code, 0) << status.Err;
    EXPECT_TRUE(serve.ReadUntil("ioctl    PORT_STATUS port 1 -> STATUS_SUCCESS, 7 bytes: attached 1", std::chrono::seconds(10)))
        << "the served request's event is held back:\n"
        << serve.Text();

    serve.Signal(signal);
    const int result = serve.Wait();
    const std::string& text = serve.Text();
    ASSERT_TRUE(WIFEXITED(result)) << "ended by signal " << (WIFSIGNALED(result) ? WTERMSIG(result) : 0) << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(result), 0) << text;
    EXPECT_NE(text.find(std::string("# ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping the device\n"),
              std::string::npos)
        << text;
    // The device still present is stopped and removed as at the end of a scenario.
    const size_t stop = text.find("step     --- stop (end of scenario)");
    EXPECT_NE(stop, std::string::npos) << text;
    EXPECT_NE(text.find("pnp      EvtDeviceD0Exit -> STATUS_SUCCESS", stop), std::string::npos);
    EXPECT_NE(text.find("pnp      EvtDriverCleanup -> STATUS_SUCCESS", stop), std::string::npos);
    EXPECT_NE(text.find("\n# ok: "), std::string::npos);
    EXPECT_FALSE(fs::exists(SocketPath(0)));
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST(ServePrivilege, OwnerAndRootArePrivilegedAnyoneElseIsNot) {
    struct Case {
        uid_t Peer, Owner;
        bool Privileged;
    };
    // The pairs cover the owner, root as the peer of another user's server, root on its own, a
    // stranger, and an ordinary user against a server owned by root.
    const Case cases[] = {{1000, 1000, true}, {0, 1000, true}, {0, 0, true}, {1001, 1000, false}, {65534, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(pdcsim::PeerPrivileged(c.Peer, c.Owner), c.Privileged) << c.Peer << " " << c.Owner;
        EXPECT_EQ(pdcsim::CallerFor(c.Peer, c.Owner),
                  c.Privileged ? platform::pnp::Caller::Administrator : platform::pnp::Caller::User);
    }
}

// Another user: the socket's mode keeps them out; with the mode opened up, the credentials
// still do, at open, and nothing reaches the chip.
TEST_F(ServeTest, UnprivilegedPeerIsRefused) {
    // Only root can switch the child to another user. Run as anyone else, CtlBinary's setuid would
    // fail with 99 and the test would say nothing about access.
    if (::getuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    Serve({"start"});
    CtlRun closed = CtlBinary({"-d", "0", "status", "0"}, 65534);
    EXPECT_EQ(closed.Code, 2);
    EXPECT_EQ(closed.Err, "pdcctl: cannot connect to " + SocketPath(0) + ": Permission denied\n");

    // Starting itself may put bus transfers on the timeline. The later search begins at this
    // length, so it finds only what the refused attempt caused.
    const size_t before = events_.str().size();
    // 0711 lets other users pass through the directory without listing it, which is why the
    // command names its device with -d 0. Connecting to a socket needs write permission on it,
    // hence 0666 on the next line.
    ASSERT_EQ(::chmod(directory_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(SocketPath(0).c_str(), 0666), 0);
    CtlRun refused = CtlBinary({"-d", "0", "status", "0"}, 65534);
    EXPECT_EQ(refused.Code, 1);
    EXPECT_EQ(refused.Err, "pdcctl: open " + SocketPath(0) + ": STATUS_ACCESS_DENIED (0xC0000022)\n");
    EXPECT_EQ(events_.str().find("i2c", before), std::string::npos);
    // The owner still gets in.
    EXPECT_EQ(CtlBinary({"status", "0"}).Out, "port 0: not attached, power 0 W\n");
}

// The protocol's rules for a client that does not follow pdcctl's order.
TEST_F(ServeTest, WireProtocolRules) {
    Serve({"start"});
    pdcsim::WireClient client;
    std::string problem;
    ASSERT_TRUE(client.Connect(SocketPath(0), &problem)) << problem;
    pdcsim::WireRequest status;
    status.Op = pdcsim::WireOp::Ioctl;
    status.Code = IOCTL_PORT_STATUS;
    status.Input = {0};
    status.OutputLength = 7;
    pdcsim::WireAnswer answer;
    ASSERT_TRUE(client.Call(status, &answer, &problem));
    EXPECT_EQ(answer.Status, STATUS_INVALID_HANDLE);

    pdcsim::WireRequest open;
    open.Op = pdcsim::WireOp::Open;
    ASSERT_TRUE(client.Call(open, &answer, &problem));
    EXPECT_EQ(answer.Status, STATUS_SUCCESS);
    // An open answers the bus addresses of the chip's eight connections, target 0 first.
    EXPECT_EQ(answer.Output, (std::vector<uint8_t>{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}));
    ASSERT_TRUE(client.Call(open, &answer, &problem));
    EXPECT_EQ(answer.Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(answer.Output.empty());

    // Output: the first Information bytes, never more than the caller's buffer.
    status.OutputLength = 64;
    ASSERT_TRUE(client.Call(status, &answer, &problem));
    EXPECT_EQ(answer.Status, STATUS_SUCCESS);
    EXPECT_EQ(answer.Information, 7u);
    EXPECT_EQ(answer.Output, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0}));
    pdcsim::WireRequest unknown = status;
    unknown.Code = 0xA0002800;
    ASSERT_TRUE(client.Call(unknown, &answer, &problem));
    EXPECT_EQ(answer.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(answer.Output.empty());

    pdcsim::WireRequest close;
    close.Op = pdcsim::WireOp::Close;
    ASSERT_TRUE(client.Call(close, &answer, &problem));
    EXPECT_EQ(answer.Status, STATUS_SUCCESS);
    ASSERT_TRUE(client.Call(close, &answer, &problem));
    EXPECT_EQ(answer.Status, STATUS_INVALID_HANDLE);

    // A request over the limit ends the connection.
    pdcsim::WireRequest large = status;
    large.OutputLength = pdcsim::kWireMaxBuffer + 1;
    EXPECT_FALSE(client.Call(large, &answer, &problem));
}

TEST(WireFormat, RequestAndAnswerBytes) {
    pdcsim::WireRequest request;
    request.Op = pdcsim::WireOp::Ioctl;
    request.Code = IOCTL_REGISTER_READ;
    request.Input = {0xAB, 0xCD};
    request.OutputLength = 260;
    // The bytes are the op, the version 1, two zero bytes, then three little-endian numbers: the
    // control code 0xA000280C, the input length 2 and the output length 260, which is 0x0104 and
    // so goes out as 04 01 00 00. The input itself follows.
    EXPECT_EQ(pdcsim::EncodeRequest(request),
              (std::vector<uint8_t>{2, 1, 0, 0, 0x0C, 0x28, 0x00, 0xA0, 2, 0, 0, 0, 0x04, 0x01, 0, 0, 0xAB, 0xCD}));
    pdcsim::WireAnswer answer;
    answer.Status = STATUS_ACCESS_DENIED;
    // Information is deliberately unlike the two bytes of output: the answer carries it and the
    // output length as separate fields, 7 and then 2.
    answer.Information = 7;
    answer.Output = {1, 2};
    EXPECT_EQ(pdcsim::EncodeAnswer(answer),
              (std::vector<uint8_t>{0x22, 0x00, 0x00, 0xC0, 7, 0, 0, 0, 2, 0, 0, 0, 1, 2}));

    uint8_t header[pdcsim::kRequestSize] = {2, 1, 0, 0, 0x0C, 0x28, 0x00, 0xA0, 2, 0, 0, 0, 0x04, 0x01, 0, 0};
    pdcsim::WireRequest decoded;
    uint32_t inputLength = 0;
    ASSERT_TRUE(pdcsim::DecodeRequestHeader(header, &decoded, &inputLength));
    EXPECT_EQ(decoded.Op, pdcsim::WireOp::Ioctl);
    EXPECT_EQ(decoded.Code, IOCTL_REGISTER_READ);
    EXPECT_EQ(inputLength, 2u);
    EXPECT_EQ(decoded.OutputLength, 260u);
    header[0] = 4;  // no such op
    EXPECT_FALSE(pdcsim::DecodeRequestHeader(header, &decoded, &inputLength));
    // The op is put back to a valid one, so that only the version can be the cause of the next
    // refusal.
    header[0] = 2;
    header[1] = 2;  // another version
    EXPECT_FALSE(pdcsim::DecodeRequestHeader(header, &decoded, &inputLength));
}

TEST(WireNames, SocketNamesCarryTheClassAndInstance) {
    // The public header's text is the class the driver registers.
    const GUID& g = ControlInterfaceGuid;
    char text[64];
    // The first two bytes of Data4 stand before the last hyphen and the other six after it. The
    // text takes 38 characters and its terminator, well inside the buffer.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    EXPECT_STREQ(text, CONTROL_INTERFACE_CLASS);
    EXPECT_EQ(pdcsim::SocketName(0), "pdc-{C70AF3D9-D71C-6C8D-2D6E-56E2D134798C}-0");
    EXPECT_EQ(pdcsim::InstanceOf(pdcsim::SocketName(12)), 12);
    // Only the exact form that SocketName writes is accepted. A leading zero would give instance 1
    // a second name; a missing number and another class are refused too.
    EXPECT_EQ(pdcsim::InstanceOf("pdc-{C70AF3D9-D71C-6C8D-2D6E-56E2D134798C}-01"), std::nullopt);
    EXPECT_EQ(pdcsim::InstanceOf("pdc-{C70AF3D9-D71C-6C8D-2D6E-56E2D134798C}-"), std::nullopt);
    EXPECT_EQ(pdcsim::InstanceOf("pdc-{00000000-D71C-6C8D-2D6E-56E2D134798C}-0"), std::nullopt);
}

// The console: scenario commands a line at a time under the order rules, a line that does not
// parse reported with its number and skipped, quit ending the run with its exit code.
TEST_F(ServeTest, ConsoleRunsCommandsLineByLine) {
    std::istringstream in(
        "stop\n"
        "start\n"
        "bogus\n"
        "help\n"
        "expect pnp callback=EvtPrepareHardware\n"
        "quit\n"
        "start\n");
    std::ostringstream out, err;
    EXPECT_EQ(pdcsim::Serve(std::nullopt, {}, in, out, err), 0) << err.str();
    EXPECT_EQ(err.str(),
              "stdin:1: stop: no device is started\n"
              "stdin:3: unknown command 'bogus' (pdcsim --help lists the commands)\n");
    const std::string text = out.str();
    EXPECT_TRUE(text.starts_with("# pdcsim serve (threaded mode)\n# serving " CONTROL_INTERFACE_CLASS " at " +
                                 SocketPath(0) + " (help lists the commands)\n"))
        << text;
    EXPECT_NE(text.find("step     --- line 2: start"), std::string::npos) << text;
    EXPECT_NE(text.find("expect   line 5 met by pnp"), std::string::npos);
    EXPECT_NE(text.find("  quit, exit  stop the device and end"), std::string::npos);
    // The line after quit never ran: one start only, stopped at the end.
    EXPECT_EQ(text.find("line 7"), std::string::npos);
    EXPECT_NE(text.find("stop (end of scenario)"), std::string::npos);
    EXPECT_FALSE(fs::exists(SocketPath(0)));

    std::istringstream failing("start\nexpect pnp callback=EvtDeviceD0Exit\n");
    std::ostringstream out2, err2;
    EXPECT_EQ(pdcsim::Serve(std::nullopt, {}, failing, out2, err2), 1);
    EXPECT_NE(err2.str().find("stdin:2: expectation not met: expect pnp callback=EvtDeviceD0Exit"), std::string::npos)
        << err2.str();
}

// After a scenario file the console's lines are standard input's: a failed expectation names
// the file for its own lines and standard input for the typed ones, as parse errors do.
TEST_F(ServeTest, AFailedExpectationNamesWhereItsLineCameFrom) {
    const fs::path file = directory_ + "/charger.txt";
    std::ofstream(file) << "start\nexpect pnp callback=EvtDeviceD0Exit\n";
    struct Case {
        std::string Typed;
        std::string Message;
    };
    const Case cases[] = {
        {"", file.string() + ":2: expectation not met: expect pnp callback=EvtDeviceD0Exit"},
        {"expect pnp callback=EvtReleaseHardware\n", "stdin:1: expectation not met: expect pnp callback=EvtReleaseHardware"},
        {"wait 1\nbogus\n", "stdin:2: unknown command 'bogus'"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.Typed);
        std::ostringstream out, err;
        pdcsim::Serve(file.string(), {}, in, out, err);
        EXPECT_NE(err.str().find(c.Message), std::string::npos) << c.Typed << "\n" << err.str();
        EXPECT_EQ(err.str().find(file.string() + ":1"), std::string::npos) << err.str();
    }
}

}  // namespace

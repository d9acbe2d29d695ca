// pdcsim serve and pdcctl end to end: a device served from a session in this process, pdcctl
// commands against it (in process, and the binary as a child process), the wire protocol's
// rules, the console, and the privilege decision on the peer's credentials.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

struct CtlRun {
    int Code = 0;
    std::string Out;
    std::string Err;
};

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
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// The pdcctl binary as a child process, as the given user when there is one.
CtlRun CtlBinary(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt) {
    const char* binaries = std::getenv("PDC_BINARY_DIR");
    EXPECT_NE(binaries, nullptr) << "PDC_BINARY_DIR is not set; run the tests through ctest";
    const std::string program = std::string(binaries != nullptr ? binaries : ".") + "/pdcctl";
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

pdcsim::Command Parse(const std::string& line, pdcsim::ScenarioState* state) {
    std::optional<pdcsim::Command> command;
    pdcsim::ParseError error;
    EXPECT_TRUE(pdcsim::ParseLine(line, 1, state, &command, &error)) << line << ": " << error.Message;
    EXPECT_TRUE(command.has_value()) << line;
    return command.value_or(pdcsim::Command{});
}

// A served device in a runtime directory of the test's own: the session runs the set-up
// commands, then the server listens.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pdcserveXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", directory_.c_str(), 1);
    }

    void TearDown() override {
        servers_.clear();
        if (session_) session_->Finish();
        std::error_code error;
        fs::remove_all(directory_, error);
    }

    void Serve(const std::vector<std::string>& lines) {
        pdcsim::RunOptions options;
        options.Threaded = true;
        session_ = std::make_unique<pdcsim::Session>("test", options, events_, errors_);
        for (const std::string& line : lines) ASSERT_TRUE(session_->Execute(Parse(line, &state_))) << line;
        AddServer();
    }

    void AddServer() {
        auto server = std::make_unique<pdcsim::DeviceServer>(*session_);
        std::string problem;
        ASSERT_TRUE(server->Listen(directory_, &problem)) << problem;
        servers_.push_back(std::move(server));
    }

    std::string SocketPath(int instance) const { return directory_ + "/" + pdcsim::SocketName(instance); }

    std::string directory_;
    std::ostringstream events_, errors_;
    pdcsim::ScenarioState state_;
    std::unique_ptr<pdcsim::Session> session_;
    std::vector<std::unique_ptr<pdcsim::DeviceServer>> servers_;
};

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
    EXPECT_NE(timeline.find("ioctl    REGISTER_WRITE t0 0x1A ROLE_CONTROL [0a] -> STATUS_SUCCESS, 0 bytes"),
              std::string::npos);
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
    EXPECT_EQ(json.Out, "{\"target\":2,\"registers\":\"" + registers + "\"}\n");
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
    EXPECT_TRUE(session_->Execute(Parse("power-down", &state_)));
    EXPECT_TRUE(session_->Execute(Parse("expect i2c op=write target=2 reg=0x68 data=01", &state_)));
    EXPECT_TRUE(session_->Execute(Parse("expect no ucm", &state_)));

    CtlRun off = Ctl({"--json", "hold", "off"});
    EXPECT_EQ(off.Code, 0) << off.Err;
    EXPECT_EQ(off.Out, "{\"hold\":false}\n");
    EXPECT_TRUE(session_->Execute(Parse("power-down", &state_)));
    EXPECT_TRUE(session_->Execute(Parse("expect ucm fn=UcmConnectorTypeCDetach connector=0x100", &state_)));

    const std::string timeline = events_.str();
    size_t held = timeline.find("REGISTER_WRITE hold power-down on -> STATUS_SUCCESS, 0 bytes");
    size_t released = timeline.find("REGISTER_WRITE hold power-down off -> STATUS_SUCCESS, 0 bytes");
    EXPECT_NE(held, std::string::npos) << timeline;
    EXPECT_NE(released, std::string::npos);
    EXPECT_LT(held, released);
}

// A failure of the device is printed by name and value and exits 1; JSON carries both.
TEST_F(ServeTest, DeviceFailuresByNameAndValue) {
    Serve({"start"});
    CtlRun read = Ctl({"get", "8", "0"});
    EXPECT_EQ(read.Code, 1);
    EXPECT_EQ(read.Out, "");
    EXPECT_EQ(read.Err, "pdcctl: get t8 0x00: STATUS_INVALID_PARAMETER (0xC000000D)\n");
    CtlRun json = Ctl({"--json", "set", "10", "1", "3"});
    EXPECT_EQ(json.Code, 1);
    EXPECT_EQ(json.Out, "{\"error\":\"STATUS_INVALID_PARAMETER\",\"status\":\"0xC000000D\"}\n");
}

TEST_F(ServeTest, OpenFailsByNameWhileNoDeviceRuns) {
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
    EXPECT_TRUE(help.Out.starts_with("usage: pdcctl [-d DEVICE] [--json] list\n")) << help.Out;
}

TEST_F(ServeTest, ListAndChooseAmongSeveral) {
    Serve({"start"});
    AddServer();
    CtlRun list = Ctl({"list"});
    EXPECT_EQ(list.Code, 0);
    EXPECT_EQ(list.Out, "0  " + SocketPath(0) + "\n1  " + SocketPath(1) + "\n");
    EXPECT_EQ(Ctl({"--json", "list"}).Out, "{\"devices\":[{\"instance\":0,\"path\":\"" + SocketPath(0) +
                                               "\"},{\"instance\":1,\"path\":\"" + SocketPath(1) + "\"}]}\n");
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

TEST_F(ServeTest, SocketIsTheOwnersAlone) {
    Serve({});
    struct stat info{};
    ASSERT_EQ(::lstat(SocketPath(0).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::getuid());
}

// The binary itself, as a child process: the same answers and exit codes.
TEST_F(ServeTest, PdcctlBinaryAgainstTheServedDevice) {
    Serve(kCharger);
    CtlRun status = CtlBinary({"status", "1"});
    EXPECT_EQ(status.Code, 0) << status.Err;
    EXPECT_EQ(status.Out, "port 1: attached, power 60 W\n");
    CtlRun failure = CtlBinary({"get", "8", "0"});
    EXPECT_EQ(failure.Code, 1);
    EXPECT_EQ(failure.Err, "pdcctl: get t8 0x00: STATUS_INVALID_PARAMETER (0xC000000D)\n");
    EXPECT_EQ(CtlBinary({"get"}).Code, 2);
}

// pdcsim serve itself as a child process with a scenario: pdcctl waits for nothing but the
// socket, which serve announces once the scenario ran; the end of its input ends it.
TEST_F(ServeTest, PdcsimServeAsAChildProcess) {
    const std::string scenario = directory_ + "/charger.txt";
    {
        std::ofstream file(scenario);
        for (const std::string& line : kCharger) file << line << "\n";
    }
    const char* binaries = std::getenv("PDC_BINARY_DIR");
    ASSERT_NE(binaries, nullptr);
    const std::string program = std::string(binaries) + "/pdcsim";
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(program.c_str(), program.c_str(), "serve", scenario.c_str(), static_cast<char*>(nullptr));
        ::_exit(98);
    }
    ::close(in[0]);
    ::close(out[1]);

    // Up to the announcement, with a bound on the wait.
    std::string text;
    const std::string announced = std::string("# serving ") + CONTROL_INTERFACE_CLASS + " at " + SocketPath(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find(announced) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[4096];
        ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_NE(text.find(announced), std::string::npos) << text;

    CtlRun status = CtlBinary({"status", "1"});
    EXPECT_EQ(status.Code, 0) << status.Err;
    EXPECT_EQ(status.Out, "port 1: attached, power 60 W\n");
    const std::string console = "detach 1\nexpect ucm fn=UcmConnectorTypeCDetach connector=0x101\n";
    ASSERT_EQ(::write(in[1], console.data(), console.size()), static_cast<ssize_t>(console.size()));
    ::close(in[1]);
    text += Drain(out[0]);
    ::close(out[0]);
    int result = 0;
    ::waitpid(child, &result, 0);
    EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << text;
    EXPECT_NE(text.find("ioctl    PORT_STATUS port 1 -> STATUS_SUCCESS, 7 bytes: attached 1, reserved 0, power 60"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("expect   line 2 met by ucm"), std::string::npos);
    EXPECT_NE(text.find("\n# ok: "), std::string::npos);
    EXPECT_EQ(text.find("FAILED"), std::string::npos);
    EXPECT_FALSE(fs::exists(SocketPath(0)));
}

TEST(ServePrivilege, OwnerAndRootArePrivilegedAnyoneElseIsNot) {
    struct Case {
        uid_t Peer, Owner;
        bool Privileged;
    };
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
    if (::getuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    Serve({"start"});
    CtlRun closed = CtlBinary({"-d", "0", "status", "0"}, 65534);
    EXPECT_EQ(closed.Code, 2);
    EXPECT_EQ(closed.Err, "pdcctl: cannot connect to " + SocketPath(0) + ": Permission denied\n");

    const size_t before = events_.str().size();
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
    ASSERT_TRUE(client.Call(open, &answer, &problem));
    EXPECT_EQ(answer.Status, STATUS_INVALID_DEVICE_STATE);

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
    EXPECT_EQ(pdcsim::EncodeRequest(request),
              (std::vector<uint8_t>{2, 1, 0, 0, 0x0C, 0x28, 0x00, 0xA0, 2, 0, 0, 0, 0x04, 0x01, 0, 0, 0xAB, 0xCD}));
    pdcsim::WireAnswer answer;
    answer.Status = STATUS_ACCESS_DENIED;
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
    header[0] = 2;
    header[1] = 2;  // another version
    EXPECT_FALSE(pdcsim::DecodeRequestHeader(header, &decoded, &inputLength));
}

TEST(WireNames, SocketNamesCarryTheClassAndInstance) {
    // The public header's text is the class the driver registers.
    const GUID& g = ControlInterfaceGuid;
    char text[64];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    EXPECT_STREQ(text, CONTROL_INTERFACE_CLASS);
    EXPECT_EQ(pdcsim::SocketName(0), "pdc-{C70AF3D9-D71C-6C8D-2D6E-56E2D134798C}-0");
    EXPECT_EQ(pdcsim::InstanceOf(pdcsim::SocketName(12)), 12);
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

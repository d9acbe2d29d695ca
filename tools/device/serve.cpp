/*
 * Serves a device to other processes over a Unix socket while a console drives it. Serve parses an
 * optional scenario, runs it in a Session, then starts a DeviceServer and feeds console lines to
 * that same Session. The server's own thread polls a wake pipe, the listener and the open
 * connections, turns requests into platform::pnp calls and shows each completed ioctl through the
 * Session, so two threads use the Session while serving. A signal, quit and the end of input share
 * one way out: the server thread is joined before the Session is finished.
 */
#include "tools/device/serve.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "control/control.h"
#include "driver/driver.h"
#include "platform/runtime.h"
#include "tools/events/events.h"
#include "tools/scenario/scenario.h"
#include "tools/device/wire.h"

namespace pdcsim {

namespace {

// The instances a directory may hold before serve gives up looking for a free one.
constexpr int kMaxInstances = 100;
// How long a connection may take to send the rest of a request it began.
constexpr int kRequestTimeoutSeconds = 2;

// One accepted client. Uid is read once, at accept, and decides both the caller passed to
// OpenInterface and the AsUser mark of its ioctls. Handle is valid only between a successful Open
// and the Close or drop that ends it.
struct Connection {
    int Fd = -1;
    uid_t Uid = 0;
    platform::pnp::InterfaceHandle Handle = platform::pnp::InterfaceHandle::Invalid;
};

// The copy includes the terminating NUL and has no bound of its own, so path must be shorter than
// sun_path. Listen checks that before its first call, and Stale is only given paths that passed
// the check.
sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A socket file that nobody accepts on any more (a server that was killed).
bool Stale(const std::string& path) {
    // lstat does not follow a symbolic link, so a link or an ordinary file at this path is not
    // taken for a socket and Listen leaves it in place.
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address = AddressOf(path);
    // The result is settled before close, which may change errno. A live server accepts the
    // connection and yields false; a refusal means the file is there but nobody listens.
    bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                   errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// The decoded form of the timeline, from the code and the record the tool sent.
IoctlForm FormOf(ULONG code, const std::vector<uint8_t>& input) {
    // Status is tested before the size check because its input may be shorter than a register
    // record: one byte is enough here, while an empty input falls through to Raw.
    if (code == (ULONG)IOCTL_PORT_STATUS && !input.empty()) return IoctlForm::Status;
    if (input.size() < sizeof(REGISTER_ACCESS_RECORD)) return IoctlForm::Raw;
    if (code == (ULONG)IOCTL_REGISTER_READ) return IoctlForm::Read;
    if (code == (ULONG)IOCTL_REGISTER_WRITE) {
        // The size check above makes this cast readable; a write is shown as Hold only if both the
        // target and the register address match the debug switch.
        const auto* record = reinterpret_cast<const REGISTER_ACCESS_RECORD*>(input.data());
        bool hold = record->TargetIndex == DEBUG_TARGET && record->RegisterAddress == DEBUG_SWITCH_HOLD_POWER_DOWN;
        return hold ? IoctlForm::Hold : IoctlForm::Write;
    }
    return IoctlForm::Raw;
}

}  // namespace

// The bus addresses are copied here, before Listen starts the thread, so that Loop can answer an
// Open from its own copy without asking the session.
DeviceServer::DeviceServer(Session& session) : session_(session) {
    for (size_t target = 0; target < addresses_.size(); ++target) {
        addresses_[target] = session_.BusAddress(static_cast<int>(target));
    }
}

DeviceServer::~DeviceServer() { Stop(); }

// Takes the first free instance, with bind as the claim: if live servers hold 0 and 1, bind fails
// twice with EADDRINUSE and 2 is used. Other errors end the search, since another number would not
// cure them. On false, no thread runs and problem holds the reason.
bool DeviceServer::Listen(const std::string& directory, std::string* problem) {
    for (int instance = 0; instance < kMaxInstances; ++instance) {
        std::string path = directory + "/" + SocketName(instance);
        if (path.size() >= sizeof(sockaddr_un::sun_path)) {
            *problem = "the socket path " + path + " is too long";
            return false;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *problem = std::string("cannot create a socket: ") + std::strerror(errno);
            return false;
        }
        sockaddr_un address = AddressOf(path);
        int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (bound != 0 && errno == EADDRINUSE && Stale(path)) {
            ::unlink(path.c_str());
            bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        if (bound != 0) {
            // Saved at once, because close may overwrite errno before it is compared and reported.
            int error = errno;
            ::close(fd);
            if (error == EADDRINUSE) continue;  // another server has this instance
            *problem = "cannot bind " + path + ": " + std::strerror(error);
            return false;
        }
        // Owner only, before anyone can connect: listen comes after the mode is set.
        if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            *problem = "cannot listen on " + path + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        // Loop reads listener_ and path_ and later releases both, so they are set before the
        // thread starts. The thread also captures this, so the object must stay where it is until
        // Stop.
        listener_ = fd;
        path_ = path;
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    *problem = "no free instance in " + directory;
    return false;
}

// Does nothing if Listen never succeeded or the thread is already joined, so an explicit call
// followed by the destructor is fine.
void DeviceServer::Stop() {
    if (!thread_.joinable()) return;
    // The flag is for a wait on a pending ioctl, the byte for a poll that has no timeout; either
    // wait could otherwise keep join from returning.
    stopping_ = true;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    // The pipe is closed only after the join, as Loop polls its read end until it leaves.
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

// Runs on the server thread and handles one request at a time, so a request waiting for its result
// delays the other connections. On the way out it closes the handles, the sockets and the listener
// and removes the socket file, so these are gone once Stop returns.
void DeviceServer::Loop() {
    const uid_t owner = ::getuid();
    std::vector<Connection> connections;
    // A client that leaves without a Close request still has its interface closed here.
    auto drop = [&connections](size_t index) {
        if (connections[index].Handle != platform::pnp::InterfaceHandle::Invalid) {
            platform::pnp::CloseInterface(connections[index].Handle);
        }
        ::close(connections[index].Fd);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
    };

    // One request of a connection: false ends the connection.
    auto serve = [&](Connection& connection) -> bool {
        uint8_t header[kRequestSize];
        WireRequest request;
        uint32_t inputLength = 0;
        if (!ReadAll(connection.Fd, header, sizeof header)) return false;
        if (!DecodeRequestHeader(header, &request, &inputLength)) return false;
        request.Input.assign(inputLength, 0);
        if (inputLength > 0 && !ReadAll(connection.Fd, request.Input.data(), inputLength)) return false;

        WireAnswer answer;
        // A request out of order, such as a second Open or an Ioctl before Open, is answered with
        // a failure status and the connection goes on. Only a failed read, decode or write, or a
        // stop during an ioctl, ends it.
        switch (request.Op) {
        case WireOp::Open:
            if (connection.Handle != platform::pnp::InterfaceHandle::Invalid) {
                answer.Status = STATUS_INVALID_DEVICE_STATE;
            } else {
                answer.Status = platform::pnp::OpenInterface(ControlInterfaceGuid, CallerFor(connection.Uid, owner),
                                                             &connection.Handle);
                // A successful Open returns the bus addresses, indexed by target; after a failure
                // the output stays empty.
                if (NT_SUCCESS(answer.Status)) answer.Output.assign(addresses_.begin(), addresses_.end());
            }
            break;
        case WireOp::Close:
            if (connection.Handle == platform::pnp::InterfaceHandle::Invalid) {
                answer.Status = STATUS_INVALID_HANDLE;
            } else {
                platform::pnp::CloseInterface(connection.Handle);
                // Reset so that drop does not close the handle a second time and the client may
                // open again.
                connection.Handle = platform::pnp::InterfaceHandle::Invalid;
            }
            break;
        case WireOp::Ioctl: {
            if (connection.Handle == platform::pnp::InterfaceHandle::Invalid) {
                answer.Status = STATUS_INVALID_HANDLE;
                break;
            }
            uint64_t id = platform::pnp::Submit(connection.Handle, request.Code, request.Input.data(),
                                                request.Input.size(), request.OutputLength);
            // A request held while the device is out of D0 completes when it is back (or
            // removed); serve waits for that unless it is stopping.
            std::optional<platform::pnp::IoResult> result;
            // The result is asked for before the flag is looked at, so a request that has already
            // completed is still answered during a stop.
            while (!(result = platform::pnp::Result(id)) && !stopping_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!result) return false;
            answer.Status = result->Status;
            answer.Information = static_cast<uint32_t>(result->Information);
            // The smallest of the three bounds the copy: with Information 64, 16 bytes of output
            // and room for 8, 8 bytes are sent, while answer.Information still says 64.
            size_t returned = std::min<size_t>({result->Information, result->Output.size(), request.OutputLength});
            answer.Output.assign(result->Output.begin(), result->Output.begin() + static_cast<std::ptrdiff_t>(returned));
            IoctlCall call;
            call.Form = FormOf(request.Code, request.Input);
            call.AsUser = !PeerPrivileged(connection.Uid, owner);
            call.Code = request.Code;
            call.Input = request.Input;
            call.OutputLength = request.OutputLength;
            session_.Show(IoctlEvent(platform::NowUs(), call, result->Status, result->Information, result->Output));
            // What the request caused shows now, not at the console's next line, when the
            // output is a pipe or a file.
            session_.Flush();
            break;
        }
        }
        std::vector<uint8_t> bytes = EncodeAnswer(answer);
        return WriteAll(connection.Fd, bytes.data(), bytes.size());
    };

    while (!stopping_) {
        // Rebuilt each round, since connections come and go. Slot 0 is the wake pipe and slot 1
        // the listener, so connection i is at i + 2.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Connection& connection : connections) fds.push_back({connection.Fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        // Connections first, from the last, so that dropping one leaves the others' indices.
        for (size_t i = connections.size(); i-- > 0;) {
            // A hang-up or an error counts as well as data: serve then tries to read, and its
            // false result drops the connection.
            if (fds[i + 2].revents == 0) continue;
            if (!serve(connections[i])) drop(i);
        }
        // Accepted after the connections are served, because a new entry has no slot in this
        // round's fds; it is polled from the next round on.
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ucred peer{};
            socklen_t size = sizeof peer;
            // The kernel supplies these credentials, not the client's messages. Without them the
            // caller's rights cannot be decided, so the connection is closed.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                ::close(fd);
                continue;
            }
            timeval timeout{kRequestTimeoutSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            connections.push_back({fd, peer.uid, platform::pnp::InterfaceHandle::Invalid});
        }
    }
    while (!connections.empty()) drop(connections.size() - 1);
    ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
}

namespace {

constexpr const char* kConsoleHelp =
    "Console: one scenario command a line, run at once against the served device; events show as\n"
    "they happen. Besides the scenario commands below:\n"
    "  help        this text\n"
    "  quit, exit  stop the device and end (so do the end of input, Ctrl-C and SIGTERM)\n"
    "\n";

// SIGINT and SIGTERM while serving: the handler notes the signal and wakes the console, which
// then stops the device in order and removes the socket, as at the end of input. Each handler
// runs once (SA_RESETHAND): a second signal during that stop ends the process as usual.
std::atomic<int> gStopSignal{0};
int gStopWake = -1;

// Keeps to what a signal handler may do: an atomic store and a write. The store comes first, so a
// console woken by the byte finds Caught already set.
void OnStopSignal(int signal) {
    gStopSignal.store(signal);
    const char byte = 0;
    (void)!::write(gStopWake, &byte, 1);
}

// Installs the handlers for its lifetime and puts the earlier ones back. It works through the
// globals above, so one instance at a time.
class StopSignals {
public:
    StopSignals() {
        // Non-blocking, so that the write in the handler cannot hang. If the pipe fails, no
        // handlers are installed, and the signals keep their earlier effect.
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        gStopSignal.store(0);
        // Set before sigaction, as a signal may arrive as soon as a handler is in place.
        gStopWake = wake_[1];
        struct sigaction action{};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        installed_ = ::sigaction(SIGINT, &action, &oldInt_) == 0 && ::sigaction(SIGTERM, &action, &oldTerm_) == 0;
    }
    ~StopSignals() {
        // The old handlers return before the pipe is closed, so OnStopSignal does not write to a
        // closed descriptor.
        if (installed_) {
            ::sigaction(SIGINT, &oldInt_, nullptr);
            ::sigaction(SIGTERM, &oldTerm_, nullptr);
        }
        gStopWake = -1;
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable once a signal came.
    int WakeFd() const { return wake_[0]; }
    // The signal that came, or 0.
    int Caught() const { return gStopSignal.load(); }

private:
    int wake_[2] = {-1, -1};
    bool installed_ = false;
    struct sigaction oldInt_{}, oldTerm_{};
};

// The console's lines. Standard input is read through poll, beside the stop signals' pipe, so
// that a signal wakes a console waiting for its next line; any other stream is read as it is.
class ConsoleLines {
public:
    ConsoleLines(std::istream& in, const StopSignals& signals) : in_(in), signals_(signals) {}

    // The next line; false at the end of input or once a stop signal came.
    bool Next(std::string* line) {
        if (signals_.Caught() != 0) return false;
        // The path below reads the descriptor directly, past std::cin's own buffer, so nothing
        // else should read std::cin while this is in use.
        if (&in_ != &std::cin) return static_cast<bool>(std::getline(in_, *line));
        for (;;) {
            // One read may bring several lines or part of one. With "help\nqu" buffered, "help" is
            // returned and "qu" waits for the rest; further whole lines are handed out without
            // another poll.
            if (size_t end = buffer_.find('\n'); end != std::string::npos) {
                line->assign(buffer_, 0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            if (ended_) {
                if (buffer_.empty()) return false;
                *line = std::move(buffer_);  // a last line without its newline
                buffer_.clear();
                return true;
            }
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals_.WakeFd(), POLLIN, 0}};
            // Without a wake pipe only standard input is polled.
            if (::poll(fds, signals_.WakeFd() >= 0 ? 2 : 1, -1) < 0) {
                // A signal interrupts poll even with SA_RESTART. The next round finds the
                // handler's byte, which is never read out, and the Caught check below ends the
                // input.
                if (errno == EINTR) continue;
                return false;
            }
            if (signals_.Caught() != 0) return false;
            if (fds[0].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                // A read error is treated as the end of input. Going round again lets a buffered
                // last line out first.
                ended_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    std::istream& in_;
    const StopSignals& signals_;
    std::string buffer_;
    bool ended_ = false;
};

// Empty lines are kept, so that the numbers in parse errors match the file: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

int Serve(const std::optional<std::string>& scenarioPath, RunOptions options, std::istream& in, std::ostream& out,
          std::ostream& err) {
    options.Threaded = true;
    // Declared before the session and so destroyed after it: a signal during the scenario or the
    // final stop is still noted.
    StopSignals signals;
    // The scenario's commands are parsed whole before anything runs, as a run does; the
    // console goes on from where the scenario left the device.
    ScenarioState state;
    std::vector<Command> commands;
    std::string name = "serve";
    if (scenarioPath) {
        name = *scenarioPath;
        std::ifstream file(*scenarioPath, std::ios::binary);
        std::ostringstream text;
        if (file) text << file.rdbuf();
        // Tests file and not text: copying an empty file sets the fail bit on text only, so an
        // empty scenario is accepted and runs no commands.
        if (!file || file.bad()) {
            err << "pdcsim: cannot read '" << *scenarioPath << "'\n";
            return kExitUsage;
        }
        int number = 0;
        for (const std::string& line : SplitLines(text.str())) {
            std::optional<Command> command;
            ParseError problem;
            if (!ParseLine(line, ++number, &state, &command, &problem)) {
                err << *scenarioPath << ":" << problem.Line << ": " << problem.Message << "\n";
                return kExitUsage;
            }
            if (command) commands.push_back(std::move(*command));
        }
    }
    std::string problem;
    // Settled before the session exists, so a missing directory is reported before a scenario
    // command has run.
    std::optional<std::string> directory = RuntimeDirectory(&problem);
    if (!directory) {
        err << "pdcsim serve: " << problem << "\n";
        return kExitUsage;
    }

    Session session(name, options, out, err);
    for (const Command& command : commands) {
        // A signal takes effect between commands; the one in progress is finished first.
        if (signals.Caught() != 0) break;
        session.Execute(command);
    }
    int code = kExitOk;
    {
        // The server keeps a reference to the session, so this block makes sure it is gone before
        // session.Finish.
        DeviceServer server(session);
        if (!server.Listen(*directory, &problem)) {
            err << "pdcsim serve: " << problem << "\n";
            server.Stop();
            session.Finish();
            return kExitUsage;
        }
        const std::string serving =
            std::string("# serving ") + CONTROL_INTERFACE_CLASS + " at " + server.Path() + " (help lists the commands)\n";
        // The notice is plain text, so with Json it goes to err and not through the session.
        if (options.Json) {
            err << serving << std::flush;
        } else {
            session.Write(serving);
        }
        session.SetSource("stdin");
        // Only a person at a terminal gets a prompt; piped input and other streams do not.
        const bool prompt = ::isatty(STDIN_FILENO) && &in == &std::cin;
        ConsoleLines lines(in, signals);
        int number = 0;
        while (signals.Caught() == 0) {
            if (prompt) session.Write("pdcsim> ");
            std::string line;
            if (!lines.Next(&line)) break;
            // Each line read counts, help and blank ones too, so the numbers in errors match the
            // input.
            ++number;
            std::string word = line;
            // Trimmed for the comparisons only; ParseLine gets the line as typed. "  quit \r"
            // becomes "quit". For a blank line the first erase gets npos and clears the string,
            // and the second then gets npos + 1, which is 0.
            word.erase(0, word.find_first_not_of(" \t"));
            word.erase(word.find_last_not_of(" \t\r") + 1);
            if (word == "quit" || word == "exit") break;
            if (word == "help") {
                session.Write(kConsoleHelp + CommandReference());
                continue;
            }
            std::optional<Command> command;
            ParseError error;
            // A bad line is reported and the console goes on, unlike in the scenario file, where
            // it ends the program before anything runs.
            if (!ParseLine(line, number, &state, &command, &error)) {
                err << "stdin:" << error.Line << ": " << error.Message << "\n";
                continue;
            }
            if (command) session.Execute(*command);
        }
        if (int signal = signals.Caught(); signal != 0) {
            // After a signal the cursor may still be behind the prompt, hence the newline first.
            session.Write(std::string(prompt ? "\n" : "") + "# " + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                          ": stopping the device\n");
        }
        // Joins the server thread, so that no client request reaches the session while it
        // finishes.
        server.Stop();
    }
    code = session.Finish();
    return code;
}

}  // namespace pdcsim

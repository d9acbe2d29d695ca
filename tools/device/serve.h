// pdcsim serve: the driver in the threaded mode against the simulated world, an interactive
// console of scenario commands, and the device interface published on a local socket for
// pdcctl (tools/device/wire.h describes the socket and its protocol).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "tools/device/wire.h"
#include "tools/runner/runner.h"

namespace pdcsim {

// Serves the device interface of a session's world on a socket of the runtime directory.
// Each connection is one handle; its I/O controls run on the server's thread and show on the
// session's output as the scenario's own ioctl events do.
class DeviceServer {
public:
    explicit DeviceServer(Session& session);
    ~DeviceServer();  // stops
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Binds the lowest free instance in the directory (a socket that nobody listens on any more
    // is taken over), mode 0600, and starts serving; false with a message.
    bool Listen(const std::string& directory, std::string* problem);
    const std::string& Path() const { return path_; }
    // Ends every connection (their handles are closed), stops listening and removes the socket.
    void Stop();

private:
    void Loop();

    Session& session_;
    std::array<uint8_t, kWireConnections> addresses_{};
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What `pdcsim serve [SCENARIO]` runs: the scenario's commands first, then the console's lines
// from `in` until it ends or says quit. The exit codes are those of a run.
int Serve(const std::optional<std::string>& scenarioPath, RunOptions options, std::istream& in, std::ostream& out,
          std::ostream& err);

}  // namespace pdcsim

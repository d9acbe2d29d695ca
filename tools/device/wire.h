// The local socket through which pdcsim serve publishes the device interface and pdcctl reaches
// it: where the sockets live, what they are called, who is privileged, and the wire protocol.
//
// Where: the user's runtime directory ($XDG_RUNTIME_DIR, else /tmp/pdc-UID, created mode 0700
// and refused unless it is a directory of the user's own that nobody else may enter). Each
// served device is one AF_UNIX stream socket there, mode 0600, named after the interface class
// and an instance number: "pdc-{C70AF3D9-D71C-6C8D-2D6E-56E2D134798C}-0", "-1", ...
//
// Who: the server reads the peer's credentials (SO_PEERCRED). The socket's owner and root open
// the interface as administrators; anyone else opens it as an unprivileged user, which the
// device's security descriptor refuses with STATUS_ACCESS_DENIED.
//
// Protocol: one connection is one handle. The client sends requests and reads one answer per
// request, in order. All numbers are little-endian.
//
//   request  (16 bytes, then InputLength bytes of input)
//     0  u8   Op            1 open, 2 I/O control, 3 close
//     1  u8   Version       kWireVersion
//     2  u16  Reserved      0
//     4  u32  Code          the I/O-control code (I/O control only, else 0)
//     8  u32  InputLength   at most kWireMaxBuffer (I/O control only, else 0)
//    12  u32  OutputLength  the caller's output buffer, at most kWireMaxBuffer
//
//   answer   (12 bytes, then DataLength bytes of output)
//     0  i32  Status        NTSTATUS of the open, the I/O control or the close
//     4  u32  Information   the request's byte count
//     8  u32  DataLength    the output bytes that follow: the first Information bytes of the
//                           caller's output buffer (never more than its OutputLength)
//
// An open that succeeds answers kWireConnections bytes: the 7-bit bus addresses of the chip's
// connections, target 0 first, which the device's connection resources give (a tool may name a
// target by its address). Open fails with the open's status (STATUS_ACCESS_DENIED,
// STATUS_OBJECT_NAME_NOT_FOUND while no device runs), with no data; a second open on the same
// connection with STATUS_INVALID_DEVICE_STATE. An
// I/O control or close without an open handle fails with STATUS_INVALID_HANDLE. A request
// that breaks the format (unknown op or version, a length over the limit) ends the connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/control.h"
#include "platform/pnp.h"

namespace pdcsim {

inline constexpr uint8_t kWireVersion = 1;
inline constexpr uint32_t kWireMaxBuffer = 4096;
inline constexpr size_t kRequestSize = 16;
inline constexpr size_t kAnswerSize = 12;
// The connections of the chip whose bus addresses an open answers.
inline constexpr size_t kWireConnections = 8;

enum class WireOp : uint8_t { Open = 1, Ioctl = 2, Close = 3 };

struct WireRequest {
    WireOp Op = WireOp::Open;
    uint8_t Version = kWireVersion;
    uint32_t Code = 0;
    uint32_t OutputLength = 0;
    std::vector<uint8_t> Input;
};

struct WireAnswer {
    NTSTATUS Status = STATUS_SUCCESS;
    uint32_t Information = 0;
    std::vector<uint8_t> Output;
};

// The fixed parts as bytes; the input or output follows them on the wire.
std::vector<uint8_t> EncodeRequest(const WireRequest& request);
std::vector<uint8_t> EncodeAnswer(const WireAnswer& answer);
// The header's lengths; false when the header breaks the format.
bool DecodeRequestHeader(const uint8_t (&header)[kRequestSize], WireRequest* request, uint32_t* inputLength);
bool DecodeAnswerHeader(const uint8_t (&header)[kAnswerSize], WireAnswer* answer, uint32_t* dataLength);

// Reads or writes exactly `length` bytes; false on end of stream or error.
bool ReadAll(int fd, void* data, size_t length);
bool WriteAll(int fd, const void* data, size_t length);

// The directory the sockets live in, created when it is the private fallback; nothing with a
// message when it cannot be used.
std::optional<std::string> RuntimeDirectory(std::string* problem);
// "pdc-{C70AF3D9-D71C-6C8D-2D6E-56E2D134798C}-N"
std::string SocketName(int instance);
// The instance of a socket name, or nothing when the name is not one of ours.
std::optional<int> InstanceOf(const std::string& name);

struct ServedDevice {
    int Instance = 0;
    std::string Path;
};
// The sockets of the interface class in the directory that a server listens on, by instance.
std::vector<ServedDevice> FindDevices(const std::string& directory);

// The privilege decision: the socket's owner and root are privileged.
bool PeerPrivileged(uid_t peer, uid_t owner);
// How a peer opens the interface.
platform::pnp::Caller CallerFor(uid_t peer, uid_t owner);

// A client's connection to a served device.
class WireClient {
public:
    WireClient() = default;
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // Connects to the socket; false with the system's reason. A socket file that nobody listens
    // on any more (its server was killed) is Stale() after the failure.
    bool Connect(const std::string& path, std::string* problem);
    bool Stale() const { return stale_; }
    // How long Call waits for the server to take a request and answer it; 0 waits for ever.
    void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // One request and its answer; false when the connection broke or the answer did not come
    // in time (then TimedOut()), the problem says which.
    bool Call(const WireRequest& request, WireAnswer* answer, std::string* problem);
    bool TimedOut() const { return timedOut_; }

private:
    int fd_ = -1;
    bool stale_ = false;
    bool timedOut_ = false;
    std::chrono::milliseconds timeout_{0};
};

}  // namespace pdcsim

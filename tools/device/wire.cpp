/*
 * Turns requests and answers into bytes and back, moves them over a stream socket, and names and
 * finds the sockets in a directory. WireClient::Call runs the whole path: encode, write, read the
 * fixed header, check it, then read as many output bytes as the header announced. Both header
 * decoders compare lengths with kWireMaxBuffer, so a caller can size a buffer once they return
 * true. SocketName and InstanceOf must stay inverses, because FindDevices recognises sockets by
 * name. The I/O helpers report failure as a bool and leave the reason in errno, which Call
 * interprets.
 */
#include "tools/device/wire.h"

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pdcsim {

namespace {

// Low byte first on hosts of either byte order: 0x01020304 is appended as 04 03 02 01.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t Get32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

// Built during dynamic initialization, so static objects in other sources must not call SocketName
// or InstanceOf from their initializers.
const std::string kPrefix = std::string("pdc-") + CONTROL_INTERFACE_CLASS + "-";

}  // namespace

std::vector<uint8_t> EncodeRequest(const WireRequest& request) {
    // Four single bytes and three 32-bit numbers make kRequestSize; their order must match the
    // offsets in DecodeRequestHeader.
    std::vector<uint8_t> out{static_cast<uint8_t>(request.Op), request.Version, 0, 0};
    Put32(out, request.Code);
    Put32(out, static_cast<uint32_t>(request.Input.size()));
    Put32(out, request.OutputLength);
    out.insert(out.end(), request.Input.begin(), request.Input.end());
    return out;
}

std::vector<uint8_t> EncodeAnswer(const WireAnswer& answer) {
    std::vector<uint8_t> out;
    // The signed status travels as its bit pattern, and DecodeAnswerHeader casts it back.
    Put32(out, static_cast<uint32_t>(answer.Status));
    Put32(out, answer.Information);
    Put32(out, static_cast<uint32_t>(answer.Output.size()));
    out.insert(out.end(), answer.Output.begin(), answer.Output.end());
    return out;
}

bool DecodeRequestHeader(const uint8_t (&header)[kRequestSize], WireRequest* request, uint32_t* inputLength) {
    // The range test relies on the WireOp values being contiguous; a new operation after Close
    // must move the upper bound.
    if (header[0] < static_cast<uint8_t>(WireOp::Open) || header[0] > static_cast<uint8_t>(WireOp::Close)) return false;
    if (header[1] != kWireVersion || header[2] != 0 || header[3] != 0) return false;
    request->Op = static_cast<WireOp>(header[0]);
    request->Version = header[1];
    request->Code = Get32(header + 4);
    *inputLength = Get32(header + 8);
    request->OutputLength = Get32(header + 12);
    // The fields are already filled in when a length is refused, so the caller must not use the
    // request after false.
    return *inputLength <= kWireMaxBuffer && request->OutputLength <= kWireMaxBuffer;
}

bool DecodeAnswerHeader(const uint8_t (&header)[kAnswerSize], WireAnswer* answer, uint32_t* dataLength) {
    answer->Status = static_cast<NTSTATUS>(Get32(header));
    answer->Information = Get32(header + 4);
    *dataLength = Get32(header + 8);
    return *dataLength <= kWireMaxBuffer;
}

// A stream may deliver a 16-byte header as 10 bytes and then 6, hence the loop. At end of stream
// read returns 0 and leaves errno untouched, unlike on an error.
bool ReadAll(int fd, void* data, size_t length) {
    auto* at = static_cast<uint8_t*>(data);
    while (length > 0) {
        ssize_t got = ::read(fd, at, length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* at = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not the end of the process.
        ssize_t put = ::send(fd, at, length, MSG_NOSIGNAL);
        // A signal before anything was sent is no failure; the same remainder is tried again.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

std::optional<std::string> RuntimeDirectory(std::string* problem) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset.
    if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime);
    // The fallback is shared ground: it must be ours alone, or another user could put a socket
    // of their own where our tool looks.
    const uid_t uid = ::getuid();
    std::string path = "/tmp/pdc-" + std::to_string(uid);
    // An existing path passes here because the checks below decide whether it may be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *problem = "cannot create " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info{};
    // lstat looks at a symbolic link itself, so a link planted under this name fails the directory
    // test.
    if (::lstat(path.c_str(), &info) != 0) {
        *problem = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The mask selects all group and other bits: 0700 passes, while 0750 leaves 050 and is
    // refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) {
        *problem = path + " is not a private directory of this user";
        return std::nullopt;
    }
    return path;
}

std::string SocketName(int instance) { return kPrefix + std::to_string(instance); }

std::optional<int> InstanceOf(const std::string& name) {
    // At least one and at most six digits may follow the prefix, so the largest instance is 999999
    // and the sum below cannot overflow an int.
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > kPrefix.size() + 6) {
        return std::nullopt;
    }
    int instance = 0;
    for (size_t i = kPrefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        instance = instance * 10 + (name[i] - '0');
    }
    // One spelling per instance: "-01" is not instance 1.
    if (name != SocketName(instance)) return std::nullopt;
    return instance;
}

// A directory that cannot be opened gives an empty list. Only the name and file type are tested,
// so a socket whose server was killed is listed too; Connect then reports it as stale.
std::vector<ServedDevice> FindDevices(const std::string& directory) {
    std::vector<ServedDevice> devices;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return devices;
    while (const dirent* entry = ::readdir(dir)) {
        std::optional<int> instance = InstanceOf(entry->d_name);
        if (!instance) continue;
        std::string path = directory + "/" + entry->d_name;
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        devices.push_back({*instance, path});
    }
    ::closedir(dir);
    // readdir promises no order; comparing numbers puts instance 2 before 10, which sorting by
    // name would not.
    std::sort(devices.begin(), devices.end(),
              [](const ServedDevice& a, const ServedDevice& b) { return a.Instance < b.Instance; });
    return devices;
}

bool PeerPrivileged(uid_t peer, uid_t owner) { return peer == 0 || peer == owner; }

platform::pnp::Caller CallerFor(uid_t peer, uid_t owner) {
    return PeerPrivileged(peer, owner) ? platform::pnp::Caller::Administrator : platform::pnp::Caller::User;
}

WireClient::~WireClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool WireClient::Connect(const std::string& path, std::string* problem) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, since the terminating zero needs the last byte.
    if (path.size() >= sizeof address.sun_path) {
        *problem = "the socket path is too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *problem = std::strerror(errno);
        return false;
    }
    stale_ = false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved at once, because lstat and close below may overwrite errno.
        const int error = errno;
        // Refused on a socket file: the file outlived the server that listened on it.
        struct stat info{};
        stale_ = error == ECONNREFUSED && ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
        *problem = stale_ ? "the socket is stale: no server listens on it any more (pdcsim serve was killed?)"
                          : std::strerror(error);
        ::close(fd_);
        // Keeps the destructor from closing the descriptor again and makes Call answer "not
        // connected".
        fd_ = -1;
        return false;
    }
    return true;
}

bool WireClient::Call(const WireRequest& request, WireAnswer* answer, std::string* problem) {
    timedOut_ = false;
    if (fd_ < 0) {
        *problem = "not connected";
        return false;
    }
    if (timeout_.count() > 0) {
        // Each read and write of the request and its answer waits at most this long.
        const auto ms = timeout_.count();
        // 1500 ms become 1 second and 500000 microseconds.
        timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // Must run straight after the failed read or write, while errno still holds its result. An
    // expired socket timeout shows as EAGAIN or EWOULDBLOCK; anything else is reported as a closed
    // connection.
    auto broke = [&] {
        timedOut_ = errno == EAGAIN || errno == EWOULDBLOCK;
        *problem = timedOut_ ? "no answer in time" : "the server closed the connection";
        return false;
    };
    std::vector<uint8_t> bytes = EncodeRequest(request);
    uint8_t header[kAnswerSize];
    uint32_t length = 0;
    // End of stream does not set errno, so an old EAGAIN left in it would pass for a timeout.
    errno = 0;
    if (!WriteAll(fd_, bytes.data(), bytes.size()) || !ReadAll(fd_, header, sizeof header)) return broke();
    if (!DecodeAnswerHeader(header, answer, &length)) {
        *problem = "the server's answer is malformed";
        return false;
    }
    // The length has passed the limit by now; assigning also drops output left from an earlier
    // call when the length is 0.
    answer->Output.assign(length, 0);
    if (length > 0 && !ReadAll(fd_, answer->Output.data(), length)) return broke();
    return true;
}

}  // namespace pdcsim

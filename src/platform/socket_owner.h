// Whose program is at the other end of a loopback TCP connection. Every user
// of the machine reaches the same loopback port, so the local endpoint asks
// the system which user owns the connecting socket before it lets a program
// drive the launcher.
//
// Linux: the kernel's table of TCP sockets (/proc/net/tcp and tcp6) names the
// owner uid of the socket whose local address is the connection's remote end.
// Windows: the TCP table (GetExtendedTcpTable) names the process that owns
// that socket; its token's user SID is compared with this process's.
//
// Stateless; safe from any thread. Reads a system table on each call.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace platform {

// One end of a TCP connection: an IPv4 address (the first 4 bytes, in network
// order) or an IPv6 address (all 16), and the port.
struct TcpEnd {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
};

enum class SocketOwner {
    thisUser,
    otherUser,
    // Not found, or the system would not tell (for instance a process that
    // may not be opened); `why` says which.
    unknown,
};

struct SocketOwnerAnswer {
    SocketOwner owner = SocketOwner::unknown;
    std::string why;  // for the log: never a user name, uid or SID
};

// The owner of the socket at `remote` that is connected to `local`, one of
// this process's own sockets (the accepted connection's two ends).
SocketOwnerAnswer OwnerOfRemoteEnd(const TcpEnd& remote, const TcpEnd& local);

// Whether the process `pid` runs as this process's user (Windows: its
// token's user SID; Linux: the owner of /proc/<pid>). The second half of the
// answer on Windows, where the TCP table names a process, not a user.
SocketOwnerAnswer OwnerOfProcess(std::uint32_t pid);

// This process's id, as `OwnerOfProcess` takes it.
std::uint32_t CurrentProcessId();

}  // namespace platform

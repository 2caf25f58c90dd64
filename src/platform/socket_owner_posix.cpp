// The owner of a loopback connection's remote end from the kernel's socket
// tables: a row per socket, "sl local rem st tx:rx tr:when retrnsmt uid ...".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/socket_owner.h"

namespace platform {
namespace {

// The kernel prints each 32-bit word of an address as the hexadecimal of
// its value in the machine's own byte order, and the port as a number.
std::string AddressText(const TcpEnd& end) {
    std::string text;
    const std::size_t words = end.v6 ? 4 : 1;
    for (std::size_t word = 0; word < words; ++word) {
        std::uint32_t value;
        static_assert(sizeof value == 4);
        std::memcpy(&value, end.address.data() + 4 * word, 4);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", value);
        text += hex;
    }
    char port[6];
    std::snprintf(port, sizeof port, "%04X", end.port);
    return text + ":" + port;
}

}  // namespace

SocketOwnerAnswer OwnerOfRemoteEnd(const TcpEnd& remote, const TcpEnd& local) {
    std::ifstream table(remote.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) {
        return {SocketOwner::unknown, "the kernel's TCP table can't be read"};
    }
    const std::string wantedLocal = AddressText(remote);
    const std::string wantedRemote = AddressText(local);
    std::string row;
    std::getline(table, row);  // the heading
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string slot, localText, remoteText, state, queues, timer, retransmits;
        unsigned long long uid = 0;
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >>
              retransmits >> uid)) {
            continue;
        }
        if (localText == wantedLocal && remoteText == wantedRemote) {
            return {uid == ::geteuid() ? SocketOwner::thisUser : SocketOwner::otherUser, {}};
        }
    }
    return {SocketOwner::unknown, "the connecting socket is not in the kernel's TCP table"};
}

SocketOwnerAnswer OwnerOfProcess(std::uint32_t pid) {
    struct stat status;
    if (pid == 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &status) != 0) {
        return {SocketOwner::unknown, "no such process"};
    }
    return {status.st_uid == ::geteuid() ? SocketOwner::thisUser : SocketOwner::otherUser, {}};
}

std::uint32_t CurrentProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace platform

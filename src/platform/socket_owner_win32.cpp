// The owner of a loopback connection's remote end: the TCP table names the
// process that owns the socket, and that process's token names its user.
// Winsock before windows.h, and iphlpapi after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/socket_owner.h"

namespace platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The TCP table of one address family with the owning process of each row.
std::optional<std::vector<unsigned char>> TcpTable(ULONG family) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size,
                                                 FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR) {
            return table;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            return std::nullopt;
        }
        table.resize(size + 4096);  // rows come and go between the two calls
        size = static_cast<DWORD>(table.size());
    }
    return std::nullopt;
}

// Set once a table named no process for any row, this process's own
// listening socket included: such a system (Wine 8) names none, and reading
// its table again for each connection would only cost time.
std::atomic<bool> tableNamesNoProcess{false};

template <class Table>
void NoteWhetherAnyProcessIsNamed(const Table& rows) {
    for (DWORD i = 0; i < rows.dwNumEntries; ++i) {
        if (rows.table[i].dwOwningPid != 0) {
            return;
        }
    }
    if (rows.dwNumEntries > 0) {
        tableNamesNoProcess = true;
    }
}

std::optional<DWORD> OwningProcess(const TcpEnd& remote, const TcpEnd& local) {
    // Ports in the table are in network order in the low 16 bits.
    const auto port = [](std::uint16_t value) { return static_cast<DWORD>(htons(value)); };
    if (!remote.v6) {
        const auto table = TcpTable(AF_INET);
        if (!table) {
            return std::nullopt;
        }
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
        NoteWhetherAnyProcessIsNamed(*rows);
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            if (std::memcmp(&row.dwLocalAddr, remote.address.data(), 4) == 0 &&
                (row.dwLocalPort & 0xFFFF) == port(remote.port) &&
                std::memcmp(&row.dwRemoteAddr, local.address.data(), 4) == 0 &&
                (row.dwRemotePort & 0xFFFF) == port(local.port)) {
                return row.dwOwningPid;
            }
        }
        return std::nullopt;
    }
    const auto table = TcpTable(AF_INET6);
    if (!table) {
        return std::nullopt;
    }
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    NoteWhetherAnyProcessIsNamed(*rows);
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        if (std::memcmp(row.ucLocalAddr, remote.address.data(), 16) == 0 &&
            (row.dwLocalPort & 0xFFFF) == port(remote.port) &&
            std::memcmp(row.ucRemoteAddr, local.address.data(), 16) == 0 &&
            (row.dwRemotePort & 0xFFFF) == port(local.port)) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

// The user SID of a process's token; none when it can't be read.
std::optional<std::vector<unsigned char>> UserOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return std::nullopt;
    }
    const OwnedHandle ownedToken(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> user(size);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
        return std::nullopt;
    }
    return user;
}

}  // namespace

SocketOwnerAnswer OwnerOfRemoteEnd(const TcpEnd& remote, const TcpEnd& local) {
    static constexpr const char* kNoProcess =
        "the TCP table names no process for the connecting socket";
    if (tableNamesNoProcess) {
        return {SocketOwner::unknown, kNoProcess};
    }
    const std::optional<DWORD> pid = OwningProcess(remote, local);
    if (!pid) {
        return {SocketOwner::unknown, "the connecting socket is not in the TCP table"};
    }
    if (*pid == 0) {
        return {SocketOwner::unknown, kNoProcess};
    }
    return OwnerOfProcess(*pid);
}

SocketOwnerAnswer OwnerOfProcess(std::uint32_t pid) {
    const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return {SocketOwner::unknown, "the connecting process may not be opened"};
    }
    const auto theirs = UserOf(process.get());
    const auto ours = UserOf(GetCurrentProcess());
    if (!theirs || !ours) {
        return {SocketOwner::unknown, "the connecting process's user can't be read"};
    }
    const auto* theirUser = reinterpret_cast<const TOKEN_USER*>(theirs->data());
    const auto* ourUser = reinterpret_cast<const TOKEN_USER*>(ours->data());
    return {EqualSid(theirUser->User.Sid, ourUser->User.Sid) ? SocketOwner::thisUser
                                                             : SocketOwner::otherUser,
            {}};
}

std::uint32_t CurrentProcessId() {
    return GetCurrentProcessId();
}

}  // namespace platform

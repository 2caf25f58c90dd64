// Host choice: the files of one run fetched from several hosts that publish
// the same files (the page's storage address and the manifest's mirrors),
// spread over them by weight and moved from one to the next when a host
// fails. No host needs trust: what a host sends is checked by the sink as
// it would be from any other.
//
//   fetch::Hosts hosts({{storage, 1}, {mirror, 2}});
//   fetch::HostChoice choice(hosts, expectedBytes);   // one per file
//   const fetch::Fetched got = choice.Fetch(encodedPath, sink, options);
//   ...
//   hosts.LogTotals();                                // at the run's end
//
// Rules, for each file:
// - The run's transfer slots are shared out among the hosts neither set
//   aside nor dropped in proportion to their weights (rounded up), so a host
//   never has more files in flight than its share while others have room
//   (of five slots over three equal hosts, two each). A file
//   starts at the host with room whose share of the bytes handed out so far,
//   with this file's added, is lowest for its weight (at any host left when
//   none has room); when every host left is set aside, at the one that comes
//   back first (a run never waits for a host).
// - A host whose attempt gets no answer or is cut is set aside at once,
//   while `Fetch` still retries the file there: other files don't go to it
//   meanwhile. A wrong body is not retried at the same host when there are
//   others.
// - A host that fails it (no answer, a status other than 404, a cut or a
//   stall after `Fetch`'s own retries, a body in a content encoding) is set
//   aside for 30 s, twice as long each time it fails again before it serves
//   a file, and the file goes on at once at the next host it has not been
//   tried at. A 404 counts against that file at that host only. Wrong bytes
//   (a body the sink's check refuses or one past its limit) set the host
//   aside too, and a second time in the run drop it for the run, unless it
//   is the last host left.
// - The file fails only when every host has failed it (or the hosts left
//   were dropped); its outcome is then the last host's.
// - What the sink holds goes with it: a resume at the next host is sent
//   under "If-Range" with the validator of the bytes held, so it continues
//   only at a host whose copy is the same representation, and starts over
//   at any other.
// - A stop, a write that fails and a window answered whole (`wholeAnswer`)
//   end the file at once: none of them is the host's fault.
//
// Thread-safety: a `Hosts` is shared by every transfer of a run, any number
// at once; a `HostChoice` belongs to one transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/fetch.h"

namespace fetch {

// A base address (ending in "/") that a file's encoded path is appended to,
// and its share of the work.
struct HostAddress {
    std::string base;
    std::int64_t weight = 1;
    bool operator==(const HostAddress&) const = default;
};

// Why a host did not serve a file.
enum class HostFault {
    missing,     // 404: that file only
    failed,      // no answer, a refused status, cut or stalled, an encoded body
    wrongBytes,  // the whole body arrived and was not the file
};

// The totals of one host for the run's end.
struct HostTotals {
    std::uint64_t bytes = 0;  // body bytes received
    std::size_t served = 0;   // fetches it served whole (a file, or a range of one)
    std::size_t failures = 0;
    std::size_t wrongBytes = 0;
    bool dropped = false;
};

class Hosts {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kSetAside{30};
    // The longest a host is set aside: 30 s doubled four times.
    static constexpr std::chrono::seconds kLongestSetAside{480};

    // At least one host; a weight below 1 counts as 1. `slots` is the number
    // of transfers at once the hosts share. `now` is the steady clock unless
    // a test gives another.
    explicit Hosts(std::vector<HostAddress> hosts, std::size_t slots = 5, Clock now = {});

    std::size_t size() const { return hosts_.size(); }
    const std::string& base(std::size_t host) const { return hosts_[host].base; }

    // The host a file of `bytes` goes to next, skipping those in `tried`
    // (indexed by host); none when every host is tried or dropped. The
    // file's bytes count in the chosen host's share from here on.
    std::optional<std::size_t> Choose(std::uint64_t bytes, const std::vector<bool>& tried);
    // `host` takes the next part of a file it served the last part of.
    void ChooseAgain(std::size_t host);
    // The file that `Choose` gave `host` is done there: it leaves the host's
    // files in flight, and with `unserved` its bytes leave the share.
    void Release(std::size_t host, std::uint64_t bytes, bool unserved);
    // Sets the host aside for the shortest time without counting a failure
    // (an attempt failed; the file's fetch tells the rest).
    void SetAside(std::size_t host);

    void Received(std::size_t host, std::uint64_t bytes);
    // A fetch went through: the host's failures in a row are forgotten.
    void Served(std::size_t host);
    void Failed(std::size_t host, HostFault fault, std::string_view why);

    // Whether `host` is set aside or dropped now.
    bool Available(std::size_t host) const;
    std::vector<HostTotals> Totals() const;
    // One log line per host: bytes, answers served, failures, and whether it
    // was dropped.
    void LogTotals() const;

  private:
    struct State {
        std::uint64_t share = 0;  // bytes handed out to it
        std::size_t inFlight = 0;
        int failuresInARow = 0;
        std::chrono::steady_clock::time_point asideUntil{};
        HostTotals totals;
    };
    std::chrono::steady_clock::time_point Now() const;

    // Each host's part of the slots among those available at `now`.
    std::vector<std::size_t> SlotShares(std::chrono::steady_clock::time_point now) const;

    const std::vector<HostAddress> hosts_;
    const std::size_t slots_;
    const Clock now_;
    // Guards states_.
    mutable std::mutex lock_;
    std::vector<State> states_;
};

// One file's way through the hosts: where it was tried, and the host it
// was last served by, where its next fetch (the next range of a delta)
// starts.
class HostChoice {
  public:
    HostChoice(Hosts& hosts, std::uint64_t bytes);
    HostChoice(const HostChoice&) = delete;
    HostChoice& operator=(const HostChoice&) = delete;

    // Fetches `path` (URL-encoded, relative to every host's base) into
    // `sink` by the rules above.
    Fetched Fetch(std::string_view path, Sink& sink, const Options& options);

    // The host of the last fetch; none before the first.
    std::optional<std::size_t> host() const { return current_; }

  private:
    Hosts& hosts_;
    const std::uint64_t bytes_;
    std::vector<bool> tried_;
    std::optional<std::size_t> current_;
};

}  // namespace fetch

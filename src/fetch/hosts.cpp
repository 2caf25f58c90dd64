// Host choice: the shares, the set-asides and the way of one file from host
// to host.
#include "fetch/hosts.h"

#include <algorithm>

#include "log/log.h"

namespace fetch {
namespace {

// What one host's answer means for the file and for the host.
enum class AfterHost {
    finish,    // the file is done, or ended for a reason that is no host's
    nextHost,  // the host did not serve it: on to the next one
};

// `fault` is empty just when `next` is `finish`; `HostChoice::Fetch` dereferences it for
// `nextHost`, so a new row that moves on must name a fault.
struct Verdict {
    AfterHost next = AfterHost::finish;
    std::optional<HostFault> fault;
};

// The whole decision, one row per outcome.
Verdict Judge(const Fetched& fetched, bool encoded) {
    // Tested ahead of the outcome, so an encoded answer counts against the host whatever the fetch
    // itself reported.
    if (encoded) {
        return {AfterHost::nextHost, HostFault::failed};
    }
    switch (fetched.outcome) {
        // None of these counts against the host: a sink that can't write would fail at the next
        // one too, and a stop or a whole answer goes back to the caller as it is.
        case Outcome::done:
        case Outcome::stopped:
        case Outcome::writeFailed:
        case Outcome::wholeAnswer:
            return {AfterHost::finish, std::nullopt};
        case Outcome::refused:
            // A 404 is kept apart because `Failed` sets no host aside for it; any other refused
            // status costs the host a pause.
            return {AfterHost::nextHost,
                    fetched.status == 404 ? HostFault::missing : HostFault::failed};
        case Outcome::noAnswer:
        case Outcome::cut:
        case Outcome::overBudget:
            return {AfterHost::nextHost, HostFault::failed};
        case Outcome::corrupt:
        case Outcome::tooLarge:
            return {AfterHost::nextHost, HostFault::wrongBytes};
    }
    return {AfterHost::finish, std::nullopt};
}

// The sink of one host's fetch: counts the bytes the host sent, turns an
// answer in a content encoding away before the sink sees it, and holds back
// the fetch's `Keep` (the file may go on at the next host with what it
// holds; only the file's last fetch hands it on).
class HostSink : public Sink {
  public:
    HostSink(Sink& inner, Hosts& hosts, std::size_t host)
        : inner_(inner), hosts_(hosts), host_(host) {}

    std::uint64_t heldBytes() const override { return inner_.heldBytes(); }
    std::string heldValidator() const override { return inner_.heldValidator(); }
    // An error here ends the fetch as `writeFailed` before the first `Write`, so no encoded byte
    // reaches the inner sink.
    Status Restart(const platform::HttpHead& head) override {
        if (Status plain = Plain(head); !plain) {
            return plain;
        }
        return inner_.Restart(head);
    }
    Status Continue(const platform::HttpHead& head) override {
        if (Status plain = Plain(head); !plain) {
            return plain;
        }
        return inner_.Continue(head);
    }
    Status Write(std::string_view piece) override {
        // Counted before the inner sink has its say: the totals are what the host sent, including
        // pieces the sink then refuses.
        hosts_.Received(host_, piece.size());
        return inner_.Write(piece);
    }
    Status Check() override { return inner_.Check(); }
    void Drop() override { inner_.Drop(); }
    // Only noted. `HostChoice::Fetch` reads it through `kept()` and calls the real `Keep` if this
    // turns out to be the file's last fetch.
    void Keep() override { kept_ = true; }

    const std::string& encoding() const { return encoding_; }
    bool kept() const { return kept_; }

  private:
    Status Plain(const platform::HttpHead& head) {
        if (!platform::HasContentEncoding(head)) {
            return {};
        }
        // A non-empty `encoding_` is how `HostChoice::Fetch` tells this refusal from a real write
        // failure; both leave the fetch as an error of the sink.
        encoding_ = head.contentEncoding;
        return Status::Error("the answer came in the content encoding " + encoding_ +
                             ", not as the published bytes");
    }

    Sink& inner_;
    Hosts& hosts_;
    const std::size_t host_;
    std::string encoding_;
    bool kept_ = false;
};

// The transport of one host's fetch: sets the host aside as soon as an
// attempt gets no answer or is cut, while the fetch may still retry there.
class HostTransport : public Transport {
  public:
    HostTransport(std::shared_ptr<Transport> inner, Hosts& hosts, std::size_t host)
        : inner_(std::move(inner)), hosts_(hosts), host_(host) {}
    Result<platform::HttpHead> Get(std::string_view url, const platform::HeadHandler& onHead,
                                   const platform::BodyHandler& onBody,
                                   const platform::HttpOptions& http,
                                   const platform::HttpRange& range) override {
        return inner_->Get(url, onHead, onBody, http, range);
    }
    // Uses the fixed pause of `SetAside`, which leaves `failuresInARow` alone: several cut
    // attempts within one fetch count as one failure, added by `Failed` when the fetch is over.
    void Ended(std::string_view url, Outcome outcome) override {
        inner_->Ended(url, outcome);
        if (outcome == Outcome::noAnswer || outcome == Outcome::cut) {
            hosts_.SetAside(host_);
        }
    }

  private:
    std::shared_ptr<Transport> inner_;
    Hosts& hosts_;
    const std::size_t host_;
};

}  // namespace

// At least one slot, since with zero each slot share would come out as 0 and `Choose` would find
// no host with room. `states_` takes its size from `hosts_`, the parameter being moved from by
// then.
Hosts::Hosts(std::vector<HostAddress> hosts, std::size_t slots, Clock now)
    : hosts_(std::move(hosts)),
      slots_(std::max<std::size_t>(slots, 1)),
      now_(std::move(now)),
      states_(hosts_.size()) {}

// The methods here call this before they take `lock_`, so a clock handed in by the caller runs
// outside the lock.
std::chrono::steady_clock::time_point Hosts::Now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
}

namespace {

// A weight of zero or less counts as 1, so each host gets some share and a total over at least one
// host is above 0.
std::uint64_t WeightOf(const HostAddress& host) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(host.weight, 1));
}

}  // namespace

// Reads `states_`, so the caller holds `lock_`. Dropped and set-aside hosts get 0 and the others
// divide the slots among them. With 4 slots and weights 2 and 1, the shares are (8 + 2) / 3 = 3
// and (4 + 2) / 3 = 2.
std::vector<std::size_t> Hosts::SlotShares(std::chrono::steady_clock::time_point now) const {
    std::vector<std::size_t> shares(states_.size());
    std::uint64_t total = 0;
    for (std::size_t host = 0; host < states_.size(); ++host) {
        if (!states_[host].totals.dropped && states_[host].asideUntil <= now) {
            total += WeightOf(hosts_[host]);
        }
    }
    // With no host available `total` is 0; the test avoids the division and leaves all shares at
    // 0.
    for (std::size_t host = 0; total > 0 && host < states_.size(); ++host) {
        if (!states_[host].totals.dropped && states_[host].asideUntil <= now) {
            // Rounded up: the shares leave no slot idle, and the byte shares
            // decide wherever they don't bind.
            const std::uint64_t scaled = slots_ * WeightOf(hosts_[host]);
            shares[host] = static_cast<std::size_t>((scaled + total - 1) / total);
        }
    }
    return shares;
}

// Picks the host and books the file on it under one lock, so a concurrent call already sees the
// slot and the bytes taken. Empty only when each host was tried or dropped. Pair each success with
// one `Release`.
std::optional<std::size_t> Hosts::Choose(std::uint64_t bytes, const std::vector<bool>& tried) {
    const auto now = Now();
    std::lock_guard<std::mutex> hold(lock_);
    const std::vector<std::size_t> slotShares = SlotShares(now);
    // Compared as share / weight, cross-multiplied: no rounding.
    const auto lighter = [&](std::size_t a, std::size_t b) {
        // The new file is counted in, so weight matters even among idle hosts: for 100 bytes,
        // weight 3 beats weight 1 as 100 * 1 < 100 * 3. On a tie the earlier host stays. The
        // products are taken in `long double` because they could pass 64 bits.
        return static_cast<long double>(states_[a].share + bytes) * WeightOf(hosts_[b]) <
               static_cast<long double>(states_[b].share + bytes) * WeightOf(hosts_[a]);
    };
    std::optional<std::size_t> withRoom, anyAvailable, soonestBack;
    for (std::size_t host = 0; host < states_.size(); ++host) {
        const State& state = states_[host];
        if ((host < tried.size() && tried[host]) || state.totals.dropped) {
            continue;
        }
        // A host set aside is only the last resort, and then the one due back first. It is
        // returned at once, without waiting for its pause to end.
        if (state.asideUntil > now) {
            if (!soonestBack || state.asideUntil < states_[*soonestBack].asideUntil) {
                soonestBack = host;
            }
            continue;
        }
        if (!anyAvailable || lighter(host, *anyAvailable)) {
            anyAvailable = host;
        }
        // The slot share is a preference, not a cap: when all available hosts are full,
        // `anyAvailable` still takes the file.
        if (state.inFlight < slotShares[host] && (!withRoom || lighter(host, *withRoom))) {
            withRoom = host;
        }
    }
    const std::optional<std::size_t> best = withRoom       ? withRoom
                                            : anyAvailable ? anyAvailable
                                                           : soonestBack;
    if (best) {
        states_[*best].share += bytes;
        ++states_[*best].inFlight;
    }
    return best;
}

// Takes a slot but adds no bytes: the `Choose` that first gave the file this host booked them, and
// a `Release` after a finish leaves them booked.
void Hosts::ChooseAgain(std::size_t host) {
    std::lock_guard<std::mutex> hold(lock_);
    ++states_[host].inFlight;
}

void Hosts::Release(std::size_t host, std::uint64_t bytes, bool unserved) {
    std::lock_guard<std::mutex> hold(lock_);
    State& state = states_[host];
    // Both subtractions are clamped at 0, as the unsigned values would otherwise wrap to huge ones
    // and keep the host from being chosen.
    state.inFlight -= std::min<std::size_t>(state.inFlight, 1);
    if (unserved) {
        // The next host's `Choose` books the file's bytes again, so this host gives them back.
        state.share -= std::min(state.share, bytes);
    }
}

void Hosts::SetAside(std::size_t host) {
    const auto now = Now();
    std::lock_guard<std::mutex> hold(lock_);
    State& state = states_[host];
    // The later time wins, so this short pause can't cut down a longer one set by `Failed`.
    state.asideUntil = std::max(state.asideUntil, now + kSetAside);
}

void Hosts::Received(std::size_t host, std::uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    states_[host].totals.bytes += bytes;
}

void Hosts::Served(std::size_t host) {
    std::lock_guard<std::mutex> hold(lock_);
    State& state = states_[host];
    ++state.totals.served;
    // Ends the doubling of pauses and any pause still running. The count of wrong bytes stays, so
    // two bad files drop a host even with good ones in between.
    state.failuresInARow = 0;
    state.asideUntil = {};
}

void Hosts::Failed(std::size_t host, HostFault fault, std::string_view why) {
    const auto now = Now();
    std::string consequence;
    {
        std::lock_guard<std::mutex> hold(lock_);
        State& state = states_[host];
        ++state.totals.failures;
        if (fault == HostFault::missing) {
            consequence = "that file only";
        } else {
            // The last host not dropped is set aside instead, however often it sends wrong bytes,
            // so that `Choose` still has one to offer.
            const bool lastLeft =
                std::count_if(states_.begin(), states_.end(),
                              [](const State& other) { return !other.totals.dropped; }) == 1;
            if (fault == HostFault::wrongBytes && ++state.totals.wrongBytes >= 2 && !lastLeft) {
                state.totals.dropped = true;
                consequence = "dropped for the run: wrong bytes twice";
            } else {
                // Doubles with each failure in a row: 1, 2, 4, 8, then 16 times `kSetAside`, no
                // longer than `kLongestSetAside`. The inner `min` also bounds the shift.
                const auto aside = std::min<std::chrono::seconds>(
                    kLongestSetAside, kSetAside * (1 << std::min(state.failuresInARow, 4)));
                ++state.failuresInARow;
                state.asideUntil = std::max(state.asideUntil, now + aside);
                consequence = "set aside for " + std::to_string(aside.count()) + " s";
            }
        }
    }
    // Logged after the lock is released, so slow logging holds up no other fetch.
    logging::Linef("host %s failed: %s; %s", {hosts_[host].base, std::string(why), consequence});
}

bool Hosts::Available(std::size_t host) const {
    const auto now = Now();
    std::lock_guard<std::mutex> hold(lock_);
    return !states_[host].totals.dropped && states_[host].asideUntil <= now;
}

std::vector<HostTotals> Hosts::Totals() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<HostTotals> totals;
    for (const State& state : states_) {
        totals.push_back(state.totals);
    }
    return totals;
}

void Hosts::LogTotals() const {
    const std::vector<HostTotals> totals = Totals();
    for (std::size_t host = 0; host < totals.size(); ++host) {
        const HostTotals& total = totals[host];
        logging::Linef("host %s: %d bytes, %d answers served, %d failures%s",
                       {hosts_[host].base, total.bytes, total.served, total.failures,
                        std::string(total.dropped ? ", dropped for wrong bytes" : "")});
    }
}

// `tried_` lives as long as this object: a host that failed one part of the file is not asked
// again for a later part.
HostChoice::HostChoice(Hosts& hosts, std::uint64_t bytes)
    : hosts_(hosts), bytes_(bytes), tried_(hosts.size()) {}

// Asks one host after another until one ends the file or none is left. Each host gets a full
// `fetch::Fetch` with its own retries, on the same sink, so the next one can continue from what
// the sink still holds. When the hosts run out, the last one's failure is returned.
Fetched HostChoice::Fetch(std::string_view path, Sink& sink, const Options& options) {
    Fetched last;
    last.outcome = Outcome::noAnswer;
    last.error = "no host left to ask";
    bool keep = false;  // the last fetch ended as one that keeps what is held
    const auto end = [&](Fetched fetched) {
        if (keep) {
            sink.Keep();
        }
        return fetched;
    };
    for (;;) {
        // The host that served this file's last part keeps it while it may.
        std::optional<std::size_t> host;
        if (current_ && !tried_[*current_] && hosts_.Available(*current_)) {
            host = current_;
            hosts_.ChooseAgain(*host);
        } else {
            host = hosts_.Choose(bytes_, tried_);
        }
        if (!host) {
            return end(last);
        }
        current_ = host;
        const std::string url = hosts_.base(*host) + std::string(path);
        HostSink guarded(sink, hosts_, *host);
        Options asked = options;
        asked.transport = std::make_shared<HostTransport>(
            options.transport ? options.transport : HttpTransport(), hosts_, *host);
        if (hosts_.size() > 1) {
            // Wrong bytes go on at the next host, not again at this one.
            asked.retry.discards = 1;
        }
        last = fetch::Fetch(url, guarded, asked);
        // Overwritten each round: an earlier host's `Keep` no longer counts once a later fetch has
        // dropped what was held.
        keep = guarded.kept();
        const bool encoded = !guarded.encoding().empty();
        if (encoded) {
            // The fetch ended as `writeFailed`, though the sink was not at fault; the caller
            // should see a host that gave no usable answer.
            last.outcome = Outcome::noAnswer;
            last.error = "the answer came in the content encoding " + guarded.encoding();
            logging::Linef("host %s sent %s in the content encoding %q: not the published file",
                           {hosts_.base(*host), url, guarded.encoding()});
        }
        const Verdict verdict = Judge(last, encoded);
        if (last.outcome == Outcome::done) {
            hosts_.Served(*host);
        }
        if (verdict.next == AfterHost::finish) {
            // Also for a stop or a failed write: the slot is freed, but the bytes stay on the
            // host's share.
            hosts_.Release(*host, bytes_, false);
            return end(last);
        }
        tried_[*host] = true;
        // Set aside before the slot is free: no other file takes it meanwhile.
        hosts_.Failed(*host, *verdict.fault, last.error);
        hosts_.Release(*host, bytes_, true);
        // Asked before the next `Choose`, so a stopped file books no further host and reports
        // `stopped` even if this was the last one.
        if (options.stop && options.stop()) {
            last.outcome = Outcome::stopped;
            return end(last);
        }
    }
}

}  // namespace fetch

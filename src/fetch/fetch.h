// Fetching one address into a sink, the one way every download of the
// launcher goes: a request through the transport (the HTTP client), the size
// limit, the stop, the resume of what an earlier attempt left (a ranged
// request with the validator it came with) and the retry of what failed on
// the way, ending in one outcome that says what happened.
//
//   RowSink sink(...);                       // a file, a digest, a buffer
//   const fetch::Fetched got = fetch::Fetch(link, sink, options);
//   switch (got.outcome) { case fetch::Outcome::done: ...; case ...: }
//
// Rules: what each answer's head leads to is the table `kRules` below (the
// request's mode, the kind of answer, whether the sink holds bytes), and
// what each attempt's end leads to is `kEnds`; nothing else decides. In
// words: a sink that holds bytes with a validator (a strong ETag, else
// Last-Modified) is continued with "Range" and "If-Range"; a `Window` asks
// for its part only. A connection that fails, a body cut or stalled, and a
// status 408, 429 or 5xx are tried again, in all `Retry::attempts` times,
// after the waits of `Retry::waits` or the server's "Retry-After" up to
// `Retry::retryAfterCap`; a cut that added at least `Retry::progress` bytes
// to a resumable sink uses up no attempt (a connection that drops every few
// hundred megabytes still brings a large file in). An attempt that throws
// away what was fetched (the sink's check refused the bytes, a broken
// stream, a whole answer or another range where a range was asked, a 416)
// is counted apart: `Retry::discards` of them end the fetch, whatever
// progress came before. Neither counter lets a fetch cost more than
// `Retry::budget` times its limit in received bytes. Other statuses, a body
// past the limit, a write that fails and a stop end the fetch at once. Each
// retry writes a log line.
//
// Transport: every request goes through `Options::transport` (the HTTP
// client when empty). A wrapper of it sees every request and every piece of
// every body, and how each attempt ended: that is where a choice among hosts
// or a rate limit on the bytes goes, shared by every fetch it is handed to.
//
// Thread-safety: `Fetch` keeps no shared state; any number run at once, each
// with a sink of its own. A transport handed to several fetches at once must
// be safe for that (the HTTP client is).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/http_client.h"

namespace fetch {

enum class Outcome {
    done,         // the whole body arrived and the sink took it
    noAnswer,     // no response at all (connection, TLS, address)
    refused,      // an answer with a status other than 200 (or 206 to a range)
    cut,          // the body broke off or stalled
    writeFailed,  // the sink could not keep a piece
    tooLarge,     // the body, announced or sent, passes the limit
    corrupt,      // the body is not the one asked for (the sink's check, a broken stream)
    stopped,      // the stop check said so
    wholeAnswer,  // a window was asked for and the whole representation came (200)
    overBudget,   // the attempts together received more than the budget allows
};

struct Retry {
    // Attempts for failures that keep what was fetched (no answer, a cut, a busy status).
    int attempts = 3;
    // Before the second attempt, the third, ...; the last one repeats.
    std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(1), std::chrono::seconds(2)};
    std::chrono::milliseconds retryAfterCap{std::chrono::seconds(30)};
    std::uint64_t progress = 1 << 20;
    // Attempts that threw away what they fetched; this many end the fetch.
    int discards = 3;
    // The bytes all attempts together may receive, in multiples of the limit.
    std::uint64_t budget = 4;
};

// A part of the representation: bytes `first` to `last`, asked for as one
// range ("bytes=<first + held>-<last>", the held bytes being this window's),
// under "If-Range" when `validator` is one. Only a 206 for exactly those
// bytes is taken; a 200 (a server that ignores ranges, or whose copy is no
// longer `validator`) ends the fetch with `wholeAnswer`, its body unread.
// Resumed after a cut like any fetch, validator or not. A window asked for
// without a validator goes on under the one its first answer came with.
struct Window {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::string validator;
};

// Waits `delay`; false when a stop came meanwhile.
using Wait = std::function<bool(std::chrono::milliseconds delay)>;

// The one request of an attempt: `platform::HttpGet`'s contract.
class Transport {
  public:
    virtual ~Transport() = default;
    virtual Result<platform::HttpHead> Get(std::string_view url,
                                           const platform::HeadHandler& onHead,
                                           const platform::BodyHandler& onBody,
                                           const platform::HttpOptions& http,
                                           const platform::HttpRange& range) = 0;
    // How the attempt that asked for `url` ended; after every `Get`.
    virtual void Ended(std::string_view /*url*/, Outcome /*outcome*/) {}
};

// The HTTP client as a transport; one for the whole process.
std::shared_ptr<Transport> HttpTransport();

struct Options {
    // `stop` is handed to the transport too, so a stop ends a wait for data.
    platform::HttpOptions http;
    Retry retry;
    // The most bytes the whole body (of a window: the window's) may come to.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // Only this part of the representation; none: all of it.
    std::optional<Window> window;
    // Asked before every attempt, every piece, at the transport's ticks and
    // while waiting; empty: never stops.
    std::function<bool()> stop;
    // Empty: sleeps, asking `stop` every few milliseconds. Tests record waits.
    Wait wait;
    // Empty: `HttpTransport()`.
    std::shared_ptr<Transport> transport;
};

// Where a body goes.
//
// The contract, in the order `Fetch` calls it:
// 1. Before each attempt, `heldBytes` and `heldValidator` say what the sink
//    holds (from an earlier attempt, of this fetch or of an earlier run).
// 2. Each answer whose body is taken gets exactly one of `Restart` (the body
//    is the whole representation, or a window's first byte on: whatever is
//    held goes) or `Continue` (the body goes on from `heldBytes`), before any
//    `Write`. An error from either ends the fetch (`writeFailed`).
// 3. `Write` for each piece, in order. An error ends the fetch
//    (`writeFailed`), unless its kind is `ErrorKind::badBytes`: the bytes
//    themselves are wrong (a broken stream), and the attempt is discarded.
// 4. `Check`, once the whole body is in; an error means the bytes are not
//    the ones asked for, and the attempt is discarded.
// 5. `Drop` when what is held can't be continued any more: after a discarded
//    attempt (a refused check, bad bytes, another range than the one asked,
//    a 416 to a resume) and at a fetch's end that leaves nothing worth a
//    later attempt (too large, a failed write, discards or budget used up). After it, `heldBytes`
//    is 0, or the sink refuses the next `Restart` and `Continue` (a sink that can't give back what
//    it passed on).
// 6. `Keep` once at a fetch's end that is not `done` and not a `Drop`: a cut,
//    a stop, no answer, a refused status. What is held may be continued by a
//    later fetch; a sink that resumes nothing across fetches does nothing.
// A `done` fetch ends after a `Check` that succeeded; the sink is then the
// caller's to finish.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual std::uint64_t heldBytes() const = 0;
    virtual std::string heldValidator() const = 0;
    virtual Status Restart(const platform::HttpHead& head) = 0;
    virtual Status Continue(const platform::HttpHead& head) = 0;
    virtual Status Write(std::string_view piece) = 0;
    virtual Status Check() { return {}; }
    virtual void Drop() = 0;
    virtual void Keep() {}
};

struct Fetched {
    Outcome outcome = Outcome::noAnswer;
    int status = 0;              // of the last answer; 0 without one
    std::string error;           // the last failure's text
    int attempts = 0;            // requests made
    int discards = 0;            // attempts that threw away what they fetched
    std::uint64_t received = 0;  // body bytes of all attempts
    // The head of the answer whose body was taken (for `done`).
    platform::HttpHead head;
};

Fetched Fetch(std::string_view url, Sink& sink, const Options& options);

// ---- The decision, as tables (a test walks them row by row) ----

// What an attempt asks for.
enum class Mode {
    whole,   // nothing held that can be continued: a plain GET
    resume,  // held bytes with a validator: the rest, under "If-Range"
    window,  // a `Window`: its (remaining) bytes
};
// What the answer's head says, against what was asked.
enum class Answer {
    whole,         // 200
    askedRange,    // 206 starting where asked (and, for a window, of its length)
    otherRange,    // 206 anywhere else, or to a request that named no range
    rangeRefused,  // 416
    busy,          // 408, 429, 5xx
    refusal,       // any other status
};
enum class Held { nothing, some };
// What the head leads to.
enum class Take {
    restart,         // `Restart`, then the body
    restartCounted,  // `Restart`, then the body; what was held is a discard
    resume,          // `Continue`, then the body
    discard,         // `Drop`; a discarded attempt, the next one at once
    retry,           // unread; a failed attempt, the next one after a wait
    endWhole,        // unread; the fetch ends `wholeAnswer`
    endRefused,      // unread; the fetch ends `refused`
};
struct Rule {
    Mode mode;
    Answer answer;
    Held held;
    Take take;
};
// Every mode with every answer, for what may be held in that mode (a
// resume always holds bytes).
extern const std::array<Rule, 30> kRules;

// How an attempt ended, once its head was taken (or none came).
enum class End {
    complete,  // the whole body is in and `Check` agreed
    refusedByCheck,
    badBytes,  // a `Write` said the bytes are wrong
    cut,       // the transport failed after the head (a read error, a stall)
    noAnswer,  // the transport failed before any head
    tooLarge,
    writeFailed,
    stopped,
    overBudget,
};
// What comes after it.
enum class Next {
    finish,      // the fetch ends `done`
    again,       // a failed attempt: another after a wait, while attempts last
    resumeFree,  // a cut: as `again`, but free of an attempt when it made progress
    discarded,   // `Drop`; a discarded attempt: another after a wait, while discards last
    giveUp,      // the fetch ends with the attempt's outcome
};
struct EndRule {
    End end;
    Outcome outcome;
    Next next;
};
extern const std::array<EndRule, 9> kEnds;

Take Decide(Mode mode, Answer answer, Held held);

// What a later range request may name: a strong ETag, else Last-Modified,
// else nothing (a weak ETag never matches a range).
std::string ValidatorOf(const platform::HttpHead& head);

// Whether a status is worth another attempt: 408, 429, 5xx.
bool RetryableStatus(int status);

// "Retry-After" in seconds as a wait; none when absent or not a number of seconds.
std::optional<std::chrono::milliseconds> RetryAfter(const platform::HttpHead& head);

// A sink that holds the body in memory up to the fetch's limit; never resumes.
class StringSink : public Sink {
  public:
    std::uint64_t heldBytes() const override { return 0; }
    std::string heldValidator() const override { return {}; }
    Status Restart(const platform::HttpHead&) override;
    Status Continue(const platform::HttpHead&) override { return {}; }
    Status Write(std::string_view piece) override;
    void Drop() override { body_.clear(); }
    const std::string& body() const { return body_; }

  private:
    std::string body_;
};

}  // namespace fetch

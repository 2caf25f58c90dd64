// Fetching one address into a sink, the one way every download of the
// launcher goes: the HTTP client's request and callbacks, the size limit, the
// stop flag, the resume of what an earlier attempt left (a ranged request
// with the validator it came with) and the retry of what failed on the way,
// ending in one outcome that says what happened.
//
//   RowSink sink(...);                       // a file, a digest, a buffer
//   const fetch::Fetched got = fetch::Fetch(link, sink, options);
//   switch (got.outcome) { case fetch::Outcome::done: ...; case ...: }
//
// Rules: a sink that holds bytes of an earlier attempt, with a validator
// (a strong ETag, else Last-Modified), is continued with "Range" and
// "If-Range"; 206 continues it, 200 and 416 start it over. A connection that
// fails, a body cut or stalled, a status 408, 429 or 5xx, and a whole body
// the sink's check refuses are tried again, in all `Retry::attempts` times,
// after the waits of `Retry::waits` or the server's "Retry-After" up to
// `Retry::retryAfterCap`; each retry writes a log line. An attempt that broke
// off after adding at least `Retry::progress` bytes to what the sink holds
// uses up no attempt and is followed at once: a connection that drops every
// few hundred megabytes still brings a large file in. Other statuses, a body
// past the limit, a write that fails and a stop end the fetch at once. A
// fetch of a `Window` (a part of the representation) asks for that part as a
// range and takes nothing but it.
//
// Thread-safety: `Fetch` keeps no shared state; any number run at once, each
// with a sink of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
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
    corrupt,      // the whole body arrived but the sink's check refused it
    stopped,      // the stop check said so
    wholeAnswer,  // a window was asked for and the whole representation came (200)
};

struct Retry {
    int attempts = 3;
    // Before the second attempt, the third, ...; the last one repeats.
    std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(1), std::chrono::seconds(2)};
    std::chrono::milliseconds retryAfterCap{std::chrono::seconds(30)};
    std::uint64_t progress = 1 << 20;
};

// A part of the representation: bytes `first` to `last`, asked for as one
// range ("bytes=<first + held>-<last>", the held bytes being this window's),
// under "If-Range" when `validator` is one. Only a 206 for exactly those
// bytes is taken; a 200 (a server that ignores ranges, or whose copy is no
// longer `validator`) ends the fetch with `wholeAnswer`, its body unread.
// Resumed after a cut like any fetch, validator or not.
struct Window {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::string validator;
};

// Waits `delay`; false when a stop came meanwhile.
using Wait = std::function<bool(std::chrono::milliseconds delay)>;

struct Options {
    platform::HttpOptions http;
    Retry retry;
    // The most bytes the whole body (of a window: the window's) may come to.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // Only this part of the representation; none: all of it.
    std::optional<Window> window;
    // Asked before every piece and while waiting; empty: never stops.
    std::function<bool()> stop;
    // Empty: sleeps, asking `stop` every few milliseconds. Tests record waits.
    Wait wait;
};

// Where a body goes. `Fetch` tells it where each answer's body starts.
class Sink {
  public:
    virtual ~Sink() = default;
    // Bytes kept from an earlier attempt (in this run or before) and the
    // validator of the representation they belong to; 0 or "" for none.
    virtual std::uint64_t heldBytes() const = 0;
    virtual std::string heldValidator() const = 0;
    // The body that follows is the whole representation `head` describes:
    // whatever is held goes.
    virtual Status Restart(const platform::HttpHead& head) = 0;
    // The body that follows continues the bytes held.
    virtual Status Continue(const platform::HttpHead& head) = 0;
    virtual Status Write(std::string_view piece) = 0;
    // The whole body is in; an error when it is not the one asked for (the
    // fetch then drops it and tries again).
    virtual Status Check() { return {}; }
    // Forgets what is held: the next attempt starts from byte 0.
    virtual void Drop() = 0;
};

struct Fetched {
    Outcome outcome = Outcome::noAnswer;
    int status = 0;     // of the last answer; 0 without one
    std::string error;  // the last failure's text
    int attempts = 0;   // requests made
    // The head of the answer whose body was taken (for `done`).
    platform::HttpHead head;
};

Fetched Fetch(std::string_view url, Sink& sink, const Options& options);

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

// The fetch: one attempt after another until one ends in something that
// another attempt would not change.
#include "fetch/fetch.h"

#include <charconv>
#include <thread>

#include "log/log.h"

namespace fetch {
namespace {

using std::chrono::milliseconds;

// What one attempt came to; `rangeRefused` is a 416 to a range we sent.
struct Attempt {
    Outcome outcome = Outcome::done;
    bool rangeRefused = false;
    int status = 0;
    std::string error;
    platform::HttpHead head;
};

// A refusal counts as retryable by its status alone, so a 503 gets another attempt and a 404 or
// 416 does not. Outcomes under `default` end the fetch in `Fetch`.
bool Retryable(const Attempt& attempt) {
    switch (attempt.outcome) {
        case Outcome::noAnswer:
        case Outcome::cut:
        case Outcome::corrupt:
            return true;
        case Outcome::refused:
            return RetryableStatus(attempt.status);
        default:
            return false;
    }
}

// The range an attempt asks for: the rest of its window, or the rest of
// what the sink holds when it can be resumed; none (from 0) otherwise.
platform::HttpRange RangeFor(const Sink& sink, const Options& options) {
    // The validator comes from the window here, not from the sink. With a window of 1000 to 1999
    // and 300 bytes held, the request starts at 1300 and still ends at 1999.
    if (options.window) {
        const Window& window = *options.window;
        return {window.first + sink.heldBytes(), window.validator, window.last};
    }
    // Held bytes without a validator are not resumed: nothing would show that the file had
    // changed, and two versions could be joined into one body.
    if (sink.heldBytes() > 0 && !sink.heldValidator().empty()) {
        return {sink.heldBytes(), sink.heldValidator()};
    }
    return {};
}

// Makes one request and turns it into an `Attempt`. The head callback picks the sink's starting
// point, the piece callback feeds it, and the code after the request settles whatever neither of
// them decided.
Attempt TryOnce(std::string_view url, Sink& sink, const Options& options) {
    const platform::HttpRange range = RangeFor(sink, options);
    const bool ranged = !platform::RangeHeaders(range).empty();
    const bool windowed = options.window.has_value();
    const std::uint64_t limit = options.limit;
    Attempt attempt;
    bool answered = false;
    bool decided = false;  // the attempt's outcome is known before the transport's
    std::uint64_t offset = 0;
    std::uint64_t received = 0;
    // Returns false so that a callback can record its verdict and end the transfer in one
    // `return`.
    const auto decide = [&](Outcome outcome, std::string error) {
        attempt.outcome = outcome;
        attempt.error = std::move(error);
        decided = true;
        return false;
    };
    const Result<platform::HttpHead> got = platform::HttpGet(
        url,
        [&](const platform::HttpHead& head) {
            // Separates a body that broke off (`cut`) from a request that never got a head
            // (`noAnswer`) once the transfer has failed.
            answered = true;
            attempt.status = head.status;
            attempt.head = head;
            if (head.status == 416 && ranged) {
                attempt.rangeRefused = true;
                return decide(Outcome::refused, "the server refused the range");
            }
            const bool continues = head.status == 206 && ranged;
            if (head.status == 200 && windowed) {
                return decide(Outcome::wholeAnswer, "the server sent the whole file for a range");
            }
            if (head.status != 200 && !continues) {
                return decide(Outcome::refused, "HTTP status " + std::to_string(head.status));
            }
            // A window also checks the announced length, when there is one: for 1300 to 1999 it
            // must be 700. Appending bytes from any other position would damage what the sink
            // holds.
            const bool sameRange = head.rangeFirst == range.from &&
                                   (!windowed || !head.contentLength ||
                                    *head.contentLength == *range.last - range.from + 1);
            if (continues && !sameRange) {
                // With nothing held, the progress test in `Fetch` can't pass, so this answer uses
                // up an attempt.
                sink.Drop();
                return decide(Outcome::cut, "the server answered another range");
            }
            // Where this body starts in what the limit counts: the window's
            // bytes, or the whole representation's.
            offset = windowed ? sink.heldBytes() : continues ? range.from : 0;
            // For a window, `completeLength` would be the size of the whole file, which says
            // nothing about the window's own bytes, so it is left out of the limit test.
            const std::optional<std::uint64_t> total = windowed    ? std::nullopt
                                                       : continues ? head.completeLength
                                                                   : head.contentLength;
            // `offset > limit` has to come first, because it keeps `limit - offset` from wrapping
            // below zero. With a limit of 5000 and 1000 bytes held, an announced 4500 is refused,
            // since only 4000 still fit.
            if (offset > limit || (total && *total > limit) ||
                (head.contentLength && *head.contentLength > limit - offset)) {
                return decide(Outcome::tooLarge, "the announced length passes the limit of " +
                                                     std::to_string(limit) + " bytes");
            }
            // The first 206 of a window with nothing held is a beginning, not a continuation, so
            // the sink gets `Restart`. Without a window, a range is sent only when bytes are held,
            // so a 206 there continues them.
            const bool resumes = continues && (!windowed || sink.heldBytes() > 0);
            const Status ready = resumes ? sink.Continue(head) : sink.Restart(head);
            if (!ready) {
                return decide(Outcome::writeFailed, ready.error());
            }
            return true;
        },
        [&](std::string_view piece) {
            if (options.stop && options.stop()) {
                return decide(Outcome::stopped, "stopped");
            }
            // Catches bodies that announced no length or a wrong one. The subtraction can't wrap:
            // the head check left `offset` within the limit, and each accepted piece fitted into
            // the remainder.
            if (piece.size() > limit - offset - received) {
                return decide(Outcome::tooLarge, "more than " + std::to_string(limit) + " bytes");
            }
            if (Status written = sink.Write(piece); !written) {
                return decide(Outcome::writeFailed, written.error());
            }
            received += piece.size();
            return true;
        },
        options.http, range);
    // Asked before `got`, so that an error from a transfer the callbacks ended themselves can't
    // replace their verdict.
    if (decided) {
        return attempt;
    }
    if (!answered) {
        attempt.outcome = Outcome::noAnswer;
        attempt.error = got.error();
        return attempt;
    }
    // The sink is not dropped here: the bytes that did arrive are what the next attempt can resume
    // from.
    if (!got) {
        attempt.outcome = Outcome::cut;
        attempt.error = got.error();
        return attempt;
    }
    if (Status checked = sink.Check(); !checked) {
        // Bytes that failed the check must not be resumed, or the next attempt would only extend a
        // bad body.
        sink.Drop();
        attempt.outcome = Outcome::corrupt;
        attempt.error = checked.error();
        return attempt;
    }
    attempt.outcome = Outcome::done;
    return attempt;
}

// Sleeps in slices of at most 20 ms so that a stop is noticed soon, against a steady clock that
// changes of the system time don't move.
bool SleepWatching(milliseconds delay, const std::function<bool()>& stop) {
    const auto end = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < end) {
        if (stop && stop()) {
            return false;
        }
        // The extra millisecond makes up for the cast rounding down: with 0.4 ms left it sleeps 1
        // ms, where a zero sleep would spin until the end.
        std::this_thread::sleep_for(std::min<milliseconds>(
            milliseconds(20), std::chrono::duration_cast<milliseconds>(
                                  end - std::chrono::steady_clock::now() + milliseconds(1))));
    }
    // Catches a stop that came during the last slice, and one already set when the delay is zero.
    return !(stop && stop());
}

// A usable "Retry-After" on a refusal takes precedence over `waits`; a server asking for 120 s is
// cut to the default cap of 30 s.
milliseconds WaitBefore(int nextAttempt, const Attempt& failed, const Retry& retry) {
    if (failed.outcome == Outcome::refused) {
        if (const std::optional<milliseconds> asked = RetryAfter(failed.head)) {
            return std::min(*asked, retry.retryAfterCap);
        }
    }
    if (retry.waits.empty()) {
        return milliseconds(0);
    }
    // `nextAttempt` must be at least 2, or the index would wrap. With waits of 1 s and 2 s,
    // attempt 2 waits 1 s, attempt 3 waits 2 s, and attempt 4 is held at the last entry, 2 s.
    const std::size_t index =
        std::min<std::size_t>(static_cast<std::size_t>(nextAttempt - 2), retry.waits.size() - 1);
    return retry.waits[index];
}

}  // namespace

Fetched Fetch(std::string_view url, Sink& sink, const Options& options) {
    Fetched fetched;
    const int attempts = std::max(1, options.retry.attempts);
    bool rangeRetried = false;
    // A window asked for without a validator goes on under the one its
    // first answer came with, so that a resumed range is of the same file.
    Options asked = options;
    // `number` is the count held against the allowed attempts and can be set back;
    // `fetched.attempts` counts every request and only grows.
    for (int number = 1;; ++number) {
        if (options.stop && options.stop()) {
            fetched.outcome = Outcome::stopped;
            return fetched;
        }
        const std::uint64_t heldBefore = sink.heldBytes();
        Attempt attempt = TryOnce(url, sink, asked);
        if (asked.window && asked.window->validator.empty() && attempt.status == 206) {
            asked.window->validator = ValidatorOf(attempt.head);
        }
        ++fetched.attempts;
        fetched.outcome = attempt.outcome;
        fetched.status = attempt.status;
        fetched.error = attempt.error;
        fetched.head = attempt.head;
        if (attempt.rangeRefused && !rangeRetried) {
            // What is held no longer fits the file: start over at once, once.
            rangeRetried = true;
            sink.Drop();
            // Cancels the loop's increment, so this restart costs no attempt. A second 416 falls
            // through to the return below, as it is not retryable.
            --number;
            continue;
        }
        if (attempt.outcome == Outcome::done || !Retryable(attempt)) {
            return fetched;
        }
        const std::uint64_t held = sink.heldBytes();
        const bool resumable = options.window || !sink.heldValidator().empty();
        // The minimum of 1 keeps a `progress` of 0 from looping forever on cuts that add nothing.
        // If a 200 made the sink start over, the new bytes must first pass the old count: 5 MiB
        // before and 3 MiB now is no progress.
        if (attempt.outcome == Outcome::cut && resumable &&
            held >= heldBefore + std::max<std::uint64_t>(options.retry.progress, 1)) {
            logging::Linef("resuming %s at byte %d: %s", {url, held, attempt.error});
            // The loop's increment makes this 1, giving the resumed fetch its full number of
            // attempts again.
            number = 0;
            continue;
        }
        if (number >= attempts) {
            return fetched;
        }
        const milliseconds delay = WaitBefore(number + 1, attempt, options.retry);
        logging::Linef("retrying %s in %d ms (attempt %d of %d): %s",
                       {url, delay.count(), number + 1, attempts, attempt.error});
        const bool waited = options.wait ? options.wait(delay) : SleepWatching(delay, options.stop);
        if (!waited) {
            fetched.outcome = Outcome::stopped;
            return fetched;
        }
    }
}

std::string ValidatorOf(const platform::HttpHead& head) {
    if (!head.etag.empty() && !head.etag.starts_with("W/") && !head.etag.starts_with("w/")) {
        return head.etag;
    }
    return head.lastModified;
}

bool RetryableStatus(int status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::optional<std::chrono::milliseconds> RetryAfter(const platform::HttpHead& head) {
    const std::string& text = head.retryAfter;
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The number must fill the whole text, so "120" gives 120 s while a date gives none and leaves
    // the wait to `Retry::waits`. Values above a day are ignored too.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        seconds > 86400) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

Status StringSink::Restart(const platform::HttpHead&) {
    // A retry after a cut sends the body from its start again, since this sink reports nothing
    // held; without the clear, the earlier part would stay in front.
    body_.clear();
    return {};
}

Status StringSink::Write(std::string_view piece) {
    body_.append(piece);
    return {};
}

}  // namespace fetch

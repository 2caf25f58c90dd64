// The fetch: one attempt after another until one ends in something that
// another attempt would not change. Every choice is a row of `kRules` (an
// answer's head) or of `kEnds` (an attempt's end).
#include "fetch/fetch.h"

#include <charconv>
#include <thread>

#include "log/log.h"

namespace fetch {

const std::array<Rule, 30> kRules = {{
    // Nothing asked but the whole body: only a 200 is taken.
    {Mode::whole, Answer::whole, Held::nothing, Take::restart},
    {Mode::whole, Answer::askedRange, Held::nothing, Take::endRefused},
    {Mode::whole, Answer::otherRange, Held::nothing, Take::endRefused},
    {Mode::whole, Answer::rangeRefused, Held::nothing, Take::endRefused},
    {Mode::whole, Answer::busy, Held::nothing, Take::retry},
    {Mode::whole, Answer::refusal, Held::nothing, Take::endRefused},
    // Bytes held without a validator can't be continued: they go, uncounted
    // (the cut that left them was counted).
    {Mode::whole, Answer::whole, Held::some, Take::restart},
    {Mode::whole, Answer::askedRange, Held::some, Take::endRefused},
    {Mode::whole, Answer::otherRange, Held::some, Take::endRefused},
    {Mode::whole, Answer::rangeRefused, Held::some, Take::endRefused},
    {Mode::whole, Answer::busy, Held::some, Take::retry},
    {Mode::whole, Answer::refusal, Held::some, Take::endRefused},
    // The rest of a file: a 200 (the file changed, or ranges are ignored)
    // starts it over, and what was held counts as thrown away.
    {Mode::resume, Answer::whole, Held::some, Take::restartCounted},
    {Mode::resume, Answer::askedRange, Held::some, Take::resume},
    {Mode::resume, Answer::otherRange, Held::some, Take::discard},
    {Mode::resume, Answer::rangeRefused, Held::some, Take::discard},
    {Mode::resume, Answer::busy, Held::some, Take::retry},
    {Mode::resume, Answer::refusal, Held::some, Take::endRefused},
    // A window takes nothing but its own bytes.
    {Mode::window, Answer::whole, Held::nothing, Take::endWhole},
    {Mode::window, Answer::askedRange, Held::nothing, Take::restart},
    {Mode::window, Answer::otherRange, Held::nothing, Take::discard},
    {Mode::window, Answer::rangeRefused, Held::nothing, Take::endRefused},
    {Mode::window, Answer::busy, Held::nothing, Take::retry},
    {Mode::window, Answer::refusal, Held::nothing, Take::endRefused},
    {Mode::window, Answer::whole, Held::some, Take::endWhole},
    {Mode::window, Answer::askedRange, Held::some, Take::resume},
    {Mode::window, Answer::otherRange, Held::some, Take::discard},
    {Mode::window, Answer::rangeRefused, Held::some, Take::endRefused},
    {Mode::window, Answer::busy, Held::some, Take::retry},
    {Mode::window, Answer::refusal, Held::some, Take::endRefused},
}};

const std::array<EndRule, 9> kEnds = {{
    {End::complete, Outcome::done, Next::finish},
    {End::refusedByCheck, Outcome::corrupt, Next::discarded},
    {End::badBytes, Outcome::corrupt, Next::discarded},
    {End::cut, Outcome::cut, Next::resumeFree},
    {End::noAnswer, Outcome::noAnswer, Next::again},
    {End::tooLarge, Outcome::tooLarge, Next::giveUp},
    {End::writeFailed, Outcome::writeFailed, Next::giveUp},
    {End::stopped, Outcome::stopped, Next::giveUp},
    {End::overBudget, Outcome::overBudget, Next::giveUp},
}};

Take Decide(Mode mode, Answer answer, Held held) {
    for (const Rule& rule : kRules) {
        if (rule.mode == mode && rule.answer == answer && rule.held == held) {
            return rule.take;
        }
    }
    // Only a resume without held bytes is missing, and no attempt is one.
    return Take::endRefused;
}

namespace {

using std::chrono::milliseconds;

const EndRule& RuleFor(End end) {
    for (const EndRule& rule : kEnds) {
        if (rule.end == end) {
            return rule;
        }
    }
    return kEnds.back();
}

// What one attempt came to.
struct Attempt {
    Outcome outcome = Outcome::done;
    Next next = Next::finish;
    bool atOnce = false;         // the next attempt needs no wait
    bool threwAwayHeld = false;  // a restart dropped bytes that were worth continuing
    int status = 0;
    std::string error;
    platform::HttpHead head;
};

Attempt Ended(End end, std::string error) {
    const EndRule& rule = RuleFor(end);
    Attempt attempt;
    attempt.outcome = rule.outcome;
    attempt.next = rule.next;
    attempt.error = std::move(error);
    return attempt;
}

Mode ModeOf(const Sink& sink, const Options& options) {
    if (options.window) {
        return Mode::window;
    }
    return sink.heldBytes() > 0 && !sink.heldValidator().empty() ? Mode::resume : Mode::whole;
}

// The range an attempt asks for: the rest of its window, the rest of what
// the sink holds, or none (from 0).
platform::HttpRange RangeFor(Mode mode, const Sink& sink, const Options& options) {
    switch (mode) {
        case Mode::window:
            return {options.window->first + sink.heldBytes(), options.window->validator,
                    options.window->last};
        case Mode::resume:
            return {sink.heldBytes(), sink.heldValidator()};
        case Mode::whole:
            break;
    }
    return {};
}

Answer Classify(Mode mode, const platform::HttpRange& range, const platform::HttpHead& head) {
    if (head.status == 200) {
        return Answer::whole;
    }
    if (head.status == 416) {
        return Answer::rangeRefused;
    }
    if (head.status == 206) {
        const bool lengthFits = mode != Mode::window || !head.contentLength ||
                                *head.contentLength == *range.last - range.from + 1;
        return mode != Mode::whole && head.rangeFirst == range.from && lengthFits
                   ? Answer::askedRange
                   : Answer::otherRange;
    }
    return RetryableStatus(head.status) ? Answer::busy : Answer::refusal;
}

std::string StatusText(int status) {
    return "HTTP status " + std::to_string(status);
}

// One request and what its head and body lead to. `spent` counts the body
// bytes of every attempt against `budget`.
Attempt TryOnce(std::string_view url, Sink& sink, const Options& options, Transport& transport,
                std::uint64_t& spent, std::uint64_t budget) {
    const Mode mode = ModeOf(sink, options);
    const Held held = sink.heldBytes() > 0 ? Held::some : Held::nothing;
    const platform::HttpRange range = RangeFor(mode, sink, options);
    const std::uint64_t limit = options.limit;
    platform::HttpOptions http = options.http;
    if (!http.stop) {
        http.stop = options.stop;
    }

    std::optional<Attempt> decided;  // known before the transport's own end
    platform::HttpHead answered;
    bool gotHead = false;
    bool threwAwayHeld = false;
    std::uint64_t offset = 0;
    std::uint64_t received = 0;
    const auto decide = [&](Attempt attempt) {
        decided = std::move(attempt);
        return false;
    };
    const auto end = [&](End kind, std::string error) { return decide(Ended(kind, error)); };

    const Result<platform::HttpHead> got = transport.Get(
        url,
        [&](const platform::HttpHead& head) {
            gotHead = true;
            answered = head;
            const Take take = Decide(mode, Classify(mode, range, head), held);
            Attempt early;
            early.error = StatusText(head.status);
            switch (take) {
                case Take::endRefused:
                    early.outcome = Outcome::refused;
                    early.next = Next::giveUp;
                    return decide(std::move(early));
                case Take::endWhole:
                    early.outcome = Outcome::wholeAnswer;
                    early.next = Next::giveUp;
                    early.error = "the server sent the whole file for a range";
                    return decide(std::move(early));
                case Take::retry:
                    early.outcome = Outcome::refused;
                    early.next = Next::again;
                    return decide(std::move(early));
                case Take::discard:
                    early.outcome = head.status == 416 ? Outcome::refused : Outcome::cut;
                    early.next = Next::discarded;
                    early.atOnce = true;
                    early.error = head.status == 416 ? "the server refused the range"
                                                     : "the server answered another range";
                    return decide(std::move(early));
                case Take::restart:
                case Take::restartCounted:
                case Take::resume:
                    break;
            }
            const bool resumes = take == Take::resume;
            threwAwayHeld = take == Take::restartCounted;
            // Where this body starts in what the limit counts: the window's
            // bytes, or the whole representation's.
            offset = mode == Mode::window ? sink.heldBytes() : resumes ? range.from : 0;
            const std::optional<std::uint64_t> total = mode == Mode::window ? std::nullopt
                                                       : resumes            ? head.completeLength
                                                                            : head.contentLength;
            if (offset > limit || (total && *total > limit) ||
                (head.contentLength && *head.contentLength > limit - offset)) {
                return end(End::tooLarge, "the announced length passes the limit of " +
                                              std::to_string(limit) + " bytes");
            }
            const Status ready = resumes ? sink.Continue(head) : sink.Restart(head);
            if (!ready) {
                return end(End::writeFailed, ready.error());
            }
            return true;
        },
        [&](std::string_view piece) {
            if (options.stop && options.stop()) {
                return end(End::stopped, "stopped");
            }
            if (piece.size() > limit - offset - received) {
                return end(End::tooLarge, "more than " + std::to_string(limit) + " bytes");
            }
            if (piece.size() > budget - spent) {
                return end(End::overBudget,
                           "more than " + std::to_string(budget) + " bytes received for one file");
            }
            spent += piece.size();
            if (Status written = sink.Write(piece); !written) {
                return end(written.kind() == ErrorKind::badBytes ? End::badBytes : End::writeFailed,
                           written.error());
            }
            received += piece.size();
            return true;
        },
        http, range);

    Attempt attempt;
    if (decided) {
        attempt = std::move(*decided);
    } else if (options.stop && options.stop()) {
        attempt = Ended(End::stopped, "stopped");
    } else if (!gotHead) {
        attempt = Ended(End::noAnswer, got.error());
    } else if (!got) {
        attempt = Ended(End::cut, got.error());
    } else if (Status checked = sink.Check(); !checked) {
        attempt = Ended(End::refusedByCheck, checked.error());
    } else {
        attempt = Ended(End::complete, {});
    }
    attempt.threwAwayHeld = threwAwayHeld;
    if (gotHead) {
        attempt.status = answered.status;
        attempt.head = std::move(answered);
    }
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

// The wait before another try, the `count`th of its kind (1 for the first).
milliseconds WaitBefore(int count, const Attempt& failed, const Retry& retry) {
    if (failed.outcome == Outcome::refused) {
        if (const std::optional<milliseconds> asked = RetryAfter(failed.head)) {
            return std::min(*asked, retry.retryAfterCap);
        }
    }
    if (retry.waits.empty() || failed.atOnce) {
        return milliseconds(0);
    }
    const std::size_t index = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(count, 1) - 1), retry.waits.size() - 1);
    return retry.waits[index];
}

// What a fetch that did not end `done` leaves in the sink.
bool LeavesSomethingToContinue(Outcome outcome) {
    switch (outcome) {
        case Outcome::noAnswer:
        case Outcome::refused:
        case Outcome::cut:
        case Outcome::stopped:
        case Outcome::wholeAnswer:
            return true;
        default:
            return false;
    }
}

std::uint64_t BudgetOf(const Options& options) {
    const std::uint64_t times = std::max<std::uint64_t>(options.retry.budget, 1);
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return options.limit > most / times ? most : options.limit * times;
}

class HttpClientTransport : public Transport {
  public:
    Result<platform::HttpHead> Get(std::string_view url, const platform::HeadHandler& onHead,
                                   const platform::BodyHandler& onBody,
                                   const platform::HttpOptions& http,
                                   const platform::HttpRange& range) override {
        return platform::HttpGet(url, onHead, onBody, http, range);
    }
};

}  // namespace

std::shared_ptr<Transport> HttpTransport() {
    static const std::shared_ptr<Transport> client = std::make_shared<HttpClientTransport>();
    return client;
}

Fetched Fetch(std::string_view url, Sink& sink, const Options& options) {
    Fetched fetched;
    const std::shared_ptr<Transport> transport =
        options.transport ? options.transport : HttpTransport();
    const int attempts = std::max(1, options.retry.attempts);
    const int discards = std::max(1, options.retry.discards);
    const std::uint64_t budget = BudgetOf(options);
    int failures = 0;  // attempts used up by failures that kept what was fetched
    std::uint64_t spent = 0;
    const auto finish = [&](Outcome outcome) {
        fetched.outcome = outcome;
        if (outcome == Outcome::done) {
            return fetched;
        }
        if (LeavesSomethingToContinue(outcome)) {
            sink.Keep();
        } else {
            sink.Drop();
        }
        return fetched;
    };
    // A window asked for without a validator goes on under the one its
    // first answer came with, so that a resumed range is of the same file.
    Options asked = options;
    for (;;) {
        if (options.stop && options.stop()) {
            fetched.error = "stopped";
            return finish(Outcome::stopped);
        }
        const std::uint64_t heldBefore = sink.heldBytes();
        Attempt attempt = TryOnce(url, sink, asked, *transport, spent, budget);
        transport->Ended(url, attempt.outcome);
        if (asked.window && asked.window->validator.empty() && attempt.status == 206) {
            asked.window->validator = ValidatorOf(attempt.head);
        }
        ++fetched.attempts;
        fetched.received = spent;
        fetched.status = attempt.status;
        fetched.error = attempt.error;
        fetched.head = attempt.head;
        if (attempt.threwAwayHeld) {
            ++fetched.discards;
        }
        Next next = attempt.next;
        if (next == Next::resumeFree) {
            const bool resumable = options.window || !sink.heldValidator().empty();
            const std::uint64_t held = sink.heldBytes();
            if (resumable &&
                held >= heldBefore + std::max<std::uint64_t>(options.retry.progress, 1)) {
                logging::Linef("resuming %s at byte %d: %s", {url, held, attempt.error});
                if (fetched.discards >= discards) {
                    return finish(attempt.outcome);
                }
                continue;
            }
            next = Next::again;
        }
        milliseconds delay{0};
        switch (next) {
            case Next::finish:
                return finish(Outcome::done);
            case Next::giveUp:
                return finish(attempt.outcome);
            case Next::discarded:
                sink.Drop();
                ++fetched.discards;
                if (fetched.discards >= discards) {
                    logging::Linef("giving %s up after %d attempts that brought other bytes: %s",
                                   {url, fetched.discards, attempt.error});
                    return finish(attempt.outcome == Outcome::refused ? Outcome::corrupt
                                                                      : attempt.outcome);
                }
                delay = WaitBefore(fetched.discards, attempt, options.retry);
                logging::Linef("fetching %s again in %d ms (other bytes %d of %d): %s",
                               {url, delay.count(), fetched.discards, discards, attempt.error});
                break;
            case Next::again:
            case Next::resumeFree:
                ++failures;
                if (failures >= attempts || fetched.discards >= discards) {
                    return finish(attempt.outcome);
                }
                delay = WaitBefore(failures, attempt, options.retry);
                logging::Linef("retrying %s in %d ms (attempt %d of %d): %s",
                               {url, delay.count(), failures + 1, attempts, attempt.error});
                break;
        }
        if (delay.count() > 0) {
            const bool waited =
                options.wait ? options.wait(delay) : SleepWatching(delay, options.stop);
            if (!waited) {
                fetched.error = "stopped";
                return finish(Outcome::stopped);
            }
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

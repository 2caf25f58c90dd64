// The fetch loop on a scripted transport: every row of its decision tables
// walked, the bounds that keep a hostile server from making it run forever,
// and the stop in every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "fetch/fetch.h"

namespace {

using namespace std::chrono_literals;
using fetch::Answer;
using fetch::End;
using fetch::Held;
using fetch::Mode;
using fetch::Next;
using fetch::Outcome;
using fetch::Take;

// One scripted answer: no head at all, or a head, a body, and where the
// transport fails after some of it.
struct Script {
    // Checked before the head is handed over, so `onHead` is not called and the request fails just
    // as it does when the scripts have run out.
    bool noHead = false;
    platform::HttpHead head;
    std::string body;
    // Counts body bytes. None sends the whole body, and so does a value at or past its end,
    // because `Get` takes the smaller of the two.
    std::optional<std::size_t> cutAfter;
    // Takes effect after the bytes that `cutAfter` allows. `Get` then returns only once the
    // caller's stop says true, so a test using this must set `options.stop`.
    bool blockUntilStopped = false;  // a server that sends nothing more
};

// Builds an honest answer whose stated length matches its body. Tests then bend single members,
// such as the length, the cut or the etag.
Script Answering(int status, std::string body = {}) {
    Script script;
    script.head.status = status;
    // Has to come before the move on the next line, as a moved-from string no longer has a
    // dependable size.
    script.head.contentLength = body.size();
    script.body = std::move(body);
    return script;
}

// Plays the scripts in order, then answers nothing; keeps every request's range.
class ScriptedTransport : public fetch::Transport {
  public:
    // With `repeatLast` the final script is played for every further request, which lets a test
    // run the fetch into its own bounds instead of into an empty list.
    explicit ScriptedTransport(std::vector<Script> scripts, bool repeatLast = false)
        : scripts_(scripts.begin(), scripts.end()), repeatLast_(repeatLast) {}

    // Plays one script: notes the range, takes the script, then gives the head, the body in small
    // pieces, the optional silence and at last the cut. An error return is a failed transport;
    // returning the head is an answer that ran to its end.
    Result<platform::HttpHead> Get(std::string_view, const platform::HeadHandler& onHead,
                                   const platform::BodyHandler& onBody,
                                   const platform::HttpOptions& http,
                                   const platform::HttpRange& range) override {
        // A copy, so that the lock is released before the handlers run and before a silent script
        // blocks.
        Script script;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Noted before the empty check, so that a request refused for lack of scripts still
            // counts in `ranges()`.
            ranges_.push_back(range);
            if (scripts_.empty()) {
                return Status::Error("connection refused");
            }
            script = scripts_.front();
            // Pops every script except the last one of a repeating transport. With one script left
            // and `repeatLast_` set, the front stays for the next request.
            if (!repeatLast_ || scripts_.size() > 1) {
                scripts_.pop_front();
            }
        }
        if (script.noHead) {
            return Status::Error("connection refused");
        }
        // A false from `onHead` means the caller wants no body. The head is returned as a success,
        // so ending there is the fetch's own decision and not a transport failure.
        if (!onHead(script.head)) {
            return script.head;
        }
        // SIZE_MAX stands for no cut, so the minimum is then the body's own size.
        const std::size_t sent = std::min(script.body.size(), script.cutAfter.value_or(SIZE_MAX));
        // Pieces of four bytes make the fetch meet its bounds in the middle of a body: ten bytes
        // arrive as 4, 4 and 2, and a limit of 6 is passed by the second piece.
        for (std::size_t at = 0; at < sent; at += 4) {
            if (!onBody(std::string_view(script.body)
                            .substr(at, std::min<std::size_t>(4, sent - at)))) {
                return Status::Error("aborted");
            }
        }
        if (script.blockUntilStopped) {
            // Polls every millisecond. An unset stop counts as not stopped, so without one this
            // loop has no end.
            while (!(http.stop && http.stop())) {
                std::this_thread::sleep_for(1ms);
            }
            return Status::Error("stopped");
        }
        // Compares what was sent with the body, not with the head's stated length. A `cutAfter`
        // equal to the body's size is therefore no cut.
        if (sent < script.body.size()) {
            return Status::Error("the connection closed early");
        }
        return script.head;
    }
    void Ended(std::string_view, Outcome outcome) override { ended_.push_back(outcome); }

    // Read without the lock, so call it once `Fetch` has returned and no request is running.
    const std::vector<platform::HttpRange>& ranges() const { return ranges_; }
    const std::vector<Outcome>& ended() const { return ended_; }

  private:
    std::mutex lock_;
    std::deque<Script> scripts_;
    bool repeatLast_;
    // One entry for each call of `Get`, in order; the tests use its size as the number of
    // requests.
    std::vector<platform::HttpRange> ranges_;
    std::vector<Outcome> ended_;
};

// A sink that writes down every call the fetch makes.
class RecordingSink : public fetch::Sink {
  public:
    // Starts with what an earlier run would have left. Held bytes with a validator can be resumed;
    // held bytes without one make the fetch ask from byte 0.
    RecordingSink(std::string held = {}, std::string validator = {})
        : bytes_(std::move(held)), validator_(std::move(validator)) {}

    // Derived from the bytes themselves, so the offset the fetch resumes from cannot drift from
    // what `Write` has appended.
    std::uint64_t heldBytes() const override { return bytes_.size(); }
    std::string heldValidator() const override { return validator_; }
    // Forgets the old bytes and takes the validator of the new head, so that a later attempt can
    // resume this very answer.
    Status Restart(const platform::HttpHead& head) override {
        calls.push_back("restart");
        bytes_.clear();
        validator_ = fetch::ValidatorOf(head);
        return {};
    }
    // Leaves bytes and validator alone, so the pieces that follow are appended to what is held.
    Status Continue(const platform::HttpHead&) override {
        calls.push_back("continue");
        return {};
    }
    // Not entered in `calls`, which keeps that list to the decisions and independent of how many
    // pieces a body came in.
    Status Write(std::string_view piece) override {
        // Returns before the append, so a failing write adds nothing to the held bytes.
        if (writeError) {
            return *writeError;
        }
        bytes_.append(piece);
        return {};
    }
    Status Check() override {
        calls.push_back("check");
        // Compares everything held, including bytes from earlier attempts, so a wrongly joined
        // resume fails here too.
        if (wanted && bytes_ != *wanted) {
            return Status::Error("other bytes");
        }
        return {};
    }
    // Clears the validator along with the bytes; a validator without its bytes would describe
    // nothing that could be resumed.
    void Drop() override {
        calls.push_back("drop");
        bytes_.clear();
        validator_.clear();
    }
    // Changes nothing but the list, so a test can still compare the bytes after the fetch has
    // ended.
    void Keep() override { calls.push_back("keep"); }

    const std::string& bytes() const { return bytes_; }
    std::vector<std::string> calls;
    std::optional<std::string> wanted;  // what Check accepts; none: anything
    // When set, every `Write` fails with it. The error's kind decides which end the fetch sees.
    std::optional<Status> writeError;

  private:
    std::string bytes_;
    std::string validator_;
};

// The delays asked for between attempts, in order. Its size also tells whether a new attempt came
// at once or after a wait.
struct Recorded {
    std::vector<std::chrono::milliseconds> waits;
};

// Options whose waits are written down instead of slept, so the retry tests take no real time.
fetch::Options Quick(std::shared_ptr<fetch::Transport> transport, Recorded& recorded) {
    fetch::Options options;
    options.transport = std::move(transport);
    // Captures `recorded` by reference, so the record must outlive the options and every fetch
    // made with them.
    options.wait = [&recorded](std::chrono::milliseconds delay) {
        recorded.waits.push_back(delay);
        // Lets the fetch go on to its next attempt; the tests that must break off a wait do not
        // use these options.
        return true;
    };
    // Two different delays, so that a test can see from the recorded values which entry was used.
    options.retry.waits = {10ms, 20ms};
    return options;
}

const char* Name(Mode mode) {
    return mode == Mode::whole ? "whole" : mode == Mode::resume ? "resume" : "window";
}
// Gives failure messages a readable answer. The switch has no default, so a compiler that warns
// about unhandled enumerators will point here when an answer is added.
const char* Name(Answer answer) {
    switch (answer) {
        case Answer::whole:
            return "200";
        case Answer::askedRange:
            return "206 as asked";
        case Answer::otherRange:
            return "206 elsewhere";
        case Answer::rangeRefused:
            return "416";
        case Answer::busy:
            return "503";
        case Answer::refusal:
            return "404";
    }
    return "?";
}

// Checks the table itself: no combination twice, none left out, and `Decide` returning the take of
// the row. A second row for the same triple would be caught by the failed insert.
TEST(FetchRules, EveryModeMeetsEveryAnswerOnce) {
    std::set<std::tuple<Mode, Answer, Held>> seen;
    for (const fetch::Rule& rule : fetch::kRules) {
        EXPECT_TRUE(seen.insert({rule.mode, rule.answer, rule.held}).second)
            << Name(rule.mode) << " " << Name(rule.answer);
        EXPECT_EQ(fetch::Decide(rule.mode, rule.answer, rule.held), rule.take);
        // Resuming presupposes held bytes, so this pair has no row and lowers the count expected
        // below.
        EXPECT_FALSE(rule.mode == Mode::resume && rule.held == Held::nothing);
    }
    // Three modes by two states of holding give six pairs, less the resume that holds nothing:
    // five. Times six answers that is 30 rows.
    EXPECT_EQ(seen.size(), 5u * 6u);
}

// Each row of the head's table, played through `Fetch`: the request it
// makes for the mode, the answer's head, and what the fetch then does.
TEST(FetchRules, EachRowDoesWhatItSays) {
    const std::string full = "0123456789";
    for (const fetch::Rule& rule : fetch::kRules) {
        const std::string name = std::string(Name(rule.mode)) + " holding " +
                                 (rule.held == Held::some ? "some" : "nothing") + ", answer " +
                                 Name(rule.answer);
        // What the sink holds, and the range the fetch must ask for.
        std::string held;
        // Left empty except for resume rows. It is what separates a whole request that holds bytes
        // from a resume: the same five bytes, but no proof of which version they belong to.
        std::string validator;
        std::optional<fetch::Window> window;
        if (rule.held == Held::some) {
            held = "01234";
        }
        if (rule.mode == Mode::resume) {
            validator = "\"v1\"";
        }
        if (rule.mode == Mode::window) {
            // Bytes 100 to 109 inclusive are ten, the length of `full`, so a finished window can
            // be compared with the same text as a whole file.
            window = fetch::Window{100, 109, "\"v1\""};
            // Three bytes instead of five. The window's first missing byte is then 103, which no
            // other mode asks for.
            held = rule.held == Held::some ? "012" : "";
        }
        // The first byte the fetch has to ask for: 0 for whole, 5 for resume, 100 for an empty
        // window and 103 for one holding "012".
        const std::uint64_t from = window                      ? window->first + held.size()
                                   : rule.mode == Mode::resume ? held.size()
                                                               : 0;
        // The honest rest of the body. A window's `from` counts in the complete file, so the cut
        // there goes by the held size: "3456789" after "012".
        const std::string rest = window ? full.substr(held.size()) : full.substr(from);
        Script script;
        switch (rule.answer) {
            case Answer::whole:
                script = Answering(200, full);
                script.head.etag = "\"v1\"";
                break;
            case Answer::askedRange:
            case Answer::otherRange:
                script = Answering(206, rest);
                // The wrong range starts one byte late, the smallest miss there is: 104 where 103
                // was asked. Appending it would lose a byte unnoticed.
                script.head.rangeFirst = from + (rule.answer == Answer::otherRange ? 1 : 0);
                // The window is a part of a larger file of 1000 bytes, while the other modes fetch
                // the ten bytes entirely.
                script.head.completeLength = window ? 1000 : full.size();
                break;
            case Answer::rangeRefused:
                script = Answering(416);
                break;
            case Answer::busy:
                script = Answering(503);
                break;
            case Answer::refusal:
                script = Answering(404);
                break;
        }
        // Whatever follows is refused, so each row shows in one or two requests.
        auto transport =
            std::make_shared<ScriptedTransport>(std::vector<Script>{script, Answering(404)});
        Recorded recorded;
        fetch::Options options = Quick(transport, recorded);
        options.window = window;
        // Two attempts leave room for a single retry, and the second script, a 404, then ends the
        // fetch.
        options.retry.attempts = 2;
        options.retry.discards = 2;
        RecordingSink sink(held, validator);
        const fetch::Fetched fetched = fetch::Fetch("http://h/f", sink, options);

        // Stops the test here if nothing was asked, as `front()` of an empty vector is undefined.
        ASSERT_FALSE(transport->ranges().empty()) << name;
        EXPECT_EQ(transport->ranges().front().from, from) << name;
        const auto first = [&] { return sink.calls.empty() ? "" : sink.calls.front(); };
        switch (rule.take) {
            case Take::restart:
            case Take::restartCounted:
            case Take::resume:
                // All three takes must end with the same ten bytes. A resume joins "01234" and
                // "56789"; a restart gets them from the one answer.
                EXPECT_EQ(fetched.outcome, Outcome::done) << name;
                EXPECT_EQ(first(), rule.take == Take::resume ? "continue" : "restart") << name;
                EXPECT_EQ(fetched.discards, rule.take == Take::restartCounted ? 1 : 0) << name;
                EXPECT_EQ(sink.bytes(), full) << name;
                break;
            case Take::discard:
                // Dropped, and asked again at once, from the start.
                EXPECT_EQ(sink.calls, (std::vector<std::string>{"drop", "keep"})) << name;
                // Asserted before `back()` is read, so that it is the second request and not the
                // first that is looked at.
                ASSERT_EQ(transport->ranges().size(), 2u) << name;
                // Nothing is held after the drop, so a window begins again at 100 and the other
                // modes at 0.
                EXPECT_EQ(transport->ranges().back().from, window ? window->first : 0) << name;
                EXPECT_TRUE(recorded.waits.empty()) << name;
                EXPECT_EQ(fetched.discards, 1) << name;
                break;
            // A busy answer leaves the held bytes untouched and costs one recorded wait. The
            // "keep" comes from the end of the fetch, after the second request.
            case Take::retry:
                EXPECT_EQ(transport->ranges().size(), 2u) << name;
                EXPECT_EQ(recorded.waits.size(), 1u) << name;
                EXPECT_EQ(sink.calls, std::vector<std::string>{"keep"}) << name;
                EXPECT_EQ(sink.heldBytes(), held.size()) << name;
                break;
            case Take::endWhole:
            case Take::endRefused:
                EXPECT_EQ(fetched.outcome,
                          rule.take == Take::endWhole ? Outcome::wholeAnswer : Outcome::refused)
                    << name;
                // The script list has a second answer ready, so a count of one shows that the
                // fetch chose to stop.
                EXPECT_EQ(transport->ranges().size(), 1u) << name;
                EXPECT_EQ(sink.calls, std::vector<std::string>{"keep"}) << name;
                EXPECT_EQ(sink.heldBytes(), held.size()) << name;
                break;
        }
    }
}

// Each row of the end's table: an attempt that ends so, then what follows.
TEST(FetchRules, EachEndLeadsWhereItsRowSays) {
    const std::string body = "0123456789";
    for (const fetch::EndRule& rule : fetch::kEnds) {
        Script script = Answering(200, body);
        std::optional<Status> writeError;
        std::optional<std::string> wanted;
        // Far above the ten bytes of the body, so that only the rows that change the limit or the
        // budget can run into them.
        std::uint64_t limit = 100;
        std::uint64_t budget = 4;
        bool stopDuringBody = false;
        switch (rule.end) {
            case End::complete:
                break;
            case End::refusedByCheck:
                wanted = "other";
                break;
            case End::badBytes:
                // Uses the same hook as the full disk below. The error kind alone makes this one
                // an end for bad bytes.
                writeError = Status::Error("broken stream", ErrorKind::badBytes);
                break;
            case End::cut:
                script.cutAfter = 4;
                break;
            case End::noAnswer:
                script.noHead = true;
                break;
            case End::tooLarge:
                // With a stated length the excess would show in the head already. Without it the
                // fetch has to count: 4 bytes fit the limit of 6, the next piece makes 8.
                script.head.contentLength.reset();
                limit = 6;
                break;
            case End::writeFailed:
                writeError = Status::Error("disk full");
                break;
            case End::stopped:
                // The first four bytes arrive, then the server is silent until the stop. `Get`
                // returns from that silence before it would report the cut.
                stopDuringBody = true;
                script.blockUntilStopped = true;
                script.cutAfter = 4;
                break;
            case End::overBudget:
                script.cutAfter = 8;  // each attempt 8 bytes of a budget of 10
                limit = 10;
                budget = 1;
                break;
        }
        auto transport = std::make_shared<ScriptedTransport>(std::vector<Script>{script}, true);
        Recorded recorded;
        fetch::Options options = Quick(transport, recorded);
        options.limit = limit;
        options.retry.budget = budget;
        // Atomic because the stopper thread sets it while the fetch polls it.
        std::atomic<bool> stop{false};
        std::thread stopper;
        if (stopDuringBody) {
            stopper = std::thread([&stop] {
                std::this_thread::sleep_for(20ms);
                stop = true;
            });
            options.stop = [&stop] { return stop.load(); };
        }
        RecordingSink sink;
        sink.writeError = writeError;
        sink.wanted = wanted;
        const fetch::Fetched fetched = fetch::Fetch("http://h/f", sink, options);
        // Joined before the first assertion: a failing ASSERT leaves the test at once, and
        // destroying a joinable thread ends the process.
        if (stopper.joinable()) {
            stopper.join();
        }
        const std::string name = "end " + std::to_string(static_cast<int>(rule.end));

        EXPECT_EQ(fetched.outcome, rule.outcome) << name;
        ASSERT_FALSE(transport->ended().empty()) << name;
        // The transport is told how attempts ended, and the last thing it hears must agree with
        // what the caller gets.
        EXPECT_EQ(transport->ended().back(), rule.outcome) << name;
        const int requests = fetched.attempts;
        switch (rule.next) {
            case Next::finish:
            case Next::giveUp:
                // The budget row needs two requests: the first takes 8 of the 10 bytes and leaves
                // 2, which the second overruns. The other final ends stop after one.
                EXPECT_EQ(requests, rule.end == End::overBudget ? 2 : 1) << name;
                break;
            case Next::again:
            case Next::resumeFree:
                // The same end comes back every time, so the attempts are used up and no discard
                // is counted.
                EXPECT_EQ(requests, options.retry.attempts) << name;
                EXPECT_EQ(fetched.discards, 0) << name;
                break;
            case Next::discarded:
                EXPECT_EQ(fetched.discards, options.retry.discards) << name;
                // Every attempt is thrown away, so requests and discards rise together until the
                // bound on discards.
                EXPECT_EQ(requests, options.retry.discards) << name;
                break;
        }
        if (rule.outcome != Outcome::done) {
            const std::string last = sink.calls.empty() ? "" : sink.calls.back();
            // Bytes that were merely interrupted stay for a later resume. After the other failed
            // ends in this table the sink must have dropped what it held.
            const bool kept = rule.outcome == Outcome::cut || rule.outcome == Outcome::noAnswer ||
                              rule.outcome == Outcome::stopped;
            EXPECT_EQ(last, kept ? "keep" : "drop") << name;
        }
    }
}

// A server that cuts every answer after some progress and whose bytes never
// check out: the progress earns nothing back, three discards end it.
TEST(FetchBounds, CutAndCorruptForeverEnds) {
    const std::string published(1000, 'x');
    Script whole = Answering(200, published);
    // Both answers carry the same etag, which lets the second request resume the first instead of
    // starting over.
    whole.head.etag = "\"e\"";
    whole.cutAfter = 600;
    Script rest = Answering(206, published.substr(600));
    rest.head.rangeFirst = 600;
    rest.head.completeLength = published.size();
    rest.head.etag = "\"e\"";
    // Fifty rounds stand in for an endless server; the bounds must end the fetch long before the
    // scripts run out.
    std::vector<Script> forever;
    for (int i = 0; i < 50; ++i) {
        forever.push_back(whole);
        forever.push_back(rest);
    }
    auto transport = std::make_shared<ScriptedTransport>(forever);
    Recorded recorded;
    fetch::Options options = Quick(transport, recorded);
    options.limit = published.size();
    // Both parts, 600 and 400 bytes, exceed this, so the test covers attempts that made progress
    // and still must not go on without end.
    options.retry.progress = 100;
    RecordingSink sink;
    sink.wanted = "what was published";
    const fetch::Fetched fetched = fetch::Fetch("http://h/f", sink, options);
    EXPECT_EQ(fetched.outcome, Outcome::corrupt);
    EXPECT_EQ(fetched.discards, 3);
    // Three discards of two requests each.
    EXPECT_EQ(fetched.attempts, 6);
    // Three rounds bring 3000 bytes, within the 4000 allowed here.
    EXPECT_LE(fetched.received, 4 * published.size());
}

// A server that ignores ranges and cuts every answer: each whole answer to a
// resume throws away what was held, and counts.
TEST(FetchBounds, WholeAnswersToResumesAreCounted) {
    // The first attempt holds 900 bytes. The next three ask to resume but get a 200 again, each
    // throwing away 900 bytes: three discards in four attempts.
    Script whole = Answering(200, std::string(1000, 'y'));
    whole.head.etag = "\"e\"";
    whole.cutAfter = 900;
    auto transport = std::make_shared<ScriptedTransport>(std::vector<Script>{whole}, true);
    Recorded recorded;
    fetch::Options options = Quick(transport, recorded);
    options.retry.progress = 100;
    // Set out of reach, so that it is the count of discards that ends the fetch.
    options.retry.attempts = 100;
    RecordingSink sink;
    const fetch::Fetched fetched = fetch::Fetch("http://h/f", sink, options);
    // The last attempt ended in a cut and not in a failed check, so the outcome is cut and the
    // bytes of that attempt are kept.
    EXPECT_EQ(fetched.outcome, Outcome::cut);
    EXPECT_EQ(fetched.discards, 3);
    EXPECT_EQ(fetched.attempts, 4);
    EXPECT_EQ(sink.calls.back(), "keep");
}

// The stop reaches every wait: the transport's wait for data, the wait
// between attempts, and the moment before an attempt.
TEST(FetchStop, EndsEveryWait) {
    struct Case {
        const char* name;
        Script script;
        bool stopInRetryWait;
    };
    Script silent = Answering(200, "abcd");
    // States more than the four bytes that come, so the fetch cannot take the body for complete
    // and goes on waiting for data.
    silent.head.contentLength = 100;
    silent.blockUntilStopped = true;
    for (const Case& c : std::vector<Case>{
             {"waiting for data", silent, false},
             {"between attempts", Answering(503), true},
         }) {
        auto transport = std::make_shared<ScriptedTransport>(std::vector<Script>{c.script}, true);
        std::atomic<bool> stop{false};
        // Not taken from `Quick`, whose wait returns at once: here the fetch's own waiting has to
        // notice the stop.
        fetch::Options options;
        options.transport = transport;
        // Much longer than the ten seconds allowed below, so a wait that is slept to its end fails
        // the test.
        options.retry.waits = {60s};
        options.stop = [&stop] { return stop.load(); };
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(50ms);
            stop = true;
        });
        RecordingSink sink;
        const auto started = std::chrono::steady_clock::now();
        const fetch::Fetched fetched = fetch::Fetch("http://h/f", sink, options);
        stopper.join();
        EXPECT_EQ(fetched.outcome, Outcome::stopped) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
        EXPECT_EQ(sink.calls.back(), "keep") << c.name;
        // The transport would repeat its answer without end, so one request proves that the stop
        // led to no further attempt.
        EXPECT_EQ(transport->ranges().size(), 1u) << c.name;
    }
    // Stopped before it began: nothing is asked.
    auto transport = std::make_shared<ScriptedTransport>(std::vector<Script>{Answering(200, "x")});
    fetch::Options options;
    options.transport = transport;
    // True from the first question on. The scripted 200 would succeed if the fetch asked for it,
    // and the empty range list shows that it did not.
    options.stop = [] { return true; };
    RecordingSink sink;
    EXPECT_EQ(fetch::Fetch("http://h/f", sink, options).outcome, Outcome::stopped);
    EXPECT_TRUE(transport->ranges().empty());
}

// Three answers ask for patience before the fourth succeeds, so exactly three waits are recorded,
// each placed by what the answer before it said.
TEST(FetchRetry, WaitsFollowTheListOrTheServersRetryAfter) {
    Script busy = Answering(503);
    Script later = Answering(429);
    // Retry-After counts in seconds, so this asks for two minutes. The cap set below brings it
    // down to 30 seconds.
    later.head.retryAfter = "120";
    auto transport = std::make_shared<ScriptedTransport>(
        std::vector<Script>{busy, later, busy, Answering(200, "ok")});
    Recorded recorded;
    fetch::Options options = Quick(transport, recorded);
    // One for each scripted answer; with fewer the 200 would not be reached.
    options.retry.attempts = 4;
    options.retry.retryAfterCap = 30s;
    fetch::StringSink sink;
    const fetch::Fetched fetched = fetch::Fetch("http://h/f", sink, options);
    EXPECT_EQ(fetched.outcome, Outcome::done);
    EXPECT_EQ(sink.body(), "ok");
    // The list's first entry, then the capped wish of the server in place of an entry, then a wait
    // from the list again.
    EXPECT_EQ(recorded.waits, (std::vector<std::chrono::milliseconds>{10ms, 30s, 20ms}));
}

}  // namespace

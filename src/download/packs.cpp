// The download phase's transfers with packs: the small files an update needs
// that lie in packs come as ranges of their packs, each range one of the
// transfers, every member placed as soon as it is whole and checked; every
// other file, and every file a pack could not bring, goes its own way.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "download/run_state.h"
#include "download/transfer.h"
#include "fetch/hosts.h"
#include "log/log.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "tasks/tasks.h"

namespace download {
namespace {

using Clock = std::chrono::steady_clock;

// The round trip a split range costs, until the link says otherwise: a
// player's typical distance to the server.
constexpr std::chrono::milliseconds kRoundTrip{30};
// A pack that answers a range with all of itself is taken when it is at
// most this many times what was asked.
constexpr std::uint64_t kWholePackFactor = 2;

// A packed file the run needs.
struct PackedFile {
    std::size_t index = 0;  // in the run's list
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// What the transfers go through: a pack's needed files (planned into ranges
// when a transfer takes it up), one range of it, or one file.
struct Job {
    enum class Kind { pack, range, file };
    Kind kind = Kind::file;
    std::size_t pack = 0;
    patchset::PackRange range = {};
    std::size_t index = 0;  // file
};

// The rate ranges have come at so far, their round trips included.
class LinkRate {
  public:
    void Add(std::uint64_t bytes, Clock::duration took) {
        std::lock_guard hold(lock_);
        bytes_ += bytes;
        time_ += took;
    }
    std::uint64_t GapLimit() const {
        std::lock_guard hold(lock_);
        const double seconds = std::chrono::duration<double>(time_).count();
        return patchset::GapLimit(seconds > 0 ? static_cast<double>(bytes_) / seconds : 0,
                                  kRoundTrip);
    }

  private:
    // Guards bytes_ and time_.
    mutable std::mutex lock_;
    std::uint64_t bytes_ = 0;
    Clock::duration time_{0};
};

// The bytes of one range of a pack while they arrive: the gaps between the
// needed members skipped, each needed member unpacked, checked against its
// row and put in place as soon as it is whole. A member that does not
// unpack or is not its row's file is left to its per-file copy; so is every
// member the range did not bring, when it ends.
class PackRangeSink : public fetch::Sink {
  public:
    PackRangeSink(const FetchSource& files, const std::vector<PackedFile>& members,
                  const patchset::PackRange& range, std::int64_t uid)
        : files_(files),
          members_(members),
          range_(range),
          uid_(uid),
          settled_(range.memberCount, Settled::no) {}

    // Where the next answer's body starts in the pack.
    void StartsAt(std::uint64_t offset) { base_ = offset; }

    std::uint64_t heldBytes() const override { return position_; }
    std::string heldValidator() const override { return {}; }
    Status Restart(const platform::HttpHead&) override {
        Drop();
        return {};
    }
    Status Continue(const platform::HttpHead&) override { return {}; }
    Status Write(std::string_view bytes) override {
        addWrittenBytes(uid_, static_cast<std::int64_t>(bytes.size()));
        PublishStatus(Delivery::throttled);
        while (!bytes.empty()) {
            const std::uint64_t at = base_ + position_;
            const std::optional<std::size_t> next = NextMember(at);
            if (!next) {
                // Past the last member: the rest of a whole pack.
                position_ += bytes.size();
                break;
            }
            const PackedFile& member = members_[range_.firstMember + *next];
            std::size_t take = 0;
            if (at < member.offset) {
                take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(bytes.size(), member.offset - at));
            } else {
                take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(bytes.size(), member.offset + member.length - at));
                held_.append(bytes.substr(0, take));
                if (held_.size() == member.length) {
                    Place(*next);
                    held_.clear();
                }
            }
            position_ += take;
            bytes.remove_prefix(take);
        }
        return {};
    }
    Status Check() override {
        if (NextMember(base_ + position_)) {
            return Status::Error("the answer ends before the members it was asked for");
        }
        return {};
    }
    void Drop() override {
        position_ = 0;
        cursor_ = 0;
        held_.clear();
    }

    // The files of the range not put in place.
    std::vector<std::size_t> Unplaced() const {
        std::vector<std::size_t> left;
        for (std::size_t i = 0; i < settled_.size(); ++i) {
            if (settled_[i] != Settled::placed) {
                left.push_back(members_[range_.firstMember + i].index);
            }
        }
        return left;
    }
    std::size_t placed() const {
        return static_cast<std::size_t>(
            std::count(settled_.begin(), settled_.end(), Settled::placed));
    }

  private:
    enum class Settled { no, placed, refused };

    // The first member not yet settled that ends after `at`. Bytes come in
    // order, so the search goes on from where the last one ended.
    std::optional<std::size_t> NextMember(std::uint64_t at) {
        for (; cursor_ < settled_.size(); ++cursor_) {
            const PackedFile& member = members_[range_.firstMember + cursor_];
            if (settled_[cursor_] == Settled::no && member.offset + member.length > at) {
                return cursor_;
            }
        }
        return std::nullopt;
    }

    void Place(std::size_t number) {
        const FileInfo file = files_.fileAt(members_[range_.firstMember + number].index);
        const std::uint64_t limit = patchset::SizeLimit(file.Size);
        std::string unpacked;
        patchset::GzipReader reader;
        Status status = reader.Write(held_, [&](std::string_view bytes) {
            if (bytes.size() > limit - unpacked.size()) {
                return Status::Error("it unpacks to more than " + std::to_string(limit) + " bytes");
            }
            unpacked.append(bytes);
            return Status();
        });
        if (status) {
            status = reader.Finish();
        }
        if (status) {
            RowHasher hasher(file);
            hasher.Update(unpacked);
            if (std::string mismatch = hasher.Mismatch(); !mismatch.empty()) {
                status = Status::Error(mismatch);
            }
        }
        if (status) {
            status = PutInPlace(file, unpacked);
        }
        if (!status) {
            logging::Linef("pack member of %s: %s; fetched on its own",
                           {file.Name, status.error()});
            settled_[number] = Settled::refused;
            return;
        }
        settled_[number] = Settled::placed;
        countOne();
        PublishStatus(Delivery::throttled);
    }

    static Status PutInPlace(const FileInfo& file, std::string_view bytes) {
        const std::filesystem::path path = platform::PathFromUtf8(file.Save);
        if (Status made = platform::MakeFolders(path.parent_path(), 0777); !made) {
            return made;
        }
        Result<patchset::ReplacementFile> out = patchset::ReplacementFile::Create(path);
        if (!out) {
            return out.status();
        }
        if (Status written = out->Write(bytes); !written) {
            return written;
        }
        if (Status flushed = out->FlushBeforeReplacing(); !flushed) {
            return flushed;
        }
        return out->Commit();
    }

    const FetchSource& files_;
    const std::vector<PackedFile>& members_;
    const patchset::PackRange range_;
    const std::int64_t uid_;
    std::uint64_t base_ = 0;
    std::uint64_t position_ = 0;  // body bytes taken
    std::string held_;            // of the member being received
    std::size_t cursor_ = 0;      // no member before it is still to come
    std::vector<Settled> settled_;
};

class Transfers {
  public:
    Transfers(const FetchSource& files, const std::function<bool(const FileInfo&)>& fileTask)
        : files_(files), fileTask_(fileTask) {
        SortOut();
    }

    void Work() {
        for (Job job; Next(job);) {
            std::vector<Job> more;
            try {
                switch (job.kind) {
                    case Job::Kind::pack:
                        more = Plan(job.pack);
                        break;
                    case Job::Kind::range:
                        more = FetchRange(job.pack, job.range);
                        break;
                    case Job::Kind::file:
                        if (!fileTask_(files_.fileAt(job.index))) {
                            ++failed_;
                        }
                        break;
                }
            } catch (const std::exception& error) {
                // The files of a failed pack job are not put in place; each
                // is fetched again by the next run.
                logging::Linef("Error: %s", error.what());
                ++failed_;
            }
            // Always: the others wait for the jobs under way to end.
            Done(std::move(more));
        }
    }

    std::size_t failed() const { return failed_; }

  private:
    // The packed files by pack, in pack order, and the jobs: every pack,
    // then every other file.
    void SortOut() {
        const patchset::PackIndex& index = *files_.packs;
        byPack_.resize(index.packs().size());
        std::vector<std::size_t> single;
        for (std::size_t i = 0; i < files_.count; ++i) {
            const FileInfo file = files_.fileAt(i);
            const std::optional<patchset::PackMember> member =
                patchset::HasGzipSuffix(file.Save) ? std::nullopt : index.Of(file.Name);
            if (member) {
                byPack_[member->pack].push_back(PackedFile{i, member->offset, member->length});
            } else {
                single.push_back(i);
            }
        }
        for (std::size_t pack = 0; pack < byPack_.size(); ++pack) {
            std::vector<PackedFile>& members = byPack_[pack];
            if (members.empty()) {
                continue;
            }
            std::sort(members.begin(), members.end(),
                      [](const PackedFile& a, const PackedFile& b) { return a.offset < b.offset; });
            jobs_.push_back(Job{Job::Kind::pack, pack});
        }
        for (std::size_t i : single) {
            jobs_.push_back(Job{Job::Kind::file, 0, {}, i});
        }
    }

    bool Next(Job& job) {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return !jobs_.empty() || busy_ == 0 || stopRequested(); });
        if (jobs_.empty() || stopRequested()) {
            return false;
        }
        job = jobs_.front();
        jobs_.pop_front();
        ++busy_;
        return true;
    }

    // Ends a job; `more` are done next (a pack's ranges) or last (files a
    // pack could not bring).
    void Done(std::vector<Job> more) {
        {
            std::lock_guard hold(lock_);
            for (auto job = more.rbegin(); job != more.rend(); ++job) {
                if (job->kind == Job::Kind::range) {
                    jobs_.push_front(*job);
                } else {
                    jobs_.push_back(*job);
                }
            }
            --busy_;
        }
        changed_.notify_all();
    }

    // A pack's ranges, planned with what the link has shown so far; the
    // first is fetched at once.
    std::vector<Job> Plan(std::size_t pack) {
        std::vector<patchset::NeededMember> needed;
        for (const PackedFile& member : byPack_[pack]) {
            needed.push_back({member.offset, member.length});
        }
        const std::vector<patchset::PackRange> ranges =
            patchset::PlanPackRanges(needed, rate_.GapLimit());
        std::vector<Job> more = FetchRange(pack, ranges.front());
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            more.push_back(Job{Job::Kind::range, pack, ranges[i]});
        }
        return more;
    }

    // One range of a pack, as one of the transfers shown under the pack's
    // name; the files it did not put in place, to be fetched on their own.
    std::vector<Job> FetchRange(std::size_t pack, const patchset::PackRange& range) {
        const std::string& name = files_.packs->packs()[pack];
        const std::int64_t uid = addDownload(name, static_cast<std::int64_t>(range.bytes()));
        // The run's bytes to fetch count the range in place of its files' own sizes.
        std::int64_t ownSizes = 0;
        for (std::size_t i = 0; i < range.memberCount; ++i) {
            ownSizes += files_.fileAt(byPack_[pack][range.firstMember + i].index).Size;
        }
        skipBytes(ownSizes - static_cast<std::int64_t>(range.bytes()));
        PackRangeSink sink(files_, byPack_[pack], range, uid);
        fetch::Options options = PacedTransferOptions();
        options.limit = range.bytes();
        options.window = fetch::Window{range.first, range.last, {}};
        sink.StartsAt(range.first);
        const auto started = Clock::now();
        fetch::Fetched fetched = FetchFromHosts(name, sink, options);
        if (fetched.outcome == fetch::Outcome::wholeAnswer && fetched.head.contentLength &&
            *fetched.head.contentLength <= kWholePackFactor * range.bytes()) {
            // A server that ignores ranges: the whole pack, when it costs little more.
            options.window.reset();
            options.limit = kWholePackFactor * range.bytes();
            setExpectedSize(uid, static_cast<std::int64_t>(*fetched.head.contentLength));
            sink.StartsAt(0);
            fetched = FetchFromHosts(name, sink, options);
        }
        releaseDownload(uid);
        if (fetched.outcome == fetch::Outcome::done) {
            rate_.Add(range.bytes(), Clock::now() - started);
        }
        std::vector<Job> more;
        if (fetched.outcome == fetch::Outcome::stopped) {
            logging::Line("Error: stopped");
            addEventNotification("Загрузка прервалась: " + name);
            failed_ += range.memberCount - sink.placed();
            return more;
        }
        const std::vector<std::size_t> left = sink.Unplaced();
        if (fetched.outcome != fetch::Outcome::done) {
            logging::Linef("pack %s, bytes %d-%d: %s; its %d files fetched on their own",
                           {name, range.first, range.last,
                            fetched.error.empty() ? "stopped" : fetched.error, left.size()});
        }
        for (std::size_t index : left) {
            // Fetched on its own: its own size is to fetch again.
            skipBytes(-files_.fileAt(index).Size);
            more.push_back(Job{Job::Kind::file, 0, {}, index});
        }
        return more;
    }

    // One fetch of a pack's bytes, from the run's hosts when it has them; a
    // pause ends it with what the sink took, and the resume goes on from there.
    fetch::Fetched FetchFromHosts(const std::string& name, PackRangeSink& sink,
                                  const fetch::Options& options) {
        std::optional<fetch::HostChoice> choice;
        if (files_.hosts != nullptr) {
            choice.emplace(*files_.hosts, options.limit);
        }
        return FetchPausable(
            [&] {
                return choice ? choice->Fetch(platform::EncodeUrlPath(name), sink, options)
                              : fetch::Fetch(files_.packLink(name), sink, options);
            },
            {});
    }

    const FetchSource& files_;
    const std::function<bool(const FileInfo&)>& fileTask_;
    std::vector<std::vector<PackedFile>> byPack_;
    LinkRate rate_;
    std::atomic<std::size_t> failed_{0};

    // Guards jobs_ and busy_.
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    unsigned busy_ = 0;  // jobs under way, which may bring more
};

}  // namespace

std::size_t RunTransfers(const FetchSource& files, unsigned parallel,
                         const std::function<bool(const FileInfo&)>& fileTask) {
    Transfers transfers(files, fileTask);
    tasks::OnThreads(std::max(parallel, 1u), [&transfers] { transfers.Work(); });
    return transfers.failed();
}

}  // namespace download

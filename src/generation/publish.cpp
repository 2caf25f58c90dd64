// Publishing files as one pipeline of three stages:
//   - cutting: a worker takes the next file and reads it, a large one in
//     content-defined pieces, one of up to a piece's size whole (a small
//     file is copied as it is there);
//   - packing: any worker turns a cut into a gzip member;
//   - writing: every output (a compressed entry, the stream of packs) takes
//     its members in order, from whichever worker settles the one due.
// Every cut ends in `Output::Settle`, once, whatever becomes of it: there its
// member is written or dropped, its bytes leave the budget and, for the end
// of an output, the output is committed or discarded. The bytes between a cut
// and its write are bounded, so memory stays the same whatever the file sizes.
// Files are handed out largest first, only as a worker takes them, so a stop
// spares every file not yet taken. Once every file is in place, the small
// files' copies are cut again in the manifest's order for the packs; the
// output is the same bytes whatever the number of workers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "generation/internal.h"
#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "tasks/tasks.h"

namespace generation {

namespace {

constexpr unsigned kFolderPermissions = 0755;
// What a cut of up to `kMaxPiece` bytes holds until it is written: its raw
// bytes (the file's hashes take them in order) and its member.
constexpr std::uint64_t kCutBudget = 2 * patchset::kMaxPiece;
// Bytes in flight per worker, from the cut to the write: half a large cut's
// keeps every worker busy on the generation bench (10,000 files, 1.2 GiB);
// more only costs memory.
constexpr std::uint64_t kBudgetPerWorker = kCutBudget / 2;

std::filesystem::path WithGzipSuffix(std::filesystem::path path) {
    path += platform::PathFromUtf8(patchset::kGzipSuffix);
    return path;
}

// The folders of the save folder this run made, so that each is made once.
class CreatedFolders {
  public:
    Status Ensure(const std::filesystem::path& file) {
        const std::filesystem::path folder = file.parent_path().lexically_normal();
        std::lock_guard hold(lock_);
        if (made_.contains(folder)) {
            return {};
        }
        if (Status made = platform::MakeFolders(folder, kFolderPermissions); !made) {
            return made;
        }
        made_.insert(folder);
        return {};
    }

  private:
    // Guards made_, held while a folder is tested, made and added.
    std::mutex lock_;
    std::set<std::filesystem::path> made_;
};

// The size of the client file at `source`, or why it can't be published.
Result<std::uintmax_t> SourceSize(const std::filesystem::path& source) {
    const Result<platform::PathState> state = platform::Examine(source);
    std::string why;
    if (!state) {
        why = state.error();
    } else if (!state->exists) {
        why = std::make_error_code(std::errc::no_such_file_or_directory).message();
    } else if (state->folder) {
        why = std::make_error_code(std::errc::is_a_directory).message();
    } else {
        return state->size;
    }
    return Result<std::uintmax_t>::Error("open " + platform::Utf8(source) + ": " + why);
}

// The whole of a file of at most `limit` bytes, `expected` as listed.
Result<std::string> ReadWhole(const std::filesystem::path& source, std::uint64_t expected,
                              std::uint64_t limit) {
    Result<platform::InputFile> file = platform::InputFile::Open(platform::SystemPath(source));
    if (!file) {
        return Result<std::string>::Error("open " + platform::Utf8(source) + ": " + file.error());
    }
    // One byte more than expected tells a file that grew.
    std::string bytes(static_cast<std::size_t>(std::min(expected, limit)) + 1, '\0');
    std::size_t held = 0;
    for (;;) {
        Result<std::size_t> read = file->Read(bytes.data() + held, bytes.size() - held);
        if (!read) {
            return Result<std::string>::Error("read " + platform::Utf8(source) + ": " +
                                              read.error());
        }
        held += *read;
        if (*read == 0 || held > limit) {
            break;
        }
        if (held == bytes.size()) {
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * held, limit + 1)));
        }
    }
    if (held > limit) {
        return Result<std::string>::Error("read " + platform::Utf8(source) +
                                          ": the file changed while it was read");
    }
    bytes.resize(held);
    return bytes;
}

// What reaches an output: a member in its place in the output's order.
struct Member {
    enum class Kind {
        bytes,  // a member to write
        skip,   // nothing to write: a cut that failed (`status` says why)
        end,    // the output has every member; `status` is the cutting's outcome
    };
    Kind kind = Kind::bytes;
    std::string raw = {};  // a compressed entry's bytes, for its hashes
    std::string packed = {};
    patchset::PieceHash hash = {};
    Status status = {};
    // A small file's row in the result, told its place once its pack is whole.
    std::size_t row = 0;
    // The budget bytes to give back once the member is settled.
    std::uint64_t budget = 0;

    static Member Skip() { return Member{Kind::skip}; }
    static Member End(Status cutting = {}, std::uint64_t budget = 0) {
        Member end{Kind::end};
        end.status = std::move(cutting);
        end.budget = budget;
        return end;
    }
};

class Publisher;

// One published file, or the stream of packs, written in member order.
class Output {
  public:
    explicit Output(Publisher& publisher) : publisher_(publisher) {}
    virtual ~Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Settles member `number` of this output. Whoever settles the member due
    // writes it, and every member due after it, without holding the lock;
    // meanwhile the others only leave theirs.
    void Settle(std::size_t number, Member member);

  protected:
    // Called for each member in order, one at a time.
    virtual void Take(Member& member) = 0;
    Publisher& publisher_;

  private:
    // Guards ready_, next_ and writing_.
    std::mutex lock_;
    std::map<std::size_t, Member> ready_;
    std::size_t next_ = 0;
    bool writing_ = false;
};

// A compressed entry: one member for a file of up to `kMaxPiece` bytes, a
// member per piece for a larger one; the file's hashes taken in order.
class FileOutput : public Output {
  public:
    FileOutput(Publisher& publisher, std::filesystem::path rel, bool inPieces,
               patchset::ReplacementFile file)
        : Output(publisher), rel_(std::move(rel)), inPieces_(inPieces), file_(std::move(file)) {}

  protected:
    void Take(Member& member) override;

  private:
    void Finish();

    const std::filesystem::path rel_;
    const bool inPieces_;
    std::optional<patchset::ReplacementFile> file_;
    Status health_;
    std::uint64_t bytesIn_ = 0, bytesOut_ = 0;
    patchset::FileHasher hasher_;
    platform::Digest sha256_{platform::DigestKind::sha256};
    std::vector<patchset::Piece> pieces_;
};

// The packs: the small files' members in order, a new pack once the one
// being written holds `kPackTarget` bytes. A pack that can't be written
// leaves its files unpacked (and every later one: the per-file copies serve).
class PackStream : public Output {
  public:
    PackStream(Publisher& publisher, std::filesystem::path saveFolder)
        : Output(publisher), saveFolder_(std::move(saveFolder)) {}

  protected:
    void Take(Member& member) override;

  private:
    void Close();

    const std::filesystem::path saveFolder_;
    Status health_;
    std::optional<patchset::ReplacementFile> pack_;
    std::uint32_t number_ = 0;
    std::uint64_t offset_ = 0;
    // The rows of the pack being written, told their places once it is whole.
    std::vector<std::pair<std::size_t, patchset::PackMember>> waiting_;
};

// A file read for the packers, or a part of one.
struct Cut {
    enum class Kind { small, whole, piece };
    Kind kind = Kind::piece;
    // The output it goes to (small: the packs); it lives while cuts and
    // members for it do.
    std::shared_ptr<Output> output;
    std::size_t number = 0;  // in the output's order
    std::string raw;
    std::uint64_t budget = 0;
    // small: the row of the file in the result
    std::size_t row = 0;
};

class Publisher {
  public:
    Publisher(const Job& job, std::vector<FoundFile> files, unsigned workers, const Hooks& hooks)
        : job_(job),
          hooks_(hooks),
          files_(std::move(files)),
          limit_(workers * kBudgetPerWorker),
          packs_(std::make_shared<PackStream>(*this, job.saveFolder)) {
        // One row per file, made room for at once: growing would copy them all.
        result_.rows.reserve(files_.size());
        // Largest first, so that no big file is left to run alone at the end
        // (and files of one folder are seldom made at the same moment).
        std::stable_sort(files_.begin(), files_.end(),
                         [](const FoundFile& a, const FoundFile& b) { return a.size > b.size; });
    }

    void Work() {
        // The worker's own compressor, its tables kept from one cut to the next.
        patchset::GzipPacker packer;
        std::unique_lock hold(lock_);
        for (;;) {
            if (!queue_.empty()) {
                Cut cut = std::move(queue_.front());
                queue_.pop_front();
                hold.unlock();
                Pack(cut, packer);
                hold.lock();
            } else if (next_ < files_.size() && !Stopped() && inFlight_ < limit_) {
                // Moved out: a file's name is kept in its row from now on.
                FoundFile file = std::move(files_[next_++]);
                ++cuttingFiles_;
                hold.unlock();
                CutFile(file, packer);
                hold.lock();
                --cuttingFiles_;
                changed_.notify_all();
            } else if (PacksMayStart() && packsTaken_ < packOrder_.size() && inFlight_ < limit_) {
                // Every small file's copy is in place: its member, from there,
                // in the manifest's order. A member never waits for room, so
                // the one the packs need next always comes.
                const std::size_t number = packsTaken_++;
                ++cuttingPacks_;
                hold.unlock();
                CutPackMember(number, packOrder_[number]);
                hold.lock();
                --cuttingPacks_;
                changed_.notify_all();
            } else if (cuttingFiles_ == 0 && cuttingPacks_ == 0 &&
                       (Stopped() || (PacksMayStart() && packsTaken_ == packOrder_.size()))) {
                return;
            } else {
                changed_.wait(hold);
            }
        }
    }

    PublishResult Finish() {
        // Every member of the packs is settled by now: this ends the last pack.
        packs_->Settle(packsTaken_, Member::End());
        return std::move(result_);
    }

    // For the outputs.
    void Failed(const std::filesystem::path& rel, const std::string& error) {
        FailedFile failed{RowName(rel, false), error};
        {
            std::lock_guard hold(resultLock_);
            result_.failed.push_back(failed);
        }
        if (job_.counters != nullptr) {
            ++job_.counters->filesFailed;
        }
        if (hooks_.fileFailed) {
            hooks_.fileFailed(failed);
        }
    }

    void Published(Client row, std::uint64_t bytesIn, std::uint64_t bytesOut) {
        std::int64_t count = 0;
        {
            std::lock_guard hold(resultLock_);
            result_.bytesIn += bytesIn;
            result_.bytesOut += bytesOut;
            result_.rows.push_back(row);
            count = static_cast<std::int64_t>(result_.rows.size());
        }
        if (job_.counters != nullptr) {
            ++job_.counters->filesPublished;
        }
        if (hooks_.filePublished) {
            hooks_.filePublished(row, count);
        }
    }

    // The places of a pack's files, once the pack is whole.
    void Packed(const std::vector<std::pair<std::size_t, patchset::PackMember>>& places) {
        std::lock_guard hold(resultLock_);
        for (const auto& [row, place] : places) {
            result_.rows[row].Pack = place;
        }
        ++result_.packs;
    }

    void Written(std::uint64_t bytesIn, std::uint64_t bytesOut) {
        if (job_.counters != nullptr) {
            job_.counters->bytesIn += bytesIn;
            job_.counters->bytesOut += bytesOut;
        }
    }

    void PackWritten(std::uint64_t bytes) {
        std::lock_guard hold(resultLock_);
        result_.packBytes += bytes;
    }

    void PackFailed(const Status& error) {
        std::lock_guard hold(resultLock_);
        if (result_.packError) {
            result_.packError = error;
        }
    }

    void Release(std::uint64_t budget) {
        if (budget == 0) {
            return;
        }
        {
            std::lock_guard hold(lock_);
            inFlight_ -= budget;
        }
        changed_.notify_all();
    }

    CreatedFolders& folders() { return folders_; }
    const Job& job() const { return job_; }

  private:
    bool Stopped() const { return job_.stop != nullptr && job_.stop->load(); }

    void Submit(Cut cut) {
        {
            std::lock_guard hold(lock_);
            queue_.push_back(std::move(cut));
        }
        changed_.notify_one();
    }

    // Waits for room for `bytes` more in flight, packing what is queued meanwhile.
    void Reserve(std::uint64_t bytes, patchset::GzipPacker& packer) {
        std::unique_lock hold(lock_);
        while (inFlight_ > 0 && inFlight_ + bytes > limit_) {
            if (queue_.empty()) {
                changed_.wait(hold);
                continue;
            }
            Cut cut = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            Pack(cut, packer);
            hold.lock();
        }
        inFlight_ += bytes;
    }

    // Once every file is taken and cut (`lock_` held), the small files'
    // rows in the manifest's order, made once: the order of the packs.
    bool PacksMayStart() {
        if (next_ < files_.size() || cuttingFiles_ > 0 || Stopped()) {
            return false;
        }
        if (!packOrderMade_) {
            packOrderMade_ = true;
            std::lock_guard rows(resultLock_);
            for (std::size_t i = 0; i < result_.rows.size(); ++i) {
                if (!patchset::HasGzipSuffix(result_.rows[i].File)) {
                    packOrder_.push_back(i);
                }
            }
            std::sort(packOrder_.begin(), packOrder_.end(), [&](std::size_t a, std::size_t b) {
                return result_.rows[a].File < result_.rows[b].File;
            });
        }
        return true;
    }

    // The cutting stage for member `number` of the packs: the published copy
    // of the row `row`, when it still has the row's bytes.
    void CutPackMember(std::size_t number, std::size_t row) {
        std::string file, hash;
        std::uint64_t size = 0;
        {
            std::lock_guard rows(resultLock_);
            file = result_.rows[row].File;
            hash = result_.rows[row].Hash;
            size = static_cast<std::uint64_t>(result_.rows[row].Size);
        }
        Result<std::string> bytes = ReadWhole(job_.saveFolder / platform::PathFromUtf8(file), size,
                                              patchset::kVerbatimLimit);
        if (!bytes || patchset::HashText(*bytes) != hash) {
            packs_->Settle(number, Member::Skip());
            return;
        }
        const std::uint64_t budget = 2 * std::max<std::uint64_t>(bytes->size(), 1);
        {
            std::lock_guard hold(lock_);
            inFlight_ += budget;
        }
        Submit(Cut{Cut::Kind::small, packs_, number, std::move(*bytes), budget, row});
    }

    // The cutting stage for one file: a small one copied as it is, one of up
    // to `kMaxPiece` bytes whole, a larger one piece by piece.
    void CutFile(const FoundFile& found, patchset::GzipPacker& packer) {
        const std::filesystem::path rel = platform::PathFromUtf8(found.rel);
        const std::filesystem::path source = job_.clientFolder / rel;
        const std::filesystem::path target = job_.saveFolder / rel;
        std::string error;
        std::uintmax_t size = 0;
        if (patchset::HasGzipSuffix(platform::Utf8(rel.filename()))) {
            error = "skip " + platform::Utf8(source) +
                    ": a name ending with \".gzip\" marks a compressed entry";
        } else if (patchset::BelowPackName(found.rel)) {
            error = "skip " + platform::Utf8(source) + ": its folder is the name of a pack";
        } else if (const Result<std::uintmax_t> sized = SourceSize(source); !sized) {
            error = sized.error();
        } else {
            size = *sized;
            if (Status folder = folders_.Ensure(target); !folder && hooks_.folderError) {
                // A missing folder makes the target fail below.
                hooks_.folderError(folder.error());
            }
        }
        if (error.empty() && size <= patchset::kVerbatimLimit) {
            Result<patchset::CopyTotals> copied =
                patchset::CopyFile(platform::SystemPath(source), platform::SystemPath(target));
            if (copied) {
                Written(copied->bytesIn, copied->bytesOut);
                Published(Client{RowName(rel, false), static_cast<std::int64_t>(copied->bytesIn),
                                 std::move(copied->hash), std::move(copied->sha256)},
                          copied->bytesIn, copied->bytesOut);
                return;
            }
            error = copied.error();
        }
        if (!error.empty()) {
            Failed(rel, error);
            return;
        }
        if (size > patchset::kMaxPiece) {
            CutPieces(rel, source, WithGzipSuffix(target), size, packer);
            return;
        }
        Result<patchset::ReplacementFile> file =
            patchset::ReplacementFile::Create(platform::SystemPath(WithGzipSuffix(target)));
        if (!file) {
            Failed(rel, file.error());
            return;
        }
        auto output = std::make_shared<FileOutput>(*this, rel, false, std::move(*file));
        // Its raw bytes and its member, held until written.
        const std::uint64_t budget = 2 * size;
        Reserve(budget, packer);
        Result<std::string> bytes = ReadWhole(source, size, patchset::kMaxPiece);
        if (!bytes) {
            output->Settle(0, Member::End(Status::Error(bytes.error()), budget));
            return;
        }
        Submit(Cut{Cut::Kind::whole, output, 0, std::move(*bytes), budget});
        output->Settle(1, Member::End());
    }

    void CutPieces(const std::filesystem::path& rel, const std::filesystem::path& source,
                   const std::filesystem::path& target, std::uintmax_t size,
                   patchset::GzipPacker& packer) {
        Result<patchset::PieceSplitter> splitter =
            patchset::PieceSplitter::Open(platform::SystemPath(source));
        if (!splitter) {
            Failed(rel, "open " + platform::Utf8(source) + ": " + splitter.error());
            return;
        }
        Result<patchset::ReplacementFile> file =
            patchset::ReplacementFile::Create(platform::SystemPath(target));
        if (!file) {
            Failed(rel, file.error());
            return;
        }
        auto output = std::make_shared<FileOutput>(*this, rel, true, std::move(*file));
        std::uint64_t read = 0;
        for (std::size_t number = 0;; ++number) {
            // Room for the next piece, whatever its length.
            Reserve(kCutBudget, packer);
            Result<std::string_view> piece = splitter->Next();
            if (piece && !piece->empty()) {
                read += piece->size();
                Submit(Cut{Cut::Kind::piece, output, number, std::string(*piece), kCutBudget});
                continue;
            }
            Status cutting;
            if (!piece) {
                cutting = Status::Error("read " + platform::Utf8(rel) + ": " + piece.error());
            } else if (read != size) {
                cutting = Status::Error("read " + platform::Utf8(rel) +
                                        ": the file changed while it was read");
            }
            output->Settle(number, Member::End(cutting, kCutBudget));
            return;
        }
    }

    // The packing stage for one cut.
    void Pack(Cut& cut, patchset::GzipPacker& packer) {
        Member member;
        member.budget = cut.budget;
        if (cut.kind == Cut::Kind::small) {
            member.row = cut.row;
            if (!packer.Pack(cut.raw, member.packed)) {
                member.kind = Member::Kind::skip;
            }
            // It may wait a while for the members before it, and the packer
            // leaves it the room of its bound: a member of text would hold
            // several times its bytes until written.
            member.packed.shrink_to_fit();
        } else {
            if (cut.kind == Cut::Kind::piece) {
                member.hash = patchset::HashPiece(cut.raw);
            }
            if (Status packed = packer.Pack(cut.raw, member.packed); !packed) {
                member.kind = Member::Kind::skip;
                member.status = packed;
            }
            member.raw = std::move(cut.raw);
        }
        cut.output->Settle(cut.number, std::move(member));
    }

    const Job& job_;
    const Hooks& hooks_;
    CreatedFolders folders_;

    // Guards everything below up to the packs.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<FoundFile> files_;
    std::size_t next_ = 0;
    unsigned cuttingFiles_ = 0;  // workers cutting a file
    // The packs' members: the small files' rows in the manifest's order, once
    // every file is in place; how many were taken.
    bool packOrderMade_ = false;
    std::vector<std::size_t> packOrder_;
    std::size_t packsTaken_ = 0;
    unsigned cuttingPacks_ = 0;  // workers cutting a member of the packs
    std::deque<Cut> queue_;      // cuts waiting for a packer
    const std::uint64_t limit_;
    std::uint64_t inFlight_ = 0;  // budget bytes from cut to settled

    const std::shared_ptr<PackStream> packs_;

    // Guards result_.
    std::mutex resultLock_;
    PublishResult result_;
};

void Output::Settle(std::size_t number, Member member) {
    std::unique_lock hold(lock_);
    ready_.emplace(number, std::move(member));
    if (writing_) {
        return;
    }
    writing_ = true;
    for (auto due = ready_.find(next_); due != ready_.end(); due = ready_.find(next_)) {
        Member taken = std::move(due->second);
        ready_.erase(due);
        ++next_;
        hold.unlock();
        Take(taken);
        publisher_.Release(taken.budget);
        hold.lock();
    }
    writing_ = false;
}

void FileOutput::Take(Member& member) {
    switch (member.kind) {
        case Member::Kind::bytes:
            if (health_) {
                hasher_.Update(member.raw);
                sha256_.Update(member.raw);
                health_ = file_->Write(member.packed);
                publisher_.Written(member.raw.size(), member.packed.size());
                if (inPieces_) {
                    pieces_.push_back(patchset::Piece{bytesIn_, member.raw.size(), bytesOut_,
                                                      member.packed.size(), member.hash});
                }
                bytesIn_ += member.raw.size();
                bytesOut_ += member.packed.size();
            }
            return;
        case Member::Kind::skip:
            if (health_) {
                health_ = member.status;
            }
            return;
        case Member::Kind::end:
            if (health_) {
                health_ = member.status;
            }
            Finish();
            return;
    }
}

void FileOutput::Finish() {
    Status outcome = health_;
    if (outcome) {
        outcome = file_->Commit();
    }
    file_.reset();
    if (!outcome) {
        publisher_.Failed(rel_, outcome.error());
        return;
    }
    Client row{RowName(rel_, true), static_cast<std::int64_t>(bytesIn_), hasher_.Text(),
               sha256_.FinishHex()};
    row.Pieces = std::move(pieces_);
    publisher_.Published(std::move(row), bytesIn_, bytesOut_);
}

void PackStream::Take(Member& member) {
    if (member.kind == Member::Kind::end) {
        Close();
        return;
    }
    if (member.kind == Member::Kind::skip) {
        return;
    }
    if (health_ && !pack_) {
        const std::filesystem::path path =
            saveFolder_ / platform::PathFromUtf8(patchset::PackName(number_));
        if (health_ = publisher_.folders().Ensure(path); health_) {
            Result<patchset::ReplacementFile> file =
                patchset::ReplacementFile::Create(platform::SystemPath(path));
            if (file) {
                pack_.emplace(std::move(*file));
            } else {
                health_ = file.status();
            }
        }
    }
    if (health_) {
        health_ = pack_->Write(member.packed);
    }
    if (!health_) {
        publisher_.PackFailed(health_);
        pack_.reset();
        waiting_.clear();
        return;
    }
    publisher_.Written(0, member.packed.size());
    publisher_.PackWritten(member.packed.size());
    waiting_.emplace_back(member.row, patchset::PackMember{number_, offset_, member.packed.size()});
    offset_ += member.packed.size();
    if (offset_ >= patchset::kPackTarget) {
        Close();
    }
}

void PackStream::Close() {
    if (!pack_) {
        return;
    }
    health_ = pack_->Commit();
    pack_.reset();
    if (!health_) {
        publisher_.PackFailed(health_);
    } else {
        publisher_.Packed(waiting_);
        ++number_;
        offset_ = 0;
    }
    waiting_.clear();
}

}  // namespace

std::string RowName(const std::filesystem::path& rel, bool compressed) {
    std::string name = platform::Utf8(
        std::filesystem::path(rel.generic_string<std::filesystem::path::value_type>()));
    if (compressed) {
        name += patchset::kGzipSuffix;
    }
    return name;
}

PublishResult PublishFiles(const Job& job, std::vector<FoundFile> files, unsigned workers,
                           const Hooks& hooks) {
    workers = std::max(1u, workers);
    Publisher publisher(job, std::move(files), workers, hooks);
    tasks::OnThreads(workers, [&publisher] { publisher.Work(); });
    return publisher.Finish();
}

}  // namespace generation

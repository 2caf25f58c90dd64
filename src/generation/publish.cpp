// Publishing files on a pool of workers. Files are handed out largest first,
// each to one worker, only when a worker is free, so a stop spares every file
// not yet handed out. A large file is cut into content-defined pieces that
// any worker may compress, each as a gzip member of its own; the members are
// written in order, and the file hashed in order, by whichever worker finishes
// the next piece due. The piece buffers in flight are limited, so memory stays
// bounded whatever the file sizes.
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
#include "platform/paths.h"
#include "tasks/tasks.h"

namespace generation {

namespace {

// Piece buffers (raw and packed) per worker that may be in flight.
constexpr unsigned kPieceBuffersPerWorker = 2;
constexpr unsigned kFolderPermissions = 0755;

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

// A large file while its pieces are cut, compressed and written. Pieces are
// cut in file order by whichever worker holds the read lock; each is then
// compressed on its own, and written (with the file's hashes) in order.
struct PiecedFile {
    std::filesystem::path rel;
    std::uintmax_t size = 0;

    // Guards splitter and readBytes; taken before `lock` when both are held.
    std::mutex readLock;
    std::optional<patchset::PieceSplitter> splitter;
    std::uint64_t readBytes = 0;

    // Guards hashed and the file's hashes, which take the pieces in the
    // order they were cut, each by the worker that cut it, while the next
    // piece is being cut: the two halves of the work that can't be shared
    // run side by side.
    std::mutex hashLock;
    std::condition_variable hashTurn;
    std::size_t hashed = 0;  // pieces hashed so far
    patchset::FileHasher hasher;
    platform::Digest sha256{platform::DigestKind::sha256};
    // Set under the read lock once no piece is left to cut (the end, or a
    // failure); the scheduler reads it too.
    std::atomic<bool> exhausted{false};

    // Guards everything below.
    std::mutex lock;
    std::size_t taken = 0;  // pieces cut so far
    // A piece's member waiting for its turn; its raw bytes are gone by then.
    struct Packed {
        std::size_t length = 0;
        std::string packed;
        patchset::PieceHash hash;
    };
    std::map<std::size_t, Packed> ready;
    std::size_t nextToWrite = 0;
    std::size_t settled = 0;  // written or dropped
    bool writing = false;
    bool finalised = false;
    Status health;  // the first error; success while there is none
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::vector<patchset::Piece> pieces;
    // Written only by the worker that holds `writing`, and by the last to settle.
    std::optional<patchset::ReplacementFile> output;
};

struct Unit {
    enum class Kind { none, file, piece } kind = Kind::none;
    FoundFile file;
    std::shared_ptr<PiecedFile> pieced;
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

class Publisher {
  public:
    Publisher(const Job& job, std::vector<FoundFile> files, unsigned workers, const Hooks& hooks)
        : job_(job),
          hooks_(hooks),
          files_(std::move(files)),
          freeBuffers_(workers * kPieceBuffersPerWorker) {
        // One row per file, made room for at once: growing would copy them all.
        result_.rows.reserve(files_.size());
        // Largest first, so that no big file is left to run alone at the end.
        std::stable_sort(files_.begin(), files_.end(),
                         [](const FoundFile& a, const FoundFile& b) { return a.size > b.size; });
    }

    void Work() {
        // The worker's own compressor, its tables kept from one file or piece to the next.
        patchset::GzipPacker packer;
        for (Unit unit = Next(); unit.kind != Unit::Kind::none; unit = Next()) {
            if (unit.kind == Unit::Kind::file) {
                PublishFile(unit.file, packer);
            } else {
                PublishPiece(unit.pieced, packer);
            }
        }
    }

    PublishResult Take() { return std::move(result_); }

  private:
    bool Stopped() const { return job_.stop != nullptr && job_.stop->load(); }

    Unit Next() {
        std::unique_lock hold(scheduleLock_);
        while (true) {
            // Pieces of files already handed out come first: they finish what was started.
            while (!splitting_.empty() && splitting_.front()->exhausted.load()) {
                splitting_.pop_front();
            }
            if (!splitting_.empty()) {
                if (freeBuffers_ > 0) {
                    --freeBuffers_;
                    return Unit{Unit::Kind::piece, {}, splitting_.front()};
                }
            } else if (next_ < files_.size() && !Stopped()) {
                ++opening_;
                // Moved out: a file's name is kept in its row from now on.
                return Unit{Unit::Kind::file, std::move(files_[next_++]), nullptr};
            } else if (opening_ == 0) {
                return Unit{};
            }
            // A buffer comes free as pieces are written; a file being opened may bring pieces.
            changed_.wait(hold);
        }
    }

    void Opened(std::shared_ptr<PiecedFile> pieced) {
        {
            std::lock_guard hold(scheduleLock_);
            --opening_;
            if (pieced) {
                splitting_.push_back(std::move(pieced));
            }
        }
        changed_.notify_all();
    }

    void ReleaseBuffers(std::size_t count) {
        if (count == 0) {
            return;
        }
        {
            std::lock_guard hold(scheduleLock_);
            freeBuffers_ += count;
        }
        changed_.notify_all();
    }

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

    // compressFile: a verbatim copy, one gzip stream, or pieces for the pool.
    void PublishFile(const FoundFile& found, patchset::GzipPacker& packer) {
        std::shared_ptr<PiecedFile> pieced;
        std::string error;
        std::optional<patchset::CopyTotals> done;
        bool compressed = false;
        const std::filesystem::path rel = platform::PathFromUtf8(found.rel);
        const std::filesystem::path source = job_.clientFolder / rel;
        const std::filesystem::path target = job_.saveFolder / rel;
        if (patchset::HasGzipSuffix(platform::Utf8(rel.filename()))) {
            error = "skip " + platform::Utf8(source) +
                    ": a name ending with \".gzip\" marks a compressed entry";
        } else if (const Result<std::uintmax_t> sized = SourceSize(source); !sized) {
            error = sized.error();
        } else {
            const std::uintmax_t size = *sized;
            if (Status folder = folders_.Ensure(target); !folder && hooks_.folderError) {
                // A missing folder makes the target fail below.
                hooks_.folderError(folder.error());
            }
            compressed = size > patchset::kVerbatimLimit;
            if (size > patchset::kMaxPiece) {
                pieced = StartPieced(rel, source, WithGzipSuffix(target), size, error);
            } else {
                const std::filesystem::path from = platform::SystemPath(source);
                Result<patchset::CopyTotals> copied =
                    compressed
                        ? patchset::GzipFile(from, platform::SystemPath(WithGzipSuffix(target)), {},
                                             &packer)
                        : patchset::CopyFile(from, platform::SystemPath(target));
                if (copied) {
                    done = std::move(*copied);
                } else {
                    error = copied.error();
                }
            }
        }
        const bool failed = !done && !pieced;
        Opened(std::move(pieced));
        if (failed) {
            Failed(rel, error);
        } else if (done) {
            if (job_.counters != nullptr) {
                job_.counters->bytesIn += done->bytesIn;
                job_.counters->bytesOut += done->bytesOut;
            }
            Published(Client{RowName(rel, compressed), static_cast<std::int64_t>(done->bytesIn),
                             done->hash, done->sha256},
                      done->bytesIn, done->bytesOut);
        }
    }

    std::shared_ptr<PiecedFile> StartPieced(const std::filesystem::path& rel,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& target,
                                            std::uintmax_t size, std::string& error) {
        Result<patchset::PieceSplitter> splitter =
            patchset::PieceSplitter::Open(platform::SystemPath(source));
        if (!splitter) {
            error = "open " + platform::Utf8(source) + ": " + splitter.error();
            return nullptr;
        }
        Result<patchset::ReplacementFile> output =
            patchset::ReplacementFile::Create(platform::SystemPath(target));
        if (!output) {
            error = output.error();
            return nullptr;
        }
        auto pieced = std::make_shared<PiecedFile>();
        pieced->rel = rel;
        pieced->size = size;
        pieced->splitter.emplace(std::move(*splitter));
        pieced->output.emplace(std::move(*output));
        return pieced;
    }

    // Cuts the file's next piece, if one is left: its number and bytes. Sets
    // `exhausted` at the end, and on a failure (kept in `failure`).
    static bool CutPiece(PiecedFile& file, std::size_t& number, std::string& raw, Status& failure) {
        std::lock_guard read(file.readLock);
        if (file.exhausted.load()) {
            return false;
        }
        bool healthy = false;
        {
            std::lock_guard hold(file.lock);
            healthy = file.health.ok();
        }
        Result<std::string_view> piece =
            healthy ? file.splitter->Next() : Result<std::string_view>(std::string_view());
        if (piece && !piece->empty()) {
            raw.assign(*piece);
            file.readBytes += raw.size();
            std::lock_guard hold(file.lock);
            number = file.taken++;
            return true;
        }
        if (!piece) {
            failure = Status::Error("read " + platform::Utf8(file.rel) + ": " + piece.error());
        } else if (healthy && file.readBytes != file.size) {
            failure = Status::Error("read " + platform::Utf8(file.rel) +
                                    ": the file changed while it was read");
        }
        file.splitter.reset();
        file.exhausted = true;
        return false;
    }

    // Feeds piece `number` to the file's hashes once every piece before it is in.
    static void HashInTurn(PiecedFile& file, std::size_t number, std::string_view raw) {
        {
            std::unique_lock turn(file.hashLock);
            file.hashTurn.wait(turn, [&] { return file.hashed == number; });
            file.hasher.Update(raw);
            file.sha256.Update(raw);
            ++file.hashed;
        }
        file.hashTurn.notify_all();
    }

    // Writes whatever pieces are due, one writer at a time, without holding the
    // lock while writing; `hold` holds the file's lock on entry and on return.
    void WriteDue(PiecedFile& file, std::unique_lock<std::mutex>& hold) {
        while (!file.writing && file.health && !file.ready.empty() &&
               file.ready.begin()->first == file.nextToWrite) {
            PiecedFile::Packed due = std::move(file.ready.begin()->second);
            file.ready.erase(file.ready.begin());
            file.writing = true;
            hold.unlock();
            Status written = file.output->Write(due.packed);
            if (job_.counters != nullptr) {
                job_.counters->bytesIn += due.length;
                job_.counters->bytesOut += due.packed.size();
            }
            ReleaseBuffers(1);
            hold.lock();
            file.writing = false;
            file.pieces.push_back(patchset::Piece{file.bytesIn, due.length, file.bytesOut,
                                                  due.packed.size(), due.hash});
            file.bytesIn += due.length;
            file.bytesOut += due.packed.size();
            ++file.nextToWrite;
            ++file.settled;
            if (!written && file.health) {
                file.health = written;
            }
        }
    }

    void PublishPiece(const std::shared_ptr<PiecedFile>& file, patchset::GzipPacker& packer) {
        std::size_t number = 0;
        std::string raw;
        PiecedFile::Packed packed;
        Status work;
        const bool cut = CutPiece(*file, number, raw, work);
        if (cut) {
            HashInTurn(*file, number, raw);
            packed.hash = patchset::HashPiece(raw);
            work = packer.Pack(raw, packed.packed);
            packed.length = raw.size();
            std::string().swap(raw);  // not held while this worker writes what is due
        }

        std::unique_lock hold(file->lock);
        // A unit that found no piece left gives its buffer back at once.
        std::size_t dropped = cut ? 0 : 1;
        if (!work && file->health) {
            file->health = work;
        }
        if (cut && !file->health) {
            ++dropped;
            ++file->settled;
        } else if (cut) {
            file->ready.emplace(number, std::move(packed));
        }
        WriteDue(*file, hold);
        if (!file->health) {
            dropped += file->ready.size();
            file->settled += file->ready.size();
            file->ready.clear();
        }
        const bool last =
            file->exhausted.load() && file->settled == file->taken && !file->finalised;
        if (last) {
            file->finalised = true;
        }
        hold.unlock();
        ReleaseBuffers(dropped);
        if (last) {
            Finish(*file);
        }
    }

    void Finish(PiecedFile& file) {
        Status outcome = file.health;
        if (outcome) {
            outcome = file.output->Commit();
        }
        file.output.reset();
        if (!outcome) {
            Failed(file.rel, outcome.error());
            return;
        }
        Client row{RowName(file.rel, true), static_cast<std::int64_t>(file.size),
                   file.hasher.Text(), file.sha256.FinishHex()};
        row.Pieces = std::move(file.pieces);
        Published(std::move(row), file.size, file.bytesOut);
    }

    const Job& job_;
    const Hooks& hooks_;
    CreatedFolders folders_;

    // Guards files_, next_, splitting_, opening_ and freeBuffers_.
    std::mutex scheduleLock_;
    std::condition_variable changed_;
    std::vector<FoundFile> files_;
    std::size_t next_ = 0;
    std::deque<std::shared_ptr<PiecedFile>> splitting_;
    unsigned opening_ = 0;
    std::size_t freeBuffers_;

    // Guards result_.
    std::mutex resultLock_;
    PublishResult result_;
};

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
    return publisher.Take();
}

}  // namespace generation

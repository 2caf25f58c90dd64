// Publishing files on a pool of workers. Files are handed out largest first,
// each to one worker, only when a worker is free, so a stop spares every file
// not yet handed out. A large file is split into chunks of 1 MiB that any
// worker may compress, each as a gzip member of its own; the members are
// written in order, and the file hashed in order, by whichever worker finishes
// the next chunk due. The chunk buffers in flight are limited, so memory stays
// bounded whatever the file sizes.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "generation/internal.h"
#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace generation {

namespace {

// Input bytes per gzip member of a large file; files up to this size are one
// member, written as a stream.
constexpr std::uintmax_t kChunkSize = 1 << 20;
// Chunk buffers (raw and packed) per worker that may be in flight.
constexpr unsigned kChunkBuffersPerWorker = 2;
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

// A large file while its chunks are compressed and written.
struct ChunkedFile {
    std::filesystem::path rel;
    std::filesystem::path source;
    std::uintmax_t size = 0;
    std::size_t chunks = 0;
    // Handed out so far; under the run's schedule lock.
    std::size_t handedOut = 0;

    // Guards everything below.
    std::mutex lock;
    std::map<std::size_t, std::pair<std::string, std::string>> ready;  // chunk -> raw, packed
    std::size_t nextToWrite = 0;
    std::size_t settled = 0;  // written or dropped
    bool writing = false;
    bool finalised = false;
    Status health;  // the first error; success while there is none
    std::uint64_t bytesOut = 0;
    // Written only by the worker that holds `writing`, and by the last to settle.
    std::optional<patchset::ReplacementFile> output;
    patchset::FileHasher hasher;
    platform::Digest sha256{platform::DigestKind::sha256};
};

struct Unit {
    enum class Kind { none, file, chunk } kind = Kind::none;
    FoundFile file;
    std::shared_ptr<ChunkedFile> chunked;
    std::size_t chunk = 0;
};

Status ReadRange(const std::filesystem::path& path, std::uintmax_t offset, std::size_t length,
                 std::string& out) {
    std::ifstream in(platform::SystemPath(path), std::ios::binary);
    if (!in) {
        return Status::Error("open " + platform::Utf8(path) + ": cannot open the file");
    }
    out.resize(length);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(length));
    if (static_cast<std::size_t>(in.gcount()) != length) {
        return Status::Error("read " + platform::Utf8(path) +
                             ": the file changed while it was read");
    }
    return {};
}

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

Status PackMember(std::string_view raw, std::string& packed) {
    patchset::GzipWriter writer;
    packed.clear();
    const patchset::ByteSink append = [&](std::string_view bytes) {
        packed.append(bytes);
        return Status();
    };
    if (Status written = writer.Write(raw, append); !written) {
        return written;
    }
    return writer.Finish(append);
}

class Publisher {
  public:
    Publisher(const Job& job, std::vector<FoundFile> files, unsigned workers, const Hooks& hooks)
        : job_(job),
          hooks_(hooks),
          files_(std::move(files)),
          freeBuffers_(workers * kChunkBuffersPerWorker) {
        // Largest first, so that no big file is left to run alone at the end.
        std::stable_sort(files_.begin(), files_.end(),
                         [](const FoundFile& a, const FoundFile& b) { return a.size > b.size; });
    }

    void Work() {
        for (Unit unit = Next(); unit.kind != Unit::Kind::none; unit = Next()) {
            if (unit.kind == Unit::Kind::file) {
                PublishFile(unit.file);
            } else {
                CompressChunk(unit.chunked, unit.chunk);
            }
        }
    }

    PublishResult Take() { return std::move(result_); }

  private:
    bool Stopped() const { return job_.stop != nullptr && job_.stop->load(); }

    Unit Next() {
        std::unique_lock hold(scheduleLock_);
        while (true) {
            // Chunks of files already handed out come first: they finish what was started.
            while (!splitting_.empty() &&
                   splitting_.front()->handedOut == splitting_.front()->chunks) {
                splitting_.pop_front();
            }
            if (!splitting_.empty()) {
                if (freeBuffers_ > 0) {
                    --freeBuffers_;
                    Unit unit{
                        Unit::Kind::chunk, {}, splitting_.front(), splitting_.front()->handedOut++};
                    return unit;
                }
            } else if (next_ < files_.size() && !Stopped()) {
                ++opening_;
                return Unit{Unit::Kind::file, files_[next_++], nullptr, 0};
            } else if (opening_ == 0) {
                return Unit{};
            }
            // A buffer comes free as chunks are written; a file being opened may bring chunks.
            changed_.wait(hold);
        }
    }

    void Opened(std::shared_ptr<ChunkedFile> chunked) {
        {
            std::lock_guard hold(scheduleLock_);
            --opening_;
            if (chunked) {
                splitting_.push_back(std::move(chunked));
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

    // compressFile: a verbatim copy, one gzip stream, or chunks for the pool.
    void PublishFile(const FoundFile& found) {
        std::shared_ptr<ChunkedFile> chunked;
        std::string error;
        std::optional<patchset::CopyTotals> done;
        bool compressed = false;
        const std::filesystem::path source = job_.clientFolder / found.rel;
        const std::filesystem::path target = job_.saveFolder / found.rel;
        if (patchset::HasGzipSuffix(platform::Utf8(found.rel.filename()))) {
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
            if (size > kChunkSize) {
                chunked = StartChunked(found.rel, source, WithGzipSuffix(target), size, error);
            } else {
                const std::filesystem::path from = platform::SystemPath(source);
                Result<patchset::CopyTotals> copied =
                    compressed
                        ? patchset::GzipFile(from, platform::SystemPath(WithGzipSuffix(target)))
                        : patchset::CopyFile(from, platform::SystemPath(target));
                if (copied) {
                    done = std::move(*copied);
                } else {
                    error = copied.error();
                }
            }
        }
        const bool failed = !done && !chunked;
        Opened(std::move(chunked));
        if (failed) {
            Failed(found.rel, error);
        } else if (done) {
            if (job_.counters != nullptr) {
                job_.counters->bytesIn += done->bytesIn;
                job_.counters->bytesOut += done->bytesOut;
            }
            Published(Client{RowName(found.rel, compressed),
                             static_cast<std::int64_t>(done->bytesIn), done->hash, done->sha256},
                      done->bytesIn, done->bytesOut);
        }
    }

    std::shared_ptr<ChunkedFile> StartChunked(const std::filesystem::path& rel,
                                              const std::filesystem::path& source,
                                              const std::filesystem::path& target,
                                              std::uintmax_t size, std::string& error) {
        Result<patchset::ReplacementFile> output =
            patchset::ReplacementFile::Create(platform::SystemPath(target));
        if (!output) {
            error = output.error();
            return nullptr;
        }
        auto chunked = std::make_shared<ChunkedFile>();
        chunked->rel = rel;
        chunked->source = source;
        chunked->size = size;
        chunked->chunks = static_cast<std::size_t>((size + kChunkSize - 1) / kChunkSize);
        chunked->output.emplace(std::move(*output));
        return chunked;
    }

    void CompressChunk(const std::shared_ptr<ChunkedFile>& file, std::size_t chunk) {
        std::string raw, packed;
        Status work;
        {
            std::lock_guard hold(file->lock);
            work = file->health;
        }
        if (work) {
            const std::uintmax_t offset = chunk * kChunkSize;
            const auto length =
                static_cast<std::size_t>(std::min<std::uintmax_t>(kChunkSize, file->size - offset));
            work = ReadRange(file->source, offset, length, raw);
            if (work) {
                work = PackMember(raw, packed);
            }
        }

        std::unique_lock hold(file->lock);
        std::size_t dropped = 0;
        if (!work && file->health) {
            file->health = work;
        }
        if (!file->health) {
            ++dropped;
            ++file->settled;
        } else {
            file->ready.emplace(chunk, std::make_pair(std::move(raw), std::move(packed)));
        }
        // Write whatever is due, one writer at a time, without holding the lock.
        while (!file->writing && file->health && !file->ready.empty() &&
               file->ready.begin()->first == file->nextToWrite) {
            auto due = std::move(file->ready.begin()->second);
            file->ready.erase(file->ready.begin());
            file->writing = true;
            hold.unlock();
            file->hasher.Update(due.first);
            file->sha256.Update(due.first);
            Status written = file->output->Write(due.second);
            if (job_.counters != nullptr) {
                job_.counters->bytesIn += due.first.size();
                job_.counters->bytesOut += due.second.size();
            }
            ReleaseBuffers(1);
            hold.lock();
            file->writing = false;
            file->bytesOut += due.second.size();
            ++file->nextToWrite;
            ++file->settled;
            if (!written && file->health) {
                file->health = written;
            }
        }
        if (!file->health) {
            dropped += file->ready.size();
            file->settled += file->ready.size();
            file->ready.clear();
        }
        const bool last = file->settled == file->chunks && !file->finalised;
        if (last) {
            file->finalised = true;
        }
        hold.unlock();
        ReleaseBuffers(dropped);
        if (last) {
            Finish(*file);
        }
    }

    void Finish(ChunkedFile& file) {
        Status outcome = file.health;
        if (outcome) {
            outcome = file.output->Commit();
        }
        file.output.reset();
        if (!outcome) {
            Failed(file.rel, outcome.error());
            return;
        }
        Published(Client{RowName(file.rel, true), static_cast<std::int64_t>(file.size),
                         file.hasher.Text(), file.sha256.FinishHex()},
                  file.size, file.bytesOut);
    }

    const Job& job_;
    const Hooks& hooks_;
    CreatedFolders folders_;

    // Guards files_, next_, splitting_, opening_ and freeBuffers_.
    std::mutex scheduleLock_;
    std::condition_variable changed_;
    std::vector<FoundFile> files_;
    std::size_t next_ = 0;
    std::deque<std::shared_ptr<ChunkedFile>> splitting_;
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
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        pool.emplace_back([&publisher] { publisher.Work(); });
    }
    for (std::thread& worker : pool) {
        worker.join();
    }
    return publisher.Take();
}

}  // namespace generation

// The download phase and the task of one file.
#include "download/transfer.h"

#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"
#include "download/run_state.h"
#include "main/log.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace download {
namespace {

struct TransferSettings {
    // Guards options.
    std::mutex lock;
    platform::HttpOptions options;
};

TransferSettings& Settings() {
    static TransferSettings settings;
    return settings;
}

// What a write fails with once a stop was asked for.
constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";

// The sink of one transfer: the temporary file, the entry in flight, and the
// file hash of what was written, taken on the way.
class fileWriter {
  public:
    fileWriter(patchset::ReplacementFile& file, std::int64_t uid, std::uint64_t limit)
        : file_(file), uid_(uid), limit_(limit) {}

    Status Write(std::string_view block) {
        if (stopRequested()) {
            return Status::Error(std::string(kClosedPipe));
        }
        if (block.size() > limit_ - written_) {
            tooLarge_ = true;
            return Status::Error("more than " + std::to_string(limit_) + " bytes");
        }
        if (Status written = file_.Write(block); !written) {
            return written;
        }
        written_ += block.size();
        hasher_.Update(block);
        addWrittenBytes(uid_, static_cast<std::int64_t>(block.size()));
        PublishStatus(Delivery::throttled);
        return {};
    }

    bool tooLarge() const { return tooLarge_; }
    std::string hash() const { return hasher_.Text(); }

  private:
    patchset::ReplacementFile& file_;
    std::int64_t uid_;
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
    bool tooLarge_ = false;
    patchset::FileHasher hasher_;
};

void ReportTooLarge(const FileInfo& file, std::string_view why) {
    logging::Linef("Error: %s: %s", file.Name, why);
    addEventNotification("Файл больше ожидаемого: " + file.Name);
}

void ReportCorrupt(const FileInfo& file, const std::string& why) {
    logging::Line(why);
    addEventNotification("Файл повреждён при загрузке: " + file.Name);
}

// Keeps a download in the in-flight list for as long as its task works on it.
class InFlight {
  public:
    InFlight(const FileInfo& file) : uid_(addDownload(file.Name, file.Size)) {}
    ~InFlight() { releaseDownload(uid_); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    std::int64_t uid() const { return uid_; }

  private:
    std::int64_t uid_;
};

void DiscardCompressed(const std::filesystem::path& downloadPath) {
    std::error_code ignored;
    std::filesystem::remove(downloadPath, ignored);
}

// True when the file is in place.
bool FileTask(const FileInfo& file) {
    if (stopRequested()) {
        return false;
    }
    switch (isFileInArchive(file)) {
        case ArchiveLookup::placed:
            countOne();
            PublishStatus(Delivery::throttled);
            return true;
        case ArchiveLookup::failed:
            addEventNotification("Не удалось записать " + file.Name);
            return false;
        case ArchiveLookup::absent:
            break;
    }

    const InFlight entry(file);
    const std::filesystem::path downloadPath = platform::PathFromUtf8(file.Save);
    if (Status made = platform::MakeFolders(downloadPath.parent_path(), 0777); !made) {
        logging::Line(made.error());
        addEventNotification("Не удалось создать папку для " + file.Name);
        return false;
    }
    Result<patchset::ReplacementFile> temporary = patchset::ReplacementFile::Create(downloadPath);
    if (!temporary) {
        logging::Linef("Error 1: %s", temporary.error());
        addEventNotification("Не удалось записать " + file.Name);
        return false;
    }

    // The body of a verbatim entry is the file itself, that of a compressed
    // one its gzip stream: both stay within the row's size limit.
    const std::uint64_t limit = patchset::SizeLimit(file.Size);
    fileWriter writer(*temporary, entry.uid(), limit);
    bool answered = false;
    bool announcedTooLarge = false;
    int refusedStatus = 0;
    std::string copyError;
    const Result<platform::HttpHead> fetched = platform::HttpGet(
        file.Link,
        [&](const platform::HttpHead& head) {
            answered = true;
            if (head.status != 200) {
                refusedStatus = head.status;
                return false;
            }
            if (head.contentLength && *head.contentLength > limit) {
                announcedTooLarge = true;
                return false;
            }
            std::int64_t length = 0;
            std::int64_t expected = file.Size;
            if (head.contentLength &&
                *head.contentLength <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                length = static_cast<std::int64_t>(*head.contentLength);
                expected = length;
                setExpectedSize(entry.uid(), length);
            }
            logging::Linef("Начало загрузки %s (%d, %d)\n", file.Link, length, expected);
            return true;
        },
        [&](std::string_view piece) {
            if (Status written = writer.Write(piece); !written) {
                copyError = written.error();
                return false;
            }
            return true;
        },
        TransferOptions());

    if (!answered) {
        logging::Linef("Error 2: %s", fetched.error());
        addEventNotification("Не удалось скачать " + file.Name);
        return false;
    }
    if (refusedStatus != 0) {
        PublishError("Произошла ошибка загрузки файла");
        logging::Linef("Error 3: Status code %d\n", refusedStatus);
        addEventNotification(logging::Sprintf(
            "Ошибка обновления: При попытке скачать файл %s был получен StatusCode %d",
            {file.Link, refusedStatus}));
        setStatus(kFailed);
        requestStop();
        return false;
    }
    if (announcedTooLarge || writer.tooLarge()) {
        ReportTooLarge(file, announcedTooLarge ? "the announced length passes the limit of " +
                                                     std::to_string(limit) + " bytes"
                                               : copyError);
        return false;
    }
    if (!fetched || !copyError.empty()) {
        logging::Linef("Error: %s", copyError.empty() ? fetched.error() : copyError);
        addEventNotification("Загрузка прервалась: " + file.Name);
        return false;
    }
    const bool compressed = patchset::HasGzipSuffix(file.Save);
    if (const std::string hash = writer.hash(); !compressed && hash != file.Hash) {
        ReportCorrupt(file, HashMismatch(file, hash));
        return false;
    }
    if (Status committed = temporary->Commit(); !committed) {
        logging::Linef("Error: %s", committed.error());
        addEventNotification("Не удалось записать " + file.Name);
        return false;
    }
    countOne();
    PublishStatus(Delivery::throttled);

    if (!compressed) {
        return true;
    }
    const Unpacked unpacked = gunzip(file);
    switch (unpacked.failedAt) {
        case UnpackStep::done:
            break;
        case UnpackStep::tooLarge:
            DiscardCompressed(downloadPath);
            ReportTooLarge(file, unpacked.error);
            return false;
        case UnpackStep::corrupt:
            DiscardCompressed(downloadPath);
            ReportCorrupt(file, unpacked.error);
            return false;
        default:
            logging::Line(unpacked.error);
            addEventNotification("Не удалось распаковать " + file.Name);
            return false;
    }
    if (config::IsClientFilesArchive() && TakesPartInArchive(file.Hash)) {
        keepPatchArchive(file);
    } else {
        DiscardCompressed(downloadPath);
    }
    return true;
}

// A file task whose failure, of whatever kind, stays that file's failure.
bool GuardedFileTask(const FileInfo& file) {
    try {
        return FileTask(file);
    } catch (const std::exception& error) {
        logging::Linef("Error: %s", error.what());
    } catch (...) {
        logging::Line("Error: unknown failure");
    }
    addEventNotification("Загрузка прервалась: " + file.Name);
    return false;
}

}  // namespace

platform::HttpOptions TransferOptions() {
    TransferSettings& settings = Settings();
    std::lock_guard<std::mutex> hold(settings.lock);
    return settings.options;
}

void SetTransferOptions(const platform::HttpOptions& options) {
    TransferSettings& settings = Settings();
    std::lock_guard<std::mutex> hold(settings.lock);
    settings.options = options;
}

std::size_t downloadFile(const std::vector<FileInfo>& files, int parallel) {
    PublishStatusFromTask(Delivery::throttled);
    // The slots: `parallel` tasks, each taking the next file in list order as
    // soon as its previous one is done.
    std::mutex nextLock;
    std::size_t next = 0;  // guarded by nextLock
    std::atomic<std::size_t> failed{0};
    const auto work = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard<std::mutex> hold(nextLock);
                if (next == files.size() || stopRequested()) {
                    return;
                }
                index = next++;
            }
            if (!GuardedFileTask(files[index])) {
                ++failed;
            }
        }
    };
    std::vector<std::thread> slots;
    const std::size_t count =
        std::min(files.size(), static_cast<std::size_t>(std::max(parallel, 1)));
    for (std::size_t i = 0; i < count; ++i) {
        slots.emplace_back(work);
    }
    for (std::thread& slot : slots) {
        slot.join();
    }
    setStatus(kFinished);
    PublishStatus(Delivery::forced);
    return failed;
}

}  // namespace download

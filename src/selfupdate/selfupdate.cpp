// The self-update check and the commands that start it or ask for the version.
#include "selfupdate/selfupdate.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "build_settings.h"
#include "config/config.h"
#include "datafolder/datafolder.h"
#include "download/download.h"
#include "generation/generation.h"
#include "log/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "selfupdate/check.h"
#include "sockets/sockets.h"
#include "tasks/tasks.h"

namespace selfupdate {

namespace {

struct eventMessage {
    std::string Command = "event";
    std::string Message;
};
constexpr auto jsonFields(const eventMessage*) {
    return std::tuple{json::field("command", &eventMessage::Command),
                      json::field("message", &eventMessage::Message)};
}

struct versionReply {
    std::string Command = "getVersionLauncher";
    std::int64_t Version = 0;
};
constexpr auto jsonFields(const versionReply*) {
    return std::tuple{json::field("command", &versionReply::Command),
                      json::field("version", &versionReply::Version)};
}

struct gatewayRequest {
    std::string Release;
};
constexpr auto jsonFields(const gatewayRequest*) {
    return std::tuple{json::field("release", &gatewayRequest::Release)};
}

// Held for the whole of one check, downloads included; only ever tried, so
// a second check is dropped instead of queued behind the first. The exit
// takes it for good.
std::timed_mutex& CheckLock() {
    static std::timed_mutex lock;
    return lock;
}

// Set once when the launcher exits; stops a check under way.
std::atomic<bool>& ExitRequested() {
    static std::atomic<bool> requested = false;
    return requested;
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(platform::SystemPath(path), ec);
}

constexpr std::string_view kSignatureRefused =
    "Подпись нового лаунчера не прошла проверку, обновление остановлено";

// The release's signature, once it is known to come from a trusted key and to
// name this very version; checked before anything is downloaded.
Result<signature::Signature> signatureForRelease(const releaseInfo& release, const Trust& trust) {
    if (release.Signature.empty()) {
        return Result<signature::Signature>::Error("the gateway sent no signature");
    }
    Result<signature::Signature> parsed = signature::ParseSignature(release.Signature);
    if (!parsed) {
        return parsed;
    }
    const Result<std::string> comment = signature::TrustedComment(*parsed, trust.releaseKeys);
    if (!comment) {
        return comment.status();
    }
    const Result<signature::CommentFields> fields =
        signature::ReadTrustedComment(*comment, signature::Signed::release);
    if (!fields) {
        return fields.status();
    }
    // The version is signed with the file, so an old signed release can't be
    // served again under a higher number.
    if (*fields->version != static_cast<std::uint64_t>(release.Version)) {
        return Result<signature::Signature>::Error(
            logging::Sprintf("the trusted comment is %q, not %q",
                             {*comment, "version=" + std::to_string(release.Version)}));
    }
    return parsed;
}

bool stopped(const Trust& trust) {
    return trust.stop && trust.stop();
}

// Replacing the launcher ends this process: never while a run is under way.
// False when the check was stopped meanwhile.
bool waitForRuns(const Trust& trust) {
    bool told = false;
    while (trust.runUnderWay && trust.runUnderWay()) {
        if (stopped(trust)) {
            return false;
        }
        if (!told) {
            logging::Line("Новый лаунчер будет установлен после окончания текущей работы");
            told = true;
        }
        std::this_thread::sleep_for(trust.pollPeriod);
    }
    return !stopped(trust);
}

// An update run from its start until it has wound down, or a generator run.
bool launcherRunUnderWay() {
    const int status = download::StatusJSON().Status;
    return status == 1 || status == 2 || status == 3 || status == 5 || generation::Running();
}

}  // namespace

std::string Version() {
    return std::to_string(build::launcherVersion);
}

std::int64_t localVersion() {
    const std::string text = Version();
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() ? number : 0;
}

Status statusError(int status) {
    return Status::Error("статус " + std::to_string(status));
}

void tell(std::string_view text) {
    logging::Line(text);
    sockets::Send(eventMessage{"event", std::string(text)}, true);
}

Trust ProductTrust() {
    return Trust{signature::ReleaseKeys(), launcherRunUnderWay, std::chrono::milliseconds(500),
                 [] { return ExitRequested().load(); }};
}

void check(Announce announce) {
    checkWith(announce, ProductTrust());
}

void checkWith(Announce announce, const Trust& trust) {
    std::unique_lock held(CheckLock(), std::try_to_lock);
    if (!held.owns_lock()) {
        return;
    }
    if (trust.releaseKeys.empty()) {
        logging::Line("Ключ подписи релизов не задан, обновление лаунчера отключено");
        return;
    }

    std::string gateway = config::GatewayURL();
    while (!gateway.empty() && gateway.back() == '/') {
        gateway.pop_back();
    }
    if (gateway.empty()) {
        logging::Line("Адрес шлюза ещё не известен, проверка лаунчера пропущена");
        return;
    }

    const Result<releaseInfo> release =
        fetchRelease(gateway + "/api/v1/launcher/release", trust.stop);
    if (!release) {
        logging::Line("Проверка лаунчера: " + release.error());
        return;
    }
    if (release->Version <= 0) {
        tell("Программа лаунчера ещё не опубликована");
        return;
    }
    if (release->Version <= localVersion()) {
        // A lower number on the gateway is never installed either.
        const std::string upToDate = "Лаунчер актуален, версия " + Version();
        if (announce == Announce::on) {
            tell(upToDate);
        } else {
            logging::Line(upToDate);
        }
        return;
    }
    if (release->URL.empty() || release->Sha256.empty()) {
        tell("На шлюзе нет ссылки на новый лаунчер");
        return;
    }

    const Result<signature::Signature> signature = signatureForRelease(*release, trust);
    if (!signature) {
        logging::Line("Проверка подписи лаунчера: " + signature.error());
        tell(kSignatureRefused);
        return;
    }

    const std::string version = std::to_string(release->Version);
    tell("Скачиваю лаунчер версии " + version);
    const Result<downloadedFile> file = download(release->URL, trust.stop);
    if (!file) {
        logging::Line(file.error());
        tell("Не удалось скачать новый лаунчер");
        return;
    }
    // Exact text: a digest in capitals is a different digest.
    if (file->sha256 != release->Sha256) {
        removeQuietly(file->path);
        tell("Хеш нового лаунчера не совпал, обновление остановлено");
        return;
    }
    // The gateway's number is higher but the file is this very build:
    // installing it would restart into the same check again and again.
    if (const std::filesystem::path running = platform::ExecutablePath(); !running.empty()) {
        const Result<std::string> own = fileSHA256(running);
        if (own && *own == file->sha256) {
            removeQuietly(file->path);
            tell(
                "Файл совпадает с запущенной программой. Номер на шлюзе больше, обновление "
                "остановлено, чтобы не перезапускаться по кругу");
            return;
        }
    }
    if (const Status verified = signature::VerifyFile(file->path, *signature, trust.releaseKeys);
        !verified) {
        removeQuietly(file->path);
        logging::Line("Проверка подписи лаунчера: " + verified.error());
        tell(kSignatureRefused);
        return;
    }
    if (!waitForRuns(trust)) {
        removeQuietly(file->path);
        return;
    }
    if (const Status installed = install(file->path); !installed) {
        logging::Line(installed.error());
        tell("Не удалось заменить лаунчер");
        return;
    }

    // A run may have begun while installing; the restart waits for it too.
    // Stopped meanwhile: the new launcher is in place for the next start.
    if (!waitForRuns(trust)) {
        return;
    }
    tell("Лаунчер обновлён до версии " + version + " и перезапускается");
    // Without the mark the new launcher would find the port still held by
    // this one (which drains its log before it ends) and take itself for a
    // second instance.
    if (const Status marked = markRestart(); !marked) {
        logging::Line(marked.error());
    }
    if (const Status started = platform::StartDetached(datafolder::Launcher()); !started) {
        logging::Line(started.error());
        return;
    }
    // The new launcher takes over; nothing here needs to shut down in order.
    logging::EndProcess(0);
}

void StopForExit() {
    ExitRequested() = true;
    // Never released: no check begins after this.
    (void)CheckLock().try_lock_for(kExitWait);
}

void GetVersionLauncher(std::string) {
    sockets::Send(versionReply{"getVersionLauncher", localVersion()}, true);
}

void Remember(std::string message) {
    gatewayRequest request;
    if (const Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
        return;
    }
    config::RememberGateway(request.Release);
    check(Announce::on);
}

void Check() {
    check(Announce::on);
}

void Start(std::chrono::milliseconds period) {
    if (Status started =
            tasks::Start([period] { RunPeriodically(std::stop_token(), period, check); });
        !started) {
        logging::Line(started.error());
    }
}

}  // namespace selfupdate

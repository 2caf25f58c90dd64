// The steps of one self-update check, the release record and the periodic
// schedule. Private to the self-update module (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "signature/signature.h"

namespace selfupdate {

// Whether an up-to-date result reaches the pages or only the log.
enum class Announce { off, on };

// The gateway's answer about the latest published release.
struct releaseInfo {
    std::int64_t Version = 0;  // 0 or less: nothing published
    std::string Sha256;        // 64 lower-case hexadecimal digits
    std::string URL;           // absolute address of the release file
    // The text of the release file's minisign signature (prehashed form),
    // whose trusted comment is "version=N" with N = Version.
    std::string Signature;
};
constexpr auto jsonFields(const releaseInfo*) {
    return std::tuple{
        json::field("version", &releaseInfo::Version), json::field("sha256", &releaseInfo::Sha256),
        json::field("url", &releaseInfo::URL), json::field("signature", &releaseInfo::Signature)};
}

// A release answer longer than this is refused unread.
inline constexpr std::size_t kReleaseAnswerLimit = 64 * 1024;
// A release file larger than this, announced or received, is not downloaded
// (a release is about a tenth of it).
inline constexpr std::uint64_t kReleaseFileLimit = 128ull * 1024 * 1024;

// What a check trusts and what it must not interrupt. The product's come from
// the build settings and the launcher's own runs (`ProductTrust`); only tests
// make others.
struct Trust {
    signature::KeySet releaseKeys;
    // True while an update run or a generator run is under way: a verified
    // release waits for it to end before it is installed and started.
    std::function<bool()> runUnderWay;
    std::chrono::milliseconds pollPeriod{std::chrono::milliseconds(500)};
    // True once the check must end (the launcher exits): asked while the
    // release downloads and while it waits for a run. Empty: never.
    std::function<bool()> stop = {};
};
Trust ProductTrust();

// A finished download in the data folder.
struct downloadedFile {
    std::filesystem::path path;
    std::string sha256;  // of every byte written, lower-case hexadecimal
};

// This build's version as text, and as a number (0 when it doesn't parse).
std::string Version();
std::int64_t localVersion();

// The error of an HTTP answer other than the one expected: "статус N".
Status statusError(int status);

// Writes `text` as a log line and tells it to the pages as an event (forced).
void tell(std::string_view text);

// One check of the gateway; see the module header. Returns unless it has
// installed and started a new launcher, in which case the process ends (0).
void checkWith(Announce announce, const Trust& trust);
// The same with the product's trust.
void check(Announce announce);

// GET of the release record: status 404 gives an empty record (nothing
// published), 200 the decoded body (at most `kReleaseAnswerLimit` bytes),
// anything else `statusError`; asked until `stop` says so.
Result<releaseInfo> fetchRelease(const std::string& address,
                                 const std::function<bool()>& stop = {});

// Streams `address` into a new "Launcher_<random>" file in the data folder
// (created exclusively, owner-only) and through SHA-256 on the way: at most
// `kReleaseFileLimit` bytes, until `stop` says so. Nothing is left behind on
// failure.
Result<downloadedFile> download(const std::string& address, const std::function<bool()>& stop = {});

Result<std::string> fileSHA256(const std::filesystem::path& path);

// Makes `path` the data folder's installed launcher: the one there before is
// kept as "Launcher.old" (replacing an older one). The new file is made
// executable and flushed to disk before it takes the old one's place, and it
// takes it in one step: at no moment is there no program at the launcher's
// path. On failure the previous launcher is where it was.
Status install(const std::filesystem::path& path);

// The mark a self-update leaves for the launcher it starts ("Launcher.restart"
// in the data folder), so that the new one waits for this one to free the port.
Status markRestart();

// Runs `checkOnce(Announce::on)` at once, then, counted from its end, ticks
// every `period` with `checkOnce(Announce::off)` until `stop` is requested. A
// tick that falls due during a check waits for it; further ones are dropped.
void RunPeriodically(std::stop_token stop, std::chrono::milliseconds period,
                     const std::function<void(Announce)>& checkOnce);

}  // namespace selfupdate

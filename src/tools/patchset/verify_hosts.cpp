// The hosts of a published patch set as "patchset verify" checks them: the
// manifest's own folder and every mirror its manifest lists, each asked for
// the manifest and every published file, whose bytes must be the manifest's.
#include <atomic>
#include <chrono>

#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/http_client.h"
#include "tasks/tasks.h"
#include "tools/patchset/tool.h"

namespace patchset_tool {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What a host's copy of one file is: its bytes' MD5 (the manifest) or the
// file hash of what they unpack to (a published file).
struct HostFile {
    bool answered = false;
    int status = 0;
    std::string error;
    bool encoded = false;
    std::string md5;
    std::string hash;
    std::chrono::milliseconds firstByte{0};
};

HostFile FetchFromHost(const std::string& url, bool compressed, bool wantMd5) {
    HostFile got;
    patchset::FileHasher hasher;
    patchset::GzipReader gunzip;
    platform::Digest md5(platform::DigestKind::md5);
    Status unpacked;
    const auto started = SteadyClock::now();
    const Result<platform::HttpHead> head = platform::HttpGet(
        url,
        [&](const platform::HttpHead& received) {
            got.answered = true;
            got.status = received.status;
            got.encoded = platform::HasContentEncoding(received);
            got.firstByte =
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
            return received.status == 200 && !got.encoded;
        },
        [&](std::string_view piece) {
            if (wantMd5) {
                md5.Update(piece);
            }
            if (!compressed) {
                hasher.Update(piece);
                return true;
            }
            unpacked = gunzip.Write(piece, [&](std::string_view bytes) {
                hasher.Update(bytes);
                return Status();
            });
            return unpacked.ok();
        });
    if (!head) {
        got.error = unpacked ? head.error() : "not a gzip stream: " + unpacked.error();
        return got;
    }
    if (compressed && got.status == 200 && !got.encoded) {
        if (Status finished = gunzip.Finish(); !finished) {
            got.error = "not a gzip stream: " + finished.error();
            return got;
        }
    }
    got.hash = hasher.Text();
    if (wantMd5) {
        got.md5 = md5.FinishHex();
    }
    return got;
}

// Why a host's answer is not the published file; empty when it is.
std::string Fault(const HostFile& got) {
    if (!got.error.empty()) {
        return got.error;
    }
    if (got.status != 200) {
        return "status " + std::to_string(got.status);
    }
    if (got.encoded) {
        return "sent with a Content-Encoding";
    }
    return {};
}

std::string ManifestMd5(const std::filesystem::path& manifestFile) {
    platform::Digest md5(platform::DigestKind::md5);
    const Result<std::uint64_t> read = patchset::ReadBlocks(manifestFile, [&](std::string_view b) {
        md5.Update(b);
        return Status();
    });
    return read ? md5.FinishHex() : std::string();
}

}  // namespace

std::string HostsReport(const std::string& manifest, const std::filesystem::path& manifestFile,
                        unsigned jobs, bool& allServe) {
    allServe = false;
    const Result<std::vector<patchset::Client>> rows = patchset::ReadManifest(manifestFile);
    if (!rows) {
        return "hosts      unknown: " + rows.error() + "\n";
    }
    const Result<std::vector<patchset::Mirror>> mirrors = patchset::ReadMirrors(manifestFile);
    if (!mirrors) {
        return "hosts      the table of mirrors doesn't hold: " + mirrors.error() + "\n";
    }
    // The manifest's own folder first, as the storage address of a page that
    // publishes it beside its files.
    const std::string manifestName = manifest.substr(0, manifest.find_first_of("?#"));
    std::vector<std::string> hosts = {manifestName.substr(0, manifestName.rfind('/') + 1)};
    for (const patchset::Mirror& mirror : *mirrors) {
        hosts.push_back(mirror.url.ends_with('/') ? mirror.url : mirror.url + "/");
    }
    const std::string expectedMd5 = ManifestMd5(manifestFile);

    std::string report;
    allServe = true;
    for (std::size_t index = 0; index < hosts.size(); ++index) {
        const std::string& host = hosts[index];
        const std::string shown = RedactUrl(host) + (index == 0 ? " (storage)" : "");
        const HostFile manifestCopy =
            FetchFromHost(host + std::string(patchset::kManifestName), false, true);
        if (!manifestCopy.answered) {
            report += "host       " + shown + ": unreachable (" + manifestCopy.error + ")\n";
            allServe = false;
            continue;
        }
        std::atomic<std::size_t> differ{0};
        tasks::ParallelFor(
            rows->size(), jobs != 0 ? jobs : generation::DefaultWorkers(), [&](std::size_t i) {
                const patchset::Client& row = (*rows)[i];
                if (row.Hash == patchset::kNoHash) {
                    return;  // never published
                }
                const HostFile got = FetchFromHost(host + platform::EncodeUrlPath(row.File),
                                                   patchset::HasGzipSuffix(row.File), false);
                if (!Fault(got).empty() || got.hash != row.Hash) {
                    ++differ;
                }
            });
        std::string line = "host       " + shown + ": reachable, ";
        const std::string manifestFault = Fault(manifestCopy);
        if (!manifestFault.empty()) {
            line += "its manifest: " + manifestFault + ", ";
        } else if (manifestCopy.md5 != expectedMd5) {
            line += "its manifest differs, ";
        }
        line += std::to_string(differ.load()) + " of " + std::to_string(rows->size()) +
                " files differ from the manifest, first byte in " +
                std::to_string(manifestCopy.firstByte.count()) + " ms\n";
        report += line;
        if (differ != 0 || !manifestFault.empty() || manifestCopy.md5 != expectedMd5) {
            allServe = false;
        }
    }
    return report;
}

}  // namespace patchset_tool

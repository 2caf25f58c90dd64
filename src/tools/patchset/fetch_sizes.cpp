// What the files an update would fetch come to on the wire: each whole, and
// with the pieces of a file published in pieces that its old copy already has
// taken from there (the plan an update makes for it); and in how many
// requests, the packed small files fetched as runs of members of their packs.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>

#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "tasks/tasks.h"
#include "tools/patchset/tool.h"

namespace patchset_tool {

namespace {

// The size of the published file `file` beside the manifest, as it is on
// disk or as the server announces it; none when that can't be learnt.
std::optional<std::uint64_t> PublishedFileSize(const std::string& manifest,
                                               const std::filesystem::path& manifestFile,
                                               const std::string& file) {
    // A manifest on disk is answered by the file system, one on the web by a request for the file
    // next to it. For the latter the last slash before any query or fragment counts:
    // host/p/client.db?v=a/b and the file x.gzip give host/p/x.gzip.
    if (!IsWebAddress(manifest)) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(
            manifestFile.parent_path() / platform::PathFromUtf8(file), ec);
        return ec ? std::nullopt : std::optional<std::uint64_t>(size);
    }
    // The manifest's address up to its name, without any query.
    const std::string url =
        manifest.substr(0, manifest.rfind('/', manifest.find_first_of("?#")) + 1) + file;
    std::optional<std::uint64_t> size;
    // The head is enough: the body is never read.
    const Result<platform::HttpHead> head = platform::HttpGet(
        url,
        [&](const platform::HttpHead& received) {
            // Any other status leaves the size unknown, so the length of an error page is never
            // taken for that of the file.
            if (received.status == 200) {
                size = received.contentLength;
            }
            return false;
        },
        [](std::string_view) { return false; });
    return head ? size : std::nullopt;
}

// 1 of 8 gives "12.50 %"; a whole of 0 gives "0.00 %" instead of a division by zero.
std::string Percent(std::uint64_t part, std::uint64_t whole) {
    char text[32];
    std::snprintf(
        text, sizeof text, "%.2f %%",
        whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// One differing file as the totals count it.
struct FileFetch {
    std::string file;
    // The client file's size from the manifest, which stands in for `whole` when the published
    // size can't be learnt.
    std::int64_t rowSize = 0;
    // True when the file is there but differs; only then can pieces be taken from it.
    bool hasOldCopy = false;
    // Empty when the file isn't published in pieces, or when the piece table can't be used.
    std::vector<patchset::Piece> pieces;
    std::string piecesError;  // the piece table's rows for it don't hold
    std::optional<std::uint64_t> whole;
    // Begins as an error and stays one unless a plan is made, so an unplanned file is counted
    // whole.
    Result<patchset::DeltaPlan> plan = Result<patchset::DeltaPlan>::Error("not planned");
    // Where the file lies in a pack; none when it is fetched on its own.
    std::optional<patchset::PackMember> packed;
};

}  // namespace

// Works in three passes: it gathers the manifest rows of the differing files, learns their sizes
// and delta plans in parallel, then adds everything up on the calling thread. Trouble on the way
// becomes a line of the report instead of ending it, except for an unreadable manifest, without
// which there is nothing to count.
std::string FetchSizesReport(const std::filesystem::path& client, const std::string& manifest,
                             const std::filesystem::path& manifestFile,
                             const std::vector<generation::Difference>& differences,
                             unsigned jobs) {
    if (differences.empty()) {
        return {};
    }
    // The keys are views into `differences`, which has to stay unchanged while the map is in use.
    std::unordered_map<std::string_view, const generation::Difference*> differing;
    for (const generation::Difference& difference : differences) {
        differing.emplace(difference.File, &difference);
    }
    const Result<std::vector<patchset::Client>> rows = patchset::ReadManifest(manifestFile);
    if (!rows) {
        return "sizes      unknown: " + rows.error() + "\n";
    }
    std::string report;
    // Failing to open this index or the pack index isn't fatal: the files then have no pieces, or
    // no pack, and are counted the plain way.
    Result<patchset::PieceIndex> index = patchset::PieceIndex::Open(manifestFile);
    if (!index) {
        report += "pieces     unreadable (" + index.error() + "); every file counted whole\n";
    }
    Result<patchset::PackIndex> packs = patchset::PackIndex::Open(manifestFile);
    if (!packs) {
        report += "packs      unreadable (" + packs.error() + "); every file fetched on its own\n";
    }
    std::vector<FileFetch> fetches;
    // Led by the manifest, so the report keeps its row order, and a difference without a row adds
    // nothing.
    for (const patchset::Client& row : *rows) {
        const auto found = differing.find(row.File);
        if (found == differing.end()) {
            continue;
        }
        // This reference holds only until the next emplace_back, which may move the elements; it
        // isn't kept beyond the loop's turn.
        FileFetch& fetch = fetches.emplace_back();
        fetch.file = row.File;
        fetch.rowSize = row.Size;
        fetch.hasOldCopy = found->second->why == generation::Reason::different;
        if (packs) {
            fetch.packed = packs->Of(row.File);
        }
        if (index) {
            Result<std::vector<patchset::Piece>> pieces = index->Of(row.File, row.Size);
            if (pieces) {
                fetch.pieces = std::move(*pieces);
            } else {
                // Kept for the file it concerns and reported in the last pass; the other files can
                // still use their pieces.
                fetch.piecesError = pieces.error();
            }
        }
    }

    const std::string folder = platform::Utf8(client);
    // Each call writes only to its own element and the vector no longer grows, so no lock is
    // needed. ParallelFor returns once all are done, which makes the results ready for the loops
    // below. 0 jobs means the default number of workers.
    tasks::ParallelFor(
        fetches.size(), jobs != 0 ? jobs : generation::DefaultWorkers(), [&](std::size_t i) {
            FileFetch& fetch = fetches[i];
            // The piece list already tells the published size, which saves a look at the disk or a
            // request to the server.
            if (!fetch.pieces.empty()) {
                fetch.whole = patchset::PublishedSize(fetch.pieces);
            } else {
                fetch.whole = PublishedFileSize(manifest, manifestFile, fetch.file);
            }
            const std::optional<std::string> path = patchset::DownloadPath(folder, fetch.file);
            if (fetch.hasOldCopy && !fetch.pieces.empty() && path) {
                fetch.plan = patchset::PlanDelta(
                    patchset::RemoveGzipSuffix(platform::PathFromUtf8(*path)), fetch.pieces);
            }
        });

    // wholeTotal counts every file whole, deltaTotal takes off what old copies supply, and
    // packedTotal also fetches packed files from their packs.
    std::uint64_t wholeTotal = 0, deltaTotal = 0, packedTotal = 0;
    std::size_t sizesUnknown = 0, requests = 0, fileRequests = 0;
    // The needed members of each pack, by pack.
    std::map<std::uint32_t, std::vector<patchset::NeededMember>> needed;
    for (const FileFetch& fetch : fetches) {
        if (fetch.packed) {
            needed[fetch.packed->pack].push_back({fetch.packed->offset, fetch.packed->length});
            packedTotal += fetch.packed->length;
        }
    }
    // Grouped by pack because one range request can't span two files. The members are put in order
    // of offset so that neighbours in the pack are neighbours in the list.
    for (auto& [pack, members] : needed) {
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.offset < b.offset; });
        requests += patchset::PlanPackRanges(members, 0).size();
    }
    for (const FileFetch& fetch : fetches) {
        if (!fetch.whole) {
            ++sizesUnknown;
        }
        // An unknown size falls back to the client size, so the totals are then an estimate, which
        // the report's last line says.
        const std::uint64_t whole = fetch.whole.value_or(static_cast<std::uint64_t>(fetch.rowSize));
        std::uint64_t delta = whole;
        if (!fetch.piecesError.empty()) {
            report += "delta      " + fetch.file + ": its pieces don't hold (" + fetch.piecesError +
                      "); fetched whole\n";
        } else if (fetch.hasOldCopy && !fetch.pieces.empty()) {
            if (fetch.plan) {
                delta = fetch.plan->fetchBytes;
                report += "delta      " + fetch.file + ": " + SizeText(delta) + " of " +
                          SizeText(whole) + " (" + std::to_string(delta) + " of " +
                          std::to_string(whole) + " bytes, " + Percent(delta, whole) + ") in " +
                          std::to_string(fetch.plan->ranges) +
                          (fetch.plan->ranges == 1 ? " range\n" : " ranges\n");
            } else {
                report += "delta      " + fetch.file + ": the local copy can't be read (" +
                          fetch.plan.error() + "); fetched whole\n";
            }
        }
        wholeTotal += whole;
        deltaTotal += delta;
        // A planned delta costs one request per range, anything else a single one.
        const std::size_t ranges =
            fetch.hasOldCopy && !fetch.pieces.empty() && fetch.plan ? fetch.plan->ranges : 1;
        fileRequests += ranges;
        // Packed files were counted pack by pack above; adding them here would count them twice.
        // If three packed files come in one range and a fourth file needs a delta of 2 ranges,
        // `requests` is 1 + 2 = 3 and `fileRequests` is 3 + 2 = 5.
        if (!fetch.packed) {
            requests += ranges;
            packedTotal += delta;
        }
    }
    // This line leaves packs out of account; the next one includes them, so the two byte counts
    // may differ.
    report += "to fetch:  " + SizeText(wholeTotal) + " as whole files, " + SizeText(deltaTotal) +
              " with delta updates (" + std::to_string(wholeTotal) + " and " +
              std::to_string(deltaTotal) + " bytes, " + Percent(deltaTotal, wholeTotal) + ")\n";
    report += "to fetch:  " + SizeText(packedTotal) + " in " + std::to_string(requests) +
              (requests == 1 ? " request" : " requests") + " (" + std::to_string(packedTotal) +
              " bytes; " + std::to_string(fileRequests) + " requests file by file)\n";
    if (sizesUnknown != 0) {
        report += "           (" + std::to_string(sizesUnknown) +
                  " published files of unknown size counted at their client size)\n";
    }
    return report;
}

}  // namespace patchset_tool

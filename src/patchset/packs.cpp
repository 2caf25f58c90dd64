// Pack names, the reader of the manifest's pack table and the planner of the
// ranges an update asks a pack for.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "patchset/manifest_tables.h"
#include "patchset/patchset.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"

namespace patchset {
namespace {

// Builds and recognises pack names, loads the table of packed files and plans which byte ranges to
// fetch. PackIndex::Open checks the table row by row, then checks the layout of each pack in a
// second pass; an index comes out when both succeed, or empty when there is no table. It holds
// members in file order, which Of relies on for its search. PlanPackRanges works from its
// arguments alone, and GapLimit turns a speed and a round trip into a gap size of the kind it
// takes.
constexpr std::string_view kPackFolder = "packs/";
constexpr std::string_view kPackEnding = ".gzip.gzip";
// A gzip member of nothing: a 10-byte header, 2 bytes of deflate data and an
// 8-byte trailer.
constexpr std::uint64_t kSmallestMember = 20;

}  // namespace

std::string PackName(std::size_t number) {
    // Room for the 20 digits of the largest 64-bit number and the closing NUL. The 5 in the format
    // is a least width: 7 becomes 00007, while 123456 keeps its six digits.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%05zu", number);
    return std::string(kPackFolder) + digits + std::string(kPackEnding);
}

bool IsPackName(std::string_view name) {
    if (!name.starts_with(kPackFolder) || !name.ends_with(kPackEnding)) {
        return false;
    }
    // The folder ends in "/", which the ending lacks, so the two can't overlap in a name and the
    // subtraction can't go below 0.
    const std::string_view digits =
        name.substr(kPackFolder.size(), name.size() - kPackFolder.size() - kPackEnding.size());
    return digits.size() >= 5 && digits.size() <= 20 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool BelowPackName(std::string_view path) {
    // Tries the part before each slash. For "packs/00001.gzip.gzip/a" that is "packs", then
    // "packs/00001.gzip.gzip", which matches. A pack name with no slash after it is not below
    // itself.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        if (IsPackName(path.substr(0, slash))) {
            return true;
        }
    }
    return false;
}

Result<PackIndex> PackIndex::Open(const std::filesystem::path& manifest) {
    Result<sqlite::Database> db = sqlite::Database::Open(platform::SystemPath(manifest),
                                                         sqlite::Database::Mode::readOnlyUntrusted);
    if (!db) {
        return db.status();
    }
    PackIndex index;
    Result<bool> found = HasTable(*db, kPackTable);
    if (!found) {
        return found.status();
    }
    if (!*found) {
        return index;
    }
    // The order serves two later steps: the duplicate check, which looks at the previous row
    // alone, and the binary search in Of. SQLite's default collation compares bytes, as
    // std::string does.
    Result<sqlite::Statement> query = db->Prepare("SELECT file, pack, offset, length FROM " +
                                                  std::string(kPackTable) + " ORDER BY file");
    if (!query) {
        return query.status();
    }
    std::map<std::string, std::uint32_t, std::less<>> packNumbers;
    Status read = query->EachRow([&] {
        Result<std::string> file = query->NonNullText(0);
        Result<std::string> pack = query->NonNullText(1);
        Result<std::int64_t> offset = query->StrictInteger(2);
        Result<std::int64_t> length = query->StrictInteger(3);
        if (!file || !pack) {
            return Status::Error(std::string(kPackTable) + ": a row without a file or a pack");
        }
        const std::string where = std::string(kPackTable) + " row of " + *file + ": ";
        if (HasGzipSuffix(*file)) {
            return Status::Error(where + "a compressed entry is never packed");
        }
        if (!IsPackName(*pack)) {
            return Status::Error(where + "the pack name \"" + *pack + "\" is not one of packs/");
        }
        if (!offset || *offset < 0) {
            return Status::Error(where + "the offset is not a whole number");
        }
        // The lower limit is tested first, so a negative length never reaches the cast to
        // unsigned. A length of 20 passes, 19 doesn't.
        if (!length || *length < static_cast<std::int64_t>(kSmallestMember) ||
            static_cast<std::uint64_t>(*length) > SizeLimit(kVerbatimLimit)) {
            return Status::Error(where + "a member of a length no packed file has");
        }
        if (!index.members_.empty() && index.members_.back().file == *file) {
            return Status::Error(where + "the file is listed twice");
        }
        // A pack gets its index when first seen: rows naming packs A, B, A get 0, 1, 0. The size
        // of packs_ is that index only until the name is pushed, so the map entry comes first.
        auto number = packNumbers.find(*pack);
        if (number == packNumbers.end()) {
            number =
                packNumbers.emplace(*pack, static_cast<std::uint32_t>(index.packs_.size())).first;
            index.packs_.push_back(*pack);
        }
        // The file text is moved away here, so checks and messages that use it must come before.
        index.members_.push_back(
            Entry{std::move(*file), PackMember{number->second, static_cast<std::uint64_t>(*offset),
                                               static_cast<std::uint64_t>(*length)}});
        return Status();
    });
    if (!read) {
        return read;
    }
    // Within each pack the members follow each other from byte 0: no member
    // overlaps another, and none lies past what the packs hold.
    std::vector<const PackMember*> byPlace;
    byPlace.reserve(index.members_.size());
    for (const Entry& entry : index.members_) {
        // Pointers are sorted, not the members, which must stay in file order; members_ must not
        // grow while they are in use.
        byPlace.push_back(&entry.member);
    }
    std::sort(byPlace.begin(), byPlace.end(), [](const PackMember* a, const PackMember* b) {
        return a->pack != b->pack ? a->pack < b->pack : a->offset < b->offset;
    });
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < byPlace.size(); ++i) {
        if (i == 0 || byPlace[i]->pack != byPlace[i - 1]->pack) {
            end = 0;
        }
        // After members of 100 bytes at 0 and 50 bytes at 100, the next must start at 150: 140
        // would overlap and 160 would leave a hole.
        if (byPlace[i]->offset != end) {
            return Status::Error(std::string(kPackTable) + ": the members of " +
                                 index.packs_[byPlace[i]->pack] +
                                 " don't follow each other from byte 0");
        }
        end += byPlace[i]->length;
    }
    return index;
}

std::optional<PackMember> PackIndex::Of(std::string_view file) const {
    const auto found = std::lower_bound(
        members_.begin(), members_.end(), file,
        [](const Entry& entry, std::string_view name) { return entry.file < name; });
    // lower_bound gives the first file not below the name, which may be a different one, so
    // equality is tested too.
    if (found == members_.end() || found->file != file) {
        return std::nullopt;
    }
    return found->member;
}

std::vector<PackRange> PlanPackRanges(const std::vector<NeededMember>& members,
                                      std::uint64_t gapLimit) {
    std::vector<PackRange> ranges;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const NeededMember& member = members[i];
        const std::uint64_t last = member.offset + member.length - 1;
        // The gap is unsigned and would wrap if members were unsorted or overlapped. With a limit
        // of 50, members of 100 bytes at 0 and 30 at 120 have a gap of 20 and share the range 0 to
        // 149; one of 20 bytes at 300 is 150 further on and starts a new range.
        if (!ranges.empty() && member.offset - (ranges.back().last + 1) <= gapLimit) {
            ranges.back().last = last;
            ++ranges.back().memberCount;
        } else {
            ranges.push_back(PackRange{member.offset, last, i, 1});
        }
    }
    return ranges;
}

std::uint64_t GapLimit(double bytesPerSecond, std::chrono::milliseconds roundTrip) {
    // Written as a negation so that NaN, for which each comparison is false, also gives 0.
    if (!(bytesPerSecond > 0)) {
        return 0;
    }
    const double bytes = bytesPerSecond * std::chrono::duration<double>(roundTrip).count();
    // 1,000,000 bytes a second over 30 ms give 30,000. The cap of 2^50 keeps huge or infinite
    // values from the cast, which is undefined for a double that doesn't fit the integer.
    return bytes >= 1e15 ? std::uint64_t{1} << 50 : static_cast<std::uint64_t>(bytes);
}

}  // namespace patchset

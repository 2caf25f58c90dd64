// The manifest's table of mirrors: read as coming from outside (its rows
// decide which hosts a launcher asks), written by the generator and by the
// publisher's tool, which replaces it in a built manifest.
#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/ascii.h"
#include "patchset/manifest_tables.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"

namespace patchset {
namespace {

// Parses, reads and stores the weighted mirror addresses of a manifest. ParseMirror splits off a
// weight and has MirrorUrlProblem judge the address, while ReadMirrors checks type, length, weight
// and count of what is stored. For a change, WriteMirrors first proves the file a manifest, then
// lets StoreMirrorTable work on a copy, where FillMirrorTable swaps the table within one
// transaction. The copy replaces the manifest once its database has been closed without error; a
// failure on the way removes it.
constexpr std::string_view kCreateMirrorTable =
    "CREATE TABLE mirrors (url TEXT NOT NULL, weight INTEGER NOT NULL DEFAULT 1 CHECK (weight "
    ">= 1))";
// Binding the values keeps quotes and other SQL characters in a url plain data.
constexpr std::string_view kInsertMirror =
    R"(INSERT INTO "mirrors" ("url", "weight") VALUES(?, ?))";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // The length is tested first, so a text shorter than the prefix is a plain no and both sides
    // compared are equally long.
    return text.size() >= prefix.size() &&
           base::EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

Status FillMirrorTable(sqlite::Database& db, const std::vector<Mirror>& mirrors) {
    // IMMEDIATE takes the write lock at once, so a busy database fails here and not halfway
    // through. An early return below leaves out the COMMIT, so no part of the change becomes
    // permanent.
    if (Status begun = db.Execute("BEGIN IMMEDIATE"); !begun) {
        return begun;
    }
    if (Status dropped = db.Execute("DROP TABLE IF EXISTS mirrors"); !dropped) {
        return dropped;
    }
    // An empty list leaves no table behind, which ReadMirrors reads back as no mirrors.
    if (!mirrors.empty()) {
        if (Status created = db.Execute(kCreateMirrorTable); !created) {
            return created;
        }
        for (const Mirror& mirror : mirrors) {
            // The table's CHECK makes a weight below 1 fail at this insert; the upper limit is
            // applied by ParseMirror and ReadMirrors.
            if (Status inserted = db.Execute(kInsertMirror, mirror.url, mirror.weight); !inserted) {
                return inserted;
            }
        }
    }
    return db.Execute("COMMIT");
}

}  // namespace

std::optional<std::string> MirrorUrlProblem(std::string_view url) {
    if (url.size() > kMaxMirrorUrl) {
        return "longer than " + std::to_string(kMaxMirrorUrl) + " bytes";
    }
    const bool secure = StartsWithNoCase(url, "https://");
    if (!secure && !StartsWithNoCase(url, "http://")) {
        return "not an http:// or https:// address";
    }
    const std::string_view rest = url.substr(secure ? 8 : 7);
    if (rest.empty() || rest.front() == '/') {
        return "no host";
    }
    for (const char c : url) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters; with it they pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return "a space or control character";
        }
    }
    if (url.find_first_of("?#") != std::string_view::npos) {
        return "a query or fragment (file names are appended to it)";
    }
    return std::nullopt;
}

Result<Mirror> ParseMirror(std::string_view text) {
    // The whole text with weight 1 is the answer unless a weight is found below.
    Mirror mirror{std::string(text), 1};
    // The weight is what follows the last "=", unless a "/" shows that
    // "=" to be part of the address.
    const std::size_t equals = text.rfind('=');
    if (equals != std::string_view::npos && text.find('/', equals) == std::string_view::npos) {
        const std::string_view digits = text.substr(equals + 1);
        std::int64_t weight = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), weight);
        // The end is compared because from_chars accepts a leading number and ignores the rest:
        // "5x" would otherwise count as 5.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            weight < 1 || weight > kMaxMirrorWeight) {
            return Result<Mirror>::Error(std::string(text) + ": the weight after \"=\" is not " +
                                         "a whole number from 1 to " +
                                         std::to_string(kMaxMirrorWeight));
        }
        mirror = Mirror{std::string(text.substr(0, equals)), weight};
    }
    // Judged after the split, so the weight's characters don't count towards the length limit.
    if (std::optional<std::string> problem = MirrorUrlProblem(mirror.url)) {
        return Result<Mirror>::Error(mirror.url + ": " + *problem);
    }
    return mirror;
}

Result<std::vector<Mirror>> ReadMirrors(const std::filesystem::path& path) {
    Result<sqlite::Database> db = sqlite::Database::Open(platform::SystemPath(path),
                                                         sqlite::Database::Mode::readOnlyUntrusted);
    if (!db) {
        return db.status();
    }
    Result<bool> present = HasTable(*db, kMirrorTable);
    if (!present) {
        return present.status();
    }
    std::vector<Mirror> mirrors;
    if (!*present) {
        return mirrors;
    }
    Result<sqlite::Statement> query = db->Prepare("SELECT url, weight FROM mirrors");
    if (!query) {
        return query.status();
    }
    Status read = query->EachRow([&] {
        const std::string where = "mirrors row " + std::to_string(mirrors.size() + 1) + ": ";
        // Tested before the row is added: 32 rows pass, and the 33rd is the error.
        if (mirrors.size() == kMaxMirrors) {
            return Status::Error("more than " + std::to_string(kMaxMirrors) + " mirrors");
        }
        // SQLite converts a number or a blob when asked for text, so the stored type has to be
        // checked before the value is read.
        if (query->Type(0) != sqlite::ColumnType::text) {
            return Status::Error(where + "the url is not a text");
        }
        std::string url = query->Text(0);
        if (url.size() > kMaxMirrorUrl) {
            return Status::Error(where + "the url is longer than " + std::to_string(kMaxMirrorUrl) +
                                 " bytes");
        }
        const Result<std::int64_t> weight = query->StrictInteger(1);
        if (!weight || *weight < 1 || *weight > kMaxMirrorWeight) {
            return Status::Error(where + "the weight is not a whole number from 1 to " +
                                 std::to_string(kMaxMirrorWeight));
        }
        mirrors.push_back(Mirror{std::move(url), *weight});
        return Status();
    });
    if (!read) {
        return read;
    }
    return mirrors;
}

Status StoreMirrorTable(const std::filesystem::path& file, const std::vector<Mirror>& mirrors) {
    Result<sqlite::Database> db =
        sqlite::Database::Open(platform::SystemPath(file), sqlite::Database::Mode::readWriteCreate);
    if (!db) {
        return db.status();
    }
    if (Status filled = FillMirrorTable(*db, mirrors); !filled) {
        return filled;
    }
    // Closing can fail too, and its status is passed on so that WriteMirrors doesn't put a badly
    // closed copy in place.
    return db->Close();
}

Status WriteMirrors(const std::filesystem::path& manifest, const std::vector<Mirror>& mirrors) {
    // The rows are read just for their checks and are freed when this statement ends.
    if (Result<ManifestRows> rows = ReadManifestRows(manifest); !rows) {
        return Status::Error(platform::Utf8(manifest) + " is no manifest: " + rows.error());
    }
    // Changed in a copy that then takes the manifest's place: a server never
    // hands out a manifest half rewritten.
    const std::filesystem::path temporary = TemporaryName(manifest);
    std::error_code ec;
    std::filesystem::copy_file(platform::SystemPath(manifest), platform::SystemPath(temporary), ec);
    // From here each step runs only while the status is good, so all failures meet in the one
    // cleanup below.
    Status written =
        ec ? Status::Error("copying " + platform::Utf8(manifest) + ": " + ec.message()) : Status();
    if (written) {
        written = StoreMirrorTable(temporary, mirrors);
    }
    if (written) {
        written = platform::ReplaceFileWith(manifest, temporary);
    }
    if (!written) {
        std::filesystem::remove(platform::SystemPath(temporary), ec);
        // SQLite keeps its rollback journal beside the database under the same name plus
        // "-journal", and a broken-off write can leave it there. Errors of the two removals are
        // ignored, so the caller sees the one that came first.
        std::filesystem::path journal = temporary;
        journal += "-journal";
        std::filesystem::remove(platform::SystemPath(journal), ec);
    }
    return written;
}

}  // namespace patchset

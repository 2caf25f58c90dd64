// The walk over a client folder: names in lexical order; links (symbolic
// links, and junctions on Windows) are left out, neither followed nor
// published, as the folder browser leaves them out. Entries are told apart by
// the listing itself: the standard library on Windows reports a junction as
// the folder it points to.
#include <algorithm>
#include <system_error>

#include "generation/internal.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace generation {

namespace {

std::string NotFoundText() {
    return std::make_error_code(std::errc::no_such_file_or_directory).message();
}

struct Walker {
    const std::function<void(const std::string&, const std::string&)>& onError;
    WalkResult result;

    void Fail(const std::filesystem::path& path, const std::string& error) {
        if (onError) {
            onError(platform::Utf8(path), error);
        }
        if (result.firstError.ok()) {
            result.firstError = Status::Error(error);
        }
    }

    void Count(const std::string& rel, std::uintmax_t size) {
        ++result.counted;
        if (result.firstError.ok()) {
            result.files.push_back(FoundFile{rel, size});
        }
    }

    void VisitFolder(const std::filesystem::path& path, const std::string& rel) {
        Result<std::vector<platform::FolderEntry>> listing = platform::ListFolder(path);
        if (!listing) {
            Fail(path, listing.error());
            return;
        }
        // Byte order of the UTF-8 names, the same on every system.
        std::sort(listing->begin(), listing->end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const platform::FolderEntry& entry : *listing) {
            const std::filesystem::path child = path / platform::PathFromUtf8(entry.name);
            const std::string childRel = rel.empty() ? entry.name : rel + "/" + entry.name;
            if (entry.kind == platform::EntryKind::folder) {
                VisitFolder(child, childRel);
            } else if (entry.kind == platform::EntryKind::link) {
                // What a link points to may lie outside the client folder: a
                // patch set holds the folder's own files only.
                continue;
            } else {
                VisitFile(child, childRel);
            }
        }
    }

    void VisitFile(const std::filesystem::path& path, const std::string& rel) {
        Result<platform::PathState> state = platform::Examine(path);
        if (!state || !state->exists) {
            // Gone between the listing and now.
            Fail(path,
                 "lstat " + platform::Utf8(path) + ": " + (state ? NotFoundText() : state.error()));
            return;
        }
        Count(rel, state->size);
    }
};

}  // namespace

WalkResult WalkClientFolder(
    const std::filesystem::path& root,
    const std::function<void(const std::string&, const std::string&)>& onError) {
    Walker walker{onError, {}};
    // The root itself is taken as named, through a link if it is one.
    Result<platform::PathState> state = platform::Examine(root);
    if (!state || !state->exists) {
        walker.Fail(root, "lstat " + platform::Utf8(root) + ": " +
                              (state ? NotFoundText() : state.error()));
        return walker.result;
    }
    if (!state->folder) {
        // A single file is no client folder: there is no relative path to publish it under.
        walker.Fail(root, "open " + platform::Utf8(root) + ": not a directory");
        return walker.result;
    }
    walker.VisitFolder(root, {});
    return walker.result;
}

}  // namespace generation

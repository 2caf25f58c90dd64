// The walk over a client folder: names in lexical order, links examined but
// never followed.
#include <algorithm>
#include <system_error>

#include "generation/internal.h"
#include "platform/paths.h"

namespace generation {

namespace {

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

    void Visit(const std::filesystem::path& path, const std::filesystem::path& rel,
               std::filesystem::file_status status) {
        if (status.type() != std::filesystem::file_type::directory) {
            ++result.counted;
            if (result.firstError.ok()) {
                std::error_code ec;
                const std::uintmax_t size = std::filesystem::file_size(path, ec);
                result.files.push_back(FoundFile{rel, ec ? 0 : size});
            }
            return;
        }
        std::error_code ec;
        std::filesystem::directory_iterator listing(path, ec);
        std::vector<std::filesystem::path> names;
        for (; !ec && listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
            names.push_back(listing->path().filename());
        }
        if (ec) {
            Fail(path, "open " + platform::Utf8(path) + ": " + ec.message());
            return;
        }
        // Byte order of the UTF-8 names, the same on every system.
        std::vector<std::pair<std::string, std::filesystem::path>> sorted;
        sorted.reserve(names.size());
        for (auto& name : names) {
            sorted.emplace_back(platform::Utf8(name), std::move(name));
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [text, name] : sorted) {
            const std::filesystem::path child = path / name;
            const std::filesystem::file_status childStatus =
                std::filesystem::symlink_status(child, ec);
            if (ec || childStatus.type() == std::filesystem::file_type::not_found) {
                Fail(child, "lstat " + platform::Utf8(child) + ": " +
                                (ec ? ec.message()
                                    : std::make_error_code(std::errc::no_such_file_or_directory)
                                          .message()));
                continue;
            }
            Visit(child, rel.empty() ? name : rel / name, childStatus);
        }
    }
};

}  // namespace

WalkResult WalkClientFolder(
    const std::filesystem::path& root,
    const std::function<void(const std::string&, const std::string&)>& onError) {
    Walker walker{onError, {}};
    std::error_code ec;
    // The root itself is taken as named, through a link if it is one.
    const std::filesystem::file_status status = std::filesystem::status(root, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        walker.Fail(
            root, "lstat " + platform::Utf8(root) + ": " +
                      (ec ? ec.message()
                          : std::make_error_code(std::errc::no_such_file_or_directory).message()));
        return walker.result;
    }
    if (status.type() != std::filesystem::file_type::directory) {
        // A single file is no client folder: there is no relative path to publish it under.
        walker.Fail(root, "open " + platform::Utf8(root) + ": not a directory");
        return walker.result;
    }
    walker.Visit(root, {}, status);
    return walker.result;
}

}  // namespace generation

// Listing one folder with each entry's kind as the entry itself reports it:
// a symbolic link or a junction is a link, never the folder it points to.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

enum class EntryKind { folder, link, other };

struct FolderEntry {
    std::string name;  // UTF-8
    EntryKind kind;
};

// The entries of `folder` without "." and "..", in no particular order. Fails
// for a missing folder, a file, or a folder the user may not read.
Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& folder);

}  // namespace platform

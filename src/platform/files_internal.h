// The system calls behind the whole-file replacement, one sibling each.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace platform::detail {

// Opens the file at `path` and waits until its contents have reached the disk.
Status FlushFileAt(const std::filesystem::path& path);

// Makes the entries of the folder holding `path` durable (a rename in it);
// Windows writes the entry through with the rename, so nothing is left to do.
Status FlushFolderOf(const std::filesystem::path& path);

Status RemoveFile(const std::filesystem::path& path);

}  // namespace platform::detail

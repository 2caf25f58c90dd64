// Putting a new program in place of an installed one, so that a program that
// starts is at the installed path at every moment, a power cut included, and
// the one it replaced is kept beside it. Stateless; safe from any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace platform {

// Makes `replacement` (a finished file in the same folder) the program at
// `target`: it is made executable and flushed to disk first; the program at
// `target`, if any, is kept as `backup` (replacing a file of that name); then
// `replacement` takes `target`'s place in one step: a hard link (POSIX) or a
// copy of the old program as `backup`, then a rename over it. A running program
// may be the one replaced; Windows refuses a rename over one, so there
// `ReplaceFileW` renames it aside and the new one to its name (two renames a
// moment apart, the old program kept as `backup` throughout). On failure
// `target` is what it was and `replacement` stays where it is.
Status ReplaceProgram(const std::filesystem::path& target, const std::filesystem::path& replacement,
                      const std::filesystem::path& backup);

}  // namespace platform

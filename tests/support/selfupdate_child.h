// Runs a helper program of the tests to its end and gives its exit status:
// the standard streams are this process's, the environment and working folder
// too. Used where a test needs a process that may end itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The exit status, or nothing when the program couldn't start or didn't end
// within `timeout` (it is killed then).
std::optional<int> RunToEnd(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout);

// A helper program built beside the running test binary.
std::filesystem::path HelperProgram(const std::string& name);

}  // namespace testing_support

namespace testing_support {

// Removes a program file once no process runs it any more (Windows keeps the
// file of a running program); false when that took longer than `timeout`.
bool RemoveWhenFree(const std::filesystem::path& file, std::chrono::milliseconds timeout);

}  // namespace testing_support

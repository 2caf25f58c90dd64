// Runs a helper program of the tests to its end and gives its exit status:
// the standard streams are this process's, the environment and working folder
// too. Used where a test needs a process that may end itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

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

namespace testing_support {

// What the probe program started as `program` recorded (see
// tests/programs/start_probe.cpp); empty when nothing came within `timeout`.
// Read until it holds something: the rename that publishes the record can
// keep it from being opened for a moment on Windows.
inline std::string WaitForStartRecord(const std::filesystem::path& program,
                                      std::chrono::milliseconds timeout) {
    std::filesystem::path record = program;
    record += ".started";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string text = ReadFile(record);
        if (!text.empty() || std::chrono::steady_clock::now() > deadline) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testing_support

// The launcher ended from outside as its tray's exit item ends it (on Linux
// SIGINT and SIGTERM stand for that item), and the URL scheme it registers
// at every start.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "launcher_process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// match in the caller.
std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The parameter is the number of the signal to send.
class EndSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndSignal, PrintsExitingAndEndsWithZero) {
    e2e::LauncherProcess launcher;
    if (launcher.underWine()) {
        GTEST_SKIP() << "Windows has no such signals (tests/wine/tray.sh closes the tray there)";
    }
    launcher.Start();
    launcher.Signal(GetParam());
    EXPECT_EQ(launcher.WaitForExit(15s), 0);
    // The leading newline requires the message to be a line of its own, and the last one printed.
    EXPECT_THAT(launcher.Stdout(), EndsWith("\nExiting...\n"));
    // Standard output only, not a log line.
    for (const std::string& log : launcher.LogFiles()) {
        EXPECT_THAT(log, Not(HasSubstr("Exiting...")));
    }
}

// The lambda names the cases Term and Int, so that a failure shows the signal and not just an
// index.
INSTANTIATE_TEST_SUITE_P(Tray, EndSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

TEST(UrlScheme, EveryStartRegistersTheRunningLauncher) {
    e2e::LauncherProcess launcher;
    if (launcher.underWine()) {
        GTEST_SKIP() << "the registry values are checked by callregistry_test under Wine";
    }
    const auto entry = launcher.scratch() / "data" / "applications" / "web-launcher.desktop";
    const auto mimeapps = launcher.scratch() / "config" / "mimeapps.list";
    std::filesystem::create_directories(entry.parent_path());
    // A stale entry from another location makes the test prove replacement, not mere creation. The
    // temporary stream closes at the end of this statement, so the content is on disk before the
    // launcher starts.
    std::ofstream(entry) << "[Desktop Entry]\nExec=/somewhere/old %u\n";

    // Registered before the launcher serves.
    launcher.Start();
    // Read right after Start with no waiting, which is what holds the launcher to registering
    // first.
    const std::string written = Read(entry);
    std::smatch exec;
    // Only a quoted absolute path matches, so the stale unquoted line cannot pass. The assertion
    // is fatal because exec[1] is used below, and exec points into written, which must outlive it.
    ASSERT_TRUE(std::regex_search(written, exec, std::regex("\nExec=\"(/[^\"]+)\" %u\n")))
        << written;
    EXPECT_TRUE(std::filesystem::is_regular_file(exec[1].str())) << exec[1];
    EXPECT_THAT(written, HasSubstr("\nMimeType=x-scheme-handler/web-launcher;\n"));
    EXPECT_THAT(written, HasSubstr("\nNoDisplay=true\n"));
    // The test writes no mimeapps.list itself, so this text has to come from the launcher, with
    // the handler directly below its section header.
    EXPECT_THAT(
        Read(mimeapps),
        HasSubstr("[Default Applications]\nx-scheme-handler/web-launcher=web-launcher.desktop\n"));
}

}  // namespace

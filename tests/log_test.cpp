// The log's lines and its folder: a message is one line whatever it holds,
// is cut past its limit, and the folder keeps the newest files only.
#include <gtest/gtest.h>

#include <fstream>

#include "log/log.h"
#include "platform/paths.h"
#include "support/temp_folder.h"

namespace {

// Must match the fields set in `Composed` below, digit for digit. The trailing space is part of
// it, since the file name follows at once.
constexpr const char* kStamp = "2026/01/02 03:04:05 ";

// Composes a line at a fixed time, checks what stands before the message and returns the rest with
// its newline. The check is an EXPECT, so a wrong head is reported and the message is still
// compared.
std::string Composed(std::string_view message) {
    std::tm fields{};
    // `tm_year` counts from 1900 and `tm_mon` from 0, so 126 and 0 are January 2026.
    fields.tm_year = 126;
    fields.tm_mon = 0;
    fields.tm_mday = 2;
    fields.tm_hour = 3;
    fields.tm_min = 4;
    fields.tm_sec = 5;
    // A negative value makes `mktime` work out daylight saving itself. A fixed 0 or 1 could shift
    // the hour in some time zones.
    fields.tm_isdst = -1;
    const std::string line =
        logging::ComposeLine(message, std::source_location::current(), std::mktime(&fields));
    const std::string head = std::string(kStamp) + "log_test.cpp:";
    EXPECT_EQ(line.substr(0, head.size()), head);
    // The search starts behind the head, at the source line's number, so the first ": " found is
    // the one before the message, even if the message holds another.
    const std::size_t message_start = line.find(": ", head.size()) + 2;
    return line.substr(message_start);
}

TEST(LogLine, EveryMessageIsOneLine) {
    // The NUL case gives its length because a plain literal would end at the NUL. The space after
    // `\x07` matters too: without it the "de" of "del" would be read as more hex digits.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain\n"},
        {"one final newline is dropped\n", "one final newline is dropped\n"},
        {"folder\n2026/01/01 00:00:00 forged.cpp:1: forged line",
         "folder\\n2026/01/01 00:00:00 forged.cpp:1: forged line\n"},
        {"two\n\n", "two\\n\n"},
        {"cr\rtab\tbell\x07 del\x7f", "cr\\rtab\\tbell\\x07 del\\x7f\n"},
        {std::string("nul\0end", 7), "nul\\x00end\n"},
        {"C:\\Users\\\"quoted\"", "C:\\Users\\\"quoted\"\n"},  // only control characters change
        {"Лаунчер запущен", "Лаунчер запущен\n"},
    };
    for (const auto& [message, written] : cases) {
        EXPECT_EQ(Composed(message), written) << message;
    }
}

TEST(LogLine, LongMessagesAreCutWithANote) {
    // One byte and 3000 two-byte letters make 6001 bytes. Letters start at odd offsets, so with a
    // limit of 4096 one covers bytes 4095 and 4096 and must go whole, which leaves 4095.
    std::string letters(1, 'a');
    for (int i = 0; i < 3000; ++i) {
        letters += "ж";
    }
    const struct {
        std::string what;
        std::string message;
        std::size_t kept;
        // Counted in the text as written, after escaping: 3000 newlines and an "x" are 6001 bytes,
        // of which 1905 are cut.
        std::size_t cut;
    } cases[] = {
        {"at the limit", std::string(logging::kMaxMessageBytes, 'a'), logging::kMaxMessageBytes, 0},
        {"one byte past it", std::string(logging::kMaxMessageBytes + 1, 'a'),
         logging::kMaxMessageBytes, 1},
        {"1 MiB", std::string(1 << 20, 'a'), logging::kMaxMessageBytes,
         (1 << 20) - logging::kMaxMessageBytes},
        // Two-byte letters from an odd start: the cut falls between letters.
        {"letters", letters, logging::kMaxMessageBytes - 1, 6001 - (logging::kMaxMessageBytes - 1)},
        // Escapes count: 2000 newlines are 4000 bytes written.
        {"escapes", std::string(3000, '\n') + "x", logging::kMaxMessageBytes, 6001 - 4096},
    };
    for (const auto& c : cases) {
        const std::string line = Composed(c.message);
        ASSERT_EQ(line.back(), '\n') << c.what;
        // The first newline is also the last byte, so the line holds exactly one.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.what;
        if (c.cut == 0) {
            EXPECT_EQ(line.size(), c.kept + 1) << c.what;
            continue;
        }
        const std::string note = " [... " + std::to_string(c.cut) + " more bytes cut]\n";
        EXPECT_EQ(line.size(), c.kept + note.size()) << c.what;
        EXPECT_EQ(line.substr(c.kept), note) << c.what;
    }
}

TEST(LogFolder, KeepsTheNewestFilesWithinTheirLimits) {
    using namespace std::chrono_literals;
    struct Old {
        std::string name;
        std::uintmax_t size;
    };
    // Age goes by write time, not by name: log_10 is newer than log_9. In the bytes case log_4 and
    // log_3 fit, log_2 does not, and log_1 goes with it although its single byte would fit.
    const struct {
        std::string what;
        std::vector<Old> oldestFirst;
        std::vector<std::string> left;  // besides the current file
    } cases[] = {
        {"a few small ones stay",
         {{"log_1.log", 10}, {"log_2.log", 10}},
         {"log_1.log", "log_2.log"}},
        {"nine old ones at most",
         {{"log_1.log", 1},
          {"log_2.log", 1},
          {"log_3.log", 1},
          {"log_4.log", 1},
          {"log_5.log", 1},
          {"log_6.log", 1},
          {"log_7.log", 1},
          {"log_8.log", 1},
          {"log_9.log", 1},
          {"log_10.log", 1},
          {"log_11.log", 1}},
         {"log_3.log", "log_4.log", "log_5.log", "log_6.log", "log_7.log", "log_8.log", "log_9.log",
          "log_10.log", "log_11.log"}},
        {"bytes: a big file goes with every older one",
         {{"log_1.log", 1}, {"log_2.log", 40 << 20}, {"log_3.log", 20 << 20}, {"log_4.log", 1}},
         {"log_3.log", "log_4.log"}},
        {"other files are not the log's",
         {{"notes.txt", 1 << 30}, {"log_1.txt", 1}, {"log_1.log", 1}},
         {"notes.txt", "log_1.txt", "log_1.log"}},
    };
    for (const auto& c : cases) {
        testing_support::TempFolder folder;
        // An hour back keeps every old file older than the current one, which is made last with
        // the present time.
        const auto start = std::filesystem::file_time_type::clock::now() - 1h;
        int age = 0;
        for (const Old& old : c.oldestFirst) {
            const std::filesystem::path path = folder.path() / old.name;
            std::ofstream(path).close();
            std::filesystem::resize_file(path, old.size);
            // Set after the resize, which would itself renew the write time. Steps of one second
            // give each file an age of its own.
            std::filesystem::last_write_time(path, start + std::chrono::seconds(++age));
        }
        const std::filesystem::path current = folder.path() / "log_0.log";
        std::ofstream(current).close();
        logging::RemoveOldFiles(folder.path(), current);
        std::vector<std::string> left;
        // Walking the input list, not the folder, gives the survivors in the order in which `left`
        // is written.
        for (const Old& old : c.oldestFirst) {
            if (std::filesystem::exists(folder.path() / old.name)) {
                left.push_back(old.name);
            }
        }
        EXPECT_EQ(left, c.left) << c.what;
        EXPECT_TRUE(std::filesystem::exists(current)) << c.what;
    }
}

}  // namespace

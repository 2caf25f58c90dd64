// A program for start tests: records how it was started in "<own path>.started"
// (first line the working folder, then one line per argument) and exits 0;
// with the arguments "--linger <ms>" it runs that long after the record.
// The record is written under another name and renamed, so whoever waits for
// it never sees half of it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/paths.h"

int main(int argc, char** argv) {
    const std::filesystem::path self = platform::ExecutablePath();
    std::filesystem::path record = self;
    record += ".started";
    std::filesystem::path partial = self;
    partial += ".partial";
    std::error_code ec;
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << platform::Utf8(std::filesystem::current_path(ec)) << '\n';
        for (int i = 1; i < argc; ++i) {
            out << argv[i] << '\n';
        }
    }
    std::filesystem::rename(partial, record, ec);
    if (argc == 3 && std::string_view(argv[1]) == "--linger") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(argv[2])));
    }
    return ec ? 2 : 0;
}

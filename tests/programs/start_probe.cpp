// A program for start tests: records how it was started in "<own path>.started"
// (first line the working folder, then one line per argument) and exits 0.
// The record is written under another name and renamed, so whoever waits for
// it never sees half of it.
#include <filesystem>
#include <fstream>
#include <system_error>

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
    return ec ? 2 : 0;
}

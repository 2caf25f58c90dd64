// A file that can't be replaced while a test holds it, as a running game
// holds its files: on Windows it is open without delete sharing (what
// another program does); elsewhere it is made immutable, which stands for it
// (a rename over it fails, for root too). Released on destruction.
#pragma once

#include <filesystem>

namespace testing_support {

class HeldFile {
  public:
    explicit HeldFile(const std::filesystem::path& path);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Whether the file is held; false where the system doesn't allow it
    // (no right to make a file immutable): the test is then skipped.
    bool held() const { return held_; }
    // Whether the system calls it held by another program (Windows).
    static bool byAnotherProgram();

  private:
    std::filesystem::path path_;
    bool held_ = false;
    void* handle_ = nullptr;
};

}  // namespace testing_support

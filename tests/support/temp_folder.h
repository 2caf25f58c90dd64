// A scratch folder per test, and a data folder of the launcher inside it: the
// profile and home variables of this process point into the scratch folder
// while the fixture lives.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Points USERPROFILE, HOME and XDG_DATA_HOME into a scratch folder, so the
// launcher's data folder is a fresh one; puts them back on destruction.
class TempDataFolder {
  public:
    TempDataFolder();
    ~TempDataFolder();

    // The launcher's data folder (it need not exist yet).
    std::filesystem::path dataFolder() const;
    const std::filesystem::path& root() const { return scratch_.path(); }

  private:
    TempFolder scratch_;
    std::string savedProfile_, savedHome_, savedDataHome_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace testing_support

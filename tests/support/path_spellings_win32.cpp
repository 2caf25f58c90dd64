// Windows spellings of one folder: the short name of each element, and a
// trailing dot or space on the last one.
#include <windows.h>

#include "support/path_spellings.h"

namespace testing_support {

std::vector<std::filesystem::path> SystemSpellings(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> spellings;
    const std::wstring full = std::filesystem::absolute(folder).wstring();
    const DWORD size = GetShortPathNameW(full.c_str(), nullptr, 0);
    if (size > 0) {
        std::wstring shortName(size, L'\0');
        const DWORD written = GetShortPathNameW(full.c_str(), shortName.data(), size);
        shortName.resize(written);
        if (written > 0 && shortName != full) {
            spellings.emplace_back(shortName);
        }
    }
    spellings.emplace_back(full + L".");
    spellings.emplace_back(full + L" ");
    spellings.emplace_back(full + L". .");
    return spellings;
}

}  // namespace testing_support

// Locale names ("language_TERRITORY.codeset@modifier") to language identifiers.
#include <array>
#include <utility>

#include "platform/ui_language.h"

namespace platform {
namespace {

// The sublanguage starts at bit 10, so this is 0x400; combined with "ru" (0x19) it gives 0x419.
constexpr std::uint16_t kDefaultSublanguage = 0x01 << 10;
constexpr std::uint16_t kEnglish = 0x09;

// ISO 639-1 codes and their primary language identifiers.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> kLanguages{{
    {"ru", 0x19},
    {"uk", 0x22},
    {"be", 0x23},
    {"de", 0x07},
    {"en", kEnglish},
}};

}  // namespace

std::uint16_t LanguageIdFromLocale(std::string_view lcAll, std::string_view lcMessages,
                                   std::string_view lang) {
    std::string_view locale = !lcAll.empty() ? lcAll : !lcMessages.empty() ? lcMessages : lang;
    // "de_AT@euro" is cut at the underscore to "de"; without a separator, find_first_of returns
    // npos and substr keeps the whole name.
    locale = locale.substr(0, locale.find_first_of("_.@"));
    // Stays in force when no code matches, as for "C" or an empty locale; the comparison is
    // case-sensitive.
    std::uint16_t primary = kEnglish;
    for (const auto& [code, id] : kLanguages) {
        if (locale == code) {
            primary = id;
        }
    }
    return kDefaultSublanguage | primary;
}

}  // namespace platform

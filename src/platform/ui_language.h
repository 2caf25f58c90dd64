// The language of the user's interface, as a Windows language identifier
// (LANGID: primary language in the low 10 bits, sublanguage above). Windows
// answers GetUserDefaultUILanguage; Linux derives it from the locale
// variables. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

std::uint16_t UserUiLanguageId();

// The identifier for the locale variables as POSIX weighs them: the first
// non-empty of LC_ALL, LC_MESSAGES and LANG. "ru_RU.UTF-8", "uk", "de_AT@euro"
// and the like; a language not known here, "C" or none gives English (United
// States). The sublanguage is the language's default one.
std::uint16_t LanguageIdFromLocale(std::string_view lcAll, std::string_view lcMessages,
                                   std::string_view lang);

}  // namespace platform

/*
 * Passes on the system's own LANGID, whose sublanguage needn't be the default.
 */
#include <windows.h>

#include "platform/ui_language.h"

namespace platform {

std::uint16_t UserUiLanguageId() {
    return GetUserDefaultUILanguage();
}

}  // namespace platform

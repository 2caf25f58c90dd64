/*
 * Reads the locale variables on each call and leaves their precedence to LanguageIdFromLocale.
 */
#include "platform/paths.h"
#include "platform/ui_language.h"

namespace platform {

std::uint16_t UserUiLanguageId() {
    return LanguageIdFromLocale(Environment("LC_ALL"), Environment("LC_MESSAGES"),
                                Environment("LANG"));
}

}  // namespace platform

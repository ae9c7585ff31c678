/*
 * Picks the interface language, from Windows' user UI language or otherwise the environment, and
 * installs it in the engine.
 */
#include "app/ui_language.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace q4m::app {

engine::Language userLanguage() {
#ifdef _WIN32
    // Only Japanese is told apart; every other primary language gives English.
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE ? engine::Language::Japanese
                                                                      : engine::Language::English;
#else
    return engine::languageOfEnvironment();
#endif
}

void selectUserLanguage() {
    engine::setLanguage(userLanguage());
}

}  // namespace q4m::app

// The language of the user's interface, chosen once at start-up by every
// program (window and terminal tool alike).
#pragma once

#include "engine/strings.h"

namespace q4m::app {

// Windows: the user's UI language, the one by which Windows also picks the
// resources' dialog templates, so that they and the messages agree. Elsewhere:
// the message locale of the environment (LC_ALL, LC_MESSAGES, LANG), which is
// also what QLocale::system() reads there.
engine::Language userLanguage();

// engine::setLanguage(userLanguage()).
void selectUserLanguage();

}  // namespace q4m::app

// The program's string table: every text the user sees, by numeric id.
// Shared by every front end (Qt, Win32, command line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/string_list.h"

namespace q4m::engine {

// Ids of the string table (engine/string_list.h).
enum class StringId : int {
#define Q4M_STRING_ID(name, id, english, japanese) name = id,
    Q4M_STRINGS(Q4M_STRING_ID)
#undef Q4M_STRING_ID
};

// The languages of the texts. English is the source and the default.
enum class Language { English, Japanese };

// The language the texts are given in, for the whole process. Chosen once at
// start-up (app/ui_language.h); the engine's worker reads it, hence atomic.
void setLanguage(Language language);
Language currentLanguage();

// The language of a POSIX locale name: Japanese for "ja", "ja_JP.UTF-8",
// "ja_JP@...", English for any other (including empty, "C" and "POSIX").
Language languageOfLocale(std::string_view name);

// The language of the message locale in the environment, in POSIX's order
// of precedence: LC_ALL, then LC_MESSAGES, then LANG.
Language languageOfEnvironment();

// The text of an id in the current language; empty for an id that is not in
// the table.
std::string_view loadString(int id);
std::string_view loadString(int id, Language language);
inline std::string_view loadString(StringId id) {
    return loadString(static_cast<int>(id));
}

// The texts of the windows' controls that the dialog templates hold rather
// than the string table; translated with it, and generated into the Windows
// templates from the same table.
enum class ControlText {
#define Q4M_CONTROL_NAME(name) name,
    Q4M_CONTROL_TEXTS(Q4M_CONTROL_NAME)
#undef Q4M_CONTROL_NAME
};
std::string_view controlText(ControlText which);
std::string_view controlText(ControlText which, Language language);

// Constants of the code rather than the string table.
inline constexpr std::string_view ProgramTitle = "Vexa Q4m System 1.10 Updater";
inline constexpr std::string_view InstanceLimitFormat =
    "It is forbidden to launch more than %d instance of this application.";

// "text" for n = 1, "text (n)" for n > 1.
std::string withInstanceSuffix(std::string_view text, int n);

// Step counter texts: "0/8" at the start of a run, "j/8" per plan row.
std::string stepText(int row, int rows);

// String 115 filled with the confirmed and total byte counts.
std::string dataTransmitText(int offset, int total);

// String 128 filled with the bytes read back and the total to read.
std::string verifyingText(int done, int total);

// String 127 filled with the first flash address that differs.
std::string verifyFailedText(std::uint32_t address);
std::string verifyFailedText(std::uint32_t address, Language language);

// The instance-limit message, in the current language, filled with the limit.
std::string instanceLimitText(int limit);

// String 119 filled with the lock directory.
std::string lockDirectoryText(std::string_view directory);

// String 124 filled with what is missing.
std::string noMidiSystemText(std::string_view why);

// String 133 filled with who holds the device.
std::string deviceInUseText(std::string_view holder);

}  // namespace q4m::engine

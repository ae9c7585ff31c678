// Windows text and file names from the UTF-8 text the programs work in. Every
// file is opened by its wide name: the narrow functions would pass the name
// through the ANSI code page, which cannot spell most names (a Japanese folder
// on a Western system, say), and they stop at MAX_PATH characters.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace q4m::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The name to hand the wide file functions: made absolute and given the
// prefix \\?\ which lifts the MAX_PATH limit on every Windows version whatever
// the machine's long path setting. Device names (NUL, \\.\...) and names
// already prefixed are left as they are.
std::wstring systemPath(std::string_view utf8);

// The system's text for the last error, one line.
std::string lastErrorText();

}  // namespace q4m::platform::win32

#endif

// What the history of runs needs of the system it runs on: one file per
// system (run_history_posix.cpp, win32/run_history_win32.cpp). Inside the
// history only.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace q4m::app::history_system {

// The environment variable's value as UTF-8; empty when it is not set.
std::string environment(const char* name);

// A UTF-8 name as the file system library takes it.
std::filesystem::path fsPath(const std::string& utf8);

// The calendar time of t in UTC.
std::tm utcCalendar(std::time_t t);

// Where the history goes when Q4M_HISTORY_FILE names no file; empty when the
// environment names no such place.
std::string defaultHistoryPath();

// The machine's name, as its network knows it; empty when it has none.
std::string hostName();

// A name beside path that no other writer, in this process or another, uses.
std::string uniqueSibling(const std::string& path);

// Appends line to the file at path, whose folder exists. A new file comes into
// being with its header already in it: it is written under a name of its own
// (uniqueSibling) and then given the real one, which fails when another copy
// got there first. So the header is the first line of every history file,
// however many copies start one at once. Empty on success, else why not.
std::string appendToFile(const std::string& path, std::string_view line);

}  // namespace q4m::app::history_system

// What the history needs of a POSIX C library, on Linux and in the browser
// (emscripten's): the names are the system's own bytes.
#include <cstdlib>
#include <ctime>

#include "app/run_history_system.h"

namespace q4m::app::history_system {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(utf8);
}

std::tm utcCalendar(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc;
}

}  // namespace q4m::app::history_system

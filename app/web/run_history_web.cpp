// The history in a browser page: kept in the page's storage, one history per
// path (page.js), from where the page exports it as the same tab-separated
// lines a history file holds.
#include <cstdlib>

#include "app/run_history.h"
#include "app/run_history_system.h"

extern "C" char* q4m_history_append(const char* path, const char* line, const char* header);

namespace q4m::app::history_system {

std::string defaultHistoryPath() {
    return "/q4m-updater/history.log";
}

// A page cannot learn the machine's name.
std::string hostName() {
    return "browser";
}

std::string appendToFile(const std::string& path, std::string_view line) {
    const std::string header(HistoryHeader);
    char* why = q4m_history_append(path.c_str(), std::string(line).c_str(), header.c_str());
    if (!why) return {};
    std::string text = "cannot keep the history in this browser: " + std::string(why);
    std::free(why);
    return text;
}

}  // namespace q4m::app::history_system

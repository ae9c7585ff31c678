#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/run_history.h"
#include "tools/cli/jobs.h"
#include "tools/cli/json_view.h"
#include "tools/cli/messages.h"

namespace q4m::cli {

namespace {

// The history's fields, in the order of its lines (README.md); a field added
// later comes last, so an older line simply lacks the last ones.
constexpr const char* HistoryFields[] = {"ended_utc", "out_port", "in_port", "identity",
                                         "boot_rows", "result",   "seconds", "resent",
                                         "text",      "check"};

// One line of the file as a "run" object of --json: "-" (nothing) is null,
// the numbers numbers, and a field an older release did not write null too.
nlohmann::json runObject(const std::string& line) {
    nlohmann::json object{{"event", "run"}};
    std::size_t at = 0;
    for (const char* field : HistoryFields) {
        const bool present = at <= line.size();
        const std::size_t end = present ? std::min(line.find('\t', at), line.size()) : at;
        const std::string value = present ? line.substr(at, end - at) : "-";
        at = end + 1;
        const std::string name = field;
        if (value == "-" || (value.empty() && !present))
            object[name] = nullptr;
        else if (name == "seconds")
            object[name] = std::strtod(value.c_str(), nullptr);
        else if (name == "resent")
            object[name] = std::strtoll(value.c_str(), nullptr, 10);
        else
            object[name] = value;
    }
    return object;
}

}  // namespace

int historyJob(bool json) {
    std::string error;
    const auto text = app::readHistory(app::historyFilePath(), error);
    if (!error.empty()) {
        printError("--history: " + error);
        return ExitUpdateFailed;
    }
    // A file of comments alone (its header) holds no run either.
    std::vector<std::string> runs;
    if (text) {
        std::size_t at = 0;
        while (at < text->size()) {
            const std::size_t end = std::min(text->find('\n', at), text->size());
            std::string line = text->substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.front() != '#') runs.push_back(std::move(line));
            at = end + 1;
        }
    }
    if (json) {
        // One object a run; none when no run was recorded.
        JsonLines lines(stdout);
        for (const auto& line : runs) lines.write(runObject(line));
    } else if (!runs.empty()) {
        std::fputs(text->c_str(), stdout);
    } else {
        std::printf("no runs recorded yet\n");
    }
    return ExitCompleted;
}

}  // namespace q4m::cli

#include <algorithm>
#include <cstdio>

#include "app/run_history.h"
#include "tools/cli/jobs.h"
#include "tools/cli/messages.h"

namespace q4m::cli {

int historyJob() {
    std::string error;
    const auto text = app::readHistory(app::historyFilePath(), error);
    if (!error.empty()) {
        printError("--history: " + error);
        return ExitUpdateFailed;
    }
    // A file of comments alone (its header) holds no run either.
    bool runs = false;
    if (text) {
        std::size_t at = 0;
        while (!runs && at < text->size()) {
            const std::size_t end = std::min(text->find('\n', at), text->size());
            runs = end > at && (*text)[at] != '#';
            at = end + 1;
        }
    }
    if (runs)
        std::fputs(text->c_str(), stdout);
    else
        std::printf("no runs recorded yet\n");
    return ExitCompleted;
}

}  // namespace q4m::cli

/*
 * Runs --report: it reads every history file named, builds one report from them all and prints it
 * on stdout, as JSON lines under --json and as text otherwise.
 */
#include <cstdio>

#include "app/run_history.h"
#include "tools/cli/history_report.h"
#include "tools/cli/jobs.h"
#include "tools/cli/json_view.h"
#include "tools/cli/messages.h"

namespace q4m::cli {

int reportJob(const CliOptions& options) {
    std::vector<HistoryFile> files;
    for (const std::string& path : options.report) {
        std::string error;
        auto text = app::readHistory(path, error);
        if (!text) {
            // The first unreadable file ends the job before anything is printed; a failed read
            // that gives no reason is reported as a missing file.
            printError("--report: " + (error.empty() ? "no file '" + path + "'" : error));
            return ExitUpdateFailed;
        }
        files.push_back({path, std::move(*text)});
    }
    const HistoryReport report = buildReport(files);
    if (options.json) {
        JsonLines lines(stdout);
        for (auto& object : reportObjects(report)) lines.write(std::move(object));
    } else {
        std::fputs(reportText(report).c_str(), stdout);
    }
    if (report.unreadLines > 0)
        printError("--report: " + std::to_string(report.unreadLines) +
                   " lines are neither runs nor comments; left out");
    return ExitCompleted;
}

}  // namespace q4m::cli

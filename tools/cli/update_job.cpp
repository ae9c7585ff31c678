#include <cstdio>

#include "app/run_history.h"
#include "engine/strings.h"
#include "tools/cli/device_runs.h"
#include "tools/cli/jobs.h"
#include "tools/cli/messages.h"
#include "tools/cli/run_report.h"

namespace q4m::cli {

namespace {

// Once the device has begun rewriting its flash, a stopped run leaves it
// without working firmware.
constexpr const char* NeedsRerunText =
    "The device needs the update run again to the end before it works.";

// The exit status of several outcomes: 0 only when every one completed.
int overallStatus(const std::vector<DeviceOutcome>& outcomes, bool signalled) {
    if (signalled) return ExitCancelled;
    bool allDone = true;
    for (const auto& o : outcomes) allDone = allDone && o.exit == ExitCompleted;
    return allDone ? ExitCompleted : ExitUpdateFailed;
}

// A device's result line, written the moment its run ends.
void writeResult(JsonLines& lines, const DeviceOutcome& o) {
    auto fields = resultObject(o);
    fields["event"] = "result";
    fields["device"] = o.device;
    lines.write(std::move(fields));
}

// The results of the instances that never ran, then the summary: the last
// line of every run.
void reportJson(JsonLines& lines, const std::vector<DeviceOutcome>& outcomes,
                const std::vector<DeviceOutcome>& problems, int status) {
    for (const auto& p : problems) writeResult(lines, p);
    int completed = 0;
    for (const auto& o : outcomes) completed += o.exit == ExitCompleted;
    lines.write({{"event", "summary"},
                 {"devices", outcomes.size()},
                 {"completed", completed},
                 {"exit", status}});
}

// The update of one device, after its view's own lines.
void reportOne(const DeviceOutcome& o) {
    const std::string checked = checkText(o.result);
    if (o.exit == ExitCompleted && !checked.empty()) std::printf("%s\n", checked.c_str());
    // Said as the run's errors are: the device was updated, the run failed.
    if (o.notVerified)
        std::fprintf(stderr, "%s: %s\n",
                     std::string(engine::loadString(engine::StringId::ErrorCaption)).c_str(),
                     outcomeText(o).c_str());
    if (o.exit == ExitCancelled) {
        std::fprintf(stderr, "cancelled\n");
        // What the window asks before it stops a run, said afterwards.
        if (o.rewriting) std::fprintf(stderr, "%s\n", NeedsRerunText);
    }
    if (const std::string line = summaryLine(o); !line.empty()) std::printf("%s\n", line.c_str());
}

// The update of every device (--all): a table of them, and how many completed.
void reportAll(const std::vector<DeviceOutcome>& outcomes, bool signalled, int width) {
    std::printf("\n%s%s\n", summaryTable(outcomes, width).c_str(), completedLine(outcomes).c_str());
    if (signalled) std::fprintf(stderr, "cancelled\n");
}

}  // namespace

int updateJob(const CliOptions& options, Midi& midi, app::UpdaterSession& session,
              SignalWatcher& signals, const std::string& command) {
    // Before the runs' sessions, which it must outlive: each records its run.
    app::RunHistory history(
        app::historyFilePath(),
        [](const std::string& why) { printError("the run's history was not saved: " + why); },
        options.simulate);
    std::vector<DeviceOutcome> problems;
    const auto devices = targets(options, session, problems);
    if (devices.empty()) {
        printError(noDeviceText(midi.noMidi));
        if (options.json) writeNoDevice(midi.noMidi);
        return ExitNoPort;
    }
    Views views(options, options.all ? devices.size() : 1);
    if (options.json) views.jsonLines().write(startObject(options, devices, "update"));
    DeviceEnded ended;
    if (options.json)
        ended = [&views](const DeviceOutcome& o) { writeResult(views.jsonLines(), o); };
    auto outcomes = runDevices(options, midi, devices, app::UpdaterSession::Job::Update, views,
                               signals, command, &history, ended);
    const bool signalled = signals.signalled();

    const bool lone = !options.all;
    outcomes.insert(outcomes.end(), problems.begin(), problems.end());
    const int status = lone ? outcomes.front().exit : overallStatus(outcomes, signalled);
    if (options.json)
        reportJson(views.jsonLines(), outcomes, problems, status);
    else if (lone)
        reportOne(outcomes.front());
    else
        reportAll(outcomes, signalled, views.width());
    return status;
}

}  // namespace q4m::cli

/*
 * Runs the identify job on each target device and reports each device's identity: with --json as
 * an "info" line the moment that device ends, otherwise as a table once all have ended. Instances
 * the rule found no device in are reported after the devices, and with --json a closing summary
 * counts the identities that were read. The exit status is cancelled on a signal, completed only
 * when every device answered and no instance went unfound, and update-failed otherwise.
 */
#include <algorithm>
#include <cstdio>

#include "app/run_history.h"
#include "engine/device.h"
#include "tools/cli/device_runs.h"
#include "tools/cli/jobs.h"
#include "tools/cli/messages.h"
#include "tools/cli/run_report.h"

namespace q4m::cli {

namespace {

// An identity counts as supported only when one was read and it appears in
// engine::AcceptedIdentities.
bool acceptedIdentity(const DeviceOutcome& o) {
    return o.result.identity &&
           std::find(engine::AcceptedIdentities.begin(), engine::AcceptedIdentities.end(),
                     *o.result.identity) != engine::AcceptedIdentities.end();
}

// A device's line of --json, written the moment it has answered (or not).
void writeInfo(JsonLines& lines, const DeviceOutcome& o, const std::string& problem) {
    // A line without an identity says why: the problem that was passed in for an unfound instance,
    // else the outcome's own text, plus a time-out hint when there is one.
    const bool known = o.result.identity.has_value();
    nlohmann::json fields{{"event", "info"},
                          {"device", o.device},
                          {"out", o.outName},
                          {"in", o.inName},
                          {"accepted", acceptedIdentity(o)}};
    fields["identity"] =
        known ? nlohmann::json(app::identityText(o.result.identity)) : nlohmann::json(nullptr);
    if (!known) fields["text"] = problem.empty() ? outcomeText(o) : problem;
    if (!known && !o.timeOutHint.empty()) fields["hint"] = o.timeOutHint;
    lines.write(std::move(fields));
}

}  // namespace

int infoJob(const CliOptions& options, Midi& midi, app::UpdaterSession& session,
            SignalWatcher& signals) {
    std::vector<DeviceOutcome> problems;
    const auto devices = targets(options, session, problems);
    if (devices.empty()) {
        printError(noDeviceText(midi.noMidi));
        if (options.json) writeNoDevice(midi.noMidi);
        return ExitNoPort;
    }
    Views views(options, options.json ? devices.size() : 1);
    if (options.json) views.jsonLines().write(startObject(options, devices, "info"));
    DeviceEnded ended;
    if (options.json)
        ended = [&views](const DeviceOutcome& o) { writeInfo(views.jsonLines(), o, {}); };
    // With no command and a null history, identify runs are not recorded in the history.
    auto outcomes = runDevices(options, midi, devices, app::UpdaterSession::Job::Identify, views,
                               signals, {}, nullptr, ended);
    if (!options.json)
        std::printf("%-6s  %-8s  %-9s  %s\n", "device", "identity", "model", "ports");
    for (const auto& o : outcomes) {
        // With --json each device's line was already written by ended as that device finished.
        if (options.json) continue;
        const bool known = o.result.identity.has_value();
        std::printf("%-6d  %-8s  %-9s  out '%s', in '%s'%s%s\n", o.device,
                    app::identityText(o.result.identity).c_str(),
                    !known                ? "-"
                    : acceptedIdentity(o) ? "supported"
                                          : "other",
                    o.outName.c_str(), o.inName.c_str(), known ? "" : "  ",
                    known ? "" : outcomeText(o).c_str());
        // The hint goes to stderr, so the table on stdout stays one line per device.
        if (!known && !o.timeOutHint.empty())
            std::fprintf(stderr, "hint: %s\n", o.timeOutHint.c_str());
    }
    // Unfound instances come last, on stderr and, with --json, as info lines that carry the
    // problem as their text.
    for (const auto& p : problems) {
        printError("instance " + std::to_string(p.device) + ": " + p.problem);
        if (options.json) writeInfo(views.jsonLines(), p, p.problem);
    }
    // allKnown starts false when any instance went unfound, so such a run never completes; known
    // counts the identities read, for the summary.
    bool allKnown = problems.empty();
    int known = 0;
    for (const auto& o : outcomes) {
        allKnown = allKnown && o.result.identity.has_value();
        known += o.result.identity.has_value();
    }
    // A signal wins over every other outcome, even when all devices had already answered.
    const int status = signals.signalled() ? ExitCancelled
                       : allKnown          ? ExitCompleted
                                           : ExitUpdateFailed;
    if (options.json)
        views.jsonLines().write({{"event", "summary"},
                                 {"devices", outcomes.size() + problems.size()},
                                 {"completed", known},
                                 {"exit", status}});
    return status;
}

}  // namespace q4m::cli

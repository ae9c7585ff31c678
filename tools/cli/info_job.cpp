#include <algorithm>
#include <cstdio>

#include "app/run_history.h"
#include "engine/device.h"
#include "tools/cli/device_runs.h"
#include "tools/cli/jobs.h"
#include "tools/cli/messages.h"
#include "tools/cli/run_report.h"

namespace q4m::cli {

int infoJob(const CliOptions& options, Midi& midi, app::UpdaterSession& session,
            SignalWatcher& signals) {
    std::vector<DeviceOutcome> problems;
    const auto devices = targets(options, session, problems);
    if (devices.empty()) {
        printError(noDeviceText(midi.noMidi));
        return ExitNoPort;
    }
    Views views(options, options.json ? devices.size() : 1);
    auto outcomes = runDevices(options, midi, devices, app::UpdaterSession::Job::Identify, views,
                               signals, {}, nullptr);
    if (!options.json)
        std::printf("%-6s  %-8s  %-9s  %s\n", "device", "identity", "model", "ports");
    for (const auto& o : outcomes) {
        const bool known = o.result.identity.has_value();
        const bool accepted =
            known && std::find(engine::AcceptedIdentities.begin(), engine::AcceptedIdentities.end(),
                               *o.result.identity) != engine::AcceptedIdentities.end();
        if (options.json) {
            nlohmann::json fields{{"event", "info"},
                                  {"device", o.device},
                                  {"out", o.outName},
                                  {"in", o.inName},
                                  {"accepted", accepted}};
            fields["identity"] = known ? nlohmann::json(app::identityText(o.result.identity))
                                       : nlohmann::json(nullptr);
            if (!known) fields["text"] = outcomeText(o);
            views.jsonLines().write(std::move(fields));
        } else {
            std::printf("%-6d  %-8s  %-9s  out '%s', in '%s'%s%s\n", o.device,
                        app::identityText(o.result.identity).c_str(),
                        !known     ? "-"
                        : accepted ? "supported"
                                   : "other",
                        o.outName.c_str(), o.inName.c_str(), known ? "" : "  ",
                        known ? "" : outcomeText(o).c_str());
        }
    }
    for (const auto& p : problems)
        printError("instance " + std::to_string(p.device) + ": " + p.problem);
    bool allKnown = problems.empty();
    for (const auto& o : outcomes) allKnown = allKnown && o.result.identity.has_value();
    if (signals.signalled()) return ExitCancelled;
    return allKnown ? ExitCompleted : ExitUpdateFailed;
}

}  // namespace q4m::cli

// The terminal tool's jobs, one a file: each does its job, says its outcome
// and returns the exit status.
#pragma once

#include <string>

#include "app/updater_session.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/midi_setup.h"
#include "tools/cli/signal_watcher.h"

namespace q4m::cli {

// --list: the ports, with the one the rule chooses for instance marked
// (json: a line each).
int listJob(const Midi& midi, app::UpdaterSession& session, int instance, bool json);

// --history: the history file as it is (json: an object a run).
int historyJob(bool json);

// --report: history files summed up per station and in all (history_report.h).
int reportJob(const CliOptions& options);

// --info: each device's identity.
int infoJob(const CliOptions& options, Midi& midi, app::UpdaterSession& session,
            SignalWatcher& signals);

// The update, of one device or with --all of every one. command: the
// arguments, for the traces.
int updateJob(const CliOptions& options, Midi& midi, app::UpdaterSession& session,
              SignalWatcher& signals, const std::string& command);

// --line: a station that flashes each unit as it is plugged in.
int lineJob(const CliOptions& options, Midi& midi, SignalWatcher& signals,
            const std::string& command);

}  // namespace q4m::cli

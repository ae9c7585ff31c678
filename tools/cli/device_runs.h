// What the jobs that talk to devices share: the views of an invocation's
// devices, the devices a job is for, and the job run on each side by side.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run_history.h"
#include "app/updater_session.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/device_run.h"
#include "tools/cli/json_view.h"
#include "tools/cli/midi_setup.h"
#include "tools/cli/signal_watcher.h"
#include "tools/cli/terminal_view.h"

namespace q4m::cli {

// What a terminal is: columns and lines, nullopt where out is none (or does
// not say).
struct TerminalGeometry {
    std::optional<int> width, height;
    static TerminalGeometry of(std::FILE* out);
};

// Whether several devices' lines are redrawn in place on a board: only on a
// terminal tall enough to hold every line and the cursor below them. On a
// shorter one the lines above the top could not be reached again (each
// redraw would land on the wrong line), so plain lines go to the scrollback
// instead, led by each device's number.
bool boardFits(const TerminalGeometry& terminal, std::size_t devices);

// The views of the devices of one invocation: JSON lines, one terminal line
// each on a board, or plain lines (led by the device's number when several).
class Views {
  public:
    Views(const CliOptions& options, std::size_t devices)
        : Views(options, devices, stdout, TerminalGeometry::of(stdout)) {}
    Views(const CliOptions& options, std::size_t devices, std::FILE* out,
          TerminalGeometry terminal);

    RunView& make(int device, int row);

    bool json() const { return json_; }
    bool several() const { return several_; }
    // Columns to fit: the terminal's, else 80.
    int width() const { return width_; }
    JsonLines& jsonLines() { return jsonLines_; }
    RunView& view(std::size_t i) { return *views_[i]; }

  private:
    const bool json_;
    const bool several_;
    bool tty_ = false;
    int width_ = 80;
    std::FILE* const out_;
    JsonLines jsonLines_;
    std::unique_ptr<Board> board_;
    std::vector<std::unique_ptr<RunView>> views_;
};

// Called on the owner's thread the moment a device's run has ended, its
// outcome final (its flash saved).
using DeviceEnded = std::function<void(const DeviceOutcome&)>;

// Runs job on each device side by side, each on a session of its own, and
// returns their outcomes in the order given; ended, when given, hears of each
// as it ends. history, when given, records each run.
std::vector<DeviceOutcome> runDevices(const CliOptions& options, Midi& midi,
                                      const std::vector<int>& devices, app::UpdaterSession::Job job,
                                      Views& views, SignalWatcher& signals,
                                      const std::string& command, app::RunHistory* history,
                                      const DeviceEnded& ended = {});

// The first line of --json for a job that talks to devices: the program, the
// firmware it carries, the devices and the options that change the run.
nlohmann::json startObject(const CliOptions& options, const std::vector<int>& devices,
                           const char* job);

// Saves simulated device n's flash to its --sim-flash-out file, whatever the
// outcome: a cut or cancelled run's flash is what a following recovery run
// starts from. False (said on stderr) when it could not be saved.
bool saveSimulatedFlash(const CliOptions& options, Midi& midi, int device, SignalWatcher& signals);

// The devices a job is for: the one chosen by --in/--out or --instance,
// or with --all (and --info without ports) every device the rule finds;
// the instances the rule found no device in go to problems.
std::vector<int> targets(const CliOptions& options, app::UpdaterSession& session,
                         std::vector<DeviceOutcome>& problems);

}  // namespace q4m::cli

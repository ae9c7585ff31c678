// One device's run, from choosing its ports to its outcome: what a single
// update, --all (one per device, side by side) and --info share. Each has
// its own session (engine, ports), trace and view, so devices
// never wait on each other and a failure of one never touches another.
//
// Threads: the owner's thread calls everything here; the session's worker
// thread and its dispatch on the shared poll clock run between start() and join(). cancel() may
// come from the signal watcher's thread (under its lock, after start()).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/device_lock.h"
#include "app/updater_session.h"
#include "midi/midi_service.h"
#include "midi/platform.h"
#include "midi/poll_clock.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/run_view.h"
#include "tools/cli/trace_writer.h"

namespace q4m::cli {

// How one device's run ended.
struct DeviceOutcome {
    int device = 1;  // its instance number
    std::string inName, outName;
    int exit = ExitUpdateFailed;
    engine::RunResult result;
    double seconds = 0;
    bool rewriting = false;  // the device had begun rewriting its flash
    std::string problem;     // why it never ran (its ports), else empty
    // Completed on the device, but a strict --verify could not read its
    // flash back: a failed run all the same.
    bool notVerified = false;
    // Said with a time-out: the ports chosen look like two devices'. Empty
    // when they do not.
    std::string timeOutHint;
};

class DeviceRun {
  public:
    // service: the MIDI service its ports are on; when own is given, the run
    // keeps it (a service of its own) and service must be *own.
    // clock: the poll clock every device of the process shares; it outlives the run.
    DeviceRun(const CliOptions& options, midi::MidiService& service,
              std::unique_ptr<midi::MidiService> own, int device, RunView& view,
              midi::PollClock& clock);
    ~DeviceRun();
    DeviceRun(const DeviceRun&) = delete;
    DeviceRun& operator=(const DeviceRun&) = delete;

    // Chooses the ports (--in/--out or the rule for the run's instance), opens
    // the trace and the ports. False when the run cannot start: reported, and
    // outcome() says why.
    bool prepare(const std::string& traceFile, int traceFd, const std::string& commandLine);
    bool start(app::UpdaterSession::Job job);
    void cancel();
    void join();
    // After join: ends the view and the trace. signalled: the program was
    // told to stop.
    DeviceOutcome finish(bool signalled);

    const DeviceOutcome& outcome() const { return outcome_; }
    app::UpdaterSession& session() { return *session_; }

  private:
    // Takes the lock on the chosen ports' device; false when refused (said).
    bool lockDevice();

    const CliOptions& options_;
    std::unique_ptr<midi::MidiService> own_;
    midi::MidiService& service_;
    RunView& view_;
    TraceWriter trace_;
    std::string traceFile_;
    // From before the ports open to the end of the run: outlives the session.
    app::DeviceLock deviceLock_;
    // Declared last: goes first, before the service it uses.
    std::unique_ptr<app::UpdaterSession> session_;
    DeviceOutcome outcome_;
    int in_ = -1, out_ = -1;
    bool prepared_ = false;
    bool started_ = false;
    std::chrono::steady_clock::time_point startedAt_;
};

// Devices found by the port rule, one for each instance whose names match
// exactly one IN and one OUT port. An instance whose names match only one
// side, or several ports, is no device to update: it is returned in problems.
struct Discovery {
    std::vector<int> devices;
    std::vector<DeviceOutcome> problems;
};
Discovery discoverDevices(const std::vector<std::string>& inNames,
                          const std::vector<std::string>& outNames);

}  // namespace q4m::cli

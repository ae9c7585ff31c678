#include "tools/cli/device_runs.h"

#include <chrono>
#include <thread>

#include "app/sleep_inhibitor.h"
#include "engine/device.h"
#include "engine/images.h"
#include "engine/strings.h"
#include "midi/poll_clock.h"
#include "midi/portable/portable_timer.h"
#include "q4m/version.h"
#include "tools/cli/messages.h"
#include "tools/cli/platform_midi.h"
#include "tools/cli/progress_text.h"

namespace q4m::cli {

bool saveSimulatedFlash(const CliOptions& options, Midi& midi, int device, SignalWatcher& signals) {
    auto& simulator = *midi.devices[static_cast<std::size_t>(device - 1)];
    simulator.waitIdle(std::chrono::seconds(5));
    std::string error;
    signals.deferExit();
    const bool saved = simulator.saveFlash(flashOutFor(options, device), &error);
    signals.allowExit();
    if (!saved) printError("--sim-flash-out: " + error);
    return saved;
}

namespace {

// The version the firmware carried here gives itself: the boot image's stamp.
std::string firmwareVersion() {
    const auto boot = engine::findImage(static_cast<int>(engine::BootImageId));
    if (!boot || boot->size < engine::BootStampAddress + engine::BootStampLength) return {};
    return std::string(reinterpret_cast<const char*>(boot->bytes) + engine::BootStampAddress,
                       engine::BootStampLength);
}

}  // namespace

TerminalGeometry TerminalGeometry::of(std::FILE* out) {
    return {terminalWidth(out), terminalHeight(out)};
}

bool boardFits(const TerminalGeometry& terminal, std::size_t devices) {
    if (!terminal.width) return false;
    return !terminal.height || static_cast<int>(devices) < *terminal.height;
}

Views::Views(const CliOptions& options, std::size_t devices, std::FILE* out,
             TerminalGeometry terminal)
    : json_(options.json), several_(devices > 1), out_(out), jsonLines_(out) {
    tty_ = terminal.width.has_value();
    width_ = terminal.width.value_or(80);
    if (!json_ && several_ && tty_) {
        if (boardFits(terminal, devices))
            board_ = std::make_unique<Board>(out_, static_cast<int>(devices), width_);
        else
            tty_ = false;  // plain lines, each led by its device's number
    }
}

RunView& Views::make(int device, int row) {
    if (json_) {
        views_.push_back(std::make_unique<JsonView>(jsonLines_, device));
    } else {
        TerminalLayout layout{tty_, width_, several_ ? std::to_string(device) : std::string(),
                              board_.get(), row};
        views_.push_back(std::make_unique<TerminalView>(out_, stderr, std::move(layout)));
    }
    return *views_.back();
}

std::vector<DeviceOutcome> runDevices(const CliOptions& options, Midi& midi,
                                      const std::vector<int>& devices, app::UpdaterSession::Job job,
                                      Views& views, SignalWatcher& signals,
                                      const std::string& command, app::RunHistory* history,
                                      const DeviceEnded& ended) {
    // One poll timer and dispatcher thread for every device: before the runs, which use it.
    midi::PortableTimerService timer;
    midi::PollClock clock(timer, scaledTimings(options.timeScale).pollPeriod);
    std::vector<std::unique_ptr<DeviceRun>> runs;
    for (std::size_t row = 0; row < devices.size(); ++row) {
        const int device = devices[row];
        RunView& view = views.make(device, static_cast<int>(row));
        // Real devices side by side: a service each, as each window has;
        // the simulated ones share theirs, which gives each its own link.
        std::unique_ptr<midi::MidiService> own;
        if (devices.size() > 1 && !options.simulate) {
            std::string why;
            own = openPlatformMidi(why);
        }
        midi::MidiService& service = own ? *own : *midi.service;
        runs.push_back(
            std::make_unique<DeviceRun>(options, service, std::move(own), device, view, clock));
        if (history) history->attach(runs.back()->session());
    }
    std::vector<bool> ready(runs.size(), false);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string trace = !options.traceDir.empty()
                                      ? traceFileFor(options, runs[i]->outcome().device)
                                      : options.traceFile;
        const int fd = options.traceDir.empty() ? options.traceFd : -1;
        ready[i] = runs[i]->prepare(trace, fd, command);
        if (views.json() && ready[i])
            static_cast<JsonView&>(views.view(i))
                .emit("device",
                      {{"out", runs[i]->outcome().outName}, {"in", runs[i]->outcome().inName}});
    }
    std::vector<DeviceOutcome> outcomes(runs.size());
    // Each device's end, on this thread, as it comes: its flash saved (a cut
    // or cancelled run's flash is what a recovery run starts from) and its
    // outcome handed on while the others still run.
    auto end = [&](std::size_t i) {
        runs[i]->join();
        DeviceOutcome o = runs[i]->finish(signals.signalled());
        if (options.simulate && !options.sim.flashOut.empty() &&
            !saveSimulatedFlash(options, midi, o.device, signals) && o.exit == ExitCompleted)
            o.exit = ExitUpdateFailed;
        if (ended) ended(o);
        outcomes[i] = std::move(o);
    };
    {
        // A sleep that cut the run short would leave the device needing the
        // update again. Held on this thread, which also ends it.
        const auto inhibitor =
            job == app::UpdaterSession::Job::Update ? app::threadSleepInhibitor() : nullptr;
        if (inhibitor)
            inhibitor->acquire(engine::ProgramTitle,
                               engine::loadString(engine::StringId::SleepInhibitReason));
        signals.armWith(
            [&] {
                for (std::size_t i = 0; i < runs.size(); ++i)
                    if (ready[i]) runs[i]->start(job);
                return true;
            },
            [&] {
                for (std::size_t i = 0; i < runs.size(); ++i)
                    if (ready[i]) runs[i]->cancel();
            });
        // The workers give no word when they end but their flag: looked at
        // every few ms, far below a person's or a line controller's notice.
        std::vector<bool> done(runs.size(), false);
        for (std::size_t left = runs.size(); left > 0;) {
            for (std::size_t i = 0; i < runs.size(); ++i) {
                if (done[i] || runs[i]->session().workerRunning()) continue;
                end(i);
                done[i] = true;
                --left;
            }
            if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        signals.disarm();
    }
    return outcomes;
}

nlohmann::json startObject(const CliOptions& options, const std::vector<int>& devices,
                           const char* job) {
    using nlohmann::json;
    const char* verify = options.verify == CliOptions::Verify::Strict       ? "strict"
                         : options.verify == CliOptions::Verify::BestEffort ? "best-effort"
                                                                            : nullptr;
    json settings{{"verify", verify ? json(verify) : json(nullptr)},
                  {"proof", options.prove},
                  {"simulate", options.simulate},
                  {"time_scale", options.timeScale},
                  {"trace", options.traceFile.empty() ? json(nullptr) : json(options.traceFile)},
                  {"trace_dir", options.traceDir.empty() ? json(nullptr) : json(options.traceDir)}};
    // The simulated devices' shape; their faults are in the command line.
    settings["sim"] =
        !options.simulate
            ? json(nullptr)
            : json{{"devices", options.simDevices},
                   {"faulty_device",
                    options.simFaultyDevice == 0 ? json(nullptr) : json(options.simFaultyDevice)},
                   {"wire_rate", options.wireRate},
                   {"seed", options.sim.seed}};
    return {{"event", "start"},
            {"job", job},
            {"tool", "q4m-updater-cli"},
            {"version", std::string(q4m::Version)},
            {"firmware", firmwareVersion()},
            {"devices", devices},
            {"options", std::move(settings)}};
}

std::vector<int> targets(const CliOptions& options, app::UpdaterSession& session,
                         std::vector<DeviceOutcome>& problems) {
    const bool every = options.all || (options.info && !options.inPort && !options.outPort);
    if (!every) return {options.instance};
    Discovery found = discoverDevices(session.inPortNames(), session.outPortNames());
    problems = std::move(found.problems);
    return found.devices;
}

}  // namespace q4m::cli

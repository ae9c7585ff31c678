// q4m-updater-cli: the firmware update from a terminal or a script.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "app/win32/sleep_inhibitor_win32.h"
#include "sim/win32_path.h"
#endif

#include "app/port_choice.h"
#include "app/run_history.h"
#include "app/ui_language.h"
#include "app/updater_session.h"
#include "engine/strings.h"
#include "midi/portable/portable_timer.h"
#include "midi/virtual/virtual_service.h"
#include "sim/device_simulator.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/device_run.h"
#include "tools/cli/json_view.h"
#include "tools/cli/platform_midi.h"
#include "tools/cli/progress_text.h"
#include "tools/cli/run_report.h"
#include "tools/cli/signal_watcher.h"
#include "tools/cli/terminal_view.h"
#include "tools/common/sim_options.h"

namespace q4m::cli {
namespace {

// Once the device has begun rewriting its flash, a stopped run leaves it
// without working firmware.
constexpr const char* NeedsRerunText =
    "The device needs the update run again to the end before it works.";

void printError(const std::string& text) {
    std::fprintf(stderr, "q4m-updater-cli: %s\n", text.c_str());
}

using Addresses = std::vector<std::vector<std::string>>;

// The ports' addresses, of the list the names just came from.
Addresses addressesOf(midi::MidiService& service, bool in, std::size_t count) {
    Addresses addresses;
    for (auto& port : service.listPorts(in ? midi::PortDirection::In : midi::PortDirection::Out))
        addresses.push_back(std::move(port.addresses));
    addresses.resize(count);
    return addresses;
}

void listPorts(const char* kind, const std::vector<std::string>& names, const Addresses& addresses,
               int instance) {
    std::printf("MIDI %s ports:\n", kind);
    if (names.empty()) std::printf("  (none)\n");
    const auto hits = app::matchingPorts(names, instance);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool hit = std::find(hits.begin(), hits.end(), static_cast<int>(i)) != hits.end();
        const bool last = hit && static_cast<int>(i) == hits.back();
        const char* mark = !hit               ? ""
                           : hits.size() == 1 ? "  (chosen)"
                           : last             ? "  (matches; the window would take this one)"
                                              : "  (matches)";
        std::string where;
        for (const auto& a : i < addresses.size() ? addresses[i] : std::vector<std::string>{})
            where += (where.empty() ? "  [" : " ") + a;
        if (!where.empty()) where += ']';
        std::printf("  %zu: %s%s%s\n", i, names[i].c_str(), where.c_str(), mark);
    }
    if (hits.size() > 1)
        std::printf("  several ports match: a run needs --%s\n", kind[0] == 'I' ? "in" : "out");
}

std::string commandLine(int argc, const char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    return text;
}

// The MIDI service a run uses: with --simulate an in-process one with the
// simulated devices attached, else the machine's (an empty one, with the
// reason in noMidi, when the machine has none).
struct Midi {
    // Teardown order matters: the simulators go before the service they are
    // attached to.
    std::unique_ptr<midi::MidiService> service;
    std::vector<std::unique_ptr<sim::DeviceSimulator>> devices;  // device n at n - 1
    std::string noMidi;
};

Midi openMidi(const CliOptions& options) {
    Midi midi;
    if (options.simulate) {
        auto virtualMidi = std::make_unique<midi::VirtualMidiService>();
        // Each device has a link of its own at this rate, as on its own cable.
        virtualMidi->setWireRate(options.wireRate);
        // Late by default means past the block time limit the run uses.
        const auto lateDelay = scaledTimings(options.timeScale).blockReply * 3 / 2;
        for (int device = 1; device <= options.simDevices; ++device) {
            const bool faulty = options.simFaultyDevice == 0 || options.simFaultyDevice == device;
            auto config = tools::simConfig(faulty ? options.sim : tools::withoutFaults(options.sim),
                                           lateDelay);
            // Each device its own faults: the seed counts up from --sim-seed.
            config.wire.seed = options.sim.seed + static_cast<std::uint64_t>(device - 1);
            config.wire.unplugAtPowerCut = faulty && options.simUnplug;
            auto simulator = std::make_unique<sim::DeviceSimulator>(config);
            tools::loadFlashInto(*simulator, options.sim);
            simulator->attach(*virtualMidi,
                              engine::withInstanceSuffix(engine::DevicePortName, device));
            midi.devices.push_back(std::move(simulator));
        }
        midi.service = std::move(virtualMidi);
    } else {
        midi.service = openPlatformMidi(midi.noMidi);
        // Without a service the lists are empty and every choice fails.
        if (!midi.service) midi.service = std::make_unique<midi::VirtualMidiService>();
    }
    return midi;
}

int listJob(const Midi& midi, app::UpdaterSession& session, int instance) {
    if (!midi.noMidi.empty()) std::printf("No MIDI service: %s.\n", midi.noMidi.c_str());
    const auto ins = session.inPortNames();
    listPorts("IN", ins, addressesOf(*midi.service, true, ins.size()), instance);
    const auto outs = session.outPortNames();
    listPorts("OUT", outs, addressesOf(*midi.service, false, outs.size()), instance);
    return ExitCompleted;
}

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

// The views of the devices of one invocation: JSON lines, one terminal line
// each on a board, or plain lines (led by the device's number when several).
class Views {
  public:
    Views(const CliOptions& options, std::size_t devices)
        : json_(options.json), several_(devices > 1), jsonLines_(stdout) {
        const auto width = terminalWidth(stdout);
        tty_ = width.has_value();
        width_ = width.value_or(80);
        if (!json_ && tty_ && several_)
            board_ = std::make_unique<Board>(stdout, static_cast<int>(devices), width_);
    }

    RunView& make(int device, int row) {
        if (json_) {
            views_.push_back(std::make_unique<JsonView>(jsonLines_, device));
        } else {
            TerminalLayout layout{tty_, width_, several_ ? std::to_string(device) : std::string(),
                                  board_.get(), row};
            views_.push_back(std::make_unique<TerminalView>(stdout, stderr, std::move(layout)));
        }
        return *views_.back();
    }

    bool json() const { return json_; }
    bool several() const { return several_; }
    JsonLines& jsonLines() { return jsonLines_; }
    RunView& view(std::size_t i) { return *views_[i]; }

  private:
    const bool json_;
    const bool several_;
    bool tty_ = false;
    int width_ = 80;
    JsonLines jsonLines_;
    std::unique_ptr<Board> board_;
    std::vector<std::unique_ptr<RunView>> views_;
};

// Saves simulated device n's flash, whatever the outcome: a cut or
// cancelled run's flash is what a following recovery run starts from.
bool saveFlash(const std::string& path, sim::DeviceSimulator& device, SignalWatcher& signals) {
    device.waitIdle(std::chrono::seconds(5));
    std::string error;
    signals.deferExit();
    const bool saved = device.saveFlash(path, &error);
    signals.allowExit();
    if (!saved) printError("--sim-flash-out: " + error);
    return saved;
}

// Runs job on each device side by side, each on a session of its own, and
// returns their outcomes in the order given.
std::vector<DeviceOutcome> runDevices(const CliOptions& options, Midi& midi,
                                      const std::vector<int>& devices, app::UpdaterSession::Job job,
                                      Views& views, SignalWatcher& signals,
                                      const std::string& command, app::RunHistory* history) {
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
        runs.push_back(std::make_unique<DeviceRun>(options, service, std::move(own), device, view));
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
    {
#ifdef _WIN32
        // A sleep that cut the run short would leave the device needing the
        // update again. Held on this thread, which also ends it.
        app::win32::ExecutionStateInhibitor inhibitor;
        if (job == app::UpdaterSession::Job::Update)
            inhibitor.acquire(engine::ProgramTitle,
                              engine::loadString(engine::StringId::SleepInhibitReason));
#endif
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
        for (auto& run : runs) run->join();
        signals.disarm();
    }
    std::vector<DeviceOutcome> outcomes;
    for (auto& run : runs) outcomes.push_back(run->finish(signals.signalled()));
    // The flash of every simulated device that ran, each in its own file.
    if (options.simulate && !options.sim.flashOut.empty()) {
        for (auto& o : outcomes) {
            auto& device = *midi.devices[static_cast<std::size_t>(o.device - 1)];
            if (!saveFlash(flashOutFor(options, o.device), device, signals) &&
                o.exit == ExitCompleted)
                o.exit = ExitUpdateFailed;
        }
    }
    return outcomes;
}

// The devices a job is for: the one chosen by --in/--out or --instance,
// or with --all (and --info without ports) every device the rule finds.
std::vector<int> targets(const CliOptions& options, app::UpdaterSession& session,
                         std::vector<DeviceOutcome>& problems) {
    const bool every = options.all || (options.info && !options.inPort && !options.outPort);
    if (!every) return {options.instance};
    Discovery found = discoverDevices(session.inPortNames(), session.outPortNames());
    problems = std::move(found.problems);
    return found.devices;
}

// The exit status of several outcomes: 0 only when every one completed.
int overallStatus(const std::vector<DeviceOutcome>& outcomes, bool signalled) {
    if (signalled) return ExitCancelled;
    bool allDone = true;
    for (const auto& o : outcomes) allDone = allDone && o.exit == ExitCompleted;
    return allDone ? ExitCompleted : ExitUpdateFailed;
}

int infoJob(const CliOptions& options, Midi& midi, app::UpdaterSession& session,
            SignalWatcher& signals) {
    std::vector<DeviceOutcome> problems;
    const auto devices = targets(options, session, problems);
    if (devices.empty()) {
        printError("no device found" + (midi.noMidi.empty() ? "" : ": " + midi.noMidi) +
                   "; see --list");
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
            fields["identity"] =
                known ? nlohmann::json(identityText(o.result.identity)) : nlohmann::json(nullptr);
            if (!known) fields["text"] = outcomeText(o);
            views.jsonLines().write(std::move(fields));
        } else {
            std::printf("%-6d  %-8s  %-9s  out '%s', in '%s'%s%s\n", o.device,
                        identityText(o.result.identity).c_str(),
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

int updateJob(const CliOptions& options, Midi& midi, app::UpdaterSession& session,
              SignalWatcher& signals, const std::string& command) {
    // Before the runs' sessions, which it must outlive: each records its run.
    app::RunHistory history(app::historyFilePath(), [](const std::string& why) {
        printError("the run's history was not saved: " + why);
    });
    std::vector<DeviceOutcome> problems;
    const auto devices = targets(options, session, problems);
    if (devices.empty()) {
        printError("no device found" + (midi.noMidi.empty() ? "" : ": " + midi.noMidi) +
                   "; see --list");
        if (options.json)
            JsonLines(stdout).write(
                {{"event", "summary"}, {"devices", 0}, {"completed", 0}, {"exit", ExitNoPort}});
        return ExitNoPort;
    }
    Views views(options, options.all ? devices.size() : 1);
    auto outcomes = runDevices(options, midi, devices, app::UpdaterSession::Job::Update, views,
                               signals, command, &history);
    const bool signalled = signals.signalled();

    const bool lone = !options.all;
    outcomes.insert(outcomes.end(), problems.begin(), problems.end());
    const int status = lone ? outcomes.front().exit : overallStatus(outcomes, signalled);
    if (options.json) {
        // A result for each device, then the summary: the last line of every run.
        int completed = 0;
        for (const auto& o : outcomes) {
            completed += o.exit == ExitCompleted;
            auto fields = resultObject(o);
            fields["event"] = "result";
            fields["device"] = o.device;
            views.jsonLines().write(std::move(fields));
        }
        views.jsonLines().write({{"event", "summary"},
                                 {"devices", outcomes.size()},
                                 {"completed", completed},
                                 {"exit", status}});
        return status;
    }
    if (lone) {
        const DeviceOutcome& o = outcomes.front();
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
        if (const std::string line = summaryLine(o); !line.empty())
            std::printf("%s\n", line.c_str());
        return status;
    }
    std::printf("\n%s", summaryTable(outcomes).c_str());
    if (signalled) std::fprintf(stderr, "cancelled\n");
    return status;
}

int run(const CliOptions& options, int argc, const char* const* argv, SignalWatcher& signals) {
    if (options.history) return historyJob();
    // Declaration order is teardown order in reverse: the listing session
    // goes first, then the timer, the simulators and the service.
    Midi midi = openMidi(options);
    midi::PortableTimerService timer;
    TerminalView listingView(stdout, stderr, false);
    app::UpdaterSession session(*midi.service, timer, listingView,
                                scaledTimings(options.timeScale));

    int status = ExitCompleted;
    if (options.list)
        status = listJob(midi, session, options.instance);
    else if (options.info)
        status = infoJob(options, midi, session, signals);
    else
        status = updateJob(options, midi, session, signals, commandLine(argc, argv));
    std::fflush(stdout);
    std::fflush(stderr);
    signals.finished();
    return status;
}

// The arguments as UTF-8. On Windows they are taken from the wide command
// line: argv has been through the ANSI code page, which cannot spell most
// file names and turns the rest into '?'.
std::vector<std::string> utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        std::vector<std::string> arguments;
        for (int i = 0; i < count; ++i) arguments.push_back(sim::win32::narrow(wide[i]));
        LocalFree(wide);
        return arguments;
    }
#endif
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace
}  // namespace q4m::cli

int main(int argc, char** argv) {
    using namespace q4m::cli;
    // First of all: from here on SIGINT and SIGTERM cancel instead of killing
    // the process, in every thread started later (they inherit the mask).
    SignalWatcher signals;
    // A closed pipe on stdout (| head) must not kill the process mid-update:
    // writes then fail and the run goes on.
#ifdef SIGPIPE  // Windows has no SIGPIPE: a write to a closed pipe just fails there
    ::signal(SIGPIPE, SIG_IGN);
#endif
    // The table's messages in the user's language, as in the window; JSON
    // is for programs, whose texts do not change with the reader's locale.
    q4m::app::selectUserLanguage();
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json")
            q4m::engine::setLanguage(q4m::engine::Language::English);
    const std::vector<std::string> arguments = utf8Arguments(argc, argv);
    std::vector<const char*> utf8Argv;
    for (const auto& a : arguments) utf8Argv.push_back(a.c_str());
    argc = static_cast<int>(utf8Argv.size());
    utf8Argv.push_back(nullptr);
    CliOptions options;
    const ParseOutcome parsed = parseCommandLine(argc, utf8Argv.data(), options);
    if (parsed.exitCode) {
        if (!parsed.output.empty()) std::fputs(parsed.output.c_str(), stdout);
        if (!parsed.error.empty())
            std::fprintf(stderr, "q4m-updater-cli: %s\n", parsed.error.c_str());
        return *parsed.exitCode;
    }
    return run(options, argc, utf8Argv.data(), signals);
}

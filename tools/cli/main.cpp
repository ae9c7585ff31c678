// q4m-updater-cli: the firmware update from a terminal or a script.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include "engine/strings.h"
#include "sim/win32_path.h"
#endif

#include "app/port_choice.h"
#include "app/run_history.h"
#include "app/ui_language.h"
#include "app/updater_session.h"
#include "midi/portable/portable_timer.h"
#include "midi/virtual/virtual_service.h"
#include "sim/device_simulator.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/platform_midi.h"
#include "tools/cli/port_select.h"
#include "tools/cli/signal_watcher.h"
#include "tools/cli/terminal_view.h"
#include "tools/cli/trace_writer.h"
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
    for (int i = 0; i < static_cast<int>(count); ++i)
        addresses.push_back(in ? service.inDeviceAddresses(i) : service.outDeviceAddresses(i));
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

// The MIDI service a run uses: the built-in simulated device's with
// --simulate, else the machine's (an empty one, with the reason in noMidi,
// when the machine has none).
struct Midi {
    // Teardown order matters: the simulator goes before the service it is
    // attached to.
    std::unique_ptr<midi::MidiService> service;
    std::unique_ptr<sim::DeviceSimulator> device;
    std::string noMidi;
};

Midi openMidi(const CliOptions& options) {
    Midi midi;
    if (options.simulate) {
        auto virtualMidi = std::make_unique<midi::VirtualMidiService>();
        virtualMidi->setWireRate(options.wireRate);
        // Late by default means past the block time limit the run uses.
        const auto lateDelay = scaledTimings(options.timeScale).blockReply * 3 / 2;
        midi.device =
            std::make_unique<sim::DeviceSimulator>(tools::simConfig(options.sim, lateDelay));
        tools::loadFlashInto(*midi.device, options.sim);
        midi.device->attach(*virtualMidi);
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

struct ChosenPorts {
    int in = -1, out = -1;
    std::string inName, outName;
};

// The ports by --in/--out or the rule; nullopt (reported) when either is missing.
std::optional<ChosenPorts> choosePorts(const CliOptions& options, const Midi& midi,
                                       app::UpdaterSession& session) {
    const auto inNames = session.inPortNames();
    const auto in = choosePort(inNames, options.inPort, options.instance, "MIDI IN", "--in",
                               addressesOf(*midi.service, true, inNames.size()));
    const auto outNames = session.outPortNames();
    const auto out = choosePort(outNames, options.outPort, options.instance, "MIDI OUT", "--out",
                                addressesOf(*midi.service, false, outNames.size()));
    if (in.index < 0 || out.index < 0) {
        if (!midi.noMidi.empty()) printError("no MIDI service: " + midi.noMidi);
        if (out.index < 0) printError(out.error);
        if (in.index < 0) printError(in.error);
        return std::nullopt;
    }
    return ChosenPorts{in.index, out.index, inNames[static_cast<std::size_t>(in.index)],
                       outNames[static_cast<std::size_t>(out.index)]};
}

// Opens the trace file with its header and hooks it to the session; false
// (reported) when it cannot be written.
bool openTrace(const CliOptions& options, const ChosenPorts& ports, int argc,
               const char* const* argv, TraceWriter& trace, app::UpdaterSession& session) {
    if (options.traceFile.empty()) return true;
    if (!trace.open(options.traceFile, options.traceFd)) {
        printError("--trace: cannot write '" + options.traceFile + "'");
        return false;
    }
    trace.comment(versionText());
    trace.comment("out " + std::to_string(ports.out) + " '" + ports.outName + "', in " +
                  std::to_string(ports.in) + " '" + ports.inName + "'");
    trace.comment("options: " + commandLine(argc, argv));
    trace.comment("ms, > host to device, < device to host, bytes");
    using Event = app::UpdaterSession::TraceEvent;
    session.setTrace([&trace](Event event, std::span<const std::uint8_t> bytes) {
        // A failed send is marked right after its line (sends are serialised).
        if (event == Event::OutboundFailed)
            trace.comment("the send above failed (" + std::to_string(bytes.size()) +
                          " bytes not sent)");
        else
            trace.record(event == Event::Outbound, bytes);
    });
    return true;
}

// Opens the ports and runs the update to its end; the exit status.
int updateJob(const ChosenPorts& ports, app::UpdaterSession& session, TerminalView& view,
              SignalWatcher& signals) {
    session.startPolling();
    switch (session.openPorts(ports.out, ports.in)) {
        case app::UpdaterSession::OpenResult::OutputFailed:
            view.showError(engine::StringId::CantOpenMidiOut, session.outPort().lastError());
            session.shutdown();
            view.finish();
            return ExitNoPort;
        case app::UpdaterSession::OpenResult::InputFailed:
            view.showError(engine::StringId::CantOpenMidiIn, session.inPort().lastError());
            session.shutdown();
            view.finish();
            return ExitNoPort;
        case app::UpdaterSession::OpenResult::Ok:
            break;
    }
    bool started = false;
    {
#ifdef _WIN32
        // A sleep that cut the run short would leave the device needing the
        // update again. Held on this thread, which also ends it.
        app::win32::ExecutionStateInhibitor inhibitor;
        inhibitor.acquire(engine::ProgramTitle,
                          engine::loadString(engine::StringId::SleepInhibitReason));
#endif
        started = signals.armWith([&session] { return session.startWorker(); },
                                  [&session] { session.cancel(); });
        if (started) session.joinWorker();
        signals.disarm();
    }
    session.shutdown();
    view.finish();

    // The worker has been joined: its result is final.
    using Kind = engine::RunResult::Kind;
    const engine::RunResult result = session.engine().result;
    if (result.kind == Kind::Completed) return ExitCompleted;
    if (signals.signalled() || result.kind == Kind::Cancelled) {
        std::fprintf(stderr, "cancelled\n");
        // What the window asks before it stops a run, said afterwards.
        if (view.deviceRewriting()) std::fprintf(stderr, "%s\n", NeedsRerunText);
        return ExitCancelled;
    }
    if (!started) {
        printError("the update could not be started");
    } else if (result.kind != Kind::Failed) {
        printError("the update did not complete");
    }
    return ExitUpdateFailed;
}

// Saves the simulated device's flash, whatever the outcome: a cut or
// cancelled run's flash is what a following recovery run starts from.
bool saveJob(const CliOptions& options, sim::DeviceSimulator& device, SignalWatcher& signals) {
    device.waitIdle(std::chrono::seconds(5));
    std::string error;
    signals.deferExit();
    const bool saved = device.saveFlash(options.sim.flashOut, &error);
    signals.allowExit();
    if (!saved) printError("--sim-flash-out: " + error);
    return saved;
}

int run(const CliOptions& options, int argc, const char* const* argv, SignalWatcher& signals) {
    if (options.history) return historyJob();
    // Declaration order is teardown order in reverse: the session goes first,
    // then the timer, the simulator and the service the others use.
    Midi midi = openMidi(options);
    midi::PortableTimerService timer;
    TerminalView view(stdout, stderr, ::isatty(STDOUT_FILENO) == 1);
    TraceWriter trace;
    app::RunHistory history(app::historyFilePath(), [](const std::string& why) {
        printError("the run's history was not saved: " + why);
    });
    app::UpdaterSession session(*midi.service, timer, view, scaledTimings(options.timeScale));
    history.attach(session);

    if (options.list) return listJob(midi, session, options.instance);
    const auto ports = choosePorts(options, midi, session);
    if (!ports) return ExitNoPort;
    if (!openTrace(options, *ports, argc, argv, trace, session)) return ExitBadUsage;

    trace.start();
    int status = updateJob(*ports, session, view, signals);
    if (midi.device && !options.sim.flashOut.empty() && !saveJob(options, *midi.device, signals) &&
        status == ExitCompleted)
        status = ExitUpdateFailed;
    if (!trace.close()) {
        printError("--trace: writing '" + options.traceFile + "' failed");
        if (status == ExitCompleted) status = ExitUpdateFailed;
    }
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
    // The table's messages in the user's language, as in the window.
    q4m::app::selectUserLanguage();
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

// q4m-updater-cli: the firmware update from a terminal or a script. Parses
// the command line and hands it to its job (jobs.h).
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/win32/wide_text.h"
#endif

#include "app/ui_language.h"
#include "app/updater_session.h"
#include "engine/strings.h"
#include "midi/portable/portable_timer.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/jobs.h"
#include "tools/cli/midi_setup.h"
#include "tools/cli/signal_watcher.h"
#include "tools/cli/terminal_view.h"

namespace q4m::cli {
namespace {

std::string commandLine(int argc, const char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    return text;
}

int run(const CliOptions& options, int argc, const char* const* argv, SignalWatcher& signals) {
    if (options.history) return historyJob(options.json);
    if (!options.report.empty()) return reportJob(options);
    if (options.line) {
        Midi midi = openMidi(options);
        const int status = lineJob(options, midi, signals, commandLine(argc, argv));
        std::fflush(stdout);
        signals.finished();
        return status;
    }
    // Declaration order is teardown order in reverse: the listing session
    // goes first, then the timer, the simulators and the service.
    Midi midi = openMidi(options);
    midi::PortableTimerService timer;
    TerminalView listingView(stdout, stderr, false);
    app::UpdaterSession session(*midi.service, timer, listingView,
                                scaledTimings(options.timeScale));

    int status = ExitCompleted;
    if (options.list)
        status = listJob(midi, session, options.instance, options.json);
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
        for (int i = 0; i < count; ++i) arguments.push_back(platform::win32::narrow(wide[i]));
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
    // (below) is for programs, whose texts do not change with the reader's
    // locale.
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
    if (options.json) q4m::engine::setLanguage(q4m::engine::Language::English);
    return run(options, argc, utf8Argv.data(), signals);
}

/*
 * Parses the updater's command line with CLI11 into a CliOptions and refuses bad usage in the
 * program's own words. parseCommandLine declares every option, and per-option checks reject single
 * bad values during the parse. After the parse it rejects leftover words, applies the verify
 * policy and runs checkRelations for repeats, exclusions and simulation needs. Checks that open,
 * make or remove files (the trace file, the trace folder) come last, so a command line refused for
 * any other reason touches none of them. Help and version end with ExitCompleted, every refusal
 * with ExitBadUsage and one line of error text.
 */
#include "tools/cli/cli_options.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/device.h"
#include "q4m/version.h"
#include "sim/flash_file.h"
#include "tools/common/help_format.h"

namespace q4m::cli {

namespace {

// Adjacent raw string literals join at compile time into one help footer, with the history path
// and the cancel paragraph chosen per platform by the preprocessor.
constexpr const char* Footer =
    R"HELP(Port choice:
  Without --in/--out each port is chosen by the window's rule: a port named
  "USB Audio Device", "VEXA Q Series" or the Japanese generic USB audio name,
  each followed by " (N)" for --instance N > 1, compared exactly. Unlike the
  window, which takes the last match, this tool refuses to guess: when no port
  or more than one port matches, it names them and exits with status 3 without
  touching any device. --in/--out take a port index, an exact port name, or an
  address as ALSA's tools show it: client:port as aconnect -l ("20:0"), or
  hw:card,device[,subdevice] as amidi -l ("hw:1,0,0"; "hw:1,0" is subdevice
  0). --list shows each port's addresses. A number alone is an index.

Simulation:
  With --simulate the tool updates a built-in simulated device on an
  in-process MIDI service whose ports are named "VEXA Q Series". The boot
  stamp of --sim-boot-stamp is written at 0x22FFC; when --sim-flash-in is
  given it is written only if --sim-boot-stamp is given too, so a chained run
  keeps the flash it loads. The flash is saved to --sim-flash-out after every
  run, failed or cancelled too, by writing a new file beside it and renaming
  it over the old one. Each reply is late with the probability --sim-late
  gives, by --sim-late-ms (default: 1.5 times the block time limit, so past
  it, as --time-scale sets it).

Trace (--trace FILE):
  one message per line: "<ms since start, 3 decimals> <'>' to device | '<' from
  device> <bytes in upper-case hex>"; lines starting with '#' are comments.

Every device (--all):
  each instance whose names mark exactly one IN and one OUT port is a device;
  all are updated at once, each on its own ports and thread, and a table of
  outcomes follows. The status is 0 only when every device completed.
  --trace-dir DIR writes DIR/device-N.trace for each; --info asks each for its
  identity alone. --json prints one JSON object per line instead of text (the
  schema is in README.md).

Landing proof (--no-proof turns it off):
  before the update is ended, a short piece of every block written is read
  back, and a block found missing is written again. A device that answers no
  read but the boot stamp's is updated on its statuses alone, and the run says
  "not proven: the device does not answer read-back". --no-proof sends only
  the procedure's own messages.

Verification (--verify[=POLICY]):
  before the update is ended, every region written is read back and compared
  with its image, in place of the landing proof. A region that differs is
  erased and written again once; a second difference fails the run, naming
  the first address that differs. A device that does not answer the reads is
  updated all the same, but the run fails (status 1): the flash was updated
  and could not be verified. With --verify=best-effort such a run completes,
  ending with "not verified: the device does not answer read-back". The
  window does not verify.

History:
  Every update run adds a line (tab-separated fields, see README.md) to
)HELP"
#ifdef _WIN32
    R"HELP(  %LOCALAPPDATA%\q4m-updater\history.log,)HELP"
#else
    R"HELP(  $XDG_STATE_HOME/q4m-updater/history.log (~/.local/state by default),)HELP"
#endif
    R"HELP(
  or to the file Q4M_HISTORY_FILE names; --history prints it.

Exit status:
  0 update completed, 1 update failed, 2 bad usage, 3 port not found or not
  opened, or its device in use by another updater (named with its process id:
  one program at a time talks to a device, the window's copies included),
)HELP"
#ifdef _WIN32
    R"HELP(  130 cancelled (Ctrl+C, Ctrl+Break: the run stops without a half-sent
  message; a second Ctrl+C ends the program at once, or right after a flash
  save under way). Closing the console window, signing out or shutting down
  cancels too, and holds the program until the flash and the trace are saved,
  for the few seconds Windows allows.)HELP";
#else
    R"HELP(  130 cancelled (SIGINT, SIGTERM, SIGHUP: the run stops without a half-sent
  message; a second signal ends the program at once, or right after a flash
  save under way). Under nohup SIGHUP stays ignored.)HELP";
#endif

// Accepts 0 or any rate of at least MinWireRate; an empty result means accepted, as with every
// check here.
std::string checkWireRate(const std::string& text) {
    const auto v = tools::decimalNumber(text);
    // A text decimalNumber cannot read gives no value and is refused like a rate below the
    // minimum.
    if (!v || (*v != 0.0 && *v < MinWireRate)) {
        char least[32];  // rounded up: the rate shown is one accepted
        // Rounding up to three decimals keeps the printed minimum acceptable: a minimum of 0.0312,
        // for example, gives ceil(31.2)/1000 = 0.032, where plain rounding would print 0.031,
        // which is refused.
        std::snprintf(least, sizeof least, "%.3f", std::ceil(MinWireRate * 1000) / 1000);
        return "'" + text + "' is not 0 (instant) or a rate of at least " + least +
               " bytes per ms (one block within the " +
               std::to_string(engine::DefaultTimings.sendCompletion.count() / 1000) +
               " s send limit)";
    }
    return {};
}

std::string checkVerifyPolicy(const std::string& text) {
    return text == "strict" || text == "best-effort"
               ? std::string()
               : "'" + text + "' is not strict or best-effort";
}

// CLI11 takes a non-empty returned string as the reason a value is refused; an empty name is the
// only one refused here.
std::string checkPortName(const std::string& text) {
    return text.empty() ? "an empty port name" : std::string();
}

// A folder not there yet is made when the run is sure to start (see
// prepareTraceDir); anything else but a folder is refused here.
std::string checkTraceDir(const std::string& text) {
    if (text.empty()) return "an empty directory name";
    std::error_code error;
    const auto path = std::filesystem::u8path(text);
    // With an error_code both tests return false instead of throwing, so a path that cannot be
    // examined passes here and is dealt with in prepareTraceDir.
    if (std::filesystem::exists(path, error) && !std::filesystem::is_directory(path, error))
        return "'" + text + "' is not a directory";
    return {};
}

std::string checkReportFile(const std::string& text) {
    std::error_code error;
    // A directory, a missing path or one that cannot be examined is refused alike.
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(text), error))
        return "'" + text + "' is not a history file";
    return {};
}

std::string checkTimeScale(const std::string& text) {
    const auto v = tools::decimalNumber(text);
    // The negated range test would also refuse a NaN, since every comparison with NaN is false.
    if (!v || !(*v >= MinTimeScale && *v <= MaxTimeScale))
        return "'" + text + "' is not a factor from 0.001 to 1000";
    return {};
}

#ifndef _WIN32
// A trace that is no plain file (a FIFO, /dev/stderr, /dev/full) is opened
// now and its first line written through at once: a device that takes no
// writes is refused before the update starts, not found out after it.
// Opening a FIFO for writing waits for a reader, with no end and deaf to a
// cancel. So it is opened without waiting, refused when no reader has it open,
// and kept open for the run, so that the reader seen is the one written to.
std::string openTraceDevice(const std::string& path, int& fd) {
    struct stat info {};
    // A path not there yet, a regular file or a folder gets no early open: fd stays as it was and
    // checkWritableFile alone judges it.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))
        return {};
    // O_NONBLOCK makes opening a FIFO with no reader fail at once with ENXIO instead of waiting;
    // O_CLOEXEC keeps the descriptor from child processes.
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENXIO ? "'" + path + "' is a FIFO with no reader"
                              : "cannot write '" + path + "': " + std::strerror(errno);
    // From here the writes wait for the reader, as into any pipe.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The first line starts with '#', which the trace format reads as a comment.
    const std::string first = "# " + versionText() + "\n";
    // A short write counts as a failure too.
    if (::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size())) {
        // errno is read before close, which may change it.
        const std::string why = std::strerror(errno);
        ::close(fd);
        // Reset so the caller never holds a closed descriptor; on success fd stays open in the
        // caller's options for the run.
        fd = -1;
        return "cannot write '" + path + "': " + why;
    }
    return {};
}
#endif

// --trace-dir, once every other check has passed: made when not there yet (so
// that "--trace-dir traces/" works in a fresh folder), shown to take files,
// and cleared of the device-N.trace files of an earlier run, so that the
// folder holds this run's traces alone, never a mix.
std::string prepareTraceDir(const CliOptions& options) {
    namespace fs = std::filesystem;
    const auto dir = fs::u8path(options.traceDir);
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
        // create_directories makes missing parent folders as well; an existing folder skips this
        // step.
        fs::create_directories(dir, error);
        if (error) return "cannot make '" + options.traceDir + "': " + error.message();
    }
    // Device 0 is never a real device (the removal loop starts at 1), so the probe file cannot
    // collide with a trace: "traces" gives "traces/device-0.trace.probe".
    const std::string probe = traceFileFor(options, 0) + ".probe";
    if (const std::string why = tools::checkWritableFile(probe); !why.empty())
        return "cannot write in '" + options.traceDir + "'" + why.substr(why.rfind(':'));
    // Every possible instance number is swept, not just this run's, so traces left by an earlier
    // run with more devices go too.
    for (int device = 1; device <= engine::MaxInstances; ++device) {
        const std::string stale = traceFileFor(options, device);
        const auto path = fs::u8path(stale);
        // symlink_status judges a link itself, not its target: a dangling link still counts as
        // present.
        if (!fs::exists(fs::symlink_status(path, error))) continue;
        // Only regular files are removed; a link or any other entry with a trace's name is refused
        // instead, as is a remove that finds nothing.
        if (!fs::is_regular_file(fs::symlink_status(path, error)) || !fs::remove(path, error))
            return "cannot remove '" + stale + "', a trace of an earlier run" +
                   (error ? ": " + error.message() : std::string());
    }
    return {};
}

// The option an error of the argument library is about: the first word of
// its text that starts with '-', without the ':' after it.
std::string optionNamed(const std::string& text) {
    // For a text such as "Option --trace-dir requires a value", the name starts at the first '-'
    // and ends at the space, giving "--trace-dir"; a text with no '-' gives empty.
    const auto at = text.find('-');
    if (at == std::string::npos) return {};
    const auto end = text.find_first_of(": =,\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The same text names the help group and marks the options checkRelations says need --simulate, so
// both change together.
constexpr const char* SimGroup = "Simulated device (with --simulate)";

// Options that cannot go together: the first with any of the others.
struct Exclusion {
    const char* option;
    std::vector<const char*> others;
    const char* why;  // after the refusal, or empty
};
// Entries and their lists are tried in order, and the first pair found given is the refusal
// reported.
const Exclusion Exclusions[] = {
    {"--all",
     {"--in", "--out", "--instance", "--trace", "--list", "--info", "--history"},
     "--all takes each device on its own ports, with a trace each in --trace-dir"},
    {"--info",
     {"--list", "--instance", "--trace", "--trace-dir", "--history", "--verify", "--no-proof"},
     "--info asks each device who it is and writes nothing"},
    {"--line",
     {"--all", "--in", "--out", "--instance", "--trace", "--trace-dir", "--list", "--info",
      "--history"},
     "--line takes each unit on the ports it is plugged in on"},
    {"--report",
     {"--list", "--all", "--line", "--info", "--history", "--in", "--out", "--instance", "--trace",
      "--trace-dir", "--simulate"},
     "--report reads history files and talks to no device"},
    {"--trace", {"--trace-dir"}, ""},
    // The read-back takes the proof's place: there is none to turn off.
    {"--no-proof", {"--verify"}, "--verify reads everything back in place of the proof"},
};

// The first refusal of the options' relations, or empty.
std::string checkRelations(const CLI::App& app, const CliOptions& options) {
    // CLI11's get_option throws for a name never registered, so every name in Exclusions must be
    // one parseCommandLine declares.
    auto given = [&app](const std::string& name) { return app.get_option(name)->count() > 0; };
    for (const CLI::Option* o : app.get_options()) {
        // A flag may be repeated; a value given twice would drop one of them.
        if (o->get_expected_max() == 1 && o->count() > 1)
            return o->get_name() + " is given more than once";
    }
    // Checked before the exclusions, so this refusal wins when both apply.
    if (options.simFaultyDevice > options.simDevices)
        return "--sim-faulty-device: there is no device " +
               std::to_string(options.simFaultyDevice) + " (--sim-devices " +
               std::to_string(options.simDevices) + ")";
    for (const auto& e : Exclusions) {
        // Only options actually given are considered; an option not given excludes nothing.
        if (!given(e.option)) continue;
        for (const char* other : e.others)
            if (given(other))
                return std::string(e.option) + " cannot be combined with " + other +
                       (*e.why ? std::string(": ") + e.why : std::string());
    }
    // Every simulated device option is the simulated device's.
    for (const CLI::Option* o : app.get_options())
        if (o->get_group() == SimGroup && o->count() > 0 && !options.simulate)
            return o->get_name() + " needs --simulate";
    if (const std::string error = tools::checkSimNeeds(app, tools::SimSpelling::Prefixed);
        !error.empty())
        return error;
    // Several devices are used only by the jobs that take every device; a
    // single update would quietly leave all but the first alone.
    if (given("--count") && !options.line)
        return "--count needs --line: it is the number of units a station flashes";
    // Only these three modes take several devices; a single update uses device 1.
    const bool every = options.all || options.info || options.line;
    if (options.simDevices > 1 && !every)
        return "--sim-devices " + std::to_string(options.simDevices) +
               " needs --all (or --info): a single update takes device 1 alone";
    // Asks whether the option was given at all, whatever its value.
    if (given("--sim-faulty-device") && !every)
        return "--sim-faulty-device needs --all (or --info): it picks one of several devices";
    return {};
}

}  // namespace

std::string flashOutFor(const CliOptions& options, int device) {
    // One simulated device keeps the name as given, and an empty name stays empty; with several
    // each gets its number: "flash.bin" for device 2 becomes "flash.bin.2".
    if (options.sim.flashOut.empty() || options.simDevices <= 1) return options.sim.flashOut;
    return options.sim.flashOut + "." + std::to_string(device);
}

std::string traceFileFor(const CliOptions& options, int device) {
    std::string dir = options.traceDir;
    // A separator is added only when missing: "traces" and "traces/" both give
    // "traces/device-3.trace"; an empty folder gives "device-3.trace" in the working folder.
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir + "device-" + std::to_string(device) + ".trace";
}

std::string versionText() {
    return q4m::versionLine("q4m-updater-cli");
}

engine::Timings scaledTimings(double factor) {
    engine::Timings t = engine::DefaultTimings;
    auto scale = [factor](engine::Ms& ms) {
        // Rounded to the nearest ms, then held at 1 or more: 200 ms × 0.001 rounds to 0 and
        // becomes 1 ms, 1500 × 0.001 rounds to 2.
        const auto scaled = std::llround(static_cast<double>(ms.count()) * factor);
        ms = engine::Ms(std::max<long long>(1, scaled));
    };
    // Only these limits are scaled; every other field, sendCompletion among them, keeps its
    // default.
    for (engine::Ms* ms : {&t.identityReply, &t.identityRetry, &t.beginReply, &t.beginPause,
                           &t.bootStampRead, &t.eraseReply, &t.blockReply, &t.retryPause,
                           &t.statusGiveUp, &t.readForget, &t.endReply, &t.verifyRead})
        scale(*ms);
    return t;
}

// Fills options as it parses; the outcome carries help or version text in output, or a refusal in
// error, with the exit code.
ParseOutcome parseCommandLine(int argc, const char* const* argv, CliOptions& options) {
    CLI::App app{"Updates the firmware of a Vexa Q4m over its USB-MIDI ports.", "q4m-updater-cli"};
    app.set_version_flag("-V,--version", versionText());  // -h,--help is CLI11's own
    app.footer(Footer);
    tools::useHelpFormatter(app);
    // Unknown words, values given twice and options that go together or not
    // are checked after the parse (checkRelations), so that every refusal
    // is said in this program's words.
    app.allow_extras();
    // With TakeLast a repeated option no longer throws during the parse; checkRelations refuses
    // repeats itself.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    app.add_flag("-l,--list", options.list,
                 "List the MIDI ports and the ones the rule would choose");
    app.add_flag("--all", options.all,
                 "Update every device found, side by side, each on the ports of "
                 "its instance");
    app.add_flag("--line", options.line,
                 "Be a line station: flash each unit as it is plugged in, once per plug-in, "
                 "until Ctrl-C or --count units; then each slot's figures");
    app.add_option("--count", options.count, "With --line: end after N units")
        ->transform(tools::wholeNumberIn(1, 1'000'000))
        ->type_name("N");
    app.add_flag("--info", options.info,
                 "Show each device's identity and ports; nothing is written");
    app.add_flag("--history", options.history,
                 "Print the history of update runs (see Q4M_HISTORY_FILE below)");
    // TakeAll keeps every file named, across repeats and values alike.
    app.add_option("--report", options.report,
                   "Sum up history files (one or more stations'): yields, retries, failures, "
                   "times; see README")
        ->check(checkReportFile)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("FILE...");
    app.add_flag("--json", options.json,
                 "Print JSON lines (one object per event) instead of text; see README");
    app.add_option("--in", options.inPort,
                   "MIDI IN port: index, exact name, or ALSA address (20:0, hw:1,0,0)")
        ->check(checkPortName)
        ->type_name("PORT");
    app.add_option("--out", options.outPort,
                   "MIDI OUT port: index, exact name, or ALSA address (20:0, hw:1,0,0)")
        ->check(checkPortName)
        ->type_name("PORT");
    app.add_option(
           "--instance", options.instance,
           "Instance number for the port names (1.." + std::to_string(engine::MaxInstances) + ")")
        ->transform(tools::wholeNumberIn(1, engine::MaxInstances))
        ->type_name("N");
    // Filled during the parse and turned into options.verify only afterwards, when verify->count()
    // shows the option was given.
    std::string verifyPolicy;
    auto* verify =
        app.add_option("--verify", verifyPolicy,
                       "Read the flash back and compare it before ending; POLICY strict (the "
                       "default) fails a run whose device answers no read, best-effort lets it "
                       "complete unverified")
            ->expected(0, 1)
            ->check(checkVerifyPolicy)
            ->type_name("POLICY");
    // The only way prove is set false; without the flag options.prove keeps the value the caller
    // gave it.
    app.add_flag_callback(
        "--no-proof", [&options] { options.prove = false; },
        "Send only the procedure's messages: no short reads that prove each block landed");
    app.add_option("--trace", options.traceFile, "Write every message of the session to FILE")
        ->check(tools::checkNonEmptyPath)
        ->type_name("FILE");
    app.add_option("--trace-dir", options.traceDir,
                   "Write each device's messages to DIR/device-N.trace (made if missing; "
                   "an earlier run's traces there are removed)")
        ->check(checkTraceDir)
        ->type_name("DIR");

    app.add_flag("--simulate", options.simulate,
                 "Update the built-in simulated device instead of MIDI ports");
    // Every option addSimOptions returns joins SimGroup, so each needs --simulate.
    for (CLI::Option* o : tools::addSimOptions(app, options.sim, tools::SimSpelling::Prefixed))
        o->group(SimGroup);
    app.add_option("--sim-devices", options.simDevices,
                   "Simulated devices, each on the ports of its instance (1.." +
                       std::to_string(engine::MaxInstances) + "); more than one with --all")
        ->transform(tools::wholeNumberIn(1, engine::MaxInstances))
        ->type_name("N")
        ->group(SimGroup);
    app.add_option("--sim-faulty-device", options.simFaultyDevice,
                   "With --all: give the fault options to device N alone, the others none")
        ->transform(tools::wholeNumberIn(1, engine::MaxInstances))
        ->type_name("N")
        ->group(SimGroup);
    app.add_flag("--sim-unplug", options.simUnplug,
                 "With --sim-power-cut N: the cable is pulled then, and every later send fails")
        ->group(SimGroup);
    app.add_option("--sim-wire-rate", options.wireRate,
                   "Bytes per ms on the wire: 0 instant, 48 USB, 3.125 DIN")
        ->check(checkWireRate)
        ->type_name("BYTES_PER_MS")
        ->group(SimGroup);

    app.add_option("--time-scale", options.timeScale,
                   "For testing: multiply every time limit and pause by F (0.001 to 1000)")
        ->check(checkTimeScale)
        ->type_name("F")
        ->group("Testing");

    ParseOutcome outcome;
    // CLI11's help and version requests and its ValidationError derive from ParseError, so their
    // handlers must stay before the last one or they would never be reached.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        outcome.output = app.help();
        outcome.exitCode = ExitCompleted;
        return outcome;
    } catch (const CLI::CallForVersion& e) {
        outcome.output = std::string(e.what()) + "\n";
        outcome.exitCode = ExitCompleted;
        return outcome;
    } catch (const CLI::ValidationError& e) {
        // "--option: " and the reason one of the checks above gave.
        const std::string text = e.what();
        // Only the first line of the library's text is kept as the error.
        outcome.error = text.substr(0, text.find('\n'));
        outcome.exitCode = ExitBadUsage;
        return outcome;
    } catch (const CLI::ParseError& e) {
        // What is left: a value missing or one too many.
        const std::string named = optionNamed(e.what());
        // Without an option name in the text, a generic refusal points to --help.
        outcome.error = named.empty() ? "the command line is not understood; see --help"
                                      : named + ": a value is missing or not understood";
        outcome.exitCode = ExitBadUsage;
        return outcome;
    }

    std::string error;
    // Only the first leftover word is reported: one starting with '-' is taken as an unknown
    // option, anything else as a stray value.
    if (const auto extras = app.remaining(); !extras.empty())
        error = extras.front().starts_with("-") ? "unknown option '" + extras.front() + "'"
                                                : "unexpected argument '" + extras.front() +
                                                      "' (option values follow their option)";
    if (verify->count() > 0)
        options.verify = verifyPolicy == "best-effort" ? CliOptions::Verify::BestEffort
                                                       : CliOptions::Verify::Strict;
    // Every later check runs only while error is still empty, so the first refusal is the one
    // shown.
    if (error.empty()) error = checkRelations(app, options);
    if (error.empty()) error = tools::finishSimOptions(options.sim, tools::SimSpelling::Prefixed);
    // A power cut count of 0 is taken here as no --sim-power-cut.
    if (error.empty() && options.simUnplug && options.sim.powerCutAfter == 0)
        error = "--sim-unplug: it pulls the cable at the power cut; give --sim-power-cut N";
    // Several simulated devices save a flash file each.
    for (int device = 1; error.empty() && options.simDevices > 1 && !options.sim.flashOut.empty() &&
                         device <= options.simDevices;
         ++device) {
        // Each numbered flash file is checked in turn, stopping at the first refused.
        error = sim::checkReplaceable(flashOutFor(options, device));
        if (!error.empty()) error = "--sim-flash-out: " + error;
    }
    // The trace's text would overwrite the flash image, or be overwritten by it.
    for (const auto& [name, flash] : {std::pair{"--sim-flash-in", &options.sim.flashIn},
                                      {"--sim-flash-out", &options.sim.flashOut}}) {
        // tools::sameFile decides whether the two paths are one file, so two spellings of the same
        // file are caught as well.
        if (error.empty() && !options.traceFile.empty() && !flash->empty() &&
            tools::sameFile(options.traceFile, *flash))
            error = "--trace: '" + options.traceFile + "' is the file given to " + name;
    }
    // Last, as they open, make or remove files: every other check has passed.
    if (error.empty() && !options.traceFile.empty()) {
        // The plain-file check comes first; on POSIX a FIFO or device is then opened at once and
        // kept open in options.traceFd.
        error = tools::checkWritableFile(options.traceFile);
#ifndef _WIN32
        if (error.empty()) error = openTraceDevice(options.traceFile, options.traceFd);
#endif
        if (!error.empty()) error = "--trace: " + error;
    }
    if (error.empty() && !options.traceDir.empty()) {
        // Runs only after every other check has passed, since it makes the folder and removes old
        // traces.
        error = prepareTraceDir(options);
        if (!error.empty()) error = "--trace-dir: " + error;
    }
    // Any refusal collected above becomes a bad-usage outcome; otherwise the outcome is returned
    // as it was built.
    if (!error.empty()) {
        outcome.error = error;
        outcome.exitCode = ExitBadUsage;
    }
    return outcome;
}

}  // namespace q4m::cli

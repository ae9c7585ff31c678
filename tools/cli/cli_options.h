// The command line of q4m-updater-cli: what it asks for, checked completely
// before any port or device is touched.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/timings.h"
#include "tools/common/sim_options.h"

namespace q4m::cli {

inline constexpr int ExitCompleted = 0;
inline constexpr int ExitUpdateFailed = 1;
inline constexpr int ExitBadUsage = 2;
inline constexpr int ExitNoPort = 3;
inline constexpr int ExitCancelled = 130;

struct CliOptions {
    bool list = false;
    bool all = false;      // every device found, side by side
    bool line = false;     // a station: each unit as it is plugged in
    int count = 0;         // --line: units to flash before ending, 0 = until a signal
    bool info = false;     // each device's identity and ports, nothing written
    bool json = false;     // JSON lines on stdout instead of text for people
    std::string traceDir;  // one trace per device, named by its instance
    bool history = false;
    std::vector<std::string> report;  // --report: history files to sum up
    std::optional<std::string> inPort;
    std::optional<std::string> outPort;
    int instance = 1;
    std::string traceFile;
    // POSIX: a FIFO or device given as --trace, opened when checked, its
    // first line (the version) already written there to show that it takes
    // writes.
    int traceFd = -1;
    bool simulate = false;
    int simDevices = 1;       // simulated devices, on instances 1..simDevices
    int simFaultyDevice = 0;  // the one device given the fault options, 0: every one
    tools::SimOptions sim;
    bool simUnplug = false;  // the power cut is the cable pulled: sends fail from then on
    double wireRate = 0;     // bytes per ms on the simulated link, 0 = instant
    double timeScale = 1.0;
    // --verify: read the flash back before the update ends. Strict: a device
    // that answers no read fails the run; BestEffort: it completes unverified.
    enum class Verify { No, Strict, BestEffort };
    Verify verify = Verify::No;
    bool prove = true;  // the landing proof; --no-proof turns it off
};

// --time-scale's range: a thousandth of the product's limits (a 1 ms floor
// keeps each above zero) up to a thousand times them (60 s becomes under 17
// hours: far from any clock's overflow).
inline constexpr double MinTimeScale = 0.001;
inline constexpr double MaxTimeScale = 1000.0;

// The largest message of a run: one data block, packed into SysEx.
inline constexpr double LargestMessageBytes = 4700;

// The slowest simulated link accepted: one that sends the largest message
// within the send limit (about 0.157 bytes per ms); any slower and every
// block would fail as a broken link.
inline constexpr double MinWireRate =
    LargestMessageBytes / static_cast<double>(engine::DefaultTimings.sendCompletion.count());

struct ParseOutcome {
    // Set when the program should end at once (help, version, bad usage).
    std::optional<int> exitCode;
    std::string output;  // for stdout (help, version)
    std::string error;   // one line for stderr
};

// Parses and checks argv into options, everything before anything starts:
// loads --sim-flash-in, checks that --trace and --sim-flash-out can be written.
ParseOutcome parseCommandLine(int argc, const char* const* argv, CliOptions& options);

// The product's limits scaled by factor; the poll period and the send
// completion limit (a property of the wire, not of the device) stay as they are.
engine::Timings scaledTimings(double factor);

// The flash file of simulated device n: --sim-flash-out itself for a lone
// device, with ".n" added when there are several.
std::string flashOutFor(const CliOptions& options, int device);

// The trace file of device n under --trace-dir.
std::string traceFileFor(const CliOptions& options, int device);

// The program's version line.
std::string versionText();

}  // namespace q4m::cli

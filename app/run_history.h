// The history of update runs: one line per run appended to a file in the
// user's state directory, for a production line to look back on. Tab-separated
// fields under a header comment: readable as it is, and split by any tool.
// A field added later goes at the end, so that the fields of older lines
// (which lack it) keep their places.
//
// Appends are safe from many copies at once: each line is one write to a file
// opened for appending (O_APPEND; FILE_APPEND_DATA on Windows), which the
// system places whole at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device.h"
#include "engine/engine.h"

namespace q4m::app {

class UpdaterSession;

// The text a run ended with, as the window shows it: "Version update
// completed." or the error box's text (a verification failure with its
// address); empty for a run that ended without one (cancelled).
std::string resultText(const engine::RunResult& result, engine::Language language);

// Words for what the flash was checked with, shared by the history and the
// terminal tool's JSON. The landing proof's: proven, not-proven, off.
const char* proofWord(engine::RunResult::Proof proof);
// The read-back's: verified or not-verified for a completed run, failed for
// one that a region still differing after it was written again failed;
// nullptr otherwise (none asked for, or the run ended another way).
const char* verificationWord(const engine::RunResult& result);
// The history's check field: the read-back's word where there was one, else
// for a completed run the proof's; "-" for any other run.
std::string checkWord(const engine::RunResult& result);

// "3C000200", or "-" before the device answered: as the history and the
// terminal tool write a device's identity.
std::string identityText(const std::optional<engine::DeviceIdentity>& identity);

// What the history keeps of one run.
struct RunRecord {
    std::chrono::system_clock::time_point ended;
    std::string outPort, inPort;
    std::optional<engine::DeviceIdentity> identity;
    std::optional<bool> bootRowsSkipped;
    engine::RunResult::Kind kind = engine::RunResult::Kind::None;
    std::string text;  // the result's text, in English whatever the window's language
    std::chrono::milliseconds duration{0};
    int resent = 0;
    std::string check = "-";  // checkWord
    // Added later, so at the end of the line:
    std::string host;         // the machine that ran it
    bool simulated = false;   // the built-in simulated device, not a real one
    std::string version;      // the updater's
    bool needsRerun = false;  // stopped with the flash half rewritten: run it again
    std::string slot;         // deviceSlot of the device's ports
};

// A history line read back, each field as its text; fields a line of an
// older release lacks are "-". nullopt for a comment, a blank line, or a line
// with fewer than the first release's nine fields.
struct HistoryEntry {
    std::string ended, outPort, inPort, identity, bootRows, result;
    double seconds = 0;
    int resent = 0;
    std::string text, check, host, device, version, needsRerun, slot;
};
std::optional<HistoryEntry> parseHistoryLine(std::string_view line);

// The record of a run's result, on the ports named.
RunRecord runRecord(const engine::RunResult& result, std::string outPort, std::string inPort,
                    std::chrono::system_clock::time_point ended);
// The record of a session's last run, with its ports' slot; after its worker
// has returned.
RunRecord runRecord(UpdaterSession& session,
                    std::chrono::system_clock::time_point ended = std::chrono::system_clock::now());

// The comment lines a new history file starts with.
extern const std::string_view HistoryHeader;
// One record as its line, newline included.
std::string historyLine(const RunRecord& record);

// The history file: $Q4M_HISTORY_FILE when set (tests, or a line's shared
// log); else $XDG_STATE_HOME/q4m-updater/history.log (default
// ~/.local/state) on POSIX, %LOCALAPPDATA%\q4m-updater\history.log on
// Windows. Empty when the environment names no such place.
std::string historyFilePath();

// Appends line to the file, creating it (with the header) and its folder as
// needed. Empty on success, else why not.
std::string appendHistoryLine(const std::string& path, std::string_view line);

// The file's text; nullopt when there is no file. error is set when it
// exists but cannot be read.
std::optional<std::string> readHistory(const std::string& path, std::string& error);

// Records every run of a session from attach on, on the session's worker
// thread once the run's result is final. A history that cannot be written
// never fails a run: the first failure goes to onFailure (if any), later
// ones go unsaid. The terminal tool says it once on stderr; the window
// passes none: a box would stop a production run for a log's sake, and the
// status line belongs to the run's own result.
class RunHistory {
  public:
    using FailureFn = std::function<void(const std::string& why)>;
    // simulated: the session's device is the built-in simulator.
    explicit RunHistory(std::string path, FailureFn onFailure = {}, bool simulated = false)
        : path_(std::move(path)), onFailure_(std::move(onFailure)), simulated_(simulated) {}
    // The session must not outlive this object, or must be detached first.
    void attach(UpdaterSession& session);
    void record(UpdaterSession& session);

  private:
    std::string path_;
    FailureFn onFailure_;
    const bool simulated_;
    std::atomic<bool> failed_{false};
};

}  // namespace q4m::app

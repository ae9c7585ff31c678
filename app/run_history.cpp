/*
 * Turns a finished run into a RunRecord, a record into one tab-separated history line, and a line
 * back into a HistoryEntry, and appends lines to the history file through the history_system
 * functions of each platform. The words for kind, check and boot rows are fixed here, so the same
 * run always reads the same way in the file. The field order written by historyLine, the names in
 * HistoryHeader and the indexes read by parseHistoryLine must all agree, and a new field may only
 * go at the end. RunHistory hooks into a session's run-ended callback, builds the record from that
 * session and appends it.
 */
#include "app/run_history.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/instance_lock.h"
#include "app/run_history_system.h"
#include "app/updater_session.h"
#include "engine/strings.h"
#include "q4m/version.h"

namespace q4m::app {

namespace {

using Kind = engine::RunResult::Kind;

// The result's word, by kind. A run that ended without a kind of its own
// (none is set yet when a worker is stopped by an error before its first
// step) counts as failed.
constexpr std::pair<Kind, const char*> KindWords[] = {
    {Kind::None, "failed"},
    {Kind::Completed, "completed"},
    {Kind::Failed, "failed"},
    {Kind::Cancelled, "cancelled"},
};

// Any kind not in the table also gives "failed".
const char* kindWord(Kind kind) {
    for (const auto& [k, word] : KindWords)
        if (k == kind) return word;
    return "failed";
}

// A field holds no tab or line break, and is never empty ("-" instead), so
// that splitting a line at tabs always gives every field.
std::string field(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out.empty() ? "-" : out;
}

// The text is always 20 characters, "YYYY-MM-DDThh:mm:ssZ", well inside the 32-byte buffer.
std::string utcTime(std::chrono::system_clock::time_point t) {
    const std::tm utc = history_system::utcCalendar(std::chrono::system_clock::to_time_t(t));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

// Fifteen names, in the order historyLine writes them; the "device" field holds "simulated" or
// "real".
const std::string_view HistoryHeader =
    "# q4m-updater history: one update run a line, fields separated by tabs\n"
    "# ended_utc\tout_port\tin_port\tidentity\tboot_rows\tresult\tseconds\tresent\ttext\tcheck"
    "\thost\tdevice\tversion\tneeds_rerun\tslot\n";

// Cancelled and None kinds give an empty text; a failed verification gives the text with its
// address, and any other failure gives the string of result.text.
std::string resultText(const engine::RunResult& result, engine::Language language) {
    if (result.kind == Kind::Completed)
        return std::string(
            engine::loadString(static_cast<int>(engine::StringId::UpdateCompleted), language));
    if (result.kind != Kind::Failed) return {};
    if (result.failedAt) return engine::verifyFailedText(*result.failedAt, language);
    return std::string(engine::loadString(static_cast<int>(result.text), language));
}

// Off, and any value the switch does not list, give "off".
const char* proofWord(engine::RunResult::Proof proof) {
    using Proof = engine::RunResult::Proof;
    switch (proof) {
        case Proof::Proven:
            return "proven";
        case Proof::NotProven:
            return "not-proven";
        case Proof::Off:
            break;
    }
    return "off";
}

// The failed-verification case is tested before the completed-only test, because such a run's kind
// is Failed.
const char* verificationWord(const engine::RunResult& result) {
    using Verification = engine::RunResult::Verification;
    if (result.kind == Kind::Failed && result.failedAt) return "failed";
    if (result.kind != Kind::Completed) return nullptr;
    switch (result.verification) {
        case Verification::Verified:
            return "verified";
        case Verification::NotVerified:
            return "not-verified";
        case Verification::NotAsked:
            break;
    }
    return nullptr;
}

// A completed run with no read-back asked for and a proven landing gives "proven"; a cancelled run
// gives "-"; a failed run with failedAt gives "failed".
std::string checkWord(const engine::RunResult& result) {
    if (const char* verification = verificationWord(result)) return verification;
    return result.kind == Kind::Completed ? proofWord(result.proof) : "-";
}

RunRecord runRecord(const engine::RunResult& result, std::string outPort, std::string inPort,
                    std::chrono::system_clock::time_point ended) {
    RunRecord record;
    record.ended = ended;
    record.outPort = std::move(outPort);
    record.inPort = std::move(inPort);
    record.identity = result.identity;
    record.bootRowsSkipped = result.bootRowsSkipped;
    record.kind = result.kind;
    // In English whatever the window's language: the file is read by tools
    // and by whoever looks after the line, not by the operator of one run.
    record.text = resultText(result, engine::Language::English);
    record.duration = std::chrono::duration_cast<std::chrono::milliseconds>(result.duration);
    record.resent = result.resent;
    record.check = checkWord(result);
    record.host = history_system::hostName();
    record.version = std::string(q4m::Version);
    // True only for a run that had begun rewriting and did not complete, such as one cancelled
    // after the begin was accepted.
    record.needsRerun = result.rewriting && !result.completed();
    return record;
}

// The ports are named as the session opened them; the slot is then added, which the result-only
// overload cannot know.
RunRecord runRecord(UpdaterSession& session, std::chrono::system_clock::time_point ended) {
    RunRecord record =
        runRecord(session.engine().result, session.openedOutName(), session.openedInName(), ended);
    record.slot = session.openedSlot();
    return record;
}

// The first four identity bytes, two uppercase hex digits each; 8 digits plus the terminator fill
// the 9-byte buffer.
std::string identityText(const std::optional<engine::DeviceIdentity>& identity) {
    if (!identity) return "-";
    char hex[9];
    const auto& id = *identity;
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", id[0], id[1], id[2], id[3]);
    return hex;
}

std::string historyLine(const RunRecord& record) {
    const std::string identity = identityText(record.identity);
    // An unset value gives "-", true gives "skipped" and false gives "written".
    const char* bootRows = !record.bootRowsSkipped   ? "-"
                           : *record.bootRowsSkipped ? "skipped"
                                                     : "written";
    // Milliseconds to seconds with a point, e.g. 12345 ms gives "12.345".
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  static_cast<double>(record.duration.count()) / 1000.0);
    std::string line;
    // The fields built from fixed words or numbers cannot hold a tab or a line break, so only free
    // text goes through field().
    for (const std::string& f :
         {utcTime(record.ended), field(record.outPort), field(record.inPort), identity,
          std::string(bootRows), std::string(kindWord(record.kind)), std::string(seconds),
          std::to_string(record.resent), field(record.text), field(record.check),
          field(record.host), std::string(record.simulated ? "simulated" : "real"),
          field(record.version), std::string(record.needsRerun ? "yes" : "no"),
          field(record.slot)}) {
        if (!line.empty()) line += '\t';
        line += f;
    }
    // LF on every system: one parser reads the file wherever it was written.
    return line + '\n';
}

std::optional<HistoryEntry> parseHistoryLine(std::string_view line) {
    // LF is stripped first and CR next, so a line ending in CRLF parses too.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    std::vector<std::string> fields;
    // n tabs give n+1 fields, and an empty field between two tabs is kept, so the indexes stay in
    // place.
    for (std::size_t at = 0;;) {
        const std::size_t tab = line.find('\t', at);
        fields.emplace_back(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
        if (tab == std::string_view::npos) break;
        at = tab + 1;
    }
    // The first release's lines have nine fields; later ones add at the end.
    if (fields.size() < 9) return std::nullopt;
    // A shorter line is padded with "-" up to 15 fields; fields past the fifteenth are kept but
    // never read.
    fields.resize(std::max<std::size_t>(fields.size(), 15), "-");
    HistoryEntry entry;
    std::string* const texts[] = {&entry.ended,    &entry.outPort,  &entry.inPort,
                                  &entry.identity, &entry.bootRows, &entry.result};
    for (std::size_t i = 0; i < std::size(texts); ++i) *texts[i] = fields[i];
    // Not through the C locale's functions: the file's numbers always have a
    // point. (A stream in the classic locale, since not every C++ library
    // has from_chars for floating point.)
    std::istringstream seconds(fields[6]);
    seconds.imbue(std::locale::classic());
    seconds >> entry.seconds;
    // A resent field that is not a number leaves resent at its default of 0.
    std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), entry.resent);
    std::string* const later[] = {&entry.text,    &entry.check,      &entry.host, &entry.device,
                                  &entry.version, &entry.needsRerun, &entry.slot};
    // Fields 8 to 14 in header order: text, check, host, device, version, needs_rerun, slot.
    for (std::size_t i = 0; i < std::size(later); ++i) *later[i] = fields[8 + i];
    return entry;
}

std::string historyFilePath() {
    // A variable that is set but empty counts as not set.
    if (std::string path = history_system::environment("Q4M_HISTORY_FILE"); !path.empty())
        return path;
    return history_system::defaultHistoryPath();
}

std::string history_system::uniqueSibling(const std::string& path) {
    // The process id keeps names apart between processes, and the static atomic counter keeps them
    // apart between threads of one process.
    static std::atomic<unsigned> counter{0};
    return path + ".new-" + std::to_string(currentProcessId()) + "-" + std::to_string(++counter);
}

std::string appendHistoryLine(const std::string& path, std::string_view line) {
    // The path is empty only when historyFilePath found no place for the file.
    if (path.empty()) return "no place for it (neither HOME nor the state folder is set)";
    std::error_code ec;
    const auto folder = history_system::fsPath(path).parent_path();
    // This error is not returned on its own; appendToFile then fails to open or create the file
    // and reports that.
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    return history_system::appendToFile(path, line);
}

std::optional<std::string> readHistory(const std::string& path, std::string& error) {
    error.clear();
    std::error_code ec;
    const auto file = history_system::fsPath(path);
    // No path, or no file, gives nullopt with error left empty, so a caller can tell "no history
    // yet" apart from a read failure.
    if (path.empty() || !std::filesystem::exists(file, ec)) return std::nullopt;
    // Opened in binary, so CRLF lines come back as written and parseHistoryLine removes the CR.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A failed stream that has not reached the end of the file is reported as unreadable.
    if (!in && !in.eof()) {
        error = "cannot read '" + path + "'";
        return std::nullopt;
    }
    return text.str();
}

void RunHistory::attach(UpdaterSession& session) {
    // The callback keeps the session by reference and runs on the session's worker thread.
    session.setRunEnded([this, &session] { record(session); });
}

void RunHistory::record(UpdaterSession& session) {
    // The end time is taken now, when the run-ended callback fires.
    RunRecord record = runRecord(session);
    record.simulated = simulated_;
    const std::string why = appendHistoryLine(path_, historyLine(record));
    // exchange lets only the first failure through, even when several threads fail; failed_ is set
    // even when there is no onFailure, so later failures stay silent.
    if (!why.empty() && !failed_.exchange(true) && onFailure_) onFailure_(why);
}

}  // namespace q4m::app

#include "app/run_history.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/updater_session.h"
#include "engine/strings.h"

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

std::string utcTime(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string getEnvironment(const char* name) {
#ifdef _WIN32
    // The wide environment: the narrow one goes through the ANSI code page.
    const wchar_t* value = _wgetenv(platform::win32::widen(name).c_str());
    return value ? platform::win32::narrow(value) : std::string();
#else
    const char* value = std::getenv(name);
    return value ? value : "";
#endif
}

std::filesystem::path fsPath(const std::string& utf8) {
#ifdef _WIN32
    return std::filesystem::path(platform::win32::widen(utf8));
#else
    return std::filesystem::path(utf8);
#endif
}

std::string systemError() {
#ifdef _WIN32
    return "Windows error " + std::to_string(GetLastError());
#else
    return std::strerror(errno);
#endif
}

}  // namespace

const std::string_view HistoryHeader =
    "# q4m-updater history: one update run a line, fields separated by tabs\n"
    "# ended_utc\tout_port\tin_port\tidentity\tboot_rows\tresult\tseconds\tresent\ttext\tcheck\n";

std::string resultText(const engine::RunResult& result, engine::Language language) {
    if (result.kind == Kind::Completed)
        return std::string(
            engine::loadString(static_cast<int>(engine::StringId::UpdateCompleted), language));
    if (result.kind != Kind::Failed) return {};
    if (result.failedAt) return engine::verifyFailedText(*result.failedAt, language);
    return std::string(engine::loadString(static_cast<int>(result.text), language));
}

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
    return record;
}

RunRecord runRecord(UpdaterSession& session, std::chrono::system_clock::time_point ended) {
    return runRecord(session.engine().result, session.openedOutName(), session.openedInName(),
                     ended);
}

std::string historyLine(const RunRecord& record) {
    std::string identity = "-";
    if (record.identity) {
        char hex[9];
        const auto& id = *record.identity;
        std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", id[0], id[1], id[2], id[3]);
        identity = hex;
    }
    const char* bootRows = !record.bootRowsSkipped   ? "-"
                           : *record.bootRowsSkipped ? "skipped"
                                                     : "written";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  static_cast<double>(record.duration.count()) / 1000.0);
    std::string line;
    for (const std::string& f :
         {utcTime(record.ended), field(record.outPort), field(record.inPort), identity,
          std::string(bootRows), std::string(kindWord(record.kind)), std::string(seconds),
          std::to_string(record.resent), field(record.text), field(record.check)}) {
        if (!line.empty()) line += '\t';
        line += f;
    }
    // LF on every system: one parser reads the file wherever it was written.
    return line + '\n';
}

std::string historyFilePath() {
    if (std::string path = getEnvironment("Q4M_HISTORY_FILE"); !path.empty()) return path;
#ifdef _WIN32
    const std::string base = getEnvironment("LOCALAPPDATA");
    if (base.empty()) return {};
    return base + "\\q4m-updater\\history.log";
#else
    // A relative XDG_STATE_HOME is invalid and to be ignored (XDG base directories).
    std::string base = getEnvironment("XDG_STATE_HOME");
    if (base.empty() || base.front() != '/') {
        const std::string home = getEnvironment("HOME");
        if (home.empty()) return {};
        base = home + "/.local/state";
    }
    return base + "/q4m-updater/history.log";
#endif
}

namespace {

// A name beside path that no other writer, in this process or another, uses.
std::string uniqueSibling(const std::string& path) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
    return path + ".new-" + std::to_string(process) + "-" + std::to_string(++counter);
}

}  // namespace

// A new file comes into being with its header already in it: it is written
// under a name of its own and then given the real one, which fails when
// another copy got there first. So the header is the first line of every
// history file, however many copies start one at once.
std::vector<std::vector<std::string>> historyRecords(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        records.push_back(std::move(fields));
    }
    return records;
}

std::string appendHistoryLine(const std::string& path, std::string_view line) {
    if (path.empty()) return "no place for it (neither HOME nor the state folder is set)";
    std::error_code ec;
    const auto folder = fsPath(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
#ifdef _WIN32
    const std::wstring name = platform::win32::systemPath(path);
    auto open = [](const std::wstring& file, DWORD how, DWORD access) {
        return CreateFileW(file.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, how,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE file = open(name, OPEN_EXISTING, FILE_APPEND_DATA);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        const std::wstring fresh = platform::win32::systemPath(uniqueSibling(path));
        const HANDLE made = open(fresh, CREATE_NEW, GENERIC_WRITE);
        if (made == INVALID_HANDLE_VALUE) return "cannot create '" + path + "': " + systemError();
        DWORD written = 0;
        const bool ok = WriteFile(made, HistoryHeader.data(),
                                  static_cast<DWORD>(HistoryHeader.size()), &written, nullptr) &&
                        written == HistoryHeader.size();
        CloseHandle(made);
        // Without MOVEFILE_REPLACE_EXISTING: a file another copy made stays.
        if (!ok || !MoveFileExW(fresh.c_str(), name.c_str(), 0)) DeleteFileW(fresh.c_str());
        file = open(name, OPEN_EXISTING, FILE_APPEND_DATA);
    }
    if (file == INVALID_HANDLE_VALUE) return "cannot open '" + path + "': " + systemError();
    const std::string text(line);
    // Appends through FILE_APPEND_DATA land whole on Windows' own file
    // systems, but Wine mixed two copies' lines: a lock on one byte far past
    // any end the file reaches keeps writers one at a time there as well.
    OVERLAPPED pastTheEnd{};
    pastTheEnd.OffsetHigh = 0x40000000;
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &pastTheEnd);
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    const std::string why = ok ? std::string() : "cannot write '" + path + "': " + systemError();
    if (locked) UnlockFileEx(file, 0, 1, 0, &pastTheEnd);
    CloseHandle(file);
    return why;
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        const std::string fresh = uniqueSibling(path);
        const int made = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (made < 0) return "cannot create '" + path + "': " + systemError();
        const bool ok = ::write(made, HistoryHeader.data(), HistoryHeader.size()) ==
                        static_cast<ssize_t>(HistoryHeader.size());
        const bool closed = ::close(made) == 0;
        // link() never replaces: a file another copy made first stays. A file
        // system without hard links gets the file made in place instead.
        if (ok && closed && ::link(fresh.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            const int direct =
                ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (direct >= 0) {
                (void)!::write(direct, HistoryHeader.data(), HistoryHeader.size());
                ::close(direct);
            }
        }
        ::unlink(fresh.c_str());
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) return "cannot open '" + path + "': " + systemError();
    const std::string text(line);
    // One write: O_APPEND places it whole at the end, after any other copy's.
    ssize_t n;
    do n = ::write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    std::string why;
    if (n < 0)
        why = "cannot write '" + path + "': " + systemError();
    else if (static_cast<std::size_t>(n) != text.size())
        why = "cannot write '" + path + "': the disk is full";
    if (::close(fd) != 0 && why.empty()) why = "cannot write '" + path + "': " + systemError();
    return why;
#endif
}

std::optional<std::string> readHistory(const std::string& path, std::string& error) {
    error.clear();
    std::error_code ec;
    const auto file = fsPath(path);
    if (path.empty() || !std::filesystem::exists(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) {
        error = "cannot read '" + path + "'";
        return std::nullopt;
    }
    return text.str();
}

void RunHistory::attach(UpdaterSession& session) {
    session.setRunEnded([this, &session] { record(session); });
}

void RunHistory::record(UpdaterSession& session) {
    const std::string why = appendHistoryLine(path_, historyLine(runRecord(session)));
    if (!why.empty() && !failed_.exchange(true) && onFailure_) onFailure_(why);
}

}  // namespace q4m::app

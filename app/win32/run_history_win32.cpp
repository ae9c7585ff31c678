// The history's file on Windows: every name and variable through its wide
// form, the narrow ones going through the ANSI code page.
#include <windows.h>

#include <cstdlib>

#include "app/run_history.h"
#include "app/run_history_system.h"
#include "platform/win32/wide_text.h"

namespace q4m::app::history_system {

namespace {

using platform::win32::narrow;
using platform::win32::systemPath;
using platform::win32::widen;

std::string systemError() {
    return "Windows error " + std::to_string(GetLastError());
}

}  // namespace

std::string environment(const char* name) {
    const wchar_t* value = _wgetenv(widen(name).c_str());
    return value ? narrow(value) : std::string();
}

std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(widen(utf8));
}

std::tm utcCalendar(std::time_t t) {
    std::tm utc{};
    gmtime_s(&utc, &t);
    return utc;
}

std::string defaultHistoryPath() {
    const std::string base = environment("LOCALAPPDATA");
    if (base.empty()) return {};
    return base + "\\q4m-updater\\history.log";
}

std::string hostName() {
    wchar_t name[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return narrow(name);
}

std::string appendToFile(const std::string& path, std::string_view line) {
    const std::wstring name = systemPath(path);
    auto open = [](const std::wstring& file, DWORD how, DWORD access) {
        return CreateFileW(file.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, how,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE file = open(name, OPEN_EXISTING, FILE_APPEND_DATA);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        const std::wstring fresh = systemPath(uniqueSibling(path));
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
}

}  // namespace q4m::app::history_system

// Flash files on Windows: the same contract as flash_file.cpp, through Win32
// alone, which can flush the new file to the disk and rename it over the old
// one with the rename itself written through. Names are UTF-8 and opened by
// their wide, prefixed form (platform/win32/wide_text.h), so no length or
// spelling the file system takes is refused here.
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/win32/wide_text.h"
#include "sim/flash_file.h"
#include "sim/flash_file_text.h"

namespace q4m::sim {

namespace {

using flash_file_text::quoted;
using platform::win32::lastErrorText;
using platform::win32::systemPath;

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

constexpr DWORD NoFile = INVALID_FILE_ATTRIBUTES;

// A new, empty file with a name of its own beside target (several programs may
// save to the same path at once): its handle and name, or an invalid handle.
// GetTempFileNameW is not used: it takes the folder in a MAX_PATH buffer.
HANDLE makeTemporary(const std::wstring& target, std::wstring& name, DWORD flags = 0) {
    static std::atomic<unsigned> counter{0};
    const auto slash = target.find_last_of(L'\\');
    const std::wstring folder = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t unique[40];
        swprintf(unique, 40, L"q4m%lx-%x.tmp", GetCurrentProcessId(), counter++);
        name = folder + unique;
        const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
}

bool writeAll(HANDLE file, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) return false;
        data = data.subspan(written);
    }
    return true;
}

// The file a save to target replaces: where its links (symbolic links,
// junctions) finally lead, as the system resolves them on opening, so that a
// link given as the output stays a link and its target gets the new contents,
// as on POSIX. A name that does not open (no such file yet, a dangling link)
// is kept as given.
std::wstring finalPath(const std::wstring& target) {
    const HANDLE file = CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return target;
    std::wstring final(MAX_PATH, L'\0');
    DWORD length = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length < final.size()) break;
        final.resize(length);  // the size needed, terminator included
    }
    CloseHandle(file);
    if (length == 0 || length >= final.size()) return target;
    final.resize(length);
    return final;
}

}  // namespace

bool readExactFile(const std::string& path, std::size_t size, std::vector<std::uint8_t>& out,
                   std::string* error) {
    if (path.empty()) return fail(error, "no file name given");
    const std::wstring name = systemPath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == NoFile) return fail(error, "cannot open " + quoted(path) + ": no such file");
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        return fail(error, quoted(path) + " is not a regular file");
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail(error, "cannot open " + quoted(path) + ": " + lastErrorText());
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return fail(error, quoted(path) + " is not a regular file");
    }
    // At most size + 1 bytes: enough to tell a longer file.
    std::vector<std::uint8_t> data(size + 1);
    std::size_t got = 0;
    while (got < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - got, 1u << 30));
        DWORD read = 0;
        if (!ReadFile(file, data.data() + got, chunk, &read, nullptr)) {
            const std::string text = "cannot read " + quoted(path) + ": " + lastErrorText();
            CloseHandle(file);
            return fail(error, text);
        }
        if (read == 0) break;
        got += read;
    }
    CloseHandle(file);
    if (got != size) return fail(error, flash_file_text::wrongSize(path, got, size));
    data.resize(size);
    out = std::move(data);
    return true;
}

bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> data,
                         std::string* error, const std::function<bool()>& beforeRename) {
    if (path.empty()) return fail(error, "no file name given");
    const std::wstring target = finalPath(systemPath(path));
    std::wstring temporary;
    const HANDLE file = makeTemporary(target, temporary);
    if (file == INVALID_HANDLE_VALUE)
        return fail(error, "cannot write beside " + quoted(path) + ": " + lastErrorText());
    bool ok = writeAll(file, data) && FlushFileBuffers(file);
    std::string text =
        ok ? std::string() : "cannot write beside " + quoted(path) + ": " + lastErrorText();
    CloseHandle(file);
    if (ok && beforeRename && !beforeRename()) {
        ok = false;
        text = "save of " + quoted(path) + " abandoned";
    }
    if (ok && !MoveFileExW(temporary.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        text = "cannot replace " + quoted(path) + ": " + lastErrorText();
    }
    if (!ok) {
        DeleteFileW(temporary.c_str());
        return fail(error, text);
    }
    return true;
}

std::string checkReplaceable(const std::string& path) {
    if (path.empty()) return "no file name given";
    const std::wstring target = finalPath(systemPath(path));
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != NoFile) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return quoted(path) + " is a directory";
        if (attributes & FILE_ATTRIBUTE_DEVICE) return quoted(path) + " is not a regular file";
        if (attributes & FILE_ATTRIBUTE_READONLY)
            return "cannot write " + quoted(path) + ": read-only";
    } else if (target.starts_with(L"\\\\.\\")) {
        return quoted(path) + " is not a regular file";  // NUL, CON and the like
    }
    std::wstring probe;
    const HANDLE file = makeTemporary(target, probe, FILE_FLAG_DELETE_ON_CLOSE);
    if (file == INVALID_HANDLE_VALUE)
        return "cannot write beside " + quoted(path) + ": " + lastErrorText();
    CloseHandle(file);
    return {};
}

}  // namespace q4m::sim

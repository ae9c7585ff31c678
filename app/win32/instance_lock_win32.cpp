// The named locks on Windows: a named mutex, created owned. The name existing
// already means another running copy holds it; the system frees the name
// when the last handle goes, at the latest when the holder's process ends.
// A holder's note lives in a named shared memory beside the mutex, which
// goes the same way.
#include <windows.h>

#include <cstring>

#include "app/instance_lock.h"

namespace q4m::app {

namespace {

constexpr std::size_t NoteBytes = 256;

// Backslashes would name a kernel namespace; a scope keeps none.
std::string scopedName(const std::string& directory, std::string_view name) {
    std::string full;
    for (const char c : directory) full += c == '\\' ? '/' : c;
    if (!full.empty()) full += '|';
    full += name;
    return full;
}

std::string noteName(const std::string& directory, std::string_view name) {
    return scopedName(directory, name) + "|holder";
}

HANDLE asHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

NamedLock::~NamedLock() {
    release();
}

bool NamedLock::held() const {
    return handle_ != -1;
}

void NamedLock::release() {
    if (noteHandle_ != -1) CloseHandle(asHandle(noteHandle_));
    noteHandle_ = -1;
    if (handle_ != -1) CloseHandle(asHandle(handle_));
    handle_ = -1;
}

NamedLock::Result NamedLock::acquire(const std::string& directory, std::string_view name) {
    release();
    HANDLE mutex = CreateMutexA(nullptr, TRUE, scopedName(directory, name).c_str());
    const DWORD error = GetLastError();
    if (!mutex) return Result::Failed;
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);  // so the name goes with its holder
        return Result::AlreadyHeld;
    }
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
    // Made now, while the name is known; without it the lock still holds,
    // only without a note.
    if (HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            NoteBytes, noteName(directory, name).c_str()))
        noteHandle_ = reinterpret_cast<std::intptr_t>(mapping);
    return Result::Acquired;
}

bool NamedLock::setNote(std::string_view text) {
    if (noteHandle_ == -1) return false;
    void* view = MapViewOfFile(asHandle(noteHandle_), FILE_MAP_WRITE, 0, 0, NoteBytes);
    if (!view) return false;
    // Not std::min: windows.h makes min a macro.
    const std::size_t length = text.size() < NoteBytes ? text.size() : NoteBytes - 1;
    std::memcpy(view, text.data(), length);
    static_cast<char*>(view)[length] = '\0';
    UnmapViewOfFile(view);
    return true;
}

std::string NamedLock::note(const std::string& directory, std::string_view name) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, noteName(directory, name).c_str());
    if (!mapping) return {};
    std::string text;
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, NoteBytes)) {
        const char* chars = static_cast<const char*>(view);
        text.assign(chars, strnlen(chars, NoteBytes));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return text;
}

long currentProcessId() {
    return static_cast<long>(GetCurrentProcessId());
}

// Mutex names need no directory: every scope, the product's empty one
// among them, is usable.
bool isUsableLockDirectory(const std::string&) {
    return true;
}

std::string defaultLockDirectory() {
    return {};
}

}  // namespace q4m::app

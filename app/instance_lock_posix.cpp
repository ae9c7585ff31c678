// The named locks on Linux: flock on a file per name. The kernel drops a
// flock when the last descriptor of its open file goes, so a holder that
// dies, however it dies, frees its names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/instance_lock.h"

namespace q4m::app {

NamedLock::~NamedLock() {
    release();
}

bool NamedLock::held() const {
    return handle_ >= 0;
}

void NamedLock::release() {
    // Closing the only descriptor drops the flock.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

NamedLock::Result NamedLock::acquire(const std::string& directory, std::string_view name) {
    release();
    if (directory.empty()) return Result::Failed;
    const std::string path = directory + "/" + lockFileName(name);
    // The files stay in place: removing one would let two holders lock
    // different files of the same name.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Result::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Result::AlreadyHeld : Result::Failed;
    }
    handle_ = fd;
    return Result::Acquired;
}

bool NamedLock::setNote(std::string_view text) {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    // A dead holder's note is still in the file: it goes first.
    if (::ftruncate(fd, 0) != 0) return false;
    const std::string line = std::string(text) + "\n";
    return ::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

std::string NamedLock::note(const std::string& directory, std::string_view name) {
    if (directory.empty()) return {};
    const std::string path = directory + "/" + lockFileName(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[256];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    if (got <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(got));
    // Only a whole line counts: the holder may be writing it this moment.
    const auto end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

long currentProcessId() {
    return static_cast<long>(::getpid());
}

bool isUsableLockDirectory(const std::string& path) {
    if (path.empty()) return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string defaultLockDirectory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/' && isUsableLockDirectory(runtime))
        return runtime;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    const std::string path = base + "/q4m-updater-" + std::to_string(::geteuid());
    // mkdir fails on an existing name; isUsableLockDirectory then decides
    // whether what is there can be trusted.
    ::mkdir(path.c_str(), 0700);
    return path;
}

}  // namespace q4m::app

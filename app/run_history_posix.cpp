// The history's file on POSIX systems: the names are the system's own bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/run_history.h"
#include "app/run_history_system.h"

namespace q4m::app::history_system {

namespace {

std::string systemError() {
    return std::strerror(errno);
}

}  // namespace

std::string defaultHistoryPath() {
    // A relative XDG_STATE_HOME is invalid and to be ignored (XDG base directories).
    std::string base = environment("XDG_STATE_HOME");
    if (base.empty() || base.front() != '/') {
        const std::string home = environment("HOME");
        if (home.empty()) return {};
        base = home + "/.local/state";
    }
    return base + "/q4m-updater/history.log";
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string appendToFile(const std::string& path, std::string_view line) {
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
}

}  // namespace q4m::app::history_system

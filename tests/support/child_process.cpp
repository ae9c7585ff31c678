/*
 * Runs a program as a child process with its standard input, output and error on pipes, through
 * posix_spawn on POSIX and CreateProcessW on Windows. ChildProcess forwards each call to Impl,
 * which starts the child, runs one reader thread per output stream that appends to streams under
 * the mutex and notifies changed, and reaps the child into status. The waiting methods block on
 * changed until their text appears, the stream ends or the limit passes. finish reaps (killing
 * after the limit) and then waits for both streams to end before joining the readers, while the
 * destructor closes input, kills a child still running and joins.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace q4m::test {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using Pipe = HANDLE;
const Pipe NoPipe = nullptr;
void closePipe(Pipe& pipe) {
    if (pipe) CloseHandle(pipe);
    pipe = nullptr;
}
// Bytes read, 0 at the end of the stream.
long readPipe(Pipe pipe, char* buffer, unsigned size) {
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, size, &n, nullptr)) return 0;  // broken pipe: the writer is gone
    return static_cast<long>(n);
}

// One argument as the C runtime's command-line parser reads it back.
std::string quoteArgument(const std::string& arg) {
    // An argument with no space, tab or quote passes as it is; an empty one is quoted so that it
    // still counts as one argument.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes matter only before a quote: there they are doubled and one more escapes the
        // quote, so a\"b goes out as "a\\\"b"; elsewhere they stay as they came.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}
#else
using Pipe = int;
const Pipe NoPipe = -1;
void closePipe(Pipe& pipe) {
    if (pipe >= 0) ::close(pipe);
    pipe = -1;
}
// Reads cut short by a signal are retried; any other error counts as the end of the stream (0), as
// on Windows.
long readPipe(Pipe pipe, char* buffer, unsigned size) {
    for (;;) {
        const ssize_t n = ::read(pipe, buffer, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return 0;
    }
}
#endif

}  // namespace

struct ChildProcess::Impl {
    struct Stream {
        std::string text;
        bool ended = false;
    };

    // Guards streams, which the reader threads write and the waiting methods read; changed is
    // notified on every append and at each stream's end.
    mutable std::mutex mutex;
    std::condition_variable changed;
    Stream streams[2];  // stdout, stderr
    std::thread readers[2];
    Pipe input = NoPipe;
    // running holds from a successful start until reap, and status stays -1 until reap sets it, so
    // started() tells a reaped child from one that never started.
    bool running = false;
    int status = -1;
#ifdef _WIN32
    HANDLE process = nullptr;
    DWORD processId = 0;
#else
    pid_t pid = -1;
#endif

    // Each reader owns its pipe end: it reads until readPipe returns 0, marks its stream ended
    // under the lock and closes the pipe itself.
    void startReader(int which, Pipe pipe) {
        readers[which] = std::thread([this, which, pipe]() mutable {
            char buffer[4096];
            for (;;) {
                const long n = readPipe(pipe, buffer, sizeof buffer);
                // The lock is taken only after the read returns, so a blocked read never holds up
                // the waiting methods.
                std::lock_guard lock(mutex);
                if (n <= 0) {
                    streams[which].ended = true;
                    changed.notify_all();
                    break;
                }
                streams[which].text.append(buffer, static_cast<std::size_t>(n));
                changed.notify_all();
            }
            closePipe(pipe);
        });
    }

    bool bothEnded() const {
        return streams[0].ended && streams[1].ended;
    }

    void joinReaders() {
        for (auto& reader : readers)
            if (reader.joinable()) reader.join();
    }

    // On Windows each CR directly followed by LF is dropped, so "a\r\nb\r" becomes "a\nb\r"; a
    // lone CR stays.
    static std::string plainLines(std::string text) {
#ifdef _WIN32
        std::string plain;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
        return plain;
#else
        return text;
#endif
    }

    void start(const std::string& program, const std::vector<std::string>& args);
    void signal(Stop how);
    void terminate();
    // Reaps the child; true once it has exited (status set).
    bool reap(std::chrono::milliseconds limit);
};

#ifdef _WIN32

void ChildProcess::Impl::start(const std::string& program, const std::vector<std::string>& args) {
    // One child at a time: every inheritable handle that exists while
    // CreateProcess runs goes to that child, and a stray copy of another
    // child's pipe end would keep that pipe open.
    static std::mutex creating;
    std::lock_guard createLock(creating);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childEnds[3] = {}, ourEnds[3] = {};
    for (int i = 0; i < 3; ++i) {
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        // A failed pipe leaves the child unstarted and started() false.
        if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return;
        // For stdin the child gets the read end and this process keeps the write end; for stdout
        // and stderr it is the other way round.
        childEnds[i] = i == 0 ? readEnd : writeEnd;
        ourEnds[i] = i == 0 ? writeEnd : readEnd;
        // Our ends are not inherited; otherwise the child would hold a copy of the stdin write end
        // and never see the end of its input after closeInput.
        SetHandleInformation(ourEnds[i], HANDLE_FLAG_INHERIT, 0);
    }
    std::string commandLine = quoteArgument(program);
    for (const auto& arg : args) {
        commandLine.push_back(' ');
        commandLine.append(quoteArgument(arg));
    }
    // Arguments are UTF-8, handed over as the wide text the child reads its
    // command line in: the narrow call would pass them through the ANSI code page.
    auto widen = [](const std::string& text) {
        std::wstring wide(text.size() + 1, L'\0');
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(),
                                          static_cast<int>(wide.size()));
        // n counts the terminator because the length given was -1; on failure 1 leaves an empty,
        // terminated string.
        wide.resize(n > 0 ? static_cast<std::size_t>(n) : 1);  // keeps the terminator
        return wide;
    };
    const std::wstring wideProgram = widen(program);
    std::wstring wideCommandLine = widen(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childEnds[0];
    startup.hStdOutput = childEnds[1];
    startup.hStdError = childEnds[2];
    PROCESS_INFORMATION info{};
    // A console of its own, so that stop() can attach to it and send the
    // events to it alone; the standard handles stay the pipes.
    const BOOL created =
        CreateProcessW(wideProgram.c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info);
    // The child's ends are closed here once it has them, so each output pipe ends when the child's
    // copies are closed.
    for (HANDLE& end : childEnds) CloseHandle(end);
    input = ourEnds[0];
    if (!created) {
        for (HANDLE& end : ourEnds) CloseHandle(end);
        input = nullptr;
        return;
    }
    // Only the process handle is needed, for waiting and terminating.
    CloseHandle(info.hThread);
    process = info.hProcess;
    processId = info.dwProcessId;
    running = true;
    startReader(0, ourEnds[1]);
    startReader(1, ourEnds[2]);
}

// The test process itself takes the events it sends while attached, and
// swallows them. A handler rather than the "ignore Ctrl-C" flag, which later
// children would inherit.
BOOL WINAPI swallowControlEvent(DWORD) {
    return TRUE;
}

// Both kinds are Ctrl-C here: Windows has no termination request a console
// program can be sent, and Wine does not deliver Ctrl-Break to a console's
// processes (Ctrl-C it does).
void ChildProcess::Impl::signal(Stop) {
    // One console at a time per process: sending means attaching to the child's.
    static std::mutex attaching;
    std::lock_guard lock(attaching);
    // The static installs the handler once per process, on the first stop.
    static const BOOL swallowing = SetConsoleCtrlHandler(&swallowControlEvent, TRUE);
    (void)swallowing;
    // A process can be attached to one console only, so the test's own is left first.
    FreeConsole();
    if (AttachConsole(processId)) {
        // Group 0 sends the event to every process on the attached console, this one included,
        // which the swallowing handler absorbs.
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        FreeConsole();
    }
}

void ChildProcess::Impl::terminate() {
    // The child's exit code becomes 137, which reap then reads as its status.
    TerminateProcess(process, 137);
}

bool ChildProcess::Impl::reap(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    status = static_cast<int>(code);
    CloseHandle(process);
    process = nullptr;
    running = false;
    return true;
}

#else

void ChildProcess::Impl::start(const std::string& program, const std::vector<std::string>& args) {
    int pipes[3][2];
    for (auto& p : pipes)
        if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The argv pointers refer into all, which lives past the posix_spawn call.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipes[0][0]);
    ::close(pipes[1][1]);
    ::close(pipes[2][1]);
    input = pipes[0][1];
    // On a failed spawn every remaining end is closed and running stays false.
    if (rc != 0) {
        pid = -1;
        ::close(pipes[1][0]);
        ::close(pipes[2][0]);
        closePipe(input);
        return;
    }
    running = true;
    startReader(0, pipes[1][0]);
    startReader(1, pipes[2][0]);
}

void ChildProcess::Impl::signal(Stop how) {
    ::kill(pid, how == Stop::Interrupt ? SIGINT : SIGTERM);
}

void ChildProcess::Impl::terminate() {
    ::kill(pid, SIGKILL);
}

bool ChildProcess::Impl::reap(std::chrono::milliseconds limit) {
    // Polls waitpid without blocking every 5 ms until the child has exited or the limit passes; a
    // waitpid error also returns false.
    const auto until = Clock::now() + limit;
    int raw = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) break;
        if (done < 0 || Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal gets -1, so one killed with SIGKILL reports -1.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    pid = -1;
    running = false;
    return true;
}

#endif

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
    // A failed start leaves the object usable, with started() false.
    impl_->start(program, args);
}

// Input is closed first, a child still running is killed and reaped, and the readers are joined
// last; each ends only when its stream does.
ChildProcess::~ChildProcess() {
    closeInput();
    if (impl_->running) {
        impl_->terminate();
        impl_->reap(std::chrono::minutes(1));
    }
    impl_->joinReaders();
}

bool ChildProcess::started() const {
    return impl_->running || impl_->status != -1;
}

long ChildProcess::processId() const {
#ifdef _WIN32
    return static_cast<long>(impl_->processId);
#else
    return static_cast<long>(impl_->pid);
#endif
}

// The wait also stops at the end of stdout; the second find decides, so a limit or an end without
// the text gives false.
bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] {
        return impl_->streams[0].text.find(text) != std::string::npos || impl_->streams[0].ended;
    }) && impl_->streams[0].text.find(text) != std::string::npos;
}

// Without a newline the whole text so far is returned; a CR before the newline is removed.
std::string ChildProcess::firstLine(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, limit, [&] {
        return impl_->streams[0].text.find('\n') != std::string::npos || impl_->streams[0].ended;
    });
    std::string line = impl_->streams[0].text.substr(0, impl_->streams[0].text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void ChildProcess::closeInput() {
    closePipe(impl_->input);
}

void ChildProcess::stop(Stop how) {
    if (impl_->running) impl_->signal(how);
}

void ChildProcess::kill() {
    if (impl_->running) impl_->terminate();
}

// reap gets the whole limit, and the stream wait uses the deadline set on entry; after a kill the
// status is -1 whatever the exit code was.
int ChildProcess::finish(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    if (impl_->running && !impl_->reap(limit)) {
        impl_->terminate();
        impl_->reap(std::chrono::minutes(1));
        impl_->status = -1;
    }
    {
        // Output still open after the exit: a grandchild holds it; stop waiting at the limit.
        std::unique_lock lock(impl_->mutex);
        impl_->changed.wait_until(lock, until, [&] { return impl_->bothEnded(); });
        // With a stream still open at the deadline the readers are not joined here; the destructor
        // joins them.
        if (!impl_->bothEnded()) return impl_->status;
    }
    impl_->joinReaders();
    return impl_->status;
}

std::string ChildProcess::out() const {
    std::lock_guard lock(impl_->mutex);
    return Impl::plainLines(impl_->streams[0].text);
}

std::string ChildProcess::err() const {
    std::lock_guard lock(impl_->mutex);
    return Impl::plainLines(impl_->streams[1].text);
}

std::string makeTempDirectory(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return {};
    std::random_device seed;
    // The process id mixed into the seed makes concurrent test processes pick different names.
    std::mt19937_64 random(seed() ^ static_cast<unsigned long long>(currentProcessId()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each name is the prefix, a dash and a number below 10^9, such as prefix-123456789.
        const fs::path path = base / (prefix + "-" + std::to_string(random() % 1000000000));
        // An existing name or any other error moves on to the next of up to 100 names; all failing
        // gives an empty string.
        if (fs::create_directory(path, ec)) return path.string();  // false when it existed
    }
    return {};
}

long currentProcessId() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

}  // namespace q4m::test

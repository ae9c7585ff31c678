// The cancel request on Windows: Ctrl-C, Ctrl-Break, and the console window's
// close, the user's logoff and the shutdown, taken by a console control
// handler. The system runs the handler on a thread of its own, so it plays the
// watcher thread's part. After a close, logoff or shutdown the system ends the
// process as soon as the handler returns (or after about 5 s): the handler
// cancels the run and returns only when the flash and the trace are saved.
#include <windows.h>

#include <atomic>

#include "tools/cli/signal_watcher.h"

namespace q4m::cli {

namespace {

// One watcher per process, as there is one console.
std::atomic<SignalWatcher*> current{nullptr};

}  // namespace

BOOL WINAPI SignalWatcher::consoleHandler(DWORD event) {
    SignalWatcher* watcher = current.load();
    if (!watcher) return FALSE;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            watcher->onRequest();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            watcher->onClose();
            return TRUE;
        default:
            return FALSE;
    }
}

SignalWatcher::SignalWatcher() {
    current = this;
    SetConsoleCtrlHandler(&SignalWatcher::consoleHandler, TRUE);
}

SignalWatcher::~SignalWatcher() {
    SetConsoleCtrlHandler(&SignalWatcher::consoleHandler, FALSE);
    current = nullptr;
    finished();                    // a close waiting in the handler lets go
    std::lock_guard lock(mutex_);  // a handler still running finishes first
    onSignal_ = nullptr;
}

void SignalWatcher::onRequest() {
    std::lock_guard lock(mutex_);
    requestLocked();
}

// Never the immediate exit of a second request: the process ends anyway once
// this returns, and what it waits for is the files being whole.
void SignalWatcher::onClose() {
    std::unique_lock lock(mutex_);
    ++count_;
    if (!signalled_) {
        signalled_ = true;
        if (onSignal_) onSignal_();
    }
    finishedChanged_.wait_for(lock, CloseWait, [this] { return finished_; });
}

}  // namespace q4m::cli

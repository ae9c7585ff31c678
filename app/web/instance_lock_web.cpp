// The named locks of the browser page: Web Locks between the tabs of the
// page's origin (web_locks.js), freed by the browser when the tab holding one
// ends, however it ends. The "directory" only scopes the names; a tab's
// number stands for the process in the holder's note.
#include <chrono>
#include <string>
#include <thread>

#include "app/instance_lock.h"
#include "engine/timings.h"

extern "C" {
int q4m_weblock_request(const char* name);
int q4m_weblock_state(int id);
void q4m_weblock_release(int id);
int q4m_weblock_set_note(int id, const char* text);
int q4m_weblock_note(const char* name, char* buffer, int size);
int q4m_weblock_available();
int q4m_weblock_tab();
}

namespace q4m::app {

namespace {

enum State { Asked = 0, Held = 1, HeldElsewhere = 2 };

std::string scopedName(const std::string& directory, std::string_view name) {
    return directory.empty() ? std::string(name) : directory + "/" + std::string(name);
}

}  // namespace

NamedLock::~NamedLock() {
    release();
}

bool NamedLock::held() const {
    return handle_ >= 0;
}

void NamedLock::release() {
    if (handle_ >= 0) q4m_weblock_release(static_cast<int>(handle_));
    handle_ = -1;
}

NamedLock::Result NamedLock::acquire(const std::string& directory, std::string_view name) {
    release();
    const int id = q4m_weblock_request(scopedName(directory, name).c_str());
    // The browser answers on the page's main thread a moment later; a page
    // too busy to answer in time counts as a failure, not as a lock held.
    const auto deadline = std::chrono::steady_clock::now() + engine::WebLockWait;
    for (;;) {
        const int state = q4m_weblock_state(id);
        if (state == Held) {
            handle_ = id;
            return Result::Acquired;
        }
        if (state != Asked || std::chrono::steady_clock::now() >= deadline) {
            q4m_weblock_release(id);
            return state == HeldElsewhere ? Result::AlreadyHeld : Result::Failed;
        }
        std::this_thread::sleep_for(engine::WebLockPoll);
    }
}

bool NamedLock::setNote(std::string_view text) {
    return handle_ >= 0 &&
           q4m_weblock_set_note(static_cast<int>(handle_), std::string(text).c_str()) == 1;
}

std::string NamedLock::note(const std::string& directory, std::string_view name) {
    char buffer[256];
    const int length = q4m_weblock_note(scopedName(directory, name).c_str(), buffer, sizeof buffer);
    return length > 0 && length < static_cast<int>(sizeof buffer)
               ? std::string(buffer, static_cast<std::size_t>(length))
               : std::string();
}

long currentProcessId() {
    return q4m_weblock_tab();
}

// No folder to trust: the browser keeps each origin's locks to itself. Usable
// whenever it offers Web Locks.
bool isUsableLockDirectory(const std::string&) {
    return q4m_weblock_available() == 1;
}

std::string defaultLockDirectory() {
    return {};
}

}  // namespace q4m::app

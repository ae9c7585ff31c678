#include "midi/winmm/winmm_timer.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <atomic>
#include <thread>

namespace q4m::midi {

namespace {

// The timer's calls answer TIMERR_NOERROR or a refusal (TIMERR_NOCANDO, a bad
// id): nothing a caller could tell apart or act on beyond "not done".
MidiResult timerResult(MMRESULT result) {
    return result == TIMERR_NOERROR ? MidiResult(MidiResult::Ok) : MidiResult(MidiResult::Refused);
}

}  // namespace

struct WinMmTimerService::Event {
    TimerCallback callback = nullptr;
    std::uintptr_t user = 0;
    std::atomic<UINT> id{0};
    std::atomic<bool> killed{false};
    std::atomic<int> running{0};
    std::atomic<DWORD> runningThread{0};

    static void CALLBACK trampoline(UINT id, UINT message, DWORD_PTR self, DWORD_PTR, DWORD_PTR) {
        auto* event = reinterpret_cast<Event*>(self);
        // Counted before the check, so a kill that sets killed first either
        // sees this call counted or this call sees killed.
        event->running.fetch_add(1);
        if (!event->killed.load()) {
            event->runningThread = GetCurrentThreadId();
            event->callback(id, message, event->user, 0, 0);
            event->runningThread = 0;
        }
        event->running.fetch_sub(1);
    }
};

WinMmTimerService::WinMmTimerService() = default;

WinMmTimerService::~WinMmTimerService() {
    for (const auto& event : events_)
        if (!event->killed.load()) killEvent(event->id.load());
}

MidiResult WinMmTimerService::getDevCaps(TimerCaps& caps) {
    TIMECAPS native{};
    if (timeGetDevCaps(&native, sizeof native) != MMSYSERR_NOERROR) return MidiResult::Refused;
    caps.periodMin = native.wPeriodMin;
    caps.periodMax = native.wPeriodMax;
    return MidiResult::Ok;
}

MidiResult WinMmTimerService::beginPeriod(std::uint32_t period) {
    return timerResult(timeBeginPeriod(period));
}

MidiResult WinMmTimerService::endPeriod(std::uint32_t period) {
    return timerResult(timeEndPeriod(period));
}

std::uint32_t WinMmTimerService::setEvent(std::uint32_t delay, std::uint32_t resolution,
                                          TimerCallback callback, std::uintptr_t user) {
    if (!callback) return 0;
    auto event = std::make_unique<Event>();
    event->callback = callback;
    event->user = user;
    std::lock_guard lock(mutex_);
    const UINT id = timeSetEvent(delay, resolution, &Event::trampoline,
                                 reinterpret_cast<DWORD_PTR>(event.get()),
                                 TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
    if (id == 0) return 0;
    event->id = id;
    events_.push_back(std::move(event));
    return id;
}

MidiResult WinMmTimerService::killEvent(std::uint32_t timerId) {
    Event* event = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (const auto& candidate : events_)
            if (candidate->id.load() == timerId && !candidate->killed.load())
                event = candidate.get();
    }
    if (!event) return MidiResult::NotOpen;
    event->killed = true;
    const MidiResult result = timerResult(timeKillEvent(timerId));
    // Killed from its own callback: that call is the one still running, and it
    // cannot be waited for here.
    if (event->runningThread.load() == GetCurrentThreadId()) return result;
    while (event->running.load() != 0) std::this_thread::yield();
    return result;
}

}  // namespace q4m::midi

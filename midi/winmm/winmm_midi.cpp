/*
 * Wraps WinMM's MIDI and multimedia-timer calls behind the service's own types. A MidiHeader is
 * handed to WinMM as a MIDIHDR, and result codes pass through as they are, both resting on the
 * static_asserts that pin layout and constants to WinMM's. Each open input gets a heap record
 * whose address WinMM passes back to a static trampoline, which forwards messages to the port's
 * callback; that record is the port's handle and is deleted on a successful close. Output handles
 * are the raw HMIDIOUT with no callback. Each timer event also keeps a record that its trampoline
 * checks and counts, so killEvent can wait out a callback in progress.
 */
#include "midi/winmm/winmm_midi.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <atomic>
#include <cstddef>
#include <thread>

namespace q4m::midi {

// The header is handed to WinMM as its MIDIHDR: same size, same offsets.
static_assert(sizeof(MidiHeader) == sizeof(MIDIHDR));
static_assert(offsetof(MidiHeader, data) == offsetof(MIDIHDR, lpData));
static_assert(offsetof(MidiHeader, bufferLength) == offsetof(MIDIHDR, dwBufferLength));
static_assert(offsetof(MidiHeader, bytesRecorded) == offsetof(MIDIHDR, dwBytesRecorded));
static_assert(offsetof(MidiHeader, user) == offsetof(MIDIHDR, dwUser));
static_assert(offsetof(MidiHeader, flags) == offsetof(MIDIHDR, dwFlags));
// An atomic 32-bit word can stand where WinMM keeps a DWORD only if it has exactly DWORD's size
// and needs no lock, so it carries no hidden state.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(DWORD) &&
              std::atomic<std::uint32_t>::is_always_lock_free);
// The constants the ports use are WinMM's.
static_assert(MhdrDone == MHDR_DONE && MhdrPrepared == MHDR_PREPARED &&
              MhdrInQueue == MHDR_INQUEUE);
static_assert(MimLongData == MIM_LONGDATA && MimLongError == MIM_LONGERROR && MimData == MIM_DATA &&
              MimOpen == MIM_OPEN && MimClose == MIM_CLOSE);
static_assert(MmOk == MMSYSERR_NOERROR && MmError == MMSYSERR_ERROR &&
              MmBadDeviceId == MMSYSERR_BADDEVICEID && MmInvalidHandle == MMSYSERR_INVALHANDLE &&
              MmInvalidParam == MMSYSERR_INVALPARAM && MidiUnprepared == MIDIERR_UNPREPARED &&
              MidiStillPlaying == MIDIERR_STILLPLAYING);

namespace {

// Sound only because of the layout checks above: both views read and write the same memory.
MIDIHDR* native(MidiHeader* header) {
    return reinterpret_cast<MIDIHDR*>(header);
}

// A device index as WinMM takes it: -1 stays -1 (MIDI_MAPPER for output).
UINT deviceId(int index) {
    return static_cast<UINT>(index);
}

}  // namespace

// What the input trampoline needs: the port's callback and instance. The
// port sees this record as its handle.
struct WinMmMidiService::InDevice {
    // Filled only after midiInOpen succeeds; until then the trampoline does not use it.
    HMIDIIN handle = nullptr;
    // Null until inOpen finishes: the trampoline drops every message while it is null.
    MidiInCallback callback = nullptr;
    // Handed back unchanged as the callback's third argument.
    std::uintptr_t instance = 0;

    // WinMM passes the record's address as self; the port is given the record, its handle, rather
    // than the HMIDIHIN.
    static void CALLBACK trampoline(HMIDIIN, UINT message, DWORD_PTR self, DWORD_PTR param1,
                                    DWORD_PTR param2) {
        auto* device = reinterpret_cast<InDevice*>(self);
        // Before midiInOpen returns, MIM_OPEN may come while the record is
        // still being filled: nothing of it is needed then.
        if (message == MIM_OPEN || !device->callback) return;
        // param1 and param2 reach the port exactly as WinMM gave them.
        device->callback(device, message, device->instance, param1, param2);
    }
};

namespace {

// Input handles are InDevice records, so every input call goes through this to reach the HMIDIIN.
WinMmMidiService::InDevice* in(MidiHandle handle) {
    return static_cast<WinMmMidiService::InDevice*>(handle);
}

// Output handles are the HMIDIOUT itself, with no record around it.
HMIDIOUT out(MidiHandle handle) {
    return static_cast<HMIDIOUT>(handle);
}

}  // namespace

WinMmMidiService::WinMmMidiService() = default;
WinMmMidiService::~WinMmMidiService() = default;

int WinMmMidiService::inDeviceCount() {
    return static_cast<int>(midiInGetNumDevs());
}

// On failure the name is left as it was and WinMM's code is returned; szPname may fill its array
// with no terminator, so strnlen bounds the copy.
MmResult WinMmMidiService::inDeviceName(int index, std::string& name) {
    MIDIINCAPSA caps{};
    const MMRESULT result = midiInGetDevCapsA(deviceId(index), &caps, sizeof caps);
    if (result != MMSYSERR_NOERROR) return result;
    name.assign(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    return MmOk;
}

MmResult WinMmMidiService::inOpen(MidiHandle* handle, int index, MidiInCallback callback,
                                  std::uintptr_t instance) {
    // The record's address becomes WinMM's callback data, so it must stay put; unique_ptr frees it
    // if the open fails.
    auto device = std::make_unique<InDevice>();
    HMIDIIN native = nullptr;
    const MMRESULT result =
        midiInOpen(&native, deviceId(index), reinterpret_cast<DWORD_PTR>(&InDevice::trampoline),
                   reinterpret_cast<DWORD_PTR>(device.get()), CALLBACK_FUNCTION);
    // On failure the record is freed and *handle is not written.
    if (result != MMSYSERR_NOERROR) return result;
    device->handle = native;
    // Data comes only after midiInStart, which the port calls after this returns.
    device->instance = instance;
    // A message that reaches the trampoline before this line finds callback null and is dropped.
    device->callback = callback;
    *handle = device.release();
    return MmOk;
}

MmResult WinMmMidiService::inPrepareHeader(MidiHandle handle, MidiHeader* header) {
    // The three header calls pass sizeof(MIDIHDR), which the asserts make equal to
    // sizeof(MidiHeader).
    return midiInPrepareHeader(in(handle)->handle, native(header), sizeof(MIDIHDR));
}

MmResult WinMmMidiService::inUnprepareHeader(MidiHandle handle, MidiHeader* header) {
    return midiInUnprepareHeader(in(handle)->handle, native(header), sizeof(MIDIHDR));
}

MmResult WinMmMidiService::inAddBuffer(MidiHandle handle, MidiHeader* header) {
    return midiInAddBuffer(in(handle)->handle, native(header), sizeof(MIDIHDR));
}

MmResult WinMmMidiService::inStart(MidiHandle handle) {
    return midiInStart(in(handle)->handle);
}

MmResult WinMmMidiService::inStop(MidiHandle handle) {
    return midiInStop(in(handle)->handle);
}

MmResult WinMmMidiService::inReset(MidiHandle handle) {
    return midiInReset(in(handle)->handle);
}

MmResult WinMmMidiService::inClose(MidiHandle handle) {
    // On failure the record is kept, so the handle stays usable for another close.
    const MMRESULT result = midiInClose(in(handle)->handle);
    // Once closed no callback of the device runs: its record can go.
    if (result == MMSYSERR_NOERROR) delete in(handle);
    return result;
}

int WinMmMidiService::outDeviceCount() {
    return static_cast<int>(midiOutGetNumDevs());
}

MmResult WinMmMidiService::outDeviceName(int index, std::string& name) {
    MIDIOUTCAPSA caps{};
    const MMRESULT result = midiOutGetDevCapsA(deviceId(index), &caps, sizeof caps);
    if (result != MMSYSERR_NOERROR) return result;
    name.assign(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    return MmOk;
}

// With CALLBACK_NULL there is no completion notice; *handle is written only on success.
MmResult WinMmMidiService::outOpen(MidiHandle* handle, int index) {
    HMIDIOUT native = nullptr;
    const MMRESULT result = midiOutOpen(&native, deviceId(index), 0, 0, CALLBACK_NULL);
    if (result == MMSYSERR_NOERROR) *handle = native;
    return result;
}

MmResult WinMmMidiService::outClose(MidiHandle handle) {
    return midiOutClose(out(handle));
}

MmResult WinMmMidiService::outPrepareHeader(MidiHandle handle, MidiHeader* header) {
    return midiOutPrepareHeader(out(handle), native(header), sizeof(MIDIHDR));
}

MmResult WinMmMidiService::outUnprepareHeader(MidiHandle handle, MidiHeader* header) {
    return midiOutUnprepareHeader(out(handle), native(header), sizeof(MIDIHDR));
}

MmResult WinMmMidiService::outLongMsg(MidiHandle handle, MidiHeader* header) {
    return midiOutLongMsg(out(handle), native(header), sizeof(MIDIHDR));
}

MmResult WinMmMidiService::outReset(MidiHandle handle) {
    return midiOutReset(out(handle));
}

std::string WinMmMidiService::errorText(MmResult result) {
    // Zeroed first, so if the call fails the result is an empty string; the call's own return is
    // not checked.
    char text[1024] = {};
    midiInGetErrorTextA(result, text, sizeof text);
    return text;
}

// --- timer -----------------------------------------------------------------

struct WinMmTimerService::Event {
    TimerCallback callback = nullptr;
    std::uintptr_t user = 0;
    // WinMM's id for the event, stored after timeSetEvent returns.
    std::atomic<UINT> id{0};
    // Set once, by killEvent; the trampoline checks it before each callback.
    std::atomic<bool> killed{false};
    // How many trampoline calls are in progress.
    std::atomic<int> running{0};
    // The thread running the callback, or 0; lets killEvent see it was called from inside the
    // callback.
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

// Kills every live event, waiting out callbacks in progress; the records themselves go with the
// vector.
WinMmTimerService::~WinMmTimerService() {
    for (const auto& event : events_)
        if (!event->killed.load()) killEvent(event->id.load());
}

MmResult WinMmTimerService::getDevCaps(TimerCaps& caps) {
    TIMECAPS native{};
    const MMRESULT result = timeGetDevCaps(&native, sizeof native);
    // caps is left untouched on failure.
    if (result != MMSYSERR_NOERROR) return result;
    caps.periodMin = native.wPeriodMin;
    caps.periodMax = native.wPeriodMax;
    return MmOk;
}

MmResult WinMmTimerService::beginPeriod(std::uint32_t period) {
    return timeBeginPeriod(period);
}

MmResult WinMmTimerService::endPeriod(std::uint32_t period) {
    return timeEndPeriod(period);
}

std::uint32_t WinMmTimerService::setEvent(std::uint32_t delay, std::uint32_t resolution,
                                          TimerCallback callback, std::uintptr_t user) {
    // A null callback gives 0, the same answer as WinMM's own failure.
    if (!callback) return 0;
    auto event = std::make_unique<Event>();
    event->callback = callback;
    event->user = user;
    // Held across timeSetEvent and the push, so killEvent's search cannot run between them. A tick
    // that comes before id is stored is harmless: the callback gets its id from WinMM's argument.
    std::lock_guard lock(mutex_);
    const UINT id = timeSetEvent(delay, resolution, &Event::trampoline,
                                 reinterpret_cast<DWORD_PTR>(event.get()),
                                 TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
    // On failure the record is freed, never having been stored.
    if (id == 0) return 0;
    event->id = id;
    events_.push_back(std::move(event));
    return id;
}

MmResult WinMmTimerService::killEvent(std::uint32_t timerId) {
    Event* event = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Killed records are skipped, so if WinMM reuses an id only the live event matches.
        for (const auto& candidate : events_)
            if (candidate->id.load() == timerId && !candidate->killed.load())
                event = candidate.get();
    }
    // An unknown or already killed id is refused.
    if (!event) return MmInvalidParam;
    // Set before timeKillEvent so a tick already dispatched skips the callback, or is counted in
    // running and waited for below.
    event->killed = true;
    const MMRESULT result = timeKillEvent(timerId);
    // Killed from its own callback: that call is the one still running, and it
    // cannot be waited for here.
    if (event->runningThread.load() == GetCurrentThreadId()) return result;
    while (event->running.load() != 0) std::this_thread::yield();
    return result;
}

}  // namespace q4m::midi

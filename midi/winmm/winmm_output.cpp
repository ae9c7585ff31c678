/*
 * Opens a WinMM output that signals an auto-reset event for finished headers, and sends each
 * message, one at a time under sendMutex_, from a buffer the output owns. send prepares and queues
 * the header, then waits on the done and cancel events until the done flag shows or the deadline
 * passes. On timeout or cancel it resets the device and waits again, ignoring cancel, to get the
 * header back. If that fails too, the buffer stays with WinMM and every later send returns Stuck.
 * A cancel is permanent: its flag never clears and its manual-reset event stays set.
 */
#include "midi/winmm/winmm_output.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "midi/winmm/winmm_errors.h"

namespace q4m::midi::winmm {

MidiResult WinMmOutput::open(const Driver& driver, int index, std::unique_ptr<MidiOutput>& opened) {
    // done is auto-reset, so each signal wakes one wait; cancelled is manual-reset, so once set it
    // stays signalled for every later wait.
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE cancelled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::unique_ptr<WinMmOutput> output(new (std::nothrow) WinMmOutput(driver, done, cancelled));
    if (!done || !cancelled || !output) {
        if (done) CloseHandle(done);
        if (cancelled) CloseHandle(cancelled);
        return MidiResult::NoMemory;
    }
    HMIDIOUT handle = nullptr;
    const MMRESULT result = driver.outOpen(&handle, deviceId(index),
                                           reinterpret_cast<DWORD_PTR>(done), 0, CALLBACK_EVENT);
    // The unopened output is destroyed with handle_ null, so its destructor closes only the
    // events.
    if (result != MMSYSERR_NOERROR) return resultOf(driver, result);
    output->handle_ = handle;
    opened = std::move(output);
    return MidiResult::Ok;
}

WinMmOutput::~WinMmOutput() {
    // A refused close, such as one with buffers still queued, is met with a reset that returns
    // them, then one more close.
    if (handle_ && driver_.outClose(handle_) != MMSYSERR_NOERROR) {
        driver_.outReset(handle_);
        driver_.outClose(handle_);  // nothing more to try: the handle is given up either way
    }
    CloseHandle(done_);
    CloseHandle(cancelled_);
}

void WinMmOutput::cancel() {
    cancelRequested_ = true;
    SetEvent(cancelled_);
}

bool WinMmOutput::waitDone(const MIDIHDR& header, std::chrono::steady_clock::time_point deadline,
                           bool heedCancel) {
    const HANDLE events[] = {done_, cancelled_};
    // The flag is checked again after every wake, since a wait may end by timeout or by the cancel
    // event.
    while (!(flagsOf(header) & MHDR_DONE)) {
        // Rounded up, so 0.3 ms left waits 1 ms instead of 0 and a busy loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (heedCancel && cancelRequested_)) return false;
        WaitForMultipleObjects(heedCancel ? 2 : 1, events, FALSE,
                               static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1)));
    }
    return true;
}

MidiResult WinMmOutput::send(std::span<const std::uint8_t> message,
                             std::chrono::milliseconds limit) {
    std::lock_guard lock(sendMutex_);
    if (stuck_) return MidiResult::Stuck;
    if (cancelRequested_) return MidiResult::Cut;
    // Empty or longer-than-65536-byte messages are refused before the buffer is touched.
    if (message.empty() || message.size() > MaxMessage) return MidiResult::TooLong;
    // Allocated on the first send and reused by every later one.
    if (!outgoing_) {
        outgoing_.reset(new (std::nothrow) Outgoing);
        if (!outgoing_) return MidiResult::NoMemory;
    }
    std::memcpy(outgoing_->bytes.data(), message.data(), message.size());
    MIDIHDR& header = outgoing_->header;
    // Zeroed so no flags from the last send carry over.
    header = MIDIHDR{};
    header.lpData = reinterpret_cast<LPSTR>(outgoing_->bytes.data());
    header.dwBufferLength = static_cast<DWORD>(message.size());
    MMRESULT result = driver_.outPrepareHeader(handle_, &header, sizeof header);
    if (result != MMSYSERR_NOERROR) return resultOf(driver_, result);
    result = driver_.outLongMsg(handle_, &header, sizeof header);
    if (result != MMSYSERR_NOERROR) {
        driver_.outUnprepareHeader(handle_, &header, sizeof header);
        return resultOf(driver_, result);
    }
    // Bounded wait: a platform that never finishes must not hold the worker
    // and the timer thread for ever. The limit is far above the longest
    // legitimate send.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MidiResult outcome = MidiResult::Ok;
    if (!waitDone(header, deadline, true)) {
        // When both a cancel and the deadline hold, the result is Cut.
        outcome = cancelRequested_ ? MidiResult::Cut : MidiResult::TimedOut;
        // Take the header back before the buffer is reused.
        driver_.outReset(handle_);
        if (!waitDone(header, std::chrono::steady_clock::now() + limit, false)) {
            (void)outgoing_.release();  // still WinMM's: never freed
            stuck_ = true;
            return MidiResult::Stuck;
        }
    }
    // Unprepared only once WinMM has set the done flag.
    driver_.outUnprepareHeader(handle_, &header, sizeof header);
    return outcome;
}

}  // namespace q4m::midi::winmm

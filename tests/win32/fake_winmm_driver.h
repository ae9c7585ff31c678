// A WinMM driver for the MIDI backend's tests (Wine has no MIDI devices).
//
// Its one input device answers as fast as a device can: its next bytes
// arrive at the very moment the input callback prepares the buffer it was
// handed again, i.e. while that buffer is not lent. The driver side is as
// strict as a real one: lent buffers are filled in turn and given back when
// full or at 0xF7, and bytes that find no lent buffer are dropped without a
// word. Callbacks run one at a time on a thread of the driver.
//
// Its one output device finishes each header at once, or, with keep set,
// never, not even after a reset.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "midi/winmm/winmm_driver.h"

namespace q4m::midi::test {

using Bytes = std::vector<std::uint8_t>;

class FakeWinMm {
  public:
    static FakeWinMm& instance() {
        static FakeWinMm fake;
        return fake;
    }
    static const winmm::Driver& driver() {
        static const winmm::Driver table{
            &inGetNumDevs,  &inGetDevCaps,  &inOpen,   &inPrepareHeader,  &inUnprepareHeader,
            &inAddBuffer,   &inStart,       &inStop,   &inReset,          &inClose,
            &outGetNumDevs, &outGetDevCaps, &outOpen,  &outPrepareHeader, &outUnprepareHeader,
            &outLongMsg,    &outReset,      &outClose, &getErrorText,
        };
        return table;
    }

    // The device sends blocks[0] now and each further block when a callback
    // prepares a header again (one block per such call). An empty block stands
    // for the driver breaking off the message in the buffer being filled (it
    // hands that buffer back with MIM_LONGERROR), right after the block before
    // it. Replaces what is left of an earlier script.
    void play(std::vector<Bytes> blocks) {
        std::lock_guard lock(mutex_);
        script_.assign(blocks.begin(), blocks.end());
        startScript_ = true;
        changed_.notify_all();
    }
    // Waits until nothing more happens: the script has run as far as the
    // callbacks let it and every handed-back buffer has been called back.
    bool settle() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return idle(); });
    }
    std::size_t droppedBytes() const {
        std::lock_guard lock(mutex_);
        return droppedBytes_;
    }
    std::size_t unplayedBlocks() const {
        std::lock_guard lock(mutex_);
        return script_.size();
    }
    std::size_t lentBuffers() const {
        std::lock_guard lock(mutex_);
        return lent_.size();
    }
    bool inOpenNow() const {
        std::lock_guard lock(mutex_);
        return inOpen_;
    }
    void setKeep(bool keep) {
        std::lock_guard lock(mutex_);
        keep_ = keep;
    }
    std::vector<Bytes> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    using InCallback = void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

    bool idle() const { return done_.empty() && !inCallback_ && (!startScript_ || !started_); }
    HMIDIIN inHandle() { return reinterpret_cast<HMIDIIN>(this); }

    static void giveBack(MIDIHDR* header) {
        __atomic_store_n(&header->dwFlags, (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE,
                         __ATOMIC_RELEASE);
    }

    void receive(const Bytes& bytes) {
        for (const std::uint8_t byte : bytes) {
            if (!started_ || lent_.empty()) {
                ++droppedBytes_;
                continue;
            }
            MIDIHDR* header = lent_.front();
            header->lpData[header->dwBytesRecorded++] = static_cast<char>(byte);
            if (byte == 0xF7 || header->dwBytesRecorded == header->dwBufferLength) {
                lent_.pop_front();
                giveBack(header);
                done_.push_back({header, MIM_LONGDATA});
            }
        }
    }

    void playNext() {
        if (script_.empty()) return;
        const Bytes block = std::move(script_.front());
        script_.pop_front();
        receive(block);
        for (; !script_.empty() && script_.front().empty(); script_.pop_front()) {
            if (lent_.empty()) continue;
            MIDIHDR* header = lent_.front();
            lent_.pop_front();
            giveBack(header);
            done_.push_back({header, MIM_LONGERROR});
        }
    }

    // Calls back with each handed-back buffer, in order, one at a time.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock,
                          [&] { return closing_ || !done_.empty() || (startScript_ && started_); });
            if (closing_) return;
            if (startScript_ && started_) playNext();
            startScript_ = false;
            while (!done_.empty()) {
                const auto [header, message] = done_.front();
                done_.pop_front();
                inCallback_ = true;
                lock.unlock();
                reinterpret_cast<InCallback>(callback_)(inHandle(), message, instance_,
                                                        reinterpret_cast<DWORD_PTR>(header), 0);
                lock.lock();
                inCallback_ = false;
            }
            changed_.notify_all();
        }
    }

    void stopWorker() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            changed_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }

    static UINT WINAPI inGetNumDevs() { return 1; }
    static MMRESULT WINAPI inGetDevCaps(UINT_PTR id, LPMIDIINCAPSA caps, UINT) {
        if (id != 0) return MMSYSERR_BADDEVICEID;
        std::strcpy(caps->szPname, "Impatient");
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI inOpen(LPHMIDIIN handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                                  DWORD) {
        FakeWinMm& f = FakeWinMm::instance();
        std::lock_guard lock(f.mutex_);
        if (id != 0) return MMSYSERR_BADDEVICEID;
        if (f.inOpen_) return MMSYSERR_ALLOCATED;
        f.inOpen_ = true;
        f.closing_ = false;
        f.callback_ = callback;
        f.instance_ = instance;
        f.worker_ = std::thread([&f] { f.run(); });
        *handle = f.inHandle();
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI inPrepareHeader(HMIDIIN, LPMIDIHDR header, UINT) {
        FakeWinMm& f = FakeWinMm::instance();
        std::lock_guard lock(f.mutex_);
        header->dwFlags |= MHDR_PREPARED;
        // The device answers right now, while this header is still the host's.
        if (f.inCallback_ && std::this_thread::get_id() == f.worker_.get_id()) f.playNext();
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI inUnprepareHeader(HMIDIIN, LPMIDIHDR header, UINT) {
        std::lock_guard lock(FakeWinMm::instance().mutex_);
        if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
        header->dwFlags &= ~MHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI inAddBuffer(HMIDIIN, LPMIDIHDR header, UINT) {
        FakeWinMm& f = FakeWinMm::instance();
        std::lock_guard lock(f.mutex_);
        if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
        if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
        header->dwBytesRecorded = 0;
        header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
        f.lent_.push_back(header);
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI inStart(HMIDIIN) {
        FakeWinMm& f = FakeWinMm::instance();
        std::lock_guard lock(f.mutex_);
        f.started_ = true;
        f.changed_.notify_all();
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI inStop(HMIDIIN) {
        FakeWinMm& f = FakeWinMm::instance();
        std::lock_guard lock(f.mutex_);
        f.started_ = false;
        return MMSYSERR_NOERROR;
    }
    // Hands every lent buffer back empty and returns once all are called back.
    static MMRESULT WINAPI inReset(HMIDIIN) {
        FakeWinMm& f = FakeWinMm::instance();
        std::unique_lock lock(f.mutex_);
        f.started_ = false;
        for (MIDIHDR* header : f.lent_) {
            header->dwBytesRecorded = 0;
            giveBack(header);
            f.done_.push_back({header, MIM_LONGDATA});
        }
        f.lent_.clear();
        f.changed_.notify_all();
        if (std::this_thread::get_id() != f.worker_.get_id())
            f.changed_.wait(lock, [&] { return f.done_.empty() && !f.inCallback_; });
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI inClose(HMIDIIN) {
        FakeWinMm& f = FakeWinMm::instance();
        {
            std::lock_guard lock(f.mutex_);
            if (!f.lent_.empty()) return MIDIERR_STILLPLAYING;
        }
        f.stopWorker();
        std::lock_guard lock(f.mutex_);
        f.inOpen_ = false;
        return MMSYSERR_NOERROR;
    }

    static UINT WINAPI outGetNumDevs() { return 1; }
    static MMRESULT WINAPI outGetDevCaps(UINT_PTR id, LPMIDIOUTCAPSA caps, UINT) {
        if (id != 0) return MMSYSERR_BADDEVICEID;
        std::strcpy(caps->szPname, "Keeper");
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI outOpen(LPHMIDIOUT handle, UINT id, DWORD_PTR event, DWORD_PTR, DWORD) {
        FakeWinMm& f = FakeWinMm::instance();
        if (id != 0) return MMSYSERR_BADDEVICEID;
        f.outEvent_ = reinterpret_cast<HANDLE>(event);
        *handle = reinterpret_cast<HMIDIOUT>(&f);
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI outPrepareHeader(HMIDIOUT, LPMIDIHDR header, UINT) {
        header->dwFlags |= MHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI outUnprepareHeader(HMIDIOUT, LPMIDIHDR header, UINT) {
        if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
        header->dwFlags &= ~MHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI outLongMsg(HMIDIOUT, LPMIDIHDR header, UINT) {
        FakeWinMm& f = FakeWinMm::instance();
        std::lock_guard lock(f.mutex_);
        header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
        if (f.keep_) return MMSYSERR_NOERROR;
        const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
        f.sent_.emplace_back(data, data + header->dwBufferLength);
        giveBack(header);
        SetEvent(f.outEvent_);
        return MMSYSERR_NOERROR;
    }
    static MMRESULT WINAPI outReset(HMIDIOUT) { return MMSYSERR_NOERROR; }  // keeps what it keeps
    static MMRESULT WINAPI outClose(HMIDIOUT) { return MMSYSERR_NOERROR; }
    static MMRESULT WINAPI getErrorText(MMRESULT result, LPSTR text, UINT size) {
        std::snprintf(text, size, "fake error %u", static_cast<unsigned>(result));
        return MMSYSERR_NOERROR;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
    DWORD_PTR callback_ = 0;
    DWORD_PTR instance_ = 0;
    bool inOpen_ = false;
    bool started_ = false;
    bool closing_ = false;
    bool inCallback_ = false;
    bool startScript_ = false;
    std::deque<MIDIHDR*> lent_;
    std::deque<std::pair<MIDIHDR*, UINT>> done_;  // handed back, not yet called back
    std::deque<Bytes> script_;
    std::size_t droppedBytes_ = 0;
    HANDLE outEvent_ = nullptr;
    bool keep_ = false;
    std::vector<Bytes> sent_;
};

}  // namespace q4m::midi::test

// A MIDI service whose one input device answers as fast as a device can: its
// next bytes arrive at the very moment the input callback prepares the
// buffer it was handed again, i.e. while that buffer is not lent. The driver
// side is as strict as a real one: lent buffers are filled in turn and given
// back when full or at 0xF7, and bytes that find no lent buffer are dropped
// without a word. Callbacks run one at a time on a thread of the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "midi/platform.h"
#include "tests/midi/midi_test_support.h"

namespace q4m::midi::test {

class ImpatientDeviceService : public MidiService {
  public:
    ~ImpatientDeviceService() override { stopWorker(); }

    // The device sends blocks[0] now and each further block when a callback
    // prepares a header again (one block per such call). An empty block stands
    // for the driver breaking off the message in the buffer being filled (it
    // hands that buffer back with MimLongError), right after the block before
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
    bool open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

    int inDeviceCount() override { return 1; }
    MmResult inDeviceName(int index, std::string& name) override {
        if (index != 0) return MmBadDeviceId;
        name = "Impatient";
        return MmOk;
    }
    MmResult inOpen(MidiHandle* handle, int index, MidiInCallback callback,
                    std::uintptr_t instance) override {
        std::lock_guard lock(mutex_);
        if (index != 0) return MmBadDeviceId;
        if (open_) return MmAllocated;
        open_ = true;
        closing_ = false;
        callback_ = callback;
        instance_ = instance;
        worker_ = std::thread([this] { run(); });
        *handle = this;
        return MmOk;
    }
    MmResult inPrepareHeader(MidiHandle, MidiHeader* header) override {
        std::lock_guard lock(mutex_);
        header->flags.fetch_or(MhdrPrepared);
        // The device answers right now, while this header is still the host's.
        if (inCallback_ && std::this_thread::get_id() == worker_.get_id()) playNext();
        return MmOk;
    }
    MmResult inUnprepareHeader(MidiHandle, MidiHeader* header) override {
        std::lock_guard lock(mutex_);
        if (header->flags.load() & MhdrInQueue) return MidiStillPlaying;
        header->flags.fetch_and(~MhdrPrepared);
        return MmOk;
    }
    MmResult inAddBuffer(MidiHandle, MidiHeader* header) override {
        std::lock_guard lock(mutex_);
        if (!(header->flags.load() & MhdrPrepared)) return MidiUnprepared;
        if (header->flags.load() & MhdrInQueue) return MidiStillPlaying;
        header->bytesRecorded = 0;
        header->flags.store((header->flags.load() & ~MhdrDone) | MhdrInQueue);
        lent_.push_back(header);
        return MmOk;
    }
    MmResult inStart(MidiHandle) override {
        std::lock_guard lock(mutex_);
        started_ = true;
        changed_.notify_all();
        return MmOk;
    }
    MmResult inStop(MidiHandle) override {
        std::lock_guard lock(mutex_);
        started_ = false;
        return MmOk;
    }
    // Hands every lent buffer back empty and returns once all are called back.
    MmResult inReset(MidiHandle) override {
        std::unique_lock lock(mutex_);
        started_ = false;
        for (MidiHeader* header : lent_) {
            header->bytesRecorded = 0;
            giveBack(header);
            done_.push_back({header, MimLongData});
        }
        lent_.clear();
        changed_.notify_all();
        if (std::this_thread::get_id() != worker_.get_id())
            changed_.wait(lock, [&] { return done_.empty() && !inCallback_; });
        return MmOk;
    }
    MmResult inClose(MidiHandle) override {
        {
            std::lock_guard lock(mutex_);
            if (!lent_.empty()) return MidiStillPlaying;
        }
        stopWorker();
        std::lock_guard lock(mutex_);
        open_ = false;
        return MmOk;
    }

    int outDeviceCount() override { return 0; }
    MmResult outDeviceName(int, std::string&) override { return MmBadDeviceId; }
    MmResult outOpen(MidiHandle*, int) override { return MmBadDeviceId; }
    MmResult outClose(MidiHandle) override { return MmInvalidHandle; }
    MmResult outPrepareHeader(MidiHandle, MidiHeader*) override { return MmInvalidHandle; }
    MmResult outUnprepareHeader(MidiHandle, MidiHeader*) override { return MmInvalidHandle; }
    MmResult outLongMsg(MidiHandle, MidiHeader*) override { return MmInvalidHandle; }
    MmResult outReset(MidiHandle) override { return MmInvalidHandle; }
    std::string errorText(MmResult) override { return "refused"; }

  private:
    bool idle() const { return done_.empty() && !inCallback_ && (!startScript_ || !started_); }

    static void giveBack(MidiHeader* header) {
        const std::uint32_t flags = header->flags.load(std::memory_order_relaxed);
        header->flags.store((flags & ~MhdrInQueue) | MhdrDone, std::memory_order_release);
    }

    // The driver's side: bytes go into the lent buffers in turn.
    void receive(const Bytes& bytes) {
        for (const std::uint8_t byte : bytes) {
            if (!started_ || lent_.empty()) {
                ++droppedBytes_;
                continue;
            }
            MidiHeader* header = lent_.front();
            header->data[header->bytesRecorded++] = byte;
            if (byte == 0xF7 || header->bytesRecorded == header->bufferLength) {
                lent_.pop_front();
                giveBack(header);
                done_.push_back({header, MimLongData});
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
            MidiHeader* header = lent_.front();
            lent_.pop_front();
            giveBack(header);
            done_.push_back({header, MimLongError});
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
                callback_(this, message, instance_, reinterpret_cast<std::uintptr_t>(header), 0);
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

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
    MidiInCallback callback_ = nullptr;
    std::uintptr_t instance_ = 0;
    bool open_ = false;
    bool started_ = false;
    bool closing_ = false;
    bool inCallback_ = false;
    bool startScript_ = false;
    std::deque<MidiHeader*> lent_;
    std::deque<std::pair<MidiHeader*, std::uint32_t>> done_;  // handed back, not yet called back
    std::deque<Bytes> script_;
    std::size_t droppedBytes_ = 0;
};

}  // namespace q4m::midi::test

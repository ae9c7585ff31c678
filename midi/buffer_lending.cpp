/*
 * Implements the platform's side of buffer lending for services that do it themselves. A header
 * moves from prepared to held (MhdrInQueue) when added, and back to done (MhdrDone, with MhdrError
 * if its bytes were not passed on) when given back. InputLending queues the host's receive buffers
 * and returns them through the host's callback, dropping the lock for each call; a reset asked
 * from another thread waits for the device's thread to answer it. OutputLending hands queued
 * messages to the device's thread one at a time and uses a reset counter to tell whether the
 * message being sent was taken away meanwhile.
 */
#include "midi/buffer_lending.h"

namespace q4m::midi {

namespace {

bool held(const MidiHeader* header) {
    // The acquire load pairs with the release in giveBack, so a caller that sees the flag cleared
    // also sees the service's writes.
    return (header->flags.load(std::memory_order_acquire) & MhdrInQueue) != 0;
}

// Takes the header and queues it where the device's thread will look.
MmResult lend(MidiHeader* header, std::deque<MidiHeader*>& queue,
              std::condition_variable& changed) {
    // takeHeader refuses a header that is unprepared or already held, so a header is never in a
    // queue twice.
    const MmResult result = takeHeader(header);
    if (result != MmOk) return result;
    queue.push_back(header);
    changed.notify_all();
    return MmOk;
}

}  // namespace

MmResult prepareHeader(MidiHeader* header) {
    // A header that is already prepared is accepted again: fetch_or leaves the flags unchanged.
    if (!header || !header->data || header->bufferLength == 0) return MmInvalidParam;
    header->flags.fetch_or(MhdrPrepared);
    return MmOk;
}

MmResult unprepareHeader(MidiHeader* header) {
    if (!header) return MmInvalidParam;
    // A lent header cannot be unprepared until it has been given back.
    if (held(header)) return MidiStillPlaying;
    header->flags.fetch_and(~MhdrPrepared);
    return MmOk;
}

MmResult takeHeader(MidiHeader* header) {
    if (!header) return MmInvalidParam;
    if (!(header->flags.load() & MhdrPrepared)) return MidiUnprepared;
    if (held(header)) return MidiStillPlaying;
    header->bytesRecorded = 0;
    // Keeps MhdrPrepared and clears what the last round left; for example, Prepared|Done|Error
    // becomes Prepared|InQueue.
    header->flags.store((header->flags.load() & ~(MhdrDone | MhdrError)) | MhdrInQueue);
    return MmOk;
}

void giveBack(MidiHeader* header, std::uint32_t extra) {
    std::uint32_t flags = header->flags.load(std::memory_order_relaxed);
    // The loop retries with the reloaded flags, so a bit set concurrently is not lost; for
    // example, Prepared|InQueue with extra MhdrError becomes Prepared|Done|Error.
    while (!header->flags.compare_exchange_weak(flags, (flags & ~MhdrInQueue) | MhdrDone | extra,
                                                std::memory_order_release,
                                                std::memory_order_relaxed)) {
    }
}

// ---- Input ------------------------------------------------------------------

MmResult InputLending::add(MidiHeader* header) {
    return lend(header, buffers_, changed_);
}

void InputLending::forgetPartial() {
    if (!buffers_.empty()) buffers_.front()->bytesRecorded = 0;
}

void InputLending::returnFront(std::unique_lock<std::mutex>& lock) {
    MidiHeader* buffer = buffers_.front();
    buffers_.pop_front();
    // The header is marked done before the callback runs, so the host already sees it as returned.
    giveBack(buffer);
    call(lock, MimLongData, reinterpret_cast<std::uintptr_t>(buffer));
}

void InputLending::call(std::unique_lock<std::mutex>& lock, std::uint32_t message,
                        std::uintptr_t param1) {
    // Set while the lock is let go, so the service can tell that a call comes from inside the
    // callback.
    inCallback_ = true;
    lock.unlock();
    callback_(handle_, message, instance_, param1, 0);
    lock.lock();
    inCallback_ = false;
    changed_.notify_all();
}

// All are marked done before the first callback, so that a callback which
// closes the device finds nothing of the host's still lent.
void InputLending::returnAllEmpty(std::unique_lock<std::mutex>& lock) {
    std::deque<MidiHeader*> returned;
    // Swapping empties buffers_ first, so a buffer added from inside one of the callbacks is not
    // returned in this round.
    returned.swap(buffers_);
    for (MidiHeader* buffer : returned) {
        buffer->bytesRecorded = 0;
        giveBack(buffer);
    }
    for (MidiHeader* buffer : returned)
        call(lock, MimLongData, reinterpret_cast<std::uintptr_t>(buffer));
}

void InputLending::reset(std::unique_lock<std::mutex>& lock, bool onDeviceThread,
                         const std::function<void()>& wakeDeviceThread) {
    if (onDeviceThread) {
        returnAllEmpty(lock);
        return;
    }
    // Each request takes a number; if requests 1 and 2 come before one answer, that answer sets
    // resetsDone_ to 2 and both waiters return.
    const std::uint64_t ticket = ++resetsAsked_;
    wakeDeviceThread();
    // closing_ also ends the wait, because a closing device's thread may never answer.
    changed_.wait(lock, [&] { return resetsDone_ >= ticket || closing_; });
}

void InputLending::answerReset(std::unique_lock<std::mutex>& lock) {
    returnAllEmpty(lock);
    // Catching up to resetsAsked_, rather than adding one, lets a single answer cover every
    // request made before it.
    resetsDone_ = resetsAsked_;
    changed_.notify_all();
}

void InputLending::close(bool byHost) {
    closing_ = true;
    closedByHost_ = byHost;
    changed_.notify_all();
}

void InputLending::announceClose(std::unique_lock<std::mutex>& lock) {
    if (closedByHost_) call(lock, MimClose);
}

// ---- Output -----------------------------------------------------------------

MmResult OutputLending::add(MidiHeader* header) {
    return lend(header, queue_, changed_);
}

MidiHeader* OutputLending::next(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return closing_.load() || !queue_.empty(); });
    if (closing_) return nullptr;
    // Recording resets_ lets abandoned() notice an abandonAll that happens while the bytes are
    // sent.
    ticket_ = resets_.load();
    sending_ = true;
    return queue_.front();
}

void OutputLending::finish(MidiHeader* header, bool sent) {
    sending_ = false;
    // An abandoned message has already left the queue through abandonAll, and the front may now be
    // another message, so nothing is popped.
    if (!abandoned()) {
        queue_.pop_front();
        giveBack(header, sent ? 0 : MhdrError);
    }
    changed_.notify_all();
}

std::deque<MidiHeader*> OutputLending::abandonAll() {
    // Bumping resets_ makes the message now being sent read as abandoned.
    ++resets_;
    std::deque<MidiHeader*> abandoned;
    abandoned.swap(queue_);
    changed_.notify_all();
    return abandoned;
}

void OutputLending::waitUntilIdle(std::unique_lock<std::mutex>& lock) {
    // sending_ is cleared by finish, so after this the device's thread no longer reads an
    // abandoned header.
    changed_.wait(lock, [&] { return !sending_; });
}

void OutputLending::close() {
    closing_ = true;
    changed_.notify_all();
}

}  // namespace q4m::midi

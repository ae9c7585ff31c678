// Reply accounting: which request each device reply answers, and whether the
// host can still be sure of the confirmations it has taken.
//
// Replies carry no request id, but the device answers in order, one reply per
// request. The ledger lists what the host is still owed, oldest first:
// statuses (begin, erase, block, end) and fences (the 4-byte boot-stamp read,
// the one read every device of the family answers). A status answers the
// oldest status owed before the first fence; a ReadReply answers the oldest
// fence, and every status still owed before that fence was lost. Fences are
// told apart by order alone: should one lose its answer, the next answer is
// taken for it, which only makes the host conclude less than it could.
//
// A reply with nothing owed for it (a duplicate, an echo, a status repeated)
// means the host has lost step: some confirmation taken since the last proof
// may have been another request's. A fence answer proves the count when
// nothing was extra since the last proof, or when every status since then was
// 0 and none went missing (then every request got its 0, whichever reply was
// taken for which). Worker thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "engine/clock.h"
#include "engine/reply_slot.h"

namespace q4m::engine {

class Ledger {
  public:
    enum class Match {
        Status,         // answers the status request `tag`
        FenceAnswered,  // answers the fence `tag`; everything sent before it is answered
        FenceRefused,   // an error status where a fence's answer was due
        Extra,          // nothing was owed for it: lost step
        Ignored,        // not an answer to anything the ledger counts
    };
    using TimePoint = Clock::time_point;
    // What a status request is about: requests with the same subject carry
    // the same bytes (a block and its re-sends), so a status for any of them
    // settles them all.
    using Subject = std::uint64_t;
    struct Result {
        Match match = Match::Ignored;
        std::uint64_t tag = 0;
        Subject subject = 0;  // Status
        std::int32_t status = 0;
        bool proof = false;  // FenceAnswered: the count since the last proof is proven
    };

    // A new run: the statuses of an earlier run's requests are owed no more
    // (they were given up), but its fences stay listed, so that a late answer
    // to one of them is never taken for this run's. Reads given up go: a
    // device that never answered them must not keep this run's first answer;
    // the boot-stamp check takes only a 4-byte read as the stamp.
    void beginRun();

    std::uint64_t oweStatus(Subject subject);  // a request answered by a status was just sent
    std::uint64_t oweFence(TimePoint now);     // a fence was just sent, at now

    Result account(const Reply& reply);

    bool owes(std::uint64_t tag) const;
    bool owesSubject(Subject subject) const;
    bool fenceOutstanding() const;
    // The tag of the newest fence still owed, 0 when none.
    std::uint64_t newestFence() const;
    bool owesStatus() const;
    // Statuses are owed for requests of another subject.
    bool owesOtherThan(Subject subject) const;
    // A fence still owed that was sent after the last status request: its
    // answer will prove that the device has answered everything; 0 when none.
    std::uint64_t fenceAfterLastStatus() const;
    // Fences sent before cutoff and still unanswered lost their answers.
    void expireFences(TimePoint cutoff);
    // The host gives up waiting for the read `tag`. It stays listed, so that
    // a late answer lands on it (answering nothing) rather than on a later
    // read, but statuses pass it by: a request sent after it is answered as
    // if it were not there. It goes as fences expire, or with the run.
    void retire(std::uint64_t tag);

    // A request went unanswered within its limit: until a proof, a reply
    // taken may be a late one, so the all-zero rule no longer applies.
    void timedOut() { window_.timeouts = true; }
    // A reply was lost inside the reply slot (its queue overflowed).
    void markLost() {
        window_.extra = true;
        window_.timeouts = true;
    }

    // True once a fence sent after the last status request was answered with
    // the count proven: the device has answered everything sent so far.
    bool caughtUp() const { return caughtUp_; }

    // True when a reply arrived that nothing was owed for since the last proof.
    bool lostStep() const { return window_.extra; }
    // Starts a new proof window without a proof (after the host has given up
    // on the confirmations of the old one and sends them again).
    void restartWindow() { window_ = {}; }

    // What the fence answers since the last call concluded: None when no fence
    // was answered, Proven when the last one proved the count, Unproven when
    // one could not (the confirmations since the proof before must be redone).
    enum class Verdict { None, Proven, Unproven };
    Verdict takeVerdict();

  private:
    enum class Kind : std::uint8_t { Status, Fence, Retired };
    struct Owed {
        Kind kind;
        std::uint64_t tag;
        Subject subject;   // Status
        TimePoint sentAt;  // Fence
    };
    // What happened since the last proof.
    struct Window {
        bool extra = false;     // a reply nothing was owed for
        bool nonZero = false;   // a status other than 0
        bool timeouts = false;  // a request went unanswered within its limit
    };

    Result fenceAnswered(std::deque<Owed>::iterator fence);

    std::deque<Owed> owed_;
    std::uint64_t nextTag_ = 0;
    std::uint64_t lastStatusTag_ = 0;
    Window window_;
    Verdict verdict_ = Verdict::None;
    bool caughtUp_ = false;
};

}  // namespace q4m::engine

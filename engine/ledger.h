// Reply accounting: which request each device reply answers.
//
// Replies carry no request id. What the host may rely on, and what not:
//  - A device answers its statuses in the order of the requests, and its reads
//    in the order of the reads. It may answer a read ahead of statuses still
//    queued behind its flash, so the two kinds are counted apart: a status
//    answers the oldest status owed, a ReadReply the oldest read owed, and an
//    answer of one kind never tells anything of the other. In particular a
//    read's answer never proves that an earlier status was lost, nor that the
//    device has finished what came before it.
//  - Requests of one subject carry the same bytes (a block and its re-sends,
//    a read asked again): an answer to any of them serves for the subject.
//  - A request still owed when its give-up time has passed lost its answer
//    (or never reached the device). A status given up is gone; a reply that
//    comes for it later finds nothing owed. A read given up stays listed for
//    a while longer (retired), so that a late answer lands on it rather than
//    on a later read of other data.
//  - A reply with nothing owed for it (a duplicate, an echo, a status repeated,
//    one later than its give-up) means the host has lost step: since then a
//    confirmation may have been another request's. No count can prove the
//    flash right (a block lost on its way in and a duplicated status balance
//    each other); only reading the flash can, which the flash plan does
//    before it ends the update.
// Worker thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "engine/clock.h"
#include "engine/reply_slot.h"

namespace q4m::engine {

// What a request is about, for the ledger: requests of one subject carry the
// same bytes. Every subject of the update run, in one place.
namespace subject {
using Subject = std::uint64_t;
// A block of a write row, by its offset in the image; a row's erase.
constexpr Subject write(std::size_t row, std::uint32_t offset) {
    return (static_cast<Subject>(row) << 32) | offset;
}
constexpr Subject erase(std::size_t row) {
    return (static_cast<Subject>(row) << 32) | 0xFFFFFFFFu;
}
// A read of the flash, by where and how much (20-bit address, 14-bit length).
constexpr Subject read(std::uint32_t address, std::uint32_t length) {
    return (Subject{1} << 62) | (Subject{address} << 16) | length;
}
constexpr Subject Begin = ~Subject{0} - 1;
constexpr Subject End = ~Subject{0} - 2;
constexpr Subject BootStamp = ~Subject{0} - 3;
// No request's: waiting until nothing is owed for any other means until
// nothing is owed at all.
constexpr Subject None = ~Subject{0} - 4;
}  // namespace subject

class Ledger {
  public:
    enum class Match {
        Status,        // answers a status request of `subject`
        ReadAnswered,  // answers a read of `subject`
        ReadRefused,   // an error status where a read's answer was due
        Extra,         // nothing was owed for it: lost step
        Ignored,       // not an answer to anything the ledger counts
    };
    using TimePoint = Clock::time_point;
    using Subject = subject::Subject;
    struct Result {
        Match match = Match::Ignored;
        Subject subject = 0;
        std::int32_t status = 0;
    };

    // A new run: statuses of an earlier run's requests are owed no more (they
    // were given up), but its reads stay listed as given up, so that a late
    // answer to one of them is never taken for this run's.
    void beginRun();

    // A request answered by a status was just sent; it is given up at giveUpAt.
    void oweStatus(Subject subject, TimePoint giveUpAt);
    // A read was just sent: given up at giveUpAt, forgotten at forgetAt.
    void oweRead(Subject subject, TimePoint giveUpAt, TimePoint forgetAt);

    Result account(const Reply& reply);

    // Gives up what is past its time.
    void giveUp(TimePoint now);
    // The earliest give-up time of what is still owed.
    std::optional<TimePoint> nextGiveUp() const;

    bool owes(Subject subject) const;
    // Something is owed for another subject: its answer could not be told
    // from one of `subject`.
    bool owesOtherThan(Subject subject) const;

    // A reply came that nothing was owed for, or replies were lost inside the
    // reply slot, since clearDoubt(): until the device has been heard out, a
    // reply may be taken for the wrong request.
    bool inDoubt() const { return doubt_; }
    void markLost() { doubt_ = true; }
    // A status was given up since the device was last heard out: its answer
    // may yet come, and must not be taken for the EndUpdateRequest's.
    bool gaveUpStatus() const { return gaveUpStatus_; }
    // The device has been heard out: nothing is on its way any more.
    void clearDoubt() { doubt_ = gaveUpStatus_ = false; }

  private:
    enum class Kind : std::uint8_t { Status, Read, Retired };
    struct Owed {
        Kind kind;
        Subject subject;
        TimePoint giveUpAt;
        TimePoint forgetAt;  // reads
    };

    // An earlier run's reads: they answer nothing of this run.
    static constexpr Subject EarlierRun = ~Subject{0};

    std::deque<Owed> owed_;
    bool doubt_ = false;
    bool gaveUpStatus_ = false;
};

}  // namespace q4m::engine

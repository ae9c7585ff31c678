// The worker's one way of waiting for device replies.
//
// Every reply the worker takes goes through the ledger first, in arrival
// order, whichever wait takes it: nothing is dropped unseen, so a reply the
// host was not owed is always noticed.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "engine/engine.h"

namespace q4m::engine {

enum class Outcome { Stopped, NoReply, Cancelled };

// One reply as a wait sees it: the reply and what the ledger made of it.
struct Event {
    const Reply& reply;
    const Ledger::Result& result;
};

// Takes the next reply that has arrived, if any, and accounts it.
template <typename OnEvent>
bool takeOne(Engine& engine, OnEvent&& onEvent, bool* stop) {
    if (engine.reply.takeOverflow()) engine.ledger.markLost();
    auto reply = engine.reply.take();
    if (!reply) return false;
    const Ledger::Result result = engine.ledger.account(*reply);
    *stop = onEvent(Event{*reply, result});
    return true;
}

// Accounts every reply that has arrived so far (before a request is sent),
// showing each to onEvent.
template <typename OnEvent>
void absorb(Engine& engine, OnEvent&& onEvent) {
    bool stop = false;
    while (takeOne(
        engine,
        [&](const Event& e) {
            onEvent(e);
            return false;
        },
        &stop)) {
    }
    if (engine.reply.takeOverflow()) engine.ledger.markLost();
}

inline void absorb(Engine& engine) {
    absorb(engine, [](const Event&) {});
}

// Waits up to limit, taking replies in order, until onEvent(Event) returns
// true. With extendOnReply, every reply that arrives starts the limit anew
// (a device working through a queue of requests is not a silent one), a
// bounded number of times. A cancel is sticky and also signals the event, so
// it is checked at every wake: a closing run must end without touching the window.
template <typename OnEvent>
Outcome awaitEvents(Engine& engine, Ms limit, OnEvent&& onEvent, bool extendOnReply = false) {
    constexpr int MaxExtensions = 2 * static_cast<int>(ReplySlot::MaxPending);
    int extensions = 0;
    Clock& clock = engine.clock;
    auto deadline = clock.now() + limit;
    for (;;) {
        if (engine.reply.cancelled()) return Outcome::Cancelled;
        // A reply that came with the limit still counts: the queue is read
        // once more after the last wait.
        bool stop = false;
        while (takeOne(engine, onEvent, &stop)) {
            if (stop) return Outcome::Stopped;
            if (extendOnReply && extensions < MaxExtensions) {
                ++extensions;
                deadline = clock.now() + limit;
            }
        }
        if (engine.reply.cancelled()) return Outcome::Cancelled;
        if (clock.now() >= deadline) return Outcome::NoReply;
        engine.reply.wait(deadline);
    }
}

// Records the request of `about` just sent as owed a status, and waits up
// to limit for that status; empty when none came. *outcome says how the wait
// ended (Cancelled: the run ends silently).
inline std::optional<std::int32_t> awaitStatusOf(Engine& engine, Ledger::Subject about, Ms limit,
                                                 Outcome* outcome) {
    const auto now = engine.clock.now();
    engine.ledger.oweStatus(about, now + std::max(limit, engine.timings.statusGiveUp));
    std::optional<std::int32_t> status;
    *outcome = awaitEvents(engine, limit, [&](const Event& e) {
        if (e.result.match == Ledger::Match::Status && e.result.subject == about)
            status = e.result.status;
        return status.has_value();
    });
    return status;
}

// Waits until nothing is owed for any subject but `keep` (each answered, or
// given up at its time), showing every reply to onEvent.
template <typename OnEvent>
Outcome awaitOthers(Engine& engine, Ledger::Subject keep, OnEvent&& onEvent) {
    Ledger& ledger = engine.ledger;
    for (;;) {
        const auto now = engine.clock.now();
        ledger.giveUp(now);
        if (!ledger.owesOtherThan(keep)) return Outcome::Stopped;
        const Ms limit = std::max(Ms(0), std::chrono::ceil<Ms>(*ledger.nextGiveUp() - now));
        const Outcome outcome = awaitEvents(engine, limit, [&](const Event& e) {
            onEvent(e);
            return !ledger.owesOtherThan(keep);
        });
        if (outcome == Outcome::Cancelled) return outcome;
    }
}

// Hears the device out: waits until nothing is owed, then until it has been
// silent for quietAfterStray (a bounded number of replies restart it). What
// comes meanwhile was owed to nobody; after it a reply answers the request
// it is taken for again.
template <typename OnEvent>
Outcome hearOut(Engine& engine, OnEvent&& onEvent) {
    if (awaitOthers(engine, subject::None, onEvent) == Outcome::Cancelled)
        return Outcome::Cancelled;
    const Outcome outcome = awaitEvents(
        engine, engine.timings.quietAfterStray,
        [&](const Event& e) {
            onEvent(e);
            return false;
        },
        true);
    if (outcome == Outcome::Cancelled) return outcome;
    engine.ledger.clearDoubt();
    return Outcome::Stopped;
}

inline Outcome hearOut(Engine& engine) {
    return hearOut(engine, [](const Event&) {});
}

// How every failed step ends a run: the error box, then the busy state ends.
inline void reportFailure(Engine& engine, StringId text) {
    engine.result.fail(text);
    engine.view().showError(text);
    engine.view().endBusy();
}

// A send the port refused: the device is gone or the link broken, and no
// reply can come. The run ends at once with the text the step gives a
// missing reply; false then.
// After a cancel (whose closing of the port may be why the send failed) the
// run ends silently.
inline bool sent(Engine& engine, int sendResult, StringId missingReply) {
    if (sendResult == 0) return true;
    if (!engine.reply.cancelled()) reportFailure(engine, missingReply);
    return false;
}

// The same for a text filled with a number: the failure names id, the box shows text.
inline void reportFailure(Engine& engine, StringId id, std::string_view text) {
    engine.result.fail(id);
    engine.view().showErrorText(id, text);
    engine.view().endBusy();
}

}  // namespace q4m::engine

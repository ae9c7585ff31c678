#include "engine/ledger.h"

#include <algorithm>

namespace q4m::engine {

void Ledger::beginRun() {
    std::erase_if(owed_, [](const Owed& o) { return o.kind == Kind::Status; });
    // An earlier run's read answers nothing of this run, even a read of the
    // same data: the flash may have changed since.
    for (Owed& o : owed_) {
        o.kind = Kind::Retired;
        o.subject = EarlierRun;
    }
    doubt_ = gaveUpStatus_ = false;
}

void Ledger::oweStatus(Subject subject, TimePoint giveUpAt) {
    owed_.push_back({Kind::Status, subject, giveUpAt, giveUpAt});
}

void Ledger::oweRead(Subject subject, TimePoint giveUpAt, TimePoint forgetAt) {
    owed_.push_back({Kind::Read, subject, giveUpAt, forgetAt});
}

void Ledger::giveUp(TimePoint now) {
    for (Owed& o : owed_)
        if (o.kind == Kind::Read && o.giveUpAt <= now) o.kind = Kind::Retired;
    std::erase_if(owed_, [&](const Owed& o) {
        if (o.kind == Kind::Status && o.giveUpAt <= now) {
            gaveUpStatus_ = true;
            return true;
        }
        return o.kind == Kind::Retired && o.forgetAt <= now;
    });
}

std::optional<Ledger::TimePoint> Ledger::nextGiveUp() const {
    std::optional<TimePoint> next;
    for (const Owed& o : owed_)
        if (o.kind != Kind::Retired && (!next || o.giveUpAt < *next)) next = o.giveUpAt;
    return next;
}

bool Ledger::owes(Subject subject) const {
    return std::any_of(owed_.begin(), owed_.end(), [subject](const Owed& o) {
        return o.kind != Kind::Retired && o.subject == subject;
    });
}

bool Ledger::owesOtherThan(Subject subject) const {
    return std::any_of(owed_.begin(), owed_.end(), [subject](const Owed& o) {
        return o.kind != Kind::Retired && o.subject != subject;
    });
}

Ledger::Result Ledger::account(const Reply& reply) {
    const auto oldest = [this](auto kindMatches) {
        return std::find_if(owed_.begin(), owed_.end(),
                            [&](const Owed& o) { return kindMatches(o.kind); });
    };
    switch (reply.kind) {
        case ReplyKind::Identity:
            // Only the handshake asks for one, and it may ask twice.
            return {};
        case ReplyKind::Read: {
            // Our own request coming back through a loop answers nothing.
            if (!reply.readLayout) return {};
            const auto read = oldest([](Kind k) { return k != Kind::Status; });
            if (read == owed_.end()) break;
            const Owed taken = *read;
            owed_.erase(read);
            // A late answer to a read given up: it still serves a read of the
            // same data asked again, and answers nothing else.
            if (taken.kind == Kind::Retired && !owes(taken.subject)) return {};
            return {Match::ReadAnswered, taken.subject, reply.status};
        }
        case ReplyKind::Status: {
            const auto status = oldest([](Kind k) { return k == Kind::Status; });
            if (status != owed_.end()) {
                // Of the sends of that subject, the newest is taken as
                // answered: the older ones' answers are the ones that may be
                // lost, and they are given up first.
                const Subject subject = status->subject;
                const auto newest = std::find_if(owed_.rbegin(), owed_.rend(), [&](const Owed& o) {
                    return o.kind == Kind::Status && o.subject == subject;
                });
                owed_.erase(std::next(newest).base());
                return {Match::Status, subject, reply.status};
            }
            // A device refusing a read answers it with an error status; a late
            // refusal of a read given up answers nothing.
            const auto read = oldest([](Kind k) { return k != Kind::Status; });
            if (read != owed_.end() && reply.status != 0) {
                const Owed taken = *read;
                owed_.erase(read);
                if (taken.kind == Kind::Retired) return {};
                return {Match::ReadRefused, taken.subject, reply.status};
            }
            break;
        }
    }
    doubt_ = true;
    return {Match::Extra, 0, reply.status};
}

}  // namespace q4m::engine

#include "engine/ledger.h"

#include <algorithm>

namespace q4m::engine {

void Ledger::beginRun() {
    owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                               [](const Owed& o) { return o.kind != Kind::Fence; }),
                owed_.end());
    window_ = {};
    verdict_ = Verdict::None;
    caughtUp_ = false;
}

std::uint64_t Ledger::oweStatus(Subject subject) {
    owed_.push_back({Kind::Status, ++nextTag_, subject, {}});
    lastStatusTag_ = nextTag_;
    caughtUp_ = false;
    return nextTag_;
}

std::uint64_t Ledger::oweFence(TimePoint now) {
    owed_.push_back({Kind::Fence, ++nextTag_, 0, now});
    return nextTag_;
}

bool Ledger::owesSubject(Subject subject) const {
    return std::any_of(owed_.begin(), owed_.end(), [subject](const Owed& o) {
        return o.kind == Kind::Status && o.subject == subject;
    });
}

bool Ledger::owesOtherThan(Subject subject) const {
    return std::any_of(owed_.begin(), owed_.end(), [subject](const Owed& o) {
        return o.kind == Kind::Status && o.subject != subject;
    });
}

bool Ledger::owesStatus() const {
    return std::any_of(owed_.begin(), owed_.end(),
                       [](const Owed& o) { return o.kind == Kind::Status; });
}

std::uint64_t Ledger::fenceAfterLastStatus() const {
    const std::uint64_t tag = newestFence();
    return tag > lastStatusTag_ ? tag : 0;
}

void Ledger::expireFences(TimePoint cutoff) {
    owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                               [cutoff](const Owed& o) {
                                   return o.kind != Kind::Status && o.sentAt < cutoff;
                               }),
                owed_.end());
}

void Ledger::retire(std::uint64_t tag) {
    for (Owed& o : owed_)
        if (o.tag == tag && o.kind == Kind::Fence) o.kind = Kind::Retired;
}

bool Ledger::owes(std::uint64_t tag) const {
    return std::any_of(owed_.begin(), owed_.end(), [tag](const Owed& o) { return o.tag == tag; });
}

bool Ledger::fenceOutstanding() const {
    return newestFence() != 0;
}

std::uint64_t Ledger::newestFence() const {
    for (auto it = owed_.rbegin(); it != owed_.rend(); ++it)
        if (it->kind == Kind::Fence) return it->tag;
    return 0;
}

Ledger::Verdict Ledger::takeVerdict() {
    const Verdict v = verdict_;
    verdict_ = Verdict::None;
    return v;
}

Ledger::Result Ledger::fenceAnswered(std::deque<Owed>::iterator fence) {
    // Statuses still owed before the fence will never come.
    if (std::any_of(owed_.begin(), fence, [](const Owed& o) { return o.kind == Kind::Status; }))
        window_.timeouts = true;
    const std::uint64_t tag = fence->tag;
    owed_.erase(owed_.begin(), fence + 1);
    const bool proof = !window_.extra || (!window_.nonZero && !window_.timeouts);
    window_ = {};
    caughtUp_ = proof && tag > lastStatusTag_;
    if (!proof)
        verdict_ = Verdict::Unproven;
    else if (verdict_ == Verdict::None)
        verdict_ = Verdict::Proven;
    return {Match::FenceAnswered, tag, 0, 0, proof};
}

Ledger::Result Ledger::account(const Reply& reply) {
    const auto firstFence = std::find_if(owed_.begin(), owed_.end(),
                                         [](const Owed& o) { return o.kind == Kind::Fence; });
    switch (reply.kind) {
        case ReplyKind::Identity:
            // Only the handshake asks for one, and it may ask twice.
            return {};
        case ReplyKind::Read: {
            // Our own request coming back through a loop answers nothing.
            if (!reply.readLayout) return {};
            // Reads are answered in order, given up or not: a late answer to
            // one given up goes to it, and proves nothing.
            const auto read = std::find_if(owed_.begin(), owed_.end(),
                                           [](const Owed& o) { return o.kind != Kind::Status; });
            if (read == owed_.end()) break;
            if (read->kind == Kind::Retired) {
                owed_.erase(read);
                return {};
            }
            return fenceAnswered(read);
        }
        case ReplyKind::Status: {
            if (reply.status != 0) window_.nonZero = true;
            // Before the first fence only statuses are listed (and reads given
            // up, which statuses pass): the oldest status is due.
            const auto status = std::find_if(owed_.begin(), owed_.end(),
                                             [](const Owed& o) { return o.kind != Kind::Retired; });
            if (status != firstFence && status != owed_.end()) {
                const Owed answered = *status;
                owed_.erase(status);
                return {Match::Status, answered.tag, answered.subject, reply.status, false};
            }
            // A device refusing the read answers it with an error status.
            // A status where a fence's answer is due with statuses owed behind
            // it may be the next one's, its answer lost, or one nothing was
            // owed for: the host cannot tell, so it counts as lost step.
            const bool behind = std::any_of(firstFence, owed_.end(),
                                            [](const Owed& o) { return o.kind == Kind::Status; });
            if (firstFence != owed_.end() && !behind && reply.status != 0) {
                const std::uint64_t tag = firstFence->tag;
                owed_.erase(firstFence);
                return {Match::FenceRefused, tag, 0, reply.status, false};
            }
            break;
        }
    }
    window_.extra = true;
    caughtUp_ = false;
    return {Match::Extra, 0, 0, reply.status, false};
}

}  // namespace q4m::engine

#include "engine/update_worker.h"

#include <algorithm>
#include <chrono>

#include "engine/await_reply.h"
#include "engine/flash_plan.h"
#include "engine/strings.h"

namespace q4m::engine {
namespace {

bool accepted(const DeviceIdentity& identity) {
    return std::find(AcceptedIdentities.begin(), AcceptedIdentities.end(), identity) !=
           AcceptedIdentities.end();
}

// The handshake: an IdentityRequest, sent again while unanswered (it changes
// nothing on the device), until an IdentityReply or an error status comes.
// Only what arrives after the request can answer it: whatever an earlier run
// left is accounted for first.
enum class Handshake { Answered, NoReply, Cancelled, SendFailed };

Handshake identify(Engine& engine, std::optional<Reply>& answer) {
    const auto deadline = engine.clock.now() + engine.timings.identityReply;
    absorb(engine);
    for (bool first = true;; first = false) {
        // A late answer to an earlier send answers this one as well.
        engine.identityAwaited.store(true);
        // Only the first send's failure is a port failure; later ones are retries.
        if (engine.commands.sendIdentityRequest() != 0 && first) return Handshake::SendFailed;
        const auto left = std::chrono::ceil<Ms>(deadline - engine.clock.now());
        const Outcome outcome =
            awaitEvents(engine, std::min(left, engine.timings.identityRetry), [&](const Event& e) {
                // An error status in place of the identity still refuses the
                // device at once; a status 0 proves nothing.
                if (e.reply.kind == ReplyKind::Identity ||
                    (e.reply.kind == ReplyKind::Status && e.reply.status != 0))
                    answer = e.reply;
                return answer.has_value();
            });
        if (outcome == Outcome::Cancelled) return Handshake::Cancelled;
        if (outcome == Outcome::Stopped) return Handshake::Answered;
        if (left <= engine.timings.identityRetry) return Handshake::NoReply;
    }
}

// The handshake's end as a run sees it: the device's identity, or why there
// is none (a failure's text; neither for a cancel).
struct Identified {
    std::optional<DeviceIdentity> identity;
    std::optional<StringId> failure;
};

Identified handshake(Engine& engine) {
    std::optional<Reply> answer;
    const Handshake outcome = identify(engine, answer);
    engine.identityAwaited.store(false);
    switch (outcome) {
        case Handshake::Cancelled:
            return {};
        case Handshake::SendFailed:
            return {std::nullopt, StringId::CantOpenMidiOut};
        case Handshake::NoReply:
            return {std::nullopt, StringId::TimeOutIdentity};
        case Handshake::Answered:
            break;
    }
    if (answer->kind != ReplyKind::Identity) return {std::nullopt, StringId::IllegalDevice};
    return {answer->identity, std::nullopt};
}

// Waits for the status of the request just sent; empty when the run ends
// here: silently after a cancel, reported with timeoutText when none came.
std::optional<std::int32_t> awaitStatus(Engine& engine, Ledger::Subject about, Ms limit,
                                        StringId timeoutText) {
    Outcome outcome = Outcome::Stopped;
    const auto status = awaitStatusOf(engine, about, limit, &outcome);
    if (outcome == Outcome::NoReply) reportFailure(engine, timeoutText);
    return status;
}

void runUpdate(Engine& engine) {
    UpdateView& view = engine.view();
    view.setStepText(stepText(0, static_cast<int>(FlashPlan.size())));
    engine.ledger.beginRun();

    const Identified identified = handshake(engine);
    if (identified.failure) return reportFailure(engine, *identified.failure);
    if (!identified.identity) return;  // cancelled

    // Taken over before the check: a refused device is still the one addressed.
    const DeviceIdentity identity = *identified.identity;
    engine.result.identity = identity;
    engine.commands.setActiveIdentity(identity);
    if (!accepted(identity)) return reportFailure(engine, StringId::IllegalDevice);
    engine.commands.setReplyIdentity(identity);

    // What came before belongs to the handshake: the count starts here.
    absorb(engine);
    engine.ledger.clearDoubt();
    if (!sent(engine, engine.commands.sendBeginUpdate(), StringId::TimeOutIdentity)) return;
    view.setStatusText(loadString(StringId::ErasingFlash));
    const auto begun =
        awaitStatus(engine, subject::Begin, engine.timings.beginReply, StringId::TimeOutIdentity);
    if (!begun) return;
    view.setStatusText("");
    if (*begun == StatusNotInUpdateMode) return reportFailure(engine, StringId::UseUpdateMode);
    if (*begun != 0) return reportFailure(engine, StringId::TransferError);
    engine.result.rewriting = true;
    view.beginAccepted();

    if (!engine.reply.pause(engine.timings.beginPause)) return;
    // The plan ends with every status owed come (or given up and the device
    // heard out since) and the flash read back.
    if (runFlashPlan(engine) != 0) return;

    // Nothing is owed now, so the next status is the EndUpdateRequest's own,
    // unless a stray one came since: then the device is heard out first.
    absorb(engine);
    if (engine.ledger.inDoubt() && hearOut(engine) == Outcome::Cancelled) return;
    if (!sent(engine, engine.commands.sendEndUpdate(), StringId::TransferError)) return;
    // Closing the window wakes this wait too; that is a cancel, not a completion.
    // Any status of its own counts as completion, whatever its value.
    if (!awaitStatus(engine, subject::End, engine.timings.endReply, StringId::TransferError))
        return;
    engine.result.kind = RunResult::Kind::Completed;
    view.setStatusText(loadString(StringId::UpdateCompleted));
    view.endBusy();
    view.enableExecute(false);
}

}  // namespace

unsigned IdentifyWorker(Engine& engine) {
    engine.result = {};
    engine.ledger.beginRun();
    const Identified identified = handshake(engine);
    engine.result.identity = identified.identity;
    if (identified.failure)
        engine.result.fail(*identified.failure);
    else
        engine.result.kind =
            identified.identity ? RunResult::Kind::Completed : RunResult::Kind::Cancelled;
    return 0;
}

unsigned UpdateWorker(Engine& engine) {
    engine.result = {};
    const auto start = engine.clock.now();
    runUpdate(engine);
    if (engine.reply.cancelled() && !engine.result.completed())
        engine.result.kind = RunResult::Kind::Cancelled;
    engine.result.duration = engine.clock.now() - start;
    return 0;
}

}  // namespace q4m::engine

#include "engine/plan_walk.h"

#include <algorithm>

#include "engine/await_reply.h"
#include "engine/images.h"
#include "engine/strings.h"

namespace q4m::engine {
namespace {

using Subject = Ledger::Subject;

}  // namespace

std::span<const std::uint8_t> rowBytes(const FlashStep& row) {
    if (row.kind != StepKind::Write) return {};
    const auto image = findImage(static_cast<int>(row.imageId));
    if (!image || row.size > image->size) return {};
    return {image->bytes, row.size != 0 ? row.size : image->size};
}

PlanWalk::PlanWalk(Engine& engine, std::span<const FlashStep> plan, std::vector<bool> rows)
    : engine_(engine), plan_(plan), rows_(std::move(rows)) {}

PlanWalk PlanWalk::again(Engine& engine, std::span<const FlashStep> plan, std::vector<bool> rows) {
    PlanWalk walk(engine, plan, std::move(rows));
    walk.again_ = true;
    return walk;
}

int PlanWalk::run() {
    for (;;) {
        if (at_.row >= plan_.size()) return close() == Step::Done ? 0 : -1;
        const FlashStep& row = plan_[at_.row];
        if (!again_ || rows_[at_.row])
            engine_.view().setStepText(
                stepText(static_cast<int>(at_.row) + 1, static_cast<int>(plan_.size())));
        if (!rows_[at_.row]) {
            at_ = {at_.row + 1, 0};
            continue;
        }
        if ((row.kind == StepKind::Erase ? erase(row) : write(row)) == Step::Failed) return -1;
    }
}

// The run's writes confirmed up to `at_`, out of all of them.
void PlanWalk::reportOverall() {
    long long done = 0, total = 0;
    for (std::size_t row = 0; row < plan_.size(); ++row) {
        const long long bytes =
            rows_[row] ? static_cast<long long>(rowBytes(plan_[row]).size()) : 0;
        total += bytes;
        if (row < at_.row) done += bytes;
        if (row == at_.row) done += std::min<long long>(at_.offset, bytes);
    }
    engine_.view().setOverallProgress(done, total);
}

// Counts the request about to go out at `at_` as re-sent when the run has
// been there before.
void PlanWalk::countSend() {
    if (again_ || (sentAny_ && at_ <= frontier_)) {
        ++engine_.result.resent;
    } else {
        frontier_ = at_;
        sentAny_ = true;
    }
}

// Before each request: account what came meanwhile. A request goes out only
// when every status still owed is one its own status could stand for (an
// earlier send of the same block): the others are waited for until they come
// or are given up. After a reply nothing was owed for, the device is heard
// out first, so that a stray status in flight is not taken for the new
// request's.
//
// A status of `next` itself that arrives meanwhile (a late answer to an
// earlier send of the same block) is kept in *late.
PlanWalk::Step PlanWalk::beforeSend(Subject next, std::optional<std::int32_t>* late) {
    const auto keep = [&](const Event& e) {
        if (late && e.result.match == Ledger::Match::Status && e.result.subject == next &&
            *late != 0)
            *late = e.result.status;
    };
    absorb(engine_, keep);
    if (engine_.ledger.inDoubt() && hearOut(engine_, keep) == Outcome::Cancelled)
        return Step::Failed;
    if (awaitOthers(engine_, next, keep) == Outcome::Cancelled) return Step::Failed;
    return Step::Done;
}

PlanWalk::Step PlanWalk::erase(const FlashStep& row) {
    UpdateView& view = engine_.view();
    view.setProgressRange(0, 10);
    const Subject about = subject::erase(at_.row);
    int errors = 0;
    for (;;) {
        if (beforeSend(about) != Step::Done) return Step::Failed;
        countSend();
        if (!sent(engine_,
                  engine_.commands.sendErase(engine_.commands.modelByte(),
                                             static_cast<std::int32_t>(row.address),
                                             static_cast<std::int32_t>(row.size)),
                  StringId::TimeOutErase))
            return Step::Failed;
        view.setProgressPos(1);
        view.setStatusText(loadString(StringId::ErasingFlash));
        Outcome outcome = Outcome::Stopped;
        const auto status = awaitStatusOf(engine_, about, engine_.timings.eraseReply, &outcome);
        if (outcome == Outcome::Cancelled) return Step::Failed;
        // No reply is not retried: an erase may still be running on the device.
        if (!status) {
            reportFailure(engine_, StringId::TimeOutErase);
            return Step::Failed;
        }
        if (*status == 0) {
            view.setProgressPos(10);
            at_ = {at_.row + 1, 0};
            return Step::Done;
        }
        // A device that left its update mode (it restarted) refuses everything.
        if (*status == StatusNotInUpdateMode) {
            reportFailure(engine_, StringId::UseUpdateMode);
            return Step::Failed;
        }
        if (errors >= MaxEraseErrors) {
            reportFailure(engine_, StringId::TransferError);
            return Step::Failed;
        }
        ++errors;
        if (!engine_.reply.pause(engine_.timings.retryPause)) return Step::Failed;
    }
}

PlanWalk::Step PlanWalk::write(const FlashStep& row) {
    UpdateView& view = engine_.view();
    // Every plan row names an embedded image; a missing one, or a row asking
    // for more bytes than the image holds, is reported as a failed transfer
    // rather than sending bytes that are not there.
    const auto bytes = rowBytes(row);
    if (bytes.empty()) {
        reportFailure(engine_, StringId::TransferError);
        return Step::Failed;
    }
    const auto total = static_cast<std::uint32_t>(bytes.size());
    view.setProgressRange(0, static_cast<int>(total));
    if (at_.offset != 0) view.setProgressPos(static_cast<int>(at_.offset));
    reportOverall();
    int failures = 0;
    while (at_.offset < total) {
        const std::uint32_t offset = at_.offset;
        const Subject about = subject::write(at_.row, offset);
        const std::uint32_t length = std::min<std::uint32_t>(BlockSize, total - offset);
        // After a failed send, the earlier send's own answer may have come
        // meanwhile: a 0 confirms the block without sending it again.
        std::optional<std::int32_t> late;
        if (beforeSend(about, &late) != Step::Done) return Step::Failed;
        std::optional<std::int32_t> status;
        if (failures > 0 && late == 0) {
            status = 0;
        } else {
            countSend();
            if (!sent(engine_,
                      engine_.commands.sendWriteBlock(
                          engine_.commands.modelByte(), bytes.data() + offset,
                          static_cast<std::int32_t>(row.address + offset),
                          static_cast<std::int32_t>(length)),
                      StringId::TimeOutBlock))
                return Step::Failed;
            view.setStatusText(dataTransmitText(static_cast<int>(offset), static_cast<int>(total)));
            Outcome outcome = Outcome::Stopped;
            status = awaitStatusOf(engine_, about, engine_.timings.blockReply, &outcome);
            if (outcome == Outcome::Cancelled) return Step::Failed;
        }
        if (status == 0) {
            failures = 0;
            at_.offset = offset + length;
            view.setProgressPos(static_cast<int>(at_.offset));
            reportOverall();
            continue;
        }
        if (status == StatusNotInUpdateMode) {
            reportFailure(engine_, StringId::UseUpdateMode);
            return Step::Failed;
        }
        // Missing and error replies share one counter; the last kind names
        // the failure. A missing reply may only be late: the send that
        // follows shares its subject, so whichever status comes first
        // settles the block.
        if (failures >= MaxBlockFailures) {
            reportFailure(engine_, status ? StringId::TransferError : StringId::TimeOutBlock);
            return Step::Failed;
        }
        ++failures;
        if (!engine_.reply.pause(engine_.timings.retryPause)) return Step::Failed;
    }
    at_ = {at_.row + 1, 0};
    return Step::Done;
}

// After the last row: every status owed has come, or was given up and the
// device has been heard out since, so that no answer still on its way can
// be taken for a later request's.
PlanWalk::Step PlanWalk::close() {
    absorb(engine_);
    if (awaitOthers(engine_, subject::None, [](const Event&) {}) == Outcome::Cancelled)
        return Step::Failed;
    Ledger& ledger = engine_.ledger;
    if ((ledger.inDoubt() || ledger.gaveUpStatus()) && hearOut(engine_) == Outcome::Cancelled)
        return Step::Failed;
    return Step::Done;
}

}  // namespace q4m::engine

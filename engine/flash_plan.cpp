#include "engine/flash_plan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/await_reply.h"
#include "engine/images.h"
#include "engine/read_back.h"
#include "engine/strings.h"

namespace q4m::engine {
namespace {

enum class BootCheck { Rewrite, Keep, Failed };

// Reads the device's boot stamp and compares it with the boot image's. The
// read is asked again while unanswered (every verifyRead) or answered cut,
// within the stamp's limit. Failures are reported here rather than left
// silent: a silent -1 would leave the window busy with every control disabled.
BootCheck checkBootStamp(Engine& engine) {
    Ledger& ledger = engine.ledger;
    absorb(engine);
    const auto deadline = engine.clock.now() + engine.timings.bootStampRead;
    for (int failures = 0;; ++failures) {
        engine.readBack.resetFill();
        if (!sent(engine, engine.commands.sendReadRequest(BootStampAddress, 4),
                  StringId::TimeOutErase))
            return BootCheck::Failed;
        const auto now = engine.clock.now();
        const Ms limit = std::max(
            Ms(1), std::min(engine.timings.verifyRead, std::chrono::ceil<Ms>(deadline - now)));
        ledger.oweRead(subject::BootStamp, now + limit, now + engine.timings.readForget);
        std::optional<Reply> answer;
        std::optional<std::int32_t> refusal;
        const Outcome outcome = awaitEvents(engine, limit, [&](const Event& e) {
            if (e.result.subject != subject::BootStamp) return false;
            if (e.result.match == Ledger::Match::ReadRefused) refusal = e.result.status;
            if (e.result.match == Ledger::Match::ReadAnswered) answer = e.reply;
            return refusal || answer;
        });
        if (outcome == Outcome::Cancelled) return BootCheck::Failed;
        if (refusal) {
            reportFailure(engine, *refusal == StatusNotInUpdateMode ? StringId::UseUpdateMode
                                                                    : StringId::TransferError);
            return BootCheck::Failed;
        }
        if (answer && answer->status == 0) {
            // A whole answer of another length leaves the stamp unknown: the
            // boot rows are written rather than skipped on stale bytes.
            if (answer->readLength != 4) return BootCheck::Rewrite;
            std::uint8_t device[4];
            engine.readBack.copyOut(answer->readOffset, device, 4);
            // Without a boot image holding a stamp there is nothing to match:
            // keep the rewrite, and the write row reports the missing image.
            auto boot = findImage(BootImageId);
            if (!boot || boot->size < BootStampAddress + 4) return BootCheck::Rewrite;
            return std::memcmp(device, boot->bytes + BootStampAddress, 4) == 0 ? BootCheck::Keep
                                                                               : BootCheck::Rewrite;
        }
        if (!answer) {
            ledger.giveUp(engine.clock.now());
            if (engine.clock.now() < deadline) continue;
            reportFailure(engine, StringId::TimeOutErase);
            return BootCheck::Failed;
        }
        // A damaged answer asked again this often leaves the stamp unknown,
        // and writing the boot region is the safe way on.
        if (failures >= MaxBlockFailures) return BootCheck::Rewrite;
        if (!engine.reply.pause(engine.timings.retryPause)) return BootCheck::Failed;
    }
}

// Whether a row runs: the boot rows only when the boot region is rewritten.
// The skip looks at the address alone, whatever the row's kind.
bool rowRuns(const FlashStep& row, bool rewriteBoot) {
    return rewriteBoot || row.address != 0;
}

}  // namespace

int planRequests(bool bootRowsSkipped) {
    int requests = 0;
    for (const FlashStep& row : FlashPlan) {
        if (!rowRuns(row, !bootRowsSkipped)) continue;
        if (row.kind == StepKind::Erase)
            ++requests;
        else
            requests += static_cast<int>((rowBytes(row).size() + BlockSize - 1) / BlockSize);
    }
    return requests;
}

int runFlashPlan(Engine& engine) {
    return runFlashPlan(engine, FlashPlan);
}

int runFlashPlan(Engine& engine, std::span<const FlashStep> plan) {
    bool rewriteBoot = true;
    const bool hasBootRow =
        std::any_of(plan.begin(), plan.end(), [](const FlashStep& s) { return s.address == 0; });
    if (hasBootRow) {
        switch (checkBootStamp(engine)) {
            case BootCheck::Failed:
                return -1;
            case BootCheck::Keep:
                rewriteBoot = false;
                break;
            case BootCheck::Rewrite:
                break;
        }
        engine.result.bootRowsSkipped = !rewriteBoot;
    }
    std::vector<bool> rows(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) rows[i] = rowRuns(plan[i], rewriteBoot);
    if (PlanWalk(engine, plan, rows).run() != 0) return -1;

    using Proof = RunResult::Proof;
    using Verification = RunResult::Verification;
    if (!engine.verify && !engine.prove) return 0;
    // The whole read-back shows every byte, so it stands for the proof too.
    const auto kind = engine.verify ? ReadBackKind::Full : ReadBackKind::Proof;
    // Boot rows left out are read too: their stamp is one block's worth of
    // evidence, and a run cut short, or one whose confirmations were not
    // what they seemed, may have left the stamp without the blocks before it.
    const std::vector<bool> everyRow(plan.size(), true);
    switch (readBack(engine, plan, everyRow, kind)) {
        case ReadBackResult::Same:
            engine.result.proof = Proof::Proven;
            if (engine.verify) engine.result.verification = Verification::Verified;
            return 0;
        case ReadBackResult::NoReadBack:
            // Not a failure: the device was updated, it just cannot show it.
            engine.result.proof = Proof::NotProven;
            if (engine.verify) engine.result.verification = Verification::NotVerified;
            return 0;
        case ReadBackResult::Failed:
            break;
    }
    return -1;
}

}  // namespace q4m::engine

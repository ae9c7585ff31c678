#include "engine/flash_plan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/await_reply.h"
#include "engine/images.h"
#include "engine/strings.h"

namespace q4m::engine {
namespace {

int fail(Engine& engine, StringId text) {
    reportFailure(engine, text);
    return -1;
}

enum class BootCheck { Rewrite, Keep, Failed };

// Sends the fence: the boot-stamp read, the one read every device of the
// family is known to answer. Its data land at the start of the ReadBackBuffer.
std::uint64_t sendFence(Engine& engine) {
    engine.readBack.resetFill();
    engine.commands.sendReadRequest(BootStampAddress, 4);
    return engine.ledger.oweFence(engine.clock.now());
}

// Reads the device's boot stamp and compares it with the boot image's. The
// read is the run's first fence: once it is answered, every reply before it
// is accounted for. Failures are reported here rather than left silent: a
// silent -1 would leave the window busy with every control disabled.
BootCheck checkBootStamp(Engine& engine) {
    absorb(engine);
    const std::uint64_t fence = sendFence(engine);
    std::optional<Reply> answer;
    bool refused = false;
    bool tookOlder = false;  // an earlier run's fence was answered meanwhile
    const Outcome outcome = awaitEvents(engine, engine.timings.bootStampRead, [&](const Event& e) {
        if (e.result.tag != fence) {
            tookOlder = tookOlder || e.result.match == Ledger::Match::FenceAnswered;
            return false;
        }
        if (e.result.match == Ledger::Match::FenceRefused) refused = true;
        if (e.result.match == Ledger::Match::FenceAnswered) answer = e.reply;
        return true;
    });
    // What came before the stamp belongs to the handshake: the count starts here.
    engine.ledger.restartWindow();
    engine.ledger.takeVerdict();
    if (outcome == Outcome::Cancelled) return BootCheck::Failed;
    if (refused) {
        fail(engine, StringId::TransferError);
        return BootCheck::Failed;
    }
    if (!answer) {
        // An earlier run's fence that lost its answer took ours: the stamp is
        // unknown, and writing the boot region is the safe way on.
        if (tookOlder) return BootCheck::Rewrite;
        fail(engine, StringId::TimeOutErase);
        return BootCheck::Failed;
    }
    // Anything short of four verified bytes (a failed CRC, a short read) leaves
    // the stamp unknown: the boot rows are written rather than skipped on stale
    // bytes, and rather than giving up on a device that a rewrite would put right.
    if (answer->status != 0 || answer->readLength != 4) return BootCheck::Rewrite;
    std::uint8_t device[4];
    engine.readBack.copyOut(answer->readOffset, device, 4);
    // Without a boot image holding a stamp there is nothing to match: keep the
    // rewrite, and the write row reports the missing image.
    auto boot = findImage(BootImageId);
    if (!boot || boot->size < BootStampAddress + 4) return BootCheck::Rewrite;
    return std::memcmp(device, boot->bytes + BootStampAddress, 4) == 0 ? BootCheck::Keep
                                                                       : BootCheck::Rewrite;
}

// Walks the plan with every confirmation accounted for. `at` is the next
// thing to do; everything before `proven` was confirmed and the count of
// replies proven right since. When the host loses step with the device (a
// reply it was not owed, and no proof that every request still got its 0),
// it goes back to `proven` and does everything from there again: the same
// bytes at the same addresses, and an erase again before the writes of its
// region.
class PlanWalk {
  public:
    // rows: which rows run; the others are skipped.
    PlanWalk(Engine& engine, std::span<const FlashStep> plan, std::vector<bool> rows)
        : engine_(engine), plan_(plan), rows_(std::move(rows)) {}

    // Walks rows again (a region's erase and write rows) after it read back
    // wrong: the step counter shows only those rows, and every request counts
    // as sent again.
    static PlanWalk again(Engine& engine, std::span<const FlashStep> plan, std::vector<bool> rows) {
        PlanWalk walk(engine, plan, std::move(rows));
        walk.again_ = true;
        return walk;
    }

    int run() {
        for (;;) {
            Step step = Step::Done;
            if (at_.row < plan_.size()) {
                const FlashStep& row = plan_[at_.row];
                if (!again_ || rows_[at_.row])
                    engine_.view().setStepText(
                        stepText(static_cast<int>(at_.row) + 1, static_cast<int>(plan_.size())));
                if (!rows_[at_.row])
                    at_ = {at_.row + 1, 0};
                else
                    step = row.kind == StepKind::Erase ? erase(row) : write(row);
            } else {
                step = close();
                if (step == Step::Done) return 0;
            }
            if (step == Step::Failed) return -1;
            if (step == Step::Rewind && !rewind()) return -1;
        }
    }

  private:
    struct Position {
        std::size_t row = 0;
        std::uint32_t offset = 0;  // write rows: bytes of the image confirmed
        auto operator<=>(const Position&) const = default;
    };
    enum class Step { Done, Failed, Rewind };
    using Subject = Ledger::Subject;

    // The request at a position: a block and its re-sends share one subject.
    static Subject subjectOf(Position p, bool erase) {
        return (static_cast<Subject>(p.row) << 32) | (erase ? 0xFFFFFFFFu : p.offset);
    }
    static constexpr Subject CloseSubject = ~Subject{0};

    // After any wait: applies what fence answers concluded. False: go back.
    // A proof covers everything confirmed so far, which is all before `at`.
    bool settle() {
        switch (engine_.ledger.takeVerdict()) {
            case Ledger::Verdict::Unproven:
                return false;
            case Ledger::Verdict::Proven:
                if (proven_ < at_) rewinds_ = 0;
                proven_ = std::max(proven_, at_);
                return true;
            case Ledger::Verdict::None:
                return true;
        }
        return true;
    }

    // Every confirmation since the last proof is in doubt: cover that ground
    // again. The 32-send limit bounds how often the same ground is covered.
    bool rewind() {
        if (rewinds_ >= MaxBlockFailures) {
            fail(engine_, StringId::TransferError);
            return false;
        }
        ++rewinds_;
        at_ = proven_;
        engine_.ledger.restartWindow();
        engine_.ledger.takeVerdict();
        return true;
    }

    // Bytes a write row sends: 0 for erases, rows left out and rows whose
    // image is missing (they fail before sending anything).
    std::uint32_t bytesOf(std::size_t row) const {
        const FlashStep& step = plan_[row];
        if (step.kind != StepKind::Write || !rows_[row]) return 0;
        const auto image = findImage(static_cast<int>(step.imageId));
        if (!image) return 0;
        return step.size != 0 ? std::min(step.size, image->size) : image->size;
    }

    // The run's writes confirmed up to `at_`, out of all of them.
    void reportOverall() {
        long long done = 0, total = 0;
        for (std::size_t row = 0; row < plan_.size(); ++row) {
            const long long bytes = bytesOf(row);
            total += bytes;
            if (row < at_.row) done += bytes;
            if (row == at_.row) done += std::min<long long>(at_.offset, bytes);
        }
        engine_.view().setOverallProgress(done, total);
    }

    // Counts the request about to go out at `at_` as re-sent when the run
    // has been there before (a retry, or ground covered again).
    void countSend() {
        if (again_ || (sentAny_ && at_ <= frontier_)) {
            ++engine_.result.resent;
        } else {
            frontier_ = at_;
            sentAny_ = true;
        }
    }

    // Statuses owed for requests other than `next`: its status could not be
    // told from theirs.
    bool owesOtherThan(Subject next) const { return engine_.ledger.owesOtherThan(next); }

    // Before each request: account what came meanwhile. A request goes out
    // only when the host is in step with the device: nothing came that was
    // not owed, and every status still owed is one the new request's own
    // status could stand for (an earlier send of the same block). Otherwise a
    // fence sorts it out: its answer comes after every reply owed before it.
    // While one is on its way the host waits for it rather than sending more.
    //
    // A status of `next` itself that arrives meanwhile (a late answer to an
    // earlier send of the same block) is kept in *late.
    Step beforeSend(Subject next, std::optional<std::int32_t>* late = nullptr) {
        Ledger& ledger = engine_.ledger;
        const auto keep = [&](const Event& e) {
            if (late && e.result.match == Ledger::Match::Status && e.result.subject == next &&
                *late != 0)
                *late = e.result.status;
        };
        int attempts = 0;
        for (;;) {
            absorb(engine_, keep);
            if (!settle()) return Step::Rewind;
            const bool lost = ledger.lostStep();
            if (!lost && !owesOtherThan(next)) return Step::Done;

            ledger.expireFences(engine_.clock.now() - engine_.timings.fenceGiveUp);
            std::uint64_t fence = ledger.fenceAfterLastStatus();
            if (fence == 0) fence = sendFence(engine_);
            bool answered = false;
            // Step is only found again by the fence's answer, however late it
            // comes; waiting on a fence is not waiting on a block.
            const Ms limit = lost ? engine_.timings.fenceGiveUp : engine_.timings.blockReply;
            const Outcome outcome = awaitEvents(
                engine_, limit,
                [&](const Event& e) {
                    keep(e);
                    answered = answered || (e.result.match == Ledger::Match::FenceAnswered &&
                                            e.result.tag == fence);
                    if (!ledger.owes(fence)) return true;
                    return !lost && !ledger.lostStep() && !owesOtherThan(next);
                },
                true);
            if (outcome == Outcome::Cancelled) return Step::Failed;
            if (!settle()) return Step::Rewind;
            if (outcome == Outcome::Stopped && (answered || !lost)) continue;
            // Unanswered (its answer lost) or refused: a lost step is then
            // settled by covering the doubtful ground again; anything else
            // waits on, for this fence or, once it is given up, a new one.
            if (lost) return Step::Rewind;
            if (attempts >= MaxBlockFailures) {
                fail(engine_, StringId::TimeOutBlock);
                return Step::Failed;
            }
            ++attempts;
            if (!engine_.reply.pause(engine_.timings.retryPause)) return Step::Failed;
        }
    }

    // Records the request just sent and waits for a status of its subject;
    // status stays empty when none came.
    Outcome exchange(Subject subject, Ms limit, std::optional<std::int32_t>& status) {
        engine_.ledger.oweStatus(subject);
        return awaitEvents(engine_, limit, [&](const Event& e) {
            if (e.result.match == Ledger::Match::Status && e.result.subject == subject)
                status = e.result.status;
            return status.has_value() || !engine_.ledger.owesSubject(subject);
        });
    }

    Step erase(const FlashStep& row) {
        UpdateView& view = engine_.view();
        view.setProgressRange(0, 10);
        const Subject subject = subjectOf(at_, true);
        int errors = 0;
        for (;;) {
            if (const Step s = beforeSend(subject); s != Step::Done) return s;
            countSend();
            engine_.commands.sendErase(engine_.commands.modelByte(),
                                       static_cast<std::int32_t>(row.address),
                                       static_cast<std::int32_t>(row.size));
            view.setProgressPos(1);
            view.setStatusText(loadString(StringId::ErasingFlash));
            std::optional<std::int32_t> status;
            if (exchange(subject, engine_.timings.eraseReply, status) == Outcome::Cancelled)
                return Step::Failed;
            if (!settle()) return Step::Rewind;
            // No reply is not retried: an erase may still be running on the device.
            if (!status) {
                fail(engine_, StringId::TimeOutErase);
                return Step::Failed;
            }
            if (*status == 0) {
                view.setProgressPos(10);
                at_ = {at_.row + 1, 0};
                return Step::Done;
            }
            if (errors >= MaxEraseErrors) {
                fail(engine_, StringId::TransferError);
                return Step::Failed;
            }
            ++errors;
            if (!engine_.reply.pause(engine_.timings.retryPause)) return Step::Failed;
        }
    }

    Step write(const FlashStep& row) {
        UpdateView& view = engine_.view();
        auto image = findImage(static_cast<int>(row.imageId));
        // Every plan row names an embedded image; a missing one, or a row asking
        // for more bytes than the image holds, is reported as a failed transfer
        // rather than sending bytes that are not there.
        if (!image || row.size > image->size) {
            fail(engine_, StringId::TransferError);
            return Step::Failed;
        }
        const std::uint32_t total = row.size != 0 ? row.size : image->size;
        view.setProgressRange(0, static_cast<int>(total));
        if (at_.offset != 0) view.setProgressPos(static_cast<int>(at_.offset));
        reportOverall();
        int failures = 0;
        while (at_.offset < total) {
            const Subject subject = subjectOf(at_, false);
            const std::uint32_t offset = at_.offset;
            const std::uint32_t length = std::min<std::uint32_t>(BlockSize, total - offset);
            // After a failed send, the earlier send's own answer may have come
            // meanwhile: a 0 confirms the block without sending it again.
            std::optional<std::int32_t> late;
            if (const Step s = beforeSend(subject, &late); s != Step::Done) return s;
            std::optional<std::int32_t> status;
            if (failures > 0 && late == 0) {
                status = 0;
            } else {
                countSend();
                engine_.commands.sendWriteBlock(engine_.commands.modelByte(), image->bytes + offset,
                                                static_cast<std::int32_t>(row.address + offset),
                                                static_cast<std::int32_t>(length));
                view.setStatusText(
                    dataTransmitText(static_cast<int>(offset), static_cast<int>(total)));
                if (exchange(subject, engine_.timings.blockReply, status) == Outcome::Cancelled)
                    return Step::Failed;
                if (!settle()) return Step::Rewind;
            }
            if (status == 0) {
                failures = 0;
                at_.offset = offset + length;
                view.setProgressPos(static_cast<int>(at_.offset));
                reportOverall();
                continue;
            }
            // Missing and error replies share one counter; the last kind names
            // the failure. A missing reply may only be late: the send that
            // follows shares its subject, so whichever status comes first
            // settles the block, and the one behind it is waited for before
            // anything else goes out.
            if (!status) engine_.ledger.timedOut();
            if (failures >= MaxBlockFailures) {
                fail(engine_, status ? StringId::TransferError : StringId::TimeOutBlock);
                return Step::Failed;
            }
            ++failures;
            if (!engine_.reply.pause(engine_.timings.retryPause)) return Step::Failed;
        }
        at_ = {at_.row + 1, 0};
        return Step::Done;
    }

    // Before the EndUpdateRequest: a fence sent after every other request,
    // whose answer therefore comes after every status owed, proves that the
    // device has answered, and so finished, everything sent. Only then is
    // the run complete.
    Step close() {
        Ledger& ledger = engine_.ledger;
        int attempts = 0;
        for (;;) {
            if (const Step s = beforeSend(CloseSubject); s != Step::Done) return s;
            if (ledger.caughtUp() && !ledger.owesStatus()) return Step::Done;
            ledger.expireFences(engine_.clock.now() - engine_.timings.fenceGiveUp);
            if (ledger.fenceAfterLastStatus() == 0) sendFence(engine_);
            const Outcome outcome = awaitEvents(
                engine_, engine_.timings.blockReply,
                [&](const Event&) { return ledger.caughtUp() || ledger.lostStep(); }, true);
            if (outcome == Outcome::Cancelled) return Step::Failed;
            if (outcome == Outcome::Stopped) continue;  // settled at the top
            if (attempts >= MaxBlockFailures) {
                fail(engine_, StringId::TimeOutBlock);
                return Step::Failed;
            }
            ++attempts;
            if (!engine_.reply.pause(engine_.timings.retryPause)) return Step::Failed;
        }
    }

    Engine& engine_;
    std::span<const FlashStep> plan_;
    const std::vector<bool> rows_;
    bool again_ = false;
    Position at_;
    Position proven_;
    int rewinds_ = 0;    // times gone back to proven_ since it last moved on
    Position frontier_;  // the furthest position a request was sent for
    bool sentAny_ = false;
};

// Reading the written flash back. Reads go one at a time, each owed to the
// ledger as a fence: its answer also proves that nothing before it is owed.
// 4096 bytes a read: a ReadReply's length field holds up to 16383, and one
// block's reply (4699 bytes) fits a MIDI input buffer whole.
class Verifier {
  public:
    enum class Result { Same, Differs, NoReadBack, Failed };

    Verifier(Engine& engine, std::span<const FlashStep> plan, const std::vector<bool>& rows)
        : engine_(engine), plan_(plan), rows_(rows), block_(BlockSize) {
        for (std::size_t i = 0; i < plan_.size(); ++i)
            if (written(i)) total_ += rowBytes(plan_[i]);
    }

    // Every written region as its image has it. A region that differs is
    // erased and written again once (its erase row and every write row in
    // it, so that the erase takes nothing else with it) and read again from
    // its first write row; a second difference there fails the run.
    Result run() {
        std::vector<bool> erasedAgain(plan_.size(), false);
        for (std::size_t row = 0; row < plan_.size();) {
            std::uint32_t differsAt = 0;
            const Result r = written(row) ? verifyRow(plan_[row], differsAt) : Result::Same;
            if (r == Result::Same) {
                ++row;
                continue;
            }
            if (r != Result::Differs) return r;
            // Without an erase of its own the region cannot be written again:
            // NOR flash only clears bits, and a second write cannot set them.
            const auto erase = eraseRowFor(row);
            if (!erase || erasedAgain[*erase]) {
                engine_.result.failedAt = differsAt;
                reportFailure(engine_, StringId::VerifyFailed, verifyFailedText(differsAt));
                return Result::Failed;
            }
            erasedAgain[*erase] = true;
            std::vector<bool> rows(plan_.size(), false);
            rows[*erase] = true;
            std::size_t first = row;
            for (std::size_t w = 0; w < plan_.size(); ++w) {
                if (!written(w) || !inRange(plan_[*erase], plan_[w].address)) continue;
                rows[w] = true;
                first = std::min(first, w);
            }
            if (PlanWalk::again(engine_, plan_, std::move(rows)).run() != 0) return Result::Failed;
            done_ = bytesBefore(first);
            row = first;
        }
        return Result::Same;
    }

  private:
    // How a read of one block ended.
    enum class Read { Ok, Unanswered, Failed };

    bool written(std::size_t row) const {
        return rows_[row] && plan_[row].kind == StepKind::Write &&
               findImage(static_cast<int>(plan_[row].imageId));
    }

    static std::uint32_t rowBytes(const FlashStep& row) {
        if (row.size != 0) return row.size;
        const auto image = findImage(static_cast<int>(row.imageId));
        return image ? image->size : 0;
    }

    static bool inRange(const FlashStep& erase, std::uint32_t at) {
        return at >= erase.address && at - erase.address < erase.size;
    }

    // The erase row whose range holds the write row's address.
    std::optional<std::size_t> eraseRowFor(std::size_t writeRow) const {
        for (std::size_t i = 0; i < plan_.size(); ++i)
            if (plan_[i].kind == StepKind::Erase && inRange(plan_[i], plan_[writeRow].address))
                return i;
        return std::nullopt;
    }

    // Bytes read back before a write row's, in plan order.
    std::uint32_t bytesBefore(std::size_t row) const {
        std::uint32_t bytes = 0;
        for (std::size_t i = 0; i < row; ++i)
            if (written(i)) bytes += rowBytes(plan_[i]);
        return bytes;
    }

    Result verifyRow(const FlashStep& row, std::uint32_t& differsAt) {
        UpdateView& view = engine_.view();
        const auto image = findImage(static_cast<int>(row.imageId));
        const std::uint32_t length = rowBytes(row);
        view.setProgressRange(0, static_cast<int>(total_));
        view.setProgressPos(static_cast<int>(done_));
        view.setStatusText(verifyingText(static_cast<int>(done_), static_cast<int>(total_)));
        for (std::uint32_t offset = 0; offset < length; offset += BlockSize) {
            const auto n = std::min<std::uint32_t>(BlockSize, length - offset);
            switch (readBlock(row.address + offset, n)) {
                case Read::Ok:
                    break;
                case Read::Unanswered:
                    return Result::NoReadBack;
                case Read::Failed:
                    return Result::Failed;
            }
            const std::uint8_t* want = image->bytes + offset;
            const auto got = std::mismatch(block_.begin(), block_.begin() + n, want).first;
            if (got != block_.begin() + n) {
                differsAt = row.address + offset + static_cast<std::uint32_t>(got - block_.begin());
                return Result::Differs;
            }
            done_ += n;
            view.setProgressPos(static_cast<int>(done_));
            view.setStatusText(verifyingText(static_cast<int>(done_), static_cast<int>(total_)));
        }
        return Result::Same;
    }

    // Reads n bytes at address into block_. Unanswered: the device does not
    // answer this read (silence, an error status, a reply of another length
    // or format); a lost reply looks the same and is taken the same way, as
    // the update itself is done by then. A reply that fails its CRC, landed
    // elsewhere than the request put it, or that the ledger cannot prove was
    // this read's (a reply came that was not owed) is asked again, as often
    // as a block is sent; past that the run fails as a transfer error: the
    // device answers, but its data never come through whole.
    Read readBlock(std::uint32_t address, std::uint32_t n) {
        Ledger& ledger = engine_.ledger;
        for (int failures = 0;; ++failures) {
            if (failures > MaxBlockFailures) {
                fail(engine_, StringId::TransferError);
                return Read::Failed;
            }
            absorb(engine_);
            engine_.readBack.resetFill();
            engine_.commands.sendReadRequest(address, n);
            const std::uint64_t tag = ledger.oweFence(engine_.clock.now());
            std::optional<Reply> answer;
            bool refused = false;
            bool proof = false;
            const Outcome outcome =
                awaitEvents(engine_, engine_.timings.verifyRead, [&](const Event& e) {
                    if (e.result.tag != tag) return false;
                    refused = e.result.match == Ledger::Match::FenceRefused;
                    if (e.result.match == Ledger::Match::FenceAnswered) answer = e.reply;
                    proof = e.result.proof;
                    return true;
                });
            ledger.takeVerdict();
            if (outcome == Outcome::Cancelled) return Read::Failed;
            if (outcome == Outcome::NoReply) {
                // Its answer may still come: it must land on this read, and
                // the EndUpdateRequest's status must pass it by.
                ledger.retire(tag);
                return Read::Unanswered;
            }
            if (refused) return Read::Unanswered;
            // Only a reply the count vouches for tells what the device reads.
            if (!proof) continue;
            if (answer->readLength < 0) return Read::Unanswered;
            // A verified reply of another length is what this device reads.
            if (answer->status == 0 && answer->readLength != static_cast<std::int32_t>(n))
                return Read::Unanswered;
            if (answer->status != 0 || answer->readOffset != 0) continue;
            engine_.readBack.copyOut(0, block_.data(), static_cast<std::int32_t>(n));
            return Read::Ok;
        }
    }

    Engine& engine_;
    std::span<const FlashStep> plan_;
    const std::vector<bool>& rows_;
    std::vector<std::uint8_t> block_;
    std::uint32_t total_ = 0;  // bytes to read back
    std::uint32_t done_ = 0;   // bytes read back and found as written
};

}  // namespace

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
    } else {
        // What came before belongs to the handshake: the count starts here.
        absorb(engine);
        engine.ledger.restartWindow();
        engine.ledger.takeVerdict();
    }
    // The skip looks at the address alone, whatever the row's kind.
    std::vector<bool> rows(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) rows[i] = rewriteBoot || plan[i].address != 0;
    if (PlanWalk(engine, plan, rows).run() != 0) return -1;
    if (!engine.verify) return 0;
    switch (Verifier(engine, plan, rows).run()) {
        case Verifier::Result::Same:
            engine.result.verification = RunResult::Verification::Verified;
            return 0;
        case Verifier::Result::NoReadBack:
            // Not a failure: the device was updated, it just cannot show it.
            engine.result.verification = RunResult::Verification::NotVerified;
            return 0;
        case Verifier::Result::Differs:
        case Verifier::Result::Failed:
            break;
    }
    return -1;
}

}  // namespace q4m::engine

#include "engine/read_back.h"

#include <algorithm>
#include <optional>

#include "engine/await_reply.h"
#include "engine/plan_walk.h"
#include "engine/strings.h"

namespace q4m::engine {
namespace {

// Bytes a proof read takes from each block it covers: enough that old data
// left by a missing erase, ANDed with the new, almost surely shows.
constexpr std::uint32_t ProofSide = 24;

// Bytes that prove their block: not all erased (a write lost leaves 0xFF)
// and not all zero (old AND new equals new where new has no bit set).
bool telling(std::span<const std::uint8_t> bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; }) &&
           std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0x00; });
}

// A window of the block [start, end) that proves it; the block's first bytes
// when none does (an image block of nothing but 0xFF still shows an erase).
ReadSpan insideBlock(std::span<const std::uint8_t> image, std::uint32_t start, std::uint32_t end) {
    const std::uint32_t length = 2 * ProofSide;
    for (std::uint32_t at = start; at + length <= end; at += length)
        if (telling(image.subspan(at, length))) return {at, length};
    return {start, std::min(length, end - start)};
}

}  // namespace

std::vector<ReadSpan> proofSpans(std::span<const std::uint8_t> image) {
    std::vector<ReadSpan> spans;
    const auto size = static_cast<std::uint32_t>(image.size());
    const auto blockEnd = [size](std::uint32_t start) {
        return std::min<std::uint32_t>(size, start + BlockSize);
    };
    for (std::uint32_t start = 0; start < size;) {
        const std::uint32_t end = blockEnd(start);
        if (end < size) {
            // Across the boundary to the next block: one read for two blocks.
            const std::uint32_t right = std::min(ProofSide, blockEnd(end) - end);
            const std::uint32_t left = std::min(ProofSide, end - start);
            if (telling(image.subspan(end - left, left)) && telling(image.subspan(end, right))) {
                spans.push_back({end - left, left + right});
                start = blockEnd(end);
                continue;
            }
        } else {
            const std::uint32_t length = std::min(2 * ProofSide, end - start);
            if (telling(image.subspan(end - length, length))) {
                spans.push_back({end - length, length});
                start = end;
                continue;
            }
        }
        spans.push_back(insideBlock(image, start, end));
        start = end;
    }
    for (std::size_t i = 1; i < spans.size(); i += 2)
        if (spans[i].length > 1) --spans[i].length;
    return spans;
}

namespace {

class ReadBack {
  public:
    ReadBack(Engine& engine, std::span<const FlashStep> plan, const std::vector<bool>& rows,
             ReadBackKind kind)
        : engine_(engine), plan_(plan), rows_(rows), kind_(kind), block_(BlockSize) {
        for (std::size_t i = 0; i < plan_.size(); ++i)
            if (written(i)) total_ += static_cast<std::uint32_t>(rowBytes(plan_[i]).size());
    }

    // Every written row as its image has it. A region that differs is erased
    // and written again once (its erase row and every write row in it, so
    // that the erase takes nothing else with it) and read again from its
    // first write row; a second difference there fails the run.
    ReadBackResult run() {
        std::vector<bool> erasedAgain(plan_.size(), false);
        for (std::size_t row = 0; row < plan_.size();) {
            std::uint32_t differsAt = 0;
            const Result r = written(row) ? checkRow(row, differsAt) : Result::Same;
            if (r == Result::Same) {
                ++row;
                continue;
            }
            if (r == Result::NoReadBack) return ReadBackResult::NoReadBack;
            if (r == Result::Failed) return ReadBackResult::Failed;
            // Without an erase of its own the region cannot be written again:
            // NOR flash only clears bits, and a second write cannot set them.
            const auto erase = eraseRowFor(row);
            if (!erase || erasedAgain[*erase]) {
                engine_.result.failedAt = differsAt;
                reportFailure(engine_, StringId::VerifyFailed, verifyFailedText(differsAt));
                return ReadBackResult::Failed;
            }
            erasedAgain[*erase] = true;
            std::vector<bool> again(plan_.size(), false);
            again[*erase] = true;
            std::size_t first = row;
            for (std::size_t w = 0; w < plan_.size(); ++w) {
                if (!written(w) || !inRange(plan_[*erase], plan_[w].address)) continue;
                again[w] = true;
                first = std::min(first, w);
            }
            if (PlanWalk::again(engine_, plan_, std::move(again)).run() != 0)
                return ReadBackResult::Failed;
            row = first;
        }
        return ReadBackResult::Same;
    }

  private:
    enum class Result { Same, Differs, NoReadBack, Failed };
    enum class Read { Ok, Unanswered, Failed };

    bool written(std::size_t row) const { return rows_[row] && !rowBytes(plan_[row]).empty(); }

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

    // Bytes of the written rows before `row`, in plan order.
    std::uint32_t bytesBefore(std::size_t row) const {
        std::uint32_t bytes = 0;
        for (std::size_t i = 0; i < row; ++i)
            if (written(i)) bytes += static_cast<std::uint32_t>(rowBytes(plan_[i]).size());
        return bytes;
    }

    std::vector<ReadSpan> spansOf(std::span<const std::uint8_t> image) const {
        if (kind_ == ReadBackKind::Proof) return proofSpans(image);
        std::vector<ReadSpan> spans;
        const auto size = static_cast<std::uint32_t>(image.size());
        for (std::uint32_t at = 0; at < size; at += BlockSize)
            spans.push_back({at, std::min<std::uint32_t>(BlockSize, size - at)});
        return spans;
    }

    void showProgress(std::uint32_t done) {
        UpdateView& view = engine_.view();
        view.setProgressPos(static_cast<int>(done));
        view.setStatusText(verifyingText(static_cast<int>(done), static_cast<int>(total_)));
    }

    Result checkRow(std::size_t rowIndex, std::uint32_t& differsAt) {
        const FlashStep& row = plan_[rowIndex];
        const auto image = rowBytes(row);
        const std::uint32_t base = bytesBefore(rowIndex);
        engine_.view().setProgressRange(0, static_cast<int>(total_));
        showProgress(base);
        for (const ReadSpan& span : spansOf(image)) {
            switch (readSpan(row.address + span.offset, span.length)) {
                case Read::Ok:
                    break;
                case Read::Unanswered:
                    return Result::NoReadBack;
                case Read::Failed:
                    return Result::Failed;
            }
            const auto want = image.subspan(span.offset, span.length);
            const auto got = std::mismatch(want.begin(), want.end(), block_.begin()).first;
            if (got != want.end()) {
                differsAt =
                    row.address + span.offset + static_cast<std::uint32_t>(got - want.begin());
                return Result::Differs;
            }
            showProgress(base + span.offset + span.length);
        }
        showProgress(base + static_cast<std::uint32_t>(image.size()));
        return Result::Same;
    }

    // Reads n bytes at address into block_. A read that goes unanswered, is
    // refused, or comes back cut, damaged or of another length is asked
    // again, as often as a block is sent. Unanswered: the device has answered
    // no read of this kind in this run and does not answer this one either
    // (a device that knows only the boot stamp's read): nothing is shown.
    Read readSpan(std::uint32_t address, std::uint32_t n) {
        // Asked this often before a device that has answered no read of this
        // kind is taken for one that never will: one answer lost is no proof.
        constexpr int SilentTries = 2;
        Ledger& ledger = engine_.ledger;
        const Ledger::Subject about = subject::read(address, n);
        int silent = 0;
        for (int failures = 0;; ++failures) {
            absorb(engine_);
            engine_.readBack.resetFill();
            if (!sent(engine_, engine_.commands.sendReadRequest(address, n),
                      StringId::TimeOutBlock))
                return Read::Failed;
            const auto now = engine_.clock.now();
            ledger.oweRead(about, now + engine_.timings.verifyRead,
                           now + engine_.timings.readForget);
            std::optional<Reply> answer;
            std::optional<std::int32_t> refusal;
            const Outcome outcome =
                awaitEvents(engine_, engine_.timings.verifyRead, [&](const Event& e) {
                    if (e.result.subject != about) return false;
                    if (e.result.match == Ledger::Match::ReadRefused) refusal = e.result.status;
                    if (e.result.match == Ledger::Match::ReadAnswered) answer = e.reply;
                    return refusal || answer;
                });
            if (outcome == Outcome::Cancelled) return Read::Failed;
            bool timedOut = false;
            if (outcome == Outcome::NoReply) {
                ledger.giveUp(engine_.clock.now());
                if (!answered_ && ++silent >= SilentTries) return Read::Unanswered;
                timedOut = true;
            } else if (refusal) {
                if (*refusal == StatusNotInUpdateMode) {
                    reportFailure(engine_, StringId::UseUpdateMode);
                    return Read::Failed;
                }
                if (!answered_) return Read::Unanswered;
            } else if (answer->status == 0 && answer->readLength == static_cast<std::int32_t>(n)) {
                engine_.readBack.copyOut(answer->readOffset, block_.data(),
                                         static_cast<std::int32_t>(n));
                answered_ = true;
                return Read::Ok;
            } else if (!answered_ && answer->status == 0) {
                // A whole answer of another length (or another format): what
                // this device reads, whatever it was asked.
                return Read::Unanswered;
            }
            if (failures >= MaxBlockFailures) {
                reportFailure(engine_, timedOut ? StringId::TimeOutBlock : StringId::TransferError);
                return Read::Failed;
            }
            if (!engine_.reply.pause(engine_.timings.retryPause)) return Read::Failed;
        }
    }

    Engine& engine_;
    std::span<const FlashStep> plan_;
    const std::vector<bool>& rows_;
    const ReadBackKind kind_;
    std::vector<std::uint8_t> block_;
    std::uint32_t total_ = 0;  // bytes of the written rows
    bool answered_ = false;    // a read of this kind was answered whole
};

}  // namespace

ReadBackResult readBack(Engine& engine, std::span<const FlashStep> plan,
                        const std::vector<bool>& rows, ReadBackKind kind) {
    return ReadBack(engine, plan, rows, kind).run();
}

}  // namespace q4m::engine

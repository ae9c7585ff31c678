// The reply ledger: which request each reply answers when replies carry no id,
// and when the host can still be sure of the confirmations it took.
#include "engine/ledger.h"

#include <gtest/gtest.h>

namespace q4m::engine {
namespace {

using Match = Ledger::Match;
using Verdict = Ledger::Verdict;

// The ledger only compares times; any fixed one will do.
const Ledger::TimePoint T0 = Ledger::TimePoint{} + std::chrono::hours(1);

Reply status(std::int32_t s) {
    return {ReplyKind::Status, s};
}
Reply readReply() {
    Reply r{ReplyKind::Read, 0};
    r.readLength = 4;
    r.readLayout = true;
    return r;
}

TEST(Ledger, StatusesAnswerInOrderAndAFenceAnswerEndsWhatWasLostBeforeIt) {
    Ledger ledger;
    const auto a = ledger.oweStatus(1);
    const auto b = ledger.oweStatus(2);
    const auto fence = ledger.oweFence(T0);
    const auto c = ledger.oweStatus(3);

    auto r = ledger.account(status(0));
    EXPECT_EQ(r.match, Match::Status);
    EXPECT_EQ(r.tag, a);
    EXPECT_EQ(r.subject, 1u);
    EXPECT_TRUE(ledger.owes(b));

    // b's reply never came: the fence's answer says so.
    r = ledger.account(readReply());
    EXPECT_EQ(r.match, Match::FenceAnswered);
    EXPECT_EQ(r.tag, fence);
    EXPECT_TRUE(r.proof) << "nothing extra came: the count holds";
    EXPECT_FALSE(ledger.owes(b));
    EXPECT_TRUE(ledger.owes(c));
    EXPECT_EQ(ledger.takeVerdict(), Verdict::Proven);
    EXPECT_EQ(ledger.takeVerdict(), Verdict::None);
}

TEST(Ledger, RepliesNothingWasOwedForAreLostStep) {
    struct Case {
        const char* name;
        Reply reply;
    };
    for (const Case& c : {Case{"a status with nothing owed", status(0)},
                          Case{"a read answer with no fence out", readReply()}}) {
        SCOPED_TRACE(c.name);
        Ledger ledger;
        EXPECT_EQ(ledger.account(c.reply).match, Match::Extra);
        EXPECT_TRUE(ledger.lostStep());
        ledger.restartWindow();
        EXPECT_FALSE(ledger.lostStep());
    }
    // Not answers to anything counted: an identity, a read message of another layout.
    Ledger ledger;
    Reply other{ReplyKind::Read, 1};
    EXPECT_EQ(ledger.account(other).match, Match::Ignored);
    EXPECT_EQ(ledger.account({ReplyKind::Identity, 0}).match, Match::Ignored);
    EXPECT_FALSE(ledger.lostStep());
}

// A duplicate can stand in for any request's status: the fence only proves
// the count when every status was 0 and none went missing.
TEST(Ledger, AFenceProvesALostStepOnlyWhenEveryStatusWasZeroAndNoneMissing) {
    struct Case {
        const char* name;
        std::int32_t refused;  // status of the second request (0: accepted)
        bool timedOut;
        bool proof;
    };
    for (const Case& c : {Case{"all zero", 0, false, true}, Case{"one refused", 5, false, false},
                          Case{"one missing", 0, true, false}}) {
        SCOPED_TRACE(c.name);
        Ledger ledger;
        ledger.oweStatus(1);
        ledger.oweStatus(2);
        EXPECT_EQ(ledger.account(status(0)).match, Match::Status);
        EXPECT_EQ(ledger.account(status(0)).match, Match::Status);  // the duplicate, taken for 2
        if (c.timedOut) ledger.timedOut();
        EXPECT_EQ(ledger.account(status(c.refused)).match, Match::Extra);  // 2's own
        EXPECT_TRUE(ledger.lostStep());
        ledger.oweFence(T0);
        const auto r = ledger.account(readReply());
        EXPECT_EQ(r.match, Match::FenceAnswered);
        EXPECT_EQ(r.proof, c.proof);
        EXPECT_FALSE(ledger.lostStep()) << "a new window starts at the fence";
        EXPECT_EQ(ledger.takeVerdict(), c.proof ? Verdict::Proven : Verdict::Unproven);
    }
}

TEST(Ledger, AnUnprovenVerdictOutlastsLaterProofs) {
    Ledger ledger;
    ledger.account(status(3));  // extra, and not 0
    ledger.oweFence(T0);
    ledger.oweFence(T0);
    EXPECT_FALSE(ledger.account(readReply()).proof);
    EXPECT_TRUE(ledger.account(readReply()).proof);
    EXPECT_EQ(ledger.takeVerdict(), Verdict::Unproven);
}

TEST(Ledger, AStatusWhereAFenceAnswerIsDue) {
    {
        // Nothing behind the fence: an error status is the device refusing the read.
        Ledger ledger;
        const auto fence = ledger.oweFence(T0);
        auto r = ledger.account(status(7));
        EXPECT_EQ(r.match, Match::FenceRefused);
        EXPECT_EQ(r.tag, fence);
        EXPECT_FALSE(ledger.fenceOutstanding());
        EXPECT_EQ(ledger.account(status(0)).match, Match::Extra);
    }
    {
        // With a status owed behind it, it may be that one's (the fence's answer
        // lost) or a status nothing was owed for: lost step either way.
        Ledger ledger;
        const auto fence = ledger.oweFence(T0);
        const auto block = ledger.oweStatus(9);
        EXPECT_EQ(ledger.account(status(0)).match, Match::Extra);
        EXPECT_TRUE(ledger.owes(fence));
        EXPECT_TRUE(ledger.owes(block));
        EXPECT_TRUE(ledger.lostStep());
    }
}

TEST(Ledger, FencesAreToldApartByOrderAndExpire) {
    Ledger ledger;
    const auto t0 = T0;
    const auto first = ledger.oweFence(t0);
    EXPECT_EQ(ledger.fenceAfterLastStatus(), first);
    ledger.oweStatus(1);
    EXPECT_EQ(ledger.fenceAfterLastStatus(), 0u) << "a status went out after it";
    const auto second = ledger.oweFence(t0 + std::chrono::seconds(5));
    EXPECT_EQ(ledger.fenceAfterLastStatus(), second);

    ledger.expireFences(t0 + std::chrono::seconds(1));
    EXPECT_FALSE(ledger.owes(first));
    EXPECT_TRUE(ledger.owes(second));
    EXPECT_EQ(ledger.account(readReply()).tag, second);
    EXPECT_FALSE(ledger.owesStatus()) << "the status before it lost its reply";
}

TEST(Ledger, ANewRunForgetsOwedStatusesButKeepsFences) {
    Ledger ledger;
    ledger.oweStatus(1);
    const auto fence = ledger.oweFence(T0);
    ledger.account(status(0));
    ledger.account(status(0));  // extra
    ledger.beginRun();
    EXPECT_FALSE(ledger.owesStatus());
    EXPECT_FALSE(ledger.lostStep());
    EXPECT_TRUE(ledger.owes(fence));
    EXPECT_EQ(ledger.takeVerdict(), Verdict::None);
}

// A read given up on keeps its place for its late answer, which then cannot
// pass for a later read's; a status sent after it is answered past it.
TEST(Ledger, AReadGivenUpTakesItsLateAnswerAndLetsStatusesPass) {
    Ledger ledger;
    const auto given = ledger.oweFence(T0);
    ledger.retire(given);
    EXPECT_FALSE(ledger.fenceOutstanding());
    const auto end = ledger.oweStatus(7);
    const auto r = ledger.account(status(0));
    EXPECT_EQ(r.match, Match::Status);
    EXPECT_EQ(r.tag, end);

    const auto next = ledger.oweFence(T0);
    EXPECT_EQ(ledger.account(readReply()).match, Match::Ignored) << "the late answer";
    EXPECT_TRUE(ledger.owes(next));
    EXPECT_FALSE(ledger.lostStep());
    EXPECT_EQ(ledger.account(readReply()).tag, next);

    // Never answered: a new run does not wait behind it.
    const auto silent = ledger.oweFence(T0);
    ledger.retire(silent);
    ledger.beginRun();
    const auto stamp = ledger.oweFence(T0);
    EXPECT_EQ(ledger.account(readReply()).tag, stamp);
}

TEST(Ledger, OwesOtherThanTellsSubjectsApart) {
    Ledger ledger;
    ledger.oweStatus(4);
    ledger.oweStatus(4);
    EXPECT_TRUE(ledger.owesSubject(4));
    EXPECT_FALSE(ledger.owesOtherThan(4));
    EXPECT_TRUE(ledger.owesOtherThan(5));
}

}  // namespace
}  // namespace q4m::engine

// The reply ledger: which request each reply answers when replies carry no id.
#include "engine/ledger.h"

#include <gtest/gtest.h>

namespace q4m::engine {
namespace {

using Match = Ledger::Match;
using namespace std::chrono_literals;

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

// A device may answer a read at once while statuses wait behind its flash:
// the read's answer leaves every status owed as it was.
TEST(Ledger, ReadsAndStatusesAreCountedApart) {
    Ledger ledger;
    ledger.oweStatus(1, T0 + 1s);
    ledger.oweStatus(2, T0 + 1s);
    ledger.oweRead(3, T0 + 1s, T0 + 10s);
    auto r = ledger.account(readReply());
    EXPECT_EQ(r.match, Match::ReadAnswered);
    EXPECT_EQ(r.subject, 3u);
    EXPECT_TRUE(ledger.owes(1));
    EXPECT_TRUE(ledger.owes(2));
    r = ledger.account(status(0));
    EXPECT_EQ(r.match, Match::Status);
    EXPECT_EQ(r.subject, 1u);
    r = ledger.account(status(5));
    EXPECT_EQ(r.subject, 2u) << "the refusal is credited to the request it answers";
    EXPECT_EQ(r.status, 5);
    EXPECT_FALSE(ledger.owesOtherThan(subject::None));
    EXPECT_FALSE(ledger.inDoubt());
}

TEST(Ledger, AReplyNothingWasOwedForPutsTheCountInDoubt) {
    Ledger ledger;
    Reply echo = readReply();
    echo.readLayout = false;  // the host's own request come back
    EXPECT_EQ(ledger.account(echo).match, Match::Ignored);
    EXPECT_EQ(ledger.account({ReplyKind::Identity, 0}).match, Match::Ignored);
    EXPECT_FALSE(ledger.inDoubt());
    for (const Reply& extra : {status(0), status(3), readReply()}) {
        EXPECT_EQ(ledger.account(extra).match, Match::Extra);
        EXPECT_TRUE(ledger.inDoubt());
        ledger.clearDoubt();
    }
    // A status 0 where only a read is owed is no answer to it either.
    ledger.oweRead(9, T0 + 1s, T0 + 10s);
    EXPECT_EQ(ledger.account(status(0)).match, Match::Extra);
    const auto refused = ledger.account(status(6));
    EXPECT_EQ(refused.match, Match::ReadRefused);
    EXPECT_EQ(refused.subject, 9u);
}

// A block and its re-send share a subject: one answer serves it, and the send
// left owed is the one with the earlier give-up time.
TEST(Ledger, SendsOfOneSubjectAnswerForEachOther) {
    Ledger ledger;
    ledger.oweStatus(4, T0 + 2s);
    ledger.oweStatus(4, T0 + 3s);
    EXPECT_FALSE(ledger.owesOtherThan(4));
    EXPECT_TRUE(ledger.owesOtherThan(5));
    EXPECT_EQ(ledger.account(status(0)).subject, 4u);
    EXPECT_TRUE(ledger.owes(4));
    EXPECT_EQ(ledger.nextGiveUp(), T0 + 2s);
    ledger.giveUp(T0 + 2s);
    EXPECT_FALSE(ledger.owesOtherThan(subject::None));
    EXPECT_TRUE(ledger.gaveUpStatus());
    EXPECT_FALSE(ledger.inDoubt());
    EXPECT_EQ(ledger.account(status(0)).match, Match::Extra) << "its answer, too late";
    ledger.clearDoubt();
    EXPECT_FALSE(ledger.gaveUpStatus());
}

// A read given up stays listed until forgotten: its late answer lands on it,
// serving a read of the same data asked again but never a read of other data.
TEST(Ledger, AReadGivenUpTakesItsOwnLateAnswer) {
    Ledger ledger;
    ledger.oweRead(1, T0 + 1s, T0 + 10s);
    ledger.giveUp(T0 + 1s);
    EXPECT_FALSE(ledger.owesOtherThan(subject::None));
    ledger.oweRead(2, T0 + 2s, T0 + 10s);
    EXPECT_EQ(ledger.account(readReply()).match, Match::Ignored) << "read 1's late answer";
    EXPECT_TRUE(ledger.owes(2));
    EXPECT_EQ(ledger.account(readReply()).subject, 2u);

    ledger.oweRead(3, T0 + 3s, T0 + 10s);
    ledger.giveUp(T0 + 3s);
    ledger.oweRead(3, T0 + 4s, T0 + 10s);  // asked again
    EXPECT_EQ(ledger.account(readReply()).match, Match::ReadAnswered);
    EXPECT_TRUE(ledger.owes(3)) << "the second ask's own answer may still come";

    // Forgotten: a late answer after that is one nothing was owed for.
    Ledger forgetting;
    forgetting.oweRead(1, T0 + 1s, T0 + 5s);
    forgetting.giveUp(T0 + 5s);
    EXPECT_EQ(forgetting.account(readReply()).match, Match::Extra);
    // A late refusal of a read given up answers nothing.
    forgetting.clearDoubt();
    forgetting.oweRead(1, T0 + 1s, T0 + 5s);
    forgetting.giveUp(T0 + 1s);
    EXPECT_EQ(forgetting.account(status(6)).match, Match::Ignored);
    EXPECT_FALSE(forgetting.inDoubt());
}

// A new run: an earlier run's statuses are owed no more; its reads stay
// listed, and their late answers answer nothing of this run, not even a read
// of the same place (the flash may have changed since).
TEST(Ledger, ANewRunKeepsEarlierReadsApart) {
    Ledger ledger;
    ledger.oweStatus(1, T0 + 1s);
    ledger.oweRead(7, T0 + 1s, T0 + 10s);
    ledger.account(status(0));
    ledger.account(status(0));  // extra
    ledger.beginRun();
    EXPECT_FALSE(ledger.owesOtherThan(subject::None));
    EXPECT_FALSE(ledger.inDoubt());
    ledger.oweRead(7, T0 + 2s, T0 + 10s);
    EXPECT_EQ(ledger.account(readReply()).match, Match::Ignored) << "the earlier run's answer";
    EXPECT_EQ(ledger.account(readReply()).match, Match::ReadAnswered);
}

}  // namespace
}  // namespace q4m::engine

// Replies the host was not owed: a status sent twice, or an earlier status
// sent again after the next request. Replies are delivered and dispatched on
// the sending thread, so every run here takes one exact path.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/dispatcher.h"
#include "engine/images.h"
#include "engine/update_worker.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/scripted_device.h"

namespace q4m::engine {
namespace {

using test::Bytes;
using test::Req;

Timings quick() {
    Timings t;
    t.identityReply = t.beginReply = t.bootStampRead = t.eraseReply = t.blockReply = t.endReply =
        t.statusGiveUp = t.readForget = Ms(2);
    t.beginPause = t.retryPause = Ms(0);
    return t;
}

std::vector<std::uint8_t> exactFlash() {
    std::vector<std::uint8_t> flash(test::ScriptedDevice::FlashSize, 0xFF);
    for (auto [id, address] :
         {std::pair{142, 0x00000}, {133, 0x23000}, {129, 0x40000}, {139, 0xDF000}}) {
        auto image = findImage(id);
        std::copy(image->bytes, image->bytes + image->size, flash.begin() + address);
    }
    return flash;
}

bool isStatus(const Bytes& m) {
    return m.size() == 7 && m[1] == 0x7D && m[4] == 0x00;
}

constexpr int PlannedWrites = 29 + 35 + 120 + 1;

// The device's status to one block write goes out twice: right behind the
// original, or held back and sent before its answer to the next request.
// Then the next block is refused once, or not.
TEST(ReplyAccounting, AStatusSentTwiceNeverStandsInForAnotherRequests) {
    enum class Copy { AtOnce, AfterNextRequest };
    struct Case {
        const char* name;
        Copy copy;
        bool refuseNext;
        int writes;  // block writes sent in all
    };
    const Case cases[] = {
        // Every status was 0: whichever was taken for which, every block got its 0.
        {"at once, all accepted", Copy::AtOnce, false, PlannedWrites},
        {"after the next request, all accepted", Copy::AfterNextRequest, false, PlannedWrites},
        // Right behind the original, the copy has nothing owed and is seen
        // for what it is: the refused block is sent again.
        {"at once, next refused", Copy::AtOnce, true, PlannedWrites + 1},
        // Taken for the refused block: the landing proof finds that block
        // missing, and its region (row 3's 29 blocks) is written again.
        {"after the next request, next refused", Copy::AfterNextRequest, true, PlannedWrites + 29},
    };
    constexpr int Copied = 10;  // the 10th block write's status
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeHost host;
        Engine engine(host, quick());
        test::ScriptedDevice device;
        device.script = [&](Req kind, int n) {
            return kind == Req::Write && n == Copied + 1 && c.refuseNext ? test::status(6)
                                                                         : test::ok();
        };
        std::vector<Bytes> held;
        host.setDevice([&](const Bytes& sent) {
            std::vector<Bytes> out;
            out.swap(held);
            const bool copied = test::ScriptedDevice::parse(sent).kind == Req::Write &&
                                device.count(Req::Write) + 1 == Copied;
            for (auto& reply : device.answer(sent)) {
                out.push_back(reply);
                if (copied && isStatus(reply))
                    (c.copy == Copy::AtOnce ? out : held).push_back(reply);
            }
            for (auto& m : out) host.receive(std::move(m));
            dispatchReplies(engine);
            return std::vector<Bytes>{};
        });

        UpdateWorker(engine);
        EXPECT_TRUE(engine.result.completed()) << static_cast<int>(engine.result.text);
        EXPECT_TRUE(device.flash() == exactFlash()) << "completed with a gap";
        EXPECT_EQ(device.count(Req::Write), c.writes);
        EXPECT_EQ(device.requests().back().kind, Req::End);
    }
}

// Two faults that balance each other, so that every request seems to get its
// status: a request that never reaches the device (or whose refusal is lost)
// and a status of the request before it sent again after the next request.
// No counting tells them apart; the landing proof reads the missing block,
// or the data written over a region never erased, and the region is written
// again. The device starts from old data, so that a missing erase shows.
TEST(ReplyAccounting, TwoFaultsThatBalanceAreFoundByTheLandingProof) {
    struct Case {
        const char* name;
        Req kind;     // the request that is lost, and the one before it whose status is copied
        int lost;     // which of its kind
        bool refuse;  // the device refuses it, and the refusal is lost
    };
    const Case cases[] = {
        {"a block lost on its way in", Req::Write, 11, false},
        {"a refusal lost", Req::Write, 11, true},
        {"an erase lost on its way in", Req::Erase, 2, false},
    };
    for (const Case& c : cases)
        for (const bool prove : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (prove ? "" : ", without the proof"));
            test::FakeHost host;
            Engine engine(host, quick());
            engine.prove = prove;
            test::ScriptedDevice device;
            std::vector<std::uint8_t> old(test::ScriptedDevice::FlashSize);
            for (std::size_t i = 0; i < old.size(); ++i)
                old[i] = static_cast<std::uint8_t>(i * 7 + 3);
            device.setFlash(0, old.data(), static_cast<std::uint32_t>(old.size()));
            device.script = [&](Req kind, int n) {
                if (kind != c.kind || n != c.lost) return test::ok();
                return c.refuse ? test::status(6) : test::silence();
            };
            std::vector<Bytes> held;
            host.setDevice([&](const Bytes& sent) {
                std::vector<Bytes> out;
                out.swap(held);
                const Req kind = test::ScriptedDevice::parse(sent).kind;
                const int n = device.count(kind) + 1;
                for (auto& reply : device.answer(sent)) {
                    if (kind == c.kind && n == c.lost) continue;  // the refusal lost
                    out.push_back(reply);
                    if (kind == c.kind && n == c.lost - 1 && isStatus(reply)) held.push_back(reply);
                }
                for (auto& m : out) host.receive(std::move(m));
                dispatchReplies(engine);
                return std::vector<Bytes>{};
            });

            UpdateWorker(engine);
            EXPECT_TRUE(engine.result.completed()) << static_cast<int>(engine.result.text);
            EXPECT_EQ(device.requests().back().kind, Req::End);
            if (!prove) {
                // What the count alone makes of it: the faults are real.
                EXPECT_FALSE(device.flash() == exactFlash());
                continue;
            }
            EXPECT_EQ(engine.result.proof, RunResult::Proof::Proven);
            EXPECT_TRUE(device.flash() == exactFlash()) << "completed with a gap";
            EXPECT_GT(engine.result.resent, 0) << "the region went again";
        }
}

// The device answers the IdentityRequest and, right behind it, asks the host
// something: the automatic answer already carries the device's model byte,
// although the worker takes the identity over only after its wait.
TEST(ReplyAccounting, AnAutomaticAnswerRightBehindTheIdentityCarriesTheModelByte) {
    for (int i = 0; i < 20; ++i) {
        test::FakeHost host;
        Engine engine(host, quick());
        std::vector<Bytes> answers;
        std::mutex mutex;
        host.setDevice([&](const Bytes& sent) {
            if (sent.size() == 6 && sent[1] == 0x7E)
                return std::vector<Bytes>{
                    {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3C, 0x00, 0x02, 0x00, 0x31, 0x30, 0x30,
                     0x30, 0xF7},
                    {0xF0, 0x7D, 0x00, 0x3C, 0x01, 0xF7}};  // answered with an ACK
            if (isStatus(sent)) {
                std::lock_guard lock(mutex);
                answers.push_back(sent);
            }
            return std::vector<Bytes>{};
        });
        host.startPolling(engine);
        engine.identityAwaited.store(true);  // as the worker sets it before its request
        engine.commands.sendIdentityRequest();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (!answers.empty()) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        host.stopPolling();
        std::lock_guard lock(mutex);
        EXPECT_EQ(answers.front(), (Bytes{0xF0, 0x7D, 0x00, 0x3C, 0x00, 0x00, 0xF7}));
        EXPECT_EQ(engine.commands.modelByte(), 0x3C);
    }
}

// An IdentityRequest unanswered for a second is sent again within the limit.
TEST(ReplyAccounting, AnUnansweredIdentityRequestIsSentAgain) {
    test::FakeHost host;
    Timings timings = quick();
    timings.identityReply = Ms(30000);
    timings.identityRetry = Ms(1);
    Engine engine(host, timings);
    test::ScriptedDevice device;
    device.script = [](Req kind, int n) {
        return kind == Req::Identity && n < 3 ? test::silence() : test::ok();
    };
    device.attachInline(host, engine);
    UpdateWorker(engine);
    EXPECT_TRUE(engine.result.completed());
    EXPECT_EQ(device.count(Req::Identity), 3);
    EXPECT_EQ(device.count(Req::Begin), 1);
}

}  // namespace
}  // namespace q4m::engine

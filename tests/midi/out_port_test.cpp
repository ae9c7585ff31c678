#include "midi/out_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "midi/virtual/virtual_service.h"
#include "tests/midi/midi_test_support.h"

namespace q4m::midi {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::eventually;
using test::RecordingPeer;
using test::sysex;

// Wraps each output: counts the sends under way, and records whether one
// was handed over while another was still out, which a port that lets
// sends overlap would do.
class WatchingService : public VirtualMidiService {
  public:
    MidiResult openOutput(int index, std::unique_ptr<MidiOutput>& opened) override {
        std::unique_ptr<MidiOutput> inner;
        const MidiResult result = VirtualMidiService::openOutput(index, inner);
        if (result.ok()) opened = std::make_unique<Watched>(std::move(inner), *this);
        return result;
    }
    bool overlapped() const { return overlapped_; }
    int inFlight() const { return inFlight_; }

  private:
    struct Watched final : MidiOutput {
        Watched(std::unique_ptr<MidiOutput> in, WatchingService& s)
            : inner(std::move(in)), service(s) {}
        MidiResult send(std::span<const std::uint8_t> message,
                        std::chrono::milliseconds limit) override {
            if (service.inFlight_.fetch_add(1) != 0) service.overlapped_ = true;
            const MidiResult result = inner->send(message, limit);
            service.inFlight_.fetch_sub(1);
            return result;
        }
        void cancel() override { inner->cancel(); }
        std::unique_ptr<MidiOutput> inner;
        WatchingService& service;
    };
    std::atomic<int> inFlight_{0};
    std::atomic<bool> overlapped_{false};
};

class OutPortTest : public ::testing::Test {
  protected:
    OutPortTest() {
        service.addOutputDevice("Out A", [this](auto m) { peerA(m); });
        service.addOutputDevice("Out B", [this](auto m) { peerB(m); });
    }
    bool deviceFree(int device) {
        std::unique_ptr<MidiOutput> probe;
        return service.openOutput(device, probe).ok();
    }
    // Peers and service outlive the port (members are destroyed in reverse).
    RecordingPeer peerA, peerB;
    WatchingService service;
    MidiOutPort port{service, 5s, 1s};
};

TEST_F(OutPortTest, OpenKeepsTheSameDeviceAndClosesAnotherFirst) {
    ASSERT_TRUE(port.open(0).ok());
    // A second platform open of device 0 would be refused, so Ok here means kept.
    EXPECT_TRUE(port.open(0).ok());
    EXPECT_EQ(port.deviceIndex(), 0);

    ASSERT_TRUE(port.open(1).ok());
    EXPECT_EQ(port.deviceIndex(), 1);
    EXPECT_TRUE(deviceFree(0)) << "device 0 was not closed";
    EXPECT_FALSE(deviceFree(1)) << "device 1 is not held by the port";

    const Bytes message = sysex(3, 0x11);
    EXPECT_TRUE(port.send(message).ok());
    EXPECT_EQ(peerB.messages(), std::vector<Bytes>{message});
    EXPECT_TRUE(peerA.messages().empty());
}

TEST_F(OutPortTest, FailedOpenRemembersIndexAndALaterOpenAsksAgain) {
    service.setRefuseOpen(false, 1, true);
    EXPECT_FALSE(port.open(1).ok());
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.deviceIndex(), 1);

    service.setRefuseOpen(false, 1, false);
    EXPECT_TRUE(port.open(1).ok());
    EXPECT_TRUE(port.isOpen());
}

// Why an open failed reaches the caller, one text per reason; an open that
// works forgets it.
TEST_F(OutPortTest, FailedOpenKeepsTheReason) {
    std::unique_ptr<MidiOutput> other;
    ASSERT_TRUE(service.openOutput(1, other).ok());  // device 1 is someone else's
    struct Case {
        const char* what;
        int index;
        bool refuse;
        MidiResult::Code result;
    } cases[] = {
        {"refused", 0, true, MidiResult::Refused},
        {"in use", 1, false, MidiResult::InUse},
        {"not there", 7, false, MidiResult::NoDevice},
    };
    std::set<std::string> reasons;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.setRefuseOpen(false, 0, c.refuse);
        EXPECT_EQ(port.open(c.index).code(), c.result);
        EXPECT_EQ(port.lastError(), resultText(c.result));
        reasons.insert(port.lastError());
    }
    EXPECT_EQ(reasons.size(), std::size(cases));
    EXPECT_EQ(reasons.count(""), 0u);

    service.setRefuseOpen(false, 0, false);
    ASSERT_TRUE(port.open(0).ok());
    EXPECT_EQ(port.lastError(), "");
}

TEST_F(OutPortTest, ClosedPortClosesNothingAndSendsNothing) {
    EXPECT_FALSE(port.close());
    const Bytes message = sysex(2, 0x01);
    EXPECT_EQ(port.send(message), MidiResult::NotOpen);

    ASSERT_TRUE(port.open(0).ok());
    EXPECT_TRUE(port.close());
    EXPECT_FALSE(port.close());
    EXPECT_EQ(port.send(message), MidiResult::NotOpen);
    EXPECT_TRUE(peerA.messages().empty());
}

TEST_F(OutPortTest, SendReturnsOnlyWhenThePeerHasTheWholeMessage) {
    service.setWireRate(1.0);  // 1 byte per ms: the send visibly takes a while
    ASSERT_TRUE(port.open(0).ok());
    const Bytes message = sysex(30, 0x42);
    EXPECT_TRUE(port.send(message).ok());
    EXPECT_EQ(peerA.messages(), std::vector<Bytes>{message});
}

// Each failure comes back as what it is, so that the caller can act on it.
TEST_F(OutPortTest, FailedSendsSayWhy) {
    ASSERT_TRUE(port.open(0).ok());
    const Bytes message = sysex(4, 0x05);
    service.setRefuseSend(0, true);
    EXPECT_EQ(port.send(message), MidiResult::Refused);
    service.setRefuseSend(0, false);
    EXPECT_EQ(port.send(sysex(65536, 0x01)), MidiResult::TooLong);
    EXPECT_EQ(port.send({}), MidiResult::Refused);
    EXPECT_TRUE(peerA.messages().empty());
}

TEST_F(OutPortTest, SendLimitExpiryFailsAndThePeerGetsNothing) {
    service.setWireRate(0.001);  // a second per byte: far beyond the limit below
    MidiOutPort slowPort(service, 20ms, 1s);
    ASSERT_TRUE(slowPort.open(0).ok());
    EXPECT_EQ(slowPort.send(sysex(8, 0x33)), MidiResult::TimedOut);
    EXPECT_TRUE(peerA.messages().empty());
    EXPECT_TRUE(slowPort.close());
}

// Closing lets a message already on the wire finish within its grace (the
// device gets it whole), and cuts one that would take longer: then the send
// reports it was cut.
TEST_F(OutPortTest, CloseLetsAMessageOnTheWireFinishWithinTheGrace) {
    constexpr auto Unlimited = std::chrono::hours(24);
    struct Case {
        double bytesPerMs;
        std::chrono::milliseconds grace;
        MidiResult::Code result;
    } cases[] = {{0.5, Unlimited, MidiResult::Ok},
                 {1e-6, 20ms, MidiResult::Cut}};  // 40 ms for the message; hours for it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytesPerMs);
        // The close must come while the message is on the wire. A loaded
        // machine can keep this thread away for the whole of a short message:
        // a send that ended unseen proves nothing, and goes again on a wire
        // four times slower.
        bool closedOnTheWire = false;
        for (double rate = c.bytesPerMs; !closedOnTheWire && rate > c.bytesPerMs / 300; rate /= 4) {
            RecordingPeer peer;
            service.setReceiver(0, [&](auto m) { peer(m); });
            service.setWireRate(rate);
            MidiOutPort closingPort(service, Unlimited, c.grace);
            ASSERT_TRUE(closingPort.open(0).ok());
            const Bytes message = sysex(8, 0x44);

            std::atomic<bool> done{false};
            MidiResult result;
            std::thread sender([&] {
                result = closingPort.send(message);
                done = true;
            });
            ASSERT_TRUE(eventually([&] {
                closedOnTheWire = service.inFlight() > 0;
                return closedOnTheWire || done;
            }));
            EXPECT_TRUE(closingPort.close());
            sender.join();
            if (!closedOnTheWire) continue;
            EXPECT_EQ(result.code(), c.result);
            EXPECT_EQ(peer.messages().size(), c.result == MidiResult::Ok ? 1u : 0u);
        }
        EXPECT_TRUE(closedOnTheWire) << "the message was never seen on the wire";
    }
}

// A device that goes away mid-send: the send is reported failed, not done.
TEST_F(OutPortTest, AWriteThatFailsOnTheWireIsNotSent) {
    ASSERT_TRUE(port.open(0).ok());
    service.setFailWrites(0, true);
    const Bytes message = sysex(16, 0x21);
    EXPECT_EQ(port.send(message), MidiResult::Gone);
    service.setFailWrites(0, false);
    EXPECT_TRUE(port.send(message).ok());
    EXPECT_EQ(peerA.messages(), std::vector<Bytes>{message});
}

TEST_F(OutPortTest, ConcurrentSendsNeverOverlap) {
    ASSERT_TRUE(port.open(0).ok());
    constexpr int PerThread = 100;
    auto sendAll = [&](std::uint8_t fill) {
        for (int i = 0; i < PerThread; ++i) {
            Bytes message = sysex(16 + i % 7, fill);
            message[1] = static_cast<std::uint8_t>(i);
            EXPECT_TRUE(port.send(message).ok());
        }
    };
    std::thread worker(sendAll, 0x11);
    std::thread timer(sendAll, 0x22);
    worker.join();
    timer.join();

    EXPECT_FALSE(service.overlapped());
    const auto received = peerA.messages();
    ASSERT_EQ(received.size(), 2u * PerThread);
    int next[2] = {0, 0};
    for (const Bytes& m : received) {
        ASSERT_GE(m.size(), 3u);
        const int sender = m[2] == 0x11 ? 0 : 1;
        EXPECT_EQ(m[1], next[sender]++) << "each thread's messages arrive whole and in order";
        EXPECT_EQ(m, [&] {
            Bytes expect = sysex(16 + m[1] % 7, m[2]);
            expect[1] = m[1];
            return expect;
        }());
    }
}

// The port keeps MaxNameLength bytes of name; the cut must never split a
// multibyte character, and a device the platform cannot describe is nameless.
TEST(OutPortNameTest, NamesAreCutAtCharacterBoundaries) {
    constexpr int L = MidiOutPort::MaxNameLength;
    const std::string full(L, 'a');
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"Q4m Port", "Q4m Port"},
        {full, full},
        {full + "b", full},
        {std::string(L - 1, 'a') + "\xC3\xA9", std::string(L - 1, 'a')},      // 2-byte at the cut
        {std::string(L - 2, 'a') + "\xE2\x82\xAC", std::string(L - 2, 'a')},  // 3-byte at the cut
        {std::string(L - 3, 'a') + "\xF0\x9F\x98\x80",
         std::string(L - 3, 'a')},  // 4-byte at the cut
        {std::string(L - 4, 'a') + "\xF0\x9F\x98\x80",
         std::string(L - 4, 'a') + "\xF0\x9F\x98\x80"},
        {"", ""},
    };
    VirtualMidiService service;
    for (const Case& c : cases) service.addOutputDevice(c.name);
    MidiOutPort port(service, 1s, 1s);
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        char name[MidiOutPort::NameCapacity];
        std::fill(std::begin(name), std::end(name), 'x');
        port.deviceName(i, name);
        EXPECT_EQ(std::string(name), cases[i].expected) << "case " << i;
    }

    service.setNameless(false, 0, true);
    EXPECT_EQ(port.deviceCount(), static_cast<int>(std::size(cases)));  // names of this list
    char name[MidiOutPort::NameCapacity] = "stale";
    port.deviceName(0, name);
    EXPECT_STREQ(name, "");
    port.deviceName(99, name);
    EXPECT_STREQ(name, "");
}

}  // namespace
}  // namespace q4m::midi

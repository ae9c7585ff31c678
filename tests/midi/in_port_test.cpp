/*
 * Tests drive MidiInPort over a VirtualMidiService subclass whose opened inputs can be told to
 * refuse their close. The fixture adds two input devices, sends bytes and flushes them to the
 * host, then reads the port's queue through frontMessage and popMessage. It also probes whether a
 * device is held by opening it directly on the base service. The cases cover how bytes become
 * entries, how cut or overlong messages are dropped, the error text of each failed start, start
 * and stop lifetimes, a refused close, and a producer and a consumer running on two threads.
 */
#include "midi/in_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "midi/sysex_joiner.h"
#include "midi/virtual/virtual_service.h"
#include "tests/midi/midi_test_support.h"

namespace q4m::midi {
namespace {

using test::Bytes;
using test::eventually;
using test::sysex;

// The virtual service whose inputs can be made to refuse their close, for
// the paths a well-behaved virtual device never takes.
class FailingService : public VirtualMidiService {
  public:
    // Wraps a real input. close forwards to it unless failClose is set, so a test can make the
    // device hold on after the port has already opened it.
    struct Stubborn final : MidiInput {
        Stubborn(std::unique_ptr<MidiInput> in, std::atomic<bool>& fail)
            : inner(std::move(in)), failClose(fail) {}
        MidiResult close() override {
            if (failClose) return {MidiResult::Failed, "the device holds on"};
            return inner->close();
        }
        std::unique_ptr<MidiInput> inner;
        // A reference to the service's flag: flipping the flag later changes what every live
        // wrapper does.
        std::atomic<bool>& failClose;
    };

    // Only a successful open is wrapped; on failure the result passes through and opened is left
    // as it was.
    MidiResult openInput(int index, InputSink& sink, std::unique_ptr<MidiInput>& opened) override {
        std::unique_ptr<MidiInput> inner;
        const MidiResult result = VirtualMidiService::openInput(index, sink, inner);
        if (result.ok()) {
            auto stubborn = std::make_unique<Stubborn>(std::move(inner), failClose);
            last = stubborn.get();
            opened = std::move(stubborn);
        }
        return result;
    }

    std::atomic<bool> failClose{false};
    // Not owned; it points at the newest wrapper so a test can take it over after the port gave it
    // up.
    Stubborn* last = nullptr;
};

struct NullSink final : InputSink {
    void received(std::span<const std::uint8_t>) override {}
    void dropped(DropReason) override {}
};

class InPortTest : public ::testing::Test {
  protected:
    InPortTest() {
        service.addInputDevice("In A");
        service.addInputDevice("In B");
    }
    // Every fixture send flushes at once, so the entries are in the queue before the test reads
    // it.
    void send(int device, const Bytes& bytes) {
        service.sendToHost(device, bytes);
        service.flushInput(device);
    }
    // An empty span from frontMessage means the queue is empty and ends the loop; each entry is
    // copied before popMessage moves on to the next.
    std::vector<Bytes> drain() {
        std::vector<Bytes> entries;
        for (auto m = port.frontMessage(); !m.empty(); m = port.frontMessage()) {
            entries.emplace_back(m.begin(), m.end());
            port.popMessage();
        }
        return entries;
    }
    // Qualified call to the base openInput, so no wrapper is made. Success means no one else holds
    // the device; the probe is released when the helper returns.
    bool deviceFree(int device) {
        NullSink sink;
        std::unique_ptr<MidiInput> probe;
        return service.VirtualMidiService::openInput(device, sink, probe).ok();
    }
    FailingService service;
    MidiInPort port{service};
};

TEST_F(InPortTest, EachReturnedBufferBecomesOneEntryWithItsCount) {
    EXPECT_TRUE(port.frontMessage().empty());
    port.popMessage();  // harmless on an empty queue
    ASSERT_TRUE(port.start().ok());

    const Bytes first = sysex(5, 0x10);
    const Bytes second = sysex(40, 0x20);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    // Two messages sent as one block must come back as two separate entries.
    send(0, both);
    EXPECT_EQ(drain(), (std::vector<Bytes>{first, second}));
}

TEST_F(InPortTest, AMessageArrivingInPiecesArrivesWhole) {
    ASSERT_TRUE(port.start().ok());
    Bytes message = sysex(20000, 0x33);
    // std::min keeps the last piece inside the message; the port must join all the pieces into a
    // single entry.
    for (std::size_t at = 0; at < message.size(); at += 256)
        service.sendToHost(
            0, std::span(message).subspan(at, std::min<std::size_t>(256, message.size() - at)));
    service.flushInput(0);
    EXPECT_EQ(drain(), (std::vector<Bytes>{message}));
    EXPECT_EQ(port.droppedMessages(), 0u);
}

// Only whole messages are queued: a message cut short, or longer than the
// port keeps, is counted and left out, and the next one arrives unharmed.
TEST_F(InPortTest, CutAndOverlongMessagesAreCountedNotQueued) {
    const Bytes next = sysex(3, 0x0D);
    // One payload byte shorter than the overlong case, so the two cases together pin the port's
    // size limit between them.
    const Bytes longest = sysex(SysexJoiner::MaxMessageSize - 2, 0x22);
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<Bytes> expected;
        std::uint64_t dropped;
    } cases[] = {
        {"a new message before the last one ended", {0xF0, 0x01, 0x02}, {next}, 1},
        {"the end of a message whose start was lost", {0x05, 0x06, 0xF7}, {next}, 1},
        {"longer than the port keeps", sysex(SysexJoiner::MaxMessageSize - 1, 0x11), {next}, 1},
        {"as long as the port keeps", longest, {longest, next}, 0},
    };
    ASSERT_TRUE(port.start().ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = port.droppedMessages();
        Bytes bytes = c.bytes;
        // next is appended to every case's bytes, so each case also checks that the following
        // message arrives unharmed.
        bytes.insert(bytes.end(), next.begin(), next.end());
        send(0, bytes);
        EXPECT_EQ(drain(), c.expected);
        EXPECT_EQ(port.droppedMessages() - before, c.dropped);
    }
}

// Why a start failed reaches the caller, one text per reason; a start that
// works forgets it.
TEST_F(InPortTest, FailedStartKeepsTheReason) {
    NullSink someoneElse;
    std::unique_ptr<MidiInput> other;
    // Device 1 is held here for the whole test, so the "in use" case finds it taken.
    ASSERT_TRUE(service.openInput(1, someoneElse, other).ok());
    struct Case {
        const char* what;
        int index;
        bool refuseOpen;
        MidiResult::Code result;
    } cases[] = {
        {"open refused", 0, true, MidiResult::Refused},
        {"in use", 1, false, MidiResult::InUse},
        {"not there", 7, false, MidiResult::NoDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Refusal is on only for the open-refused case and off for the others.
        service.setRefuseOpen(true, 0, c.refuseOpen);
        port.setDeviceIndex(c.index);
        EXPECT_EQ(port.start().code(), c.result);
        // lastError holds exactly the text resultText gives for that code.
        EXPECT_EQ(port.lastError(), resultText(c.result));
    }
    service.setRefuseOpen(true, 0, false);
    port.setDeviceIndex(0);
    ASSERT_TRUE(port.start().ok());
    // A start that works clears the text left by the failures before it.
    EXPECT_EQ(port.lastError(), "");
    port.stop();
}

TEST_F(InPortTest, StartOnAStartedPortKeepsItsDevice) {
    port.setDeviceIndex(0);
    ASSERT_TRUE(port.start().ok());
    // The second start reports success but changes nothing: device 1 stays free, device 0 stays
    // held, and its bytes still arrive.
    port.setDeviceIndex(1);
    EXPECT_TRUE(port.start().ok());
    EXPECT_TRUE(port.isStarted());
    EXPECT_TRUE(deviceFree(1));
    EXPECT_FALSE(deviceFree(0));
    send(0, sysex(1, 0x01));
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(InPortTest, StopKeepsTheQueueAndClosesTheDevice) {
    // Both stop before any start and a repeated stop must leave the port unchanged.
    port.stop();  // never started: nothing happens
    ASSERT_TRUE(port.start().ok());
    const Bytes before = sysex(3, 0x0A);
    send(0, before);
    port.stop();
    port.stop();
    EXPECT_FALSE(port.isStarted());
    EXPECT_TRUE(deviceFree(0));
    // Sent while the device is closed, so drain sees only the entries before and after this one;
    // the queue itself survives the stop.
    send(0, sysex(3, 0x0B));  // the device is closed: dropped

    ASSERT_TRUE(port.start().ok());
    const Bytes after = sysex(3, 0x0C);
    send(0, after);
    EXPECT_EQ(drain(), (std::vector<Bytes>{before, after}));
}

// A failed start leaves nothing behind: no device held (another start can
// open it) and, under AddressSanitizer, no memory.
TEST_F(InPortTest, FailedStartGivesBackWhatItTook) {
    service.setRefuseOpen(true, 0, true);
    EXPECT_FALSE(port.start().ok());
    EXPECT_FALSE(port.isStarted());
    service.setRefuseOpen(true, 0, false);
    // Being free again shows the refused start released the device it tried to open.
    EXPECT_TRUE(deviceFree(0));
    EXPECT_TRUE(port.start().ok());
    port.stop();
}

TEST_F(InPortTest, RefusedCloseKeepsTheDeviceUntilALaterStop) {
    ASSERT_TRUE(port.start().ok());
    // Set only after start, so only the close fails. stop still reports the port stopped but keeps
    // the text, and any start fails until a later stop closes the device.
    service.failClose = true;
    port.stop();
    EXPECT_FALSE(port.isStarted());
    EXPECT_EQ(port.lastError(), "the device holds on");
    EXPECT_FALSE(deviceFree(0)) << "the platform still has the device";
    EXPECT_FALSE(port.start().ok()) << "the held device must go first";
    service.failClose = false;
    port.stop();
    EXPECT_TRUE(deviceFree(0));
    EXPECT_TRUE(port.start().ok());
}

// A port the platform would not let go of is destroyed: the platform keeps
// delivering into the port's inbox, which must still be there.
TEST_F(InPortTest, APortWhoseCloseFailedLeavesTheCallbackNothingFreed) {
    std::unique_ptr<MidiInPort> owned;
    {
        // The port's inbox is abandoned on purpose once its close fails, so leaks are allowed
        // while the port is created.
        [[maybe_unused]] test::LeakAllowed allowed;  // given up on purpose
        owned = std::make_unique<MidiInPort>(service);
        ASSERT_TRUE(owned->start().ok());
    }
    service.failClose = true;
    owned.reset();
    // The device is still open and delivers into the inbox of a port that no longer exists.
    send(0, sysex(20, 0x01));  // AddressSanitizer reports a delivery into freed memory
    service.failClose = false;
    // The test lets the input go, so that its thread ends with the service.
    std::unique_ptr<MidiInput> given(service.last);
}

TEST_F(InPortTest, DestructionReleasesQueuedEntries) {
    auto owned = std::make_unique<MidiInPort>(service);
    ASSERT_TRUE(owned->start().ok());
    for (int i = 0; i < 3; ++i) {
        // Three entries stay queued when the port is destroyed.
        service.sendToHost(0, sysex(100, static_cast<std::uint8_t>(i)));
    }
    service.flushInput(0);
    owned.reset();  // AddressSanitizer reports any entry left behind
    EXPECT_TRUE(deviceFree(0));
}

TEST(InPortNameTest, NamelessDeviceGivesAnEmptyName) {
    VirtualMidiService service;
    service.addInputDevice("Q4m In");
    service.addInputDevice("ghost");
    service.setNameless(true, 1, true);
    MidiInPort port(service);
    EXPECT_EQ(port.deviceCount(), 2);
    // Prefilled so the test shows deviceName overwrites the buffer even when the name is empty.
    char name[MidiInPort::NameCapacity] = "stale";
    port.deviceName(0, name);
    EXPECT_STREQ(name, "Q4m In");
    port.deviceName(1, name);
    EXPECT_STREQ(name, "");
}

// The service's input thread fills the queue while a consumer thread, like
// the reply dispatcher, takes entries: all arrive whole and in order.
TEST_F(InPortTest, ProducerAndConsumerOnTwoThreads) {
    ASSERT_TRUE(port.start().ok());
    constexpr int Count = 2000;
    auto messageFor = [](int i) {
        // The length runs 1 to 50 and byte 1 carries i / 0x80 (at most 15 for i below 2000), so
        // any entry lost or reordered is caught.
        Bytes m = sysex(1 + i % 50, static_cast<std::uint8_t>(i % 0x80));
        m[1] = static_cast<std::uint8_t>(i / 0x80);
        return m;
    };
    std::atomic<int> taken{0};
    std::atomic<bool> giveUp{false};
    std::thread consumer([&] {
        // giveUp lets the consumer leave if eventually times out, so join cannot hang.
        while (taken < Count && !giveUp) {
            auto m = port.frontMessage();
            if (m.empty()) {
                std::this_thread::yield();
                continue;
            }
            const Bytes expected = messageFor(taken);
            EXPECT_TRUE(std::equal(m.begin(), m.end(), expected.begin(), expected.end()))
                << "entry " << taken.load();
            port.popMessage();
            ++taken;
        }
    });
    // No flush here: the service delivers on its own thread while the consumer polls, and
    // eventually waits for all entries to be taken.
    for (int i = 0; i < Count; ++i) service.sendToHost(0, messageFor(i));
    const bool allTaken = eventually([&] { return taken == Count; });
    giveUp = true;
    consumer.join();
    EXPECT_TRUE(allTaken) << taken.load() << " of " << Count;
}

}  // namespace
}  // namespace q4m::midi

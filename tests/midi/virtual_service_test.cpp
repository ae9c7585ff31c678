// The virtual service stands in for the platform in every other test, so its
// own contract is pinned down here against the service interface itself.
#include "midi/virtual/virtual_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/midi/midi_test_support.h"

namespace q4m::midi {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::eventually;
using test::sysex;

TEST(VirtualOutputTest, ASendReturnsOnceThePeerHasTheWholeMessage) {
    VirtualMidiService service;
    const Bytes message = sysex(20, 0x21);
    std::atomic<int> received{0};
    service.addOutputDevice("Out", [&](std::span<const std::uint8_t> m) {
        EXPECT_TRUE(std::equal(m.begin(), m.end(), message.begin(), message.end()));
        ++received;
    });
    service.setWireRate(2.0);
    std::unique_ptr<MidiOutput> out, second;
    ASSERT_TRUE(service.openOutput(0, out).ok());
    EXPECT_EQ(service.openOutput(0, second), MidiResult::InUse);
    EXPECT_TRUE(out->send(message, 20s).ok());
    EXPECT_EQ(received, 1);
    out.reset();
    EXPECT_TRUE(service.openOutput(0, second).ok()) << "closed with the output";
}

// A cancel ends the send under way at once and every later one; the peer
// gets nothing of them.
TEST(VirtualOutputTest, CancelCutsTheSendUnderWayAndThePeerGetsNothing) {
    VirtualMidiService service;
    std::atomic<int> received{0};
    service.addOutputDevice("Out", [&](auto) { ++received; });
    service.setWireRate(1e-6);
    std::unique_ptr<MidiOutput> out;
    ASSERT_TRUE(service.openOutput(0, out).ok());
    MidiResult result;
    std::thread sender([&] { result = out->send(sysex(4, 0x01), 24h); });
    out->cancel();
    sender.join();
    EXPECT_EQ(result, MidiResult::Cut);
    EXPECT_EQ(out->send(sysex(4, 0x02), 24h), MidiResult::Cut);
    EXPECT_EQ(received, 0);
}

TEST(VirtualOutputTest, InjectedFailures) {
    VirtualMidiService service;
    service.addOutputDevice("Out");
    service.addInputDevice("In");
    service.setNameless(false, 0, true);
    EXPECT_EQ(service.listPorts(PortDirection::Out).at(0).name, "");
    EXPECT_EQ(service.listPorts(PortDirection::In).at(0).name, "In");

    struct Sink final : InputSink {
        void received(std::span<const std::uint8_t>) override {}
        void dropped(DropReason) override {}
    } sink;
    std::unique_ptr<MidiOutput> out;
    std::unique_ptr<MidiInput> in;
    service.setRefuseOpen(false, 0, true);
    EXPECT_EQ(service.openOutput(0, out), MidiResult::Refused);
    service.setRefuseOpen(true, 0, true);
    EXPECT_EQ(service.openInput(0, sink, in), MidiResult::Refused);
    EXPECT_EQ(service.openInput(5, sink, in), MidiResult::NoDevice);
    EXPECT_FALSE(out || in);

    service.setRefuseOpen(false, 0, false);
    ASSERT_TRUE(service.openOutput(0, out).ok());
    service.setRefuseSend(0, true);
    EXPECT_EQ(out->send(sysex(1, 0x01), 20s), MidiResult::Refused);
    service.setRefuseSend(0, false);
    service.setFailWrites(0, true);
    EXPECT_EQ(out->send(sysex(1, 0x01), 20s), MidiResult::Gone);
}

// Records what an input delivers.
struct Log final : InputSink {
    void received(std::span<const std::uint8_t> message) override {
        std::lock_guard lock(mutex);
        messages.emplace_back(message.begin(), message.end());
    }
    void dropped(DropReason reason) override {
        std::lock_guard lock(mutex);
        drops.push_back(reason);
    }
    std::mutex mutex;
    std::vector<Bytes> messages;
    std::vector<DropReason> drops;
};

// Bytes arrive over the wire in order, joined into whole messages; bytes
// sent to a device nobody has open are lost, as on a real port.
TEST(VirtualInputTest, BytesArriveJoinedAndOnlyWhileOpen) {
    Log log;
    VirtualMidiService service;  // destroyed first: its threads end before the log goes
    service.addInputDevice("In");
    service.setWireRate(5.0);
    service.sendToHost(0, sysex(1, 0x01));  // not open: lost
    std::unique_ptr<MidiInput> in, second;
    ASSERT_TRUE(service.openInput(0, log, in).ok());
    EXPECT_EQ(service.openInput(0, log, second), MidiResult::InUse);

    const Bytes shortOne = sysex(2, 0x11);
    const Bytes longOne = sysex(20, 0x22);
    service.sendToHost(0, Bytes(shortOne.begin(), shortOne.end() - 1));
    service.sendToHost(0, Bytes{0xF7, 0xF0, 0x05});  // the second message is cut by the third
    service.sendToHost(0, longOne);
    service.flushInput(0);
    EXPECT_EQ(log.messages, (std::vector<Bytes>{shortOne, longOne}));
    EXPECT_EQ(log.drops, std::vector<DropReason>{DropReason::Cut});

    ASSERT_TRUE(in->close().ok());
    service.sendToHost(0, sysex(1, 0x02));  // closed: lost
    service.flushInput(0);
    EXPECT_EQ(log.messages.size(), 2u);
    EXPECT_TRUE(service.openInput(0, log, second).ok()) << "closed with the input";
}

// An input may not be closed from its own sink: that would wait for itself.
TEST(VirtualInputTest, CloseFromTheSinkIsRefused) {
    struct Closing final : InputSink {
        void received(std::span<const std::uint8_t>) override { result = input->close().code(); }
        void dropped(DropReason) override {}
        MidiInput* input = nullptr;
        std::atomic<MidiResult::Code> result{MidiResult::Ok};
    } sink;
    VirtualMidiService service;
    service.addInputDevice("In");
    std::unique_ptr<MidiInput> in;
    ASSERT_TRUE(service.openInput(0, sink, in).ok());
    sink.input = in.get();
    service.sendToHost(0, sysex(1, 0x01));
    service.flushInput(0);
    EXPECT_EQ(sink.result, MidiResult::Refused);
}

}  // namespace
}  // namespace q4m::midi

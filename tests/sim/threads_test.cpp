// The simulator across threads: delayed replies from its own thread (late,
// held back by programming, delayed copies, echoes), requests from several
// threads at once, and the device on a virtual MIDI service.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "midi/virtual/virtual_service.h"
#include "tests/sim/harness.h"

namespace q4m::sim::test {
namespace {

using namespace std::chrono_literals;
constexpr auto Generous = 20s;

TEST(DeviceSimulatorThreads, LatencyDelaysRepliesInOrderFromItsOwnThread) {
    SimConfig config;
    config.device.latency = 15ms;
    config.device.bootStamp = "1.00";
    DeviceSimulator sim(config);
    std::mutex mutex;
    std::vector<Bytes> got;
    std::vector<std::thread::id> senders;
    sim.setSender([&](Bytes m) {
        std::lock_guard lock(mutex);
        got.push_back(std::move(m));
        senders.push_back(std::this_thread::get_id());
    });
    const std::vector<Bytes> requests = {identityRequest(), beginUpdate(), readRequest(0x22FFC, 4),
                                         endUpdate()};
    for (const auto& r : requests) sim.receive(r);
    ASSERT_TRUE(sim.waitIdle(Generous));

    std::lock_guard lock(mutex);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0][4], 0x02);  // IdentityReply
    EXPECT_EQ(got[1], status(Status::Ok));
    Bytes stamp;
    EXPECT_TRUE(decodeReadReply(got[2], stamp));
    EXPECT_EQ(stamp, Bytes({'1', '.', '0', '0'}));
    EXPECT_EQ(got[3], status(Status::Ok));
    for (auto id : senders) EXPECT_NE(id, std::this_thread::get_id());

    // No answer leaves before its request's time plus the latency. (Requests
    // and answers may interleave in the transcript on a slow machine.)
    std::vector<TranscriptEntry> requestsSeen, answers;
    for (const auto& e : sim.transcript())
        (e.direction == TranscriptEntry::Direction::ToDevice ? requestsSeen : answers).push_back(e);
    ASSERT_EQ(requestsSeen.size(), 4u);
    ASSERT_EQ(answers.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requestsSeen[i].bytes, requests[i]);
        EXPECT_EQ(answers[i].bytes, got[i]);
        EXPECT_GE(answers[i].time - requestsSeen[i].time, config.device.latency);
    }
}

// Late replies leave from the simulator's thread and everything after one
// waits behind it, whether it was sent inline (no latency) or not: a device
// answers in order. Reads of 1 to 4 bytes tell the replies apart.
TEST(DeviceSimulatorThreads, LateRepliesKeepTheirOrder) {
    SimConfig config;
    config.wire.lateProbability = 0.3;
    config.wire.lateDelay = 5ms;
    config.wire.seed = 3;
    Rig rig(config);
    std::vector<std::uint32_t> lengths;
    for (std::uint32_t i = 0; i < 40; ++i) {
        lengths.push_back(i % 4 + 1);
        rig.sim.receive(readRequest(0x22FFC, lengths.back()));
    }
    ASSERT_TRUE(rig.sim.waitIdle(Generous));
    const auto got = rig.received();
    ASSERT_EQ(got.size(), lengths.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        Bytes data;
        ASSERT_TRUE(decodeReadReply(got[i], data));
        EXPECT_EQ(data.size(), lengths[i]) << i;
    }
    EXPECT_GT(rig.sim.counters().repliesLate, 0);
}

// The times at which the device received each request and sent each message.
struct Times {
    std::vector<std::chrono::steady_clock::time_point> in, out;
};
Times times(const DeviceSimulator& sim) {
    Times t;
    for (const auto& e : sim.transcript())
        (e.direction == TranscriptEntry::Direction::ToDevice ? t.in : t.out).push_back(e.time);
    return t;
}

// Blocks are programmed one after the other, and every answer behind one
// waits until it is done, a read's as well: the device handles requests in order.
TEST(DeviceSimulatorThreads, ProgrammingHoldsBackEveryAnswerBehindTheBlock) {
    SimConfig config;
    config.device.blockProgramTime = 25ms;
    config.device.bootStamp = "1.00";
    Rig rig(config);
    for (const auto& m : {beginUpdate(), writeBlock(0x40000, {1, 2}), writeBlock(0x40002, {3}),
                          readRequest(0x22FFC, 4), endUpdate()})
        rig.sim.receive(m);
    ASSERT_TRUE(rig.sim.waitIdle(Generous));
    const auto got = rig.received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], status(Status::Ok));
    EXPECT_EQ(got[1], status(Status::Ok));
    EXPECT_EQ(got[2], status(Status::Ok));
    Bytes stamp;
    EXPECT_TRUE(decodeReadReply(got[3], stamp));
    EXPECT_EQ(got[4], status(Status::Ok));
    const Times t = times(rig.sim);
    ASSERT_EQ(t.out.size(), 5u);
    EXPECT_GE(t.out[1] - t.in[1], config.device.blockProgramTime);
    EXPECT_GE(t.out[2] - t.in[1], 2 * config.device.blockProgramTime);
    const auto flash = rig.sim.flashCopy();
    EXPECT_EQ(Bytes(flash.begin() + 0x40000, flash.begin() + 0x40003), Bytes({1, 2, 3}));
}

// A delayed copy is due that much after its original (which is due when its
// request comes), and the answer to the next request waits behind it.
TEST(DeviceSimulatorThreads, DelayedDuplicateHoldsBackTheNextAnswer) {
    SimConfig config;
    config.wire.duplicateProbability = 1;
    config.wire.duplicateDelay = 20ms;
    Rig rig(config);
    rig.sim.receive(beginUpdate());
    rig.sim.receive(readRequest(0x22FFC, 4));
    ASSERT_TRUE(rig.sim.waitIdle(Generous));
    const auto got = rig.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], status(Status::Ok));
    EXPECT_EQ(got[1], status(Status::Ok));
    Bytes stamp;
    EXPECT_TRUE(decodeReadReply(got[2], stamp));
    const Times t = times(rig.sim);
    ASSERT_EQ(t.out.size(), 3u);
    ASSERT_EQ(t.in.size(), 2u);
    EXPECT_GE(t.out[1] - t.in[0], config.wire.duplicateDelay);
}

// An echo is the wire's, not the device's: it comes at once, without the
// device's latency, from the outbox's thread.
TEST(DeviceSimulatorThreads, EchoComesBackWithoutTheDevicesLatency) {
    SimConfig config;
    config.wire.echo = true;
    config.device.latency = std::chrono::hours(1);
    Rig rig(config);
    rig.sim.receive(identityRequest());
    const auto until = std::chrono::steady_clock::now() + Generous;
    while (rig.received().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rig.received(), std::vector<Bytes>{identityRequest()});
}

// Destroying the simulator does not wait for answers that are not yet due.
TEST(DeviceSimulatorThreads, DestructionDropsAnswersNotYetDue) {
    std::atomic<int> sent{0};
    {
        SimConfig config;
        config.device.latency = std::chrono::hours(1);
        DeviceSimulator sim(config);
        sim.setSender([&](Bytes) { ++sent; });
        sim.receive(identityRequest());
    }
    EXPECT_EQ(sent.load(), 0);
}

TEST(DeviceSimulatorThreads, RequestsFromSeveralThreadsAreEachAnsweredOnce) {
    for (auto latency : {0ms, 1ms}) {
        SCOPED_TRACE(latency.count());
        SimConfig config;
        config.device.latency = latency;
        config.wire.chatter = true;
        Rig rig(config);
        rig.sim.receive(beginUpdate());
        constexpr int PerThread = 150;
        auto worker = [&](std::uint32_t base) {
            for (int i = 0; i < PerThread; ++i) {
                const auto address = base + 16 * static_cast<std::uint32_t>(i);
                rig.sim.receive(writeBlock(address, Bytes(16, static_cast<std::uint8_t>(i))));
                rig.sim.receive(readRequest(address, 16));
            }
        };
        std::thread a(worker, 0x40000), b(worker, 0x80000);
        a.join();
        b.join();
        ASSERT_TRUE(rig.sim.waitIdle(Generous));
        const auto counters = rig.sim.counters();
        EXPECT_EQ(counters.blocksWritten, 2 * PerThread);
        EXPECT_EQ(counters.reads, 2 * PerThread);
        EXPECT_EQ(rig.received().size(),
                  static_cast<std::size_t>(1 + 4 * PerThread + counters.chatterSent));
    }
}

// The host's side, spoken through the service interface as the ports do.
class HostEnd final : midi::InputSink {
  public:
    explicit HostEnd(midi::VirtualMidiService& service) : service_(service) {}
    ~HostEnd() = default;

    bool open(int inIndex, int outIndex) {
        return service_.openInput(inIndex, *this, in_).ok() &&
               service_.openOutput(outIndex, out_).ok();
    }

    bool send(const Bytes& message) { return out_->send(message, Generous).ok(); }

    // Every whole message received so far, once count of them have arrived.
    std::vector<Bytes> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, Generous, [&] { return messages_.size() >= count; });
        return messages_;
    }

  private:
    void received(std::span<const std::uint8_t> message) override {
        {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(message.begin(), message.end());
        }
        arrived_.notify_all();
    }
    void dropped(midi::DropReason) override {}

    midi::VirtualMidiService& service_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Bytes> messages_;
    std::unique_ptr<midi::MidiInput> in_;  // closed before the queue goes
    std::unique_ptr<midi::MidiOutput> out_;
};

TEST(DeviceSimulatorMidi, AnswersThroughTheVirtualService) {
    midi::VirtualMidiService service;
    service.addOutputDevice("Other Synth");
    SimConfig config;
    config.device.bootStamp = "1.00";
    config.device.latency = 2ms;
    DeviceSimulator sim(config);
    const auto ports = sim.attach(service);

    std::string name = service.listPorts(midi::PortDirection::Out).at(ports.outIndex).name;
    EXPECT_EQ(name, "VEXA Q Series");
    name = service.listPorts(midi::PortDirection::In).at(ports.inIndex).name;
    EXPECT_EQ(name, "VEXA Q Series");
    EXPECT_EQ(ports.outIndex, 1);

    HostEnd host(service);
    ASSERT_TRUE(host.open(ports.inIndex, ports.outIndex));
    ASSERT_TRUE(host.send(identityRequest()));
    ASSERT_TRUE(host.send(beginUpdate()));
    const Bytes data(4096, 0x5A);
    ASSERT_TRUE(host.send(writeBlock(0x40000, data)));
    ASSERT_TRUE(host.send(readRequest(0x22FFC, 4)));

    const auto got = host.waitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], Bytes({0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3C, 0x00, 0x02, 0x00, 0x31, 0x2E,
                             0x30, 0x30, 0xF7}));
    EXPECT_EQ(got[1], status(Status::Ok));
    EXPECT_EQ(got[2], status(Status::Ok));
    Bytes stamp;
    EXPECT_TRUE(decodeReadReply(got[3], stamp));
    EXPECT_EQ(stamp, Bytes({'1', '.', '0', '0'}));
    const auto flash = sim.flashCopy();
    EXPECT_EQ(Bytes(flash.begin() + 0x40000, flash.begin() + 0x41000), data);
}

}  // namespace
}  // namespace q4m::sim::test

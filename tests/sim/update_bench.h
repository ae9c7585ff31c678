// Whole update runs of the real engine against the simulator: the bench that
// wires them together and the flash map a completed run leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/dispatcher.h"
#include "engine/engine.h"
#include "engine/images.h"
#include "engine/update_worker.h"
#include "tests/engine/fake_host.h"
#include "tests/sim/harness.h"

namespace q4m::sim::test {

using namespace std::chrono_literals;

// Short limits, so that a lost block reply costs blockReply, not 1 s.
inline engine::Timings fastTimings(std::chrono::milliseconds blockReply = 150ms) {
    engine::Timings t;
    t.identityReply = t.beginReply = t.bootStampRead = t.eraseReply = t.endReply = 5s;
    t.beginPause = 1ms;
    t.blockReply = blockReply;
    t.retryPause = 1ms;
    t.statusGiveUp = 2 * blockReply;
    t.readForget = 10 * blockReply;
    return t;
}

// Limits no reply of a healthy device comes near even on a loaded machine:
// for runs on real threads and the real clock, which must not fail because
// the machine was slow.
inline engine::Timings patientTimings() {
    engine::Timings t = fastTimings(std::chrono::seconds(30));
    t.identityReply = t.beginReply = t.bootStampRead = t.eraseReply = t.endReply = 60s;
    return t;
}

// The engine's owner with the simulator on the other end of the wire.
//
// Drive::Virtual (the default): engine, dispatcher and simulator on one
// virtual clock, the dispatcher run inline as each message of the device
// arrives, everything on the thread that calls run(). A seed then fixes the
// run exactly, and no limit takes real time.
// Drive::Threads: the product's arrangement, a poll thread dispatching and
// the real clock; for proving the threads and hand-overs.
struct Bench {
    using Poll = q4m::test::FakeHost::Poll;
    enum class Drive { Virtual, Threads };

    explicit Bench(SimConfig config, engine::Timings timings = fastTimings(),
                   Drive drive = Drive::Virtual, Poll poll = Poll::EveryMillisecond)
        : virtual_(drive == Drive::Virtual),
          sim(onClock(std::move(config))),
          engine(host, timings,
                 virtual_ ? static_cast<engine::Clock&>(clock) : engine::steadyClock()) {
        sim.setSender([this](Bytes m) {
            host.receive(std::move(m));
            // The virtual poll tick: the dispatcher runs at this moment of
            // virtual time, but not inside the send that may have brought the
            // message (the command set is locked there, as a send is on the
            // worker's thread and the dispatcher on another in the product).
            if (!virtual_ || dispatchDue_) return;
            dispatchDue_ = true;
            clock.schedule(clock.now(), [this] {
                dispatchDue_ = false;
                engine::dispatchReplies(engine);
            });
        });
        host.setDevice([this](const Bytes& sent) {
            sim.receive(sent);
            return std::vector<Bytes>{};
        });
        if (!virtual_) host.startPolling(engine, poll);
    }
    ~Bench() { host.stopPolling(); }

    std::vector<std::string> run() {
        engine::UpdateWorker(engine);
        return host.recorder().calls();
    }

    // Declared first: the simulator and the engine run on it.
    engine::VirtualClock clock;
    const bool virtual_;
    bool dispatchDue_ = false;  // virtual only: one thread
    q4m::test::FakeHost host;
    DeviceSimulator sim;  // after host: its answers go to host until it is gone
    engine::Engine engine;

  private:
    SimConfig onClock(SimConfig config) {
        if (virtual_) config.virtualClock = &clock;
        return config;
    }
};

inline Bytes imageBytes(int id) {
    const auto image = engine::findImage(id);
    if (!image) return {};
    return Bytes(image->bytes, image->bytes + image->size);
}

inline Bytes slice(const Bytes& flash, std::uint32_t from, std::uint32_t to) {
    return Bytes(flash.begin() + from, flash.begin() + to);
}

// Reads the host sent: where and how much.
struct Read {
    std::uint32_t address, length;
};

inline bool isRead(const Bytes& m) {
    return m.size() == 17 && m[1] == engine::ManufacturerId &&
           m[4] == static_cast<std::uint8_t>(engine::Command::Read);
}

// What the host sent, in order (from the device's transcript).
inline std::vector<Bytes> sent(const DeviceSimulator& sim) {
    std::vector<Bytes> out;
    for (const auto& e : sim.transcript())
        if (e.direction == TranscriptEntry::Direction::ToDevice) out.push_back(e.bytes);
    return out;
}

inline std::vector<Read> readsOf(const std::vector<Bytes>& messages) {
    std::vector<Read> reads;
    for (const auto& m : messages)
        if (isRead(m)) reads.push_back({engine::getSeptet32(&m[6]), engine::getSeptet32(&m[11])});
    return reads;
}

inline bool isStampRead(const Read& r) {
    return r.address == engine::BootStampAddress && r.length == engine::BootStampLength;
}

// The first address of a region that an unprogrammed block leaves differing
// from the image: its first byte that is not erased flash.
inline std::uint32_t firstWrittenByte(std::uint32_t address, int image) {
    const Bytes bytes = imageBytes(image);
    const auto at = std::find_if(bytes.begin(), bytes.end(), [](auto b) { return b != 0xFF; });
    return address + static_cast<std::uint32_t>(at - bytes.begin());
}

// The flash map a completed run leaves behind.
inline void expectUpdatedFlash(const Bytes& flash, bool bootRewritten, const Bytes& oldBoot = {}) {
    const auto boot = imageBytes(142), main = imageBytes(133), app = imageBytes(129),
               sector = imageBytes(139);
    ASSERT_EQ(boot.size(), 0x23000u);
    EXPECT_EQ(slice(flash, 0, 0x23000), bootRewritten ? boot : oldBoot);
    EXPECT_EQ(slice(flash, 0x23000, 0x40000), main);
    EXPECT_EQ(slice(flash, 0x40000, 0x40000 + static_cast<std::uint32_t>(app.size())), app);
    const auto rest = slice(flash, 0x40000 + static_cast<std::uint32_t>(app.size()), 0xDF000);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(slice(flash, 0xDF000, 0xE0000), sector);
}

inline bool completed(const std::vector<std::string>& calls) {
    return std::find(calls.begin(), calls.end(), "status:Version update completed.") != calls.end();
}

// The run ended with an error box.
inline bool reported(const std::vector<std::string>& calls) {
    return std::any_of(calls.begin(), calls.end(),
                       [](const std::string& c) { return c.rfind("error:", 0) == 0; });
}

// The flash an uninterrupted, fault-free run leaves on a fresh device.
inline const Bytes& exactFlash() {
    static const Bytes flash = [] {
        Bench bench(SimConfig{});
        bench.run();
        return bench.sim.flashCopy();
    }();
    return flash;
}

// How a sweep's runs ended. Success with a wrong flash or before the device
// had answered every block, and an end without success or error box, are the
// silent failures that may never happen.
struct Tally {
    int runs = 0, exact = 0, reported = 0, silent = 0;

    // True when the run ended in one of the two allowed ways. expected: the
    // flash a completed run leaves (on a fresh device, exactFlash()).
    bool add(const std::vector<std::string>& calls, const Bytes& flash, const SimCounters& counters,
             const Bytes& expected = exactFlash()) {
        ++runs;
        const bool done = completed(calls);
        if (done && flash == expected && counters.endWhileBusy == 0) {
            ++exact;
            return true;
        }
        if (!done && test::reported(calls)) {
            ++reported;
            return true;
        }
        ++silent;
        return false;
    }

    void print(const char* sweep) const {
        std::printf("%s: %d runs, %d exact, %d reported failures, %d silent failures\n", sweep,
                    runs, exact, reported, silent);
    }
};

}  // namespace q4m::sim::test

// The device for the update procedure's tests: the simulator (the one device
// model of every test) with a script that decides, per request, whether and
// how it is answered, and a record of the requests in order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dispatcher.h"
#include "engine/engine.h"
#include "sim/device_simulator.h"
#include "tests/engine/fake_host.h"

namespace q4m::test {

using Req = sim::RequestKind;
using Request = sim::RequestInfo;

// How one request is answered: as the device does, with a StatusMessage
// carrying a status, or not at all. For a ReadRequest, status 0 is a proper
// ReadReply and status 1 one whose CRC fails; for an IdentityRequest, status 0
// is the IdentityReply.
struct Answer {
    bool silent = false;
    std::uint8_t status = 0;
};
inline Answer ok() {
    return {};
}
inline Answer silence() {
    return {true, 0};
}
inline Answer status(std::uint8_t s) {
    return {false, s};
}

class ScriptedDevice {
  public:
    // The part of the flash the update writes.
    static constexpr std::uint32_t FlashSize = 0xE0000;

    // Decides the answer to the n-th request (from 1) of a kind; default: success.
    std::function<Answer(Req kind, int n)> script;
    // Told of every request after it is recorded, before it is answered.
    std::function<void(const Request&)> onRequest;
    // Set before the first message: the device is made then.
    engine::DeviceIdentity identity{0x3C, 0x00, 0x02, 0x00};

    // Replies are queued and dispatched on the sending thread before the send
    // returns, so a run needs no poll thread and a missing reply is exactly a
    // timeout. (None of these replies makes the dispatcher send an answer.)
    void attachInline(FakeHost& host, engine::Engine& engine) {
        host.setDevice([this, &host, &engine](const Bytes& sent) {
            for (auto& reply : answer(sent)) host.receive(std::move(reply));
            engine::dispatchReplies(engine);
            return std::vector<Bytes>{};
        });
    }
    // Replies go through the host's queue to a poll thread, as with a real port.
    void attachPolled(FakeHost& host) {
        host.setDevice([this](const Bytes& sent) { return answer(sent); });
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int count(Req kind) const {
        int n = 0;
        for (const auto& r : requests()) n += r.kind == kind;
        return n;
    }
    std::vector<std::uint8_t> flash() {
        auto all = device().flashCopy();
        all.resize(FlashSize);
        return all;
    }
    void setFlash(std::uint32_t address, const std::uint8_t* bytes, std::uint32_t n) {
        auto all = device().flashCopy();
        std::copy(bytes, bytes + n, all.begin() + address);
        device().setFlash(all);
    }

    // The device's replies to one message of the host (with no latency they
    // have all been sent when receive() returns).
    std::vector<Bytes> answer(const Bytes& m) {
        device().receive(m);
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }

    static Request parse(const Bytes& m) { return sim::describeRequest(m); }

  private:
    sim::DeviceSimulator& device() {
        std::lock_guard lock(mutex_);
        if (!device_) {
            sim::SimConfig config;
            config.device.identity = identity;
            config.device.revision = "1.00";
            config.device.bootStamp = "\xFF\xFF\xFF\xFF";  // an erased flash
            config.startUpdating = true;
            config.recordTranscript = false;
            config.script = [this](std::span<const std::uint8_t> m) { return decide(m); };
            device_ = std::make_unique<sim::DeviceSimulator>(std::move(config));
            device_->setSender([this](Bytes reply) {
                std::lock_guard sentLock(mutex_);
                sent_.push_back(std::move(reply));
            });
        }
        return *device_;
    }

    sim::Scripted decide(std::span<const std::uint8_t> m) {
        const Request r = sim::describeRequest(m);
        int n;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
            n = ++counts_[static_cast<std::size_t>(r.kind)];
        }
        if (r.kind == Req::Other) return {};
        if (onRequest) onRequest(r);
        const Answer a = script ? script(r.kind, n) : ok();
        using Kind = sim::Scripted::Kind;
        if (a.silent) return {Kind::LostInbound};
        if (a.status == 0) return {};
        if (r.kind == Req::Read && a.status == 1) return {Kind::DamagedRead};
        return {Kind::Refuse, a.status};
    }

    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::array<int, sim::RequestKindCount> counts_{};
    std::vector<Bytes> sent_;
    std::unique_ptr<sim::DeviceSimulator> device_;  // last: its sends reach the members above
};

}  // namespace q4m::test

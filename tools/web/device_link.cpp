// The simulated device behind a stand-in for the browser's Web MIDI, for the
// page's tests and benchmark (tests/web): a script replaces
// navigator.requestMIDIAccess before the page loads, and its ports carry
// the page's messages to this device and its answers back. The page's own
// code, Web MIDI backend included, runs as with a real device.
//
// The device sits behind an in-process MIDI service, whose wire model paces
// both directions as the terminal tool's simulated device is paced. Threads:
// the page's main thread queues what the page sends (q4m_devsim_send); a
// thread of the link sends it on in order; the device's answers arrive on
// the service's thread and are carried to the main thread without waiting.
#include <emscripten/emscripten.h>

#include <CLI/CLI.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "engine/images.h"
#include "midi/virtual/virtual_service.h"
#include "sim/device_simulator.h"
#include "tools/common/sim_options.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace q4m;

class Link final : public midi::InputSink {
  public:
    Link(const sim::SimConfig& config, double wireRate) : device_(config) {
        wire_.setWireRate(wireRate);
        const auto ports = device_.attach(wire_);
        before_ = device_.flashCopy();
        wire_.openOutput(ports.outIndex, output_);
        wire_.openInput(ports.inIndex, *this, input_);
        sender_ = std::thread([this] { run(); });
    }

    ~Link() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_one();
        sender_.join();
        if (input_) input_->close();
    }

    // Main thread: one message the page sent.
    void send(const std::uint8_t* bytes, int length) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(bytes, bytes + length);
        }
        queued_.notify_one();
    }

    // The first address where the device's flash differs from the plan's
    // rows applied to the flash it started with; -1 where none does.
    int flashDifference() const {
        Bytes expected = before_;
        for (const engine::FlashStep& step : engine::FlashPlan) {
            if (step.kind == engine::StepKind::Erase) {
                std::fill_n(expected.begin() + step.address, step.size, std::uint8_t{0xFF});
            } else if (const auto image = engine::findImage(static_cast<int>(step.imageId))) {
                std::copy_n(image->bytes, image->size, expected.begin() + step.address);
            }
        }
        const Bytes flash = device_.flashCopy();
        const auto differs = std::mismatch(flash.begin(), flash.end(), expected.begin());
        return differs.first == flash.end() ? -1 : static_cast<int>(differs.first - flash.begin());
    }

    int messagesReceived() const { return device_.counters().messagesReceived; }

  private:
    void received(std::span<const std::uint8_t> message) override {
        // The main thread frees the copy once the page has it.
        auto* copy = static_cast<std::uint8_t*>(std::malloc(message.size()));
        std::memcpy(copy, message.data(), message.size());
        MAIN_THREAD_ASYNC_EM_ASM(
            {
                const bytes = HEAPU8.slice($0, $0 + $1);
                _free($0);
                if (Module['deviceReply']) Module['deviceReply'](bytes);
            },
            copy, static_cast<int>(message.size()));
    }
    void dropped(midi::DropReason) override {}

    void run() {
        for (;;) {
            Bytes message;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                message = std::move(queue_.front());
                queue_.pop_front();
            }
            output_->send(message, std::chrono::seconds(10));
        }
    }

    midi::VirtualMidiService wire_;  // outlives the device
    sim::DeviceSimulator device_;
    Bytes before_;
    std::unique_ptr<midi::MidiOutput> output_;
    std::unique_ptr<midi::MidiInput> input_;
    std::mutex mutex_;  // guards queue_ and stopping_
    std::condition_variable queued_;
    std::deque<Bytes> queue_;
    bool stopping_ = false;
    std::thread sender_;
};

std::unique_ptr<Link> link;

char* newText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

extern "C" {

// Starts a fresh device with the terminal tool's simulator options
// ("--sim-drop 0.1 --sim-seed 3 --sim-wire-rate 48"). Null when started,
// else why not (freed by the caller).
EMSCRIPTEN_KEEPALIVE char* q4m_devsim_start(const char* arguments) {
    CLI::App app;
    tools::SimOptions options;
    tools::addSimOptions(app, options, tools::SimSpelling::Prefixed);
    double wireRate = 0;
    app.add_option("--sim-wire-rate", wireRate);
    std::vector<std::string> words;
    std::istringstream stream(arguments);
    for (std::string word; stream >> word;) words.push_back(word);
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return newText(error.what());
    }
    if (std::string why = tools::finishSimOptions(options, tools::SimSpelling::Prefixed);
        !why.empty())
        return newText(why);
    link.reset();
    link = std::make_unique<Link>(tools::simConfig(options, std::chrono::milliseconds(1500)),
                                  wireRate);
    return nullptr;
}

EMSCRIPTEN_KEEPALIVE void q4m_devsim_send(const std::uint8_t* bytes, int length) {
    if (link) link->send(bytes, length);
}

EMSCRIPTEN_KEEPALIVE int q4m_devsim_flash_difference() {
    return link ? link->flashDifference() : 0;
}

EMSCRIPTEN_KEEPALIVE int q4m_devsim_messages() {
    return link ? link->messagesReceived() : 0;
}

}  // extern "C"

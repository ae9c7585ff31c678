#include "midi/webmidi/webmidi_service.h"

#include <emscripten/emscripten.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "midi/sysex_joiner.h"

extern "C" {
// webmidi.js, run on the main thread.
int q4m_webmidi_list(int direction);
int q4m_webmidi_port_name(int direction, int index, char* buffer, int size);
int q4m_webmidi_open(int direction, int index, int handle);
void q4m_webmidi_close(int handle);
int q4m_webmidi_send(int handle, const std::uint8_t* bytes, int length);
void q4m_webmidi_watch(int on);
}

namespace q4m::midi {

namespace {

enum JsResult { JsDone = 0, JsNoPort = 1, JsGone = 2, JsRefused = 3, JsInvalid = 4 };

MidiResult fromJs(int code) {
    switch (code) {
        case JsDone:
            return MidiResult::Ok;
        case JsNoPort:
            return MidiResult::NoDevice;
        case JsGone:
            return MidiResult::Gone;
        // The browser holds SysEx back unless the user allowed it.
        case JsRefused:
            return {MidiResult::Refused, "the browser does not allow SysEx"};
        default:
            return MidiResult::Failed;
    }
}

int directionCode(PortDirection direction) {
    return direction == PortDirection::In ? 0 : 1;
}

class WebMidiInput;

// The open inputs by handle, and the port watcher. The main thread's calls
// (below) look an input up and call its sink with mutex held, so that an
// input's close, which takes it out under the same lock, returns only once
// no call of its sink is running.
struct Registry {
    std::mutex mutex;
    std::map<int, WebMidiInput*> inputs;
    MidiService::PortsChangedFn changed;
    std::atomic<int> nextHandle{1};
};

Registry& registry() {
    static Registry instance;
    return instance;
}

class WebMidiInput final : public MidiInput {
  public:
    WebMidiInput(InputSink& sink, int handle, std::function<void()> arrived)
        : sink_(sink), handle_(handle), arrived_(std::move(arrived)) {}
    ~WebMidiInput() override { close(); }

    MidiResult close() override {
        {
            std::lock_guard lock(registry().mutex);
            if (closed_) return MidiResult::Ok;
            registry().inputs.erase(handle_);
            closed_ = true;
        }
        q4m_webmidi_close(handle_);
        return MidiResult::Ok;
    }

    // Main thread, registry lock held.
    void received(std::span<const std::uint8_t> bytes) {
        joiner_.feed(bytes, sink_);
        if (arrived_) arrived_();
    }
    void gone() {
        sink_.gone();
        if (arrived_) arrived_();
    }

  private:
    InputSink& sink_;
    const int handle_;
    const std::function<void()> arrived_;
    SysexJoiner joiner_;   // main thread only
    bool closed_ = false;  // under the registry's lock
};

class WebMidiOutput final : public MidiOutput {
  public:
    explicit WebMidiOutput(int handle) : handle_(handle) {}
    ~WebMidiOutput() override { q4m_webmidi_close(handle_); }

    // Web MIDI copies the bytes and queues them; it has no back-pressure
    // and no notice of the bytes leaving. The update's stop-and-wait keeps
    // at most one block and a few short requests queued, so the limit is
    // never reached here.
    MidiResult send(std::span<const std::uint8_t> message, std::chrono::milliseconds) override {
        if (cancelled_) return MidiResult::Cut;
        return fromJs(q4m_webmidi_send(handle_, message.data(), static_cast<int>(message.size())));
    }
    void cancel() override { cancelled_ = true; }

  private:
    const int handle_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

WebMidiService::WebMidiService(std::function<void()> arrived) : arrived_(std::move(arrived)) {}

WebMidiService::~WebMidiService() {
    watchPorts({});
}

std::vector<PortInfo> WebMidiService::listPorts(PortDirection direction) {
    const int dir = directionCode(direction);
    const int count = q4m_webmidi_list(dir);
    std::vector<PortInfo> ports(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        char name[PortNameLimit + 1] = {};
        q4m_webmidi_port_name(dir, i, name, sizeof name);
        // Web MIDI has no address notation of its own that a user would know.
        ports[static_cast<std::size_t>(i)].name = name;
    }
    return ports;
}

MidiResult WebMidiService::openInput(int index, InputSink& sink,
                                     std::unique_ptr<MidiInput>& opened) {
    const int handle = registry().nextHandle++;
    auto input = std::make_unique<WebMidiInput>(sink, handle, arrived_);
    {
        std::lock_guard lock(registry().mutex);
        registry().inputs[handle] = input.get();
    }
    // On failure the input goes, taking itself out of the registry.
    if (const MidiResult result = fromJs(q4m_webmidi_open(0, index, handle)); !result.ok())
        return result;
    opened = std::move(input);
    return MidiResult::Ok;
}

MidiResult WebMidiService::openOutput(int index, std::unique_ptr<MidiOutput>& opened) {
    const int handle = registry().nextHandle++;
    if (const MidiResult result = fromJs(q4m_webmidi_open(1, index, handle)); !result.ok())
        return result;
    opened = std::make_unique<WebMidiOutput>(handle);
    return MidiResult::Ok;
}

bool WebMidiService::watchPorts(PortsChangedFn changed) {
    const bool on = static_cast<bool>(changed);
    {
        std::lock_guard lock(registry().mutex);
        registry().changed = std::move(changed);
    }
    // Runs on the main thread after any notice in progress there: once it
    // returns, the previous watcher is not running.
    q4m_webmidi_watch(on ? 1 : 0);
    return true;
}

}  // namespace q4m::midi

using q4m::midi::registry;

extern "C" {

// Main thread: bytes as one Web MIDI event carried them.
EMSCRIPTEN_KEEPALIVE void q4m_webmidi_received(int handle, const std::uint8_t* bytes, int length) {
    std::lock_guard lock(registry().mutex);
    const auto found = registry().inputs.find(handle);
    if (found != registry().inputs.end())
        found->second->received({bytes, static_cast<std::size_t>(length)});
}

// Main thread: the port of an open input disconnected.
EMSCRIPTEN_KEEPALIVE void q4m_webmidi_gone(int handle) {
    std::lock_guard lock(registry().mutex);
    const auto found = registry().inputs.find(handle);
    if (found != registry().inputs.end()) found->second->gone();
}

// Main thread: a port connected or disconnected.
EMSCRIPTEN_KEEPALIVE void q4m_webmidi_ports_changed() {
    q4m::midi::MidiService::PortsChangedFn changed;
    {
        std::lock_guard lock(registry().mutex);
        changed = registry().changed;
    }
    if (changed) changed();
}

}  // extern "C"

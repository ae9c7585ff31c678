#include "app/updater_session.h"

#include <system_error>
#include <utility>

#include "app/device_lock.h"
#include "engine/dispatcher.h"
#include "engine/update_worker.h"

namespace q4m::app {

UpdaterSession::UpdaterSession(midi::MidiService& midi, midi::TimerService& timer,
                               engine::UpdateView& view, const engine::Timings& timings)
    : UpdaterSession(midi, std::make_unique<midi::PollClock>(timer, timings.pollPeriod), nullptr,
                     view, timings) {}

UpdaterSession::UpdaterSession(midi::MidiService& midi, midi::PollClock& clock,
                               engine::UpdateView& view, const engine::Timings& timings)
    : UpdaterSession(midi, nullptr, &clock, view, timings) {}

UpdaterSession::UpdaterSession(midi::MidiService& midi, std::unique_ptr<midi::PollClock> ownClock,
                               midi::PollClock* sharedClock, engine::UpdateView& view,
                               const engine::Timings& timings)
    : view_(view),
      midi_(midi),
      inPort_(midi),
      outPort_(midi, timings.sendCompletion, timings.closeGrace),
      engine_(*this, timings),
      ownClock_(std::move(ownClock)),
      clock_(sharedClock ? *sharedClock : *ownClock_) {}

UpdaterSession::~UpdaterSession() {
    shutdown();
}

namespace {

template <typename Port>
std::vector<std::string> namesOf(Port& port) {
    std::vector<std::string> names;
    const int count = port.deviceCount();
    for (int i = 0; i < count; ++i) {
        char name[Port::NameCapacity] = {};
        port.deviceName(i, name);
        names.emplace_back(name);
    }
    return names;
}

template <typename Port>
std::string nameOf(Port& port, int index) {
    char name[Port::NameCapacity] = {};
    port.deviceName(index, name);
    return name;
}

}  // namespace

std::vector<std::string> UpdaterSession::inPortNames() {
    return namesOf(inPort_);
}

std::vector<std::string> UpdaterSession::outPortNames() {
    return namesOf(outPort_);
}

void UpdaterSession::setTrace(TraceFn trace) {
    trace_ = std::move(trace);
}

void UpdaterSession::startPolling() {
    if (polling_ != 0) clock_.remove(std::exchange(polling_, 0));
    // One message a turn: sessions sharing the clock take turns message by message.
    polling_ = clock_.add([this] { return engine::dispatchReplies(engine_, 1); });
}

UpdaterSession::OpenResult UpdaterSession::openPorts(int outIndex, int inIndex) {
    // Named from the list the indices were chosen from, before anything relists.
    openedOut_ = nameOf(outPort_, outIndex);
    openedIn_ = nameOf(inPort_, inIndex);
    const auto outs = midi_.listPorts(midi::PortDirection::Out);
    openedSlot_ = outIndex >= 0 && static_cast<std::size_t>(outIndex) < outs.size()
                      ? deviceSlot(outs[static_cast<std::size_t>(outIndex)])
                      : "-";
    outPort_.close();
    if (!outPort_.open(outIndex).ok()) return OpenResult::OutputFailed;
    inPort_.stop();
    inPort_.setDeviceIndex(inIndex);
    if (!inPort_.start().ok()) return OpenResult::InputFailed;
    return OpenResult::Ok;
}

bool UpdaterSession::startWorker(Job job) {
    // The previous run has ended (busy is clear), so this join returns at once.
    joinWorker();
    engine_.reply.resetEvent();
    workerRunning_ = true;
    try {
        worker_ = std::thread([this, job] {
            // Only an update is a run of the history; asking who is there is not.
            if (job == Job::Identify) {
                engine::IdentifyWorker(engine_);
            } else {
                engine::UpdateWorker(engine_);
                if (runEnded_) runEnded_();
            }
            workerRunning_ = false;
        });
    } catch (const std::system_error&) {
        workerRunning_ = false;
        return false;
    }
    return true;
}

void UpdaterSession::joinWorker() {
    if (worker_.joinable()) worker_.join();
}

void UpdaterSession::cancel() {
    // The run is marked cancelled before its ports go: a send that then fails
    // on the closed port is the cancel's doing, not a device gone, and the
    // worker ends silently instead of reporting it.
    engine_.reply.cancel();
    outPort_.close();
    inPort_.stop();
}

void UpdaterSession::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    cancel();
    // The worker may still use the engine and the ports: they stay until it ends.
    joinWorker();
    if (polling_ != 0) clock_.remove(std::exchange(polling_, 0));
}

int UpdaterSession::sendSysex(const std::uint8_t* bytes, std::uint32_t length) {
    // Traced before the send so that the trace keeps a request ahead of its reply.
    if (trace_) trace_(TraceEvent::Outbound, {bytes, length});
    const int result = outPort_.send({bytes, length}).ok() ? 0 : -1;
    if (result != 0 && trace_) trace_(TraceEvent::OutboundFailed, {bytes, length});
    return result;
}

std::span<const std::uint8_t> UpdaterSession::frontMessage() {
    const auto message = inPort_.frontMessage();
    // Traced when the dispatcher takes it, before it signals the worker: a
    // reply then always comes ahead of the request it lets the worker send,
    // and ahead of the dispatcher's own answer to it. The dispatcher takes
    // each entry once, then pops it.
    if (trace_ && !message.empty()) trace_(TraceEvent::Inbound, message);
    return message;
}

void UpdaterSession::popMessage() {
    inPort_.popMessage();
}

}  // namespace q4m::app

// What one running updater owns and shares between its threads: the MIDI
// ports, its place on the poll clock that drives the reply dispatcher (its
// own clock, or one shared by every session of the process), the engine
// state and the worker thread. The window and the terminal front end both build on it.
//
// Threads: the owner's thread (construction, openPorts, startWorker, cancel,
// shutdown), the timer thread (dispatcher: frontMessage/popMessage/sendSysex),
// the service's input thread (the input port's queue) and the worker thread
// (sendSysex, the view). Shutdown order: cancel (sticky 255 + signal, close
// output, stop input), join the worker, leave the clock, then the ports go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/host.h"
#include "engine/timings.h"
#include "midi/in_port.h"
#include "midi/midi_service.h"
#include "midi/out_port.h"
#include "midi/platform.h"
#include "midi/poll_clock.h"

namespace q4m::app {

class UpdaterSession : public engine::EngineHost {
  public:
    enum class OpenResult { Ok, OutputFailed, InputFailed };
    // Called for every message of the session: outbound as it is sent (and
    // again when that send failed), inbound as the dispatcher took it from the
    // queue. Runs on the sending or timer thread.
    enum class TraceEvent { Outbound, OutboundFailed, Inbound };
    using TraceFn = std::function<void(TraceEvent event, std::span<const std::uint8_t> bytes)>;

    // A poll clock of its own on timer (the window: one device per process).
    UpdaterSession(midi::MidiService& midi, midi::TimerService& timer, engine::UpdateView& view,
                   const engine::Timings& timings = engine::DefaultTimings);
    // On a poll clock shared with the process's other sessions, which must
    // outlive this one.
    UpdaterSession(midi::MidiService& midi, midi::PollClock& clock, engine::UpdateView& view,
                   const engine::Timings& timings = engine::DefaultTimings);
    ~UpdaterSession() override;
    UpdaterSession(const UpdaterSession&) = delete;
    UpdaterSession& operator=(const UpdaterSession&) = delete;

    midi::MidiInPort& inPort() { return inPort_; }
    midi::MidiOutPort& outPort() { return outPort_; }
    // The platform's port names, in list order: what the lists show and the
    // port rule chooses from.
    std::vector<std::string> inPortNames();
    std::vector<std::string> outPortNames();
    engine::Engine& engine() { return engine_; }

    void setTrace(TraceFn trace);  // before startPolling
    // Called on the worker thread at the end of each run, its result final
    // (engine().result). Set before startWorker.
    using RunEndedFn = std::function<void()>;
    void setRunEnded(RunEndedFn ended) { runEnded_ = std::move(ended); }
    // The names of the ports the last openPorts chose (empty: no such port).
    const std::string& openedOutName() const { return openedOut_; }
    const std::string& openedInName() const { return openedIn_; }
    // Where the device behind the opened output sits (deviceSlot); "-" when
    // the service does not describe it.
    const std::string& openedSlot() const { return openedSlot_; }
    void startPolling();  // the dispatcher runs every poll period from now on

    // Closes and reopens the output port on outIndex, then restarts input on inIndex.
    OpenResult openPorts(int outIndex, int inIndex);
    // What a worker does: the whole update, or only ask the device who it is.
    enum class Job { Update, Identify };
    // Resets the reply event and starts the worker; false when no thread could be started.
    bool startWorker(Job job = Job::Update);
    // Blocks until the current worker (if any) has returned.
    void joinWorker();
    // True from startWorker until the worker's procedure has returned. A UI
    // thread must not join a worker that may still be waiting for it.
    bool workerRunning() const { return workerRunning_.load(); }

    // The window is going away: output closed, input stopped, the run cancelled.
    void cancel();
    // cancel, wait for the worker, leave the poll clock. Idempotent.
    void shutdown();

    // EngineHost
    int sendSysex(const std::uint8_t* bytes, std::uint32_t length) override;
    std::span<const std::uint8_t> frontMessage() override;
    void popMessage() override;
    engine::UpdateView& view() override { return view_; }

  private:
    // Exactly one of ownClock and sharedClock.
    UpdaterSession(midi::MidiService& midi, std::unique_ptr<midi::PollClock> ownClock,
                   midi::PollClock* sharedClock, engine::UpdateView& view,
                   const engine::Timings& timings);

    engine::UpdateView& view_;
    midi::MidiService& midi_;
    midi::MidiInPort inPort_;
    midi::MidiOutPort outPort_;
    engine::Engine engine_;
    TraceFn trace_;
    RunEndedFn runEnded_;
    std::string openedOut_, openedIn_, openedSlot_ = "-";
    std::thread worker_;
    std::atomic<bool> workerRunning_{false};
    std::unique_ptr<midi::PollClock> ownClock_;
    midi::PollClock& clock_;
    midi::PollClock::Id polling_ = 0;  // the dispatch registered with clock_, 0 when none
    bool shutDown_ = false;
};

}  // namespace q4m::app

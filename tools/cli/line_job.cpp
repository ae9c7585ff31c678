// --line: the line station. Waits for units to be plugged in (through the
// service's port watch, or a look every RescanPeriod where it has none),
// flashes each once per plug-in as it appears, says its result at once and
// waits for the next, until a signal or --count units. Then the figures of
// each slot.
//
// Threads: the station's loop runs on the calling thread and alone touches
// the slots and figures; each unit runs on a thread of its own, which owns
// its DeviceRun (as device_run.h asks) and hands its outcome back through
// Station::mutex_. The port watch and the signal only set flags under that
// mutex and wake the loop.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "app/device_lock.h"
#include "app/port_choice.h"
#include "app/run_history.h"
#include "engine/device.h"
#include "midi/poll_clock.h"
#include "midi/portable/portable_timer.h"
#include "tools/cli/device_runs.h"
#include "tools/cli/jobs.h"
#include "tools/cli/json_view.h"
#include "tools/cli/line_slots.h"
#include "tools/cli/messages.h"
#include "tools/cli/platform_midi.h"
#include "tools/cli/run_report.h"
#include "tools/cli/terminal_view.h"

namespace q4m::cli {

namespace {

// A unit must be seen whole (both ports) this long before it is flashed: a
// USB device announces its ports one by one, and a cable half in may come
// and go. Long enough for that, short next to a flash.
constexpr auto SettleTime = std::chrono::milliseconds(1500);
// Where the service cannot announce ports coming and going.
constexpr auto RescanPeriod = std::chrono::milliseconds(500);

struct SlotFigures {
    int units = 0;
    int firstPass = 0;  // completed with nothing sent again
    int retries = 0;    // blocks sent again, over all units
    int failures = 0;
    std::vector<double> seconds;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class Station {
  public:
    Station(const CliOptions& options, Midi& midi, SignalWatcher& signals, std::string command)
        : options_(options),
          midi_(midi),
          signals_(signals),
          command_(std::move(command)),
          lines_(stdout),
          history_(app::historyFilePath(),
                   [](const std::string& why) {
                       printError("the run's history was not saved: " + why);
                   }),
          slots_(SettleTime),
          clock_(timer_, scaledTimings(options.timeScale).pollPeriod) {}

    int run() {
        const bool watched = midi_.service->watchPorts([this] { wake(portsChanged_); });
        // The devices are not known yet: they come as they are plugged in.
        if (options_.json) lines_.write(startObject(options_, {}, "line"));
        say("waiting", "waiting for units" +
                           (options_.count ? " (" + std::to_string(options_.count) + ")" : "") +
                           "; Ctrl-C stops once the units in progress have ended");
        // The first signal ends the station, not the units in progress: an
        // operator ending a shift must not leave a unit half flashed. A
        // second one ends the program at once, as everywhere in the tool.
        if (!signals_.armWith([] { return true; }, [this] { wake(stopping_); })) stopping_ = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            reap(lock);
            const bool countReached = options_.count > 0 && started_ >= options_.count;
            if ((stopping_ || countReached) && units_.empty()) break;
            if (!stopping_ && !countReached) {
                portsChanged_ = false;
                lock.unlock();
                startDue();
                lock.lock();
                continue;  // units may have ended meanwhile
            }
            changed_.wait(lock, [&] { return !ended_.empty() || (stopping_ && units_.empty()); });
        }
        lock.unlock();
        signals_.disarm();
        if (watched) midi_.service->watchPorts({});
        return report();
    }

  private:
    struct Unit {
        int number = 0;
        LineSlot slot;
        std::unique_ptr<RunView> view;
        std::thread thread;
        DeviceOutcome outcome;
    };

    void wake(bool& flag) {
        std::lock_guard lock(mutex_);
        flag = true;
        changed_.notify_all();
    }

    // Looks at the ports, starts the units that are due, and waits until
    // something may have changed: the ports, a unit's end, a settling unit's
    // time, the signal, or the rescan period.
    void startDue() {
        const auto now = LineSlots::Clock::now();
        for (const LineSlot& slot : slots_.look(present(), now)) {
            if (options_.count > 0 && started_ >= options_.count) break;
            startUnit(slot);
        }
        auto until = now + RescanPeriod;
        if (auto due = slots_.nextDue()) until = std::min(until, *due);
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, until,
                            [&] { return portsChanged_ || stopping_ || !ended_.empty(); });
    }

    // The units plugged in now: each instance whose names mark one IN and one
    // OUT port.
    std::vector<LineSlot> present() {
        const auto ins = midi_.service->listPorts(midi::PortDirection::In);
        const auto outs = midi_.service->listPorts(midi::PortDirection::Out);
        std::vector<std::string> inNames, outNames;
        for (const auto& p : ins) inNames.push_back(p.name);
        for (const auto& p : outs) outNames.push_back(p.name);
        std::vector<LineSlot> slots;
        for (int instance : discoverDevices(inNames, outNames).devices) {
            const auto out = app::matchingPorts(outNames, instance);
            slots.push_back(
                {instance, app::deviceSlot(outs[static_cast<std::size_t>(out.front())])});
        }
        return slots;
    }

    void startUnit(const LineSlot& slot) {
        auto unit = std::make_unique<Unit>();
        unit->number = ++started_;
        unit->slot = slot;
        if (options_.json) {
            unit->view = std::make_unique<JsonView>(lines_, slot.instance);
            lines_.write({{"event", "unit"},
                          {"unit", unit->number},
                          {"slot", slot.key()},
                          {"device", slot.instance}});
        } else {
            unit->view = std::make_unique<TerminalView>(
                stdout, stderr, TerminalLayout{false, 80, label(*unit), nullptr, 0});
            std::printf("[%s] plugged in\n", label(*unit).c_str());
            std::fflush(stdout);
        }
        Unit* u = unit.get();
        std::lock_guard lock(mutex_);
        units_.push_back(std::move(unit));
        u->thread = std::thread([this, u] { runUnit(*u); });
    }

    static std::string label(const Unit& unit) {
        return "unit " + std::to_string(unit.number) + ", slot " + unit.slot.key();
    }

    // On the unit's thread.
    void runUnit(Unit& unit) {
        std::unique_ptr<midi::MidiService> own;
        if (!options_.simulate) {
            std::string why;
            own = openPlatformMidi(why);
        }
        midi::MidiService& service = own ? *own : *midi_.service;
        DeviceOutcome outcome;
        {
            DeviceRun run(options_, service, std::move(own), unit.slot.instance, *unit.view,
                          clock_);
            history_.attach(run.session());
            if (run.prepare({}, -1, command_)) {
                run.start(app::UpdaterSession::Job::Update);
                run.join();
            }
            outcome = run.finish(false);
        }
        if (options_.simulate && !options_.sim.flashOut.empty() &&
            !saveSimulatedFlash(options_, midi_, outcome.device, signals_) &&
            outcome.exit == ExitCompleted)
            outcome.exit = ExitUpdateFailed;
        std::lock_guard lock(mutex_);
        unit.outcome = std::move(outcome);
        ended_.push_back(&unit);
        changed_.notify_all();
    }

    // Says the result of every unit that has ended and lets its slot go.
    void reap(std::unique_lock<std::mutex>& lock) {
        while (!ended_.empty()) {
            Unit* unit = ended_.front();
            ended_.erase(ended_.begin());
            lock.unlock();
            unit->thread.join();
            result(*unit);
            slots_.ended(unit->slot, LineSlots::Clock::now());
            lock.lock();
            std::erase_if(units_, [unit](const auto& u) { return u.get() == unit; });
        }
    }

    void result(const Unit& unit) {
        const DeviceOutcome& o = unit.outcome;
        SlotFigures& f = figures_[unit.slot.key()];
        ++f.units;
        f.retries += o.result.resent;
        if (o.exit == ExitCompleted) {
            f.firstPass += o.result.resent == 0;
            f.seconds.push_back(o.seconds);
        } else {
            ++f.failures;
        }
        if (options_.json) {
            auto fields = resultObject(o);
            fields["event"] = "result";
            fields["unit"] = unit.number;
            fields["slot"] = unit.slot.key();
            fields["device"] = o.device;
            lines_.write(std::move(fields));
        } else {
            std::printf("[%s] %s: %s (%.1f s)\n", label(unit).c_str(),
                        o.exit == ExitCompleted ? "completed" : "FAILED", outcomeText(o).c_str(),
                        o.seconds);
            std::fflush(stdout);
        }
    }

    void say(const char* event, const std::string& text) {
        if (options_.json) {
            lines_.write({{"event", event}, {"text", text}});
        } else {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    }

    // The figures of each slot and of all; 0 when every unit completed.
    int report() {
        SlotFigures all;
        if (!options_.json)
            std::printf("\n%-24s %5s %10s %7s %8s %9s\n", "slot", "units", "first-pass", "retries",
                        "failures", "median s");
        auto line = [&](const std::string& name, const SlotFigures& f) {
            if (options_.json)
                lines_.write({{"event", "slot"},
                              {"slot", name},
                              {"units", f.units},
                              {"first_pass", f.firstPass},
                              {"retries", f.retries},
                              {"failures", f.failures},
                              {"median_seconds", std::round(median(f.seconds) * 1000) / 1000}});
            else
                std::printf("%-24s %5d %10d %7d %8d %9.1f\n", name.c_str(), f.units, f.firstPass,
                            f.retries, f.failures, median(f.seconds));
        };
        for (const auto& [key, f] : figures_) {
            line(key, f);
            all.units += f.units;
            all.firstPass += f.firstPass;
            all.retries += f.retries;
            all.failures += f.failures;
            all.seconds.insert(all.seconds.end(), f.seconds.begin(), f.seconds.end());
        }
        line("all", all);
        const int status = all.failures == 0 ? ExitCompleted : ExitUpdateFailed;
        if (options_.json)
            lines_.write({{"event", "summary"},
                          {"devices", all.units},
                          {"completed", all.units - all.failures},
                          {"exit", status}});
        return status;
    }

    const CliOptions& options_;
    Midi& midi_;
    SignalWatcher& signals_;
    const std::string command_;
    JsonLines lines_;
    app::RunHistory history_;  // before the units' sessions, which it records
    LineSlots slots_;
    std::map<std::string, SlotFigures> figures_;
    int started_ = 0;
    // The units share one poll timer and dispatcher thread.
    midi::PortableTimerService timer_;
    midi::PollClock clock_;

    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Unit>> units_;
    std::vector<Unit*> ended_;
    bool portsChanged_ = false;
    bool stopping_ = false;
};

}  // namespace

int lineJob(const CliOptions& options, Midi& midi, SignalWatcher& signals,
            const std::string& command) {
    if (!midi.noMidi.empty()) {
        printError(noDeviceText(midi.noMidi));
        return ExitNoPort;
    }
    return Station(options, midi, signals, command).run();
}

}  // namespace q4m::cli

/*
 * Carries one device through an update: choosing its ports, locking the device, opening a trace
 * and the MIDI ports, running and cancelling the session's worker, and turning the engine's result
 * into an exit status. The calls must come in order: prepare, then start, then join, then finish.
 * finish reads what the earlier calls left in prepared_, started_ and outcome_.exit. The status is
 * raised step by step: ExitNoPort until the ports open, ExitUpdateFailed once prepared, and the
 * final status in finish. discoverDevices separately scans the instance numbers to find which
 * devices a run over every device covers.
 */
#include "tools/cli/device_run.h"

#include <cstdio>

#include "app/port_choice.h"
#include "engine/device.h"
#include "engine/strings.h"
#include "tools/cli/messages.h"
#include "tools/cli/midi_setup.h"
#include "tools/cli/port_select.h"

namespace q4m::cli {

// Members are initialised in declaration order, and session_ is declared after service_ and view_,
// so both references are bound before the session is built from them.
DeviceRun::DeviceRun(const CliOptions& options, midi::MidiService& service,
                     std::unique_ptr<midi::MidiService> own, int device, RunView& view,
                     midi::PollClock& clock)
    : options_(options),
      own_(std::move(own)),
      service_(service),
      view_(view),
      session_(std::make_unique<app::UpdaterSession>(service_, clock, view_,
                                                     scaledTimings(options.timeScale))) {
    outcome_.device = device;
    // Both Strict and BestEffort turn reading back on; the difference between them only counts in
    // finish.
    session_->engine().verify = options.verify != CliOptions::Verify::No;
    session_->engine().prove = options.prove;
}

// Also reached when finish never ran, for example after a failed prepare, so the session is always
// shut down.
DeviceRun::~DeviceRun() {
    session_->shutdown();
}

bool DeviceRun::prepare(const std::string& traceFile, int traceFd, const std::string& commandLine) {
    const auto inNames = session_->inPortNames();
    const auto outNames = session_->outPortNames();
    // Takes --in when given, else the port matching this run's instance; a negative index means no
    // usable port, with the reason in error.
    const auto in = choosePort(inNames, options_.inPort, outcome_.device, "MIDI IN", "--in",
                               portAddresses(service_, true, inNames.size()));
    const auto out = choosePort(outNames, options_.outPort, outcome_.device, "MIDI OUT", "--out",
                                portAddresses(service_, false, outNames.size()));
    // Set first so that each early return below reports a port problem, unless that return sets
    // another status: a trace failure sets ExitBadUsage.
    outcome_.exit = ExitNoPort;
    if (out.index < 0 || in.index < 0) {
        // When both sides fail, problem keeps the OUT error, but both errors are printed.
        outcome_.problem = out.index < 0 ? out.error : in.error;
        if (out.index < 0) printError(out.error);
        if (in.index < 0) printError(in.error);
        return false;
    }
    in_ = in.index;
    out_ = out.index;
    outcome_.inName = inNames[static_cast<std::size_t>(in_)];
    outcome_.outName = outNames[static_cast<std::size_t>(out_)];
    // Ports of two devices: said at once, and again with a time-out, its
    // likely cause.
    if (options_.inPort || options_.outPort) {
        // Only checked when a port was named on the command line; the hint is kept in the outcome
        // and given to the view to show with a time-out.
        if (const std::string mismatch = portsMismatch(outcome_.outName, outcome_.inName);
            !mismatch.empty()) {
            printError("warning: " + mismatch);
            outcome_.timeOutHint = "--out and --in name ports of different devices (see --list)";
            view_.setTimeOutHint(outcome_.timeOutHint);
        }
    }

    // A simulated device is this process's own: no other program can reach it.
    if (!options_.simulate && !lockDevice()) return false;

    if (!traceFile.empty()) {
        traceFile_ = traceFile;
        // A descriptor opened while the options were checked is used in place of the path; a trace
        // that cannot be written is a usage error (exit 2).
        if (!trace_.open(traceFile, traceFd)) {
            outcome_.problem = "--trace: cannot write '" + traceFile + "'";
            outcome_.exit = ExitBadUsage;
            printError(outcome_.problem);
            return false;
        }
        // A trace opened when checked has its first line already.
        if (traceFd < 0) trace_.comment(versionText());
        // Header comments: the chosen port indices and names, the command line, and the column
        // legend for the recorded lines.
        trace_.comment("out " + std::to_string(out_) + " '" + outcome_.outName + "', in " +
                       std::to_string(in_) + " '" + outcome_.inName + "'");
        trace_.comment("options: " + commandLine);
        trace_.comment("ms, > host to device, < device to host, bytes");
        using Event = app::UpdaterSession::TraceEvent;
        // Each engine message is recorded with its direction; a failed send instead gets a comment
        // after the line of that send, giving its byte count.
        session_->setTrace([this](Event event, std::span<const std::uint8_t> bytes) {
            // A failed send is marked right after its line (sends are serialised).
            if (event == Event::OutboundFailed)
                trace_.comment("the send above failed (" + std::to_string(bytes.size()) +
                               " bytes not sent)");
            else
                trace_.record(event == Event::Outbound, bytes);
        });
    }
    trace_.start();

    session_->startPolling();
    // On either failure the status stays ExitNoPort and prepared_ stays false, so finish returns
    // the outcome as set here.
    switch (session_->openPorts(out_, in_)) {
        case app::UpdaterSession::OpenResult::OutputFailed:
            view_.showError(engine::StringId::CantOpenMidiOut, session_->outPort().lastError());
            outcome_.problem = std::string(engine::loadString(engine::StringId::CantOpenMidiOut));
            return false;
        case app::UpdaterSession::OpenResult::InputFailed:
            view_.showError(engine::StringId::CantOpenMidiIn, session_->inPort().lastError());
            outcome_.problem = std::string(engine::loadString(engine::StringId::CantOpenMidiIn));
            return false;
        case app::UpdaterSession::OpenResult::Ok:
            break;
    }
    // From here, any run that does not end as completed counts as failed.
    outcome_.exit = ExitUpdateFailed;
    prepared_ = true;
    return true;
}

// Uses out_ and in_, so it must follow their assignment in prepare.
bool DeviceRun::lockDevice() {
    const std::string directory = app::defaultLockDirectory();
    // Held: another program holds the lock, and the message names the holder; Failed: the lock
    // directory could not be used.
    switch (deviceLock_.acquire(directory, app::portsAt(service_, out_, in_), ProgramName)) {
        case app::DeviceLock::Result::Acquired:
            return true;
        case app::DeviceLock::Result::Held:
            outcome_.problem = engine::deviceInUseText(deviceLock_.holder());
            break;
        case app::DeviceLock::Result::Failed:
            outcome_.problem = engine::lockDirectoryText(directory);
            break;
    }
    printError(outcome_.problem);  // the status stays ExitNoPort
    return false;
}

bool DeviceRun::start(app::UpdaterSession::Job job) {
    startedAt_ = std::chrono::steady_clock::now();
    // started_ decides in finish whether a duration is measured and which status an unstarted run
    // gets.
    started_ = session_->startWorker(job);
    return started_;
}

// May be called from the signal watcher's thread.
void DeviceRun::cancel() {
    session_->cancel();
}

void DeviceRun::join() {
    session_->joinWorker();
}

DeviceOutcome DeviceRun::finish(bool signalled) {
    session_->shutdown();
    view_.finish();
    // The time ends when the view records the end, else now: the view is finished just above.
    if (started_)
        outcome_.seconds = std::chrono::duration<double>(
                               view_.ended().value_or(RunView::Clock::now()) - startedAt_)
                               .count();
    // A lost trace is reported even for runs that never prepared.
    const bool traceLost = !trace_.close() && !traceFile_.empty();
    if (traceLost) printError("--trace: writing '" + traceFile_ + "' failed");
    if (!prepared_) return outcome_;  // reported by prepare, its status set there
    if (!started_) {
        // A run stopped by a signal before it started ends with 130 and no message; otherwise it
        // is a failure.
        outcome_.exit = signalled ? ExitCancelled : ExitUpdateFailed;
        if (!signalled) {
            outcome_.problem = "the update could not be started";
            printError(outcome_.problem);
        }
        return outcome_;
    }

    // The worker has been joined: its result is final.
    using Kind = engine::RunResult::Kind;
    outcome_.result = session_->engine().result;
    outcome_.rewriting = view_.deviceRewriting();
    // A strict --verify asks for the flash to be shown as written: a device
    // that cannot show it has still been updated, but the run does not pass.
    outcome_.notVerified =
        outcome_.result.kind == Kind::Completed &&
        outcome_.result.verification == engine::RunResult::Verification::NotVerified &&
        options_.verify == CliOptions::Verify::Strict;
    // Checked in this order. A strict, completed run that was not verified gets 1. Any other
    // completed run gets 0. A signal or a Cancelled result gets 130, and anything else gets 1. For
    // example, Completed and NotVerified under BestEffort gives 0.
    if (outcome_.notVerified)
        outcome_.exit = ExitUpdateFailed;
    else if (outcome_.result.kind == Kind::Completed)
        outcome_.exit = ExitCompleted;
    else if (signalled || outcome_.result.kind == Kind::Cancelled)
        outcome_.exit = ExitCancelled;
    else
        outcome_.exit = ExitUpdateFailed;
    // A completed run whose record is lost is reported, not passed.
    if (traceLost) {
        outcome_.problem = "the trace could not be written";
        // Only a passing run is demoted; a cancelled or failed status stays as it is.
        if (outcome_.exit == ExitCompleted) outcome_.exit = ExitUpdateFailed;
    }
    return outcome_;
}

Discovery discoverDevices(const std::vector<std::string>& inNames,
                          const std::vector<std::string>& outNames) {
    Discovery found;
    // For example, an instance matching one IN and no OUT becomes a problem reading "not updated:
    // MIDI IN ports: 1, MIDI OUT port missing with this instance's names", with inName filled and
    // outName empty.
    for (int instance = 1; instance <= engine::MaxInstances; ++instance) {
        const auto ins = app::matchingPorts(inNames, instance);
        const auto outs = app::matchingPorts(outNames, instance);
        // Instances that match no port on either side are skipped without a report.
        if (ins.empty() && outs.empty()) continue;
        if (ins.size() == 1 && outs.size() == 1) {
            found.devices.push_back(instance);
            continue;
        }
        DeviceOutcome problem;
        problem.device = instance;
        problem.exit = ExitNoPort;
        auto side = [](const char* kind, std::size_t n) {
            return std::string(kind) + (n == 0 ? " port missing" : " ports: " + std::to_string(n));
        };
        problem.problem = "not updated: " + side("MIDI IN", ins.size()) + ", " +
                          side("MIDI OUT", outs.size()) + " with this instance's names";
        if (ins.size() == 1) problem.inName = inNames[static_cast<std::size_t>(ins.front())];
        if (outs.size() == 1) problem.outName = outNames[static_cast<std::size_t>(outs.front())];
        found.problems.push_back(std::move(problem));
    }
    return found;
}

}  // namespace q4m::cli

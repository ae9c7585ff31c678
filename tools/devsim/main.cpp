// q4m-devsim: the simulated device as a MIDI device of its own on ALSA, so
// that the updater reaches it through the real kernel stack. By default it is
// a sequencer client "VEXA Q Series" with one duplex port. With --rawmidi
// hw:C,D[,S] it is instead the device behind that raw MIDI device: the gadget
// side of a USB MIDI link (the updater then sees it through the kernel's
// USB-MIDI class driver), or one end of a wired snd-virmidi pair.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "engine/strings.h"
#include "engine/timings.h"
#include "midi/alsa/alsa_device_port.h"
#include "midi/alsa/alsa_input.h"
#include "midi/alsa/alsa_output.h"
#include "midi/alsa/alsa_poll.h"
#include "midi/wire_pace.h"
#include "q4m/version.h"
#include "sim/device_simulator.h"
#include "tools/common/help_format.h"
#include "tools/common/sim_options.h"

namespace {

namespace alsa = q4m::midi::alsa;
using q4m::midi::MidiResult;

// A C string for ALSA: the device's port name.
const std::string DeviceName(q4m::engine::DevicePortName);

// A host that takes none of a reply for this long has stopped listening: the
// reply is lost, as on a wire nobody reads.
constexpr auto SendLimit = std::chrono::seconds(10);

struct Options {
    q4m::tools::SimOptions sim;
    std::string rawmidi;
    int paceBytesPerMs = 0;
    bool exitAfterEnd = false;
    int instance = 1;  // its ports named as the updater's copy N looks for them
};

// What the main thread waits for, told by the link's threads.
struct Events {
    alsa::Waker waker;
    std::atomic<bool> ended{false};
    std::atomic<bool> gone{false};
    void set(std::atomic<bool>& flag) {
        flag = true;
        waker.wake();
    }
};

// Where the link's input hands each whole message: to the device, on the
// input's reader thread, the only thread that calls receive.
class DeviceSink final : public q4m::midi::InputSink {
  public:
    DeviceSink(q4m::sim::DeviceSimulator& device, Events& events)
        : device_(device), events_(events) {}
    void received(std::span<const std::uint8_t> message) override {
        const bool wasUpdating = device_.updating();
        device_.receive(message);
        if (wasUpdating && !device_.updating()) events_.set(events_.ended);
    }
    void dropped(q4m::midi::DropReason reason) override {
        ++(reason == q4m::midi::DropReason::Overrun ? overruns : partials);
    }
    void gone() override { events_.set(events_.gone); }

    std::atomic<int> overruns{0};  // times the platform lost input for lack of room
    std::atomic<int> partials{0};  // messages lost in part

  private:
    q4m::sim::DeviceSimulator& device_;
    Events& events_;
};

// The device's sends, in order on a thread of their own so that no thread of
// the device waits for the host: each goes once a link of the paced rate
// would have carried it (at once, unpaced), the host having it once its last
// byte has crossed.
class Writer {
  public:
    using Clock = q4m::midi::WirePace::Clock;
    explicit Writer(int paceBytesPerMs) : pace_(paceBytesPerMs) {}
    ~Writer() { stop(); }

    void start(q4m::midi::MidiOutput& output, Events& events) {
        thread_ = std::thread([this, &output, &events] { run(output, events); });
    }
    void post(std::vector<std::uint8_t> message) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(message));
        }
        changed_.notify_all();
    }
    // True once every message posted has been sent.
    bool waitSent(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return queue_.empty() && !writing_; });
    }
    // Messages still queued are lost; the output must outlive the call.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run(q4m::midi::MidiOutput& output, Events& events) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            std::vector<std::uint8_t> message = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            const auto due = pace_.carry(Clock::now(), message.size());
            if (changed_.wait_until(lock, due, [&] { return stopping_; })) return;
            lock.unlock();
            // A device that is gone takes nothing more.
            if (!events.gone && output.send(message, SendLimit) == MidiResult::Gone)
                events.set(events.gone);
            lock.lock();
            writing_ = false;
            changed_.notify_all();
        }
    }

    q4m::midi::WirePace pace_;  // the writer thread's
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The device's end of its link: the input delivering into the sink, and the
// output the writer sends on.
struct Link {
    std::unique_ptr<alsa::AlsaDevicePort> port;  // the sequencer client: both ends
    std::unique_ptr<q4m::midi::MidiInput> rawIn;
    std::unique_ptr<q4m::midi::MidiOutput> rawOut;
    std::string description;

    q4m::midi::MidiInput& input() {
        return port ? static_cast<q4m::midi::MidiInput&>(*port) : *rawIn;
    }
    q4m::midi::MidiOutput& output() {
        return port ? static_cast<q4m::midi::MidiOutput&>(*port) : *rawOut;
    }
};

// hw:CARD,DEVICE[,SUBDEVICE] as checked by checkRawmidi.
alsa::Endpoint rawEndpoint(const std::string& text) {
    alsa::Endpoint e;
    e.subdevice = -1;
    std::sscanf(text.c_str(), "hw:%d,%d,%d", &e.card, &e.device, &e.subdevice);
    return e;
}

// Opens the link, its input delivering into sink from then on. Empty why on success.
std::string openLink(const Options& o, q4m::midi::InputSink& sink, Link& link) {
    if (o.rawmidi.empty()) {
        const std::string name = q4m::engine::withInstanceSuffix(DeviceName, o.instance);
        if (!alsa::AlsaDevicePort::open(name, sink, link.port).ok()) return "no ALSA sequencer";
        link.description = link.port->address() + " \"" + name + "\"";
        return {};
    }
    // The output first: the input is armed from its open on, as the host's
    // first request may come at any moment. What does not fit the input
    // buffer is lost, and a paced device leaves the host's bytes there until
    // the wire would have carried them.
    const alsa::Endpoint endpoint = rawEndpoint(o.rawmidi);
    const MidiResult out = alsa::AlsaOutput::open(endpoint, link.rawOut);
    if (!out.ok()) return "cannot open raw MIDI device " + o.rawmidi + " for output: " + out.text();
    const MidiResult in = alsa::AlsaInput::open(endpoint, sink, link.rawIn, o.paceBytesPerMs);
    if (!in.ok()) return "cannot open raw MIDI device " + o.rawmidi + " for input: " + in.text();
    link.description = "raw MIDI device " + o.rawmidi + (o.paceBytesPerMs > 0 ? " (paced)" : "");
    return {};
}

bool saveFlash(const q4m::sim::DeviceSimulator& device, const std::string& path) {
    if (path.empty()) return true;
    std::string error;
    if (device.saveFlash(path, &error)) return true;
    std::fprintf(stderr, "q4m-devsim: %s\n", error.c_str());
    return false;
}

// hw:CARD,DEVICE or hw:CARD,DEVICE,SUBDEVICE, each a number.
std::string checkRawmidi(const std::string& text) {
    auto number = [](std::string_view t) {
        return !t.empty() && t.size() <= 3 && t.find_first_not_of("0123456789") == t.npos;
    };
    std::string_view t = text;
    int numbers = 0;
    bool ok = t.starts_with("hw:");
    for (t.remove_prefix(ok ? 3 : 0); ok && !t.empty(); ++numbers) {
        const auto comma = t.find(',');
        ok = number(t.substr(0, comma)) && (comma == t.npos || comma + 1 < t.size());
        t.remove_prefix(comma == t.npos ? t.size() : comma + 1);
    }
    ok = ok && (numbers == 2 || numbers == 3);
    return ok ? std::string() : "'" + text + "' is not hw:CARD,DEVICE[,SUBDEVICE]";
}

// Parses and checks the command line; the exit status when the program is to
// end at once (help, version, bad usage).
std::optional<int> parse(int argc, char** argv, Options& o) {
    CLI::App app{"The simulated Vexa Q4m as an ALSA MIDI device named \"" + DeviceName + "\".",
                 "q4m-devsim"};
    app.set_version_flag("--version", q4m::versionLine("q4m-devsim"));
    app.footer(
        "Each device option is also taken with the terminal tool's spelling (--sim-drop\n"
        "for --drop). --pace-bytes-per-ms needs --rawmidi. Exit status: 0 stopped\n"
        "(SIGINT, SIGTERM, or --exit-after-end), 1 the ALSA sequencer, the raw MIDI\n"
        "device (also when it goes away, as when unplugged) or the flash file failed,\n"
        "2 bad usage. The flash is saved in every case.");
    q4m::tools::useHelpFormatter(app);
    q4m::tools::addSimOptions(app, o.sim, q4m::tools::SimSpelling::BareOrPrefixed);
    auto* rawmidi =
        app.add_option("--rawmidi", o.rawmidi,
                       "Be the device behind this raw MIDI device (a USB MIDI gadget's, or one "
                       "end of a wired snd-virmidi pair) instead of a sequencer client")
            ->check(checkRawmidi)
            ->type_name("hw:C,D[,S]");
    app.add_option("--pace-bytes-per-ms", o.paceBytesPerMs,
                   "Take the host's bytes and send replies no faster than this (48: USB-MIDI at "
                   "full speed); 0, the default: at once")
        ->transform(q4m::tools::wholeNumberIn(0, 1'000'000))
        ->needs(rawmidi);
    app.add_flag("--exit-after-end", o.exitAfterEnd, "Exit once an update has ended");
    app.add_option("--instance", o.instance,
                   "Name the device as the updater's copy N looks for it (\"" + DeviceName +
                       " (N)\"), as the Nth of several devices")
        ->transform(q4m::tools::wholeNumberIn(1, q4m::engine::MaxInstances))
        ->type_name("N")
        ->excludes(rawmidi);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        // One line, without CLI11's "Run with --help" advice.
        const std::string text = e.what();
        std::fprintf(stderr, "q4m-devsim: %s\n", text.substr(0, text.find('\n')).c_str());
        return 2;
    }
    std::string error = q4m::tools::checkSimNeeds(app, q4m::tools::SimSpelling::BareOrPrefixed);
    if (error.empty())
        error = q4m::tools::finishSimOptions(o.sim, q4m::tools::SimSpelling::BareOrPrefixed);
    if (!error.empty()) {
        std::fprintf(stderr, "q4m-devsim: %s\n", error.c_str());
        return 2;
    }
    return std::nullopt;
}

// Answers the host until a signal, the end of an update (--exit-after-end) or
// the device's going away; saves the flash in every case. The exit status.
int serve(const Options& o, int signalFd) {
    // Declaration order matters: the device's threads post to the writer
    // until the device is gone, and the input hands messages to the device
    // until it is closed.
    Events events;
    Writer writer(o.rawmidi.empty() ? 0 : o.paceBytesPerMs);
    // Late means past the product's block time limit.
    const auto lateDelay = q4m::engine::DefaultTimings.blockReply * 3 / 2;
    q4m::sim::DeviceSimulator device(q4m::tools::simConfig(o.sim, lateDelay));
    q4m::tools::loadFlashInto(device, o.sim);
    device.setSender(
        [&writer](std::vector<std::uint8_t> message) { writer.post(std::move(message)); });
    DeviceSink sink(device, events);
    Link link;
    if (const std::string why = openLink(o, sink, link); !why.empty()) {
        std::fprintf(stderr, "q4m-devsim: %s\n", why.c_str());
        return 1;
    }
    writer.start(link.output(), events);
    std::printf("q4m-devsim: ready as %s\n", link.description.c_str());
    std::fflush(stdout);

    std::vector<pollfd> fds{{signalFd, POLLIN, 0}};
    while (!events.gone && !(events.ended && o.exitAfterEnd)) {
        events.waker.waitFor(fds, -1);
        if (fds.front().revents & POLLIN) break;
    }
    link.input().close();
    const bool gone = events.gone;
    const bool ended = events.ended;
    // The last reply leaves before the flash is saved.
    if (!gone && device.waitIdle(std::chrono::seconds(2))) writer.waitSent(std::chrono::seconds(2));
    writer.stop();
    if (gone) std::fprintf(stderr, "q4m-devsim: the %s went away\n", link.description.c_str());
    const bool saved = saveFlash(device, o.sim.flashOut);
    const auto counters = device.counters();
    std::printf(
        "q4m-devsim: %s; %d messages, %d blocks written, %d CRC failures, %d error "
        "replies, %d input overruns, %d partial messages dropped\n",
        gone    ? "device gone"
        : ended ? "update ended"
                : "stopped",
        counters.messagesReceived, counters.blocksWritten, counters.crcFailures,
        counters.errorReplies, sink.overruns.load(), sink.partials.load());
    return saved && !gone ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: signals arrive through a descriptor in the poll loop, in
    // no other thread, from the first moment on; one that comes before the
    // loop runs ends it at once.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    Options o;
    if (const auto status = parse(argc, argv, o)) return *status;

    alsa::silenceAlsaDiagnostics();  // our own one-line reasons say enough
    return serve(o, signalFd);
}

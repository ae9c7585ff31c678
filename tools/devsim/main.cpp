// q4m-devsim: the simulated device as a MIDI device of its own on ALSA, so
// that the updater reaches it through the real kernel stack. By default it is
// a sequencer client "VEXA Q Series" with one duplex port. With --rawmidi
// hw:C,D[,S] it is instead the device behind that raw MIDI device: the gadget
// side of a USB MIDI link (the updater then sees it through the kernel's
// USB-MIDI class driver), or one end of a wired snd-virmidi pair.
#include <alsa/asoundlib.h>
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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "engine/strings.h"
#include "engine/timings.h"
#include "midi/alsa/alsa_devices.h"
#include "midi/sysex_joiner.h"
#include "q4m/version.h"
#include "sim/device_simulator.h"
#include "tools/common/help_format.h"
#include "tools/common/sim_options.h"
#include "tools/devsim/wire_pace.h"

namespace {

namespace alsa = q4m::midi::alsa;

// A C string for ALSA: the device's port name.
const std::string DeviceName(q4m::engine::DevicePortName);

// Where a link's joiner hands each whole message (to the receive function of
// the read in progress) and counts the ones it lost.
struct Delivery final : q4m::midi::InputSink {
    void received(std::span<const std::uint8_t> message) override { receive(message); }
    void dropped(q4m::midi::DropReason) override { ++partials; }
    std::function<void(std::span<const std::uint8_t>)> receive;
    int partials = 0;
};

// Input is taken in pieces this small, so that pacing holds a message back no
// more than about a millisecond past its last byte.
constexpr std::size_t RawReadPieceBytes = 64;

struct Options {
    q4m::tools::SimOptions sim;
    std::string rawmidi;
    int paceBytesPerMs = 0;
    bool exitAfterEnd = false;
    int instance = 1;  // its ports named as the updater's copy N looks for them
};

// The sequencer side: one client and port, messages joined per sender.
class SequencerLink {
  public:
    ~SequencerLink() {
        if (seq_) snd_seq_close(seq_);
    }

    bool open(const std::string& name, std::string& why) {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
            seq_ = nullptr;
            why = "no ALSA sequencer";
            return false;
        }
        name_ = name;
        snd_seq_set_client_name(seq_, name_.c_str());
        port_ = snd_seq_create_simple_port(
            seq_, name_.c_str(),
            SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE |
                SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_DUPLEX,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
        if (port_ < 0) {
            why = "cannot create the sequencer port";
            return false;
        }
        // A whole data block arrives as one event from a software client.
        alsa::enlargeSequencer(seq_, SND_SEQ_OPEN_DUPLEX);
        return true;
    }

    // To every subscriber: the updater's input.
    void send(const std::vector<std::uint8_t>& message) {
        std::lock_guard lock(sendMutex_);
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_source(&ev, port_);
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(message.size()),
                             const_cast<std::uint8_t*>(message.data()));
        // A full receiver pool clears as the receiver reads; a short wait is enough.
        for (int tries = 0; tries < 2000; ++tries) {
            const int r = snd_seq_event_output_direct(seq_, &ev);
            if (r >= 0 || r != -EAGAIN) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Reads what has arrived and hands each whole message to receive. Always
    // true: a sequencer client does not go away under us.
    template <typename Receive>
    bool read(Receive&& receive) {
        for (;;) {
            snd_seq_event_t* ev = nullptr;
            const int r = snd_seq_event_input(seq_, &ev);
            if (r == -ENOSPC) {  // the kernel dropped events: our pool was full
                ++overruns_;
                continue;
            }
            if (r < 0 || !ev) return true;
            if (ev->type != SND_SEQ_EVENT_SYSEX) continue;
            // Raw devices deliver 256-byte pieces; join them per sender.
            const int sender = ev->source.client * 256 + ev->source.port;
            delivery_.receive = receive;
            joiners_[sender].feed(
                {static_cast<const std::uint8_t*>(ev->data.ext.ptr), ev->data.ext.len}, delivery_);
        }
    }

    std::vector<pollfd> pollFds() const {
        std::vector<pollfd> fds(
            static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq_, POLLIN)));
        snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
        return fds;
    }
    int msUntilDue() const { return -1; }
    bool waitSent(std::chrono::milliseconds) { return true; }
    std::string describe() const {
        return std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_) + " \"" +
               name_ + "\"";
    }
    int overruns() const { return overruns_; }
    int partials() const { return delivery_.partials; }

  private:
    snd_seq_t* seq_ = nullptr;
    int port_ = -1;
    std::string name_;
    std::mutex sendMutex_;
    std::map<int, q4m::midi::SysexJoiner> joiners_;
    Delivery delivery_;
    int overruns_ = 0;
};

// The device behind a raw MIDI device: bytes both ways with no sequencer in
// between, so that no buffer on the way is smaller than a message (the
// sequencer's bridge to a card gives each port 4 KB and drops what does not
// fit). Paced, it takes the host's bytes and sends its own no faster than the
// link's rate, as the real device does; the host's bytes wait in the large
// input buffer meanwhile.
class RawLink {
  public:
    using Clock = q4m::tools::WirePace::Clock;

    ~RawLink() {
        if (writer_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            changed_.notify_all();
            writer_.join();
        }
        if (in_) snd_rawmidi_close(in_);
        if (out_) snd_rawmidi_close(out_);
    }

    bool open(const std::string& device, int paceBytesPerMs, std::string& why) {
        name_ = device;
        const int err = snd_rawmidi_open(&in_, &out_, device.c_str(), SND_RAWMIDI_NONBLOCK);
        if (err < 0) {
            in_ = out_ = nullptr;
            why = "cannot open raw MIDI device " + device + ": " + snd_strerror(err);
            return false;
        }
        // No active-sensing byte to the host on close; room for any reply.
        outBufferBytes_ = alsa::prepareRawOutput(out_);
        if (outBufferBytes_ == 0) {
            why = "raw MIDI device " + device + " has no usable output";
            return false;
        }
        inPace_ = q4m::tools::WirePace(paceBytesPerMs);
        outPace_ = q4m::tools::WirePace(paceBytesPerMs);
        // Last: armed from here on, as the host's first request may come at
        // any moment. What does not fit the input buffer is lost, and a paced
        // device leaves the host's bytes there until the wire would have
        // carried them.
        if (!alsa::prepareRawInput(in_)) {
            why = "raw MIDI device " + device + " refuses a large input buffer";
            return false;
        }
        inFds_ = pollFds(in_, POLLIN);
        writer_ = std::thread([this] { writeLoop(); });
        return true;
    }

    std::vector<pollfd> pollFds() const { return inFds_; }

    // Reads what has arrived and hands each whole message to receive once the
    // link has carried its last byte. False once the device is gone.
    template <typename Receive>
    bool read(Receive&& receive) {
        std::uint8_t bytes[RawReadPieceBytes];
        for (;;) {
            const ssize_t n = snd_rawmidi_read(in_, bytes, sizeof bytes);
            if (n == -EAGAIN || n == 0) break;
            if (n < 0) return false;
            const auto count = static_cast<std::size_t>(n);
            arrived_.push_back({inPace_.carry(Clock::now(), count), {bytes, bytes + count}});
        }
        const auto now = Clock::now();
        while (!arrived_.empty() && arrived_.front().due <= now) {
            join(arrived_.front().bytes, receive);
            arrived_.pop_front();
        }
        return !outGone_.load();
    }

    // Milliseconds until the next piece read has crossed the link, rounded
    // up; -1 when none waits.
    int msUntilDue() const {
        if (arrived_.empty()) return -1;
        const auto left = arrived_.front().due - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    // Queued: the writer thread sends it once the link is free for it.
    void send(std::vector<std::uint8_t> message) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(message));
        }
        changed_.notify_all();
    }

    // True once every queued message has left the kernel's buffer too.
    bool waitSent(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, until, [&] { return queue_.empty() && !writing_; }))
                return false;
        }
        snd_rawmidi_status_t* status = nullptr;
        snd_rawmidi_status_alloca(&status);
        while (!outGone_) {
            if (snd_rawmidi_status(out_, status) < 0) return false;
            if (snd_rawmidi_status_get_avail(status) >= outBufferBytes_) return true;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    std::string describe() const {
        return "raw MIDI device " + name_ + (inPace_.paced() ? " (paced)" : "");
    }
    // Bytes the kernel dropped for lack of room in our input buffer.
    int overruns() const {
        snd_rawmidi_status_t* status = nullptr;
        snd_rawmidi_status_alloca(&status);
        if (snd_rawmidi_status(in_, status) < 0) return 0;
        return static_cast<int>(snd_rawmidi_status_get_xruns(status));
    }
    int partials() const { return delivery_.partials; }

  private:
    struct Piece {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    static std::vector<pollfd> pollFds(snd_rawmidi_t* raw, short events) {
        std::vector<pollfd> fds(static_cast<std::size_t>(snd_rawmidi_poll_descriptors_count(raw)));
        const int n =
            snd_rawmidi_poll_descriptors(raw, fds.data(), static_cast<unsigned>(fds.size()));
        fds.resize(static_cast<std::size_t>(std::max(n, 0)));
        for (pollfd& fd : fds) fd.events = events;
        return fds;
    }

    template <typename Receive>
    void join(std::span<const std::uint8_t> piece, Receive& receive) {
        delivery_.receive = receive;
        joiner_.feed(piece, delivery_);
    }

    void writeLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            std::vector<std::uint8_t> message = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            // The host has the message once its last byte has crossed.
            const auto due = outPace_.carry(Clock::now(), message.size());
            if (changed_.wait_until(lock, due, [&] { return stopping_; })) return;
            lock.unlock();
            if (!outGone_) writeAll(message);
            lock.lock();
            writing_ = false;
            changed_.notify_all();
        }
    }

    // A device that is gone takes nothing more; stopping cuts the wait short.
    void writeAll(std::span<const std::uint8_t> bytes) {
        std::vector<pollfd> fds = pollFds(out_, POLLOUT);
        while (!bytes.empty()) {
            const ssize_t n = snd_rawmidi_write(out_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(n));
                continue;
            }
            if (n != -EAGAIN && n != 0) {
                outGone_ = true;
                return;
            }
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            ::poll(fds.data(), fds.size(), 50);  // the host reads again, or never
        }
    }

    std::string name_;
    snd_rawmidi_t* in_ = nullptr;
    snd_rawmidi_t* out_ = nullptr;
    std::size_t outBufferBytes_ = 0;
    std::vector<pollfd> inFds_;
    // Input: on the main thread only.
    q4m::tools::WirePace inPace_;
    std::deque<Piece> arrived_;
    q4m::midi::SysexJoiner joiner_;
    Delivery delivery_;
    // Output: the writer thread's, behind mutex_.
    q4m::tools::WirePace outPace_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool writing_ = false;
    bool stopping_ = false;
    std::atomic<bool> outGone_{false};
    std::thread writer_;
};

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
        ->check(CLI::Range(0, 1'000'000))
        ->needs(rawmidi);
    app.add_flag("--exit-after-end", o.exitAfterEnd, "Exit once an update has ended");
    app.add_option("--instance", o.instance,
                   "Name the device as the updater's copy N looks for it (\"" + DeviceName +
                       " (N)\"), as the Nth of several devices")
        ->check(CLI::Range(1, q4m::engine::MaxInstances))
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
    const std::string error =
        q4m::tools::finishSimOptions(o.sim, q4m::tools::SimSpelling::BareOrPrefixed);
    if (!error.empty()) {
        std::fprintf(stderr, "q4m-devsim: %s\n", error.c_str());
        return 2;
    }
    return std::nullopt;
}

// Answers the host until a signal, the end of an update (--exit-after-end) or
// the device's going away; saves the flash in every case. The exit status.
// The device lives here, inside the link's lifetime: its threads may send
// until it is gone.
template <typename Link>
int serve(Link& link, const Options& o, int signalFd) {
    // Late means past the product's block time limit.
    const auto lateDelay = q4m::engine::DefaultTimings.blockReply * 3 / 2;
    q4m::sim::DeviceSimulator device(q4m::tools::simConfig(o.sim, lateDelay));
    q4m::tools::loadFlashInto(device, o.sim);
    device.setSender([&link](std::vector<std::uint8_t> message) { link.send(message); });
    std::printf("q4m-devsim: ready as %s\n", link.describe().c_str());
    std::fflush(stdout);

    std::vector<pollfd> fds = link.pollFds();
    fds.push_back({signalFd, POLLIN, 0});
    bool ended = false;
    bool gone = false;
    while (!(ended && o.exitAfterEnd)) {
        if (::poll(fds.data(), fds.size(), link.msUntilDue()) < 0 && errno != EINTR) break;
        if (fds.back().revents & POLLIN) break;
        gone = !link.read([&](std::span<const std::uint8_t> message) {
            const bool wasUpdating = device.updating();
            device.receive(message);
            if (wasUpdating && !device.updating()) ended = true;
        });
        if (gone) break;
    }
    // The last reply leaves before the flash is saved.
    if (!gone && device.waitIdle(std::chrono::seconds(2))) link.waitSent(std::chrono::seconds(2));
    if (gone) std::fprintf(stderr, "q4m-devsim: the %s went away\n", link.describe().c_str());
    const bool saved = saveFlash(device, o.sim.flashOut);
    const auto counters = device.counters();
    std::printf(
        "q4m-devsim: %s; %d messages, %d blocks written, %d CRC failures, %d error "
        "replies, %d input overruns, %d partial messages dropped\n",
        gone    ? "device gone"
        : ended ? "update ended"
                : "stopped",
        counters.messagesReceived, counters.blocksWritten, counters.crcFailures,
        counters.errorReplies, link.overruns(), link.partials());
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
    std::string why;
    if (o.rawmidi.empty()) {
        SequencerLink link;
        if (link.open(q4m::engine::withInstanceSuffix(DeviceName, o.instance), why))
            return serve(link, o, signalFd);
    } else {
        RawLink link;
        if (link.open(o.rawmidi, o.paceBytesPerMs, why)) return serve(link, o, signalFd);
    }
    std::fprintf(stderr, "q4m-devsim: %s\n", why.c_str());
    return 1;
}

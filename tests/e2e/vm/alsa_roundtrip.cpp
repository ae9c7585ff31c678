// Test tool for the VM run: sends one SysEx message out of one ALSA port and
// checks that it arrives, byte for byte, at another, through the product's
// own ports and the ALSA backend.
//
//   q4m-alsa-roundtrip list
//   q4m-alsa-roundtrip link CLIENT_A CLIENT_B   (sequencer: A's first port -> B's)
//   q4m-alsa-roundtrip unlink CLIENT_A CLIENT_B (that link undone: a link holds
//                              its cards' modules, which then cannot unload)
//   q4m-alsa-roundtrip send OUT_NAME IN_NAME SIZE
//   q4m-alsa-roundtrip stall   (a send to a receiver that never reads ends
//                               when the port is closed from another thread)
//   q4m-alsa-roundtrip watch   (a sequencer port that appears and goes away is
//                               announced to the port watcher both times)
//   q4m-alsa-roundtrip await NAME SECONDS
//                              (a device plugged in after "watching" is
//                               printed: the port watcher announces it, and
//                               the lists then hold NAME both ways, as the
//                               window's lists would once refreshed)
//   q4m-alsa-roundtrip answer PORT DEVICE RUNS
//                              (a device on raw MIDI device DEVICE answers at
//                               once; each run opens input PORT as the updater
//                               does, sends the IdentityRequest at once and
//                               checks that the reply is not lost)
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "midi/alsa/alsa_service.h"
#include "midi/in_port.h"
#include "midi/out_port.h"

namespace {

using namespace q4m::midi;
using Clock = std::chrono::steady_clock;

template <typename Port>
int findPort(Port& port, const std::string& name) {
    char text[Port::NameCapacity];
    const int count = port.deviceCount();
    for (int i = 0; i < count; ++i) {
        port.deviceName(i, text);
        if (name == text) return i;
    }
    return -1;
}

int list() {
    AlsaMidiService service;
    MidiInPort in(service);
    MidiOutPort out(service, std::chrono::seconds(10), std::chrono::milliseconds(800));
    char text[MidiInPort::NameCapacity];
    for (int i = 0, n = in.deviceCount(); i < n; ++i) {
        in.deviceName(i, text);
        std::printf("in  %d: %s\n", i, text);
    }
    for (int i = 0, n = out.deviceCount(); i < n; ++i) {
        out.deviceName(i, text);
        std::printf("out %d: %s\n", i, text);
    }
    return 0;
}

// The address of the first port of the client called name.
bool findClient(snd_seq_t* seq, const std::string& name, snd_seq_addr_t& addr) {
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        if (name != snd_seq_client_info_get_name(client)) continue;
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        if (snd_seq_query_next_port(seq, port) < 0) return false;
        addr = *snd_seq_port_info_get_addr(port);
        return true;
    }
    return false;
}

int linkClients(const std::string& from, const std::string& to, bool make) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
        std::printf("roundtrip: no sequencer\n");
        return 1;
    }
    snd_seq_addr_t sender{}, dest{};
    int rc = 1;
    if (!findClient(seq, from, sender) || !findClient(seq, to, dest)) {
        std::printf("roundtrip: client '%s' or '%s' not found\n", from.c_str(), to.c_str());
    } else {
        snd_seq_port_subscribe_t* sub = nullptr;
        snd_seq_port_subscribe_alloca(&sub);
        snd_seq_port_subscribe_set_sender(sub, &sender);
        snd_seq_port_subscribe_set_dest(sub, &dest);
        rc = (make ? snd_seq_subscribe_port(seq, sub) : snd_seq_unsubscribe_port(seq, sub)) < 0;
        const char* outcome = rc != 0 ? "refused" : make ? "made" : "undone";
        std::printf("roundtrip: link %d:%d -> %d:%d %s\n", sender.client, sender.port, dest.client,
                    dest.port, outcome);
    }
    snd_seq_close(seq);
    return rc;
}

int sendAndCompare(const std::string& outName, const std::string& inName, std::size_t size) {
    AlsaMidiService service;
    MidiInPort in(service);
    MidiOutPort out(service, std::chrono::seconds(10), std::chrono::milliseconds(800));
    const int outIndex = findPort(out, outName);
    const int inIndex = findPort(in, inName);
    if (outIndex < 0 || inIndex < 0) {
        std::printf("roundtrip: port '%s' or '%s' not found\n", outName.c_str(), inName.c_str());
        return 1;
    }
    in.setDeviceIndex(inIndex);
    if (!in.start().ok() || !out.open(outIndex).ok()) {
        std::printf("roundtrip: cannot open the ports\n");
        return 1;
    }
    std::vector<std::uint8_t> message(size);
    for (std::size_t i = 0; i < size; ++i)
        message[i] = static_cast<std::uint8_t>((i * 7 + i / 128) % 0x80);
    message.front() = 0xF0;
    message.back() = 0xF7;

    const auto start = Clock::now();
    if (!out.send({message.data(), size}).ok()) {
        std::printf("roundtrip: send failed\n");
        return 1;
    }
    const double sendMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::vector<std::uint8_t> received;
    int entries = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (received.size() < size && Clock::now() < deadline) {
        const auto entry = in.frontMessage();
        if (entry.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        received.insert(received.end(), entry.begin(), entry.end());
        in.popMessage();
        ++entries;
    }
    const bool intact = received == message;
    std::printf(
        "roundtrip: %zu bytes '%s' -> '%s': %s (%zu bytes back in %d buffer(s), send %.1f ms)\n",
        size, outName.c_str(), inName.c_str(), intact ? "intact" : "DAMAGED", received.size(),
        entries, sendMs);
    in.stop();
    out.close();
    return intact ? 0 : 1;
}

int stallAndClose() {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
        std::printf("roundtrip: no sequencer\n");
        return 1;
    }
    // Default pool (200 cells, about 5.6 KB of SysEx) that nobody empties.
    const std::string receiver = "Stalled Receiver";
    snd_seq_set_client_name(seq, receiver.c_str());
    snd_seq_create_simple_port(seq, receiver.c_str(),
                               SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    int rc = 1;
    {
        AlsaMidiService service;
        MidiOutPort out(service, std::chrono::seconds(60), std::chrono::milliseconds(800));
        const int index = findPort(out, receiver);
        if (index < 0 || !out.open(index).ok()) {
            std::printf("roundtrip: cannot open '%s'\n", receiver.c_str());
        } else {
            std::vector<std::uint8_t> message(16384, 0x55);
            message.front() = 0xF0;
            message.back() = 0xF7;
            std::atomic<int> result{1};
            const auto start = Clock::now();
            std::thread sender([&] { result = out.send(message).ok() ? 0 : -1; });
            // Whenever the close comes (before, during or after the send has
            // filled the pool), the send must end unsent and promptly.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            out.close();
            sender.join();
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            rc = result == -1 && ms < 20000 ? 0 : 1;
            std::printf(
                "roundtrip: a send to a receiver that never reads: result %d, ended by "
                "close after %.0f ms\n",
                result.load(), ms);
        }
    }
    snd_seq_close(seq);
    return rc;
}

int watchPorts() {
    AlsaMidiService service;
    MidiOutPort out(service, std::chrono::seconds(10), std::chrono::milliseconds(800));
    std::atomic<int> notices{0};
    if (!service.watchPorts([&] { ++notices; })) {
        std::printf("roundtrip: the service cannot watch ports\n");
        return 1;
    }
    auto waitFor = [&](int count) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (notices < count && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return notices >= count;
    };
    const std::string name = "Hotplug Probe";
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
        std::printf("roundtrip: no sequencer\n");
        return 1;
    }
    snd_seq_set_client_name(seq, name.c_str());
    snd_seq_create_simple_port(seq, name.c_str(),
                               SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    const bool arrived = waitFor(1) && findPort(out, name) >= 0;
    const int afterArrival = notices;
    snd_seq_close(seq);
    const bool left = waitFor(afterArrival + 1) && findPort(out, name) < 0;
    service.watchPorts({});
    const int atStop = notices;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool quiet = notices == atStop;
    std::printf("roundtrip: watch: arrival %s, departure %s, %d notice(s), %s after stop\n",
                arrived ? "seen" : "MISSED", left ? "seen" : "MISSED", notices.load(),
                quiet ? "quiet" : "NOT QUIET");
    return arrived && left && quiet ? 0 : 1;
}

// What the window does when ports come and go: on each notice, the lists are
// read again. NAME must be absent at the start and listed both ways after a
// notice; SECONDS only stops a wait for a device that never comes.
int awaitDevice(const std::string& name, int seconds) {
    AlsaMidiService service;
    MidiInPort in(service);
    MidiOutPort out(service, std::chrono::seconds(10), std::chrono::milliseconds(800));
    std::atomic<int> notices{0};
    if (!service.watchPorts([&] { ++notices; })) {
        std::printf("roundtrip: the service cannot watch ports\n");
        return 1;
    }
    if (findPort(in, name) >= 0 || findPort(out, name) >= 0) {
        std::printf("roundtrip: await: '%s' is listed before it was plugged in\n", name.c_str());
        return 1;
    }
    std::printf("roundtrip: await: watching\n");
    std::fflush(stdout);
    const auto start = Clock::now();
    int seen = 0;
    while (Clock::now() < start + std::chrono::seconds(seconds)) {
        if (notices == seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        seen = notices;
        if (findPort(in, name) >= 0 && findPort(out, name) >= 0) {
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            std::printf("roundtrip: await: '%s' listed both ways after %d notice(s), %.0f ms\n",
                        name.c_str(), seen, ms);
            service.watchPorts({});
            return 0;
        }
    }
    std::printf("roundtrip: await: '%s' NOT listed after %d notice(s) in %d s\n", name.c_str(),
                notices.load(), seconds);
    service.watchPorts({});
    return 1;
}

// The device side of `answer`: on the raw side of a snd-virmidi device, it
// answers every IdentityRequest at once, as a quick device does. Replies carry
// their running number (in the version bytes), so that the host side can tell
// which request a reply answers.
class Responder {
  public:
    Responder() = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (in_) snd_rawmidi_close(in_);
        if (out_) snd_rawmidi_close(out_);
        if (stop_ >= 0) ::close(stop_);
    }

    bool open(const std::string& device) {
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0 || snd_rawmidi_open(&in_, &out_, device.c_str(), SND_RAWMIDI_NONBLOCK) < 0)
            return false;
        fds_.resize(static_cast<std::size_t>(snd_rawmidi_poll_descriptors_count(in_)));
        const int n =
            snd_rawmidi_poll_descriptors(in_, fds_.data(), static_cast<unsigned>(fds_.size()));
        fds_.resize(static_cast<std::size_t>(std::max(n, 0)));
        ::poll(fds_.data(), fds_.size(), 0);  // input is passed on only once polled
        fds_.push_back({stop_, POLLIN, 0});
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // The reply to the request numbered n (from 0, in arrival order).
    static std::vector<std::uint8_t> reply(std::uint32_t n) {
        std::vector<std::uint8_t> r{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x00, 0x00, 0x00, 0x00};
        for (int shift : {21, 14, 7, 0}) r.push_back(static_cast<std::uint8_t>(n >> shift & 0x7F));
        r.push_back(0xF7);
        return r;
    }

    // The number of a reply, or -1 when message is none of ours.
    static long number(std::span<const std::uint8_t> message) {
        if (message.size() != 15) return -1;
        const auto n = static_cast<std::uint32_t>(message[10] << 21 | message[11] << 14 |
                                                  message[12] << 7 | message[13]);
        return std::equal(message.begin(), message.end(), reply(n).begin()) ? long{n} : -1;
    }

  private:
    void run() {
        std::vector<std::uint8_t> message;
        std::uint8_t bytes[256];
        std::uint32_t answered = 0;
        for (;;) {
            ::poll(fds_.data(), fds_.size(), -1);
            if (fds_.back().revents & POLLIN) return;
            ssize_t n = 0;
            while ((n = snd_rawmidi_read(in_, bytes, sizeof bytes)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (bytes[i] == 0xF0) message.clear();
                    message.push_back(bytes[i]);
                    if (bytes[i] != 0xF7) continue;
                    // F0 7E <any device> 06 01 F7
                    if (message.size() == 6 && message[1] == 0x7E && message[3] == 0x06 &&
                        message[4] == 0x01) {
                        const auto answer = reply(answered++);
                        snd_rawmidi_write(out_, answer.data(), answer.size());
                    }
                    message.clear();
                }
            }
        }
    }

    snd_rawmidi_t* in_ = nullptr;
    snd_rawmidi_t* out_ = nullptr;
    int stop_ = -1;
    std::vector<pollfd> fds_;
    std::thread thread_;
};

// Each run opens the input as the updater does (output already open) and sends
// the IdentityRequest at once; the device's reply may come before our reader
// first looks. A run ends at its first reply: the one to its first request, or
// a later one when that was lost. Where no reply comes for a while another
// request goes out, so a slow run is never taken for a lost one.
int answerRuns(const std::string& portName, const std::string& device, int runs) {
    Responder responder;
    if (!responder.open(device)) {
        std::printf("roundtrip: cannot open raw MIDI device %s\n", device.c_str());
        return 1;
    }
    AlsaMidiService service;
    MidiInPort in(service);
    MidiOutPort out(service, std::chrono::seconds(10), std::chrono::milliseconds(800));
    const int outIndex = findPort(out, portName);
    const int inIndex = findPort(in, portName);
    if (outIndex < 0 || inIndex < 0 || !out.open(outIndex).ok()) {
        std::printf("roundtrip: cannot open '%s'\n", portName.c_str());
        return 1;
    }
    in.setDeviceIndex(inIndex);
    const std::uint8_t request[] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    constexpr int RequestsPerRun = 25;
    constexpr auto Patience = std::chrono::milliseconds(100);
    std::uint32_t sent = 0;
    int lost = 0, silent = 0;
    const auto start = Clock::now();
    for (int run = 0; run < runs; ++run) {
        if (!in.start().ok()) {
            std::printf("roundtrip: cannot open '%s' for input\n", portName.c_str());
            return 1;
        }
        const std::uint32_t first = sent;
        long answered = -1;
        for (int i = 0; i < RequestsPerRun && answered < 0; ++i) {
            if (!out.send(request).ok()) {
                std::printf("roundtrip: send failed\n");
                return 1;
            }
            ++sent;
            const auto until = Clock::now() + Patience;
            while (answered < 0 && Clock::now() < until) {
                const auto entry = in.frontMessage();
                if (entry.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const long n = Responder::number(entry);
                in.popMessage();
                if (n >= long{first}) answered = n;  // older: an earlier run's spare requests
            }
        }
        in.stop();
        if (answered < 0)
            ++silent;
        else if (answered != long{first})
            ++lost;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf(
        "roundtrip: answer: %d runs, %d first replies lost, %d runs without any reply "
        "(%u requests, %.0f ms)\n",
        runs, lost, silent, sent, ms);
    return lost == 0 && silent == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "list" && argc == 2) return list();
    if (command == "stall" && argc == 2) return stallAndClose();
    if (command == "watch" && argc == 2) return watchPorts();
    if (command == "await" && argc == 4) return awaitDevice(argv[2], std::atoi(argv[3]));
    if (command == "link" && argc == 4) return linkClients(argv[2], argv[3], true);
    if (command == "unlink" && argc == 4) return linkClients(argv[2], argv[3], false);
    if (command == "send" && argc == 5)
        return sendAndCompare(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
    if (command == "answer" && argc == 5) return answerRuns(argv[2], argv[3], std::atoi(argv[4]));
    std::fprintf(
        stderr,
        "usage: %s list | link CLIENT_A CLIENT_B | unlink CLIENT_A CLIENT_B | "
        "send OUT IN SIZE | stall | watch | await NAME SECONDS | answer PORT DEVICE RUNS\n",
        argv[0]);
    return 2;
}

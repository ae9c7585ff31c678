/*
 * Opens a duplex sequencer client that stands in for a device and starts a reader thread. The
 * thread polls for SysEx events, joins each sender's pieces with that sender's own SysexJoiner,
 * and hands the joined messages to the sink. Sends may come from any thread and run one at a time
 * under a mutex. cancel sets a flag and wakes a waiting send. The destructor cancels before it
 * closes.
 */
#include "midi/alsa/alsa_device_port.h"

#include <cerrno>

#include "midi/alsa/alsa_output.h"

namespace q4m::midi::alsa {

MidiResult AlsaDevicePort::open(const std::string& name, InputSink& sink,
                                std::unique_ptr<AlsaDevicePort>& opened) {
    std::unique_ptr<AlsaDevicePort> port(new AlsaDevicePort(sink));
    // If either waker cannot be made, nothing else is tried and the unopened port is dropped.
    if (!port->readWaker_.valid() || !port->sendWaker_.valid()) return MidiResult::NoMemory;
    port->seq_ = openSequencer(SND_SEQ_OPEN_DUPLEX);
    if (!port->seq_) return MidiResult::Failed;
    snd_seq_t* seq = port->seq_.get();
    snd_seq_set_client_name(seq, name.c_str());
    port->port_ = snd_seq_create_simple_port(
        seq, name.c_str(),
        SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE |
            SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_DUPLEX,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
    if (port->port_ < 0) return MidiResult::Failed;
    // A whole data block arrives as one event from a software client.
    enlargeSequencer(seq, SND_SEQ_OPEN_DUPLEX);
    AlsaDevicePort* self = port.get();
    // The thread holds a raw pointer, which stays valid because the object lives on the heap and
    // close joins the thread before the object is destroyed.
    port->reader_ = std::thread([self] { self->run(); });
    opened = std::move(port);
    return MidiResult::Ok;
}

AlsaDevicePort::~AlsaDevicePort() {
    cancel();
    close();
}

MidiResult AlsaDevicePort::close() {
    if (!reader_.joinable()) return MidiResult::Ok;
    // A thread cannot join itself, so a close called from inside the sink, which runs on the
    // reader thread, is refused instead.
    if (std::this_thread::get_id() == reader_.get_id()) return MidiResult::Refused;
    closing_ = true;
    readWaker_.wake();
    reader_.join();
    return MidiResult::Ok;
}

void AlsaDevicePort::cancel() {
    cancelled_ = true;
    sendWaker_.wake();
}

MidiResult AlsaDevicePort::send(std::span<const std::uint8_t> message,
                                std::chrono::milliseconds limit) {
    std::lock_guard lock(sendMutex_);
    if (cancelled_) return MidiResult::Cut;
    if (message.empty()) return MidiResult::Refused;
    return sendSequencerMessage(seq_.get(), port_, nullptr, message,
                                std::chrono::steady_clock::now() + limit, cancelled_, sendWaker_);
}

std::string AlsaDevicePort::address() const {
    return std::to_string(snd_seq_client_id(seq_.get())) + ":" + std::to_string(port_);
}

void AlsaDevicePort::run() {
    std::vector<pollfd> fds = sequencerPollFds(seq_.get(), POLLIN);
    while (!closing_) {
        readWaker_.waitFor(fds, -1);
        // A wake from close must not lead to one more read pass.
        if (closing_) break;
        for (;;) {
            snd_seq_event_t* ev = nullptr;
            const int r = snd_seq_event_input(seq_.get(), &ev);
            if (r == -ENOSPC) {  // the kernel dropped events: our pool was full
                sink_.dropped(DropReason::Overrun);
                // The loss is reported and reading goes on, so the events that did arrive are
                // still delivered.
                continue;
            }
            if (r < 0 || !ev) break;
            if (ev->type != SND_SEQ_EVENT_SYSEX) continue;
            // Client times 256 plus port gives each sender its own key: for example, 20:0 becomes
            // 5120 and 20:1 becomes 5121.
            const int sender = ev->source.client * 256 + ev->source.port;
            joiners_[sender].feed(
                {static_cast<const std::uint8_t*>(ev->data.ext.ptr), ev->data.ext.len}, sink_);
        }
    }
}

}  // namespace q4m::midi::alsa

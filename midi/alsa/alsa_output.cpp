#include "midi/alsa/alsa_output.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "midi/alsa/alsa_errors.h"

namespace q4m::midi::alsa {

namespace {

// The longest a wait for the kernel sleeps before it looks again: poll's
// POLLOUT (at most one byte left) and a cancel end it earlier.
constexpr auto LookAgain = std::chrono::milliseconds(10);
// A full receiver pool clears as the receiver reads.
constexpr int PoolRetryMs = 1;

int msUntil(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds cap) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

}  // namespace

MidiResult AlsaOutput::open(const Endpoint& endpoint, std::unique_ptr<MidiOutput>& opened) {
    std::unique_ptr<AlsaOutput> output(new AlsaOutput(endpoint));
    if (!output->waker_.valid()) return MidiResult::NoMemory;
    const MidiResult result =
        endpoint.kind == Endpoint::Kind::Raw ? output->openRaw() : output->openSequencer();
    if (result.ok()) opened = std::move(output);
    return result;
}

MidiResult AlsaOutput::openRaw() {
    const std::string name = rawDeviceName(endpoint_);
    snd_rawmidi_t* raw = nullptr;
    const int err = snd_rawmidi_open(nullptr, &raw, name.c_str(), SND_RAWMIDI_NONBLOCK);
    if (err < 0) return openResult(err);
    raw_.reset(raw);
    rawBufferBytes_ = prepareRawOutput(raw_.get());
    return rawBufferBytes_ == 0 ? MidiResult::Failed : MidiResult::Ok;
}

MidiResult AlsaOutput::openSequencer() {
    seq_ = alsa::openSequencer(SND_SEQ_OPEN_OUTPUT);
    if (!seq_) return MidiResult::Failed;
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_alloca(&info);
    const int err = snd_seq_get_any_port_info(seq_.get(), endpoint_.client, endpoint_.port, info);
    if (err < 0) return openResult(err);  // gone since the list was made
    seqPort_ =
        snd_seq_create_simple_port(seq_.get(), "out", SND_SEQ_PORT_CAP_READ,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (seqPort_ < 0) return MidiResult::Failed;
    enlargeSequencer(seq_.get(), SND_SEQ_OPEN_OUTPUT);
    return MidiResult::Ok;
}

void AlsaOutput::cancel() {
    cancelled_ = true;
    waker_.wake();
}

MidiResult AlsaOutput::send(std::span<const std::uint8_t> message,
                            std::chrono::milliseconds limit) {
    std::lock_guard lock(sendMutex_);
    if (cancelled_) return MidiResult::Cut;
    if (message.empty()) return MidiResult::Refused;
    const auto deadline = Clock::now() + limit;
    const MidiResult result = raw_ ? sendRaw(message, deadline) : sendSequencer(message, deadline);
    // What the kernel still holds of a message cut off is thrown away too.
    if (raw_ && (result == MidiResult::Cut || result == MidiResult::TimedOut))
        snd_rawmidi_drop(raw_.get());
    return result;
}

// Bytes go into the kernel's buffer only while it is empty, so that the
// driver is never still passing bytes on while a write copies new ones in:
// the kernel reserves the space of a write before it has copied the bytes,
// and a driver that is draining at that moment can pass on what was there
// before (seen on Linux 6.1 with snd-virmidi: stale bytes of an earlier
// message, with its F0, inside a data block). The buffer is raised at open
// to hold a whole message, so a message normally goes in with one write.
//
// A device that fails a write (unplugged) takes no more bytes: Gone.
MidiResult AlsaOutput::sendRaw(std::span<const std::uint8_t> message, Clock::time_point deadline) {
    while (!message.empty()) {
        if (MidiResult drained = waitUntilDrained(deadline); !drained.ok()) return drained;
        const std::size_t piece = std::min(message.size(), rawBufferBytes_);
        const ssize_t n = snd_rawmidi_write(raw_.get(), message.data(), piece);
        if (n > 0)
            message = message.subspan(static_cast<std::size_t>(n));
        else if (n != -EAGAIN && n != 0)
            return writeResult(static_cast<int>(n));
    }
    // Done means gone from the kernel's buffer too, so that the reply's time
    // limit starts when the device has the whole message.
    return waitUntilDrained(deadline);
}

MidiResult AlsaOutput::waitUntilDrained(Clock::time_point deadline) {
    snd_rawmidi_status_t* status = nullptr;
    snd_rawmidi_status_alloca(&status);
    for (;;) {
        if (cancelled_) return MidiResult::Cut;
        if (snd_rawmidi_status(raw_.get(), status) < 0) return MidiResult::Gone;
        if (snd_rawmidi_status_get_avail(status) >= rawBufferBytes_) return MidiResult::Ok;
        if (Clock::now() >= deadline) return MidiResult::TimedOut;
        // POLLOUT comes once at most one byte is left (prepareRawOutput).
        std::vector<pollfd> fds = rawPollFds(raw_.get());
        for (pollfd& fd : fds) fd.events = POLLOUT;
        waker_.waitFor(fds, std::max(1, msUntil(deadline, LookAgain)));
    }
}

MidiResult AlsaOutput::sendSequencer(std::span<const std::uint8_t> message,
                                     Clock::time_point deadline) {
    const snd_seq_addr_t dest{static_cast<unsigned char>(endpoint_.client),
                              static_cast<unsigned char>(endpoint_.port)};
    return sendSequencerMessage(seq_.get(), seqPort_, &dest, message, deadline, cancelled_, waker_);
}

namespace {

// -EAGAIN: the receiver's pool is full for now, so wait and send again.
MidiResult sendEvent(snd_seq_t* seq, snd_seq_event_t& ev, std::span<const std::uint8_t> piece,
                     std::chrono::steady_clock::time_point deadline,
                     const std::atomic<bool>& cancelled, Waker& waker, int& error) {
    snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(piece.size()),
                         const_cast<std::uint8_t*>(piece.data()));
    std::vector<pollfd> none;
    for (;;) {
        error = snd_seq_event_output_direct(seq, &ev);
        if (error >= 0) return MidiResult::Ok;
        if (error != -EAGAIN) return writeResult(error);
        if (cancelled) return MidiResult::Cut;
        if (std::chrono::steady_clock::now() >= deadline) return MidiResult::TimedOut;
        waker.waitFor(none, PoolRetryMs);
    }
}

}  // namespace

MidiResult sendSequencerMessage(snd_seq_t* seq, int port, const snd_seq_addr_t* dest,
                                std::span<const std::uint8_t> message,
                                std::chrono::steady_clock::time_point deadline,
                                const std::atomic<bool>& cancelled, Waker& waker) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, port);
    if (dest)
        snd_seq_ev_set_dest(&ev, dest->client, dest->port);
    else
        snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    int error = 0;
    const MidiResult whole = sendEvent(seq, ev, message, deadline, cancelled, waker, error);
    // -ENOMEM: larger than the receiver's whole pool could ever hold.
    if (error != -ENOMEM) return whole;
    for (std::size_t offset = 0; offset < message.size(); offset += SequencerPieceBytes) {
        const std::size_t n = std::min(SequencerPieceBytes, message.size() - offset);
        if (MidiResult r =
                sendEvent(seq, ev, message.subspan(offset, n), deadline, cancelled, waker, error);
            !r.ok())
            return r;
    }
    return MidiResult::Ok;
}

}  // namespace q4m::midi::alsa

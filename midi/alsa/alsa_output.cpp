#include "midi/alsa/alsa_output.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "midi/alsa/alsa_errors.h"

namespace q4m::midi::alsa {

namespace {

// Kernel maximum for a client's pool (see the input side).
constexpr int SequencerPoolCells = 2000;
// Buffered event output fails from about 16 KB unless this is raised.
constexpr std::size_t SequencerBufferBytes = 128 * 1024;
// Room for the longest message the engine sends (its 64 KiB send buffer).
constexpr std::size_t RawOutputBufferBytes = 64 * 1024;
// Pieces of a message too large for the receiver's whole pool, as a hardware
// port's bridge would deliver them.
constexpr std::size_t SequencerPieceBytes = 256;
constexpr int RetryPauseMs = 1;

}  // namespace

AlsaOutput::AlsaOutput(const Endpoint& endpoint) : endpoint_(endpoint) {}

MmResult AlsaOutput::open(const Endpoint& endpoint, std::unique_ptr<AlsaOutput>& opened) {
    std::unique_ptr<AlsaOutput> output(new AlsaOutput(endpoint));
    if (!output->waker_.valid()) return MmNoMemory;
    const MmResult result =
        endpoint.kind == Endpoint::Kind::Raw ? output->openRaw() : output->openSequencer();
    if (result != MmOk) return result;
    AlsaOutput* self = output.get();
    output->writer_ = std::thread([self] { self->run(); });
    opened = std::move(output);
    return MmOk;
}

MmResult AlsaOutput::openRaw() {
    const std::string name = rawDeviceName(endpoint_);
    snd_rawmidi_t* raw = nullptr;
    const int err = snd_rawmidi_open(nullptr, &raw, name.c_str(), SND_RAWMIDI_NONBLOCK);
    if (err < 0) return openResult(err);
    raw_.reset(raw);
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_alloca(&params);
    if (snd_rawmidi_params_current(raw_.get(), params) < 0) return MmError;
    // No stray active-sensing byte to the device when we close; room for a
    // whole message (see sendRaw). A driver that refuses either keeps its
    // defaults and still works, in pieces.
    if (snd_rawmidi_params_set_no_active_sensing(raw_.get(), params, 1) >= 0)
        snd_rawmidi_params(raw_.get(), params);
    if (snd_rawmidi_params_set_buffer_size(raw_.get(), params, RawOutputBufferBytes) >= 0)
        snd_rawmidi_params(raw_.get(), params);
    if (snd_rawmidi_params_current(raw_.get(), params) < 0) return MmError;
    rawBufferBytes_ = snd_rawmidi_params_get_buffer_size(params);
    return rawBufferBytes_ == 0 ? MmError : MmOk;
}

MmResult AlsaOutput::openSequencer() {
    seq_ = alsa::openSequencer(SND_SEQ_OPEN_OUTPUT);
    if (!seq_) return MmError;
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_alloca(&info);
    const int err = snd_seq_get_any_port_info(seq_.get(), endpoint_.client, endpoint_.port, info);
    if (err < 0) return openResult(err);  // gone since the list was made
    seqPort_ =
        snd_seq_create_simple_port(seq_.get(), "out", SND_SEQ_PORT_CAP_READ,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (seqPort_ < 0) return MmError;
    snd_seq_set_output_buffer_size(seq_.get(), SequencerBufferBytes);
    snd_seq_set_client_pool_output(seq_.get(), SequencerPoolCells);
    return MmOk;
}

// A device the host never closed (the service goes first): its queue is
// left as it is.
AlsaOutput::~AlsaOutput() {
    if (writer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            lending_.close();
        }
        waker_.wake();
        writer_.join();
    }
}

MmResult AlsaOutput::send(MidiHeader* header) {
    std::lock_guard lock(mutex_);
    return lending_.add(header);
}

MmResult AlsaOutput::reset() {
    std::unique_lock lock(mutex_);
    const auto abandoned = lending_.abandonAll();
    waker_.wake();
    lending_.waitUntilIdle(lock);
    // What the kernel still holds of a cut message is thrown away too.
    if (raw_) snd_rawmidi_drop(raw_.get());
    for (MidiHeader* header : abandoned) giveBack(header);
    changed_.notify_all();
    return MmOk;
}

MmResult AlsaOutput::close() {
    {
        std::lock_guard lock(mutex_);
        if (lending_.holdsMessages()) return MidiStillPlaying;
        lending_.close();
    }
    waker_.wake();
    writer_.join();
    return MmOk;
}

void AlsaOutput::run() {
    std::unique_lock lock(mutex_);
    while (MidiHeader* header = lending_.next(lock)) {
        lock.unlock();
        const bool sent = raw_ ? sendRaw(header->data, header->bufferLength)
                               : sendSequencer(header->data, header->bufferLength);
        lock.lock();
        lending_.finish(header, sent);
    }
}

// Bytes go into the kernel's buffer only while it is empty, so that the
// driver is never still passing bytes on while a write copies new ones in:
// the kernel reserves the space of a write before it has copied the bytes,
// and a driver that is draining at that moment can pass on what was there
// before (seen on Linux 6.1 with snd-virmidi: stale bytes of an earlier
// message, with its F0, inside a data block). The buffer is raised at open
// to hold a whole message, so a message normally goes in with one write.
//
// A device that fails a write (unplugged) takes no more bytes; the message
// is then given back with MhdrError, so the send reports its failure rather
// than success. False when the message did not go out whole.
bool AlsaOutput::sendRaw(const std::uint8_t* data, std::size_t length) {
    std::size_t offset = 0;
    while (offset < length) {
        if (!waitUntilDrained()) return false;
        const std::size_t piece = std::min(length - offset, rawBufferBytes_);
        const ssize_t n = snd_rawmidi_write(raw_.get(), data + offset, piece);
        if (n > 0)
            offset += static_cast<std::size_t>(n);
        else if (n != -EAGAIN && n != 0)
            return false;
    }
    // Done means gone from the kernel's buffer too, so that the reply's time
    // limit starts when the device has the whole message.
    return waitUntilDrained();
}

// False when the send was abandoned or the device is gone.
bool AlsaOutput::waitUntilDrained() {
    snd_rawmidi_status_t* status = nullptr;
    snd_rawmidi_status_alloca(&status);
    std::vector<pollfd> none;
    for (;;) {
        if (lending_.abandoned() || snd_rawmidi_status(raw_.get(), status) < 0) return false;
        if (snd_rawmidi_status_get_avail(status) >= rawBufferBytes_) return true;
        waker_.waitFor(none, RetryPauseMs);
    }
}

// -EAGAIN: the receiver's pool is full for now, so wait and send again.
// Returns the final result.
int AlsaOutput::sendEvent(const std::uint8_t* data, std::size_t length) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, seqPort_);
    snd_seq_ev_set_dest(&ev, endpoint_.client, endpoint_.port);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(length), const_cast<std::uint8_t*>(data));
    std::vector<pollfd> none;
    for (;;) {
        const int r = snd_seq_event_output_direct(seq_.get(), &ev);
        if (r >= 0) return 0;
        if (r != -EAGAIN || lending_.abandoned()) return r;
        waker_.waitFor(none, RetryPauseMs);
    }
}

// False when the message did not go out whole (the receiver went away).
bool AlsaOutput::sendSequencer(const std::uint8_t* data, std::size_t length) {
    // -ENOMEM: larger than the receiver's whole pool could ever hold.
    const int whole = sendEvent(data, length);
    if (whole != -ENOMEM) return whole == 0;
    for (std::size_t offset = 0; offset < length; offset += SequencerPieceBytes) {
        const std::size_t n = std::min(SequencerPieceBytes, length - offset);
        if (sendEvent(data + offset, n) != 0) return false;
    }
    return true;
}

}  // namespace q4m::midi::alsa

#include "midi/alsa/alsa_input.h"

#include <cerrno>

#include "midi/alsa/alsa_errors.h"

namespace q4m::midi::alsa {

namespace {

// Kernel maximum for a client's input pool: room for one SysEx event of about
// 56 KB (one cell per 28 bytes); the default of 200 cells stops near 5.6 KB.
constexpr int SequencerPoolCells = 2000;
// The user-space buffer must hold one whole event; the default stalls from
// about 14 KB.
constexpr std::size_t SequencerBufferBytes = 128 * 1024;
// Room for the longest message and more while the input callback runs: what
// does not fit the kernel's input buffer is lost.
constexpr std::size_t RawInputBufferBytes = 256 * 1024;

}  // namespace

AlsaInput::AlsaInput(const Endpoint& endpoint, MidiInCallback callback, std::uintptr_t instance)
    : endpoint_(endpoint), lending_(changed_, this, callback, instance) {}

MmResult AlsaInput::open(const Endpoint& endpoint, MidiInCallback callback, std::uintptr_t instance,
                         std::unique_ptr<AlsaInput>& opened) {
    std::unique_ptr<AlsaInput> input(new AlsaInput(endpoint, callback, instance));
    if (!input->waker_.valid()) return MmNoMemory;
    const MmResult result =
        endpoint.kind == Endpoint::Kind::Raw ? input->openRaw() : input->openSequencer();
    if (result != MmOk) return result;
    AlsaInput* self = input.get();
    input->reader_ = std::thread([self] { self->run(); });
    opened = std::move(input);
    return MmOk;
}

MmResult AlsaInput::openRaw() {
    const std::string name = rawDeviceName(endpoint_);
    snd_rawmidi_t* raw = nullptr;
    const int err = snd_rawmidi_open(&raw, nullptr, name.c_str(), SND_RAWMIDI_NONBLOCK);
    if (err < 0) return openResult(err);
    raw_.reset(raw);
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_alloca(&params);
    if (snd_rawmidi_params_current(raw_.get(), params) >= 0 &&
        snd_rawmidi_params_set_buffer_size(raw_.get(), params, RawInputBufferBytes) >= 0)
        snd_rawmidi_params(raw_.get(), params);  // the default 4 KB still works, just tighter
    // The kernel passes input on only once the substream has been read or
    // polled (setting parameters stops it again), and drops what comes
    // before. Poll once now: a device may answer the first request before
    // the reader thread first looks.
    std::vector<pollfd> fds = rawPollFds(raw_.get());
    ::poll(fds.data(), fds.size(), 0);
    return MmOk;
}

MmResult AlsaInput::openSequencer() {
    seq_ = alsa::openSequencer(SND_SEQ_OPEN_INPUT);
    if (!seq_) return MmError;
    // Our port takes events only: no other program can subscribe to it, so it
    // never shows up in anyone's port list, ours included.
    const int port =
        snd_seq_create_simple_port(seq_.get(), "in", SND_SEQ_PORT_CAP_WRITE,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return MmError;
    snd_seq_set_client_pool_input(seq_.get(), SequencerPoolCells);
    snd_seq_set_input_buffer_size(seq_.get(), SequencerBufferBytes);
    // From here on the kernel keeps what the port sends, read or not.
    const int err = snd_seq_connect_from(seq_.get(), port, endpoint_.client, endpoint_.port);
    return err < 0 ? openResult(err) : MmOk;
}

// A device the host never closed (the service goes first) calls nobody back.
AlsaInput::~AlsaInput() {
    if (reader_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            lending_.close(false);
        }
        waker_.wake();
        reader_.join();
    }
}

MmResult AlsaInput::addBuffer(MidiHeader* header) {
    std::lock_guard lock(mutex_);
    return lending_.add(header);
}

MmResult AlsaInput::start() {
    std::lock_guard lock(mutex_);
    if (!started_) joiner_.reset();  // a message cut by an earlier stop is not resumed
    started_ = true;
    return MmOk;
}

MmResult AlsaInput::stop() {
    std::lock_guard lock(mutex_);
    started_ = false;
    joiner_.reset();
    lending_.forgetPartial();
    return MmOk;
}

MmResult AlsaInput::reset() {
    std::unique_lock lock(mutex_);
    started_ = false;
    joiner_.reset();
    lending_.reset(lock, onReader(), [this] { waker_.wake(); });
    return MmOk;
}

MmResult AlsaInput::close() {
    {
        std::lock_guard lock(mutex_);
        if (lending_.holdsBuffers()) return MidiStillPlaying;
        if (onReader()) return MmError;
        lending_.close(true);
    }
    waker_.wake();
    reader_.join();
    return MmOk;
}

// One piece of what the device sent, in arrival order.
void AlsaInput::deliver(std::span<const std::uint8_t> piece) {
    std::unique_lock lock(mutex_);
    while (!piece.empty() && started_) {
        MidiHeader* buffer = lending_.front();
        if (!buffer) {
            // No buffer lent: the rest of this message is lost, as on a
            // platform port; what follows starts clean at the next 0xF0.
            joiner_.reset();
            return;
        }
        const auto step =
            joiner_.feed(piece, {buffer->data, buffer->bufferLength}, buffer->bytesRecorded);
        piece = piece.subspan(step.consumed);
        if (step.bufferReady) lending_.returnFront(lock);
    }
}

// Reads what has arrived; false once the device is gone.
bool AlsaInput::readRaw(std::vector<std::uint8_t>& scratch) {
    for (;;) {
        const ssize_t n = snd_rawmidi_read(raw_.get(), scratch.data(), scratch.size());
        if (n > 0) {
            deliver({scratch.data(), static_cast<std::size_t>(n)});
            continue;
        }
        return n == -EAGAIN || n == 0;
    }
}

bool AlsaInput::readSequencer() {
    for (;;) {
        snd_seq_event_t* ev = nullptr;
        const int r = snd_seq_event_input(seq_.get(), &ev);
        if (r == -EAGAIN) return true;
        if (r == -ENOSPC) continue;  // the kernel lost events for lack of room; go on
        if (r < 0) return r == -EINTR;
        if (!ev || ev->type != SND_SEQ_EVENT_SYSEX) continue;
        // Only what the chosen port sends counts; our port takes no others.
        if (ev->source.client != endpoint_.client || ev->source.port != endpoint_.port) continue;
        deliver({static_cast<const std::uint8_t*>(ev->data.ext.ptr), ev->data.ext.len});
    }
}

void AlsaInput::run() {
    {
        std::unique_lock lock(mutex_);
        lending_.announceOpen(lock);
    }
    std::vector<std::uint8_t> scratch(4096);
    std::vector<pollfd> fds = raw_ ? rawPollFds(raw_.get()) : sequencerPollFds(seq_.get(), POLLIN);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (lending_.closing()) break;
            if (lending_.resetPending()) {
                lending_.answerReset(lock);
                continue;
            }
        }
        waker_.waitFor(fds, -1);
        const bool alive = raw_ ? readRaw(scratch) : readSequencer();
        if (!alive) fds.clear();  // unplugged: wait for the host to close
    }
    std::unique_lock lock(mutex_);
    lending_.announceClose(lock);
}

}  // namespace q4m::midi::alsa

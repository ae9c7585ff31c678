#include "midi/alsa/alsa_input.h"

#include <cerrno>

#include "midi/alsa/alsa_errors.h"

namespace q4m::midi::alsa {

namespace {

// A paced input reads in pieces this small, so that pacing holds a message
// back no more than about a millisecond past its last byte.
constexpr std::size_t PacedReadBytes = 64;
constexpr std::size_t ReadBytes = 4096;

}  // namespace

MidiResult AlsaInput::open(const Endpoint& endpoint, InputSink& sink,
                           std::unique_ptr<MidiInput>& opened, int paceBytesPerMs) {
    std::unique_ptr<AlsaInput> input(new AlsaInput(endpoint, sink, paceBytesPerMs));
    if (!input->waker_.valid()) return MidiResult::NoMemory;
    const MidiResult result =
        endpoint.kind == Endpoint::Kind::Raw ? input->openRaw() : input->openSequencer();
    if (!result.ok()) return result;
    AlsaInput* self = input.get();
    input->reader_ = std::thread([self] { self->run(); });
    opened = std::move(input);
    return MidiResult::Ok;
}

MidiResult AlsaInput::openRaw() {
    const std::string name = rawDeviceName(endpoint_);
    snd_rawmidi_t* raw = nullptr;
    const int err = snd_rawmidi_open(&raw, nullptr, name.c_str(), SND_RAWMIDI_NONBLOCK);
    if (err < 0) return openResult(err);
    raw_.reset(raw);
    // Armed before open returns: a device may answer the first request
    // before the reader thread first looks.
    prepareRawInput(raw_.get());
    return MidiResult::Ok;
}

MidiResult AlsaInput::openSequencer() {
    seq_ = alsa::openSequencer(SND_SEQ_OPEN_INPUT);
    if (!seq_) return MidiResult::Failed;
    // Our port takes events only: no other program can subscribe to it, so it
    // never shows up in anyone's port list, ours included.
    const int port =
        snd_seq_create_simple_port(seq_.get(), "in", SND_SEQ_PORT_CAP_WRITE,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return MidiResult::Failed;
    enlargeSequencer(seq_.get(), SND_SEQ_OPEN_INPUT);
    // From here on the kernel keeps what the port sends, read or not.
    const int err = snd_seq_connect_from(seq_.get(), port, endpoint_.client, endpoint_.port);
    return err < 0 ? openResult(err) : MidiResult::Ok;
}

AlsaInput::~AlsaInput() {
    close();
}

MidiResult AlsaInput::close() {
    if (!reader_.joinable()) return MidiResult::Ok;
    if (std::this_thread::get_id() == reader_.get_id()) return MidiResult::Refused;
    closing_ = true;
    waker_.wake();
    reader_.join();
    return MidiResult::Ok;
}

void AlsaInput::take(std::span<const std::uint8_t> bytes) {
    if (!pace_.paced()) {
        joiner_.feed(bytes, sink_);
        return;
    }
    arrived_.push_back({pace_.carry(Clock::now(), bytes.size()), {bytes.begin(), bytes.end()}});
}

void AlsaInput::handOnDue() {
    const auto now = Clock::now();
    while (!arrived_.empty() && arrived_.front().due <= now) {
        joiner_.feed(arrived_.front().bytes, sink_);
        arrived_.pop_front();
    }
}

// Milliseconds until the next paced piece has crossed, rounded up; -1 when
// none waits.
int AlsaInput::msUntilDue() const {
    if (arrived_.empty()) return -1;
    const auto left = arrived_.front().due - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Reads what has arrived; false once the device is gone.
bool AlsaInput::readRaw(std::vector<std::uint8_t>& scratch) {
    for (;;) {
        const ssize_t n = snd_rawmidi_read(raw_.get(), scratch.data(), scratch.size());
        if (n > 0) {
            take({scratch.data(), static_cast<std::size_t>(n)});
            continue;
        }
        if (n != -EAGAIN && n != 0) return false;
        // Bytes the kernel dropped for lack of room in our buffer since the
        // last look (reading the status resets the count).
        snd_rawmidi_status_t* status = nullptr;
        snd_rawmidi_status_alloca(&status);
        if (snd_rawmidi_status(raw_.get(), status) >= 0 && snd_rawmidi_status_get_xruns(status) > 0)
            sink_.dropped(DropReason::Overrun);
        return true;
    }
}

bool AlsaInput::readSequencer() {
    for (;;) {
        snd_seq_event_t* ev = nullptr;
        const int r = snd_seq_event_input(seq_.get(), &ev);
        if (r == -EAGAIN) return true;
        if (r == -ENOSPC) {  // the kernel lost events for lack of room; go on
            sink_.dropped(DropReason::Overrun);
            continue;
        }
        if (r < 0) return r == -EINTR;
        if (!ev || ev->type != SND_SEQ_EVENT_SYSEX) continue;
        // Only what the chosen port sends counts; our port takes no others.
        if (ev->source.client != endpoint_.client || ev->source.port != endpoint_.port) continue;
        take({static_cast<const std::uint8_t*>(ev->data.ext.ptr), ev->data.ext.len});
    }
}

void AlsaInput::run() {
    std::vector<std::uint8_t> scratch(pace_.paced() ? PacedReadBytes : ReadBytes);
    std::vector<pollfd> fds = raw_ ? rawPollFds(raw_.get()) : sequencerPollFds(seq_.get(), POLLIN);
    while (!closing_) {
        waker_.waitFor(fds, msUntilDue());
        if (closing_) break;
        if (!fds.empty() && !(raw_ ? readRaw(scratch) : readSequencer())) {
            // Unplugged: what had not crossed yet is lost with it; wait for
            // the host to close.
            fds.clear();
            arrived_.clear();
            sink_.gone();
        }
        handOnDue();
    }
}

}  // namespace q4m::midi::alsa

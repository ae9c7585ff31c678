// Finding the MIDI ports ALSA offers, and opening the sequencer quietly.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace q4m::midi::alsa {

// One entry of a port list.
struct Endpoint {
    enum class Kind { Raw, Sequencer };
    Kind kind = Kind::Raw;
    int card = -1;  // Raw: hw:card,device,subdevice
    int device = 0;
    int subdevice = 0;  // -1: the first free one
    int client = -1;    // Sequencer: client:port
    int port = 0;
    std::string name;
    // As ALSA's tools name it: "hw:C,D,S", and the sequencer's "client:port"
    // for the same port where the kernel offers one; "client:port" alone for a
    // sequencer port.
    std::vector<std::string> addresses;
};

enum class Direction { In, Out };

// The name our own sequencer clients carry.
inline constexpr const char* OwnClientName = "Q4m Updater";

// Stops alsa-lib from printing its own diagnostics: the updater shows only its
// own texts, and a machine without sound support is not an error.
void silenceAlsaDiagnostics();

// True when the kernel offers sound devices at all (/dev/snd exists).
bool soundDevicesPresent();

// ALSA handles that close themselves.
struct SequencerCloser {
    void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
struct RawMidiCloser {
    void operator()(snd_rawmidi_t* raw) const { snd_rawmidi_close(raw); }
};
using Sequencer = std::unique_ptr<snd_seq_t, SequencerCloser>;
using RawMidi = std::unique_ptr<snd_rawmidi_t, RawMidiCloser>;

// Opens a non-blocking sequencer client named OwnClientName; empty when the
// machine has no sequencer.
Sequencer openSequencer(int streams);

// Buffer sizes, for the host's ports and the device simulator alike.
//
// Kernel maximum for a client's pool: room for one SysEx event of about 56 KB
// (one cell per 28 bytes); the default of 200 cells stops near 5.6 KB.
inline constexpr int SequencerPoolCells = 2000;
// The user-space buffers must hold one whole event: input stalls from about
// 14 KB, buffered output fails from about 16 KB unless raised.
inline constexpr std::size_t SequencerBufferBytes = 128 * 1024;
// Room for the longest message and more while the receiver is busy: what
// does not fit a raw device's input buffer is lost.
inline constexpr std::size_t RawInputBufferBytes = 256 * 1024;
// Room for the longest message the engine sends (its 64 KiB send buffer).
inline constexpr std::size_t RawOutputBufferBytes = 64 * 1024;
// Pieces of a message too large for a receiver's whole pool, as a hardware
// port's bridge would deliver them.
inline constexpr std::size_t SequencerPieceBytes = 256;

// Gives a sequencer client the pools and buffers above, for the directions
// of streams (SND_SEQ_OPEN_INPUT, _OUTPUT, _DUPLEX).
void enlargeSequencer(snd_seq_t* seq, int streams);

// Raises a raw input's buffer to RawInputBufferBytes (false when the driver
// refuses: its default still works, just tighter), then arms it: the kernel
// passes input on only once the substream has been read or polled (setting
// parameters stops it again) and drops what comes before, so it is polled
// once here, before the other end may answer.
bool prepareRawInput(snd_rawmidi_t* raw);

// Sets a raw output up: no stray active-sensing byte on close, a buffer of
// RawOutputBufferBytes where the driver allows it, and poll's POLLOUT only
// once the buffer is empty. The buffer's size; 0 when the output is unusable.
std::size_t prepareRawOutput(snd_rawmidi_t* raw);

// Hardware ports first (raw MIDI, card by card), then software sequencer
// ports, each with its list name. query may be nullptr (no sequencer).
std::vector<Endpoint> listEndpoints(Direction direction, snd_seq_t* query);

// "hw:card,device,subdevice" for a raw endpoint ("hw:card,device" for any
// subdevice).
std::string rawDeviceName(const Endpoint& endpoint);

// A port of a card's kernel sequencer client that stands for a hardware port.
struct CardPort {
    int card = -1;
    int client = -1;
    int port = 0;
    unsigned capability = 0;
};

// snd-seq-midi gives a card one sequencer client, and the port of raw MIDI
// device D, subdevice S the number D * 32 + S (256 port numbers shared by the
// 8 devices a card may have).
inline constexpr int SequencerPortsPerRawDevice = 256 / 8;

// The sequencer's "client:port" for a raw endpoint, from a card's ports:
// the one numbered as above, able to carry the direction; empty when none is.
std::string sequencerAddress(const Endpoint& raw, Direction direction,
                             const std::vector<CardPort>& ports);

}  // namespace q4m::midi::alsa

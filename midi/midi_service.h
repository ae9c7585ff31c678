// The platform's MIDI service as the ports use it: lists of ports, hot-plug
// notices, inputs that deliver whole SysEx messages, and outputs that send one
// whole message at a time and return when the platform is done with it.
// Backends: midi/virtual (in-process), midi/alsa (Linux), midi/winmm (Windows).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "midi/midi_result.h"

namespace q4m::midi {

enum class PortDirection { In, Out };

struct PortInfo {
    // In the platform's text encoding (UTF-8 on Linux); empty when the
    // platform cannot describe the port.
    std::string name;
    // The port's addresses in the platform's own notation, as its tools show
    // them (ALSA: "hw:1,0,0" as amidi -l, "20:0" as aconnect -l); none where
    // the platform has no such notation.
    std::vector<std::string> addresses;
};

// Longest device name the ports keep, in bytes. WinMM's names hold 31
// characters; elsewhere names are UTF-8 and the ports' 40-byte buffers allow
// 39, so that every name the updater looks for (the longest, the Japanese
// generic name with " (20)", is 37 bytes of UTF-8) can be reported whole.
#ifdef _WIN32
inline constexpr int PortNameLimit = 31;
#else
inline constexpr int PortNameLimit = 39;
#endif

// Why a received message was not handed on.
enum class DropReason {
    Cut,        // a new 0xF0 or another status byte came before its 0xF7
    StartLost,  // bytes of a message whose 0xF0 never came
    TooLong,    // longer than the input keeps
    BrokenOff,  // the platform gave up on it
    Overrun,    // the platform lost input for lack of room (what was lost is unknown)
};

// Where an input delivers. Called on a thread of the service, one call at a
// time, in arrival order; a call must not close the input it comes from.
class InputSink {
  public:
    // One whole SysEx message, 0xF0 to 0xF7; the bytes are valid for the call only.
    virtual void received(std::span<const std::uint8_t> message) = 0;
    virtual void dropped(DropReason reason) = 0;
    // The port went away (unplugged): nothing more will arrive. Said once, by
    // the backends that can tell; the input stays open until closed.
    virtual void gone() {}

  protected:
    ~InputSink() = default;
};

// An open input: delivers from open until closed.
class MidiInput {
  public:
    // Closes if close never succeeded; a backend that cannot close keeps what
    // the platform may still use rather than free it.
    virtual ~MidiInput() = default;
    // Once it returns Ok no sink call runs or will run. Anything else: the
    // input is still open (close again, or destroy it).
    virtual MidiResult close() = 0;
};

// An open output. send and cancel may be called on different threads.
class MidiOutput {
  public:
    virtual ~MidiOutput() = default;
    // Sends one whole message and returns when the platform is done with the
    // bytes, or after limit (TimedOut), or when cancelled (Cut). The bytes
    // are never read after it returns.
    virtual MidiResult send(std::span<const std::uint8_t> message,
                            std::chrono::milliseconds limit) = 0;
    // Breaks off the send in progress at once, and every later one (the
    // output is about to be closed).
    virtual void cancel() = 0;
};

class MidiService {
  public:
    virtual ~MidiService() = default;

    // Read anew on every call (ports come and go); the indexes of the open
    // calls refer to the last list of that direction.
    virtual std::vector<PortInfo> listPorts(PortDirection direction) = 0;
    virtual MidiResult openInput(int index, InputSink& sink,
                                 std::unique_ptr<MidiInput>& opened) = 0;
    virtual MidiResult openOutput(int index, std::unique_ptr<MidiOutput>& opened) = 0;

    // Port hot-plug: changed() is called, on a thread of the service, soon
    // after ports have appeared or disappeared (a burst may give one call).
    // One watcher at a time; an empty function stops watching, and once that
    // call returns the previous function is not running and never runs again.
    // False when the service cannot tell (the default): the user rescans.
    using PortsChangedFn = std::function<void()>;
    virtual bool watchPorts(PortsChangedFn changed) {
        (void)changed;
        return false;
    }
};

}  // namespace q4m::midi

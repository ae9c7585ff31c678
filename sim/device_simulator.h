// A software model of the device's side of the SysEx protocol: it answers the
// updater's requests from a simulated 1 MiB NOR flash and can misbehave on
// purpose (requests or replies lost, damaged, repeated or echoed messages,
// error replies, delays, slow programming and erasing, reads answered ahead
// of the queue, unsolicited messages, reads it does not offer, a power cut),
// repeatably for a given seed.
//
// Threads: receive() may be called from any thread; requests are handled one
// at a time, in the order they get the internal lock. Replies leave through the
// sender in the order the requests were handled:
//  - latency 0: on the thread that called receive(), before it returns, unless
//    another thread is sending at that moment (that thread then sends them);
//  - latency > 0: from a thread of the simulator's own, each once it is due.
// A reply held back (late, or behind a block being programmed or a range being
// erased) holds back every message after it; only an echo of the host's own
// message passes it, and with DeviceTraits::readsBypassQueue the answer to a read.
// The sender is never called twice at once and may call receive() itself.
// On a virtual clock (SimConfig::virtualClock) the delayed messages leave from
// the clock's timers, on the thread that runs it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device.h"
#include "sim/device_messages.h"
#include "sim/flash_memory.h"
#include "sim/outbox.h"
#include "sim/sim_settings.h"

namespace q4m::midi {
class VirtualMidiService;
}

namespace q4m::sim {

// How a script has one message answered instead of the device's usual way:
// one fault, placed exactly. The kinds that act as usual take the seed's
// random faults as usual too; the others take none.
struct Scripted {
    enum class Kind : std::uint8_t {
        AsUsual,
        LostInbound,     // lost on its way in: the device never sees it, so nothing is done
                         // and nothing answered
        Refuse,          // this StatusMessage, nothing done (an IdentityRequest, a read: the same)
        DamagedRead,     // a read: its ReadReply with a CRC that does not match
        DropReply,       // acted on; every answer lost on its way out
        DuplicateNow,    // acted on; its status sent twice, the copy right behind it
        DuplicateLate,   // acted on; its status sent twice, the copy `delay` after it
                         // (0: WireFaults::duplicateDelay)
        RepeatPrevious,  // the last status sent is sent again, then the request handled
    };
    Kind kind = Kind::AsUsual;
    std::uint8_t status = static_cast<std::uint8_t>(Status::Injected);  // Refuse
    std::chrono::milliseconds delay{0};                                 // DuplicateLate
};

// The device, the wire between it and the host, and a test's hands on both.
struct SimConfig {
    DeviceTraits device;
    WireFaults wire;

    bool recordTranscript = true;
    // The device starts as if a BeginUpdateRequest had come: for tests of the
    // flash steps alone.
    bool startUpdating = false;
    // A test's hand on single messages, so that every test of the host runs
    // against this one device model: told of each message the host sends
    // before the device handles it (on the sending thread, with no lock of the
    // device held), it says how this one is answered. Requests addressed to
    // another model stay unanswered whatever it says.
    std::function<Scripted(std::span<const std::uint8_t> message)> script;
    // Runs the device on this clock: its delayed messages leave from the
    // clock's timers instead of a thread of its own (none is started). Null:
    // real time.
    engine::VirtualClock* virtualClock = nullptr;
};

struct TranscriptEntry {
    enum class Direction { ToDevice, ToHost };
    engine::Clock::time_point time;
    Direction direction;
    Bytes bytes;
    // ToHost: the reply was dropped on the wire and never reached the sender.
    // ToDevice: the device was already without power and never saw it.
    bool lost = false;
};

struct SimCounters {
    int messagesReceived = 0;  // every message handed to receive()
    int messagesIgnored = 0;   // not for this device, not a request, or after the power cut
    int requestsHandled = 0;
    int blocksWritten = 0;
    int blocksOverUnerased = 0;  // written where some bit was already 0
    int crcFailures = 0;
    int blocksCorrupted = 0;  // by the fault model
    int erases = 0;
    int reads = 0;
    int errorReplies = 0;  // every StatusMessage with a nonzero status
    int injectedErrors = 0;
    int repliesDropped = 0;
    int requestsLost = 0;  // requests lost on their way in (never seen)
    int chatterSent = 0;
    int repliesLate = 0;
    int duplicatesSent = 0;    // second copies of StatusMessages, lost ones included
    int previousRepeated = 0;  // StatusMessages sent again ahead of a request's handling
    int readsUnsupported = 0;  // reads outside readSupport: unanswered, refused or cut to 4 bytes
    int echoes = 0;            // host messages sent back to the host
    int writesLost = 0;        // blocks acknowledged and not programmed (loseWrite)
    // EndUpdateRequests that came while the device still owed the answer to an
    // earlier block write or erase (doing it, or its answer waiting to leave):
    // a host that ends then has not heard the device out.
    int endWhileBusy = 0;
    int maxQueuedAtEnd = 0;  // most writes and erases owed at one such EndUpdateRequest
    bool powerCut = false;
};

class DeviceSimulator {
  public:
    static constexpr std::uint32_t FlashSize = FlashMemory::Size;
    static constexpr std::uint32_t BootStampAddress = engine::BootStampAddress;
    using Sender = std::function<void(std::vector<std::uint8_t>)>;

    explicit DeviceSimulator(SimConfig config = {});
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    const SimConfig& config() const { return config_; }

    // Where the device's messages go. Set it before the first receive().
    void setSender(Sender sender);
    // One whole message from the host.
    void receive(std::span<const std::uint8_t> message);
    // True once every message the device has produced so far has been sent.
    bool waitIdle(std::chrono::milliseconds limit);

    // Flash access for tests and tools; not part of the protocol.
    std::vector<std::uint8_t> flashCopy() const;
    void setFlash(std::span<const std::uint8_t> image);  // ignored unless FlashSize bytes
    bool loadFlash(const std::string& path, std::string* error);
    bool saveFlash(const std::string& path, std::string* error) const;
    // Four characters at BootStampAddress, overwritten as the factory would.
    void writeBootStamp(std::string_view stamp);

    std::vector<TranscriptEntry> transcript() const;
    SimCounters counters() const;
    bool updating() const;

    // Connects the device to a virtual MIDI service as an output device (the
    // host sends to it) and an input device (the host hears it), both named
    // name. The service must outlive the simulator; the simulator stops
    // listening when destroyed.
    struct MidiPorts {
        int outIndex;
        int inIndex;
    };
    MidiPorts attach(midi::VirtualMidiService& service,
                     std::string name = std::string(engine::DevicePortName));

  private:
    struct Request;
    // What becomes of the answers to the request being handled: fixed by the
    // seed's draws and the script before the request is carried out, and
    // handed to everything that answers it.
    struct Answers {
        bool owed = false;     // counted as owed (a block write or an erase) until they have gone
        bool passes = false;   // they skip the queue (a read, readsBypassQueue)
        bool lost = false;     // they get lost on their way out
        bool late = false;     // the first one comes late
        bool damaged = false;  // a ReadReply's CRC does not match
        std::optional<std::chrono::milliseconds> copy;  // the script's copy of its status
    };
    using Handler = void (DeviceSimulator::*)(const RequestInfo&, Answers&);
    static const Request* findRequest(std::uint8_t command);
    const Request* ownRequest(std::span<const std::uint8_t> message) const;
    bool lostOnTheWay(std::span<const std::uint8_t> message, const Scripted& scripted);
    void handle(std::span<const std::uint8_t> message, const Scripted& scripted);
    void handleIdentityRequest(const Scripted& scripted);
    void handleMaker(std::span<const std::uint8_t> message, const Scripted& scripted);
    void handleRequest(const Request& request, std::span<const std::uint8_t> message,
                       const Scripted& scripted);
    void onBeginUpdate(const RequestInfo& request, Answers& answers);
    void onWriteBlock(const RequestInfo& request, Answers& answers);
    void onEndUpdate(const RequestInfo& request, Answers& answers);
    void onErase(const RequestInfo& request, Answers& answers);
    void onRead(const RequestInfo& request, Answers& answers);
    void drawFaults(bool mayLose, Answers& answers);
    static void scriptFaults(const Scripted& scripted, std::chrono::milliseconds copyDelay,
                             Answers& answers);
    void reply(Bytes message, Answers& answers, bool mayDrop, bool isStatus = false);
    void replyStatus(Status status, Answers& answers, bool mayDrop);
    void repeatPrevious(bool forced);
    void queueWork(std::chrono::milliseconds time, std::uint32_t address, std::uint32_t length);
    bool readNow(std::uint32_t address, std::uint32_t length, Bytes& out);
    Outbox::Clock::duration heldBack();
    bool chance(double probability);
    std::optional<Bytes> planChatter(bool* before);
    void record(TranscriptEntry::Direction direction, const Bytes& bytes, bool lost);
    std::uint8_t model() const { return config_.device.identity[0]; }

    const SimConfig config_;
    mutable std::mutex mutex_;  // device state, flash, counters, random engines
    FlashMemory flash_;
    bool updating_ = false;
    SimCounters counters_;
    std::mt19937_64 faultRandom_;
    std::mt19937_64 chatterRandom_;    // its own stream, so chatter leaves the faults unchanged
    std::mt19937_64 lateRandom_;       // likewise for late replies,
    std::mt19937_64 duplicateRandom_;  // duplicates
    std::mt19937_64 repeatRandom_;     // repeats of the previous status
    std::mt19937_64 inboundRandom_;    // and requests lost on their way in
    std::optional<Bytes> lastStatus_;  // the last StatusMessage sent
    int writesReaching_ = 0;           // WriteBlockRequests that reached the flash
    std::optional<std::uint32_t> lostWrite_;  // the address of the block loseWrite lost
    Outbox::Clock::time_point busyUntil_{};   // when the work queued so far is done
    // Work still queued, in order, with what it changed as it was before: the
    // flash holds it already, a read that skips the queue must not see it.
    struct Unlanded {
        Outbox::Clock::time_point done;
        std::uint32_t address;
        Bytes before;
    };
    std::deque<Unlanded> unlanded_;

    mutable std::mutex transcriptMutex_;
    std::vector<TranscriptEntry> transcript_;

    std::function<void()> detach_;  // set by attach()
    Outbox outbox_;                 // last: its thread stops before the rest goes
};

}  // namespace q4m::sim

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
// message passes it, and with SimConfig::readsBypassQueue the answer to a read.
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

namespace q4m::midi {
class VirtualMidiService;
}

namespace q4m::sim {

// Which requests the fault model may hit.
enum class FaultScope {
    // Only where the updater recovers: lost replies to block writes (it sends
    // the block again), error replies to block writes and erases (sent again),
    // damaged block writes. A run with moderate probabilities still completes.
    Recoverable,
    // Lost replies and error replies for every request the updater waits for.
    AllRequests,
};

// Which reads the device answers. A device may know only the one read the
// updater's procedure sends: the boot stamp, 4 bytes at BootStampAddress.
enum class ReadSupport {
    Any,              // every read within the flash
    StampOnlySilent,  // other reads go unanswered
    StampOnlyError,   // other reads get an error StatusMessage (Status::Unsupported)
    FourBytes,        // other reads get a ReadReply of 4 bytes from the address asked for
};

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
                         // (0: SimConfig::duplicateDelay)
        RepeatPrevious,  // the last status sent is sent again, then the request handled
    };
    Kind kind = Kind::AsUsual;
    std::uint8_t status = static_cast<std::uint8_t>(Status::Injected);  // Refuse
    std::chrono::milliseconds delay{0};                                 // DuplicateLate
};

struct SimConfig {
    std::array<std::uint8_t, 4> identity{0x3C, 0x00, 0x02, 0x00};
    std::string revision = "1.00";  // software revision in the IdentityReply
    std::string bootStamp = "0.90";
    bool updateMode = true;  // false: the normal firmware runs and refuses updates
    // A maker-specific request whose model byte is not identity[0] is not for
    // this device and goes unanswered, which shows up a host sending the wrong one.
    bool checkModelByte = true;

    double dropProbability = 0;  // a reply is lost on its way to the host
    // A request is lost on its way in: the device never sees it, so it neither
    // acts nor answers (an erase lost before writes leaves the old data ANDed
    // with the new). Hits the requests the fault scope names for lost replies.
    // Drawn from a stream of its own; the device's other faults follow the
    // requests it does see, as if the lost ones had never been sent.
    double dropRequestProbability = 0;
    double corruptProbability = 0;  // a block write is damaged on its way in
    double errorProbability = 0;    // the device answers with an error instead of acting
    std::uint8_t injectedErrorStatus = static_cast<std::uint8_t>(Status::Injected);
    FaultScope faultScope = FaultScope::Recoverable;
    std::uint64_t seed = 1;
    std::chrono::milliseconds latency{0};  // delay before each message the device sends
    // A reply to a request comes this much later than usual (a slow flash, a
    // busy hub): past the updater's time limit when lateDelay exceeds it. The
    // replies after it wait behind it, as a device answers in order. Drawn from
    // a stream of its own, so a seed's other faults stay as they were.
    double lateProbability = 0;
    std::chrono::milliseconds lateDelay{1500};

    // A StatusMessage the device sends goes twice: the copy right behind it
    // when duplicateDelay is 0, else that much after it (typically after the
    // host's next request, whose answer then waits behind the copy).
    double duplicateProbability = 0;
    std::chrono::milliseconds duplicateDelay{0};
    // When a request comes, the device first sends again the last
    // StatusMessage it sent (if any), then handles the request.
    double repeatPreviousProbability = 0;
    ReadSupport readSupport = ReadSupport::Any;
    // Programming one block takes this long, and erasing one range
    // eraseTime. Requests are handled strictly in order: the reply and every
    // reply after it wait until the work is done.
    std::chrono::milliseconds blockProgramTime{0};
    std::chrono::milliseconds eraseTime{0};
    // Reads skip that queue: a ReadRequest is answered at once, ahead of
    // everything still held back (statuses of blocks being programmed or
    // erased, late replies, late copies), from the flash as it is at that
    // moment, without the work still queued.
    bool readsBypassQueue = false;
    // Every message the host sends comes straight back to it, unchanged and
    // ahead of the device's answer (a MIDI thru loop). The loop is in the
    // wiring, so it outlasts a power cut.
    bool echo = false;

    bool chatter = false;       // send unsolicited messages now and then
    double chatterRate = 0.25;  // chance of one after each request handled
    // 0 = never. Otherwise the Nth message received is the last one acted on
    // (and answered); from the next one on the device is dead: it neither acts
    // nor answers nor chatters. The flash keeps what was written until then.
    int powerCutAfter = 0;
    // The power cut is the cable pulled: once attached to a MIDI service, the
    // host's sends to the device fail from then on, as a port whose device
    // is gone does.
    bool unplugAtPowerCut = false;

    // 0 = never. The loseWrite-th WriteBlockRequest that reaches the flash
    // (well formed, its CRC right) is acknowledged with status 0 but not
    // programmed, once: a flash that did not take a block. With
    // loseWriteStuck no write to that block's address ever takes (a worn
    // sector): what a host that writes a region again must still catch.
    int loseWrite = 0;
    bool loseWriteStuck = false;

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
    static const Request* findRequest(std::uint8_t command);
    const Request* ownRequest(std::span<const std::uint8_t> message) const;
    bool lostOnTheWay(std::span<const std::uint8_t> message, const Scripted& scripted);
    void handle(std::span<const std::uint8_t> message, const Scripted& scripted);
    void handleIdentityRequest(const Scripted& scripted);
    void handleMaker(std::span<const std::uint8_t> message, const Scripted& scripted);
    void handleRequest(const Request& request, std::span<const std::uint8_t> message,
                       const Scripted& scripted);
    void onBeginUpdate(std::span<const std::uint8_t> m, std::uint8_t model);
    void onWriteBlock(std::span<const std::uint8_t> m, std::uint8_t model);
    void onEndUpdate(std::span<const std::uint8_t> m, std::uint8_t model);
    void onErase(std::span<const std::uint8_t> m, std::uint8_t model);
    void onRead(std::span<const std::uint8_t> m, std::uint8_t model);
    bool damageReads_ = false;  // the read being handled is answered with a bad CRC
    void beginAnswers(bool owed, bool passes);
    void scriptFaults(const Scripted& scripted);
    void reply(Bytes message, bool mayDrop, bool isStatus = false);
    void replyStatus(Status status, std::uint8_t model, bool mayDrop);
    void repeatPrevious(bool forced);
    void queueWork(std::chrono::milliseconds time, std::uint32_t address, std::uint32_t length);
    bool readNow(std::uint32_t address, std::uint32_t length, Bytes& out);
    Outbox::Clock::duration heldBack();
    bool chance(double probability);
    void drawLate();
    std::optional<Bytes> planChatter(bool* before);
    void record(TranscriptEntry::Direction direction, const Bytes& bytes, bool lost);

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
    // What holds for the answers to the request being handled (beginAnswers):
    bool dropThis_ = false;  // they get lost
    bool lateThis_ = false;  // the first one comes late
    bool owedThis_ = false;  // they are owed for a block write or an erase
    bool passThis_ = false;  // they skip the queue (a read, readsBypassQueue)
    std::optional<std::chrono::milliseconds> copyThis_;  // the script's copy of its status
    std::optional<Bytes> lastStatus_;                    // the last StatusMessage sent
    int writesReaching_ = 0;                  // WriteBlockRequests that reached the flash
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

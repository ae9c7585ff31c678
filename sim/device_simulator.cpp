#include "sim/device_simulator.h"

#include <algorithm>

#include "engine/codec.h"
#include "engine/commands.h"
#include "engine/images.h"

namespace q4m::sim {

using engine::Command;
using Direction = TranscriptEntry::Direction;

namespace {

// A uniform draw in [0, 1) from the top 53 bits: the same on every standard
// library, which the distributions of <random> are not.
double unitDraw(std::mt19937_64& random) {
    return static_cast<double>(random() >> 11) * 0x1.0p-53;
}

bool isWellFormedSysex(std::span<const std::uint8_t> m) {
    if (m.size() < 2 || m.front() != SysexStart || m.back() != SysexEnd) return false;
    return std::all_of(m.begin() + 1, m.end() - 1, [](std::uint8_t b) { return b < 0x80; });
}

bool isMaker(std::span<const std::uint8_t> m) {
    return m.size() >= 5 && m[0] == SysexStart && m[1] == engine::ManufacturerId;
}

bool isIdentityRequest(std::span<const std::uint8_t> m) {
    return m.size() == 6 && isWellFormedSysex(m) && m[1] == UniversalNonRealTime &&
           m[3] == GeneralInformation && m[4] == IdentityRequestId;
}

// The script answers the request itself: nothing else is done or drawn.
bool scriptAnswers(const Scripted& s, bool read) {
    return s.kind == Scripted::Kind::Refuse || (s.kind == Scripted::Kind::DamagedRead && read);
}

}  // namespace

// One maker-specific request the device carries out. The two "resent" flags
// say what the updater does when the request fails; the Recoverable fault
// scope injects only the failures it recovers from.
struct DeviceSimulator::Request {
    Command command;
    std::size_t length;  // exact message length; 0 when it depends on the content
    Handler handler;
    bool resentWhenUnanswered;
    bool resentOnError;
};

const DeviceSimulator::Request* DeviceSimulator::findRequest(std::uint8_t command) {
    static const Request requests[] = {
        {Command::BeginUpdate, 6, &DeviceSimulator::onBeginUpdate, false, false},
        {Command::WriteBlock, 0, &DeviceSimulator::onWriteBlock, true, true},
        {Command::EndUpdate, 6, &DeviceSimulator::onEndUpdate, false, false},
        {Command::Erase, 16, &DeviceSimulator::onErase, false, true},
        {Command::Read, 17, &DeviceSimulator::onRead, false, false},
    };
    for (const auto& r : requests)
        if (static_cast<std::uint8_t>(r.command) == command) return &r;
    return nullptr;
}

DeviceSimulator::DeviceSimulator(SimConfig config)
    : config_(std::move(config)),
      faultRandom_(config_.wire.seed),
      chatterRandom_(config_.wire.seed ^ 0x9E3779B97F4A7C15ull),
      lateRandom_(config_.wire.seed ^ 0xD1B54A32D192ED03ull),
      duplicateRandom_(config_.wire.seed ^ 0x94D049BB133111EBull),
      repeatRandom_(config_.wire.seed ^ 0xBF58476D1CE4E5B9ull),
      inboundRandom_(config_.wire.seed ^ 0x2545F4914F6CDD1Dull),
      outbox_(
          config_.device.latency,
          [this](const Bytes& m, bool lost) { record(Direction::ToHost, m, lost); },
          config_.virtualClock) {
    // A device whose stamp is the boot image's carries that boot code: the
    // stamp is the last four bytes of it.
    const auto boot = engine::findImage(engine::BootImageId);
    const auto stamp = fourChars(config_.device.bootStamp);
    if (boot && boot->size == BootStampAddress + 4 &&
        std::equal(stamp.begin(), stamp.end(), boot->bytes + BootStampAddress))
        flash_.overwrite(0, std::span<const std::uint8_t>(boot->bytes, boot->size));
    else
        writeBootStamp(config_.device.bootStamp);
    updating_ = config_.startUpdating;
}

DeviceSimulator::~DeviceSimulator() {
    if (detach_) detach_();
}

void DeviceSimulator::setSender(Sender sender) {
    outbox_.setSender(std::move(sender));
}

bool DeviceSimulator::waitIdle(std::chrono::milliseconds limit) {
    return outbox_.waitIdle(limit);
}

void DeviceSimulator::receive(std::span<const std::uint8_t> message) {
    const Scripted scripted = config_.script ? config_.script(message) : Scripted{};
    {
        std::lock_guard lock(mutex_);
        const int number = ++counters_.messagesReceived;
        const bool dead = config_.wire.powerCutAfter > 0 && number > config_.wire.powerCutAfter;
        const bool lost = !dead && lostOnTheWay(message, scripted);
        record(Direction::ToDevice, Bytes(message.begin(), message.end()), dead || lost);
        if (config_.wire.echo) {
            ++counters_.echoes;
            outbox_.postAhead(Bytes(message.begin(), message.end()));
        }
        if (dead) {
            ++counters_.messagesIgnored;
        } else if (lost) {
            ++counters_.requestsLost;
        } else {
            handle(message, scripted);
        }
        if (number == config_.wire.powerCutAfter) counters_.powerCut = true;
    }
    outbox_.pump();
}

// The row of a maker-specific request this device carries out, or null. The
// host's ACK and NAK (its answers to our chatter) need nothing from us, and a
// message addressed to another model is not ours to answer.
const DeviceSimulator::Request* DeviceSimulator::ownRequest(std::span<const std::uint8_t> m) const {
    if (!isMaker(m) || m[4] == static_cast<std::uint8_t>(Command::Status) ||
        (config_.device.checkModelByte && m[3] != model()))
        return nullptr;
    return findRequest(m[4]);
}

// Only a request the device would answer can be lost on its way in: where the
// script says so, or by a draw within the scope of lost replies (to the host
// both look alike). Its own stream, drawn for every request the script leaves
// to the device, so that the loss pattern follows the requests alone.
bool DeviceSimulator::lostOnTheWay(std::span<const std::uint8_t> m, const Scripted& scripted) {
    const Request* row = ownRequest(m);
    if (!row && (isMaker(m) || !isIdentityRequest(m))) return false;
    if (scripted.kind == Scripted::Kind::LostInbound) return true;
    if (scriptAnswers(scripted, row && row->command == Command::Read)) return false;
    if (config_.wire.dropRequestProbability <= 0 ||
        unitDraw(inboundRandom_) >= config_.wire.dropRequestProbability)
        return false;
    return config_.wire.faultScope == FaultScope::AllRequests || (row && row->resentWhenUnanswered);
}

void DeviceSimulator::handle(std::span<const std::uint8_t> m, const Scripted& scripted) {
    if (isMaker(m)) {
        handleMaker(m, scripted);
    } else if (isIdentityRequest(m)) {
        handleIdentityRequest(scripted);
    } else {
        // Among them the host's IdentityReply, its answer to our chatter.
        ++counters_.messagesIgnored;
    }
}

void DeviceSimulator::handleIdentityRequest(const Scripted& scripted) {
    ++counters_.requestsHandled;
    Answers answers;
    if (scriptAnswers(scripted, false))
        return replyStatus(static_cast<Status>(scripted.status), answers, false);
    repeatPrevious(scripted.kind == Scripted::Kind::RepeatPrevious);
    bool chatterFirst = false;
    auto chatter = planChatter(&chatterFirst);
    if (chatter && chatterFirst) outbox_.post(*chatter);

    // Same three draws as a maker request (nothing to damage here).
    const bool scopeAll = config_.wire.faultScope == FaultScope::AllRequests;
    chance(config_.wire.corruptProbability);
    const bool error = chance(config_.wire.errorProbability) && scopeAll;
    drawFaults(scopeAll, answers);
    scriptFaults(scripted, config_.wire.duplicateDelay, answers);
    if (error) {
        ++counters_.injectedErrors;
        replyStatus(static_cast<Status>(config_.wire.injectedErrorStatus), answers, true);
    } else {
        reply(identityReply(config_.device.identity, fourChars(config_.device.revision)), answers,
              true);
    }
    if (chatter && !chatterFirst) outbox_.post(*chatter);
}

void DeviceSimulator::handleMaker(std::span<const std::uint8_t> m, const Scripted& scripted) {
    if (const Request* request = ownRequest(m)) return handleRequest(*request, m, scripted);
    const std::uint8_t command = m[4];
    if (command == static_cast<std::uint8_t>(Command::Status) ||
        (config_.device.checkModelByte && m[3] != model())) {
        ++counters_.messagesIgnored;
        return;
    }
    // The host never sends other commands; answer as the host itself would.
    Answers answers;
    replyStatus(Status::Nak, answers, false);
}

void DeviceSimulator::handleRequest(const Request& request, std::span<const std::uint8_t> m,
                                    const Scripted& scripted) {
    const bool read = request.command == Command::Read;
    ++counters_.requestsHandled;
    Answers answers;
    answers.owed = request.command == Command::WriteBlock || request.command == Command::Erase;
    answers.passes = read && config_.device.readsBypassQueue;
    if (request.command == Command::EndUpdate) {
        // Whatever becomes of the request itself: the host has ended.
        const int owed = outbox_.taggedPending();
        if (owed > 0) {
            ++counters_.endWhileBusy;
            counters_.maxQueuedAtEnd = std::max(counters_.maxQueuedAtEnd, owed);
        }
    }
    if (scriptAnswers(scripted, read)) {
        if (scripted.kind == Scripted::Kind::Refuse)
            return replyStatus(static_cast<Status>(scripted.status), answers, false);
        answers.damaged = true;
        return onRead(describeRequest(m), answers);
    }
    repeatPrevious(scripted.kind == Scripted::Kind::RepeatPrevious);
    bool chatterFirst = false;
    auto chatter = planChatter(&chatterFirst);
    if (chatter && chatterFirst) outbox_.post(*chatter);

    // Three draws per request whatever the probabilities, so that one seed
    // gives one fault pattern for one message sequence.
    const bool scopeAll = config_.wire.faultScope == FaultScope::AllRequests;
    const bool corrupt =
        chance(config_.wire.corruptProbability) && request.command == Command::WriteBlock;
    const bool error = chance(config_.wire.errorProbability) && (scopeAll || request.resentOnError);
    drawFaults(scopeAll || request.resentWhenUnanswered, answers);
    scriptFaults(scripted, config_.wire.duplicateDelay, answers);

    Bytes damaged;
    if (error) {
        ++counters_.injectedErrors;
        replyStatus(static_cast<Status>(config_.wire.injectedErrorStatus), answers, true);
    } else if (!isWellFormedSysex(m) || (request.length != 0 && m.size() != request.length)) {
        replyStatus(Status::Malformed, answers, true);
    } else {
        if (corrupt && m.size() >= 18) {
            // Flip one bit of the packed data or the CRC: bit 0 of a data or CRC
            // byte, or in a flag byte the bit of its group's first data byte, so
            // the damage always reaches the raw data or the CRC.
            damaged.assign(m.begin(), m.end());
            const std::size_t index =
                12 + static_cast<std::size_t>(faultRandom_() % (m.size() - 13));
            const bool flagByte = index < m.size() - 6 && (index - 12) % 8 == 0;
            damaged[index] ^= flagByte ? 0x40 : 0x01;
            ++counters_.blocksCorrupted;
            m = damaged;
        }
        (this->*request.handler)(describeRequest(m), answers);
    }
    if (chatter && !chatterFirst) outbox_.post(*chatter);
}

void DeviceSimulator::onBeginUpdate(const RequestInfo&, Answers& answers) {
    if (!config_.device.updateMode) return replyStatus(Status::NotUpdateMode, answers, true);
    updating_ = true;
    replyStatus(Status::Ok, answers, true);
}

void DeviceSimulator::onEndUpdate(const RequestInfo&, Answers& answers) {
    // Acknowledged in every state: ending is harmless, and the host counts any reply.
    updating_ = false;
    replyStatus(Status::Ok, answers, true);
}

void DeviceSimulator::onWriteBlock(const RequestInfo& r, Answers& answers) {
    if (!config_.device.updateMode) return replyStatus(Status::NotUpdateMode, answers, true);
    if (!updating_) return replyStatus(Status::NotBegun, answers, true);
    if (r.kind != RequestKind::Write || !r.wellFormed)
        return replyStatus(Status::Malformed, answers, true);
    if (!r.crcOk) {
        ++counters_.crcFailures;
        return replyStatus(Status::CrcMismatch, answers, true);
    }
    const auto& wire = config_.wire;
    const bool nth = wire.loseWrite > 0 && ++writesReaching_ == wire.loseWrite;
    if (nth) lostWrite_ = r.address;
    if (nth || (wire.loseWriteStuck && lostWrite_ == r.address)) {
        ++counters_.writesLost;
        return replyStatus(Status::Ok, answers, true);
    }
    if (!FlashMemory::inRange(r.address, r.data.size()))
        return replyStatus(Status::OutOfRange, answers, true);
    queueWork(config_.device.blockProgramTime, r.address,
              static_cast<std::uint32_t>(r.data.size()));
    bool clean = true;
    flash_.program(r.address, r.data, &clean);
    ++counters_.blocksWritten;
    if (!clean) ++counters_.blocksOverUnerased;
    replyStatus(Status::Ok, answers, true);
}

void DeviceSimulator::onErase(const RequestInfo& r, Answers& answers) {
    if (!config_.device.updateMode) return replyStatus(Status::NotUpdateMode, answers, true);
    if (!updating_) return replyStatus(Status::NotBegun, answers, true);
    if (!FlashMemory::inRange(r.address, r.size))
        return replyStatus(Status::OutOfRange, answers, true);
    queueWork(config_.device.eraseTime, r.address, r.size);
    flash_.erase(r.address, r.size);
    ++counters_.erases;
    replyStatus(Status::Ok, answers, true);
}

// Reads need no update mode: the device can always show what its flash holds.
void DeviceSimulator::onRead(const RequestInfo& r, Answers& answers) {
    if (r.kind != RequestKind::Read || !r.wellFormed)
        return replyStatus(Status::Malformed, answers, true);
    const ReadSupport support = config_.device.readSupport;
    std::uint32_t length = r.size;
    if (support != ReadSupport::Any && (r.address != BootStampAddress || length != 4)) {
        ++counters_.readsUnsupported;
        if (support == ReadSupport::StampOnlySilent) return;
        if (support == ReadSupport::StampOnlyError)
            return replyStatus(Status::Unsupported, answers, true);
        length = 4;  // FourBytes: the one length it knows, wherever it is asked to read
    }
    Bytes data;
    if (!readNow(r.address, length, data)) return replyStatus(Status::OutOfRange, answers, true);
    ++counters_.reads;
    // At most 16383 bytes per reply; a read of 0 bytes still gets its empty reply.
    std::size_t offset = 0;
    do {
        const std::size_t count = std::min<std::size_t>(MaxReadReplyData, data.size() - offset);
        Bytes message = readReply(model(), std::span(data).subspan(offset, count));
        if (answers.damaged) message[message.size() - 2] ^= 0x01;  // a CRC byte
        reply(std::move(message), answers, true);
        offset += count;
    } while (offset < data.size());
}

// The seed's draws of what becomes of the answers: lost (where mayLose), and
// late, each from its own stream.
void DeviceSimulator::drawFaults(bool mayLose, Answers& answers) {
    answers.lost = chance(config_.wire.dropProbability) && mayLose;
    answers.late =
        config_.wire.lateProbability > 0 && unitDraw(lateRandom_) < config_.wire.lateProbability;
}

// The script's fault on a request the device acts on, on top of the seed's.
void DeviceSimulator::scriptFaults(const Scripted& scripted, std::chrono::milliseconds copyDelay,
                                   Answers& answers) {
    switch (scripted.kind) {
        case Scripted::Kind::DropReply:
            answers.lost = true;
            break;
        case Scripted::Kind::DuplicateNow:
            answers.copy = std::chrono::milliseconds(0);
            break;
        case Scripted::Kind::DuplicateLate:
            answers.copy = scripted.delay.count() > 0 ? scripted.delay : copyDelay;
            break;
        default:
            break;
    }
}

void DeviceSimulator::replyStatus(Status status, Answers& answers, bool mayDrop) {
    if (status != Status::Ok) ++counters_.errorReplies;
    reply(statusMessage(model(), static_cast<std::uint8_t>(status)), answers, mayDrop, true);
}

// One answer to the request being handled: none leaves before the work
// queued so far is done, but for a read that skips the queue. A lost one keeps
// its place in the queue, so nothing behind it leaves sooner than it would
// have. The answers to a block write or an erase are counted as owed until
// they have gone.
void DeviceSimulator::reply(Bytes message, Answers& answers, bool mayDrop, bool isStatus) {
    Outbox::Post how{answers.passes ? Outbox::Clock::duration::zero() : heldBack(),
                     mayDrop && answers.lost, answers.owed, answers.passes};
    if (how.lost) {
        ++counters_.repliesDropped;
    } else if (answers.late) {
        ++counters_.repliesLate;
        answers.late = false;  // one late reply per request: a read's later pieces follow it
        how.delay += config_.wire.lateDelay;
    }
    if (!isStatus) return outbox_.post(std::move(message), how);
    lastStatus_ = message;
    const bool drawn = config_.wire.duplicateProbability > 0 &&
                       unitDraw(duplicateRandom_) < config_.wire.duplicateProbability;
    if (!drawn && !answers.copy) return outbox_.post(std::move(message), how);
    // The copy shares the original's fate on the wire but answers nothing.
    ++counters_.duplicatesSent;
    outbox_.post(message, how);
    how.delay += answers.copy ? *answers.copy : config_.wire.duplicateDelay;
    how.tagged = false;
    outbox_.post(std::move(message), how);
}

// Drawn for every request, with or without a status to repeat, so that one
// seed gives one pattern for one message sequence. It waits behind whatever
// the device still has to send, as everything the device sends does.
void DeviceSimulator::repeatPrevious(bool forced) {
    const bool drawn = config_.wire.repeatPreviousProbability > 0 &&
                       unitDraw(repeatRandom_) < config_.wire.repeatPreviousProbability;
    if ((!drawn && !forced) || !lastStatus_) return;
    ++counters_.previousRepeated;
    outbox_.post(*lastStatus_);
}

// Work that takes time: the answers wait until it is done (heldBack), the
// flash holds its result at once. Only a read that skips the queue could see
// the difference, so for it what the work changes is kept as it was.
void DeviceSimulator::queueWork(std::chrono::milliseconds time, std::uint32_t address,
                                std::uint32_t length) {
    if (time.count() <= 0) return;
    const auto now = outbox_.clock().now();
    busyUntil_ = std::max(busyUntil_, now) + time;
    if (!config_.device.readsBypassQueue) return;
    while (!unlanded_.empty() && unlanded_.front().done <= now) unlanded_.pop_front();
    Bytes before;
    flash_.read(address, length, before);
    unlanded_.push_back({busyUntil_, address, std::move(before)});
}

// The flash as it is at this moment: the work still queued undone, the
// latest first (it was queued in order, so what is done is a prefix).
bool DeviceSimulator::readNow(std::uint32_t address, std::uint32_t length, Bytes& out) {
    if (!flash_.read(address, length, out)) return false;
    const auto now = outbox_.clock().now();
    const std::uint64_t end = std::uint64_t{address} + length;
    for (auto work = unlanded_.rbegin(); work != unlanded_.rend() && work->done > now; ++work) {
        const std::uint64_t from = std::max<std::uint64_t>(address, work->address);
        const std::uint64_t to =
            std::min<std::uint64_t>(end, std::uint64_t{work->address} + work->before.size());
        for (std::uint64_t a = from; a < to; ++a)
            out[a - address] = work->before[a - work->address];
    }
    return true;
}

// How long the device is still busy with the work queued.
Outbox::Clock::duration DeviceSimulator::heldBack() {
    return std::max(Outbox::Clock::duration::zero(), busyUntil_ - outbox_.clock().now());
}

bool DeviceSimulator::chance(double probability) {
    return unitDraw(faultRandom_) < probability;
}

// Chatter has a random stream of its own, so turning it on leaves the fault
// pattern of a seed unchanged.
std::optional<Bytes> DeviceSimulator::planChatter(bool* before) {
    if (!config_.wire.chatter || unitDraw(chatterRandom_) >= config_.wire.chatterRate)
        return std::nullopt;
    const auto kind = AllChatterKinds[chatterRandom_() % AllChatterKinds.size()];
    *before = (chatterRandom_() & 1) != 0;
    ++counters_.chatterSent;
    return chatterMessage(kind, model());
}

void DeviceSimulator::record(Direction direction, const Bytes& bytes, bool lost) {
    if (!config_.recordTranscript) return;
    std::lock_guard lock(transcriptMutex_);
    transcript_.push_back({outbox_.clock().now(), direction, bytes, lost});
}

std::vector<std::uint8_t> DeviceSimulator::flashCopy() const {
    std::lock_guard lock(mutex_);
    return flash_.bytes();
}

void DeviceSimulator::setFlash(std::span<const std::uint8_t> image) {
    std::lock_guard lock(mutex_);
    flash_.assign(image);
}

bool DeviceSimulator::loadFlash(const std::string& path, std::string* error) {
    std::lock_guard lock(mutex_);
    return flash_.load(path, error);
}

bool DeviceSimulator::saveFlash(const std::string& path, std::string* error) const {
    std::lock_guard lock(mutex_);
    return flash_.save(path, error);
}

void DeviceSimulator::writeBootStamp(std::string_view stamp) {
    const auto chars = fourChars(stamp);
    std::lock_guard lock(mutex_);
    flash_.overwrite(BootStampAddress, chars);
}

std::vector<TranscriptEntry> DeviceSimulator::transcript() const {
    std::lock_guard lock(transcriptMutex_);
    return transcript_;
}

SimCounters DeviceSimulator::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

bool DeviceSimulator::updating() const {
    std::lock_guard lock(mutex_);
    return updating_;
}

}  // namespace q4m::sim

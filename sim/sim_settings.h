// Every setting of the simulated device, in one list. Each belongs to one of
// two parts: what the device is (DeviceTraits: identity, stamp, speed, which
// reads it answers) or what goes wrong between it and the host (WireFaults:
// losses, damage, copies, late replies, chatter, a power cut). From the list
// come both parts' fields (device_simulator.h), the options of the programs
// that run the device with their checks and their conversion into the
// configuration (tools/common/sim_options.*), and the sweeps' row labels
// (tests/sim/sweep_rows.h). A new setting is one row here, plus what the
// simulator does with it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "sim/device_messages.h"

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

using IdentityBytes = std::array<std::uint8_t, 4>;
inline constexpr IdentityBytes DefaultIdentity{0x3C, 0x00, 0x02, 0x00};

// clang-format off
// The settings a program's user gives, in the order its help lists them:
//   X(part, Type, member, default, shape, kind, name, needs, help)
// part   device or wire: DeviceTraits or WireFaults
// shape  how the option reads its value (tools/common/sim_options.cpp)
// kind   Fault: a device given no faults (--sim-faulty-device) leaves it at
//        its default; Trait: every device keeps it
// name   the option's name without "--sim-"; needs: the option it needs, or ""
#define Q4M_SIM_OPTIONS(X) \
    X(device, IdentityBytes, identity, DefaultIdentity, Hex4, Trait, "identity", "", \
      "Family and member code, 8 hex digits") \
    X(device, std::string, bootStamp, "0.90", Text4, Trait, "boot-stamp", "", \
      "Boot stamp at 0x22FFC, 4 characters") \
    /* false: the normal firmware runs and refuses updates */ \
    X(device, bool, updateMode, true, ClearFlag, Fault, "not-in-update-mode", "", \
      "Refuse the update (device not in update mode)") \
    X(wire, double, dropProbability, 0.0, Probability, Fault, "drop", "", \
      "Probability of losing a reply") \
    /* A request is lost on its way in: the device never sees it, so it neither
       acts nor answers (an erase lost before writes leaves the old data ANDed
       with the new). Hits the requests the fault scope names for lost replies.
       Drawn from a stream of its own; the device's other faults follow the
       requests it does see, as if the lost ones had never been sent. */ \
    X(wire, double, dropRequestProbability, 0.0, Probability, Fault, "drop-request", "", \
      "Probability of losing a request on its way in (the device never sees it)") \
    /* a block write is damaged on its way in */ \
    X(wire, double, corruptProbability, 0.0, Probability, Fault, "corrupt", "", \
      "Probability of damaging a block") \
    /* the device answers with an error (injectedErrorStatus) instead of acting */ \
    X(wire, double, errorProbability, 0.0, Probability, Fault, "error", "", \
      "Probability of an error reply") \
    /* A reply to a request comes lateDelay later than usual (a slow flash, a
       busy hub): past the updater's time limit when lateDelay exceeds it. The
       replies after it wait behind it, as a device answers in order. Drawn from
       a stream of its own, so a seed's other faults stay as they were. */ \
    X(wire, double, lateProbability, 0.0, Probability, Fault, "late", "", \
      "Probability of a reply coming late (see the late delay)") \
    X(wire, std::chrono::milliseconds, lateDelay, std::chrono::milliseconds{1500}, MillisOrCallers, \
      Fault, "late-ms", "late", \
      "How late a late reply comes, in ms (default: 1.5 times the block time limit)") \
    /* A StatusMessage the device sends goes twice: the copy right behind it
       when duplicateDelay is 0, else that much after it (typically after the
       host's next request, whose answer then waits behind the copy). */ \
    X(wire, double, duplicateProbability, 0.0, Probability, Fault, "dup", "", \
      "Probability of a status being sent twice (see the dup delay)") \
    X(wire, std::chrono::milliseconds, duplicateDelay, std::chrono::milliseconds{0}, Millis, Fault, \
      "dup-delay-ms", "dup", \
      "How much later the second copy of a status comes, in ms (0: right behind it)") \
    /* When a request comes, the device first sends again the last
       StatusMessage it sent (if any), then handles the request. */ \
    X(wire, double, repeatPreviousProbability, 0.0, Probability, Fault, "repeat-previous", "", \
      "Probability of the last status being sent again before a request's answer") \
    X(device, ReadSupport, readSupport, ReadSupport::Any, Reads, Fault, "reads", "", \
      "Reads answered: any, or only the boot stamp's with the others unanswered " \
      "(stamp-only), refused (stamp-only-error) or given 4 bytes (four-bytes)") \
    /* Programming one block takes this long, and erasing one range
       eraseTime. Requests are handled strictly in order: the reply and every
       reply after it wait until the work is done. */ \
    X(device, std::chrono::milliseconds, blockProgramTime, std::chrono::milliseconds{0}, Millis, \
      Trait, "program-ms", "", \
      "Time to program one block, in ms; later answers wait behind it") \
    X(device, std::chrono::milliseconds, eraseTime, std::chrono::milliseconds{0}, Millis, Trait, \
      "erase-ms", "", \
      "Time to erase one range, in ms; later answers wait behind it") \
    /* Reads skip that queue: a ReadRequest is answered at once, ahead of
       everything still held back (statuses of blocks being programmed or
       erased, late replies, late copies), from the flash as it is at that
       moment, without the work still queued. */ \
    X(device, bool, readsBypassQueue, false, SetFlag, Fault, "reads-first", "", \
      "Answer reads at once, ahead of the answers held back by programming or erasing, " \
      "from the flash as it is then") \
    /* Every message the host sends comes straight back to it, unchanged and
       ahead of the device's answer (a MIDI thru loop). The loop is in the
       wiring, so it outlasts a power cut. */ \
    X(wire, bool, echo, false, SetFlag, Fault, "echo", "", \
      "Send every message of the host back to it (a thru loop)") \
    /* Seeds every random stream of the faults: one seed, one fault pattern
       for one message sequence. */ \
    X(wire, std::uint64_t, seed, 1, Seed, Trait, "seed", "", \
      "Seed of the fault generator, 0 to 2^64-1") \
    /* delay before each message the device sends */ \
    X(device, std::chrono::milliseconds, latency, std::chrono::milliseconds{0}, Millis, Trait, \
      "latency-ms", "", "Delay before each reply, in ms") \
    /* unsolicited messages now and then: chatterRate is the chance of one
       after each request handled */ \
    X(wire, bool, chatter, false, SetFlag, Fault, "chatter", "", \
      "Send unrelated messages now and then") \
    /* 0 = never. Otherwise the Nth message received is the last one acted on
       (and answered); from the next one on the device is dead: it neither acts
       nor answers nor chatters. The flash keeps what was written until then. */ \
    X(wire, int, powerCutAfter, 0, Count, Fault, "power-cut", "", \
      "Cut the device's power after N messages (0: never)") \
    /* 0 = never. The loseWrite-th WriteBlockRequest that reaches the flash
       (well formed, its CRC right) is acknowledged with status 0 but not
       programmed, once: a flash that did not take a block. With
       loseWriteStuck no write to that block's address ever takes (a worn
       sector): what a host that writes a region again must still catch. */ \
    X(wire, int, loseWrite, 0, Count, Fault, "lose-write", "", \
      "Acknowledge the Nth block write but leave it unwritten (0: never)") \
    X(wire, bool, loseWriteStuck, false, SetFlag, Fault, "lose-write-stuck", "lose-write", \
      "Lose every write of that block, not only the Nth")

// The settings only a program's code gives: X(part, Type, member, default).
#define Q4M_SIM_SETTINGS(X) \
    X(device, std::string, revision, "1.00")  /* software revision in the IdentityReply */ \
    /* A maker-specific request whose model byte is not identity[0] is not for
       this device and goes unanswered, which shows up a host sending the wrong one. */ \
    X(device, bool, checkModelByte, true) \
    X(wire, std::uint8_t, injectedErrorStatus, static_cast<std::uint8_t>(Status::Injected)) \
    X(wire, FaultScope, faultScope, FaultScope::Recoverable) \
    X(wire, double, chatterRate, 0.25) \
    /* The power cut is the cable pulled: once attached to a MIDI service, the
       host's sends to the device fail from then on, as a port whose device
       is gone does. */ \
    X(wire, bool, unplugAtPowerCut, false)
// clang-format on

// Q4M_SIM_IN(device, part, text) is text where part is device, else nothing;
// likewise for wire: how a list's rows are split into the two parts.
#define Q4M_SIM_IN(want, part, ...) Q4M_SIM_IN_##part##_##want(__VA_ARGS__)
#define Q4M_SIM_IN_device_device(...) __VA_ARGS__
#define Q4M_SIM_IN_device_wire(...)
#define Q4M_SIM_IN_wire_device(...)
#define Q4M_SIM_IN_wire_wire(...) __VA_ARGS__

#define Q4M_SIM_DEVICE_FIELD(part, Type, member, init, ...) \
    Q4M_SIM_IN(device, part, Type member = init;)
#define Q4M_SIM_WIRE_FIELD(part, Type, member, init, ...) \
    Q4M_SIM_IN(wire, part, Type member = init;)

// What the device is.
struct DeviceTraits {
    Q4M_SIM_OPTIONS(Q4M_SIM_DEVICE_FIELD)
    Q4M_SIM_SETTINGS(Q4M_SIM_DEVICE_FIELD)
};

// What goes wrong on the way between the device and the host, and the seed
// that places it.
struct WireFaults {
    Q4M_SIM_OPTIONS(Q4M_SIM_WIRE_FIELD)
    Q4M_SIM_SETTINGS(Q4M_SIM_WIRE_FIELD)
};

#undef Q4M_SIM_DEVICE_FIELD
#undef Q4M_SIM_WIRE_FIELD

}  // namespace q4m::sim

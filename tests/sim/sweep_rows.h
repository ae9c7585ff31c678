// What the sweeps of whole runs share: their short time limits, and the rows
// of device faults each of them runs the update under.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <type_traits>
#include <vector>

#include "tests/sim/update_bench.h"

namespace q4m::sim::test {

// Short limits: a lost reply costs a few milliseconds of virtual time.
inline constexpr auto SweepBlockLimit = 15ms;
inline engine::Timings sweepTimings() {
    engine::Timings t = fastTimings(SweepBlockLimit);
    t.identityReply = t.beginReply = t.bootStampRead = t.eraseReply = t.endReply = 30ms;
    return t;
}

inline std::chrono::milliseconds blockLimits(double factor) {
    return std::chrono::milliseconds(
        static_cast<long>(factor * static_cast<double>(SweepBlockLimit.count())));
}

// One kind of faulty device: the simulator's own settings, each request open
// to the faults unless the row says otherwise.
struct FaultRow {
    const char* name;
    DeviceTraits device{};
    WireFaults wire = [] {
        WireFaults w;
        w.faultScope = FaultScope::AllRequests;
        return w;
    }();
    bool verify = false;  // the run reads the flash back before it ends
};

inline SimConfig sweepConfig(const FaultRow& row, std::uint64_t seed) {
    SimConfig config;
    config.device = row.device;
    config.wire = row.wire;
    config.wire.seed = seed;
    config.recordTranscript = false;
    return config;
}

namespace shown {
template <typename T>
void value(std::ostream& out, const T& v) {
    if constexpr (std::is_enum_v<T> || std::is_same_v<T, std::uint8_t>)
        out << static_cast<int>(v);
    else
        out << v;
}
inline void value(std::ostream& out, std::chrono::milliseconds v) {
    out << v.count() << " ms";
}
inline void value(std::ostream& out, const IdentityBytes& v) {
    for (auto b : v) out << ' ' << static_cast<int>(b);
}
}  // namespace shown

// The row's name and each setting it changes, by its option's name.
inline std::ostream& operator<<(std::ostream& out, const FaultRow& r) {
    const SimConfig defaults;
    out << r.name << ":";
#define Q4M_SIM_SHOW(part, Type, member, init, shape, kind, name, ...) \
    if (!(r.part.member == defaults.part.member)) shown::value(out << " " name " ", r.part.member);
    Q4M_SIM_OPTIONS(Q4M_SIM_SHOW)
#undef Q4M_SIM_SHOW
#define Q4M_SIM_SHOW(part, Type, member, ...)     \
    if (!(r.part.member == defaults.part.member)) \
        shown::value(out << " " #member " ", r.part.member);
    Q4M_SIM_SETTINGS(Q4M_SIM_SHOW)
#undef Q4M_SIM_SHOW
    return out << (r.verify ? " verify" : "");
}

// Devices that send more than the host asked for, and slow ones: each with
// some refused blocks (a copy must never stand in for a refusal), and with
// programming that takes a fifth of the block limit (a copy must never let
// the host run ahead of the device). A copy comes right behind its original
// or a third of a block limit later, after the host's next request.
inline std::vector<FaultRow> copyRows() {
    struct Copy {
        const char* name;
        double duplicate, delayFactor, repeat;
        bool echo;
    };
    const Copy copies[] = {
        {"duplicates", 0.2, 0, 0, false},
        {"delayed duplicates", 0.2, 0.3, 0, false},
        {"previous repeated", 0, 0, 0.2, false},
        {"echo", 0, 0, 0, true},
    };
    std::vector<FaultRow> rows;
    for (const Copy& c : copies) {
        FaultRow row{c.name};
        row.wire.duplicateProbability = c.duplicate;
        row.wire.duplicateDelay = blockLimits(c.delayFactor);
        row.wire.repeatPreviousProbability = c.repeat;
        row.wire.echo = c.echo;
        row.wire.faultScope = FaultScope::Recoverable;
        FaultRow refused = row, slow = row;
        refused.wire.errorProbability = 0.1;
        slow.device.blockProgramTime = blockLimits(0.2);
        rows.push_back(refused);
        rows.push_back(slow);
    }
    return rows;
}

// Devices that answer no read but the boot stamp's, with lost and late replies.
inline std::vector<FaultRow> readRows() {
    std::vector<FaultRow> rows;
    for (auto reads :
         {ReadSupport::StampOnlySilent, ReadSupport::StampOnlyError, ReadSupport::FourBytes}) {
        FaultRow lost{"reads of the stamp only, loss"}, late{"reads of the stamp only, late"};
        lost.wire.dropProbability = 0.05;
        late.wire.lateProbability = 0.1;
        late.wire.lateDelay = blockLimits(1.5);
        lost.device.readSupport = late.device.readSupport = reads;
        rows.push_back(lost);
        rows.push_back(late);
    }
    return rows;
}

// Devices whose reads skip the queue of slow programming and erasing: a read
// (the landing proof's) is answered ahead of the statuses of the work
// still queued, from a flash without it. With late replies, with statuses
// twice, and with refused blocks.
inline std::vector<FaultRow> readsFirstRows() {
    FaultRow base{"reads first"};
    base.device.readsBypassQueue = true;
    base.device.blockProgramTime = blockLimits(0.2);
    base.device.eraseTime = blockLimits(0.5);
    base.wire.faultScope = FaultScope::Recoverable;
    FaultRow late = base, copies = base, refused = base;
    late.name = "reads first, late";
    late.wire.lateProbability = 0.1;
    late.wire.lateDelay = blockLimits(1.5);
    copies.name = "reads first, duplicates";
    copies.wire.duplicateProbability = 0.2;
    copies.wire.duplicateDelay = blockLimits(0.3);
    refused.name = "reads first, refused blocks";
    refused.wire.errorProbability = 0.1;
    return {late, copies, refused};
}

}  // namespace q4m::sim::test

// What the sweeps of whole runs share: their short time limits, and the rows
// of device faults each of them runs the update under.
#pragma once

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

// One kind of faulty device. Delays are given in block limits.
struct FaultRow {
    const char* name;
    double drop = 0, corrupt = 0, error = 0;
    double late = 0, lateFactor = 0;
    bool chatter = false;
    double duplicate = 0, duplicateDelayFactor = 0;
    double repeat = 0;
    bool echo = false;
    double programFactor = 0;  // time to program one block
    ReadSupport reads = ReadSupport::Any;
    FaultScope scope = FaultScope::AllRequests;
    bool verify = false;      // the run reads the flash back before it ends
    double dropRequest = 0;   // a request lost on its way in
    double eraseFactor = 0;   // time to erase one range
    bool readsFirst = false;  // reads skip the queue of programming and erasing
};

inline std::chrono::milliseconds blockLimits(double factor) {
    return std::chrono::milliseconds(
        static_cast<long>(factor * static_cast<double>(SweepBlockLimit.count())));
}

inline SimConfig sweepConfig(const FaultRow& row, std::uint64_t seed) {
    SimConfig config;
    config.faultScope = row.scope;
    config.dropProbability = row.drop;
    config.dropRequestProbability = row.dropRequest;
    config.corruptProbability = row.corrupt;
    config.errorProbability = row.error;
    config.lateProbability = row.late;
    config.lateDelay = blockLimits(row.lateFactor);
    config.chatter = row.chatter;
    config.duplicateProbability = row.duplicate;
    config.duplicateDelay = blockLimits(row.duplicateDelayFactor);
    config.repeatPreviousProbability = row.repeat;
    config.echo = row.echo;
    config.blockProgramTime = blockLimits(row.programFactor);
    config.eraseTime = blockLimits(row.eraseFactor);
    config.readsBypassQueue = row.readsFirst;
    config.readSupport = row.reads;
    config.seed = seed;
    config.recordTranscript = false;
    return config;
}

inline std::ostream& operator<<(std::ostream& out, const FaultRow& r) {
    return out << r.name << ": drop " << r.drop << " requests lost " << r.dropRequest << " damage "
               << r.corrupt << " error " << r.error << " late " << r.late << " x" << r.lateFactor
               << " chatter " << r.chatter << " duplicate " << r.duplicate << " after x"
               << r.duplicateDelayFactor << " repeat " << r.repeat << " echo " << r.echo
               << " programming x" << r.programFactor << " erasing x" << r.eraseFactor << " reads "
               << static_cast<int>(r.reads) << (r.readsFirst ? " first" : "") << " verify "
               << r.verify;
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
        row.duplicate = c.duplicate;
        row.duplicateDelayFactor = c.delayFactor;
        row.repeat = c.repeat;
        row.echo = c.echo;
        row.scope = FaultScope::Recoverable;
        FaultRow refused = row, slow = row;
        refused.error = 0.1;
        slow.programFactor = 0.2;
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
        lost.drop = 0.05;
        late.late = 0.1;
        late.lateFactor = 1.5;
        lost.reads = late.reads = reads;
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
    base.readsFirst = true;
    base.programFactor = 0.2;
    base.eraseFactor = 0.5;
    base.scope = FaultScope::Recoverable;
    FaultRow late = base, copies = base, refused = base;
    late.name = "reads first, late";
    late.late = 0.1;
    late.lateFactor = 1.5;
    copies.name = "reads first, duplicates";
    copies.duplicate = 0.2;
    copies.duplicateDelayFactor = 0.3;
    refused.name = "reads first, refused blocks";
    refused.error = 0.1;
    return {late, copies, refused};
}

}  // namespace q4m::sim::test

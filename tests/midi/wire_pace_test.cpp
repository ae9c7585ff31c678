// The pacing of a simulated device's slow link: when the bytes handed to a
// link of a fixed rate have crossed it.
#include "midi/wire_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using q4m::midi::WirePace;
using namespace std::chrono_literals;

struct Handover {
    std::chrono::microseconds at;  // since an arbitrary start
    std::size_t bytes;
    std::chrono::microseconds crossed;  // expected
};

struct Case {
    const char* what;
    int bytesPerMs;
    std::vector<Handover> handovers;
};

TEST(WirePace, PiecesCrossInTurnAtTheRateAndAnIdleLinkBanksNoTime) {
    const std::vector<Case> cases{
        {"unpaced: at once, whatever the size", 0, {{0us, 4700, 0us}, {0us, 65536, 0us}}},
        {"one data block at full speed", 48, {{0us, 4700, 97917us}}},
        {"back to back: the second waits for the first",
         48,
         {{0us, 480, 10000us}, {0us, 480, 20000us}, {5000us, 48, 21000us}}},
        {"after a pause: starts when handed over",
         48,
         {{0us, 480, 10000us}, {1000000us, 480, 1010000us}}},
        {"a faster link", 900, {{0us, 4500, 5000us}, {2000us, 900, 6000us}}},
    };
    const auto start = WirePace::Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WirePace pace(c.bytesPerMs);
        EXPECT_EQ(pace.paced(), c.bytesPerMs > 0);
        for (const Handover& h : c.handovers) {
            using Us = std::chrono::duration<double, std::micro>;
            const Us crossed = pace.carry(start + h.at, h.bytes) - start;
            // Within a microsecond: the rate divides bytes into fractions of one.
            EXPECT_NEAR(crossed.count(), Us(h.crossed).count(), 1.0)
                << h.bytes << " bytes at " << h.at.count() << " us";
        }
    }
}

}  // namespace

// The Windows sleep inhibitor: the thread's execution state asks for the
// system to stay up exactly while a hold is taken.
#include <gtest/gtest.h>
#include <windows.h>

#include "app/win32/sleep_inhibitor_win32.h"

namespace {

using q4m::app::win32::ExecutionStateInhibitor;

// The thread's lasting state; the call without ES_CONTINUOUS leaves it as it is.
bool systemRequired() {
    const EXECUTION_STATE state = SetThreadExecutionState(ES_SYSTEM_REQUIRED);
    return (state & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED)) == (ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

TEST(ExecutionStateInhibitor, HoldsTheSystemUpFromAcquireToReleaseOrDestruction) {
    {
        ExecutionStateInhibitor inhibitor;
        inhibitor.release();  // nothing held: harmless
        EXPECT_FALSE(systemRequired());
        inhibitor.acquire("q4m", "test");
        EXPECT_TRUE(inhibitor.held());
        EXPECT_TRUE(systemRequired());
        inhibitor.acquire("q4m", "test");  // a second run of the same window
        inhibitor.release();
        EXPECT_FALSE(inhibitor.held());
        EXPECT_FALSE(systemRequired());
        inhibitor.acquire("q4m", "test");
    }
    EXPECT_FALSE(systemRequired()) << "released on destruction";
}

}  // namespace

// The device lock with real processes: a device held by one program is
// refused to the next with the holder's name and process id, a lock is taken
// whole or not at all, and a holder that dies frees its device.
#include "app/device_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/strings.h"
#include "tests/support/child_process.h"

#ifndef Q4M_INSTANCE_HOLDER
#error "Q4M_INSTANCE_HOLDER must name the helper binary"
#endif

namespace q4m::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir : test::TempDirectory {
    TempDir() : TempDirectory("q4m-device-lock") {}
};

// A port of a card, as ALSA lists it: its raw address and the sequencer's.
midi::PortInfo cardPort(int card, const std::string& name = "VEXA Q Series") {
    return {name, {"hw:" + std::to_string(card) + ",0,0", std::to_string(16 + card) + ":0"}};
}

TEST(DeviceLock, NamesComeFromTheMostLastingIdentityAPortGives) {
    const struct {
        midi::PortInfo port;
        std::string name;
    } cases[] = {
        {cardPort(1), "device card 1"},
        {{"VEXA Q Series MIDI 2", {"hw:12,0,1"}}, "device card 12"},   // a card's other subdevice
        {{"VEXA Q Series", {"128:0"}}, "device client 128"},           // q4m-devsim's client
        {{"VEXA Q Series (2)", {}}, "device port VEXA Q Series (2)"},  // WinMM, virtual ports
        {{"odd", {"hw:x,0,0", "a:b"}}, "device port odd"},             // nothing usable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.name);
        EXPECT_EQ(deviceLockName(c.port), c.name);
    }
    // Both sides of a card under different names are one device.
    EXPECT_EQ(deviceLockName(cardPort(3, "IN")), deviceLockName(cardPort(3, "OUT")));
}

TEST(DeviceLock, AHeldDeviceIsRefusedNamingItsHolderUntilTheHolderDies) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    test::ChildProcess holder(Q4M_INSTANCE_HOLDER,
                              {"--device", dir.path(), "VEXA Q Series", "hw:1,0,0", "17:0"});
    ASSERT_EQ(holder.firstLine(60s), "device held");
    const std::string expected = holderText("q4m_instance_holder", holder.processId());
    EXPECT_EQ(expected, "q4m_instance_holder (process " + std::to_string(holder.processId()) + ")");

    DeviceLock lock;
    // The card's in and out, under other names: still the held device.
    EXPECT_EQ(lock.acquire(dir.path(), {cardPort(1, "OUT"), cardPort(1, "IN")}, "second"),
              DeviceLock::Result::Held);
    EXPECT_EQ(lock.holder(), expected);
    EXPECT_FALSE(lock.held());
    EXPECT_NE(engine::deviceInUseText(lock.holder()).find(expected), std::string::npos);

    // Another device is free, and a second holder process is refused the first.
    EXPECT_EQ(lock.acquire(dir.path(), {cardPort(2)}, "second"), DeviceLock::Result::Acquired);
    {
        test::ChildProcess refused(Q4M_INSTANCE_HOLDER,
                                   {"--device", dir.path(), "VEXA Q Series", "hw:1,0,0"});
        EXPECT_EQ(refused.firstLine(60s), "device refused " + expected);
        refused.closeInput();
        refused.finish(60s);
    }

    // Killed outright: the kernel frees the lock, and the next holder's note
    // replaces the dead one's.
    holder.kill();
    holder.finish(60s);
    DeviceLock next;
    EXPECT_EQ(next.acquire(dir.path(), {cardPort(1)}, "next"), DeviceLock::Result::Acquired);
    EXPECT_EQ(NamedLock::note(dir.path(), deviceLockName(cardPort(1))),
              holderText("next", currentProcessId()));
}

// Ports on two devices, one of them held: neither is kept, so a refused
// program never blocks a device it did not use.
TEST(DeviceLock, TakesAllItsDevicesOrNone) {
    TempDir dir;
    DeviceLock other;
    ASSERT_EQ(other.acquire(dir.path(), {cardPort(2)}, "other"), DeviceLock::Result::Acquired);
    DeviceLock lock;
    EXPECT_EQ(lock.acquire(dir.path(), {cardPort(1), cardPort(2)}, "both"),
              DeviceLock::Result::Held);
    EXPECT_EQ(lock.holder(), holderText("other", currentProcessId()));
    DeviceLock first;
    EXPECT_EQ(first.acquire(dir.path(), {cardPort(1)}, "first"), DeviceLock::Result::Acquired);
    // Released, the device is free again.
    other.release();
    EXPECT_EQ(lock.acquire(dir.path(), {cardPort(2)}, "both"), DeviceLock::Result::Acquired);
}

TEST(DeviceLock, ALockThatCannotBeMadeFails) {
    TempDir dir;
    DeviceLock lock;
    const std::string missing = (fs::path(dir.path()) / "missing").string();
#ifndef _WIN32  // a mutex's scope needs no directory
    EXPECT_EQ(lock.acquire(missing, {cardPort(1)}, "p"), DeviceLock::Result::Failed);
#endif
    EXPECT_EQ(lock.acquire(dir.path(), {}, "p"), DeviceLock::Result::Acquired);
}

}  // namespace
}  // namespace q4m::app

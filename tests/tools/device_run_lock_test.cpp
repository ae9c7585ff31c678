// The device lock from the terminal tool's side: a run whose device another
// program holds is refused before its ports open, with status 3 and the
// holder named, and a run that starts holds its device. (Two processes of the
// tool on one device: tests/e2e/vm/guest_test.sh, over ALSA.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/device_lock.h"
#include "engine/strings.h"
#include "midi/poll_clock.h"
#include "midi/portable/portable_timer.h"
#include "midi/virtual/virtual_service.h"
#include "tests/support/child_process.h"
#include "tools/cli/device_run.h"
#include "tools/cli/messages.h"
#include "tools/cli/terminal_view.h"

namespace q4m::cli {
namespace {

using namespace std::chrono_literals;

TEST(DeviceRunLock, AHeldDeviceIsRefusedBeforeItsPortsOpenWithStatusThree) {
    const std::string dir = test::makeTempDirectory("q4m-run-lock");
    ASSERT_FALSE(dir.empty());
#ifndef _WIN32  // Windows: the mutexes' scope is the machine's, the name below is ours alone
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
#endif
    const std::string name = "VEXA Q Series test " + std::to_string(test::currentProcessId());
    midi::VirtualMidiService midi;
    midi.addOutputDevice(name);
    midi.addInputDevice(name);
    // Were the ports opened first, this refusal would be the run's message.
    midi.setRefuseOpen(false, 0, true);
    CliOptions options;
    options.inPort = name;
    options.outPort = name;
    midi::PortableTimerService timer;
    midi::PollClock clock(timer, 10ms);
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    const std::vector<midi::PortInfo> device{{name, {}}};
    {
        app::DeviceLock other;
        ASSERT_EQ(other.acquire(app::defaultLockDirectory(), device, "q4m-updater"),
                  app::DeviceLock::Result::Acquired);
        TerminalView view(sink, sink, false);
        DeviceRun run(options, midi, nullptr, 1, view, clock);
        EXPECT_FALSE(run.prepare("", -1, ""));
        EXPECT_EQ(run.outcome().exit, ExitNoPort);
        EXPECT_EQ(run.outcome().problem,
                  engine::deviceInUseText(app::holderText("q4m-updater", app::currentProcessId())));
        run.finish(false);
    }
    // Free now: the run opens its ports, holding the device.
    midi.setRefuseOpen(false, 0, false);
    {
        TerminalView view(sink, sink, false);
        DeviceRun run(options, midi, nullptr, 1, view, clock);
        EXPECT_TRUE(run.prepare("", -1, ""));
        app::DeviceLock probe;
        EXPECT_EQ(probe.acquire(app::defaultLockDirectory(), device, "probe"),
                  app::DeviceLock::Result::Held);
        EXPECT_EQ(probe.holder(), app::holderText(ProgramName, app::currentProcessId()));
        run.finish(false);
    }
    std::fclose(sink);
#ifndef _WIN32
    if (savedRuntime.empty())
        ::unsetenv("XDG_RUNTIME_DIR");
    else
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
#endif
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace q4m::cli

// Start-up: claims the lowest free instance number from 1 to MaxInstances and
// runs the main window under it; a copy beyond the limit refuses to start.
#pragma once

#include <string>
#include <string_view>

#include "app/instance_lock.h"
#include "engine/device.h"
#include "engine/strings.h"

namespace q4m::app {

// What start-up needs from the toolkit.
class AppPlatform {
  public:
    virtual ~AppPlatform() = default;
    // The application's own box: caption = the program's file name, OK, warning icon.
    virtual void appMessageBox(std::string_view text) = 0;
    // Builds the main window for this instance and runs it modally.
    virtual void runMainDialog(int instanceNumber) = 0;
};

class CQ2wUpdatorApp {
  public:
    static constexpr int MaxInstances = engine::MaxInstances;

    // lockDirectory: where the instance locks live; defaultLockDirectory() in
    // the product, a private directory in tests.
    // lockTitle: what the instance locks are named after; the demo names its
    // own, so that its copies and the product's never share numbers.
    CQ2wUpdatorApp(AppPlatform& platform, std::string lockDirectory,
                   std::string lockTitle = std::string(engine::ProgramTitle));

    // All the program's work happens in here; always false (there is no
    // message loop of the application's own to enter afterwards).
    bool initInstance();
    int instanceNumber() const { return instanceNumber_; }

  private:
    AppPlatform& platform_;
    const std::string lockDirectory_;
    const std::string lockTitle_;
    // Held until the process ends: the kernel frees it then.
    NamedLock instanceMutex_;
    int instanceNumber_ = 0;
};

}  // namespace q4m::app

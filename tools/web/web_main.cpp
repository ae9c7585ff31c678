// q4m-web: the updater's page (app/web). The same dialog as the desktop
// window, over the browser's Web MIDI, or over an in-page simulated device
// when the page is opened for a demonstration (?demo).
//
// The page (page.js) asks the browser for MIDI access before the program
// starts and tells it in Q4M_WEB_MIDI what it got: "granted" (the access is
// in Module.midiAccess), "missing" (the browser has no Web MIDI), "refused"
// (the user or the browser refused SysEx), or "simulated". The language
// comes in LANG, from the browser's.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/instance_lock.h"
#include "app/run_history.h"
#include "app/ui_language.h"
#include "app/update_dialog.h"
#include "app/web/web_dialog_window.h"
#include "engine/strings.h"
#include "midi/portable/portable_timer.h"
#include "midi/virtual/virtual_service.h"
#include "midi/webmidi/webmidi_service.h"
#include "sim/device_simulator.h"

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main() {
    using namespace q4m;
    app::selectUserLanguage();
    const std::string access = environment("Q4M_WEB_MIDI");
    const bool simulated = access == "simulated";

    midi::PortableTimerService timer;
    std::unique_ptr<midi::MidiService> midi;
    std::unique_ptr<sim::DeviceSimulator> device;
    if (simulated) {
        // As the desktop demo: other ports first, the wire at about USB-MIDI
        // full speed so that the progress can be followed.
        auto service = std::make_unique<midi::VirtualMidiService>();
        service->addOutputDevice("Midi Through Port-0");
        service->addInputDevice("Midi Through Port-0");
        service->setWireRate(48.0);
        device = std::make_unique<sim::DeviceSimulator>();
        device->attach(*service, std::string(engine::DevicePortName));
        midi = std::move(service);
    } else {
        // The dialog's poll clock only ever dispatches what the ports
        // received: it ticks for a while after input arrives and sleeps
        // otherwise, so that an idle page costs no CPU. Every piece of a
        // reply wakes it, so dispatching waits no longer than when it ticks
        // all the time.
        timer.tickOnlyAfterWake(std::chrono::milliseconds(250));
        midi = std::make_unique<midi::WebMidiService>([&timer] { timer.wake(); });
    }

    app::web::WebDialogWindow window;
    app::web::PageRunGuard guard;  // outlives the dialog, which releases it
    app::RunHistory history(app::historyFilePath(), {}, simulated);  // outlives the runs
    {
        app::CQ2wUpdatorDlg dialog(window, *midi, timer, 1);
        history.attach(dialog.session());
        if (access == "missing")
            dialog.setMidiProblem(std::string(engine::loadString(engine::StringId::NoWebMidi)));
        else if (access == "refused")
            dialog.setMidiProblem(std::string(engine::loadString(engine::StringId::SysexRefused)));
        dialog.setSleepInhibitor(&guard);
        // One tab at a time on a device, as one program at a time on the
        // desktop: a second tab's Execute is refused, naming the tab that
        // holds it. A browser without Web Locks (none with Web MIDI and
        // shared memory) runs without.
        if (!simulated && app::isUsableLockDirectory(app::defaultLockDirectory()))
            dialog.lockDevices(app::defaultLockDirectory(), "q4m-updater page");
        dialog.doModal();
        // The dialog goes first: it waits for a worker that is still ending.
    }
    return 0;
}

// The updater's one window, toolkit-free: port lists and preselection, the
// busy state, Execute and Rescan, the view the engine reports through, and
// the shutdown on close. A DialogWindow (Qt, Win32, or a test's fake) does
// the drawing and calls the handlers.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "app/device_lock.h"
#include "app/dialog_window.h"
#include "app/sleep_inhibitor.h"
#include "app/ui_bridge.h"
#include "app/updater_session.h"
#include "engine/timings.h"
#include "engine/update_view.h"
#include "midi/midi_service.h"
#include "midi/platform.h"

namespace q4m::app {

// Where copy `instanceNumber` (1 up) of a window of width x height opens: the
// top-left corner of its frame in the screen's coordinates. Copy 1 is centred
// in the work area and each later copy opens `step` (the caption's height)
// further right and down, so that the copies for several devices never open
// on top of one another. Where the next step would cross the work area's
// right or bottom edge the cascade wraps back to the top-left end of the same
// diagonal: as many copies as the diagonal holds steps open apart. A window
// larger than the area opens at its left or top edge.
struct WorkArea {
    int left, top, right, bottom;
};
struct WindowOrigin {
    int x, y;
};
WindowOrigin cascadedWindowOrigin(int instanceNumber, int width, int height, int step,
                                  const WorkArea& area);

class CQ2wUpdatorDlg : public engine::UpdateView, public DialogEvents {
  public:
    CQ2wUpdatorDlg(DialogWindow& window, midi::MidiService& midi, midi::TimerService& timer,
                   int instanceNumber, const engine::Timings& timings = engine::DefaultTimings);
    // Joins a worker that is still ending: nothing it uses goes away before it.
    ~CQ2wUpdatorDlg() override;
    CQ2wUpdatorDlg(const CQ2wUpdatorDlg&) = delete;
    CQ2wUpdatorDlg& operator=(const CQ2wUpdatorDlg&) = delete;

    // Runs the window modally; returns once it has closed and the run has stopped.
    void doModal();
    // Held for each run from Execute to its end; none by default. Set before
    // doModal; it must outlive the dialog.
    void setSleepInhibitor(SleepInhibitor* inhibitor) { inhibitor_ = inhibitor; }
    // Why the platform has no MIDI system at all, when it has none (before
    // onInitDialog): the empty port lists then name that cause instead of
    // asking for the device.
    void setMidiProblem(std::string why) { midiProblem_ = std::move(why); }
    // Every run takes the lock on its device (device_lock.h) in directory,
    // naming this process program, and refuses to start while another
    // program holds it. Off by default: the demo's simulated device belongs
    // to its own process. Set before doModal.
    void lockDevices(std::string directory, std::string program) {
        lockDirectory_ = std::move(directory);
        lockProgram_ = std::move(program);
        lockingDevices_ = true;
    }

    // DialogEvents (UI thread)
    void onInitDialog() override;
    void onExecute() override;
    void onRescan() override;
    void onSysCommand(unsigned id, long param) override;
    void onDestroy() override;
    bool onDialogKey(DialogKey key) override;
    bool onCloseRequest() override;

    void fillPortLists();
    // What a port appearing or going away does while idle: the lists refilled,
    // the user's choice kept where it still exists, the device preselected
    // where it is new. UI thread.
    void onPortsChanged();

    // UpdateView: callable from any thread; each takes effect on the UI thread
    // before it returns, and does nothing once the window is gone.
    void setStatusText(std::string_view text) override;
    void setStepText(std::string_view text) override;
    void setProgressRange(int low, int high) override;
    void setProgressPos(int pos) override;
    void showError(engine::StringId id) override;
    void showErrorText(engine::StringId id, std::string_view text) override;
    void endBusy() override;
    void enableExecute(bool enable) override;
    void beginAccepted() override;

    int busy() const { return busy_; }  // UI thread
    int instanceNumber() const { return instanceNumber_; }
    UpdaterSession& session() { return session_; }

  private:
    void preselect(int listId);
    void enableControls(bool enable);
    void keepChoice(int listId, const std::vector<std::string>& before, const std::string& choice);
    std::vector<std::string> listItems(int listId);
    void showPortsHint();
    void setStatusLine(const std::string& text);
    // The run has ended (UI thread); notProven: it completed without the
    // landing proof showing its blocks.
    void runEnded(bool notProven);
    void releaseInhibitor();
    // Takes the device lock for the chosen ports; false when refused (said).
    bool lockDevice(int outIndex, int inIndex);

    DialogWindow& window_;
    midi::MidiService& midi_;
    const int instanceNumber_;
    SleepInhibitor* inhibitor_ = nullptr;
    // Only the UI thread touches these: the worker reaches them through the bridge.
    int busy_ = 0;
    // Whether the Execute button is enabled, as last set (UI thread): a key
    // must never press a disabled button.
    bool executeEnabled_ = true;
    std::string midiProblem_;
    bool lockingDevices_ = false;
    std::string lockDirectory_, lockProgram_;
    DeviceLock deviceLock_;  // held from Execute to the run's end
    bool destroyed_ = false;
    bool rewriting_ = false;     // the device accepted the begin request of this run
    bool asking_ = false;        // the stop question is open
    bool portsChanged_ = false;  // ports changed during a run: refresh when it ends
    bool hintShown_ = false;
    bool inhibiting_ = false;  // acquired for the current run, not yet released
    bool noteShown_ = false;   // the note line holds text
    std::string statusText_;
    bool watching_ = false;
    // Set by the service's thread when it has posted a refresh not yet run.
    std::atomic<bool> refreshQueued_{false};
    UiCallBridge bridge_;
    // Declared last: destroyed first, so its join runs while the bridge and
    // the window the worker might still reach are whole.
    UpdaterSession session_;
};

}  // namespace q4m::app

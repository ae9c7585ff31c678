// The main dialog's logic on a fake window: preselection, the state table,
// Execute's failures, a whole update against the simulator, closing in every
// waiting phase, and the About routing.
#include "app/update_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "app/device_lock.h"
#include "app/minimized_icon.h"
#include "app/port_choice.h"
#include "app/run_history.h"
#include "app/sleep_inhibitor.h"
#include "engine/strings.h"
#include "tests/app/dialog_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/history_records.h"

namespace q4m::app::test {
namespace {

using Action = GatedDevice::Action;

const std::string Japanese(engine::DevicePortNames[0]);

TEST(UpdaterDialogPorts, PreselectsTheLastExactMatchForTheInstance) {
    struct Case {
        int instance;
        std::vector<std::string> names;
        int expected;
    };
    const Case cases[] = {
        {1, {"Soft Synth", "USB Audio Device", "VEXA Q Series"}, 2},
        {1, {"VEXA Q Series", "USB Audio Device", "Soft Synth"}, 1},
        {1, {Japanese, "Soft Synth"}, 0},
        {3, {"USB Audio Device", "USB Audio Device (2)", "VEXA Q Series (3)", "Midi Through"}, 2},
        {3, {"VEXA Q Series", "USB Audio Device (3)", "Soft Synth"}, 1},
        {3, {Japanese + " (3)"}, 0},
        {20, {"Soft Synth", Japanese + " (20)"}, 1},  // the longest name, reported whole
        {1, {"vexa q series", "VEXA Q Series ", "USB Audio Device (1)", "USB AUDIO DEVICE"}, -1},
        {2, {"VEXA Q Series", "USB Audio Device"}, -1},
        {1, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "instance " << c.instance << ", first of " << c.names.size() << ": "
                     << (c.names.empty() ? "" : c.names[0]));
        Rig rig;
        rig.addPorts(c.names);
        rig.open(c.instance);
        for (const int list : {IdOutList, IdInList}) {
            EXPECT_EQ(rig.window.lists[list].items, c.names);
            EXPECT_EQ(rig.window.lists[list].selection, c.expected);
        }
    }
}

TEST(UpdaterDialogPorts, RescanLeavesNoSelectionWhenNothingMatchesAnyMore) {
    Rig rig;
    rig.addPorts({"Midi Through Port-0", "VEXA Q Series"});
    rig.open();
    ASSERT_EQ(rig.window.lists[IdOutList].selection, 1);
    rig.midi.setNameless(false, 1, true);
    rig.midi.setNameless(true, 1, true);
    rig.dialog->onRescan();
    EXPECT_EQ(rig.window.lists[IdOutList].selection, -1);
    EXPECT_EQ(rig.window.lists[IdInList].selection, -1);
    EXPECT_EQ(rig.window.lists[IdOutList].items.size(), 2u);
}

TEST(UpdaterDialogInit, CaptionCarriesTheInstanceAndTheAboutTitleDoesNot) {
    for (const int instance : {1, 2, 20}) {
        Rig rig;
        rig.open(instance);
        EXPECT_EQ(rig.window.caption, engine::withInstanceSuffix(engine::ProgramTitle, instance));
        EXPECT_EQ(rig.window.aboutItems,
                  std::vector<std::string>{"About VEXA Q Series Updater(&A)..."});
        EXPECT_EQ(rig.window.progressLow, 0);
        EXPECT_EQ(rig.window.progressHigh, 100);
        rig.dialog->onSysCommand(AboutCommandId, 0);
        EXPECT_EQ(rig.window.aboutTitle, "Vexa Q4m System 1.10 Updater");
    }
}

TEST(UpdaterDialogExecute, AFailedOpenShowsOneBoxAndChangesNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> outs, ins;
        bool refuseOut, refuseIn;
        const char* message;
    };
    const Case cases[] = {
        {"output refused",
         {"VEXA Q Series"},
         {"VEXA Q Series"},
         true,
         false,
         "Can't open MIDI Out device."},
        {"input refused",
         {"VEXA Q Series"},
         {"VEXA Q Series"},
         false,
         true,
         "Can't open MIDI In device."},
        // Nothing selected: -1 reaches the port, and the service refuses it.
        {"no output selected",
         {"Soft Synth"},
         {"VEXA Q Series"},
         false,
         false,
         "Can't open MIDI Out device."},
        {"no input selected",
         {"VEXA Q Series"},
         {"Soft Synth"},
         false,
         false,
         "Can't open MIDI In device."},
        {"no devices", {}, {}, false, false, "Can't open MIDI Out device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (const auto& name : c.outs) rig.midi.addOutputDevice(name);
        for (const auto& name : c.ins) rig.midi.addInputDevice(name);
        if (c.refuseOut) rig.midi.setRefuseOpen(false, 0, true);
        if (c.refuseIn) rig.midi.setRefuseOpen(true, 0, true);
        rig.open();
        const auto before = rig.controlStates();
        rig.dialog->onExecute();
        ASSERT_EQ(rig.window.boxes.size(), 1u);
        EXPECT_EQ(rig.window.boxes[0].text, c.message);
        EXPECT_EQ(rig.window.boxes[0].caption, "Error");
        EXPECT_EQ(rig.window.boxes[0].icon, MessageIcon::Stop);
        EXPECT_EQ(rig.controlStates(), before);
        for (const auto& [id, on] : before) EXPECT_TRUE(on) << id;
        EXPECT_EQ(rig.dialog->busy(), 0);
        EXPECT_FALSE(rig.dialog->session().workerRunning());
    }
}

// Another program on the device: one box naming it, nothing started. The
// window's own run then holds the device, naming itself, until the run ends.
TEST(UpdaterDialogExecute, ADeviceHeldByAnotherProgramIsRefusedNamingIt) {
    const std::string dir = q4m::test::makeTempDirectory("q4m-dialog-lock");
    ASSERT_FALSE(dir.empty());
    const std::vector<midi::PortInfo> device{{"VEXA Q Series", {}}};
    DeviceLock other;
    ASSERT_EQ(other.acquire(dir, device, "q4m-updater-cli"), DeviceLock::Result::Acquired);
    {
        Rig rig;
        rig.attachDevice();
        auto& dialog = rig.open();
        dialog.lockDevices(dir, "q4m-updater");
        const auto before = rig.controlStates();
        dialog.onExecute();
        ASSERT_EQ(rig.window.boxes.size(), 1u);
        EXPECT_EQ(rig.window.boxes[0].text,
                  engine::deviceInUseText(holderText("q4m-updater-cli", currentProcessId())));
        EXPECT_EQ(rig.window.boxes[0].icon, MessageIcon::Stop);
        EXPECT_EQ(rig.controlStates(), before);
        EXPECT_EQ(dialog.busy(), 0);
        EXPECT_FALSE(dialog.session().workerRunning());

        other.release();
        dialog.onExecute();
        EXPECT_EQ(dialog.busy(), 1);
        // The run's end reaches the window only through its pump: held till then.
        DeviceLock probe;
        EXPECT_EQ(probe.acquire(dir, device, "probe"), DeviceLock::Result::Held);
        EXPECT_EQ(probe.holder(), holderText("q4m-updater", currentProcessId()));
        ASSERT_TRUE(rig.runEnded());
        EXPECT_EQ(rig.window.texts[IdStatus], "Version update completed.");
        EXPECT_EQ(probe.acquire(dir, device, "probe"), DeviceLock::Result::Acquired);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(UpdaterDialogRun, AWholeUpdateEndsCompletedAndRescanReEnablesExecute) {
    Rig rig;
    rig.addPorts({"Midi Through Port-0"});
    rig.attachDevice();
    auto& dialog = rig.open();
    dialog.onExecute();
    EXPECT_EQ(dialog.busy(), 1);
    ASSERT_TRUE(rig.window.pumpUntil([&] {
        return dialog.busy() == 0 && !rig.window.enabled[IdExecute] &&
               !dialog.session().workerRunning();
    }));
    // The worker's last view call may still be queued behind the last check.
    rig.window.pumpPending();
    EXPECT_TRUE(rig.window.boxes.empty());
    EXPECT_EQ(rig.window.texts[IdStatus], "Version update completed.");
    EXPECT_EQ(rig.window.texts[IdStep], "8/8");
    EXPECT_EQ(rig.window.progressPos, rig.window.progressHigh);
    const std::map<int, bool> completed{
        {IdInList, true}, {IdOutList, true}, {IdExecute, false}, {IdRescan, true}};
    EXPECT_EQ(rig.controlStates(), completed);
    EXPECT_EQ(rig.window.offThreadCalls.load(), 0);

    dialog.onRescan();
    EXPECT_TRUE(rig.window.enabled[IdExecute]);
    EXPECT_EQ(rig.window.lists[IdOutList].selection, 1);
}

// A run that completed without the landing proof showing its blocks keeps
// its status line and says so on the note line; any other end leaves the
// note line empty, and the next run clears it.
TEST(UpdaterDialogRun, ACompletionWithoutProofSaysSoUnderTheProgressBar) {
    using engine::RunResult;
    using Proof = RunResult::Proof;
    struct Case {
        RunResult::Kind kind;
        Proof proof;
        const char* note;
    };
    const Case cases[] = {
        {RunResult::Kind::Completed, Proof::NotProven,
         "not proven: the device does not answer read-back"},
        {RunResult::Kind::Completed, Proof::Proven, nullptr},
        {RunResult::Kind::Completed, Proof::Off, nullptr},
        {RunResult::Kind::Failed, Proof::NotProven, nullptr},
        {RunResult::Kind::Cancelled, Proof::NotProven, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(c.kind) << " proof " << static_cast<int>(c.proof));
        Rig rig;
        rig.attachDevice();
        auto& dialog = rig.open();
        // The worker's last words for a completed run, then its end.
        dialog.setStatusText("Version update completed.");
        dialog.session().engine().result.kind = c.kind;
        dialog.session().engine().result.proof = c.proof;
        dialog.endBusy();
        EXPECT_EQ(rig.window.texts[IdStatus], "Version update completed.");
        if (!c.note) {
            EXPECT_EQ(rig.window.texts.count(IdNote), 0u) << rig.window.texts[IdNote];
            continue;
        }
        EXPECT_EQ(rig.window.texts[IdNote], c.note);
        dialog.onExecute();
        EXPECT_EQ(rig.window.texts[IdNote], "") << "a new run starts without the old note";
        ASSERT_TRUE(rig.window.pumpUntil([&] { return !dialog.session().workerRunning(); }));
        rig.window.pumpPending();
        EXPECT_EQ(rig.window.texts[IdStatus], "Version update completed.");
        EXPECT_EQ(rig.window.texts[IdNote], "") << "a device that answers every read";
    }
}

TEST(UpdaterDialogRun, RunningDisablesTheControlsAndAnotherExecuteOnlySaysInProgress) {
    Rig rig;
    rig.gated = std::make_unique<GatedDevice>(rig.midi, [](std::span<const std::uint8_t> m) {
        return isIdentityRequest(m) ? Action::Swallow : Action::Pass;
    });
    auto& dialog = rig.open();
    dialog.onExecute();
    ASSERT_TRUE(rig.window.pumpUntil([&] { return rig.gated->held() == 1; }));
    const std::map<int, bool> running{
        {IdInList, false}, {IdOutList, false}, {IdExecute, false}, {IdRescan, false}};
    EXPECT_EQ(rig.controlStates(), running);
    EXPECT_EQ(dialog.busy(), 1);

    const auto texts = rig.window.texts;
    const auto lists = rig.window.lists;
    dialog.onExecute();
    ASSERT_EQ(rig.window.boxes.size(), 1u);
    EXPECT_EQ(rig.window.boxes[0].text, "In Progress.");
    EXPECT_EQ(rig.controlStates(), running);
    EXPECT_EQ(rig.window.texts, texts);
    EXPECT_EQ(rig.window.lists[IdOutList].selection, lists.at(IdOutList).selection);
    EXPECT_EQ(rig.gated->held(), 1);  // no second run was started

    // The About box works while the run goes on.
    dialog.onSysCommand(AboutCommandId, 0);
    EXPECT_EQ(rig.window.aboutRuns, 1);
    rig.close();
    EXPECT_EQ(rig.window.boxes.size(), 1u);
}

TEST(UpdaterDialogRun, AFailedRunEndsIdleWithItsBox) {
    Rig rig;
    sim::SimConfig config;
    config.device.updateMode = false;
    rig.attachDevice(config);
    auto& dialog = rig.open();
    dialog.onExecute();
    ASSERT_TRUE(rig.runEnded());
    ASSERT_EQ(rig.window.boxes.size(), 1u);
    EXPECT_EQ(rig.window.boxes[0].text, "Please use the firmware update mode.");
    for (const auto& [id, on] : rig.controlStates()) EXPECT_TRUE(on) << id;
}

// Closing the window in each place where the worker waits: the run ends
// without another box and the dialog goes away (joining the worker) at once,
// although every reply limit is the product's.
TEST(UpdaterDialogClose, ClosingInEveryWaitEndsTheRunSilently) {
    struct Case {
        const char* phase;
        GatedDevice::Rule rule;
        int heldBeforeClose;
    };
    const Case cases[] = {
        {"identity wait",
         [](auto m) { return isIdentityRequest(m) ? Action::Swallow : Action::Pass; }, 1},
        {"erase wait",
         [](auto m) { return makerCommand(m) == 0x0A ? Action::Swallow : Action::Pass; }, 1},
        // Every block fails: the worker pauses and sends it again.
        {"between block retries",
         [](auto m) { return makerCommand(m) == 0x02 ? Action::Fail : Action::Pass; }, 1},
        {"end wait",
         [](auto m) { return makerCommand(m) == 0x04 ? Action::Swallow : Action::Pass; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        Rig rig;
        rig.gated = std::make_unique<GatedDevice>(rig.midi, c.rule);
        engine::Timings timings = quickTimings();
        timings.retryPause = engine::DefaultTimings.endReply;  // long: the close must cut it
        auto& dialog = rig.open(1, timings);
        dialog.onExecute();
        ASSERT_TRUE(rig.window.pumpUntil([&] { return rig.gated->held() >= c.heldBeforeClose; }));
        rig.close();
        EXPECT_TRUE(rig.window.boxes.empty());
        rig.window.pumpPending();  // calls queued before the close are dropped
        EXPECT_TRUE(rig.window.boxes.empty());
        EXPECT_EQ(rig.window.offThreadCalls.load(), 0);
    }
}

// The window records its runs as the terminal tool does: one that completed,
// and one the user stopped by closing the window, with the chosen ports.
TEST(UpdaterDialogRun, EachRunEndsWithItsLineInTheHistory) {
    const std::string dir = q4m::test::makeTempDirectory("q4m-history");
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/history.log";
    {
        RunHistory history(file);
        Rig rig;
        rig.attachDevice();
        auto& dialog = rig.open();
        history.attach(dialog.session());
        dialog.onExecute();
        ASSERT_TRUE(rig.window.pumpUntil([&] { return !dialog.session().workerRunning(); }));
    }
    {
        RunHistory history(file);
        Rig rig;
        rig.gated = std::make_unique<GatedDevice>(rig.midi, [](auto m) {
            return makerCommand(m) == 0x0A ? Action::Swallow : Action::Pass;
        });
        auto& dialog = rig.open();
        history.attach(dialog.session());
        dialog.onExecute();
        ASSERT_TRUE(rig.window.pumpUntil([&] { return rig.gated->held() >= 1; }));
        rig.close();
    }
    std::string text, error;
    if (auto read = readHistory(file, error)) text = *read;
    std::vector<std::vector<std::string>> rows;
    for (const auto& fields : q4m::test::historyRecords(text)) {
        ASSERT_EQ(fields.size(), 15u);
        // out, in, identity, boot rows, result; device, needs rerun, slot
        rows.push_back({fields.begin() + 1, fields.begin() + 6});
        rows.back().insert(rows.back().end(), {fields[11], fields[13], fields[14]});
    }
    const std::vector<std::vector<std::string>> expected{
        {"VEXA Q Series", "VEXA Q Series", "3C000200", "written", "completed", "real", "no",
         "port VEXA Q Series"},
        {"VEXA Q Series", "VEXA Q Series", "3C000200", "written", "cancelled", "real", "yes",
         "port VEXA Q Series"},
    };
    EXPECT_EQ(rows, expected);
    std::filesystem::remove_all(dir);
}

// After a completed run Execute stays disabled until Rescan Device: Enter
// must neither start a new run nor say anything, wherever the focus is.
TEST(UpdaterDialogKeys, EnterNeverPressesADisabledExecute) {
    Rig rig;
    auto& dialog = rig.open();
    dialog.enableExecute(false);
    rig.window.pumpPending();
    for (const int focused : {IdStatus, IdInList, IdStep}) {
        rig.window.focus = focused;
        EXPECT_TRUE(dialog.onDialogKey(DialogKey::Enter));
        EXPECT_TRUE(rig.window.boxes.empty());
        EXPECT_EQ(dialog.busy(), 0);
    }
    dialog.onRescan();
    EXPECT_TRUE(dialog.onDialogKey(DialogKey::Enter));
    ASSERT_EQ(rig.window.boxes.size(), 1u);
    EXPECT_EQ(rig.window.boxes[0].text, "Can't open MIDI Out device.");
}

// Disabling the focused control for a run passes the focus on; it must go to
// the read-only status line, never to Exit, whatever the user had focused.
// Enter and Space there reach Execute and say "In Progress.".
TEST(UpdaterDialogKeys, TheFocusLeavesDisabledControlsForTheStatusLineNotExit) {
    for (const int focused : {IdExecute, IdInList, IdOutList, IdRescan}) {
        SCOPED_TRACE(focused);
        Rig rig;
        rig.gated = std::make_unique<GatedDevice>(rig.midi, [](std::span<const std::uint8_t> m) {
            return isIdentityRequest(m) ? Action::Swallow : Action::Pass;
        });
        auto& dialog = rig.open();
        rig.window.focus = focused;
        dialog.onExecute();
        ASSERT_EQ(dialog.busy(), 1);
        EXPECT_EQ(rig.window.focus, IdStatus);
        EXPECT_TRUE(dialog.onDialogKey(DialogKey::Enter));
        EXPECT_TRUE(dialog.onDialogKey(DialogKey::Space));
        ASSERT_EQ(rig.window.boxes.size(), 2u);
        for (const auto& box : rig.window.boxes) EXPECT_EQ(box.text, "In Progress.");
        EXPECT_EQ(dialog.busy(), 1);
        rig.close();
    }
    // Idle: Enter is Execute (here it fails to open), Space on a field is nothing.
    Rig rig;
    auto& dialog = rig.open();
    rig.window.focus = IdStatus;
    EXPECT_FALSE(dialog.onDialogKey(DialogKey::Space));
    EXPECT_TRUE(rig.window.boxes.empty());
    EXPECT_TRUE(dialog.onDialogKey(DialogKey::Enter));
    ASSERT_EQ(rig.window.boxes.size(), 1u);
    EXPECT_EQ(rig.window.boxes[0].text, "Can't open MIDI Out device.");
    // A control that stays enabled keeps its focus.
    rig.window.focus = IdStep;
    rig.window.boxes.clear();
    dialog.onExecute();
    EXPECT_EQ(rig.window.focus, IdStep);
}

// The close question comes only while the device is being rewritten: after
// it accepted the begin request and before the run ended.
TEST(UpdaterDialogClose, AsksBeforeStoppingOnlyBetweenBeginAndTheEnd) {
    Rig rig;
    rig.gated = std::make_unique<GatedDevice>(rig.midi, [](std::span<const std::uint8_t> m) {
        return isIdentityRequest(m) || makerCommand(m) == 0x0A ? Action::Swallow : Action::Pass;
    });
    rig.open();
    EXPECT_TRUE(rig.dialog->onCloseRequest());  // idle
    rig.dialog->onExecute();
    ASSERT_TRUE(rig.window.pumpUntil([&] { return rig.gated->held() == 1; }));
    EXPECT_TRUE(rig.dialog->onCloseRequest());  // waiting for the identity: nothing changed yet
    EXPECT_TRUE(rig.window.questions.empty());
    rig.close();

    // Held at the first erase, past the begin request.
    Rig run;
    run.gated = std::make_unique<GatedDevice>(run.midi, [](std::span<const std::uint8_t> m) {
        return makerCommand(m) == 0x0A ? Action::Swallow : Action::Pass;
    });
    auto& dialog = run.open();
    dialog.onExecute();
    ASSERT_TRUE(run.window.pumpUntil([&] { return run.gated->held() == 1; }));
    bool secondClose = true;
    run.window.answer = [&] {
        secondClose = dialog.onCloseRequest();  // the user closes again while asked
        return false;
    };
    EXPECT_FALSE(dialog.onCloseRequest());  // "No": the run goes on
    EXPECT_FALSE(secondClose);
    ASSERT_EQ(run.window.questions.size(), 1u);
    EXPECT_EQ(run.window.questions[0].caption, "Stop Update");
    EXPECT_NE(run.window.questions[0].text.find("run again"), std::string::npos);
    EXPECT_EQ(dialog.busy(), 1);
    EXPECT_TRUE(dialog.session().workerRunning());

    run.window.answer = [] { return true; };
    EXPECT_TRUE(dialog.onCloseRequest());  // "Yes": closing stops it silently
    run.close();
    EXPECT_TRUE(run.window.boxes.empty());

    // After a completed run the window closes without a question.
    Rig done;
    done.attachDevice();
    done.open();
    done.dialog->onExecute();
    ASSERT_TRUE(done.runEnded());
    done.window.answer = [] {
        ADD_FAILURE() << "asked after the run";
        return false;
    };
    EXPECT_TRUE(done.dialog->onCloseRequest());
}

class RecordingInhibitor : public SleepInhibitor {
  public:
    void acquire(std::string_view name, std::string_view reason) override {
        ++acquired;
        held = true;
        who = name;
        why = reason;
    }
    void release() override { held = false; }
    int acquired = 0;
    bool held = false;
    std::string who, why;
};

// Held for the run only, and given back however the run ends.
TEST(UpdaterDialogRun, KeepsTheMachineAwakeForTheRunAndReleasesItAtAnyEnd) {
    enum class End { Completed, Failed, Closed };
    for (const End end : {End::Completed, End::Failed, End::Closed}) {
        SCOPED_TRACE(static_cast<int>(end));
        RecordingInhibitor inhibitor;  // outlives the dialog, as in the product
        Rig rig;
        if (end == End::Closed) {
            rig.gated = std::make_unique<GatedDevice>(rig.midi, [](auto m) {
                return makerCommand(m) == 0x0A ? Action::Swallow : Action::Pass;
            });
        } else {
            sim::SimConfig config;
            config.device.updateMode = end == End::Completed;
            rig.attachDevice(config);
        }
        auto& dialog = rig.open();
        dialog.setSleepInhibitor(&inhibitor);
        EXPECT_FALSE(inhibitor.held);
        dialog.onExecute();
        EXPECT_TRUE(inhibitor.held);
        EXPECT_EQ(inhibitor.who, engine::ProgramTitle);
        EXPECT_EQ(inhibitor.why, "A firmware update is running.");
        if (end == End::Closed) {
            ASSERT_TRUE(rig.window.pumpUntil([&] { return rig.gated->held() == 1; }));
            rig.close();
        } else {
            ASSERT_TRUE(rig.runEnded());
        }
        EXPECT_FALSE(inhibitor.held);
        EXPECT_EQ(inhibitor.acquired, 1);
    }
}

// Ports announced by the service's own thread refresh the lists on the UI
// thread: the user's choice stays while its port is there, a device that has
// just appeared is preselected, and nothing moves during a run.
TEST(UpdaterDialogPorts, PortsThatComeAndGoRefreshTheListsKeepingTheChoice) {
    Rig rig;
    rig.addPorts({"Midi Through Port-0"});
    rig.open();
    EXPECT_EQ(rig.window.lists[IdOutList].selection, -1);
    auto plugIn = [&](const std::string& name) {
        std::thread([&] { rig.addPorts({name}); }).join();
        return rig.window.pumpUntil([&] {
            return rig.window.lists[IdOutList].items.size() ==
                       static_cast<std::size_t>(
                           rig.midi.listPorts(midi::PortDirection::Out).size()) &&
                   rig.window.lists[IdInList].items.size() ==
                       static_cast<std::size_t>(rig.midi.listPorts(midi::PortDirection::In).size());
        });
    };
    rig.window.lists[IdOutList].selection = 0;  // the user's choice
    ASSERT_TRUE(plugIn("Soft Synth"));
    EXPECT_EQ(rig.window.lists[IdOutList].selection, 0);
    EXPECT_EQ(rig.window.lists[IdInList].selection, -1);

    ASSERT_TRUE(plugIn("VEXA Q Series"));  // the device arrives: preselected
    EXPECT_EQ(rig.window.lists[IdOutList].selection, 2);
    EXPECT_EQ(rig.window.lists[IdInList].selection, 2);

    rig.window.lists[IdOutList].selection = 1;  // the user prefers another port
    ASSERT_TRUE(plugIn("Other"));
    EXPECT_EQ(rig.window.lists[IdOutList].selection, 1);
    EXPECT_EQ(rig.window.lists[IdInList].selection, 2);
    EXPECT_EQ(rig.window.offThreadCalls.load(), 0);
    rig.close();

    // During a run the lists stay as they are; they catch up when it ends.
    // The device leaves the identity unanswered until the lists have been
    // looked at: no time limit may end the run before that.
    std::atomic<bool> answer{false};
    Rig busy;
    busy.gated =
        std::make_unique<GatedDevice>(busy.midi, [&answer](std::span<const std::uint8_t> m) {
            return isIdentityRequest(m) && !answer ? Action::Swallow : Action::Pass;
        });
    engine::Timings timings = quickTimings();
    timings.identityRetry = 5ms;  // asked again until answered, within the product's limit
    auto& running = busy.open(1, timings);
    running.onExecute();
    std::thread([&] { busy.addPorts({"Late Port"}); }).join();
    busy.window.pumpPending();
    EXPECT_EQ(busy.window.lists[IdOutList].items.size(), 1u);
    answer = true;
    ASSERT_TRUE(busy.runEnded());
    EXPECT_EQ(busy.window.lists[IdOutList].items,
              (std::vector<std::string>{"VEXA Q Series", "Late Port"}));
    EXPECT_EQ(busy.window.lists[IdOutList].selection, 0);
}

// No MIDI system at all: the empty lists name what is missing, not the device.
TEST(UpdaterDialogPorts, WithNoMidiSystemTheStatusLineSaysWhatIsMissing) {
    Rig rig;
    rig.dialog =
        std::make_unique<CQ2wUpdatorDlg>(rig.window, rig.midi, rig.timer, 1, quickTimings());
    rig.dialog->setMidiProblem("no ALSA sequencer on this machine");
    rig.dialog->onInitDialog();
    EXPECT_EQ(rig.window.texts[IdStatus],
              "No MIDI system found: no ALSA sequencer on this machine.");
    rig.close();
}

TEST(UpdaterDialogPorts, WithNoPortsTheStatusLineSaysToConnectTheDevice) {
    const std::string hint = "No MIDI device found. Please connect the device.";
    Rig rig;
    rig.open();
    EXPECT_EQ(rig.window.texts[IdStatus], hint);
    std::thread([&] { rig.addPorts({"VEXA Q Series"}); }).join();
    ASSERT_TRUE(rig.window.pumpUntil([&] { return rig.window.texts[IdStatus].empty(); }));
    EXPECT_EQ(rig.window.lists[IdOutList].selection, 0);

    // The hint never covers what a run said last.
    Rig after;
    auto& last = after.open();
    last.setStatusText("Version update completed.");
    last.onRescan();
    EXPECT_EQ(after.window.texts[IdStatus], "Version update completed.");
}

TEST(UpdaterDialogInit, ControlsWithoutTextGetAccessibleNames) {
    Rig rig;
    rig.open();
    const std::map<int, std::string> names{{IdStatus, "Status"},
                                           {IdStep, "Step"},
                                           {IdProgress, "Progress"},
                                           {IdPicture, "Program icon"}};
    EXPECT_EQ(rig.window.accessibleNames, names);
}

TEST(UpdaterDialogAbout, OnlyTheAboutCommandFamilyOpensTheBox) {
    Rig rig;
    auto& dialog = rig.open(4);
    for (const unsigned id : {0x10u, 0x13u, 0x1Fu}) dialog.onSysCommand(id, 0);
    EXPECT_EQ(rig.window.aboutRuns, 3);
    EXPECT_EQ(rig.window.aboutTitle, engine::ProgramTitle);
    for (const unsigned id : {0x20u, 0xF060u, 0x00u}) dialog.onSysCommand(id, 0);
    EXPECT_EQ(rig.window.aboutRuns, 3);
    EXPECT_EQ(rig.window.defaultCommands, (std::vector<unsigned>{0x20u, 0xF060u, 0x00u}));
}

TEST(MinimizedIcon, IsCentredWithSignedTruncatingDivision) {
    struct Case {
        int w, h, cx, cy, x, y;
    };
    const Case cases[] = {
        {100, 50, 32, 32, 34, 9},
        {32, 32, 32, 32, 0, 0},
        {33, 34, 32, 32, 1, 1},
        {20, 10, 32, 32, -5, -10},  // larger than the area: truncation towards zero
    };
    for (const auto& c : cases) {
        const auto origin = centredIconOrigin(c.w, c.h, c.cx, c.cy);
        EXPECT_EQ(origin.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(origin.y, c.y) << c.w << "x" << c.h;
    }
}

// Several copies run at once, one per device: each must open where the user
// can tell it from the others, and inside the work area.
TEST(WindowCascade, CopiesOpenApartAlongTheDiagonalAndWrapInsideTheWorkArea) {
    struct Case {
        const char* what;
        int instance;
        WorkArea area;
        int w, h, step;
        int x, y;
    };
    const WorkArea fullHd{0, 0, 1920, 1040}, shifted{100, 40, 1100, 840};
    const Case cases[] = {
        {"copy 1 centred", 1, fullHd, 360, 290, 23, 780, 375},
        {"copy 2 one step on", 2, fullHd, 360, 290, 23, 803, 398},
        {"copy 17, the last before the bottom edge", 17, fullHd, 360, 290, 23, 1148, 743},
        {"work area not at 0,0", 1, shifted, 400, 300, 20, 400, 290},
        {"last step that fits", 13, shifted, 400, 300, 20, 640, 530},
        {"wraps to the diagonal's top-left end", 14, shifted, 400, 300, 20, 160, 50},
        {"and on from there", 15, shifted, 400, 300, 20, 180, 70},
        {"back at the centre after every slot", 26, shifted, 400, 300, 20, 400, 290},
        {"taller than the area: top edge", 3, {0, 0, 800, 200}, 300, 250, 20, 250, 0},
        {"wider than the area: left edge", 2, {0, 0, 200, 600}, 300, 250, 20, 0, 175},
        {"no step known: centred", 5, fullHd, 360, 290, 0, 780, 375},
        {"a number below 1 as copy 1", 0, fullHd, 360, 290, 23, 780, 375},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WindowOrigin at = cascadedWindowOrigin(c.instance, c.w, c.h, c.step, c.area);
        EXPECT_EQ(at.x, c.x);
        EXPECT_EQ(at.y, c.y);
    }

    // Twenty copies, as many as may run: all apart and whole on a common
    // screen, and on the small test desktop as many apart as the diagonal holds.
    struct Screen {
        WorkArea area;
        int apart;
    };
    for (const auto& [area, apart] : {Screen{fullHd, 20}, Screen{{0, 0, 640, 450}, 7}}) {
        std::set<std::pair<int, int>> seen;
        for (int n = 1; n <= 20; ++n) {
            const WindowOrigin at = cascadedWindowOrigin(n, 360, 290, 23, area);
            EXPECT_GE(at.x, area.left);
            EXPECT_GE(at.y, area.top);
            EXPECT_LE(at.x + 360, area.right);
            EXPECT_LE(at.y + 290, area.bottom);
            if (n <= apart) {
                EXPECT_TRUE(seen.insert({at.x, at.y}).second) << "copy " << n << " on another";
            }
        }
    }
}

}  // namespace
}  // namespace q4m::app::test

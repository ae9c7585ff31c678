// The state one updater shares between its threads: command set (SendBuffer,
// ActiveIdentity), ReplySlot, ReadBackBuffer and the time limits. Owned by the
// front end that implements EngineHost; the dispatcher and the worker get it
// by reference.
#pragma once

#include <atomic>
#include <optional>

#include "engine/clock.h"
#include "engine/commands.h"
#include "engine/device.h"
#include "engine/host.h"
#include "engine/ledger.h"
#include "engine/read_back_buffer.h"
#include "engine/reply_slot.h"
#include "engine/timings.h"

namespace q4m::engine {

// Forwards UpdateView calls only while the run is not cancelled, so that a
// worker that wakes after the window closed never touches it.
class GatedView : public UpdateView {
  public:
    GatedView(UpdateView& target, const ReplySlot& reply) : target_(target), reply_(reply) {}
    void setStatusText(std::string_view text) override;
    void setStepText(std::string_view text) override;
    void setProgressRange(int low, int high) override;
    void setProgressPos(int pos) override;
    void showError(StringId id) override;
    void showErrorText(StringId id, std::string_view text) override;
    void endBusy() override;
    void enableExecute(bool enable) override;
    void beginAccepted() override;
    void setOverallProgress(long long done, long long total) override;

  private:
    bool open() const { return !reply_.cancelled(); }
    UpdateView& target_;
    const ReplySlot& reply_;
};

// How a run ended, as a value for the front ends (an exit status, a summary).
// Besides the outcome, what a summary or a record of the run needs to know.
struct RunResult {
    enum class Kind { None, Completed, Failed, Cancelled };
    Kind kind = Kind::None;
    StringId text = StringId::TransferError;  // Failed: the text of the error box

    // The device's identity, once its IdentityReply came (refused ones too).
    std::optional<DeviceIdentity> identity;
    // Once the boot stamp was read: whether the boot rows were left out.
    std::optional<bool> bootRowsSkipped;
    // Requests of the plan sent again: re-sent blocks and erases, and those
    // covered again after the host lost step with the device.
    int resent = 0;
    // From the worker's start to its end, on the engine's clock.
    Clock::duration duration{};
    // The device accepted the begin request: its flash is being rewritten,
    // and until a run completes it has no working firmware.
    bool rewriting = false;

    // Whether the flash was read back and found as written. NotVerified: the
    // device does not answer reads of it, and the update completed without.
    enum class Verification { NotAsked, Verified, NotVerified };
    Verification verification = Verification::NotAsked;
    // The landing proof: short reads that show every block written in place.
    // NotProven: the device answers no read but the boot stamp's, and the
    // update completed on its statuses alone. Off: the run was told not to.
    enum class Proof { Off, Proven, NotProven };
    Proof proof = Proof::Off;
    // Failed with VerifyFailed: the first address that differed, after the
    // region was written again.
    std::optional<std::uint32_t> failedAt;

    void fail(StringId why) {
        kind = Kind::Failed;
        text = why;
    }
    bool completed() const { return kind == Kind::Completed; }
};

class Engine {
  public:
    // clock: what every wait of the run sleeps on; the product's is the steady clock.
    explicit Engine(EngineHost& h, const Timings& t = DefaultTimings, Clock& c = steadyClock())
        : host(h), timings(t), clock(c), commands(h), reply(c), view_(h.view(), reply) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The view as the worker must use it: silent after a cancel.
    UpdateView& view() { return view_; }

    EngineHost& host;
    const Timings timings;
    Clock& clock;
    CommandSet commands;
    ReplySlot reply;
    ReadBackBuffer readBack;
    // Worker thread only. Kept from run to run: a read whose reply is still
    // on its way from an earlier run stays known.
    Ledger ledger;
    // Set by the worker while it waits for the device's IdentityReply. The
    // dispatcher that records that reply takes the identity over at once
    // (exchange to false), so that an automatic answer to a message right
    // behind it already carries the device's model byte.
    std::atomic<bool> identityAwaited{false};
    // Set by the owner before a run: read the flash written back and compare
    // it with the images before the update is ended.
    bool verify = false;
    // Set by the owner before a run: prove from the flash, with a few short
    // reads, that every block written is there before the update is ended.
    bool prove = true;
    // Written by the worker during a run; read by the owner only after the
    // worker has been joined (the join orders the memory).
    RunResult result;

  private:
    GatedView view_;
};

}  // namespace q4m::engine

// What the update engine shows: implemented by each front end, called on the worker thread.
#pragma once

#include <string_view>

#include "engine/strings.h"

namespace q4m::engine {

class UpdateView {
  public:
    virtual ~UpdateView() = default;
    virtual void setStatusText(std::string_view text) = 0;
    virtual void setStepText(std::string_view text) = 0;
    virtual void setProgressRange(int low, int high) = 0;
    virtual void setProgressPos(int pos) = 0;
    // Modal error box with the text of id, caption "Error"; returns once closed.
    virtual void showError(StringId id) = 0;
    // The same for a text with a number in it: id's format, filled in as
    // text. A view that shows only table texts shows id's.
    virtual void showErrorText(StringId id, std::string_view) { showError(id); }
    // Enables both port lists, Execute and Rescan Device, then clears the busy flag.
    virtual void endBusy() = 0;
    virtual void enableExecute(bool enable) = 0;
    // The device has accepted the begin request: from here on it is being rewritten.
    virtual void beginAccepted() {}
    // Bytes of the whole run's writes confirmed so far, out of all it will
    // write (known once the boot stamp decided the boot rows). Goes back when
    // the run covers ground again. The window shows per-step progress only.
    virtual void setOverallProgress(long long done, long long total) {
        (void)done;
        (void)total;
    }
};

}  // namespace q4m::engine

// The engine's view drawn on a terminal: step counter, status line and a
// progress bar. On a TTY one line is redrawn in place; otherwise plain lines
// are printed when something worth a line happens (a new step, a new kind of
// status, each quarter of a step's progress), never one per block.
// Error boxes become a message on the error stream.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "engine/update_view.h"

namespace q4m::cli {

class TerminalView : public engine::UpdateView {
  public:
    TerminalView(std::FILE* out, std::FILE* err, bool tty) : out_(out), err_(err), tty_(tty) {}

    void setStatusText(std::string_view text) override;
    void setStepText(std::string_view text) override;
    void setProgressRange(int low, int high) override;
    void setProgressPos(int pos) override;
    void showError(engine::StringId id) override;
    void showErrorText(engine::StringId id, std::string_view text) override;
    // The same, with the platform's reason (when it gave one) on the next line.
    void showError(engine::StringId id, std::string_view reason);
    void endBusy() override {}
    void enableExecute(bool enable) override;
    void beginAccepted() override;

    // Whether the device accepted the update's begin request: from then on a
    // run cut short leaves it needing the update again.
    bool deviceRewriting() const;

    // Ends a line left open by in-place drawing, before others write.
    void finish();

  private:
    int percent() const;
    std::string render() const;
    void drawInPlace();
    void printLine();
    void printProgressLine();
    void printError(std::string_view text, std::string_view reason);

    std::FILE* const out_;
    std::FILE* const err_;
    const bool tty_;
    mutable std::mutex mutex_;
    std::string step_;
    std::string status_;
    std::string statusShape_;  // the status with its digits removed
    int low_ = 0;
    int high_ = 100;
    int pos_ = 0;
    bool rangeFresh_ = false;  // no position set since the last range
    int quarter_ = 0;          // quarters of the current range already reported
    bool lineOpen_ = false;
    bool rewriting_ = false;
    std::string drawn_;
};

}  // namespace q4m::cli

// The engine's view drawn on a terminal: step counter, status line and a
// progress bar of the whole run with its rate and time left. On a TTY one
// line is redrawn in place, cut to the terminal's width so that it never
// wraps; several devices at once each get a line of a Board. Otherwise plain
// lines are printed when something worth a line happens (a new step, a new
// kind of status, each quarter of a step's progress), never one per block,
// each led by the device's label when there are several.
// Error boxes become a message on the error stream (on a Board: the
// device's line, so that the drawing stays whole).
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tools/cli/progress_text.h"
#include "tools/cli/run_view.h"

namespace q4m::cli {

// One line per device on a terminal, each redrawn in place. Lines are
// reserved at construction; the cursor rests below the last one.
class Board {
  public:
    Board(std::FILE* out, int rows, int width);
    void draw(int row, const std::string& text);
    int width() const { return width_; }

  private:
    std::mutex mutex_;
    std::FILE* const out_;
    const int rows_;
    const int width_;
};

struct TerminalLayout {
    bool tty = false;
    int width = 80;          // columns of the terminal (tty)
    std::string label;       // several devices: the device this view shows
    Board* board = nullptr;  // several devices on a terminal: drawn here
    int row = 0;             // the board's line for this device
};

class TerminalView : public RunView {
  public:
    TerminalView(std::FILE* out, std::FILE* err, bool tty)
        : TerminalView(out, err, TerminalLayout{tty, 80, {}, nullptr, 0}) {}
    TerminalView(std::FILE* out, std::FILE* err, TerminalLayout layout);

    void setStatusText(std::string_view text) override;
    void setStepText(std::string_view text) override;
    void setProgressRange(int low, int high) override;
    void setProgressPos(int pos) override;
    void showError(engine::StringId id) override;
    void showErrorText(engine::StringId id, std::string_view text) override;
    // The same, with the platform's reason (when it gave one) on the next line.
    void showError(engine::StringId id, std::string_view reason) override;
    void enableExecute(bool enable) override;
    void beginAccepted() override;
    void setOverallProgress(long long done, long long total) override;

    // Whether the device accepted the update's begin request: from then on a
    // run cut short leaves it needing the update again.
    bool deviceRewriting() const override;

    // Ends a line left open by in-place drawing, before others write.
    void finish() override;

    // A board line's last words (the run's outcome), drawn at once.
    void showOutcome(const std::string& text);

    // The line drawn in place, for width w (exposed for tests).
    std::string render(int w) const;

  private:
    int percent() const;
    int overallPercent() const;
    std::string statusShown() const;
    void drawInPlace();
    void printLine();
    void printProgressLine();
    std::string lead() const;  // "[label] " or nothing
    void printError(std::string_view text, std::string_view reason, const std::string& hint);

    std::FILE* const out_;
    std::FILE* const err_;
    const TerminalLayout layout_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;
    std::string step_;
    std::string status_;
    std::string statusShape_;  // the status with its digits removed
    int low_ = 0;
    int high_ = 100;
    int pos_ = 0;
    long long overallDone_ = 0;
    long long overallTotal_ = 0;
    Throughput throughput_;
    bool rangeFresh_ = false;  // no position set since the last range
    int quarter_ = 0;          // quarters of the current range already reported
    bool lineOpen_ = false;
    bool rewriting_ = false;
    std::string outcome_;  // board: what ended the run
    std::string drawn_;
};

}  // namespace q4m::cli

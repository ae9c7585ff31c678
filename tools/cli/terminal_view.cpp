#include "tools/cli/terminal_view.h"

#include <algorithm>

#include "engine/strings.h"

namespace q4m::cli {

namespace {

std::string bar(int percent, int width) {
    std::string text(static_cast<std::size_t>(width) + 2, '.');
    text.front() = '[';
    text.back() = ']';
    std::fill_n(text.begin() + 1, std::clamp(percent, 0, 100) * width / 100, '#');
    return text;
}

}  // namespace

Board::Board(std::FILE* out, int rows, int width) : out_(out), rows_(rows), width_(width) {
    for (int i = 0; i < rows_; ++i) std::fputc('\n', out_);
    std::fflush(out_);
}

void Board::draw(int row, const std::string& text) {
    std::lock_guard lock(mutex_);
    const int up = rows_ - row;
    // Up to the row, the text over it, back down below the board.
    std::fprintf(out_, "\x1b[%dA\r%s\x1b[K\x1b[%dB\r", up, cutToWidth(text, width_ - 1).c_str(),
                 up);
    std::fflush(out_);
}

TerminalView::TerminalView(std::FILE* out, std::FILE* err, TerminalLayout layout)
    : out_(out), err_(err), layout_(std::move(layout)) {}

std::string TerminalView::lead() const {
    return layout_.label.empty() ? std::string() : "[" + layout_.label + "] ";
}

int TerminalView::percent() const {
    const long long span = static_cast<long long>(high_) - low_;
    if (span <= 0) return 0;
    const long long done = std::clamp<long long>(static_cast<long long>(pos_) - low_, 0, span);
    return static_cast<int>(done * 100 / span);
}

int TerminalView::overallPercent() const {
    if (overallTotal_ <= 0) return 0;
    return static_cast<int>(std::clamp(overallDone_, 0LL, overallTotal_) * 100 / overallTotal_);
}

// A status names the block about to be sent, and the position moves once it
// is answered: shown beside the bar, its numbers would lag behind it. So a
// data status is shown with the position's own numbers.
std::string TerminalView::statusShown() const {
    static const std::string dataShape = withoutDigits(engine::dataTransmitText(0, 0));
    if (withoutDigits(status_) != dataShape) return status_;
    const long long span = std::max(0LL, static_cast<long long>(high_) - low_);
    const long long done = std::clamp<long long>(static_cast<long long>(pos_) - low_, 0, span);
    return engine::dataTransmitText(static_cast<int>(done), static_cast<int>(span));
}

// "[label] 3/8 [#####.....]  42%  61.2 KB/s  0:14 left  Data transmit ...",
// the less important parts dropped first on a narrow terminal, and what is
// left cut to fit.
std::string TerminalView::render(int w) const {
    std::string line = lead() + (step_.empty() ? std::string("   ") : step_) + " ";
    if (!outcome_.empty()) return cutToWidth(line + outcome_, w);
    // Reading back comes after the last byte written: its own progress then,
    // not a bar standing full while the device is still being read.
    static const std::string verifyShape = withoutDigits(engine::verifyingText(0, 0));
    const int pct = withoutDigits(status_) == verifyShape ? percent() : overallPercent();
    // Appended piece by piece: GCC 12 at -O3 misreads "x" + string as an
    // overlapping copy (-Wrestrict).
    if (w >= 50) line.append(bar(pct, std::clamp(w - 60, 10, 30))).append(" ");
    const std::string pctText = std::to_string(pct);
    line.append(3 - std::min<std::size_t>(3, pctText.size()), ' ').append(pctText).append("% ");
    // Rate and time left while there is something left to do.
    if (w >= 40 && overallDone_ < overallTotal_) {
        if (const auto rate = throughput_.bytesPerSecond()) {
            line.append(" ").append(formatRate(*rate));
            if (const auto left = throughput_.secondsLeft(overallTotal_))
                line.append("  ").append(formatDuration(*left)).append(" left");
            line.append("  ");
        }
    }
    line += statusShown();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return cutToWidth(line, w);
}

void TerminalView::drawInPlace() {
    if (layout_.board) {
        const std::string line = render(layout_.board->width() - 1);
        if (line == drawn_) return;
        drawn_ = line;
        layout_.board->draw(layout_.row, line);
        return;
    }
    // One column short of the width: a line that fills the last column
    // wraps on some terminals.
    const std::string line = render(std::max(1, layout_.width - 1));
    if (line == drawn_ && lineOpen_) return;
    drawn_ = line;
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    std::fflush(out_);
    lineOpen_ = true;
}

void TerminalView::printLine() {
    std::string line = lead() + (step_.empty() ? std::string() : step_ + " ");
    line += status_;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Right after a new range the position still belongs to the previous one.
    if (rangeFresh_)
        std::fprintf(out_, "%s\n", line.c_str());
    else
        std::fprintf(out_, "%s (%d%%)\n", line.c_str(), percent());
    std::fflush(out_);
}

// Plain lines show the position's own numbers, not the status's (see statusShown).
void TerminalView::printProgressLine() {
    std::string line = lead() + (step_.empty() ? std::string() : step_ + " ");
    const long long span = static_cast<long long>(high_) - low_;
    const long long done = std::clamp<long long>(static_cast<long long>(pos_) - low_, 0, span);
    line += std::to_string(done) + " / " + std::to_string(span);
    std::fprintf(out_, "%s (%d%%)\n", line.c_str(), percent());
    std::fflush(out_);
}

void TerminalView::setStatusText(std::string_view text) {
    std::lock_guard lock(mutex_);
    status_ = text;
    if (layout_.tty) return drawInPlace();
    // Per-block status texts differ only in their numbers: one line per kind.
    auto shape = withoutDigits(text);
    if (shape == statusShape_) return;
    statusShape_ = std::move(shape);
    if (!text.empty()) printLine();
}

void TerminalView::setStepText(std::string_view text) {
    std::lock_guard lock(mutex_);
    step_ = text;
    if (layout_.tty) return drawInPlace();
    // A new step starts a new round of status kinds.
    statusShape_.clear();
}

void TerminalView::setProgressRange(int low, int high) {
    std::lock_guard lock(mutex_);
    low_ = low;
    high_ = high;
    quarter_ = 0;
    rangeFresh_ = true;
    if (layout_.tty) drawInPlace();
}

void TerminalView::setProgressPos(int pos) {
    std::lock_guard lock(mutex_);
    pos_ = pos;
    rangeFresh_ = false;
    if (layout_.tty) return drawInPlace();
    const int quarter = percent() / 25;
    if (quarter > quarter_) {
        quarter_ = quarter;
        printProgressLine();
    }
}

void TerminalView::setOverallProgress(long long done, long long total) {
    std::lock_guard lock(mutex_);
    overallDone_ = done;
    overallTotal_ = total;
    throughput_.add(
        done, std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
    if (layout_.tty) drawInPlace();
}

void TerminalView::showError(engine::StringId id) {
    showError(id, {});
}

void TerminalView::showError(engine::StringId id, std::string_view reason) {
    printError(engine::loadString(id), reason, hintFor(id));
}

void TerminalView::showErrorText(engine::StringId id, std::string_view text) {
    printError(text, {}, hintFor(id));
}

void TerminalView::printError(std::string_view message, std::string_view reason,
                              const std::string& hint) {
    std::lock_guard lock(mutex_);
    const std::string text = std::string(engine::loadString(engine::StringId::ErrorCaption)) +
                             ": " + std::string(message);
    if (layout_.board) {
        // Writing elsewhere would break the board: the device's line says it.
        outcome_ = text + (reason.empty() ? std::string() : " (" + std::string(reason) + ")") +
                   (hint.empty() ? std::string() : " (" + hint + ")");
        drawInPlace();
        return;
    }
    if (lineOpen_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        lineOpen_ = false;
    }
    std::fprintf(err_, "%s%s\n", lead().c_str(), text.c_str());
    if (!reason.empty())
        std::fprintf(err_, "%s  %s\n", lead().c_str(), std::string(reason).c_str());
    if (!hint.empty()) std::fprintf(err_, "%s  hint: %s\n", lead().c_str(), hint.c_str());
    std::fflush(err_);
}

void TerminalView::showOutcome(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!layout_.board) return;
    if (outcome_.empty()) outcome_ = text;
    drawInPlace();
}

void TerminalView::enableExecute(bool) {}

void TerminalView::beginAccepted() {
    std::lock_guard lock(mutex_);
    rewriting_ = true;
}

bool TerminalView::deviceRewriting() const {
    std::lock_guard lock(mutex_);
    return rewriting_;
}

void TerminalView::finish() {
    std::lock_guard lock(mutex_);
    if (!lineOpen_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    lineOpen_ = false;
}

}  // namespace q4m::cli

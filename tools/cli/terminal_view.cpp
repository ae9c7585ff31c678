#include "tools/cli/terminal_view.h"

#include <algorithm>

#include "engine/strings.h"

namespace q4m::cli {

namespace {

constexpr int BarWidth = 30;

std::string withoutDigits(std::string_view text) {
    std::string shape;
    for (char c : text)
        if (c < '0' || c > '9') shape += c;
    return shape;
}

}  // namespace

int TerminalView::percent() const {
    const long long span = static_cast<long long>(high_) - low_;
    if (span <= 0) return 0;
    const long long done = std::clamp<long long>(static_cast<long long>(pos_) - low_, 0, span);
    return static_cast<int>(done * 100 / span);
}

std::string TerminalView::render() const {
    const int pct = percent();
    const int filled = pct * BarWidth / 100;
    std::string line = step_.empty() ? std::string("   ") : step_;
    line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(BarWidth - filled), '.') + "] ";
    const std::string pctText = std::to_string(pct);
    line += std::string(3 - std::min<std::size_t>(3, pctText.size()), ' ') + pctText + "% ";
    line += status_;
    return line;
}

void TerminalView::drawInPlace() {
    const std::string line = render();
    if (line == drawn_ && lineOpen_) return;
    drawn_ = line;
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    std::fflush(out_);
    lineOpen_ = true;
}

void TerminalView::printLine() {
    std::string line = step_.empty() ? std::string() : step_ + " ";
    line += status_;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Right after a new range the position still belongs to the previous one.
    if (rangeFresh_)
        std::fprintf(out_, "%s\n", line.c_str());
    else
        std::fprintf(out_, "%s (%d%%)\n", line.c_str(), percent());
    std::fflush(out_);
}

// A status names the block about to be sent, and the position moves once it
// is answered: by then the status's numbers are behind ("0 / 4096" at 100%).
// So a line for progress shows the position's own numbers, not the status.
void TerminalView::printProgressLine() {
    std::string line = step_.empty() ? std::string() : step_ + " ";
    const long long span = static_cast<long long>(high_) - low_;
    const long long done = std::clamp<long long>(static_cast<long long>(pos_) - low_, 0, span);
    line += std::to_string(done) + " / " + std::to_string(span);
    std::fprintf(out_, "%s (%d%%)\n", line.c_str(), percent());
    std::fflush(out_);
}

void TerminalView::setStatusText(std::string_view text) {
    std::lock_guard lock(mutex_);
    status_ = text;
    if (tty_) return drawInPlace();
    // Per-block status texts differ only in their numbers: one line per kind.
    auto shape = withoutDigits(text);
    if (shape == statusShape_) return;
    statusShape_ = std::move(shape);
    if (!text.empty()) printLine();
}

void TerminalView::setStepText(std::string_view text) {
    std::lock_guard lock(mutex_);
    step_ = text;
    if (tty_) return drawInPlace();
    // A new step starts a new round of status kinds.
    statusShape_.clear();
}

void TerminalView::setProgressRange(int low, int high) {
    std::lock_guard lock(mutex_);
    low_ = low;
    high_ = high;
    quarter_ = 0;
    rangeFresh_ = true;
    if (tty_) drawInPlace();
}

void TerminalView::setProgressPos(int pos) {
    std::lock_guard lock(mutex_);
    pos_ = pos;
    rangeFresh_ = false;
    if (tty_) return drawInPlace();
    const int quarter = percent() / 25;
    if (quarter > quarter_) {
        quarter_ = quarter;
        printProgressLine();
    }
}

void TerminalView::showError(engine::StringId id) {
    showError(id, {});
}

void TerminalView::showError(engine::StringId id, std::string_view reason) {
    printError(engine::loadString(id), reason);
}

void TerminalView::showErrorText(engine::StringId, std::string_view text) {
    printError(text, {});
}

void TerminalView::printError(std::string_view text, std::string_view reason) {
    std::lock_guard lock(mutex_);
    if (lineOpen_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        lineOpen_ = false;
    }
    std::fprintf(err_, "%s: %s\n",
                 std::string(engine::loadString(engine::StringId::ErrorCaption)).c_str(),
                 std::string(text).c_str());
    if (!reason.empty()) std::fprintf(err_, "  %s\n", std::string(reason).c_str());
    std::fflush(err_);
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

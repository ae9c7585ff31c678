/*
 * Each GatedView method passes its call on to the target view only while open() finds the
 * ReplySlot not cancelled; after a cancel every call is dropped silently, so a worker that wakes
 * late never reaches a closed window.
 */
#include "engine/engine.h"

namespace q4m::engine {

void GatedView::setStatusText(std::string_view text) {
    if (open()) target_.setStatusText(text);
}
void GatedView::setStepText(std::string_view text) {
    if (open()) target_.setStepText(text);
}
void GatedView::setProgressRange(int low, int high) {
    if (open()) target_.setProgressRange(low, high);
}
void GatedView::setProgressPos(int pos) {
    if (open()) target_.setProgressPos(pos);
}
void GatedView::showError(StringId id) {
    if (open()) target_.showError(id);
}
void GatedView::showErrorText(StringId id, std::string_view text) {
    if (open()) target_.showErrorText(id, text);
}
void GatedView::endBusy() {
    if (open()) target_.endBusy();
}
void GatedView::enableExecute(bool enable) {
    if (open()) target_.enableExecute(enable);
}

void GatedView::beginAccepted() {
    if (open()) target_.beginAccepted();
}

// Both counts are forwarded as given; nothing here checks that done stays within total.
void GatedView::setOverallProgress(long long done, long long total) {
    if (open()) target_.setOverallProgress(done, total);
}

}  // namespace q4m::engine

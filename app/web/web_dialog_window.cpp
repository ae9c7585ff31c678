/*
 * Connects the toolkit-free dialog logic to a browser page: calls declared from web_view.js change
 * the page, and the page's user actions come back through q4m_view_event. That entry point passes
 * each action, under openMutex, to whichever window is open. pageEvent turns the action into a
 * task on queue_, and runUntil runs those tasks on the UI thread. runModal keeps running them
 * until a close is agreed, and awaitAnswer until a box is answered. The two lists' entries and
 * selections are mirrored here, so reading them never calls into the page.
 */
#include "app/web/web_dialog_window.h"

#include <emscripten/emscripten.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/about_dialog.h"
#include "engine/strings.h"

extern "C" {
// web_view.js, run on the page's main thread. A char* (not const) is a text
// given away: the call does not wait, and the page frees it once read.
void q4m_view_open(const char* texts);
void q4m_view_ready();
void q4m_view_close();
void q4m_view_text(int id, char* text);
void q4m_view_enable(int id, int enable);
void q4m_view_progress(int low, int high, int pos);
void q4m_view_list_clear(int id);
void q4m_view_list_append(int id, char* text);
void q4m_view_list_select(int id, int index);
void q4m_view_caption(char* text);
void q4m_view_accessible_name(int id, char* name);
int q4m_view_focused();
void q4m_view_focus(int id);
void q4m_view_about_item(char* text);
void q4m_view_message(const char* text, const char* caption, int kind, const char* yes,
                      const char* no);
void q4m_view_about(const char* title, const char* notice);
void q4m_view_busy(int busy);
}

namespace q4m::app::web {

namespace {

// The events of web_view.js (Q4MView.Event).
enum Event { Execute = 1, Close = 2, Rescan = 3, About = 4, Select = 5, Answer = 6, Key = 7 };
// Message kinds of q4m_view_message.
enum MessageKind { StopBox = 0, WarningBox = 1, Question = 2 };

// The window that is open, for the page's events; null when none is. The
// lock keeps it from closing while an event is being queued to it.
std::mutex openMutex;
WebDialogWindow* openWindow = nullptr;

void setOpenWindow(WebDialogWindow* window) {
    std::lock_guard lock(openMutex);
    openWindow = window;
}

// A copy of text for a call that does not wait (web_view.js frees it).
char* ownedText(std::string_view text) {
    // One byte more than the text holds the terminator, so "abc" takes 4 bytes; the copy is handed
    // off, not freed here.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// A std::string, so the texts can be joined with '+' and a c_str() stays valid for the whole call.
std::string text(engine::ControlText which) {
    return std::string(engine::controlText(which));
}

}  // namespace

// The constructing thread becomes the UI thread that onUiThread tests for.
WebDialogWindow::WebDialogWindow() : uiThread_(std::this_thread::get_id()) {}

// Cleared under the lock, so q4m_view_event cannot reach a window being destroyed.
WebDialogWindow::~WebDialogWindow() {
    std::lock_guard lock(openMutex);
    if (openWindow == this) openWindow = nullptr;
}

void WebDialogWindow::runModal(DialogEvents& events) {
    using engine::ControlText;
    events_ = &events;
    closing_ = false;
    // Nine control texts in one newline-separated string, so a single call gives the page all its
    // labels, in this fixed order.
    const std::string texts = text(ControlText::Execute) + '\n' + text(ControlText::Exit) + '\n' +
                              text(ControlText::RescanDevice) + '\n' + text(ControlText::MidiIn) +
                              '\n' + text(ControlText::MidiOut) + '\n' + text(ControlText::Ok) +
                              '\n' + text(ControlText::AboutCaption) + '\n' +
                              text(ControlText::ExportHistory) + '\n' + text(ControlText::Ended);
    q4m_view_open(texts.c_str());
    // Registered only after the page view exists; until then q4m_view_event drops the page's
    // events.
    setOpenWindow(this);
    events.onInitDialog();
    q4m_view_ready();
    // Only a Close event the logic agrees to sets closing_.
    runUntil([this] { return closing_; });
    // Unregistered before onDestroy, so events from then on are dropped instead of queued; any
    // tasks still queued are not run by this call.
    setOpenWindow(nullptr);
    events.onDestroy();
    q4m_view_close();
    events_ = nullptr;
}

void WebDialogWindow::pageEvent(int kind, int a, int b) {
    // Runs on the page's main thread, so the work is queued: events_, closing_ and the lists are
    // touched only on the UI thread.
    postToUiThread([this, kind, a, b] {
        // events_ is null once runModal has returned, so late tasks do nothing.
        if (!events_) return;
        switch (kind) {
            case Execute:
                events_->onExecute();
                break;
            case Close:
                // After one agreed close, further Close events are not put to the logic again.
                if (!closing_ && events_->onCloseRequest()) closing_ = true;
                break;
            case Rescan:
                events_->onRescan();
                break;
            case About:
                // Zero means addAboutItem was never called, so there is no command to send.
                if (aboutCommand_ != 0) events_->onSysCommand(aboutCommand_, 0);
                break;
            case Select:
                // a names the list and b the page's new index.
                if (List* l = list(a)) l->selection = b;
                break;
            case Answer:
                answer_ = a;
                break;
            case Key:
                // a == 0 means Enter; any other value means Space.
                events_->onDialogKey(a == 0 ? DialogKey::Enter : DialogKey::Space);
                break;
            default:
                break;
        }
    });
}

// done() is checked before each wait, so a condition that is already true returns without running
// a task. Tasks run outside the lock, so they can post more.
void WebDialogWindow::runUntil(const std::function<bool()>& done) {
    while (!done()) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return !queue_.empty(); });
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

void WebDialogWindow::postToUiThread(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    queued_.notify_one();
}

WebDialogWindow::List* WebDialogWindow::list(int id) {
    // Only the two lists are mirrored; any other id gives null, so the reads below return 0, "" or
    // -1.
    if (id == IdInList) return &in_;
    if (id == IdOutList) return &out_;
    return nullptr;
}

void WebDialogWindow::listClear(int id) {
    // Also resets the selection to -1.
    if (List* l = list(id)) *l = {};
    q4m_view_list_clear(id);
}

void WebDialogWindow::listAppend(int id, std::string_view text) {
    List* l = list(id);
    if (!l) return;
    l->items.emplace_back(text);
    q4m_view_list_append(id, ownedText(l->items.back()));
    // A list's first entry shows as chosen in the page, as in a drop-down.
    if (l->selection < 0) l->selection = 0;
}

int WebDialogWindow::listCount(int id) {
    const List* l = list(id);
    return l ? static_cast<int>(l->items.size()) : 0;
}

std::string WebDialogWindow::listText(int id, int index) {
    const List* l = list(id);
    // An out-of-range index gives an empty string rather than failing.
    if (!l || index < 0 || index >= static_cast<int>(l->items.size())) return {};
    return l->items[static_cast<std::size_t>(index)];
}

int WebDialogWindow::listSelection(int id) {
    const List* l = list(id);
    return l ? l->selection : -1;
}

void WebDialogWindow::listSelect(int id, int index) {
    List* l = list(id);
    if (!l) return;
    // An index outside the entries, such as 5 with 3 entries, becomes -1 both here and in the
    // page.
    l->selection = index >= 0 && index < static_cast<int>(l->items.size()) ? index : -1;
    q4m_view_list_select(id, l->selection);
}

void WebDialogWindow::enableControl(int id, bool enable) {
    q4m_view_enable(id, enable ? 1 : 0);
}

void WebDialogWindow::setControlText(int id, std::string_view text) {
    q4m_view_text(id, ownedText(text));
}

void WebDialogWindow::setProgressRange(int low, int high) {
    progressLow_ = low;
    progressHigh_ = high;
    // The page always gets all three values, so a new range keeps the current position.
    q4m_view_progress(progressLow_, progressHigh_, progressPos_);
}

void WebDialogWindow::setProgressPos(int pos) {
    progressPos_ = pos;
    q4m_view_progress(progressLow_, progressHigh_, progressPos_);
}

int WebDialogWindow::awaitAnswer() {
    // Cleared first, so an answer left over from an earlier box cannot end this wait at once.
    answer_.reset();
    runUntil([this] { return answer_.has_value(); });
    const int answer = *answer_;
    answer_.reset();
    return answer;
}

void WebDialogWindow::messageBox(std::string_view text, std::string_view caption,
                                 MessageIcon icon) {
    // These are const char* and are not given away, so temporaries that live until the call
    // returns are enough.
    q4m_view_message(std::string(text).c_str(), std::string(caption).c_str(),
                     icon == MessageIcon::Stop ? StopBox : WarningBox, "", "");
    awaitAnswer();
}

bool WebDialogWindow::askYesNo(std::string_view text, std::string_view caption) {
    q4m_view_message(std::string(text).c_str(), std::string(caption).c_str(), Question,
                     web::text(engine::ControlText::Yes).c_str(),
                     web::text(engine::ControlText::No).c_str());
    // The page answers 1 for Yes.
    return awaitAnswer() == 1;
}

void WebDialogWindow::setCaption(std::string_view text) {
    q4m_view_caption(ownedText(text));
}

int WebDialogWindow::focusedControl() {
    return q4m_view_focused();
}

void WebDialogWindow::focusControl(int id) {
    q4m_view_focus(id);
}

void WebDialogWindow::setAccessibleName(int id, std::string_view name) {
    q4m_view_accessible_name(id, ownedText(name));
}

bool WebDialogWindow::addAboutItem(std::string_view text, unsigned commandId) {
    // Only one command is kept; a later call replaces it.
    aboutCommand_ = commandId;
    q4m_view_about_item(ownedText(text));
    return true;
}

namespace {

// Records the title the logic sets instead of drawing it, so it can be passed to q4m_view_about.
class AboutTitle final : public AboutWindow {
  public:
    void setTitleText(std::string_view text) override { title = text; }
    std::string title;
};

}  // namespace

void WebDialogWindow::runAboutBox(CAboutDlg& about) {
    AboutTitle window;
    about.onInitDialog(window);
    q4m_view_about(window.title.c_str(), text(engine::ControlText::AboutNotice).c_str());
    awaitAnswer();
}

// who and why are not used; the page only gets a busy flag.
void PageRunGuard::acquire(std::string_view, std::string_view) {
    q4m_view_busy(1);
}

void PageRunGuard::release() {
    q4m_view_busy(0);
}

}  // namespace q4m::app::web

extern "C" {

// The page's main thread: the user acted on the open dialog.
EMSCRIPTEN_KEEPALIVE void q4m_view_event(int kind, int a, int b) {
    using namespace q4m::app::web;
    // Held while pageEvent queues the event, so the destructor and setOpenWindow wait until it is
    // done.
    std::lock_guard lock(openMutex);
    if (openWindow) openWindow->pageEvent(kind, a, b);
}

}  // extern "C"

// The main dialog in a browser page: the toolkit-free dialog logic over the
// page's document (web_view.js).
//
// Threads: the program's main thread (a Web Worker) is the user-interface
// thread. runModal runs its queue of tasks; what the user does arrives on
// the page's main thread (q4m_view_event) and is queued there. Every change
// to the document is carried to the page's main thread and waited for. The
// lists' entries and selections are kept here as well, so that reading them
// never waits for the page; the page's selection changes arrive in the queue
// ahead of anything the user does after them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_window.h"
#include "app/sleep_inhibitor.h"

namespace q4m::app::web {

class WebDialogWindow final : public DialogWindow {
  public:
    WebDialogWindow();
    ~WebDialogWindow() override;
    WebDialogWindow(const WebDialogWindow&) = delete;
    WebDialogWindow& operator=(const WebDialogWindow&) = delete;

    void runModal(DialogEvents& events) override;

    void listClear(int id) override;
    void listAppend(int id, std::string_view text) override;
    int listCount(int id) override;
    std::string listText(int id, int index) override;
    int listSelection(int id) override;
    void listSelect(int id, int index) override;

    void enableControl(int id, bool enable) override;
    void setControlText(int id, std::string_view text) override;
    void setProgressRange(int low, int high) override;
    void setProgressPos(int pos) override;

    void messageBox(std::string_view text, std::string_view caption, MessageIcon icon) override;
    bool askYesNo(std::string_view text, std::string_view caption) override;
    void setCaption(std::string_view text) override;
    void setProgramIcon() override {}  // the page shows it from the start

    int focusedControl() override;
    void focusControl(int id) override;
    void setAccessibleName(int id, std::string_view name) override;

    bool addAboutItem(std::string_view text, unsigned commandId) override;
    void runAboutBox(CAboutDlg& about) override;
    void defaultSysCommand(unsigned, long) override {}

    void postToUiThread(std::function<void()> task) override;
    bool onUiThread() const override { return std::this_thread::get_id() == uiThread_; }

    // What the user did, as the page reports it (page's main thread).
    void pageEvent(int kind, int a, int b);

  private:
    struct List {
        std::vector<std::string> items;
        int selection = -1;
    };
    List* list(int id);
    // Runs queued tasks until done() (UI thread).
    void runUntil(const std::function<bool()>& done);
    // Waits for the answer of the box just opened, running the queue meanwhile.
    int awaitAnswer();

    const std::thread::id uiThread_;
    List in_, out_;
    DialogEvents* events_ = nullptr;
    bool closing_ = false;
    std::optional<int> answer_;
    unsigned aboutCommand_ = 0;
    int progressLow_ = 0, progressHigh_ = 100, progressPos_ = 0;

    std::mutex mutex_;  // guards queue_
    std::condition_variable queued_;
    std::deque<std::function<void()>> queue_;
};

// Keeps the page from being left and the screen on during a run (the
// browser's Wake Lock, where it has one).
class PageRunGuard final : public SleepInhibitor {
  public:
    void acquire(std::string_view who, std::string_view why) override;
    void release() override;
};

}  // namespace q4m::app::web

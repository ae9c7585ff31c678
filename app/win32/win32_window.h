// The main window in Win32: dialog template 103 run modally with the
// DialogWindow operations the logic drives, the About box from template 100,
// and the error boxes. Texts are the system's multibyte code page (the A
// functions), as the port names come from WinMM.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/dialog_window.h"

namespace q4m::app::win32 {

// A text of ours for the wide (W) functions: the string table's texts are
// UTF-8, which the ANSI functions would show in the system's code page. Bytes
// that are not UTF-8 are read in that code page instead.
std::wstring wideText(std::string_view text);

class Win32DialogWindow : public DialogWindow {
  public:
    // instance: the module whose resources hold the templates and the icon.
    explicit Win32DialogWindow(HINSTANCE instance = GetModuleHandleA(nullptr));
    ~Win32DialogWindow() override;
    Win32DialogWindow(const Win32DialogWindow&) = delete;
    Win32DialogWindow& operator=(const Win32DialogWindow&) = delete;

    HWND hwnd() const { return hwnd_; }

    // DialogWindow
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
    int focusedControl() override;
    void focusControl(int id) override;
    void setAccessibleName(int id, std::string_view name) override;
    void setCaption(std::string_view text) override;
    void setProgramIcon() override;
    bool addAboutItem(std::string_view text, unsigned commandId) override;
    void runAboutBox(CAboutDlg& about) override;
    void defaultSysCommand(unsigned id, long param) override;
    void postToUiThread(std::function<void()> task) override;
    bool onUiThread() const override;

    // The message that makes the UI thread run the queued tasks.
    static constexpr UINT RunTasksMessage = WM_APP + 1;

  private:
    static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    void runTasks();
    void paintMinimised();
    // The program's icon in the picture control, at the control's size.
    void showPicture();
    // Copies for several devices open apart: cascadedWindowOrigin in the
    // work area of the window's monitor.
    void placeCopy();
    // Rescan Device's command: its own click, or Enter passed on as the
    // template's default button.
    void rescanOrEnter();

    HINSTANCE instance_;
    const DWORD uiThread_;
    HWND hwnd_ = nullptr;
    HICON icon_ = nullptr;
    HBITMAP picture_ = nullptr;  // shown by the picture control until WM_DESTROY
    DialogEvents* events_ = nullptr;
    int instanceNumber_ = 1;
    bool passSysCommand_ = false;
    // Sharing: postToUiThread (any thread) appends and posts a wake-up while
    // holding tasksMutex_; the UI thread takes the tasks out under it and runs
    // them without it. hwnd_ is read under it by posters, and cleared under it
    // when the window is destroyed; tasks still queued then are dropped.
    std::mutex tasksMutex_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace q4m::app::win32

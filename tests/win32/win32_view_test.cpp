// The Windows view as built from its resources: templates 103 and 100 laid out
// in dialog units with their ids, kinds, styles and tab order; the string
// tables equal to the engine's in both languages; and the dialog logic driving
// the real window (port lists with the platform's exact bytes, preselection,
// the system menu).
#include <gtest/gtest.h>
// windows.h first: the other header needs its types.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <string>
#include <vector>

#include "app/dialog_window.h"
#include "app/port_choice.h"
#include "app/update_dialog.h"
#include "app/win32/resource.h"
#include "app/win32/win32_window.h"
#include "engine/strings.h"
#include "midi/portable/portable_timer.h"
#include "midi/virtual/virtual_service.h"

namespace q4m::app::win32 {
namespace {

INT_PTR CALLBACK quietProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

struct Control {
    int id;
    const char* className;
    const char* text;
    RECT units;   // left, top, width, height in dialog units
    DWORD style;  // bits that must be set
};

std::string className(HWND hwnd) {
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof name);
    return name;
}

std::string windowText(HWND hwnd) {
    char text[256] = {};
    GetWindowTextA(hwnd, text, sizeof text);
    return text;
}

// The control's rectangle in its dialog's client coordinates.
RECT placed(HWND dialog, HWND control) {
    RECT rect;
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// As the dialog manager places a control: position and size converted apart.
RECT pixels(HWND dialog, const RECT& units) {
    RECT rect = units;
    MapDialogRect(dialog, &rect);
    return {rect.left, rect.top, rect.left + rect.right, rect.top + rect.bottom};
}

class Template : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), 0xFF};
        InitCommonControlsEx(&controls);
    }
    HWND create(int templateId) {
        dialog_ = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(templateId),
                                     nullptr, &quietProc, 0);
        return dialog_;
    }
    void TearDown() override {
        if (dialog_) DestroyWindow(dialog_);
    }
    void expectControls(const std::vector<Control>& table) {
        for (const auto& c : table) {
            SCOPED_TRACE(c.id);
            HWND control = GetDlgItem(dialog_, c.id);
            ASSERT_NE(control, nullptr);
            EXPECT_EQ(className(control), c.className);
            EXPECT_EQ(windowText(control), c.text);
            EXPECT_EQ(GetWindowLongA(control, GWL_STYLE) & c.style, c.style);
            const RECT want = pixels(dialog_, c.units), got = placed(dialog_, control);
            EXPECT_EQ(got.left, want.left);
            EXPECT_EQ(got.top, want.top);
            EXPECT_EQ(got.right, want.right);
            // A drop-down list's template height is its open height.
            if (std::string(c.className) != "ComboBox") {
                EXPECT_EQ(got.bottom, want.bottom);
            }
        }
    }
    HWND dialog_ = nullptr;
};

TEST_F(Template, MainDialogHasTheControlsStylesAndTabOrderOfTemplate103) {
    ASSERT_NE(create(Q4M_IDD_MAIN), nullptr);
    const DWORD style = GetWindowLongA(dialog_, GWL_STYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | DS_MODALFRAME),
              static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | DS_MODALFRAME));
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u);
    EXPECT_TRUE(GetWindowLongA(dialog_, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_EQ(windowText(dialog_), "");
    RECT client, want = pixels(dialog_, {0, 0, 239, 161});
    GetClientRect(dialog_, &client);
    EXPECT_EQ(client.right, want.right);
    EXPECT_EQ(client.bottom, want.bottom);

    expectControls({
        {IdExecute, "Button", "Execute", {119, 138, 50, 16}, WS_TABSTOP},
        {IdExit, "Button", "Exit", {182, 138, 50, 16}, WS_TABSTOP},
        {IdInList, "ComboBox", "", {7, 15, 225, 115}, CBS_DROPDOWNLIST | WS_TABSTOP},
        {IdOutList, "ComboBox", "", {7, 45, 225, 115}, CBS_DROPDOWNLIST | WS_TABSTOP},
        {IdProgress, "msctls_progress32", "", {7, 107, 225, 14}, 0},
        {IdStatus, "Edit", "", {12, 91, 220, 12}, ES_READONLY | ES_AUTOHSCROLL | WS_TABSTOP},
        {IdRescan, "Button", "Rescan Device", {145, 65, 87, 16}, WS_TABSTOP},
        {IdPicture, "Static", "", {7, 134, 20, 20}, SS_BITMAP},
        {IdStep, "Edit", "", {12, 78, 29, 12}, ES_READONLY | ES_AUTOHSCROLL | WS_TABSTOP},
        {IdNote, "Static", "", {7, 124, 225, 8}, SS_LEFT},
    });
    for (const int sorted : {IdInList, IdOutList})
        EXPECT_FALSE(GetWindowLongA(GetDlgItem(dialog_, sorted), GWL_STYLE) & CBS_SORT);

    std::vector<int> order;
    HWND first = GetDlgItem(dialog_, IdExecute);
    for (HWND item = first;;) {
        order.push_back(GetDlgCtrlID(item));
        item = GetNextDlgTabItem(dialog_, item, FALSE);
        if (!item || item == first || order.size() > 20) break;
    }
    EXPECT_EQ(order, (std::vector<int>{IdExecute, IdExit, IdInList, IdOutList, IdStatus, IdRescan,
                                       IdStep}));
}

TEST_F(Template, AboutBoxIsTemplate100) {
    ASSERT_NE(create(Q4M_IDD_ABOUT), nullptr);
    EXPECT_EQ(windowText(dialog_), "About Q Series Updater");
    RECT client, want = pixels(dialog_, {0, 0, 235, 60});
    GetClientRect(dialog_, &client);
    EXPECT_EQ(client.right, want.right);
    EXPECT_EQ(client.bottom, want.bottom);
    expectControls({
        {IDOK, "Button", "OK", {178, 6, 50, 16}, 0},
        {Q4M_IDC_ABOUT_TITLE, "Edit", "", {39, 19, 134, 14}, ES_READONLY},
    });
}

TEST(Resources, StringTableIsTheEnginesAndIconAndManifestArePresent) {
    for (int id = 100; id <= 130; ++id) {
        SCOPED_TRACE(id);
        char text[256] = {};
        const int length = LoadStringA(GetModuleHandleA(nullptr), id, text, sizeof text);
        EXPECT_EQ(std::string(text, length), engine::loadString(id));
    }
    EXPECT_NE(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(Q4M_IDI_PROGRAM)), nullptr);
    EXPECT_NE(FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)), nullptr);
}

// The Japanese resources, which Windows picks for a Japanese UI: a string
// table and templates whose texts are the engine's Japanese column, read by
// language whatever the language of the machine running the test.
std::wstring japaneseString(int id) {
    const WORD japanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);
    HMODULE module = GetModuleHandleW(nullptr);
    // Strings come in blocks of 16, each a length and that many UTF-16 units.
    HRSRC found =
        FindResourceExW(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(id / 16 + 1), japanese);
    if (!found) return L"(no block)";
    auto* unit = static_cast<const WCHAR*>(LockResource(LoadResource(module, found)));
    for (int i = 0; i < id % 16; ++i) unit += 1 + *unit;
    return std::wstring(unit + 1, *unit);
}

HWND createJapanese(int templateId) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(templateId),
                                  MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT));
    if (!found) return nullptr;
    auto* dialog = static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(module, found)));
    return CreateDialogIndirectParamW(module, dialog, nullptr, &quietProc, 0);
}

std::wstring wideWindowText(HWND hwnd) {
    WCHAR text[256] = {};
    GetWindowTextW(hwnd, text, 256);
    return text;
}

TEST(Resources, JapaneseStringTableAndTemplatesHoldTheEnginesJapanese) {
    using engine::ControlText;
    using engine::Language;
    for (int id = 100; id <= 130; ++id) {
        const std::string_view text = engine::loadString(id, Language::Japanese);
        if (text.empty()) continue;
        SCOPED_TRACE(id);
        EXPECT_TRUE(japaneseString(id) == wideText(text));
    }
    const auto japanese = [](ControlText which) {
        return wideText(engine::controlText(which, Language::Japanese));
    };
    HWND main = createJapanese(Q4M_IDD_MAIN);
    ASSERT_NE(main, nullptr);
    const std::pair<int, ControlText> buttons[] = {{IDOK, ControlText::Execute},
                                                   {IDCANCEL, ControlText::Exit},
                                                   {Q4M_IDC_RESCAN, ControlText::RescanDevice}};
    for (const auto& [id, which] : buttons)
        EXPECT_TRUE(wideWindowText(GetDlgItem(main, id)) == japanese(which)) << id;
    DestroyWindow(main);
    HWND about = createJapanese(Q4M_IDD_ABOUT);
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(wideWindowText(about) == japanese(ControlText::AboutCaption));
    DestroyWindow(about);
}

// The dialog logic on the real window, checked from inside the modal run
// once start-up is over (the window shown, the focus given), then closed as
// Exit would. Enter and Rescan are counted, not acted on: no run starts.
class Inspect : public CQ2wUpdatorDlg {
  public:
    Inspect(Win32DialogWindow& window, midi::MidiService& midi, midi::TimerService& timer,
            int instance, std::function<void(HWND)> check)
        : CQ2wUpdatorDlg(window, midi, timer, instance),
          window_(window),
          check_(std::move(check)) {}
    void onInitDialog() override {
        CQ2wUpdatorDlg::onInitDialog();
        window_.postToUiThread([this] {
            check_(window_.hwnd());
            PostMessageA(window_.hwnd(), WM_COMMAND, IDCANCEL, 0);
        });
    }
    void onRescan() override { ++rescans; }
    bool onDialogKey(DialogKey key) override {
        if (key == DialogKey::Enter) ++enters;
        return true;
    }
    int rescans = 0;
    int enters = 0;

  private:
    Win32DialogWindow& window_;
    std::function<void(HWND)> check_;
};

// The button drawn as the default one, 0 when none is.
int drawnDefault(HWND dialog) {
    int found = 0;
    for (const int id : {IdExecute, IdExit, IdRescan}) {
        if ((GetWindowLongA(GetDlgItem(dialog, id), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
            EXPECT_EQ(found, 0) << "two buttons drawn as the default";
            found = id;
        }
    }
    return found;
}

TEST(Win32View, ListsKeepThePlatformsBytesAndTheLogicPreselectsOnTheRealWindow) {
    const std::string japanese = engine::withInstanceSuffix(engine::GenericJapanesePortName, 2);
    midi::VirtualMidiService midi;
    midi.addOutputDevice("Microsoft GS Wavetable Synth");
    midi.addOutputDevice(japanese);
    midi.addOutputDevice("VEXA Q Series");  // instance 1's, not 2's
    midi.addInputDevice(japanese);
    midi::PortableTimerService timer;
    Win32DialogWindow window;
    bool checked = false;
    Inspect inspect(window, midi, timer, 2, [&](HWND hwnd) {
        checked = true;
        EXPECT_EQ(windowText(hwnd), "Vexa Q4m System 1.10 Updater (2)");
        EXPECT_EQ(window.listCount(IdOutList), 3);
        EXPECT_EQ(window.listText(IdOutList, 1), japanese);  // Shift-JIS, byte for byte
        EXPECT_EQ(window.listSelection(IdOutList), 1);
        EXPECT_EQ(window.listSelection(IdInList), 0);
        window.listClear(IdOutList);
        window.listAppend(IdOutList, "x");
        EXPECT_EQ(window.listSelection(IdOutList), -1) << "appending selects nothing";

        // The platform's items, a separator, then the About item with its id.
        HMENU menu = GetSystemMenu(hwnd, FALSE);
        ASSERT_NE(menu, nullptr);
        const int count = GetMenuItemCount(menu);
        ASSERT_GE(count, 2);
        EXPECT_EQ(GetMenuState(menu, count - 2, MF_BYPOSITION) & MF_SEPARATOR,
                  static_cast<UINT>(MF_SEPARATOR));
        EXPECT_EQ(GetMenuItemID(menu, count - 1), AboutCommandId);
        char item[128] = {};
        GetMenuStringA(menu, count - 1, item, sizeof item, MF_BYPOSITION);
        EXPECT_EQ(std::string(item), engine::loadString(engine::StringId::AboutItem));
        EXPECT_EQ(SendMessageA(hwnd, WM_GETICON, ICON_BIG, 0),
                  reinterpret_cast<LRESULT>(
                      LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(Q4M_IDI_PROGRAM))));
    });
    window.runModal(inspect);
    EXPECT_TRUE(checked);
}

// The side of the largest image in the program icon's group (its directory
// writes 256 as 0).
int largestProgramIconImage() {
    HMODULE module = GetModuleHandleA(nullptr);
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(Q4M_IDI_PROGRAM), RT_GROUP_ICON);
    const auto* directory =
        found ? static_cast<const BYTE*>(LockResource(LoadResource(module, found))) : nullptr;
    if (!directory) return 0;
    const int count = directory[4] | directory[5] << 8;
    int largest = 0;
    for (int i = 0; i < count; ++i) {
        const int width = directory[6 + 14 * i];  // 14-byte entries after a 6-byte header
        const int side = width == 0 ? 256 : width;
        if (side > largest) largest = side;
    }
    return largest;
}

// The picture shows the program's icon, drawn into a bitmap of the control's
// own size, so that the control keeps the template's place and size.
TEST(Win32View, ThePictureShowsTheProgramIconInTheTemplatesPlace) {
    midi::VirtualMidiService midi;
    midi::PortableTimerService timer;
    Win32DialogWindow window;
    bool checked = false;
    Inspect inspect(window, midi, timer, 1, [&](HWND hwnd) {
        checked = true;
        HWND picture = GetDlgItem(hwnd, IdPicture);
        const RECT want = pixels(hwnd, {7, 134, 20, 20}), got = placed(hwnd, picture);
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.top, want.top);
        EXPECT_EQ(got.right, want.right);
        EXPECT_EQ(got.bottom, want.bottom);
        auto* bitmap =
            reinterpret_cast<HBITMAP>(SendMessageA(picture, STM_GETIMAGE, IMAGE_BITMAP, 0));
        ASSERT_NE(bitmap, nullptr);
        BITMAP shape{};
        ASSERT_NE(GetObjectA(bitmap, sizeof shape, &shape), 0);
        RECT client;
        GetClientRect(picture, &client);
        EXPECT_EQ(shape.bmWidth, client.right);
        EXPECT_EQ(shape.bmHeight, client.bottom);
        // The icon's middle (the connector's face) is drawn, not the dialog's colour.
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ before = SelectObject(dc, bitmap);
        EXPECT_NE(GetPixel(dc, shape.bmWidth / 2, shape.bmHeight / 2), GetSysColor(COLOR_3DFACE));
        SelectObject(dc, before);
        DeleteDC(dc);
        // At twice the scale the icon is still drawn from an image at least as
        // large, not blown up from a smaller one.
        EXPECT_GE(largestProgramIconImage(), 2 * client.right);
    });
    window.runModal(inspect);
    EXPECT_TRUE(checked);
}

// Two Execute-like buttons carry the default style in the template; the
// dialog manager keeps the last, Rescan Device, and that is the one drawn.
// Enter still means the logic's Enter (Execute's command) wherever no button
// has the focus, and nothing while Execute is disabled.
TEST(Win32View, DrawsTheTemplatesDefaultButtonAndEnterStaysTheLogics) {
    midi::VirtualMidiService midi;
    midi::PortableTimerService timer;
    Win32DialogWindow window;
    struct Case {
        int focus;
        bool executeEnabled;
        int drawn;  // the default look once the focus is there
        int enters, rescans;
    };
    const Case cases[] = {
        {IdInList, true, IdRescan, 1, 0},  {IdStatus, true, IdRescan, 1, 0},
        {IdInList, false, IdRescan, 0, 0}, {IdExecute, true, IdExecute, 1, 0},
        {IdRescan, true, IdRescan, 0, 1},  {IdStep, true, IdRescan, 1, 0},
    };
    bool checked = false;
    Inspect* self = nullptr;
    Inspect inspect(window, midi, timer, 1, [&](HWND hwnd) {
        checked = true;
        EXPECT_EQ(LOWORD(SendMessageA(hwnd, DM_GETDEFID, 0, 0)), IdRescan);
        EXPECT_EQ(drawnDefault(hwnd), IdRescan) << "after start-up";
        EXPECT_EQ(GetFocus(), GetDlgItem(hwnd, IdExecute));
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "focus " << c.focus << ", Execute "
                                            << (c.executeEnabled ? "enabled" : "disabled"));
            window.enableControl(IdExecute, c.executeEnabled);
            window.focusControl(c.focus);
            ASSERT_EQ(window.focusedControl(), c.focus);
            EXPECT_EQ(drawnDefault(hwnd), c.drawn);
            self->enters = self->rescans = 0;
            MSG enter{GetFocus(), WM_KEYDOWN, VK_RETURN, 0, 0, {0, 0}};
            EXPECT_TRUE(IsDialogMessageA(hwnd, &enter));
            EXPECT_EQ(self->enters, c.enters);
            EXPECT_EQ(self->rescans, c.rescans);
        }
        // A click on Rescan Device is a rescan wherever the focus was.
        window.enableControl(IdExecute, true);
        window.focusControl(IdInList);
        self->enters = self->rescans = 0;
        SendDlgItemMessageA(hwnd, IdRescan, BM_CLICK, 0, 0);
        EXPECT_EQ(self->rescans, 1);
        EXPECT_EQ(self->enters, 0);
    });
    self = &inspect;
    window.runModal(inspect);
    EXPECT_TRUE(checked);
}

// Copies for different devices never open on top of one another, and stay
// inside the work area.
TEST(Win32View, CopiesWithDifferentNumbersOpenApart) {
    midi::VirtualMidiService midi;
    midi::PortableTimerService timer;
    std::vector<RECT> frames;
    for (const int instance : {1, 2, 3}) {
        Win32DialogWindow window;
        Inspect inspect(window, midi, timer, instance, [&](HWND hwnd) {
            RECT frame;
            GetWindowRect(hwnd, &frame);
            frames.push_back(frame);
            MONITORINFO monitor{};
            monitor.cbSize = sizeof monitor;
            ASSERT_TRUE(
                GetMonitorInfoA(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor));
            EXPECT_GE(frame.left, monitor.rcWork.left);
            EXPECT_GE(frame.top, monitor.rcWork.top);
            EXPECT_LE(frame.right, monitor.rcWork.right);
            EXPECT_LE(frame.bottom, monitor.rcWork.bottom);
        });
        window.runModal(inspect);
    }
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t a = 0; a < frames.size(); ++a) {
        for (std::size_t b = a + 1; b < frames.size(); ++b) {
            EXPECT_FALSE(frames[a].left == frames[b].left && frames[a].top == frames[b].top)
                << "copies " << a + 1 << " and " << b + 1 << " at " << frames[a].left << ","
                << frames[a].top;
        }
    }
}

}  // namespace
}  // namespace q4m::app::win32

// The notification-area icon on Windows: Shell_NotifyIconW on a hidden
// window of the tray's own thread, a popup menu on left and right clicks, and
// a tracking tooltip beside the highlighted menu item (menus have no item
// tooltips of their own). The icon is shown again when the taskbar is
// recreated ("TaskbarCreated", e.g. after Explorer restarts).
#include <windows.h>
// windows.h first: the shell and common-control headers build on it.
#include <commctrl.h>
#include <shellapi.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/ico_file.h"
#include "platform/text_win32.h"
#include "platform/tray.h"

namespace platform {
namespace {

constexpr wchar_t kWindowClass[] = L"LauncherTrayWindow";
constexpr UINT kIconMessage = WM_APP + 1;  // from the notification area
constexpr UINT kRunMessage = WM_APP + 2;   // runs a setter on the tray's thread
constexpr UINT kQuitMessage = WM_APP + 3;  // removes the icon and ends the loop
constexpr UINT kIconId = 1;
constexpr UINT_PTR kItemTipId = 1;

struct MenuItem {
    std::wstring title;
    std::wstring tooltip;
};

// The state of the running tray. Touched on the tray's thread only: the
// setters of other threads run there through kRunMessage.
struct TrayState {
    HWND window = nullptr;
    UINT taskbarCreated = 0;
    HICON icon = nullptr;
    std::wstring tip;
    std::vector<MenuItem> items;
    bool iconShown = false;
    HWND itemTip = nullptr;
    TrayCallbacks callbacks;
    Status removal;
};
TrayState tray;

// The running tray's window, for other threads; null while none runs.
std::atomic<HWND> trayWindow{nullptr};
std::atomic<bool> quitRequested{false};

// Without a window system (Wine with no display) calls fail with no error code.
std::string LastErrorText() {
    const DWORD code = GetLastError();
    return code == 0 ? "no window system to show it on" : SystemErrorText(code);
}

struct TrayCall {
    const std::function<Status()>* work;
    Status* result;
};

Status RunOnTrayThread(const std::function<Status()>& work) {
    const HWND window = trayWindow.load();
    if (window == nullptr) {
        return Status::Error("the tray is not running");
    }
    Status result = Status::Error("the tray ended");
    TrayCall call{&work, &result};
    SendMessageW(window, kRunMessage, 0, reinterpret_cast<LPARAM>(&call));
    return result;
}

NOTIFYICONDATAW IconData() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = tray.window;
    data.uID = kIconId;
    return data;
}

// Adds the icon, or updates it where it is shown already.
Status ShowIcon() {
    if (tray.icon == nullptr) {
        return {};  // shown once an icon is set
    }
    NOTIFYICONDATAW data = IconData();
    data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = tray.icon;
    wcsncpy(data.szTip, tray.tip.c_str(), std::size(data.szTip) - 1);
    if (tray.iconShown && Shell_NotifyIconW(NIM_MODIFY, &data)) {
        return {};
    }
    if (Shell_NotifyIconW(NIM_ADD, &data)) {
        tray.iconShown = true;
        return {};
    }
    return Status::Error("the notification area did not take the icon");
}

void RemoveIcon() {
    if (!tray.iconShown) {
        return;
    }
    NOTIFYICONDATAW data = IconData();
    if (!Shell_NotifyIconW(NIM_DELETE, &data)) {
        tray.removal = Status::Error("the notification area kept the icon");
    }
    tray.iconShown = false;
}

TOOLINFOW ItemTipInfo(const wchar_t* text) {
    TOOLINFOW info{};
    // The version-5 size, accepted by both versions of the common controls.
    info.cbSize = TTTOOLINFOW_V2_SIZE;
    info.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    info.hwnd = tray.window;
    info.uId = kItemTipId;
    info.lpszText = const_cast<wchar_t*>(text);
    return info;
}

void CreateItemTip() {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    tray.itemTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                   WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, tray.window,
                                   nullptr, GetModuleHandleW(nullptr), nullptr);
    if (tray.itemTip == nullptr) {
        return;  // the menu works without its tooltips
    }
    TOOLINFOW info = ItemTipInfo(L"");
    SendMessageW(tray.itemTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    SendMessageW(tray.itemTip, TTM_SETMAXTIPWIDTH, 0, 400);
}

void HideItemTip() {
    if (tray.itemTip != nullptr) {
        TOOLINFOW info = ItemTipInfo(nullptr);
        SendMessageW(tray.itemTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&info));
    }
}

void ShowItemTip(HMENU menu, std::size_t index) {
    RECT item;
    if (tray.itemTip == nullptr ||
        !GetMenuItemRect(nullptr, menu, static_cast<UINT>(index), &item)) {
        HideItemTip();
        return;
    }
    TOOLINFOW info = ItemTipInfo(tray.items[index].tooltip.c_str());
    SendMessageW(tray.itemTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
    SendMessageW(tray.itemTip, TTM_TRACKPOSITION, 0, MAKELPARAM(item.right + 2, item.top));
    SendMessageW(tray.itemTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&info));
}

void ShowMenu() {
    if (tray.items.empty()) {
        return;
    }
    const HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < tray.items.size(); ++i) {
        AppendMenuW(menu, MF_STRING, i + 1, tray.items[i].title.c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would stay open when the user clicks elsewhere.
    SetForegroundWindow(tray.window);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const auto chosen = static_cast<std::size_t>(
        TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x,
                         at.y, tray.window, nullptr));
    PostMessageW(tray.window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    HideItemTip();
    if (chosen >= 1 && chosen <= tray.items.size() && tray.callbacks.onClick) {
        tray.callbacks.onClick(static_cast<int>(chosen - 1));
    }
}

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kIconMessage) {
        if (LOWORD(lParam) == WM_LBUTTONUP || LOWORD(lParam) == WM_RBUTTONUP) {
            ShowMenu();
        }
        return 0;
    }
    if (message == kRunMessage) {
        const auto* call = reinterpret_cast<TrayCall*>(lParam);
        *call->result = (*call->work)();
        return 0;
    }
    if (message == kQuitMessage) {
        if (tray.window != nullptr) {
            RemoveIcon();
            DestroyWindow(window);
        }
        return 0;
    }
    if (tray.taskbarCreated != 0 && message == tray.taskbarCreated) {
        // A new taskbar knows none of the old icons.
        tray.iconShown = false;
        [[maybe_unused]] const Status shown = ShowIcon();
        return 0;
    }
    switch (message) {
        case WM_MENUSELECT: {
            const UINT item = LOWORD(wParam);
            const UINT flags = HIWORD(wParam);
            if (!(flags == 0xFFFF && lParam == 0) && !(flags & (MF_POPUP | MF_SEPARATOR)) &&
                item >= 1 && item <= tray.items.size()) {
                ShowItemTip(reinterpret_cast<HMENU>(lParam), item - 1);
            } else {
                HideItemTip();
            }
            return 0;
        }
        case WM_CLOSE:
            // Asked to close from outside (the task list, a session's end): the exit item.
            QuitTray();
            return 0;
        case WM_DESTROY:
            tray.window = nullptr;
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

Status RunTray(TrayCallbacks callbacks) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = TrayWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return Status::Error("tray window class: " + LastErrorText());
    }
    tray = TrayState{};
    tray.callbacks = std::move(callbacks);
    tray.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window, not a message-only one: those miss broadcasts
    // such as "TaskbarCreated".
    tray.window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
    if (tray.window == nullptr) {
        return Status::Error("tray window: " + LastErrorText());
    }
    if (tray.taskbarCreated != 0) {
        // An elevated launcher would otherwise not hear from a non-elevated taskbar.
        ChangeWindowMessageFilterEx(tray.window, tray.taskbarCreated, MSGFLT_ALLOW, nullptr);
    }
    CreateItemTip();

    trayWindow.store(tray.window);
    if (quitRequested.load()) {
        PostMessageW(tray.window, kQuitMessage, 0, 0);
    }
    if (tray.callbacks.onReady) {
        tray.callbacks.onReady();
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    trayWindow.store(nullptr);

    if (tray.icon != nullptr) {
        DestroyIcon(tray.icon);
        tray.icon = nullptr;
    }
    const Status removal = tray.removal;
    if (tray.callbacks.onExit) {
        tray.callbacks.onExit();
    }
    quitRequested.store(false);
    return removal;
}

Status SetTrayIcon(std::span<const unsigned char> ico) {
    auto images = ico::ReadImages(ico);
    if (!images) {
        return images.status();
    }
    return RunOnTrayThread([&]() -> Status {
        const int size = GetSystemMetrics(SM_CXSMICON);
        const ico::Image& image = ico::Nearest(*images, size);
        const HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(image.data.data()),
                                                    static_cast<DWORD>(image.data.size()), TRUE,
                                                    0x00030000, size, size, LR_DEFAULTCOLOR);
        if (icon == nullptr) {
            return Status::Error("tray icon: " + LastErrorText());
        }
        const HICON previous = tray.icon;
        tray.icon = icon;
        Status shown = ShowIcon();
        if (previous != nullptr) {
            DestroyIcon(previous);
        }
        return shown;
    });
}

Status SetTrayTooltip(std::string_view text) {
    return RunOnTrayThread([tip = Widen(text)]() -> Status {
        tray.tip = tip;
        return tray.iconShown ? ShowIcon() : Status();
    });
}

Status AddTrayItem(std::string_view title, std::string_view tooltip) {
    return RunOnTrayThread([item = MenuItem{Widen(title), Widen(tooltip)}]() -> Status {
        tray.items.push_back(item);
        return {};
    });
}

void QuitTray() {
    if (quitRequested.exchange(true)) {
        return;
    }
    if (const HWND window = trayWindow.load()) {
        PostMessageW(window, kQuitMessage, 0, 0);
    }
}

}  // namespace platform

// The notification-area icon: an icon from ICO data, a tooltip, a popup menu
// of items with a title and a tooltip each, and click notifications, run by a
// message loop on the thread that calls `RunTray`. This system may have no
// notification area: on Linux nothing is shown (the icon data is still
// checked), and SIGINT and SIGTERM act as the exit request.
//
// Thread-safety: `RunTray` runs once at a time, on the tray's own thread, and
// calls the callbacks there. The setters may be called from any thread after
// `onReady` was called and before the tray ends; `QuitTray` from any thread at
// any time. Only the first `QuitTray` of a run has an effect.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace platform {

struct TrayCallbacks {
    // The tray is up; the setters may be used now. Must not block.
    std::function<void()> onReady;
    // An item was chosen, by its index in the order of `AddTrayItem`. Called
    // on the tray's thread and must not block.
    std::function<void(int item)> onClick;
    // The message loop has ended and the icon is gone.
    std::function<void()> onExit;
};

// Shows the tray and runs its message loop until `QuitTray`; then removes the
// icon, calls `onExit` and returns. An error when the tray can't be set up at
// all, or the icon can't be removed.
Status RunTray(TrayCallbacks callbacks);

// `ico` is the content of an ICO file; the image nearest the system's small
// icon size is shown. An error for data that is no ICO, or when the system
// refuses the icon.
Status SetTrayIcon(std::span<const unsigned char> ico);
Status SetTrayTooltip(std::string_view text);
// Appends an item to the popup menu. Menus here have no tooltips of their
// own: the item's tooltip shows beside the item while it is highlighted.
Status AddTrayItem(std::string_view title, std::string_view tooltip);

// Asks the running tray to end; later requests do nothing.
void QuitTray();

}  // namespace platform

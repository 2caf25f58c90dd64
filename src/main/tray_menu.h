// The launcher's tray menu: the icon with the tooltip "Kelvarn" and three
// items (the public site, the player account, close) in the language of the
// user's interface, and the click loop that opens the pages and ends the
// launcher. The tray itself is the platform's (platform/tray.h); `Menu` talks
// to it through `MenuSystem`, so tests can put a fake tray in its place.
//
// Thread-safety: the tray's thread offers clicks (`OfferClick`) and calls
// `onExit`; `onReady` runs on a task of its own and starts the click loop on
// another. `OfferClick` never waits. The quit request takes effect once,
// whichever thread asks first.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace traymenu {

// "ru" for Russian, "ua" for Ukrainian, "en" for every other language; only
// the primary language (the low 10 bits of the identifier) counts.
std::string_view LanguageCode(std::uint16_t languageId);
// The code of the user's interface language.
std::string uiLanguage();

struct ItemText {
    std::string_view title;
    std::string_view tooltip;
};
// The three items' texts in menu order: "en" and "ua" have their own, any
// other code gets the Russian ones.
std::array<ItemText, 3> trayText(std::string_view code);

enum class Item { website = 0, account = 1, close = 2 };
// The page an item opens for a language code; empty for `close`.
std::string PageAddress(Item item, std::string_view code);

// The built-in ICO data of the tray icon.
std::span<const unsigned char> TrayIcon();

// What the menu needs from the system.
struct MenuSystem {
    std::function<Status(std::span<const unsigned char> ico)> setIcon;
    std::function<Status(std::string_view text)> setTooltip;
    std::function<Status(std::string_view title, std::string_view tooltip)> addItem;
    // Asks the tray to end; the menu calls it once at most.
    std::function<void()> quit;
    std::function<Status(std::string_view address)> openPage;
    std::function<std::string()> languageCode;
};
// The platform's tray, browser and interface language.
MenuSystem SystemMenu();

// Hands clicks from the tray's thread to the click loop: a click is taken
// only while the loop waits for one, else it is dropped.
class ClickHandoff {
  public:
    // Never waits; false when the click was dropped.
    bool Offer(int item);
    // The next click; empty once `stop` is requested.
    std::optional<int> Wait(std::stop_token stop);

  private:
    std::mutex mutex_;
    // State below is protected by mutex_.
    bool waiting_ = false;
    std::optional<int> handed_;
    std::condition_variable_any handedOver_;
};

class Menu {
  public:
    explicit Menu(MenuSystem system);
    // Ends the click loop (the launcher's own menu lives as long as the process).
    ~Menu() = default;
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    // Sets icon and tooltip, adds the items in the interface language and
    // starts the click loop.
    void onReady();
    // A click on the item at `index` (menu order); false when dropped.
    bool OfferClick(int index) { return clicks_.Offer(index); }
    // The tray's end, asked for once; later requests do nothing.
    void RequestQuit();
    // The tray has ended: "Exiting..." on standard output, exit status 0.
    [[noreturn]] void onExit();

  private:
    void clickLoop(std::stop_token stop, std::string code);

    MenuSystem system_;
    ClickHandoff clicks_;
    std::once_flag quitOnce_;
    // Declared last: its thread uses everything above and is joined first.
    std::jthread loop_;
};

// Runs the launcher's tray with its menu on the calling thread, for the life
// of the process (the exit item ends the process, after `beforeExit`).
void Run(std::function<void()> beforeExit = {});

}  // namespace traymenu

#include "main/tray_menu.h"

#include <cstdlib>

#include "build_settings.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/open_page.h"
#include "platform/tray.h"
#include "platform/ui_language.h"
#include "tasks/tasks.h"

namespace traymenu {

// Generated from resources/tray_icon.json at build time.
extern const unsigned char trayIconIco[];
extern const std::size_t trayIconIcoSize;

namespace {

constexpr std::string_view kTooltip = "Kelvarn";

}  // namespace

std::string_view LanguageCode(std::uint16_t languageId) {
    // The upper six bits hold the regional variant: 0x0419 and 0x0819 both leave 0x19 and give
    // "ru".
    switch (languageId & 0x3FF) {
        case 0x19:
            return "ru";
        case 0x22:
            return "ua";
        default:
            return "en";
    }
}

std::string uiLanguage() {
    return std::string(LanguageCode(platform::UserUiLanguageId()));
}

std::array<ItemText, 3> trayText(std::string_view code) {
    if (code == "en") {
        return {{{"Website", "Open the Kelvarn website"},
                 {"Account", "Open the player account"},
                 {"Close", "Close the launcher"}}};
    }
    if (code == "ua") {
        return {{{"Сайт", "Відкрити сайт Kelvarn"},
                 {"Особистий кабінет", "Відкрити особистий кабінет"},
                 {"Закрити", "Закрити лаунчер"}}};
    }
    // With codes from `LanguageCode` only "ru" gets here, since an unknown language has already
    // become "en".
    return {{{"Сайт", "Открыть сайт Kelvarn"},
             {"Личный кабинет", "Открыть личный кабинет"},
             {"Закрыть", "Закрыть лаунчер"}}};
}

std::string PageAddress(Item item, std::string_view code) {
    switch (item) {
        case Item::website:
            return std::string(build::publicSiteBase) + "/" + std::string(code) + "/";
        case Item::account:
            return std::string(build::accountSiteBase) + "/" + std::string(code) + "/auth/login";
        case Item::close:
            break;
    }
    // A number outside the enum ends up here as well, and the click loop skips the empty address.
    return {};
}

std::span<const unsigned char> TrayIcon() {
    return {trayIconIco, trayIconIcoSize};
}

MenuSystem SystemMenu() {
    return MenuSystem{
        .setIcon = platform::SetTrayIcon,
        .setTooltip = platform::SetTrayTooltip,
        .addItem = platform::AddTrayItem,
        .quit = platform::QuitTray,
        .openPage = platform::OpenPage,
        .languageCode = uiLanguage,
    };
}

bool ClickHandoff::Offer(int item) {
    {
        std::lock_guard lock(mutex_);
        // `waiting_` stays true until the loop has woken, so without the test of `handed_` a
        // second quick click would overwrite the first.
        if (!waiting_ || handed_) {
            return false;
        }
        handed_ = item;
    }
    handedOver_.notify_one();
    return true;
}

std::optional<int> ClickHandoff::Wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    handedOver_.wait(lock, stop, [this] { return handed_.has_value(); });
    waiting_ = false;
    // Emptying the slot matters: a click left in it would be returned again by the next wait.
    return std::exchange(handed_, std::nullopt);
}

Menu::Menu(MenuSystem system) : system_(std::move(system)) {}

void Menu::onReady() {
    // Nothing here reports to a page; a tray that can't show the icon is a
    // line in the log, and the menu runs on regardless.
    if (Status shown = system_.setIcon(TrayIcon()); !shown) {
        logging::Line(shown.error());
    }
    if (Status tip = system_.setTooltip(kTooltip); !tip) {
        logging::Line(tip.error());
    }
    // Read once and copied into the loop, so the item titles and the opened pages keep the same
    // language.
    std::string code = system_.languageCode();
    // The order must match `Item`, because `clickLoop` casts the clicked position straight to it.
    for (const ItemText& text : trayText(code)) {
        if (Status added = system_.addItem(text.title, text.tooltip); !added) {
            logging::Line(added.error());
        }
    }
    loop_ = std::jthread([this, code](std::stop_token stop) { clickLoop(stop, code); });
}

void Menu::clickLoop(std::stop_token stop, std::string code) {
    // While a page is being opened nobody waits in the handoff, so clicks made meanwhile are
    // dropped, not queued.
    while (const std::optional<int> index = clicks_.Wait(stop)) {
        const auto item = static_cast<Item>(*index);
        if (item == Item::close) {
            RequestQuit();
            continue;
        }
        const std::string address = PageAddress(item, code);
        if (address.empty()) {
            continue;
        }
        if (Status opened = system_.openPage(address); !opened) {
            logging::Line(opened.error());
        }
    }
}

void Menu::RequestQuit() {
    // Both the close item and `onExit` come through here; the flag lets just the first reach the
    // tray.
    std::call_once(quitOnce_, [this] { system_.quit(); });
}

void Menu::onExit() {
    RequestQuit();
    logging::Flush();
    platform::WriteStdout("Exiting...\n");
    // Handlers and workers may still run; they end with the process, and no
    // static object is torn down under them.
    logging::EndProcess(0);
}

void Run(std::function<void()> beforeExit) {
    // Never destroyed: the tray's thread may still use it while the process ends.
    static Menu& menu = *new Menu(SystemMenu());
    const Status ran = platform::RunTray({
        .onReady =
            [] {
                if (Status started = tasks::Start([] { menu.onReady(); }); !started) {
                    logging::Line(started.error());
                }
            },
        .onClick = [](int item) { menu.OfferClick(item); },
        .onExit =
            [beforeExit] {
                if (beforeExit) {
                    beforeExit();
                }
                menu.onExit();
            },
    });
    if (!ran) {
        logging::Line(ran.error());
    }
}

}  // namespace traymenu

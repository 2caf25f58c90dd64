// The tray menu: language codes, item texts, opened pages, the built-in icon,
// the click loop against a fake tray, the exit, and the platform's tray.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "main/tray_menu.h"
#include "platform/files.h"
#include "platform/open_page.h"
#include "platform/paths.h"
#include "platform/tray.h"
#include "platform/ui_language.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using traymenu::Item;

// The low ten bits of a Windows language id hold the primary language, the upper six the
// sublanguage. 0x0819 & 0x3FF is 0x019, so it counts as Russian just as 0x0419 does. A primary
// language other than Russian or Ukrainian has to give "en".
TEST(TrayLanguage, PrimaryLanguageAloneDecides) {
    const struct {
        std::uint16_t id;
        std::string_view code;
    } cases[] = {
        {0x0419, "ru"},                                  // Russian (Russia)
        {0x0819, "ru"},                                  // Russian (Moldova)
        {0x0019, "ru"},                                  // Russian, no sublanguage
        {0xFC19, "ru"},                                  // the highest sublanguage bits
        {0x0422, "ua"},                                  // Ukrainian
        {0x0409, "en"}, {0x0809, "en"}, {0x0407, "en"},  // German
        {0x0423, "en"},                                  // Belarusian
        {0x0000, "en"}, {0x1419, "ru"}, {0x0822, "ua"},
        {0x0119, "en"},  // primary language 0x119: all ten bits count, not eight
        {0x0018, "en"},  // Romanian, next to Russian
        {0x0021, "en"},  // Indonesian, next to Ukrainian
    };
    for (const auto& c : cases) {
        EXPECT_EQ(traymenu::LanguageCode(c.id), c.code) << std::hex << c.id;
    }
}

// The first variable that isn't empty decides, in the order LC_ALL, LC_MESSAGES, LANG. The locale
// is turned into a language id and then into a code, so each case checks both steps together. Only
// the part before "_", "." or "@" names the language, and it must match as a whole: "ru@latin" is
// Russian, "ruby" isn't.
TEST(TrayLanguage, LocaleVariablesInTheirOrder) {
    const struct {
        std::string_view lcAll, lcMessages, lang, code;
    } cases[] = {
        {"ru_RU.UTF-8", "", "", "ru"},
        {"", "uk_UA.UTF-8", "ru_RU.UTF-8", "ua"},
        {"", "", "uk", "ua"},
        {"C", "ru_RU.UTF-8", "ru_RU.UTF-8", "en"},  // LC_ALL wins even when it is C
        {"", "", "be_BY.UTF-8", "en"},
        {"", "", "de_DE@euro", "en"},
        {"ru@latin", "", "", "ru"},
        {"ruby", "", "", "en"},
        {"", "", "", "en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            traymenu::LanguageCode(platform::LanguageIdFromLocale(c.lcAll, c.lcMessages, c.lang)),
            c.code)
            << c.lcAll << " | " << c.lcMessages << " | " << c.lang;
    }
}

// Flattens the items to title, tooltip, title, tooltip and so on. FakeSystem::items is filled in
// the same order, so the two can be compared directly.
std::vector<std::string> Texts(std::string_view code) {
    std::vector<std::string> texts;
    for (const auto& item : traymenu::trayText(code)) {
        texts.emplace_back(item.title);
        texts.emplace_back(item.tooltip);
    }
    return texts;
}

TEST(TrayText, ThreeColumnsAndRussianForTheRest) {
    const std::vector<std::string> russian = {"Сайт",           "Открыть сайт Kelvarn",
                                              "Личный кабинет", "Открыть личный кабинет",
                                              "Закрыть",        "Закрыть лаунчер"};
    EXPECT_THAT(Texts("en"),
                testing::ElementsAre("Website", "Open the Kelvarn website", "Account",
                                     "Open the player account", "Close", "Close the launcher"));
    EXPECT_THAT(Texts("ua"),
                testing::ElementsAre("Сайт", "Відкрити сайт Kelvarn", "Особистий кабінет",
                                     "Відкрити особистий кабінет", "Закрити", "Закрити лаунчер"));
    EXPECT_EQ(Texts("ru"), russian);
    // An unknown code falls back to the Russian texts here, while LanguageCode maps an unknown
    // language to "en".
    EXPECT_EQ(Texts("de"), russian);
    EXPECT_EQ(Texts(""), russian);
}

TEST(TrayPages, AddressesCarryTheLanguageCode) {
    // The expected addresses start from the build settings, so the cases hold whichever sites the
    // build names.
    const std::string site(build::publicSiteBase), account(build::accountSiteBase);
    const struct {
        Item item;
        std::string_view code;
        std::string address;
    } cases[] = {
        {Item::website, "ru", site + "/ru/"},
        {Item::website, "en", site + "/en/"},
        {Item::account, "ua", account + "/ua/auth/login"},
        {Item::account, "en", account + "/en/auth/login"},
        {Item::close, "ru", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(traymenu::PageAddress(c.item, c.code), c.address)
            << static_cast<int>(c.item) << " " << c.code;
    }
}

// Reads width bytes with the lowest first, as ICO files store numbers. It starts at the last byte
// and shifts: 0x20 0x00 with width 2 gives 0x0020, which is 32. The caller must have checked that
// at + width lies within bytes, and width may be at most 4.
std::uint32_t Little(std::span<const unsigned char> bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[at + i];
    }
    return value;
}

// PNG stores its numbers with the highest byte first: 00 00 01 00 is 256. The caller must make
// sure that four bytes follow at.
std::uint32_t Big(std::span<const unsigned char> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 |
           bytes[at + 3];
}

// Walks the icon as a reader of the ICO format would: a 6-byte header, one 16-byte directory entry
// per image, then the images. The size checks are ASSERTs because the reads after them would
// otherwise leave the data.
TEST(TrayIcon, FivePngImagesOf32Bits) {
    const auto ico = traymenu::TrayIcon();
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(Little(ico, 0, 2), 0u);
    EXPECT_EQ(Little(ico, 2, 2), 1u);  // an icon, not a cursor
    ASSERT_EQ(Little(ico, 4, 2), 5u);
    const unsigned sizes[] = {16, 32, 48, 64, 256};
    // With five entries the directory ends at byte 86, the earliest place an image may start.
    // After each image, end moves to the byte behind it.
    std::size_t end = 6 + 5 * 16;  // images follow the directory without overlapping
    for (int i = 0; i < 5; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const unsigned size = sizes[i];
        SCOPED_TRACE(size);
        // One byte can't hold 256, so the format writes that size as 0.
        EXPECT_EQ(ico[entry], size == 256 ? 0 : size);
        EXPECT_EQ(ico[entry + 1], size == 256 ? 0 : size);
        EXPECT_EQ(Little(ico, entry + 4, 2), 1u);   // planes
        EXPECT_EQ(Little(ico, entry + 6, 2), 32u);  // bits per pixel
        const std::size_t length = Little(ico, entry + 8, 4);
        const std::size_t offset = Little(ico, entry + 12, 4);
        ASSERT_GE(offset, end);
        ASSERT_LE(offset + length, ico.size());
        end = offset + length;
        const auto png = ico.subspan(offset, length);
        // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 for its length, 4 for its
        // type, 13 of data and 4 of checksum. The reads below stay within them.
        ASSERT_GT(png.size(), 33u);
        const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        EXPECT_TRUE(std::equal(signature, signature + 8, png.begin()));
        // The chunk type follows the signature and the 4-byte chunk length, so it starts at 8 + 4
        // = 12. Width, height, bit depth and colour type come right after it.
        EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
        EXPECT_EQ(Big(png, 16), size);
        EXPECT_EQ(Big(png, 20), size);
        EXPECT_EQ(png[24], 8);  // bits per channel
        EXPECT_EQ(png[25], 6);  // RGBA
    }
    // The last image has to reach the end of the data, so no stray bytes may follow it.
    EXPECT_EQ(end, ico.size());
}

// A tray and browser that only record; opening a page can be held up to
// keep the click loop busy.
class FakeSystem {
  public:
    // The callbacks capture this object's address, so a FakeSystem must be declared before the
    // menu that uses it and outlive it. The code is copied into its callback.
    traymenu::MenuSystem Menu(std::string code) {
        return {
            .setIcon =
                [this](std::span<const unsigned char> ico) {
                    std::lock_guard lock(mutex_);
                    icon.assign(ico.begin(), ico.end());
                    return Status();
                },
            .setTooltip =
                [this](std::string_view text) {
                    std::lock_guard lock(mutex_);
                    tooltip = text;
                    return Status();
                },
            .addItem =
                [this](std::string_view title, std::string_view tip) {
                    std::lock_guard lock(mutex_);
                    items.emplace_back(title);
                    items.emplace_back(tip);
                    return Status();
                },
            .quit =
                [this] {
                    std::lock_guard lock(mutex_);
                    ++quits;
                },
            .openPage =
                [this](std::string_view address) {
                    std::unique_lock lock(mutex_);
                    // The address is recorded and announced before the wait, so WaitForOpened can
                    // return while this call is still held up.
                    opened.emplace_back(address);
                    changed_.notify_all();
                    // The wait gives up the mutex, so the test can call Opened or HoldPages while
                    // the click loop is stuck here.
                    changed_.wait(lock, [this] { return !holdPages_; });
                    return failPages ? Status::Error("no browser here") : Status();
                },
            .languageCode = [code] { return code; },
        };
    }

    void HoldPages(bool hold) {
        std::lock_guard lock(mutex_);
        holdPages_ = hold;
        changed_.notify_all();
    }
    // Returns false if fewer than count pages were opened within five seconds, so a stuck menu
    // fails the test instead of hanging it. Pages opened earlier count too.
    bool WaitForOpened(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return opened.size() >= count; });
    }
    std::vector<std::string> Opened() {
        std::lock_guard lock(mutex_);
        return opened;
    }
    int Quits() {
        std::lock_guard lock(mutex_);
        return quits;
    }

    // Written by the menu's threads; read by the test once they are done.
    std::vector<unsigned char> icon;
    std::string tooltip;
    std::vector<std::string> items;
    // Set it before the menu starts, since the test writes it without the lock.
    bool failPages = false;

  private:
    std::mutex mutex_;
    // Serves two waits, for a newly opened page and for the end of a hold. That is why each change
    // notifies all waiters and each wait checks its own condition.
    std::condition_variable changed_;
    // Below guarded by mutex_.
    std::vector<std::string> opened;
    int quits = 0;
    bool holdPages_ = false;
};

// Offers the click until the loop takes it (it takes clicks only while it waits).
void ClickOnceTaken(traymenu::Menu& menu, Item item) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!menu.OfferClick(static_cast<int>(item))) {
        // A failed ASSERT returns from this helper only; the calling test goes on and meets its
        // own checks.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the click loop never waited";
        std::this_thread::sleep_for(1ms);
    }
}

TEST(TrayMenu, ReadyShowsIconTooltipAndItemsInTheLanguage) {
    FakeSystem system;
    traymenu::Menu menu(system.Menu("ua"));
    EXPECT_FALSE(menu.OfferClick(0)) << "a click before the loop runs is dropped";
    menu.onReady();
    ClickOnceTaken(menu, Item::account);
    // The checks below read icon, tooltip and items without the lock, so they come only after the
    // click loop has got as far as opening a page.
    ASSERT_TRUE(system.WaitForOpened(1));

    const auto ico = traymenu::TrayIcon();
    EXPECT_EQ(system.icon, std::vector<unsigned char>(ico.begin(), ico.end()));
    EXPECT_EQ(system.tooltip, "Kelvarn");
    EXPECT_EQ(system.items, Texts("ua"));
    EXPECT_THAT(system.Opened(),
                testing::ElementsAre(std::string(build::accountSiteBase) + "/ua/auth/login"));
}

TEST(TrayMenu, ClickWhileBusyIsDroppedAndALaterOneOpensAgain) {
    FakeSystem system;
    traymenu::Menu menu(system.Menu("ru"));
    menu.onReady();
    // The hold has to be in place before the click. Otherwise the page could open and the loop be
    // waiting again by the time the next clicks are offered.
    system.HoldPages(true);
    ClickOnceTaken(menu, Item::website);
    ASSERT_TRUE(system.WaitForOpened(1));
    // OfferClick has to return false at once while the loop is inside openPage.
    EXPECT_FALSE(menu.OfferClick(static_cast<int>(Item::account)));
    EXPECT_FALSE(menu.OfferClick(static_cast<int>(Item::close)));
    system.HoldPages(false);

    ClickOnceTaken(menu, Item::website);
    ASSERT_TRUE(system.WaitForOpened(2));
    const std::string site = std::string(build::publicSiteBase) + "/ru/";
    // Exactly two website pages and no quit show that the refused clicks were lost, not queued for
    // later.
    EXPECT_THAT(system.Opened(), testing::ElementsAre(site, site));
    EXPECT_EQ(system.Quits(), 0);
}

TEST(TrayMenu, AFailedOpenLeavesTheLoopRunning) {
    FakeSystem system;
    system.failPages = true;
    traymenu::Menu menu(system.Menu("en"));
    menu.onReady();
    ClickOnceTaken(menu, Item::website);
    // The loop has to be waiting again to take this click, so taking it shows that the failed
    // first page didn't end the loop.
    ClickOnceTaken(menu, Item::account);
    ASSERT_TRUE(system.WaitForOpened(2));
    EXPECT_THAT(system.Opened(),
                testing::ElementsAre(std::string(build::publicSiteBase) + "/en/",
                                     std::string(build::accountSiteBase) + "/en/auth/login"));
}

TEST(TrayMenu, CloseAsksTheTrayToEndOnceOnly) {
    FakeSystem system;
    traymenu::Menu menu(system.Menu("ru"));
    menu.onReady();
    ClickOnceTaken(menu, Item::close);
    ClickOnceTaken(menu, Item::close);
    // Taken again means the first one was handled.
    ClickOnceTaken(menu, Item::website);
    ASSERT_TRUE(system.WaitForOpened(1));
    // This is the third request to end, after two clicks on close, and together they may reach the
    // tray just once.
    menu.RequestQuit();
    EXPECT_EQ(system.Quits(), 1);
}

TEST(TrayMenuDeathTest, ExitEndsTheTrayAndTheProcessWithZero) {
    // The threadsafe style runs the test binary anew for the child, so the child doesn't inherit a
    // fork of a process in which earlier tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeSystem system;
    auto fake = system.Menu("ru");
    // The exit happens in a child process, whose counters the test can't read. The replaced quit
    // therefore writes to stderr, and the anchored pattern below accepts that one line and nothing
    // else.
    fake.quit = [] { platform::WriteStderr("tray asked to end\n"); };
    EXPECT_EXIT(
        {
            traymenu::Menu menu(fake);
            menu.RequestQuit();
            menu.onExit();
        },
        testing::ExitedWithCode(0), "^tray asked to end\n$");
}

// The platform's page opener, with a stand-in for the browser: on Linux an
// xdg-open of the test's own on PATH, on Windows a command file that "start"
// runs as it would hand an address to the browser.
class PageOpener : public testing::Test {
  protected:
    void SetUp() override {
        windows_ = platform::ExecutableSuffix() == ".exe";
        savedPath_ = platform::Environment("PATH");
        if (!windows_) {
            testing_support::WriteFile(scratch_.path() / "xdg-open",
                                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
            std::filesystem::permissions(scratch_.path() / "xdg-open",
                                         std::filesystem::perms::owner_all);
            // PATH holds the scratch folder alone, so a real xdg-open can't be found and no
            // browser starts. The script still works, as it names its shell by full path and
            // printf is built into the usual shells.
            platform::SetEnvironment("PATH", platform::Utf8(scratch_.path()));
        }
    }
    // Runs before scratch_ is destroyed, so PATH no longer names the folder when that is removed.
    void TearDown() override { platform::SetEnvironment("PATH", savedPath_); }

    // The line the stand-in wrote once it ran; empty when it never did.
    std::string WaitForStandIn(const std::filesystem::path& file) {
        std::string written;
        for (int i = 0; i < 500; ++i) {
            written = testing_support::ReadFile(file);
            if (!written.empty() && written.back() == '\n') {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return written;
    }

    testing_support::TempFolder scratch_;
    bool windows_ = false;
    std::string savedPath_;
};

TEST_F(PageOpener, HandsTheAddressToTheOpener) {
    if (windows_) {
        const auto script = scratch_.path() / "opened.cmd";
        // In a command file %~dp0 is the folder of the script itself, so the result lands in the
        // scratch folder whatever the current folder is.
        testing_support::WriteFile(script, "@echo started> \"%~dp0opened.txt\"\r\n");
        ASSERT_TRUE(platform::OpenPage(platform::Utf8(script)));
        EXPECT_THAT(WaitForStandIn(scratch_.path() / "opened.txt"), testing::StartsWith("started"));
    } else {
        // A shell would cut an unquoted address at the "&". The exact comparison below shows that
        // it arrives whole and as one argument.
        const std::string address = std::string(build::publicSiteBase) + "/ru/?a=1&b=2";
        ASSERT_TRUE(platform::OpenPage(address));
        EXPECT_EQ(WaitForStandIn(scratch_.path() / "xdg-open.args"), address + "\n");
    }
}

TEST_F(PageOpener, AFailureIsAnErrorText) {
    if (windows_) {
        // Inside the quotes the interpreter would still expand %...% and end at a quote.
        for (const std::string address :
             {"https://x.example/%PATH%/", "https://x.example/\" & calc"}) {
            const Status opened = platform::OpenPage(address);
            EXPECT_FALSE(opened) << address;
            EXPECT_THAT(opened.error(), testing::HasSubstr("cmd")) << address;
        }
    } else {
        std::filesystem::remove(scratch_.path() / "xdg-open");
        const Status opened = platform::OpenPage("https://x.example/");
        EXPECT_FALSE(opened);
        EXPECT_THAT(opened.error(), testing::HasSubstr("xdg-open"));
    }
}

// The platform's own tray. Under Wine it needs a display (tests/wine/tray.sh
// runs this under a virtual one); elsewhere it runs as it is.
TEST(PlatformTray, ShowsTheIconAndRemovesItWhenAskedToEnd) {
    if (!platform::Environment("WINEPREFIX").empty() && platform::Environment("DISPLAY").empty()) {
        GTEST_SKIP() << "Wine without a display has no notification area";
    }
    // The three start as errors and garbage starts as a success, each the opposite of what is
    // expected. If onReady never ran, the checks at the end would fail rather than pass by
    // default.
    Status icon = Status::Error("not set"), tooltip = icon, items = icon;
    Status garbage;
    int exits = 0;
    // RunTray returns only once the tray has ended, so it gets a thread of its own.
    std::thread tray([&] {
        const Status ran = platform::RunTray({
            .onReady =
                [&] {
                    // Read as an ICO header this is type 2, a cursor, announcing one image with no
                    // directory entry behind it.
                    const unsigned char notIco[] = {0, 0, 2, 0, 1, 0};
                    garbage = platform::SetTrayIcon(notIco);
                    icon = platform::SetTrayIcon(traymenu::TrayIcon());
                    tooltip = platform::SetTrayTooltip("Kelvarn");
                    items = platform::AddTrayItem("Сайт", "Открыть сайт Kelvarn");
                    platform::QuitTray();
                    // The second request must do no harm: onExit still has to run just once, as
                    // the count at the end checks.
                    platform::QuitTray();
                },
            .onClick = [](int) {},
            .onExit = [&] { ++exits; },
        });
        EXPECT_TRUE(ran) << "icon not removed: " << ran.error();
    });
    // The join also makes it sound to read the results and exits without a lock, since the tray's
    // thread wrote them.
    tray.join();
    EXPECT_TRUE(icon) << icon.error();
    EXPECT_TRUE(tooltip) << tooltip.error();
    EXPECT_TRUE(items) << items.error();
    EXPECT_FALSE(garbage) << "data that is no icon was taken";
    EXPECT_EQ(exits, 1);
}

// The test above calls the setters inside onReady; here they come from the test's thread while the
// tray runs on another.
TEST(PlatformTray, SettersOfAnotherThreadReachTheTray) {
    if (!platform::Environment("WINEPREFIX").empty() && platform::Environment("DISPLAY").empty()) {
        GTEST_SKIP() << "Wine without a display has no notification area";
    }
    std::mutex mutex;
    std::condition_variable ready;
    bool isReady = false;
    std::thread tray([&] {
        const Status ran = platform::RunTray({
            .onReady =
                [&] {
                    std::lock_guard lock(mutex);
                    isReady = true;
                    ready.notify_all();
                },
            .onClick = [](int) {},
            .onExit = [] {},
        });
        EXPECT_TRUE(ran) << ran.error();
    });
    {
        std::unique_lock lock(mutex);
        // The predicate covers the case that onReady ran before this wait began, when the
        // notification would have been missed.
        ASSERT_TRUE(ready.wait_for(lock, 10s, [&] { return isReady; }));
    }
    const Status icon = platform::SetTrayIcon(traymenu::TrayIcon());
    const Status tooltip = platform::SetTrayTooltip("Kelvarn");
    // RunTray doesn't return until the tray is asked to end, so this must come before the join.
    platform::QuitTray();
    tray.join();
    EXPECT_TRUE(icon) << icon.error();
    EXPECT_TRUE(tooltip) << tooltip.error();
}

}  // namespace

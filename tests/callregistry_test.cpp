// The "web-launcher" URL scheme: on Windows the registry values read back
// byte for byte; on Linux the desktop entry and mimeapps.list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "callregistry/callregistry.h"
#include "platform/paths.h"
#include "platform/user_registry.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

// ---- Windows: the registry ------------------------------------------------

const char kSchemeKey[] = "SOFTWARE\\Classes\\web-launcher";
// Other programs keep their values in this key too, so the tests delete single values from it and
// never the key.
const char kMuiCache[] =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\Shell\\MuiCache";

// u8string gives char8_t text in C++20, which doesn't convert to std::string, hence the copy by
// iterators. The path does the conversion from UTF-16.
std::string Utf8(std::u16string_view text) {
    const auto u8 = fs::path(text).u8string();
    return std::string(u8.begin(), u8.end());
}

// REG_SZ data as stored: UTF-16LE with its terminating zero.
std::string RegSz(std::u16string_view text) {
    // The low byte of each unit goes first: u"И" (0x0418) becomes 18 04. An empty text gives just
    // the two zero bytes.
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    // The count constructor is needed because a literal "\0\0" would be appended as an empty
    // string.
    return bytes + std::string(2, '\0');
}

// Works on the real registry of the user who runs the tests, so an existing registration of the
// scheme is gone afterwards. Each test starts without the scheme's key and leaves none behind.
class SchemeRegistry : public testing::Test {
  protected:
    void SetUp() override {
        if (!platform::HasUserRegistry()) {
            GTEST_SKIP() << "no registry on this system";
        }
        // The key may not exist, so the result is ignored.
        [[maybe_unused]] Status gone = platform::DeleteUserRegistryKey(kSchemeKey);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp skipped the test, so the condition is repeated
        // here.
        if (!platform::HasUserRegistry()) {
            return;
        }
        [[maybe_unused]] Status gone = platform::DeleteUserRegistryKey(kSchemeKey);
        for (const auto& name : friendlyNames_) {
            gone = platform::DeleteUserRegistryValue(kMuiCache, name);
        }
    }

    // Expects REG_SZ `data` in the value, and remembers friendly names to remove.
    void ExpectValue(const std::string& key, const std::string& name, std::u16string_view data) {
        // Noted before the assertions, so that TearDown tries to remove the name even if the check
        // fails.
        if (key == kMuiCache) {
            friendlyNames_.push_back(name);
        }
        const auto value = platform::ReadUserRegistryValue(key, name);
        // ASSERT_TRUE leaves only this function; ExpectRegisteredFor goes on and checks its
        // remaining values too.
        ASSERT_TRUE(value) << key << " \"" << name << "\": " << value.error();
        EXPECT_EQ(value->type, 1u) << key << " \"" << name << "\" is not REG_SZ";
        EXPECT_EQ(value->bytes, RegSz(data)) << key << " \"" << name << "\"";
    }

    // Checks the five values of one registration. The empty "URL Protocol" value is what makes
    // Windows treat the key as a URL scheme, and "%1" is where the shell puts the address called.
    void ExpectRegisteredFor(std::u16string_view executable) {
        const std::u16string path(executable);
        ExpectValue(kSchemeKey, "", u"Kelvarn");
        ExpectValue(kSchemeKey, "URL Protocol", u"");
        // The quotes enclose the icon index as well: "C:\A\L.exe,1".
        ExpectValue(std::string(kSchemeKey) + "\\DefaultIcon", "", u"\"" + path + u",1\"");
        ExpectValue(std::string(kSchemeKey) + "\\shell\\open\\command", "",
                    u"\"" + path + u"\" \"%1\"");
        ExpectValue(kMuiCache, Utf8(path) + ".FriendlyAppName", u"Kelvarn");
    }

    // Filled by ExpectValue and emptied from the registry by TearDown; a friendly name that no
    // test checks is not removed.
    std::vector<std::string> friendlyNames_;
};

// The spaces test the quoting of the command, and the Cyrillic letters show that the path reaches
// the registry as UTF-16 unharmed. Register returns its failures, so an empty result is success.
TEST_F(SchemeRegistry, FiveValuesForAPathWithSpaces) {
    const std::u16string_view executable = u"C:\\Program Files\\Kelvarn Игры\\Launcher.exe";
    EXPECT_TRUE(callregistry::Register(fs::path(executable)).empty());
    ExpectRegisteredFor(executable);
}

TEST_F(SchemeRegistry, ANewPlaceIsRegisteredAndTheOldFriendlyNameStays) {
    const std::u16string_view before = u"C:\\Old Place\\Launcher.exe";
    const std::u16string_view after = u"D:\\New Place\\Launcher.exe";
    EXPECT_TRUE(callregistry::Register(fs::path(before)).empty());
    EXPECT_TRUE(callregistry::Register(fs::path(after)).empty());
    ExpectRegisteredFor(after);
    // The value's name contains the path, so the second registration adds a value instead of
    // replacing the first. This check also puts the old name on the list for TearDown.
    ExpectValue(kMuiCache, Utf8(before) + ".FriendlyAppName", u"Kelvarn");
}

TEST_F(SchemeRegistry, AddCallRegistersTheRunningExecutable) {
    callregistry::AddCall();
    ExpectRegisteredFor(platform::ExecutablePath().u16string());
}

// ---- Linux: desktop entry and mimeapps.list -------------------------------

class SchemeDesktopEntry : public testing::Test {
  protected:
    // Points the configuration folder into the temporary one, so that Register doesn't change the
    // mimeapps.list of the user running the tests.
    void SetUp() override {
        if (platform::HasUserRegistry()) {
            GTEST_SKIP() << "this system keeps URL schemes in its registry";
        }
        savedConfigHome_ = platform::Environment("XDG_CONFIG_HOME");
        platform::SetEnvironment("XDG_CONFIG_HOME", platform::Utf8(configHome()));
    }
    void TearDown() override {
        // When SetUp skipped, nothing was saved, and restoring would overwrite the variable with
        // an empty text.
        if (!platform::HasUserRegistry()) {
            platform::SetEnvironment("XDG_CONFIG_HOME", savedConfigHome_);
        }
    }

    fs::path dataHome() const { return data_.root() / "xdg-data"; }
    fs::path configHome() const { return data_.root() / "xdg-config"; }
    fs::path entry() const { return dataHome() / "applications" / "web-launcher.desktop"; }
    fs::path mimeapps() const { return configHome() / "mimeapps.list"; }

    // `exec` has to be quoted and escaped already. "%u" is the desktop entry code for a single URL
    // and stays outside the quotes.
    static std::string Entry(const std::string& exec) {
        return "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Kelvarn\n"
               "Exec=" +
               exec +
               " %u\n"
               "MimeType=x-scheme-handler/web-launcher;\n"
               "NoDisplay=true\n"
               "Terminal=false\n";
    }

    testing_support::TempDataFolder data_;
    std::string savedConfigHome_;
};

// The whole list when no other associations exist, with the section header written by Register
// itself.
const char kOnlyOurs[] =
    "[Default Applications]\nx-scheme-handler/web-launcher=web-launcher.desktop\n";

// Neither file exists beforehand, so this also covers creating them and their folders.
TEST_F(SchemeDesktopEntry, EntryAndDefaultHandlerForAPathWithSpaces) {
    EXPECT_TRUE(callregistry::Register("/opt/Kelvarn Games/launcher").empty());
    EXPECT_EQ(ReadFile(entry()), Entry("\"/opt/Kelvarn Games/launcher\""));
    EXPECT_EQ(ReadFile(mimeapps()), kOnlyOurs);
}

TEST_F(SchemeDesktopEntry, ExecQuotesAndEscapesThePath) {
    // In the third path the backslash of "g\h" becomes two by quoting and four by the file format,
    // while the quote in "a"b" gets one backslash that is then doubled. In the last path a real
    // newline becomes the two characters "\n", whose backslash is not doubled.
    const struct {
        std::string path, exec;
    } cases[] = {
        {"/usr/bin/launcher", R"("/usr/bin/launcher")"},
        {"/home/u/Игры/launcher", R"("/home/u/Игры/launcher")"},
        // quoting escapes " ` $ \ with a backslash; the file format then doubles
        // every backslash, and a literal % is %%
        {R"(/a"b/c`d/e$f/g\h)", R"("/a\\"b/c\\`d/e\\$f/g\\\\h")"},
        {"/tmp/100%/launcher", R"("/tmp/100%%/launcher")"},
        {"/tmp/two\nlines", R"("/tmp/two\nlines")"},
    };
    // All cases write the same entry, so a shorter one after a longer one also shows that the old
    // text is replaced whole.
    for (const auto& c : cases) {
        EXPECT_TRUE(callregistry::Register(c.path).empty()) << c.path;
        EXPECT_EQ(ReadFile(entry()), Entry(c.exec)) << c.path;
    }
}

TEST_F(SchemeDesktopEntry, MimeappsKeepsEverythingButTheOldHandler) {
    // The form Register writes, without spaces around "=". In the first case it takes the place of
    // "old.desktop", the "older.desktop" line goes, and the handler under Added Associations and
    // the CRLF line stay as they were.
    const std::string line = "x-scheme-handler/web-launcher=web-launcher.desktop\n";
    const struct {
        const char* what;
        std::string before, after;
    } cases[] = {
        {"old handlers in the default section give way to one line where the first stood",
         "# mine\n[Added Associations]\nx-scheme-handler/web-launcher=other.desktop;\n\n"
         "[Default Applications]\ntext/html=browser.desktop\n"
         "x-scheme-handler/web-launcher = old.desktop\nimage/png=viewer.desktop\r\n"
         "x-scheme-handler/web-launcher=older.desktop\n[Removed Associations]\na/b=c.desktop\n",
         "# mine\n[Added Associations]\nx-scheme-handler/web-launcher=other.desktop;\n\n"
         "[Default Applications]\ntext/html=browser.desktop\n" +
             line + "image/png=viewer.desktop\r\n[Removed Associations]\na/b=c.desktop\n"},
        {"a default section without the handler gets it at its end",
         "[Default Applications]\ntext/html=browser.desktop\n\n[Added Associations]\na/b=c\n",
         "[Default Applications]\ntext/html=browser.desktop\n\n" + line +
             "[Added Associations]\na/b=c\n"},
        {"a list without the section gets it appended, after a missing newline",
         "[Added Associations]\ntext/plain=editor.desktop",
         "[Added Associations]\ntext/plain=editor.desktop\n[Default Applications]\n" + line},
        {"an empty list", "", kOnlyOurs},
        {"the same handler again changes nothing", kOnlyOurs, kOnlyOurs},
    };
    for (const auto& c : cases) {
        // Sets the list anew for each case, so no case depends on the result of the one before.
        WriteFile(mimeapps(), c.before);
        EXPECT_TRUE(callregistry::Register("/opt/launcher").empty()) << c.what;
        EXPECT_EQ(ReadFile(mimeapps()), c.after) << c.what;
    }
}

TEST_F(SchemeDesktopEntry, ANewPlaceRewritesTheEntry) {
    EXPECT_TRUE(callregistry::Register("/old/launcher").empty());
    EXPECT_TRUE(callregistry::Register("/new/launcher").empty());
    EXPECT_EQ(ReadFile(entry()), Entry("\"/new/launcher\""));
    // The handler line names the entry's file and not the launcher's path, so a move leaves the
    // list as it was.
    EXPECT_EQ(ReadFile(mimeapps()), kOnlyOurs);
    // Nothing is left behind beside the files written.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), {}), 1);
    // The count would be 2 if a temporary file stayed beside the list.
    EXPECT_EQ(std::distance(fs::directory_iterator(configHome()), {}), 1);
}

// An empty variable and a relative path both count as unset, so the defaults ".local/share" and
// ".config" below HOME apply.
TEST_F(SchemeDesktopEntry, WithoutXdgVariablesTheHomeFolderIsUsed) {
    platform::SetEnvironment("XDG_DATA_HOME", "");
    platform::SetEnvironment("XDG_CONFIG_HOME", "relative/is/ignored");
    EXPECT_TRUE(callregistry::Register("/opt/launcher").empty());
    const fs::path home = platform::PathFromUtf8(platform::Environment("HOME"));
    EXPECT_EQ(ReadFile(home / ".local/share/applications/web-launcher.desktop"),
              Entry("\"/opt/launcher\""));
    EXPECT_EQ(ReadFile(home / ".config/mimeapps.list"), kOnlyOurs);
}

TEST_F(SchemeDesktopEntry, AnEntryThatCantBeWrittenSkipsTheDefault) {
    // A plain file in the folder's place makes it impossible to create the entry below it.
    WriteFile(dataHome() / "applications", "a file where the folder should be");
    const auto failures = callregistry::Register("/opt/launcher");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("applications"), std::string::npos) << failures[0];
    // The list must not name an entry that was never written, so Register has to stop before
    // touching it.
    EXPECT_FALSE(fs::exists(mimeapps()));
}

TEST_F(SchemeDesktopEntry, AListThatIsNoFileIsOneFailureAndKeepsTheEntry) {
    // A folder under the list's own name can't be read or replaced as a file. The entry is written
    // before the list, so it survives this failure.
    fs::create_directories(mimeapps());
    const auto failures = callregistry::Register("/opt/launcher");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("mimeapps.list"), std::string::npos) << failures[0];
    EXPECT_EQ(ReadFile(entry()), Entry("\"/opt/launcher\""));
    EXPECT_TRUE(fs::is_directory(mimeapps()));
}

// Replacing the list by renaming a new file over its name would turn the link into a plain file
// and leave the target unchanged; the checks rule out both.
TEST_F(SchemeDesktopEntry, ALinkedListIsChangedWhereItLives) {
    const fs::path target = data_.root() / "dotfiles" / "mimeapps.list";
    WriteFile(target, "[Added Associations]\na/b=c\n");
    fs::create_directories(configHome());
    fs::create_symlink(target, mimeapps());
    EXPECT_TRUE(callregistry::Register("/opt/launcher").empty());
    EXPECT_TRUE(fs::is_symlink(mimeapps()));
    // The old text already ends in a newline, so the section follows directly, with no line added
    // between.
    EXPECT_EQ(ReadFile(target), std::string("[Added Associations]\na/b=c\n") + kOnlyOurs);
}

TEST_F(SchemeDesktopEntry, AddCallRegistersTheRunningExecutable) {
    callregistry::AddCall();
    // Only adds the quotes, so it holds as long as the test program's own path has no character
    // that Exec must escape, such as "$", "%" or a backslash.
    std::string quoted = platform::Utf8(platform::ExecutablePath());
    quoted.insert(quoted.begin(), '"');
    quoted += '"';
    EXPECT_EQ(ReadFile(entry()), Entry(quoted));
}

}  // namespace

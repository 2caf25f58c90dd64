// The scheme's registry values, all REG_SZ, in keys created where missing
// (non-volatile, default security) and opened to set values only. Keys stay
// open until the end and are closed the last opened first.
#include <windows.h>

#include <utility>

#include "platform/text_win32.h"
#include "platform/url_scheme.h"

namespace platform {
namespace {

struct RegistryValue {
    std::wstring name;  // empty: the key's default value
    std::wstring data;
};

struct RegistryStep {
    std::wstring key;  // under HKEY_CURRENT_USER
    std::vector<RegistryValue> values;
};

class OpenKeys {
  public:
    OpenKeys() = default;
    OpenKeys(const OpenKeys&) = delete;
    OpenKeys& operator=(const OpenKeys&) = delete;
    ~OpenKeys() {
        for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) {
            RegCloseKey(*key);
        }
    }
    void Add(HKEY key) { keys_.push_back(key); }

  private:
    std::vector<HKEY> keys_;
};

LSTATUS SetString(HKEY key, const RegistryValue& value) {
    // The byte count includes the terminating zero.
    return RegSetValueExW(key, value.name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.data.c_str()),
                          static_cast<DWORD>((value.data.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

std::vector<std::string> RegisterUrlScheme(const UrlSchemeHandler& handler) {
    const std::wstring scheme = L"SOFTWARE\\Classes\\" + Widen(handler.scheme);
    const std::wstring name = Widen(handler.name);
    const std::wstring& executable = handler.executable.native();
    const RegistryStep steps[] = {
        {scheme, {{L"", name}, {L"URL Protocol", L""}}},
        // The icon index sits inside the quotes.
        {scheme + L"\\DefaultIcon", {{L"", L"\"" + executable + L",1\""}}},
        {scheme + L"\\shell\\open\\command", {{L"", L"\"" + executable + L"\" \"%1\""}}},
        {L"Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\Shell\\MuiCache",
         {{executable + L".FriendlyAppName", name}}},
    };

    std::vector<std::string> failures;
    OpenKeys keys;
    for (const RegistryStep& step : steps) {
        HKEY key = nullptr;
        const LSTATUS created =
            RegCreateKeyExW(HKEY_CURRENT_USER, step.key.c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (created != ERROR_SUCCESS) {
            failures.push_back(SystemErrorText(static_cast<DWORD>(created)));
            break;
        }
        keys.Add(key);
        for (const RegistryValue& value : step.values) {
            if (const LSTATUS set = SetString(key, value); set != ERROR_SUCCESS) {
                failures.push_back(SystemErrorText(static_cast<DWORD>(set)));
            }
        }
    }
    return failures;
}

}  // namespace platform

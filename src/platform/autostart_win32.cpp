// The autostart entry on Windows: the shortcut "Launcher.lnk" in the user's
// Startup folder, written through the shell's scriptable shortcut object
// ("WScript.Shell", late bound through IDispatch).
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <oleauto.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/autostart.h"
#include "platform/paths.h"
#include "platform/text_win32.h"

namespace platform {

namespace {

// COM for the calling thread, as a single-threaded apartment, for one call.
class Apartment {
  public:
    // S_FALSE, for a thread that already has such an apartment, counts as success too and needs
    // its own CoUninitialize. RPC_E_CHANGED_MODE took no reference, so the destructor must not
    // give one back.
    Apartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    // A thread already in another apartment can still use the objects.
    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return result_; }

  private:
    HRESULT result_;
};

// Owns one reference to a COM object and releases it at the end. The constructor takes over the
// caller's reference without adding one.
class Dispatch {
  public:
    Dispatch() = default;
    explicit Dispatch(IDispatch* object) : object_(object) {}
    ~Dispatch() {
        if (object_) {
            object_->Release();
        }
    }
    Dispatch(Dispatch&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;
    IDispatch* get() const { return object_; }
    // For calls that return a new reference through a pointer. Use it only while empty: the old
    // pointer would be overwritten without a release.
    IDispatch** out() { return &object_; }

  private:
    IDispatch* object_ = nullptr;
};

// Owns a VARIANT together with what it holds: VariantClear frees a string and releases an object.
// Copying is deleted because two owners of the same string would free it twice.
class Variant {
  public:
    Variant() { VariantInit(&value_); }
    ~Variant() { VariantClear(&value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    static Variant Text(const std::wstring& text) {
        Variant v;
        v.value_.vt = VT_BSTR;
        v.value_.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return v;
    }
    static Variant Integer(LONG number) {
        Variant v;
        v.value_.vt = VT_I4;
        v.value_.lVal = number;
        return v;
    }
    // Takes the bits as they are and marks the source empty, so that its destructor frees nothing.
    // Passing values into the argument vector depends on this.
    Variant(Variant&& other) noexcept : value_(other.value_) { other.value_.vt = VT_EMPTY; }
    VARIANT* get() { return &value_; }

  private:
    VARIANT value_;
};

// Picks the most specific text there is: the object's own description, then the failure code it
// reported, then the result of the call itself. The strings in `exception` stay the caller's to
// free.
std::string ComErrorText(std::string_view what, HRESULT result,
                         const EXCEPINFO* exception = nullptr) {
    std::string text(what);
    text += ": ";
    if (exception && exception->bstrDescription) {
        text += Narrow(exception->bstrDescription);
    } else if (exception && FAILED(exception->scode)) {
        text += SystemErrorText(static_cast<DWORD>(exception->scode));
    } else {
        text += SystemErrorText(static_cast<DWORD>(result));
    }
    return text;
}

// Calls a method (or sets a property) by name, with the arguments in their
// natural order.
// `outcome`, when given, receives the call's own result code.
Status Invoke(IDispatch* object, const wchar_t* name, WORD flags, std::vector<Variant>& arguments,
              VARIANT* answer, HRESULT* outcome = nullptr) {
    // Late binding: the name is turned into the object's numeric id at each call, so an unknown
    // name fails here, before anything is invoked. `outcome` is left untouched in that case.
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    const std::string what = Narrow(name);
    if (HRESULT found = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        FAILED(found)) {
        return Status::Error(ComErrorText(what, found));
    }
    // IDispatch takes its arguments last first.
    std::vector<VARIANT> reversed;
    // These are shallow copies, so (a, b) is passed as {b, a} while `arguments` still owns the
    // strings. They must not be cleared here, and `arguments` has to outlive the call.
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        reversed.push_back(*it->get());
    }
    // IDispatch wants the new value of a property passed as a named argument with this id.
    DISPID namedPut = DISPID_PROPERTYPUT;
    DISPPARAMS parameters{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    if (flags & DISPATCH_PROPERTYPUT) {
        parameters.rgdispidNamedArgs = &namedPut;
        parameters.cNamedArgs = 1;
    }
    // Zeroed, so that the strings are null if the call doesn't fill them in; SysFreeString accepts
    // null.
    EXCEPINFO exception{};
    UINT wrongArgument = 0;
    const HRESULT result = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &parameters,
                                          answer, &exception, &wrongArgument);
    // An object that raises an exception returns only DISP_E_EXCEPTION; the real reason, such as
    // E_NOTIMPL, is in `scode`. PutProperty needs that reason to recognise an unsupported
    // property.
    if (outcome) {
        *outcome = result == DISP_E_EXCEPTION && exception.scode != 0 ? exception.scode : result;
    }
    Status status;
    if (FAILED(result)) {
        status = Status::Error(
            ComErrorText(what, result, result == DISP_E_EXCEPTION ? &exception : nullptr));
    }
    // The caller of Invoke owns these strings. They are freed only now because the error text
    // above is made from the description.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return status;
}

// What a property that the shell object does not implement means.
enum class Unsupported { isFailure, isDefault };

// Sets one property. With `isDefault` a plain "not implemented" counts as success; every other
// failure is still returned.
Status PutProperty(IDispatch* object, const wchar_t* name, Variant value,
                   Unsupported unsupported = Unsupported::isFailure) {
    std::vector<Variant> arguments;
    arguments.push_back(std::move(value));
    HRESULT outcome = S_OK;
    Status status = Invoke(object, name, DISPATCH_PROPERTYPUT, arguments, nullptr, &outcome);
    // Setting a property to its default that the object can't set leaves it at that default.
    if (!status && outcome == E_NOTIMPL && unsupported == Unsupported::isDefault) {
        return {};
    }
    return status;
}

}  // namespace

Result<std::filesystem::path> AutostartEntryPath() {
    // A defined but empty USERPROFILE is used as it comes (the current folder).
    if (GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0) == 0 &&
        GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return Result<std::filesystem::path>::Error("not dir %USERPROFILE%");
    }
    const std::string folder = Environment("USERPROFILE") +
                               "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup";
    std::error_code ec;
    // The overload with an error code reports a failure through the Result instead of throwing.
    const std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(folder), ec);
    if (ec) {
        return Result<std::filesystem::path>::Error("abs " + folder + ": " + ec.message());
    }
    // Normalising also turns the forward slashes of the joined text into backslashes, so the shell
    // object gets a path in the native form.
    return absolute.lexically_normal() / L"Launcher.lnk";
}

// Creates the shortcut object, sets its properties and saves it. Nothing reaches the disk before
// the final Save, so an error on the way leaves an existing entry as it was.
Status WriteAutostartEntry(const std::filesystem::path& entry,
                           const std::filesystem::path& target) {
    // Declared first so that it is destroyed last: `shell` and `answer` must release their objects
    // before COM is shut down for the thread.
    Apartment apartment;
    if (!apartment.usable()) {
        return Status::Error(ComErrorText("CoInitializeEx", apartment.result()));
    }
    CLSID shellClass{};
    if (HRESULT found = CLSIDFromProgID(L"WScript.Shell", &shellClass); FAILED(found)) {
        return Status::Error(ComErrorText("WScript.Shell", found));
    }
    Dispatch shell;
    if (HRESULT made =
            CoCreateInstance(shellClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                             IID_IDispatch, reinterpret_cast<void**>(shell.out()));
        FAILED(made)) {
        return Status::Error(ComErrorText("WScript.Shell", made));
    }

    std::vector<Variant> arguments;
    arguments.push_back(Variant::Text(entry.native()));
    Variant answer;
    // CreateShortcut opens a shortcut that already exists at this path. That is why the properties
    // below are set even when empty: an old entry's arguments or hotkey would otherwise survive.
    if (Status created =
            Invoke(shell.get(), L"CreateShortcut", DISPATCH_METHOD, arguments, answer.get());
        !created) {
        return created;
    }
    // A successful call doesn't prove the type of the answer, and `pdispVal` is only meaningful
    // for VT_DISPATCH.
    if (answer.get()->vt != VT_DISPATCH || answer.get()->pdispVal == nullptr) {
        return Status::Error("CreateShortcut: no shortcut object");
    }
    // Borrowed: `answer` holds the reference and must stay alive until Save has returned.
    IDispatch* shortcut = answer.get()->pdispVal;

    const std::wstring targetText = target.native();
    struct Property {
        const wchar_t* name;
        std::wstring text;
    };
    // The icon location without an index means the first icon. Some shell
    // implementations insist on the index: say it then, for the same shortcut.
    if (Status set = PutProperty(shortcut, L"IconLocation", Variant::Text(targetText)); !set) {
        // The second try turns C:\a\b.exe into C:\a\b.exe,0. If it fails as well, the error of the
        // first try is the one reported.
        if (Status indexed =
                PutProperty(shortcut, L"IconLocation", Variant::Text(targetText + L",0"));
            !indexed) {
            return set;
        }
    }
    const Property texts[] = {
        {L"TargetPath", targetText},
        {L"Arguments", L""},
        {L"Description", L""},
        {L"Hotkey", L""},
    };
    // Empty text is the default of these properties, so an object that can't set them is accepted.
    // A target that can't be set is an error, as the shortcut would start nothing.
    for (const Property& property : texts) {
        const Unsupported unsupported =
            property.text.empty() ? Unsupported::isDefault : Unsupported::isFailure;
        if (Status set =
                PutProperty(shortcut, property.name, Variant::Text(property.text), unsupported);
            !set) {
            return set;
        }
    }
    // 1: a normal window.
    if (Status set = PutProperty(shortcut, L"WindowStyle", Variant::Integer(1)); !set) {
        return set;
    }
    if (Status set =
            PutProperty(shortcut, L"WorkingDirectory", Variant::Text(L""), Unsupported::isDefault);
        !set) {
        return set;
    }
    std::vector<Variant> none;
    // Save writes the file and its status is the result of the whole function.
    return Invoke(shortcut, L"Save", DISPATCH_METHOD, none, nullptr);
}

Status RemoveAutostartEntry(const std::filesystem::path& entry) {
    if (!DeleteFileW(SystemPath(entry).c_str())) {
        return Status::Error("remove " + Utf8(entry) + ": " + SystemErrorText(GetLastError()));
    }
    return {};
}

}  // namespace platform

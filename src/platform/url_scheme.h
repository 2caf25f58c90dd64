// Registers the handler of a URL scheme for the current user, pointing at an
// executable. Windows: the scheme's keys under HKEY_CURRENT_USER
// "SOFTWARE\Classes" and the executable's friendly name in the shell's
// MuiCache. Linux: a desktop entry "<scheme>.desktop" in the XDG data home's
// "applications", made the scheme's default handler in the XDG config home's
// mimeapps.list. Everything is written anew on every call, whether or not it
// holds the same already.
//
// Thread-safety: no state of its own; two registrations at the same time
// may interleave their writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct UrlSchemeHandler {
    std::string scheme;                // e.g. "web-launcher"
    std::string name;                  // the name the system shows for the handler
    std::filesystem::path executable;  // absolute
};

// The failures' texts, one each, in the order met; empty when everything was
// written. A failure that leaves the later steps pointless (a key or file
// that can't be made) ends the work; a value that can't be set only itself.
std::vector<std::string> RegisterUrlScheme(const UrlSchemeHandler& handler);

}  // namespace platform

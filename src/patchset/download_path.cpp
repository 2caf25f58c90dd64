// Where a manifest row's file goes: one rule for the update and for every
// check of a patch set, refusing whatever could leave the client folder or
// that Windows would take for something else than a plain file of its own.
#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "base/utf8.h"
#include "patchset/patchset.h"

namespace patchset {
namespace {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names Windows opens as devices whatever the folder, also with an extension.
bool IsDeviceName(std::string_view element) {
    std::string_view base = element.substr(0, element.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    std::string lower;
    for (const char c : base) {
        lower += LowerAscii(c);
    }
    static const std::set<std::string, std::less<>> kDevices = {"con", "prn",    "aux",
                                                                "nul", "conin$", "conout$"};
    if (kDevices.contains(lower)) {
        return true;
    }
    if (lower.size() < 4 || (!lower.starts_with("com") && !lower.starts_with("lpt"))) {
        return false;
    }
    const std::string_view number = std::string_view(lower).substr(3);
    // A digit, or the superscripts one to three that Windows counts as digits too.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool UnsafeElement(std::string_view element) {
    return element.back() == '.' || element.back() == ' ' || IsDeviceName(element);
}

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The text with the letter case that Windows ignores in names folded away,
// for the scripts client files are named in: Latin (with Latin-1), Greek and
// Cyrillic. Other bytes stay as they are.
std::string FoldCase(std::string_view text) {
    std::string folded;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            folded += LowerAscii(text[i]);
            ++i;
            continue;
        }
        // Two-byte sequences hold every letter folded here.
        if ((lead & 0xE0) == 0xC0 && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            char32_t code =
                ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            if ((code >= 0xC0 && code <= 0xDE && code != 0xD7) ||
                (code >= 0x391 && code <= 0x3A9 && code != 0x3A2) ||
                (code >= 0x410 && code <= 0x42F)) {
                code += 0x20;
            } else if (code >= 0x400 && code <= 0x40F) {
                code += 0x50;
            }
            AppendUtf8(folded, code);
            i += 2;
            continue;
        }
        folded += text[i];
        ++i;
    }
    return folded;
}

}  // namespace

std::optional<std::string> DownloadPath(std::string_view clientFolder, std::string_view file) {
    // A name that is not UTF-8 has no one form on Windows: its bytes would
    // be replaced, and two such names could become one file.
    if (clientFolder.empty() || file.empty() || !base::IsValidUtf8(file) ||
        file.find('\0') != std::string_view::npos || file.find(':') != std::string_view::npos ||
        file.front() == '/' || file.front() == '\\') {
        return std::nullopt;
    }
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (start <= file.size()) {
        std::size_t end = file.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = file.size();
        }
        const std::string_view element = file.substr(start, end - start);
        if (element == "..") {
            if (elements.empty()) {
                return std::nullopt;
            }
            elements.pop_back();
        } else if (!element.empty() && element != ".") {
            if (UnsafeElement(element)) {
                return std::nullopt;
            }
            elements.push_back(element);
        }
        start = end + 1;
    }
    if (elements.empty()) {
        return std::nullopt;
    }
    // A compressed entry is unpacked to its name without ".gzip", which must
    // name a file of its own too ("a/..gzip" would unpack onto "a/.").
    if (const std::string final = RemoveGzipSuffix(elements.back());
        final != elements.back() &&
        (final.empty() || final == "." || final == ".." || UnsafeElement(final))) {
        return std::nullopt;
    }
    std::string path(clientFolder);
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    for (const std::string_view element : elements) {
        path += '/';
        path += element;
    }
    return path;
}

std::vector<bool> AliasingRows(std::string_view clientFolder, std::size_t count,
                               const FileOfRow& fileOf) {
    // A row's download path and its final path, folded; the second empty
    // when it is the first. None for a row without a download path.
    const auto keysOf = [&](std::size_t row) -> std::optional<std::array<std::string, 2>> {
        const std::optional<std::string> path = DownloadPath(clientFolder, fileOf(row));
        if (!path) {
            return std::nullopt;
        }
        std::array<std::string, 2> keys{FoldCase(*path),
                                        FoldCase(RemoveGzipSuffix(std::string_view(*path)))};
        if (keys[1] == keys[0]) {
            keys[1].clear();
        }
        return keys;
    };
    // Only a digest of each key is kept for all rows (8 bytes a key); the
    // keys whose digests meet another's are then compared in full.
    const std::hash<std::string_view> digestOf;
    std::size_t compressed = 0;
    for (std::size_t row = 0; row < count; ++row) {
        compressed += HasGzipSuffix(fileOf(row)) ? 1 : 0;
    }
    std::vector<std::size_t> digests;
    digests.reserve(count + compressed);
    for (std::size_t row = 0; row < count; ++row) {
        if (const auto rowKeys = keysOf(row)) {
            for (const std::string& key : *rowKeys) {
                if (!key.empty()) {
                    digests.push_back(digestOf(key));
                }
            }
        }
    }
    std::sort(digests.begin(), digests.end());
    std::vector<std::size_t> met;  // digests seen more than once
    for (std::size_t i = 1; i < digests.size(); ++i) {
        if (digests[i] == digests[i - 1] && (met.empty() || met.back() != digests[i])) {
            met.push_back(digests[i]);
        }
    }
    digests = {};

    std::vector<bool> aliasing(count);
    if (met.empty()) {
        return aliasing;
    }
    std::vector<std::pair<std::string, std::uint32_t>> suspects;
    for (std::size_t row = 0; row < count; ++row) {
        if (auto rowKeys = keysOf(row)) {
            for (std::string& key : *rowKeys) {
                if (!key.empty() && std::binary_search(met.begin(), met.end(), digestOf(key))) {
                    suspects.emplace_back(std::move(key), static_cast<std::uint32_t>(row));
                }
            }
        }
    }
    std::sort(suspects.begin(), suspects.end());
    for (std::size_t i = 0; i + 1 < suspects.size(); ++i) {
        if (suspects[i].first == suspects[i + 1].first) {
            aliasing[suspects[i].second] = true;
            aliasing[suspects[i + 1].second] = true;
        }
    }
    return aliasing;
}

std::vector<std::optional<std::string>> DownloadPaths(std::string_view clientFolder,
                                                      const std::vector<Client>& rows) {
    const std::vector<bool> aliasing =
        AliasingRows(clientFolder, rows.size(),
                     [&](std::size_t row) -> std::string_view { return rows[row].File; });
    std::vector<std::optional<std::string>> paths;
    paths.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        paths.push_back(aliasing[i] ? std::nullopt : DownloadPath(clientFolder, rows[i].File));
    }
    return paths;
}

std::uint64_t SizeLimit(std::int64_t rowSize) {
    const std::uint64_t size = rowSize > 0 ? static_cast<std::uint64_t>(rowSize) : 0;
    return size + size / 16 + 64 * 1024;
}

}  // namespace patchset

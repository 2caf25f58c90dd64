// Signed patch sets. A launcher built with patch set keys applies a patch set
// only when its manifest comes with a minisign signature at the manifest
// address followed by ".minisig", made by one of those keys in the prehashed
// form, whose trusted comment holds "sequence=N" (and may hold "expires=T"
// and "set=NAME"): N no lower than the highest sequence applied before (so an
// old signed patch set served again is refused; an equal one is accepted),
// counted per manifest address, and with "set=NAME" per signing key and name
// whatever the address too; T, when given, not yet reached; the manifest's bytes
// the ones signed, and every file fetched for it matching the SHA-256 the
// manifest lists for it. A build without patch set keys applies unsigned
// patch sets as they come. Internal to the download module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "download/manifest.h"
#include "files/files.h"
#include "platform/http_client.h"
#include "signature/signature.h"

namespace download {

// The error replies of a refused patch set.
inline constexpr std::string_view kSignatureRefused = "Подпись списка файлов не прошла проверку";
inline constexpr std::string_view kOlderPatchSet = "Список файлов старее уже применённого";
inline constexpr std::string_view kExpiredPatchSet =
    "Срок действия списка файлов истёк, обновление остановлено";
inline constexpr std::string_view kManifestUnavailable = "Не удалось получить список файлов";
// A signature file longer than this is refused unread.
inline constexpr std::size_t kSignatureLimit = 64 * 1024;

// A fetched manifest, and the sequence of its signature (with where it is
// counted) and the SHA-256 of every file it names when it was signed.
struct CheckedManifest {
    FetchedManifest manifest;
    std::optional<std::int64_t> sequence;
    patchset::FileDigests digests;
    files::SequenceScope scope;
};

// The manifest step of a run: with `keys`, fetches the signature first and
// checks its key, trusted comment and sequence, then fetches the manifest,
// checks its bytes before SQLite opens it and reads every row's SHA-256
// (`digests`, one for every row); without keys, fetches the manifest as it comes.
// On failure the reason is logged and the error is the reply for the pages:
// `kSignatureRefused`, `kOlderPatchSet`, `kExpiredPatchSet`,
// `kManifestUnavailable`, or the
// database's text when launcher.db stays busy.
// A sequence lower than one applied from `list`, or, when the trusted comment
// names a set, lower than one applied of that set, is `kOlderPatchSet`.
// `from`, when given, is where the manifest and its signature are fetched
// instead of `list` (a mirror's copy); the sequence is still `list`'s.
Result<CheckedManifest> fetchCheckedManifest(std::string_view list, const signature::KeySet& keys,
                                             const fetch::Options& options,
                                             std::string_view from = {});

// The update run, trusting `patchSetKeys`: `Start` runs it with the keys the
// launcher was built with; only tests hand it others.
void startWith(std::string message, const signature::KeySet& patchSetKeys);

}  // namespace download

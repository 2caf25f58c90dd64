// The hosts of a run: where the published files come from (the page's
// "storage" first, then the mirrors the manifest lists), and where the
// manifest of a signed patch set comes from when its own address fails.
// Internal to the download module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/signed_patch_set.h"
#include "fetch/hosts.h"
#include "patchset/patchset.h"

namespace download {

using HostAddress = fetch::HostAddress;

// `storage` (already ending in "/") with weight 1, then each mirror that may
// join it, in the manifest's order, a "/" appended where missing. A mirror is
// left out, with a log line saying why, when it is no http(s) address
// (`patchset::MirrorUrlProblem`), when it repeats a host listed before it,
// and when it is plain http beside an https storage: the files' hashes make
// a mirror's bytes safe, but a page served securely is never joined by a
// plain-text host (mixed content).
std::vector<HostAddress> HostsForRun(const std::string& storage,
                                     const std::vector<patchset::Mirror>& mirrors);

// `fetchCheckedManifest` of `list`, and when that gives no manifest and
// `keys` are given, of the copy ("client.db" and its signature) at each
// mirror of the last patch set applied from `list` (https only when `list`
// is https), in their order, until one holds: the signature, expiry and
// sequence rules decide for each copy as for `list` itself, its sequence
// counted as `list`'s. Unsigned patch sets come from their own address only.
// `servedFrom` is set to the address the manifest came from. When no copy
// holds, the error is `list`'s own.
Result<CheckedManifest> fetchManifestOrMirrorCopy(std::string_view list,
                                                  const signature::KeySet& keys,
                                                  const fetch::Options& options,
                                                  std::string& servedFrom);

}  // namespace download

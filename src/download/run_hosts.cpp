// The list of hosts for a run, and which mirrors are left out of it.
#include "download/run_hosts.h"

#include <algorithm>

#include "base/ascii.h"
#include "download/signed_patch_set.h"
#include "download/transfer.h"
#include "files/files.h"
#include "log/log.h"
#include "platform/http_client.h"

namespace download {
namespace {

// Builds the ordered host list of a run, fetches single files through it or from their own link,
// and obtains the manifest with mirrors as a fallback. Both mirror loops append a missing "/" and
// pass over a mirror that has a URL problem or would downgrade an https source to http. The
// manifest fallback takes its mirrors from an earlier applied patch set, since the current
// manifest is what could not be had.
bool IsHttps(std::string_view url) {
    return url.size() >= 8 && base::EqualsIgnoringAsciiCase(url.substr(0, 8), "https://");
}

}  // namespace

std::vector<HostAddress> HostsForRun(const std::string& storage,
                                     const std::vector<patchset::Mirror>& mirrors) {
    std::vector<HostAddress> hosts = {{storage, 1}};
    for (const patchset::Mirror& mirror : mirrors) {
        std::string base = mirror.url.ends_with('/') ? mirror.url : mirror.url + "/";
        std::string refusal;
        if (std::optional<std::string> problem = patchset::MirrorUrlProblem(mirror.url)) {
            refusal = *problem;
        } else if (IsHttps(storage) && !IsHttps(base)) {
            refusal = "mixed content: a plain http mirror for an https storage";
        } else if (std::any_of(hosts.begin(), hosts.end(),
                               [&](const HostAddress& host) { return host.base == base; })) {
            refusal = "listed before";
        }
        if (!refusal.empty()) {
            logging::Linef("mirror %q left out: %s", {mirror.url, refusal});
            continue;
        }
        hosts.push_back({std::move(base), mirror.weight});
    }
    return hosts;
}

fetch::Fetched FetchPublished(const FileInfo& file, fetch::HostChoice* choice, fetch::Sink& sink,
                              const fetch::Options& options) {
    // Without a host choice the file's own Link is used; with one, only the encoded Name is passed
    // on.
    if (choice == nullptr) {
        return fetch::Fetch(file.Link, sink, options);
    }
    return choice->Fetch(platform::EncodeUrlPath(file.Name), sink, options);
}

Result<CheckedManifest> fetchManifestOrMirrorCopy(std::string_view list,
                                                  const signature::KeySet& keys,
                                                  const fetch::Options& options,
                                                  std::string& servedFrom) {
    // Set before the first attempt, so each return of `checked` leaves it naming `list`; only a
    // mirror's success overwrites it.
    servedFrom = std::string(list);
    Result<CheckedManifest> checked = fetchCheckedManifest(list, keys, options);
    if (checked || keys.empty()) {
        return checked;
    }
    const Result<std::vector<files::AppliedMirror>> mirrors = files::AppliedMirrors(list);
    if (!mirrors) {
        logging::Line(mirrors.error());
        return checked;
    }
    for (const files::AppliedMirror& mirror : *mirrors) {
        // Asked before each mirror, so a stop during one attempt does not start the next.
        if (options.stop && options.stop()) {
            return checked;
        }
        std::string base = mirror.Url.ends_with('/') ? mirror.Url : mirror.Url + "/";
        if (patchset::MirrorUrlProblem(mirror.Url) || (IsHttps(list) && !IsHttps(base))) {
            logging::Linef("mirror %q left out for the manifest", {mirror.Url});
            continue;
        }
        const std::string copy = base + std::string(patchset::kManifestName);
        logging::Linef("the manifest from mirror %s", {copy});
        // `list` stays the first argument so the sequence is compared with what was applied from
        // it; `copy` only changes where the bytes come from.
        Result<CheckedManifest> fromMirror = fetchCheckedManifest(list, keys, options, copy);
        if (fromMirror) {
            servedFrom = copy;
            return fromMirror;
        }
    }
    return checked;
}

}  // namespace download

// The keys this build trusts: only those given when it was built.
#include "build_settings.h"
#include "signature/signature.h"

namespace signature {

namespace {

// The configure step admits only well-formed key lines, so a list that fails
// here is a broken build: it trusts nothing rather than part of the list.
KeySet BuiltIn(std::string_view list) {
    Result<KeySet> keys = ParsePublicKeys(list);
    return keys ? *keys : KeySet{};
}

}  // namespace

const KeySet& ReleaseKeys() {
    static const KeySet keys = BuiltIn(build::releasePublicKeys);
    return keys;
}

const KeySet& PatchSetKeys() {
    static const KeySet keys = BuiltIn(build::patchSetPublicKeys);
    return keys;
}

}  // namespace signature

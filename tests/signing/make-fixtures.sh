#!/usr/bin/env bash
# Signs the tests' fixtures with Debian's minisign: three throwaway key pairs
# made anew on every run (they live in this build folder only and no build
# setting ever holds them), a payload signed in every way the tests need, the
# probe program signed as a release, and a small patch set
# (make-patch-set.py) signed as a publisher signs one.
#   make-fixtures.sh OUT VERSION PROBE
set -euo pipefail
out=$1 version=$2 probe=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out.new"
mkdir -p "$out.new"
cd "$out.new"
for key in release other patchset; do
  minisign -G -W -f -p "$key.pub" -s "$key.key" >/dev/null
done

sign() {  # key, output, trusted comment, file, [minisign options]
  minisign -S -s "$1.key" -x "$2" -t "$3" -m "$4" "${@:5}" </dev/null >/dev/null
}
printf 'the signed release payload\n' >payload
sign release valid.minisig "version=$version" payload
sign release legacy.minisig "version=$version" payload -l
sign other other-key.minisig "version=$version" payload
sign release wrong-comment.minisig "version $version" payload
sign release next-version.minisig "version=$((version + 1))" payload
sign release patch-set-pair.minisig "version=$version expires=4102444800" payload
cp "$probe" probe
sign release probe.minisig "version=$version" probe

# The patch set, in patchset/: the manifest signed as sequence 200 (and the
# same bytes as 100, by the other key, with a comment that is no sequence,
# with times of expiry passed, to come and malformed, with a name given twice,
# and as named sets), and the two altered manifests signed as 200.
python3 "$here/make-patch-set.py" patchset
manifest=patchset/site/client.db
sign patchset patchset/valid.minisig "sequence=200" "$manifest"
sign patchset patchset/lower.minisig "sequence=100" "$manifest"
sign other patchset/other-key.minisig "sequence=200" "$manifest"
sign patchset patchset/wrong-comment.minisig "version=200" "$manifest"
sign patchset patchset/expired.minisig "sequence=300 expires=1" "$manifest"
sign patchset patchset/expires-later.minisig "sequence=300 expires=4102444800" "$manifest"
sign patchset patchset/expires-malformed.minisig "sequence=300 expires=soon" "$manifest"
sign patchset patchset/sequence-twice.minisig "sequence=300 sequence=400" "$manifest"
sign patchset patchset/set-200.minisig "sequence=200 set=kelvarn-main" "$manifest"
sign patchset patchset/set-100.minisig "set=kelvarn-main sequence=100" "$manifest"
sign patchset patchset/other-set-100.minisig "sequence=100 set=kelvarn-test" "$manifest"
sign patchset patchset/bad-digest.minisig "sequence=200" patchset/bad-digest.db
sign patchset patchset/no-digests.minisig "sequence=200" patchset/no-digests.db
rm -f release.key other.key patchset.key
cd ..
rm -rf "$out"
mv "$out.new" "$out"

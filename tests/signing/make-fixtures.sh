#!/usr/bin/env bash
# Signs the tests' fixtures with Debian's minisign: two throwaway key pairs
# made anew on every run (they live in this build folder only and no build
# setting ever holds them), a payload signed in every way the tests need, and
# the probe program signed as a release.
#   make-fixtures.sh OUT VERSION PROBE
set -euo pipefail
out=$1 version=$2 probe=$3
rm -rf "$out.new"
mkdir -p "$out.new"
cd "$out.new"
minisign -G -W -f -p release.pub -s release.key >/dev/null
minisign -G -W -f -p other.pub -s other.key >/dev/null

sign() {  # key, output, trusted comment, file, [minisign options]
  minisign -S -s "$1.key" -x "$2" -t "$3" -m "$4" "${@:5}" </dev/null >/dev/null
}
printf 'the signed release payload\n' >payload
sign release valid.minisig "version=$version" payload
sign release legacy.minisig "version=$version" payload -l
sign other other-key.minisig "version=$version" payload
sign release wrong-comment.minisig "version $version" payload
sign release next-version.minisig "version=$((version + 1))" payload
cp "$probe" probe
sign release probe.minisig "version=$version" probe
rm -f release.key other.key
cd ..
rm -rf "$out"
mv "$out.new" "$out"

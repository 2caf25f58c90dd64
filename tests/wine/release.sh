#!/usr/bin/env bash
# scripts/release end to end, with a throwaway release key (with a password)
# and a throwaway self-signed code-signing certificate made here and deleted
# at the end: Authenticode and minisign accept what it wrote, removing the
# Authenticode signature gives back the unsigned build whose digest it
# printed, release.json is the gateway's answer for the signed file, and the
# launcher's own release check (the Windows test build's selfupdate_checker,
# trusting the throwaway key) installs the release under Wine and starts it,
# after which the new launcher finds itself up to date at that gateway.
#
# Usage: tests/wine/release.sh [build folder]   (default: build/windows-release)
# The build folder gives the version the release must exceed and the checker.
# Runs in a Wine prefix of its own (a hard-linked copy of the test run's when
# there is one), ended with everything it started. As root it runs in a
# network namespace of its own, so that port 17580 is free for the started
# launcher whatever else runs on the machine.
set -euo pipefail
if [[ -z ${RELEASE_SH_PRIVATE_NET:-} && $(id -u) -eq 0 ]] && command -v unshare >/dev/null &&
  command -v ip >/dev/null; then
  exec env RELEASE_SH_PRIVATE_NET=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/windows-release}" && pwd)
# The test run's Wine prefix, read before this script points Wine elsewhere.
template=${LAUNCHER_WINE_SCRATCH:-${XDG_CACHE_HOME:-$HOME/.cache}/launcher-wine}/prefix
scratch=$(mktemp -d)
server=
cleanup() {
  WINEPREFIX=$scratch/wine/prefix HOME=$scratch/wine/home wineserver -k 2>/dev/null || true
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "release.sh: FAILED: $*" >&2
  exit 1
}
step() { echo "release.sh: $*"; }

version=$(($(sed -n 's/^launcherVersion:[A-Z]*=//p' "$build/CMakeCache.txt") + 1))
checker=$build/tests/selfupdate_checker.exe
[[ -f $checker ]] || fail "no $checker (build the Windows tests first)"

step "throwaway release key and code-signing certificate"
keys=$scratch/keys
mkdir -p "$keys"
LAUNCHER_RELEASE_KEY_PASSWORD=$(head -c 24 /dev/urandom | base64)
LAUNCHER_CERTIFICATE_PASSWORD=$(head -c 24 /dev/urandom | base64)
export LAUNCHER_RELEASE_KEY_PASSWORD LAUNCHER_CERTIFICATE_PASSWORD
printf '%s\n%s\n' "$LAUNCHER_RELEASE_KEY_PASSWORD" "$LAUNCHER_RELEASE_KEY_PASSWORD" |
  minisign -G -f -p "$keys/release.pub" -s "$keys/release.key" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Throwaway release test signer" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$keys/signer.pem" -out "$keys/signer.crt" \
  2>/dev/null
openssl pkcs12 -export -inkey "$keys/signer.pem" -in "$keys/signer.crt" \
  -passout env:LAUNCHER_CERTIFICATE_PASSWORD -out "$keys/signer.p12"
rm "$keys/signer.pem"
key_line=$(sed -n 2p "$keys/release.pub")

# The gateway: a plain file server whose folder gets the release later.
site=$scratch/site
mkdir -p "$site/api/v1/launcher" "$site/files"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$site" >"$scratch/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$scratch/server.log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || fail "the gateway didn't start: $(cat "$scratch/server.log")"
gateway=http://127.0.0.1:$port
url=$gateway/files/Launcher.exe

step "arguments it refuses before building anything"
# option and argument words, the message expected
refusals=(
  "--key $keys/release.key 0 $url|the version must be a whole number above 0"
  "--key $keys/release.key 9x $url|the version must be a whole number above 0"
  "--key $keys/release.key $version ftp://example/Launcher.exe|is not an http(s) address"
  "$version $url|no release key"
  "--key $keys/release.key $version $url -DlauncherVersion=99|can't be chosen for a release"
  "--key $keys/release.key $version $url releasePublicKeys=x|is not a build setting"
  "--key $keys/release.key --timestamp http://127.0.0.1:9/ $version $url|--timestamp needs --certificate"
  "--key $keys/release.key --certificate $keys/signer.p12 $version $url|LAUNCHER_CERTIFICATE_PASSWORD, which is not set"
)
for refusal in "${refusals[@]}"; do
  read -ra words <<<"${refusal%%|*}"
  status=0
  (cd "$scratch" && env -u LAUNCHER_CERTIFICATE_PASSWORD "$root/scripts/release" "${words[@]}") \
    </dev/null >/dev/null 2>"$scratch/refused.log" || status=$?
  ((status != 0)) || fail "scripts/release ${words[*]} succeeded"
  grep -qF -- "${refusal#*|}" "$scratch/refused.log" ||
    fail "scripts/release ${words[*]}: no \"${refusal#*|}\" in: $(cat "$scratch/refused.log")"
done
[[ -z $(find "$scratch" -maxdepth 1 -name 'release-*') ]] || fail "a refused release left a folder"

step "scripts/release $version $url"
out=$scratch/out
# The release's clean checkout goes below the build folder, at the same depth
# as the tree's own build: with a ccache base folder above both, the test
# build's objects serve the release build too.
TMPDIR=$build "$root/scripts/release" --key "$keys/release.key" --certificate "$keys/signer.p12" --out "$out" \
  "$version" "$url" "-DreleasePublicKeys=$key_line" </dev/null | tee "$scratch/release.log"
unsigned_digest=$(sed -n 's/^sha256 \([0-9a-f]\{64\}\)$/\1/p' "$scratch/release.log")
[[ -n $unsigned_digest ]] || fail "scripts/release printed no digest of the unsigned build"
for file in Launcher.exe Launcher.exe.minisig release.json; do
  [[ -f $out/$file ]] || fail "no $file in the release folder"
done
! grep -rqF -e "$LAUNCHER_RELEASE_KEY_PASSWORD" -e "$LAUNCHER_CERTIFICATE_PASSWORD" \
  "$out" "$scratch/release.log" || fail "a password is in the release's output"

step "the signatures"
osslsigncode verify -CAfile "$keys/signer.crt" -in "$out/Launcher.exe" >"$scratch/verify.log" 2>&1 ||
  fail "osslsigncode verify refused the Authenticode signature: $(tail -5 "$scratch/verify.log")"
minisign -V -p "$keys/release.pub" -m "$out/Launcher.exe" -x "$out/Launcher.exe.minisig" \
  >"$scratch/minisign.log" 2>&1 || fail "minisign refused the signature: $(cat "$scratch/minisign.log")"
grep -qx "Trusted comment: version=$version" "$scratch/minisign.log" ||
  fail "the trusted comment is not version=$version: $(cat "$scratch/minisign.log")"
osslsigncode remove-signature -in "$out/Launcher.exe" -out "$scratch/unsigned.exe" >/dev/null
[[ $(sha256sum <"$scratch/unsigned.exe" | cut -d' ' -f1) == "$unsigned_digest" ]] ||
  fail "without its Authenticode signature Launcher.exe is not the unsigned build printed"
python3 - "$out" "$version" "$url" <<'EOF' || fail "release.json is not the gateway's answer"
import hashlib, json, sys
out, version, url = sys.argv[1], int(sys.argv[2]), sys.argv[3]
answer = json.load(open(out + "/release.json", encoding="utf-8"))
expected = {
    "version": version,
    "url": url,
    "sha256": hashlib.sha256(open(out + "/Launcher.exe", "rb").read()).hexdigest(),
    "signature": open(out + "/Launcher.exe.minisig", encoding="utf-8").read(),
}
if answer != expected:
    sys.exit(f"release.json: {answer!r}\nexpected:     {expected!r}")
EOF

step "the launcher's release check installs it under Wine"
cp "$out/release.json" "$site/api/v1/launcher/release"
cp "$out/Launcher.exe" "$site/files/Launcher.exe"
export LAUNCHER_WINE_SCRATCH=$scratch/wine WINEPREFIX=$scratch/wine/prefix
mkdir -p "$LAUNCHER_WINE_SCRATCH/home"
# A hard-linked copy of the test run's prefix when it is on this file
# system; the wineserver rewrites the registry files in place: those are
# copied. Otherwise wineboot makes a fresh one.
if [[ -f $template/system.reg ]] && cp -al "$template" "$WINEPREFIX" 2>/dev/null; then
  for reg in "$template"/*.reg; do
    rm "$WINEPREFIX/${reg##*/}"
    cp "$reg" "$WINEPREFIX/"
  done
else
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
fi
wine() { "$root/scripts/wine-run" "$@"; }
(HOME=$LAUNCHER_WINE_SCRATCH/home wineserver -p && wine wineboot) </dev/null >/dev/null 2>&1
appdata=$(wine cmd /c 'echo %APPDATA%' </dev/null | tr -d '\r')
data=$(HOME=$LAUNCHER_WINE_SCRATCH/home WINEDEBUG=-all winepath -u "$appdata" 2>/dev/null)/dustLoom
mkdir -p "$data"
cp "$checker" "$data/Launcher.exe"
status=0
wine "$data/Launcher.exe" "$gateway/" "$key_line" </dev/null >"$scratch/checker.log" 2>&1 || status=$?
((status == 0)) || fail "the release check ended with $status, not with an install: $(tr -d '\r' <"$scratch/checker.log" | tail -5)"
cmp -s "$data/Launcher.exe" "$out/Launcher.exe" || fail "the installed Launcher.exe is not the release"
cmp -s "$data/Launcher.old" "$checker" || fail "the previous launcher was not kept as Launcher.old"
# The new launcher runs and checks the same gateway: up to date, at VERSION.
for _ in $(seq 600); do
  grep -aqs "Лаунчер актуален, версия $version" "$data"/log/* && break
  sleep 0.1
done
grep -aqs "Лаунчер актуален, версия $version" "$data"/log/* ||
  fail "the installed launcher didn't find itself up to date at version $version: $(cat "$data"/log/* 2>/dev/null | tail -5)"
step "passed"

#!/usr/bin/env bash
# The tray of the Windows build under Wine on a virtual display: the tray
# tests of traymenu_test.exe (icon shown and removed), then the real
# Launcher.exe asked to close from outside (taskkill sends its tray window
# WM_CLOSE, which acts as the exit item): "Exiting..." on standard output and
# exit status 0.
#
# Usage: tests/wine/tray.sh [build folder]   (default: build/windows-release)
# Runs in a Wine prefix of its own: a wineserver that was started without a
# display never shows icons, and ending this one disturbs no other test run.
# As root it runs in a network namespace of its own, so that port 17580 is
# free whatever else runs on the machine; otherwise the port must be free.
set -euo pipefail
if [[ -z ${TRAY_SH_PRIVATE_NET:-} && $(id -u) -eq 0 ]] && command -v unshare >/dev/null &&
  command -v ip >/dev/null; then
  exec env TRAY_SH_PRIVATE_NET=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/windows-release}" && pwd)
scratch=$(mktemp -d)
trap 'WINEPREFIX=$scratch/prefix wineserver -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
export LAUNCHER_WINE_SCRATCH=$scratch

xvfb-run -a -s "-screen 0 1024x768x24" bash -s "$root" "$build" "$scratch" <<'INNER'
set -euo pipefail
root=$1 build=$2 scratch=$3
wine() { "$root/scripts/wine-run" "$@"; }
wine wineboot </dev/null >/dev/null 2>&1

echo "tray.sh: traymenu_test.exe on a display"
wine "$build/tests/traymenu_test.exe" --gtest_filter='PlatformTray.*' </dev/null

echo "tray.sh: Launcher.exe closed from outside"
out=$scratch/launcher.out
wine "$build/src/main/Launcher.exe" </dev/null >"$out" 2>&1 &
launcher=$!
for _ in $(seq 600); do
  grep -q "Лаунчер запущен" "$out" && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
sleep 1  # past the start-up, serving
if ! kill -0 "$launcher" 2>/dev/null; then
  echo "tray.sh: Launcher.exe ended on its own:"; cat "$out"; exit 1
fi
wine taskkill /im Launcher.exe </dev/null >/dev/null 2>&1 || true
status=0
wait "$launcher" || status=$?
tr -d '\r' <"$out" | tail -n 3
if [[ $status -ne 0 ]]; then
  echo "tray.sh: FAILED: exit status $status"; exit 1
fi
# The menu logs only what failed (icon, tooltip, items, pages).
if grep -a "tray_menu.cpp:" "$out"; then
  echo "tray.sh: FAILED: the tray reported a failure"; exit 1
fi
if [[ $(tr -d '\r' <"$out" | tail -n 1) != "Exiting..." ]]; then
  echo "tray.sh: FAILED: the last line of standard output is not \"Exiting...\""; exit 1
fi
echo "tray.sh: passed"
INNER

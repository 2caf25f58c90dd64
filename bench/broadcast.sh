#!/usr/bin/env bash
# Broadcast deliveries per second of the launcher against a plain Node
# WebSocket server doing the same work, for 1, 10 and 100 pages, in one run.
# usage: bench/broadcast.sh [BUILD_DIR] [MESSAGES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux-release}
messages=${2:-20000}
driver=$build/bench/broadcast_driver
launcher=$build/src/main/launcher
scratch=$(mktemp -d)
cleanup() { kill "${launcher_pid:-}" "${peer_pid:-}" 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT

HOME=$scratch XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config "$launcher" >/dev/null 2>&1 &
launcher_pid=$!
node bench/broadcast_peer.js 17590 >/dev/null &
peer_pid=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/17580) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/17590) 2>/dev/null && break
  sleep 0.1
done

printf '%-6s %14s %14s %8s\n' pages launcher/s node/s ratio
for pages in 1 10 100; do
  ours=$("$driver" 17580 "$pages" "$messages")
  theirs=$("$driver" 17590 "$pages" "$messages")
  printf '%-6s %14s %14s %8.1f\n' "$pages" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
done

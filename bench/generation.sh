#!/usr/bin/env bash
# Wall time and peak memory of "patchset build" against the same work done by
# standard tools in one run: every file over 50 KiB through "gzip -9" (and
# "libdeflate-gzip -9" when installed), as many at a time as there are cores,
# then every file through "xxhsum -H3". Targets: ratio <= 1.0 against
# "libdeflate-gzip -9" at 10,000 and at 100,000 files, peak memory <= 96 MiB at
# 100,000 files.
# usage: bench/generation.sh [BUILD_DIR] [SCALE] [FILES]
#   SCALE  1.0: every file at full size (10,000 files: about 2.4 GiB)
#   FILES  the file count, 10,000 by default (100,000: about 5.9 GiB); see
#          bench/generation_tree.cpp for the layout
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux-release}
scale=${2:-1.0}
files=${3:-10000}
tool=$build/src/tools/patchset/patchset
tree=$build/bench/generation_tree
cores=$(nproc)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
client=$scratch/client

echo "making the client folder (scale $scale): $("$tree" "$client" "$scale" "$files")"
sync

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The page's generator, through the publisher's tool; peak memory from time(1).
start=$(now)
/usr/bin/time -f %M -o "$scratch/rss" "$tool" build "$client" "$scratch/patch" >"$scratch/build.log"
ours=$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')
ours_rss=$(cat "$scratch/rss")
rm -rf "$scratch/patch"

# Peer: one compressor process per file, all cores busy, then the hashes.
peer() {
  local compressor=$1
  local start
  start=$(now)
  find "$client" -type f -size +50k -print0 |
    xargs -0 -P "$cores" -n 4 sh -c 'for f; do '"$compressor"' -9 -c "$f" > "$f.gz"; done' sh
  find "$client" -type f ! -name '*.gz' -print0 | xargs -0 -P "$cores" -n 64 xxhsum -H3 >/dev/null 2>&1
  awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }'
  find "$client" -name '*.gz' -delete
}

printf '%-28s %9s %8s\n' run seconds ratio
printf '%-28s %9.2f %8s   peak memory %d MiB\n' "patchset build" "$ours" "" "$((ours_rss / 1024))"
gzip_time=$(peer gzip)
printf '%-28s %9.2f %8s\n' "gzip -9 + xxhsum (-P$cores)" "$gzip_time" "$(ratio "$ours" "$gzip_time")"
if command -v libdeflate-gzip >/dev/null; then
  deflate_time=$(peer libdeflate-gzip)
  printf '%-28s %9.2f %8s\n' "libdeflate-gzip -9 + xxhsum" "$deflate_time" "$(ratio "$ours" "$deflate_time")"
fi

# Peak memory does not grow with the size of the largest file.
mkdir -p "$scratch/one"
head -c $((512 * 1024 * 1024)) /dev/zero | tr '\0' 'x' >"$scratch/one/huge.bin"
/usr/bin/time -f %M -o "$scratch/rss" "$tool" build "$scratch/one" "$scratch/one-patch" >/dev/null
echo "peak memory with one 512 MiB file: $(($(cat "$scratch/rss") / 1024)) MiB"
tail -n 2 "$scratch/build.log"

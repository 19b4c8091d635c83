#!/usr/bin/env bash
# Publishing delay over a run of the real programs: scripts/demo (the test camera, writer and
# reader) records for S seconds into a temporary HOME; each time writer begins a segment file,
# this measures the time from that file's creation (its birth time on disk) to the moment the
# finished segment's .ts is listed in the camera's live playlist (looked at every 50 ms, so
# figures are up to 50 ms late). Target: under 5 s for every minute.
# Usage: bench/reader/publish_delay.sh [BUILD_DIR] [seconds=330]
# Binds the metrics ports 9110 and 9111, so it takes /tmp/orv-ports.lock as the tests do.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-330}
home=$(mktemp -d)
trap 'kill -TERM "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true; rm -rf "$home"' EXIT
flock /tmp/orv-ports.lock "$root/scripts/demo" --no-install --no-build --build-dir "$build" \
  --home "$home" --port 0 --duration "$seconds" >"$home/demo.out" 2>&1 &
demo=$!
data=$home/storage/data/demo

number() { local n=${1##*_}; echo "${n%%.*}"; }
declare -A born=()  # segment file being finished -> birth time of the file after it
worst=0
count=0
while kill -0 "$demo" 2>/dev/null; do
  for dir in "$data"/*/; do
    [ -d "$dir" ] || continue
    live=$dir/Livedemo.m3u8
    # The two highest-numbered segment files: the finished one and the one after it.
    mapfile -t newest < <(find "$dir" -maxdepth 1 -name '*.tavex' -printf '%f\n' 2>/dev/null |
      awk -F_ '{ n = $4; sub(/\..*/, "", n); print n, $0 }' | sort -n | awk '{ print $2 }' |
      tail -n 2)
    [ "${#newest[@]}" = 2 ] || continue
    finished=${newest[0]}
    next=${newest[1]}
    key=$dir$finished
    if [ -z "${born[$key]:-}" ]; then
      born[$key]=$(stat -c '%.9W' "$dir$next")
    fi
    if [ "${born[$key]}" != done ] && grep -qF "${finished%.tavex}.ts" "$live" 2>/dev/null; then
      now=$(date +%s.%N)
      delay=$(echo "$now - ${born[$key]}" | bc)
      printf 'segment %s: listed %.3f s after %s began\n' "$(number "$finished")" "$delay" "$next"
      worst=$(echo "if ($delay > $worst) $delay else $worst" | bc)
      count=$((count + 1))
      born[$key]=done
    fi
  done
  sleep 0.05
done
printf '%d segments published; worst delay %.3f s (target: under 5 s)\n' "$count" "$worst"

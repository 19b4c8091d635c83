#!/usr/bin/env bash
# The CPU cost of recording audio: CAMERAS cameras with H.264 video and G.711 µ-law audio, recorded
# side by side by two writers on the same streams, one with `audio: true` for every camera and one
# without. Prints, per writer, CPU seconds per camera-minute (utime+stime over the measured span,
# which starts once both record) and the segment bytes kept (audio adds 16 kB a second a camera),
# and the difference: the cost of audio per camera-minute. The cameras are one tools/test_camera.py serving CAMERAS paths
# (GStreamer: 320x240 25 fps x264, 8 kHz µ-law, each path its own stream).
#
#   bench/writer/audio.sh          (BUILD=build dir, CAMERAS=16, RECORD_SECONDS=120)
#
# Temp data lives under the system temp dir and is removed at the end; only the processes started
# here are stopped, by PID.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
CAMERAS=${CAMERAS:-16}
RECORD_SECONDS=${RECORD_SECONDS:-120}
WRITER=$BUILD/writer/cmd/writer
[[ -x $WRITER ]] || { echo "missing $WRITER: build first" >&2; exit 1; }
/usr/bin/python3 -c 'import gi' 2>/dev/null || { echo "python3-gi needed" >&2; exit 1; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/bench-audio.XXXXXX")
PIDS=()
stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
}
trap 'stop_all; [[ -n ${KEEP:-} ]] && echo "kept $TMP" || rm -rf "$TMP"' EXIT

paths=()
for ((i = 0; i < CAMERAS; i++)); do paths+=("$(printf /cam%03d "$i")"); done
args=(--path "${paths[0]}" --video h264 --audio pcmu --fps 25 --gop 50)
for p in "${paths[@]:1}"; do args+=(--also-path "$p"); done
/usr/bin/python3 "$ROOT/tools/test_camera.py" "${args[@]}" >"$TMP/camera.out" 2>"$TMP/camera.log" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^READY' "$TMP/camera.out" && break; sleep 0.1; done
base=$(sed -n 's/^READY \(rtsp:\/\/[^/]*\).*/\1/p' "$TMP/camera.out")
[[ -n $base ]] || { echo "the camera did not start" >&2; cat "$TMP/camera.log" >&2; exit 1; }

# Two free metrics ports.
read -r PORT_ON PORT_OFF < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

declare -A PID
for kind in on off; do
  audio=true
  [[ $kind == off ]] && audio=false
  : >"$TMP/cameras-$kind.yaml"
  for p in "${paths[@]}"; do
    echo "${p#/}: {url: \"$base$p\", transport: tcp, audio: $audio}" >>"$TMP/cameras-$kind.yaml"
  done
  mkdir -p "$TMP/home-$kind"
  port=$PORT_ON
  [[ $kind == off ]] && port=$PORT_OFF
  HOME=$TMP/home-$kind "$WRITER" --cameras "$TMP/cameras-$kind.yaml" --metrics-port "$port" \
    >"$TMP/writer-$kind.out" 2>&1 &
  PID[$kind]=$!
  PIDS+=($!)
done

ticks=$(getconf CLK_TCK)
cpu_of() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# Both start recording at the next minute boundary; measure from a few seconds after it.
now=$(date +%s)
sleep $((60 - now % 60 + 5))
declare -A CPU0
for kind in on off; do CPU0[$kind]=$(cpu_of "${PID[$kind]}"); done
echo "recording $CAMERAS cameras with and without audio for ${RECORD_SECONDS} s..."
sleep "$RECORD_SECONDS"
declare -A CPU
for kind in on off; do CPU[$kind]=$(($(cpu_of "${PID[$kind]}") - CPU0[$kind])); done
stop_all
PIDS=()

minutes=$(awk -v s="$RECORD_SECONDS" 'BEGIN { print s / 60 }')
echo
echo "$CAMERAS cameras with G.711 audio, ${RECORD_SECONDS} s measured"
printf '%-12s %22s %16s\n' writer "CPU s/camera-minute" "segment MiB"
declare -A PER
for kind in on off; do
  PER[$kind]=$(awk -v c="${CPU[$kind]}" -v t="$ticks" -v n="$CAMERAS" -v m="$minutes" \
    'BEGIN { printf "%.4f", c / t / n / m }')
  bytes=$(du -sb "$TMP/home-$kind/storage/data" | awk '{ print $1 }')
  printf '%-12s %22s %16.1f\n' "audio $kind" "${PER[$kind]}" \
    "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')"
done
awk -v a="${PER[on]}" -v b="${PER[off]}" 'BEGIN {
  share = (b > 0) ? (a - b) / b * 100 : 0
  printf "audio costs %.4f CPU s per camera-minute (%.1f %% of the writer without audio)\n", a - b, share
}'

#!/usr/bin/env bash
# 64 cameras at 4 Mbit/s 1080p recorded side by side for two minutes by: the writer over TCP, the
# writer over UDP, 64 `ffmpeg -c copy -f segment` processes, and a floor program that only copies
# the interleaved bytes into files. The cameras are bench_replay_server replaying an H.264 stream
# made here with ffmpeg (libx264 ultrafast, 25 fps, 2 s GOP; the rate is asked a little above 4M
# because ultrafast undershoots, the printed rate is what the file has). Prints, per recorder, CPU seconds per
# camera-minute (utime+stime of the recorder processes over their whole life), peak RSS (VmHWM)
# per camera and access units lost (sent by the server minus kept in the recorder's files).
#
#   bench/writer/run.sh            (BUILD=build dir, CAMERAS=64, RECORD_SECONDS=120, PORT=18554)
#
# Temp data lives under the system temp dir and is removed at the end; only the processes started
# here are stopped, by PID.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
BIN=$BUILD/bench/writer
CAMERAS=${CAMERAS:-64}
RECORD_SECONDS=${RECORD_SECONDS:-120}
PORT=${PORT:-18554}
for b in bench_replay_server bench_floor_recorder bench_count_units writer_bench_tcp writer_bench_udp; do
  [[ -x $BIN/$b ]] || { echo "missing $BIN/$b: build first" >&2; exit 1; }
done
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "ffmpeg/ffprobe needed" >&2; exit 1; }
if ss -ltn "( sport = :$PORT )" | grep -q LISTEN; then echo "port $PORT is taken; set PORT" >&2; exit 1; fi

TMP=$(mktemp -d "${TMPDIR:-/tmp}/bench-writer.XXXXXX")
SERVER=""
WRITERS=()
FFMPEGS=()
FLOOR=""
stop_all() {
  local p
  for p in "${FFMPEGS[@]}" "${WRITERS[@]}" $FLOOR $SERVER; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for p in "${FFMPEGS[@]}" "${WRITERS[@]}" $FLOOR $SERVER; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${FFMPEGS[@]}" "${WRITERS[@]}" $FLOOR $SERVER; do kill -KILL "$p" 2>/dev/null || true; done
}
cleanup() {
  stop_all
  [[ -n ${KEEP:-} ]] && echo "kept $TMP" || rm -rf "$TMP"
  rm -f "$BIN/cameras-tcp.yaml" "$BIN/cameras-udp.yaml"
}
trap cleanup EXIT

names=()
for ((i = 0; i < CAMERAS; i++)); do names+=("$(printf cam%02d "$i")"); done
url() { echo "rtsp://127.0.0.1:$PORT/$1/$2"; }

echo "making the source stream..."
timeout 120 ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
  -f lavfi -i "nullsrc=size=1920x1080:rate=25,geq=random(1)*255:128:128" -t 20 \
  -filter_complex "[1]format=yuv420p[n];[0][n]blend=all_mode=addition:all_opacity=0.15,format=yuv420p" \
  -c:v libx264 -preset ultrafast -b:v 4600k -maxrate 4600k -bufsize 4600k -g 50 -an -f h264 "$TMP/source.h264"
echo "source: $(($(stat -c %s "$TMP/source.h264") * 8 / 20000)) kbit/s"

# The writer starts recording at the next minute boundary; everyone starts just before one so
# that the four recorders run side by side.
wait=$(((57 - $(date +%-S) + 60) % 60))
((wait > 57)) && wait=0
echo "waiting ${wait} s for the minute boundary..."
sleep "$wait"

UNITS=$((RECORD_SECONDS * 25))
"$BIN/bench_replay_server" "$TMP/source.h264" "$PORT" "$UNITS" $((RECORD_SECONDS + 90)) \
  >"$TMP/sent.txt" 2>"$TMP/server.log" &
SERVER=$!
sleep 0.5

for kind in tcp udp; do
  : >"$BIN/cameras-$kind.yaml"
  for n in "${names[@]}"; do echo "$n: $(url "$kind" "$n")" >>"$BIN/cameras-$kind.yaml"; done
  mkdir -p "$TMP/home-$kind"
  HOME=$TMP/home-$kind "$BIN/writer_bench_$kind" >"$TMP/writer-$kind.out" 2>&1 &
  WRITERS+=($!)
done
mkdir -p "$TMP/floor"
"$BIN/bench_floor_recorder" "$TMP/floor" $((RECORD_SECONDS + 60)) \
  $(for n in "${names[@]}"; do url floor "$n"; done) 2>"$TMP/floor.log" &
FLOOR=$!
for n in "${names[@]}"; do
  mkdir -p "$TMP/ffmpeg/$n"
  ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i "$(url ff "$n")" -c copy -f segment \
    -segment_time 60 "$TMP/ffmpeg/$n/out%03d.ts" 2>"$TMP/ffmpeg/$n.log" &
  FFMPEGS+=($!)
done
START=$(date +%s)
echo "recording $CAMERAS cameras x 4 recorders for ${RECORD_SECONDS} s..."

# Every session has been sent all its units (or the time is up).
want=$((4 * CAMERAS))
for _ in $(seq $((RECORD_SECONDS + 60))); do
  [[ $(wc -l <"$TMP/sent.txt") -ge $want ]] && break
  sleep 1
done
sleep 3  # the tail in flight reaches the files

ticks=$(getconf CLK_TCK)
cpu_of() {  # utime+stime in ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
hwm_of() {  # kB
  awk '/^VmHWM/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0
}
sum_cpu() { local t=0 p; for p in "$@"; do t=$((t + $(cpu_of "$p"))); done; echo $t; }
sum_hwm() { local t=0 p; for p in "$@"; do t=$((t + $(hwm_of "$p"))); done; echo $t; }
declare -A CPU HWM
CPU[tcp]=$(cpu_of "${WRITERS[0]}"); HWM[tcp]=$(hwm_of "${WRITERS[0]}")
CPU[udp]=$(cpu_of "${WRITERS[1]}"); HWM[udp]=$(hwm_of "${WRITERS[1]}")
CPU[ff]=$(sum_cpu "${FFMPEGS[@]}"); HWM[ff]=$(sum_hwm "${FFMPEGS[@]}")
CPU[floor]=$(cpu_of "$FLOOR"); HWM[floor]=$(hwm_of "$FLOOR")
ELAPSED=$(($(date +%s) - START))
stop_all  # SIGTERM: ffmpeg closes its last segment
SERVER=""

sent_of() { awk -v g="/$1/" 'index($2, g) == 1 { s += $3 } END { print s + 0 }' "$TMP/sent.txt"; }
declare -A KEPT
KEPT[tcp]=$("$BIN/bench_count_units" tavex $(for n in "${names[@]}"; do echo "$TMP/home-tcp/storage/data/$n"; done) | awk '{ s += $2 } END { print s + 0 }')
KEPT[udp]=$("$BIN/bench_count_units" tavex $(for n in "${names[@]}"; do echo "$TMP/home-udp/storage/data/$n"; done) | awk '{ s += $2 } END { print s + 0 }')
KEPT[floor]=$("$BIN/bench_count_units" interleaved "$TMP"/floor/*.bin | awk '{ s += $2 } END { print s + 0 }')
KEPT[ff]=$(find "$TMP/ffmpeg" -name '*.ts' -print0 | xargs -0 -r -n 1 -P 8 sh -c 'ffprobe -v error \
  -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" | head -n 1' count |
  awk '{ s += $1 } END { print s + 0 }')

minutes=$(awk -v s="$RECORD_SECONDS" 'BEGIN { print s / 60 }')
echo
echo "$CAMERAS cameras, ${RECORD_SECONDS} s of stream each, recorders alive ${ELAPSED} s before the CPU reading"
printf '%-14s %22s %20s %12s %12s\n' recorder "CPU s/camera-minute" "peak RSS/camera" "units sent" "units lost"
for k in tcp udp ff floor; do
  case $k in tcp) label="writer TCP";; udp) label="writer UDP";; ff) label="ffmpeg x$CAMERAS";; floor) label="floor";; esac
  sent=$(sent_of "$k")
  awk -v l="$label" -v c="${CPU[$k]}" -v t="$ticks" -v n="$CAMERAS" -v m="$minutes" \
    -v h="${HWM[$k]}" -v s="$sent" -v kept="${KEPT[$k]}" \
    'BEGIN { printf "%-14s %22.4f %16.2f MiB %12d %12d\n", l, c / t / n / m, h / 1024 / n, s, s - kept }'
done
for k in tcp udp; do
  if grep -qiE "error|fail" "$TMP/writer-$k.out"; then
    echo "writer $k said:"; grep -iE "error|fail" "$TMP/writer-$k.out" | sort | uniq -c | head -5
  fi
done

#!/usr/bin/env bash
# Cameras at 4 Mbit/s 1080p recorded side by side, in one run, by: the writer over TCP, the writer
# over UDP (its default transport), one `ffmpeg -rtsp_transport tcp -c copy -f segment` per
# camera, and two floors that only copy the interleaved bytes into files (bench_floor_recorder:
# one that wakes per packet, one epoll loop that sleeps COALESCE_MS between passes). The cameras
# replay an H.264 stream made here with ffmpeg (libx264 ultrafast, 25 fps, 2 s GOP; the rate is
# asked a little above 4M because ultrafast undershoots, the printed rate is what the file has):
# with SOURCE=paced (the default) bench_replay_server sends each packet on its own, spread over
# the frame interval; with SOURCE=burst GStreamer's RTSP server (burst_server.py) sends all the
# packets of a frame together, as hardware encoders do.
#
# CPU and wake-ups are read from /proc over a steady-state window that opens WARMUP seconds after
# every session of every recorder is playing and closes before the first one has been sent all
# its units, so start-up (ffmpeg's probing, the writer's wait for the minute) is not counted.
# Prints per recorder: CPU seconds per camera-minute and its ratio to ffmpeg's, voluntary context
# switches (wake-ups) per camera-second, threads at the end of the window, peak RSS (VmHWM) per
# camera, and access units lost (sent by the server minus kept in the recorder's files).
#
#   bench/writer/run.sh   (BUILD=build dir, CAMERAS=64, RECORD_SECONDS=120, WARMUP=5,
#                          COALESCE_MS=20, PORT=18554, RECORDERS="tcp udp ff floor cfloor",
#                          SOURCE=paced|burst, BASE=another build dir)
#
# With BASE set, the writer of that build records too, over TCP and over UDP ("base-tcp" and
# "base-udp" in RECORDERS, added by default), so that a change is compared in the same run.
#
# Temp data lives under the system temp dir and is removed at the end (KEEP=1 keeps it); only the
# processes started here are stopped, by PID.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CAMERAS=${CAMERAS:-64}
RECORD_SECONDS=${RECORD_SECONDS:-120}
WARMUP=${WARMUP:-5}
COALESCE_MS=${COALESCE_MS:-20}
PORT=${PORT:-18554}
RECORDERS=${RECORDERS:-tcp udp ${BASE:+base-tcp base-udp }ff floor cfloor}
WRITERS="tcp udp base-tcp base-udp"
((RECORD_SECONDS > WARMUP + 20)) || { echo "RECORD_SECONDS must exceed WARMUP + 20" >&2; exit 1; }
source "$ROOT/bench/writer/lib.sh"
has() { [[ " $RECORDERS " == *" $1 "* ]]; }
trap 'stop_all; remove_tmp' EXIT

make_source
wait_boundary
start_server
for kind in $WRITERS; do has "$kind" && start_writer "$kind" "$TMP/home-$kind"; done
if has floor; then
  mkdir -p "$TMP/floor"
  "$BIN/bench_floor_recorder" "$TMP/floor" $((RECORD_SECONDS + 60)) \
    $(for n in "${names[@]}"; do url floor "$n"; done) 2>"$TMP/floor.log" &
  PIDS[floor]=$!
fi
if has cfloor; then
  mkdir -p "$TMP/cfloor"
  "$BIN/bench_floor_recorder" --coalesce "$COALESCE_MS" "$TMP/cfloor" $((RECORD_SECONDS + 60)) \
    $(for n in "${names[@]}"; do url cfloor "$n"; done) 2>"$TMP/cfloor.log" &
  PIDS[cfloor]=$!
fi
if has ff; then
  PIDS[ff]=""
  for n in "${names[@]}"; do
    mkdir -p "$TMP/ffmpeg/$n"
    ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i "$(url ff "$n")" -c copy -f segment \
      -segment_time 60 "$TMP/ffmpeg/$n/out%03d.ts" 2>"$TMP/ffmpeg/$n.log" &
    PIDS[ff]+=" $!"
  done
fi
kinds=()
for k in $WRITERS ff floor cfloor; do has "$k" && kinds+=("$k"); done
echo "recording $CAMERAS cameras x ${#kinds[@]} recorders for ${RECORD_SECONDS} s..."
want=$((${#kinds[@]} * CAMERAS))
wait_playing "$want"
sleep "$WARMUP"

# One reading of a recorder: CPU ticks (utime+stime of all its processes), voluntary context
# switches summed over all their threads, threads, VmHWM in kB.
snap() {
  local p stats=() tasks=() hwm=()
  for p in "$@"; do
    stats+=("/proc/$p/stat")
    hwm+=("/proc/$p/status")
    tasks+=(/proc/"$p"/task/*/status)
  done
  local cpu vcsw threads peak
  cpu=$(cat "${stats[@]}" 2>/dev/null | awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }')
  read -r vcsw threads < <(awk '/^voluntary_ctxt_switches/ { v += $2; n++ } END { print v + 0, n + 0 }' \
    "${tasks[@]}" 2>/dev/null)
  peak=$(awk '/^VmHWM/ { s += $2 } END { print s + 0 }' "${hwm[@]}" 2>/dev/null)
  echo "$cpu $vcsw $threads $peak"
}
declare -A A B
t0=$(date +%s.%N)
for k in "${kinds[@]}"; do A[$k]=$(snap ${PIDS[$k]}); done
WINDOW=$((RECORD_SECONDS - WARMUP - 20))
echo "steady-state window: ${WINDOW} s"
sleep "$WINDOW"
for k in "${kinds[@]}"; do B[$k]=$(snap ${PIDS[$k]}); done
t1=$(date +%s.%N)
early=$(count sent)
((early == 0)) || echo "warning: $early sessions finished inside the window" >&2

wait_sent "$want"
stop_all  # SIGTERM: ffmpeg closes its last segment
SERVER=""

declare -A KEPT
for k in $WRITERS; do has "$k" && KEPT[$k]=$(kept_tavex "$TMP/home-$k"); done
for k in floor cfloor; do
  has "$k" && KEPT[$k]=$("$BIN/bench_count_units" interleaved "$TMP/$k"/*.bin | sum)
done
if has ff; then
  KEPT[ff]=$(find "$TMP/ffmpeg" -name '*.ts' -print0 | xargs -0 -r -n 1 -P 8 sh -c 'ffprobe -v error \
    -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" | head -n 1' count |
    awk '{ s += $1 } END { print s + 0 }')
fi

ticks=$(getconf CLK_TCK)
secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
ffcpu=0
has ff && ffcpu=$(awk -v a="${A[ff]}" -v b="${B[ff]}" 'BEGIN { split(a, x, " "); split(b, y, " "); print y[1] - x[1] }')
echo
echo "$CAMERAS cameras ($SOURCE source), ${RECORD_SECONDS} s of stream each, steady-state window ${secs} s"
printf '%-15s %12s %9s %14s %8s %15s %11s %11s\n' recorder "CPU s/cam-min" "of ffmpeg" \
  "wake-ups/cam-s" threads "peak RSS/camera" "units sent" "units lost"
for k in "${kinds[@]}"; do
  case $k in
    tcp) label="writer TCP" ;; udp) label="writer UDP" ;;
    base-tcp) label="base TCP" ;; base-udp) label="base UDP" ;; ff) label="ffmpeg x$CAMERAS" ;;
    floor) label="floor" ;; cfloor) label="floor ${COALESCE_MS}ms" ;;
  esac
  sent=$(sent_of "$k")
  awk -v l="$label" -v a="${A[$k]}" -v b="${B[$k]}" -v t="$ticks" -v n="$CAMERAS" -v w="$secs" \
    -v ff="$ffcpu" -v s="$sent" -v kept="${KEPT[$k]}" 'BEGIN {
      split(a, x, " "); split(b, y, " ")
      cpu = y[1] - x[1]
      ratio = ff > 0 ? sprintf("%8.1f%%", 100 * cpu / ff) : "       -"
      printf "%-15s %12.4f %9s %14.1f %8d %11.2f MiB %11d %11d\n", l, cpu / t / n / (w / 60), ratio,
        (y[2] - x[2]) / n / w, y[3], y[4] / 1024 / n, s, s - kept }'
done
for k in $WRITERS; do has "$k" && writer_said "$k"; done
exit 0

#!/usr/bin/env bash
# Continuous recording, side by side: the writer and `ffmpeg -rtsp_transport T -i URL -c copy`
# record the same GStreamer test camera (tools/test_camera.py, 25 fps) at the same time.
#
#   start    the writer started at second 15 of a minute: seconds from its start to its first
#            stored access unit (ffmpeg's first packet beside it).
#   outage   for each OUTAGES entry and transport: "<s>stop" freezes the camera with SIGSTOP for
#            s seconds (a hung camera: connections stay up, nothing flows); "<s>reboot" kills it
#            and starts it again on the same port s seconds later (connections refused meanwhile).
#            Seconds of video missing over the run: (run length x 25 - access units kept) / 25,
#            writer against ffmpeg; the outage itself is the floor.
#   gop      for each GOPS entry (seconds between key frames): access units the writer stored,
#            and of those, how many reach the published .ts files (the reader's conversion).
#
#   bench/continuity/run.sh   (BUILD=build, TRANSPORTS="tcp udp", OUTAGES="5stop 20stop 70reboot",
#                              GOPS="1 2 4 7 10", RUN=150, PORT=18700, PARTS="start outage gop")
#
# Temp data lives under the system temp dir and is removed at the end (KEEP=1 keeps it); only the
# processes started here are stopped, by PID.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
TRANSPORTS=${TRANSPORTS:-tcp udp}
OUTAGES=${OUTAGES:-5stop 20stop 70reboot}
GOPS=${GOPS:-1 2 4 7 10}
RUN=${RUN:-150}
PORT=${PORT:-18700}
PARTS=${PARTS:-start outage gop}
FPS=25
COUNT=$BUILD/bench/writer/bench_count_units
CONVERT=$BUILD/bench/loss/bench_loss_convert
for b in "$COUNT" "$CONVERT" "$BUILD/writer/cmd/writer"; do
  [[ -x $b ]] || { echo "missing $b: build first" >&2; exit 1; }
done
TMP=$(mktemp -d "${TMPDIR:-/tmp}/bench-continuity.XXXXXX")
PIDS=()
CAMERA=
stop_all() {
  local p
  for p in "${PIDS[@]}" $CAMERA; do kill -CONT "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}" $CAMERA; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}" $CAMERA; do wait "$p" 2>/dev/null || true; done
  PIDS=()
  CAMERA=
}
trap 'stop_all; [[ -n ${KEEP:-} ]] && echo "kept $TMP" || rm -rf "$TMP"' EXIT

start_camera() {  # <dir> <gop frames>
  /usr/bin/python3 "$ROOT/tools/test_camera.py" --port "$PORT" --path /cam --fps $FPS \
    --gop "$2" --width 640 --height 360 >"$1/camera.out" 2>>"$1/camera.log" &
  CAMERA=$!
  for _ in $(seq 100); do grep -q READY "$1/camera.out" && return; sleep 0.1; done
  echo "camera did not start" >&2
  exit 1
}

start_writer() {  # <dir> <transport>
  echo "cam: {url: rtsp://127.0.0.1:$PORT/cam, transport: $2}" >"$1/cameras.yaml"
  HOME=$1/home "$BUILD/writer/cmd/writer" --cameras "$1/cameras.yaml" --metrics-port 0 \
    >"$1/writer.out" 2>&1 &
  PIDS+=($!)
}

start_ffmpeg() {  # <dir> <transport>
  mkdir -p "$1/ffmpeg"
  ffmpeg -nostdin -loglevel error -rtsp_transport "$2" -i "rtsp://127.0.0.1:$PORT/cam" -c copy \
    -f mpegts "$1/ffmpeg/out.ts" 2>"$1/ffmpeg.log" &
  PIDS+=($!)
}

# Per file: a restarted session's times start again, so one set of times per camera would fold
# sessions into each other.
writer_units() {
  local f n=0 one
  one=$1/one
  while IFS= read -r -d '' f; do
    rm -rf "$one" && mkdir -p "$one" && ln "$f" "$one/"
    n=$((n + $("$COUNT" tavex "$one" | awk '{ print $2 + 0 }')))
  done < <(find "$1/home/storage/data/cam" -name '*.tavex' -print0 2>/dev/null)
  rm -rf "$one"
  echo "$n"
}
ffmpeg_units() {
  [[ -s $1/ffmpeg/out.ts ]] || { echo 0; return; }
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$1/ffmpeg/out.ts" 2>/dev/null | head -1
}

if [[ $PARTS == *start* ]]; then
  run=$TMP/start
  mkdir -p "$run/home"
  start_camera "$run" 50
  wait=$(((15 - $(date +%-S) + 60) % 60))
  echo "start: waiting ${wait} s for second 15..."
  sleep "$wait"
  t0=$(date +%s.%N)
  start_writer "$run" tcp
  first=
  for _ in $(seq 300); do
    if [[ -z $first ]] && [[ $(writer_units "$run") -gt 0 ]]; then first=$(date +%s.%N); fi
    [[ -n $first ]] && break
    sleep 0.1
  done
  stop_all
  printf '\nstart at second 15: writer first stored access unit after %s s\n' \
    "$(awk -v a="$t0" -v b="${first:-0}" 'BEGIN { printf "%.1f", (b > 0 ? b - a : -1) }')"
fi

if [[ $PARTS == *outage* ]]; then
  printf '\n%-10s %-9s %8s %10s %10s %10s %10s\n' outage transport "run s" "writer AUs" \
    "ffmpeg AUs" "writer miss" "ffmpeg miss"
  for outage in $OUTAGES; do
    secs=${outage%%[a-z]*}
    kind=${outage#"$secs"}
    for transport in $TRANSPORTS; do
      run=$TMP/outage-$outage-$transport
      mkdir -p "$run/home"
      start_camera "$run" 50
      tw=$(date +%s)
      start_writer "$run" "$transport"
      sleep 2  # the test camera refuses a second DESCRIBE while it prepares the first
      start_ffmpeg "$run" "$transport"
      t0=$(date +%s)
      sleep 20
      if [[ $kind == stop ]]; then
        kill -STOP "$CAMERA"
        sleep "$secs"
        kill -CONT "$CAMERA"
      else
        kill -TERM "$CAMERA"
        wait "$CAMERA" 2>/dev/null || true
        sleep "$secs"
        start_camera "$run" 50
      fi
      left=$((RUN - $(date +%s) + t0))
      ((left > 0)) && sleep "$left"
      length=$(($(date +%s) - t0))
      lengthw=$(($(date +%s) - tw))
      stop_all
      w=$(writer_units "$run")
      f=$(ffmpeg_units "$run")
      printf '%-10s %-9s %8d %10d %10d %10.1f %10.1f\n' "$outage" "$transport" "$length" "$w" "$f" \
        "$(awk -v l="$lengthw" -v n="$w" -v r=$FPS 'BEGIN { print (l * r - n) / r }')" \
        "$(awk -v l="$length" -v n="$f" -v r=$FPS 'BEGIN { print (l * r - n) / r }')"
    done
  done
fi

if [[ $PARTS == *gop* ]]; then
  printf '\n%-6s %12s %14s %8s\n' "GOP s" "stored AUs" "AUs in .ts" "kept %"
  for gop in $GOPS; do
    run=$TMP/gop-$gop
    mkdir -p "$run/home"
    start_camera "$run" $((gop * FPS))
    start_writer "$run" tcp
    sleep "$RUN"
    stop_all
    stored=$(writer_units "$run")
    published=0
    while IFS= read -r -d '' seg; do
      "$CONVERT" "$(dirname "$seg")" "$(basename "$seg")" >/dev/null 2>&1 || continue
      n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
        -of csv=p=0 "${seg%.tavex}.ts" 2>/dev/null | head -1)
      published=$((published + ${n:-0}))
    done < <(find "$run/home/storage/data" -name '*.tavex' -print0 | sort -z)
    printf '%-6s %12d %14d %8.1f\n' "$gop" "$stored" "$published" \
      "$(awk -v a="$published" -v b="$stored" 'BEGIN { print (b > 0 ? 100 * a / b : 0) }')"
  done
fi

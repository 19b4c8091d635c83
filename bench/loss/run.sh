#!/usr/bin/env bash
# Recording through packet loss, side by side: the writer over UDP and
# `ffmpeg -rtsp_transport udp -i URL -c copy` record the same stream of the GStreamer test camera
# (tools/test_camera.py serving a 1080p25 4 Mbit/s H.264 clip with a 2 s GOP, made here with
# ffmpeg) at the same time, each through bench_loss_proxy, which relays the camera's RTP and drops
# LOSS percent of the packets: the same packets for both, chosen by sequence number and SEED.
# Run once per loss rate (0, 1 and 5 by default).
#
# Every picture of the clip carries its number in a band of blocks across the top, so that a
# recorded picture is matched to its source picture. Per full minute of each recorder (the
# writer's minute files converted by the reader's conversion, ffmpeg's segments cut at the
# clock's minutes): access units stored, IDR access units stored, and pictures that decode
# (ffmpeg, with its concealment) to within 30 dB PSNR of the source picture.
#
#   bench/loss/run.sh   (BUILD=build dir, LOSSES="0 1 5", SECONDS_RECORDED=150, SEED=1,
#                        PORT=18600)
#
# Temp data lives under the system temp dir and is removed at the end (KEEP=1 keeps it); only the
# processes started here are stopped, by PID.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
BIN=$BUILD/bench/loss
LOSSES=${LOSSES:-0 1 5}
SECONDS_RECORDED=${SECONDS_RECORDED:-150}
SEED=${SEED:-1}
PORT=${PORT:-18600}
W=320
H=180
for b in bench_loss_proxy bench_loss_frames bench_loss_convert; do
  [[ -x $BIN/$b ]] || { echo "missing $BIN/$b: build first" >&2; exit 1; }
done
[[ -x $BUILD/writer/cmd/writer ]] || { echo "missing $BUILD/writer/cmd/writer" >&2; exit 1; }
TMP=$(mktemp -d "${TMPDIR:-/tmp}/bench-loss.XXXXXX")
PIDS=()
stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
}
trap 'stop_all; [[ -n ${KEEP:-} ]] && echo "kept $TMP" || rm -rf "$TMP"' EXIT

# The clip: a test pattern with noise (so that the rate is really spent), its picture number in
# 20 blocks across the top (white: 1, least significant first).
clip_seconds=$((SECONDS_RECORDED + 60))
echo "making the ${clip_seconds} s clip..."
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
  -f lavfi -i "nullsrc=size=1920x1080:rate=25,geq=random(1)*255:128:128" \
  -f lavfi -i "nullsrc=size=20x1:rate=25,format=gray,geq=lum='if(bitand(N\,pow(2\,X))\,255\,0)'" \
  -t "$clip_seconds" -filter_complex \
  "[1]format=yuv420p[n];[0][n]blend=all_mode=addition:all_opacity=0.15,format=yuv420p[v];\
[2]scale=1920:48:flags=neighbor,format=yuv420p[code];[v][code]overlay=0:0,format=yuv420p" \
  -c:v libx264 -preset ultrafast -b:v 4000k -maxrate 4000k -bufsize 4000k -g 50 -keyint_min 50 \
  -an "$TMP/clip.mkv"
echo "clip: $(($(stat -c %s "$TMP/clip.mkv") * 8 / clip_seconds / 1000)) kbit/s"
ffmpeg -nostdin -loglevel error -i "$TMP/clip.mkv" -vf "scale=$W:$H,format=gray" -f rawvideo \
  "$TMP/clip.gray"

# One minute file: "<access units> <IDR access units> <pictures> <good pictures> <seconds>".
measure() {
  local ts=$1 aus idrs dur
  read -r aus idrs < <(ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 \
    "$ts" | awk '/./ { n++ } /K/ { k++ } END { print n + 0, k + 0 }')
  dur=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$ts")
  ffmpeg -nostdin -loglevel quiet -i "$ts" -fps_mode passthrough -vf "scale=$W:$H,format=gray" \
    -f rawvideo "$TMP/rec.gray" || true
  read -r _ pics _ good < <("$BIN/bench_loss_frames" $W $H "$TMP/clip.gray" "$TMP/rec.gray")
  rm -f "$TMP/rec.gray"
  echo "$aus $idrs $pics $good $dur"
}

report() {  # <label> <ts files...>: the full minutes only (55 to 65 s long)
  local label=$1 ts
  shift
  for ts in "$@"; do
    read -r aus idrs pics good dur < <(measure "$ts")
    awk -v d="$dur" 'BEGIN { exit !(d >= 55 && d <= 65) }' || continue
    printf '%-12s %-44s %6.1f s %7d %6d %9d %9d\n' "$label" "$(basename "$ts")" "$dur" "$aus" \
      "$idrs" "$pics" "$good"
  done
}

for loss in $LOSSES; do
  run=$TMP/loss$loss
  mkdir -p "$run/home" "$run/ffmpeg"
  cam_port=$((PORT + 1))
  /usr/bin/python3 "$ROOT/tools/test_camera.py" --port "$cam_port" --path /cam --clip "$TMP/clip.mkv" \
    >"$run/camera.out" 2>"$run/camera.log" &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q READY "$run/camera.out" && break; sleep 0.1; done
  "$BIN/bench_loss_proxy" "$PORT" "$cam_port" "$loss" "$SEED" >"$run/proxy.out" 2>&1 &
  PIDS+=($!)
  sleep 0.3
  url="rtsp://127.0.0.1:$PORT/cam"
  echo "cam: {url: $url, transport: udp}" >"$run/cameras.yaml"
  # Both start together: the writer begins at the next minute boundary, so wait for one.
  wait=$(((57 - $(date +%-S) + 60) % 60))
  echo "loss $loss %: waiting ${wait} s for the minute boundary, then recording ${SECONDS_RECORDED} s..."
  sleep "$wait"
  HOME=$run/home "$BUILD/writer/cmd/writer" --cameras "$run/cameras.yaml" \
    --metrics-port $((PORT + 2)) >"$run/writer.out" 2>&1 &
  PIDS+=($!)
  sleep 3
  ffmpeg -nostdin -loglevel error -rtsp_transport udp -i "$url" -c copy -f segment \
    -segment_time 60 -segment_atclocktime 1 -reset_timestamps 1 "$run/ffmpeg/%03d.ts" \
    2>"$run/ffmpeg.log" &
  PIDS+=($!)
  sleep "$SECONDS_RECORDED"
  stop_all

  writer_ts=()
  while IFS= read -r -d '' seg; do
    # The conversion prints the reader's NAL unit counters on standard output.
    if "$BIN/bench_loss_convert" "$(dirname "$seg")" "$(basename "$seg")" >/dev/null 2>&1; then
      writer_ts+=("${seg%.tavex}.ts")
    fi
  done < <(find "$run/home/storage/data" -name '*.tavex' -print0 | sort -z)
  echo
  echo "loss $loss % (seed $SEED), full minutes:"
  printf '%-12s %-44s %8s %7s %6s %9s %9s\n' recorder file length "AUs" IDRs pictures "good"
  report writer "${writer_ts[@]}"
  report ffmpeg "$run"/ffmpeg/*.ts
  echo
done

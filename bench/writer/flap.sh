#!/usr/bin/env bash
# Cameras that come and go: the writer records CAMERAS cameras (4 Mbit/s 1080p, packets paced as
# in run.sh), of which FLAPPING are cut by the server at every multiple of CUT_SECONDS, half of
# them by closing the connection, half by going silent with the connection open (the writer's
# no-data time-out ends those). Each cut session ends and restarts after the writer's restart
# delay, so with the default 30 s cuts a flapping camera plays, is cut, waits and plays again
# about once a minute. The writer's RSS and threads are read every SAMPLE_SECONDS for DURATION
# seconds once every camera plays. Prints the samples, RSS at start and end, the slope of RSS over
# the last half of the run (MiB/min, least squares), threads min/max, how many sessions the
# flapping cameras played, and the access units the steady cameras lost (sent less kept).
#
#   bench/writer/flap.sh   (BUILD=build dir, CAMERAS=30, FLAPPING=20, CUT_SECONDS=30,
#                           DURATION=1800, SAMPLE_SECONDS=30, TRANSPORT=udp|tcp, PORT=18556)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CAMERAS=${CAMERAS:-30}
FLAPPING=${FLAPPING:-20}
CUT_SECONDS=${CUT_SECONDS:-30}
DURATION=${DURATION:-1800}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-30}
TRANSPORT=${TRANSPORT:-udp}
PORT=${PORT:-18556}
((FLAPPING <= CAMERAS)) || { echo "FLAPPING must not exceed CAMERAS" >&2; exit 1; }
# The steady cameras are sent units until a little after the last sample.
RECORD_SECONDS=$((DURATION + 20))
source "$ROOT/bench/writer/lib.sh"
trap 'stop_all; remove_tmp' EXIT

prefix=""
[[ $TRANSPORT == tcp ]] && prefix="tcp-"
group_of() {  # <index>
  if (($1 >= FLAPPING)); then echo "${prefix}steady"; elif (($1 % 2)); then echo "${prefix}mute"
  else echo "${prefix}close"; fi
}
lines=""
for ((i = 0; i < CAMERAS; i++)); do lines+="${names[i]}: $(url "$(group_of "$i")" "${names[i]}")"$'\n'; done

make_source
wait_boundary
start_server
start_writer "$TRANSPORT" "$TMP/home" "$lines"
WRITER=${PIDS[$TRANSPORT]}
wait_playing "$CAMERAS"
echo "every camera plays; sampling the writer every ${SAMPLE_SECONDS} s for ${DURATION} s"

# Threads are read every second, RSS at every sample.
: >"$TMP/samples"
tmin="" tmax=0
t0=$SECONDS
next=0
while ((SECONDS - t0 <= DURATION)); do
  read -r rss threads hwm < <(proc_sample "$WRITER") || { echo "the writer has ended" >&2; exit 1; }
  [[ -z $tmin ]] || ((threads < tmin)) && tmin=$threads
  ((threads > tmax)) && tmax=$threads
  if ((SECONDS - t0 >= next)); then
    echo "$((SECONDS - t0)) $rss $threads $hwm" >>"$TMP/samples"
    printf '%5d s  RSS %8.1f MiB  threads %5d\n' $((SECONDS - t0)) "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')" "$threads"
    next=$((next + SAMPLE_SECONDS))
  fi
  sleep 1
done

steady=$((CAMERAS - FLAPPING))
for _ in $(seq 60); do
  (($(grep -c "^sent /${prefix}steady/" "$TMP/server.txt" || true) >= steady)) && break
  sleep 1
done
sleep 3
stop_all
SERVER=""

sent=$(sent_of "${prefix}steady")
kept=0
if ((steady > 0)); then
  kept=$("$BIN/bench_count_units" tavex $(for ((i = FLAPPING; i < CAMERAS; i++)); do
    echo "$TMP/home/storage/data/${names[i]}"; done) | sum)
fi
plays=$(grep -cE "^play /${prefix}(close|mute)/" "$TMP/server.txt" || true)
echo
echo "$CAMERAS cameras over $TRANSPORT, $FLAPPING cut every ${CUT_SECONDS} s, ${DURATION} s sampled"
awk -v half=$((DURATION / 2)) -v tmin="$tmin" -v tmax="$tmax" '
  { t[NR] = $1; r[NR] = $2 / 1024; h = $4 / 1024 }
  $1 >= half { n++; sx += $1 / 60; sy += $2 / 1024; sxx += ($1 / 60) ^ 2; sxy += $1 / 60 * $2 / 1024 }
  END {
    slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0
    printf "RSS at start %.1f MiB, at end %.1f MiB, peak %.1f MiB\n", r[1], r[NR], h
    printf "RSS slope over the last %d s: %+.3f MiB/min\n", t[NR] - half, slope
    printf "threads min %d, max %d\n", tmin, tmax
  }' "$TMP/samples"
echo "flapping cameras played $plays sessions; steady cameras: $sent units sent, $((sent - kept)) lost"
writer_said "$TRANSPORT"
exit 0

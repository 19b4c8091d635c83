#!/usr/bin/env bash
# Threads against cameras: for each case M:U of CASES, the writer over TCP and over UDP (its
# default transport), side by side, records M cameras (4 Mbit/s 1080p, packets paced as in run.sh)
# while U unreachable cameras are in its cameras file too: half on a closed loopback port (the
# connection is refused at once), half on bench_silent_server (accepted, never answered). Each
# writer's thread count (/proc/<pid>/status) is read every second from its start until the
# recording cameras have been sent everything; the minimum counts once they all play. Prints per case and writer threads min/max, the
# RSS at the end, and the access units the recording cameras lost (sent less kept in the files).
# The readings ("<second> <writer> <threads> <RSS kB>") stay in samples-<M>-<U> with KEEP=1.
#
#   bench/writer/threads.sh   (BUILD=build dir, CASES="16:0 16:200 16:1000 64:0 64:200 64:1000",
#                              RECORD_SECONDS=90, PORT=18557; PORT+1 silent, PORT+2 closed)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CASES=${CASES:-16:0 16:200 16:1000 64:0 64:200 64:1000}
RECORD_SECONDS=${RECORD_SECONDS:-90}
PORT=${PORT:-18557}
SILENT_PORT=$((PORT + 1))
CLOSED_PORT=$((PORT + 2))
CAMERAS=0
source "$ROOT/bench/writer/lib.sh"
for p in $SILENT_PORT $CLOSED_PORT; do
  if ss -ltn "( sport = :$p )" | grep -q LISTEN; then echo "port $p is taken; set PORT" >&2; exit 1; fi
done
SILENT=""
trap 'PIDS[silent]=$SILENT; stop_all; remove_tmp' EXIT

make_source
n_cases=$(wc -w <<<"$CASES")
"$BIN/bench_silent_server" "$SILENT_PORT" $((n_cases * (RECORD_SECONDS + 300))) >"$TMP/silent.txt" 2>&1 &
SILENT=$!

# One case: adds "<M> <U> <kind> <threads min> <threads max> <RSS kB> <units sent> <units lost>"
# lines to the results.
run_case() {  # <M> <U>
  local m=$1 u=$2 kind i lines
  CAMERAS=$m
  names=()
  for ((i = 0; i < m; i++)); do names+=("$(printf cam%03d "$i")"); done
  wait_boundary >&2
  start_server
  for kind in tcp udp; do
    lines=""
    for n in "${names[@]}"; do lines+="$n: $(url "$kind" "$n")"$'\n'; done
    for ((i = 0; i < u; i++)); do
      if ((i % 2)); then
        lines+="$(printf u%04d "$i"): rtsp://127.0.0.1:$SILENT_PORT/silent/$(printf u%04d "$i")"$'\n'
      else
        lines+="$(printf u%04d "$i"): rtsp://127.0.0.1:$CLOSED_PORT/refused/$(printf u%04d "$i")"$'\n'
      fi
    done
    rm -rf "$TMP/home-$kind"
    start_writer "$kind" "$TMP/home-$kind" "$lines"
  done
  declare -A lo hi rss
  local done=0 playing=0 s r t h
  for ((s = 0; s < RECORD_SECONDS + 120 && ! done; s++)); do
    (($(count play) >= 2 * m)) && playing=1
    for kind in tcp udp; do
      read -r r t h < <(proc_sample "${PIDS[$kind]}") || { echo "writer $kind has ended" >&2; exit 1; }
      ((playing)) && { [[ -z ${lo[$kind]:-} ]] || ((t < lo[$kind])); } && lo[$kind]=$t
      ((t > ${hi[$kind]:-0})) && hi[$kind]=$t
      rss[$kind]=$r
      echo "$s $kind $t $r" >>"$TMP/samples-$m-$u"
    done
    (($(count sent) >= 2 * m)) && done=1
    sleep 1
  done
  ((done)) || echo "not every session was sent all its units in time" >&2
  sleep 3
  stop_all
  SERVER=""
  PIDS=()
  for kind in tcp udp; do
    local sent kept
    sent=$(sent_of "$kind")
    kept=$(kept_tavex "$TMP/home-$kind")
    echo "$m $u $kind ${lo[$kind]:--1} ${hi[$kind]} ${rss[$kind]} $sent $((sent - kept))" | tee -a "$TMP/results"
    writer_said "$kind" >&2
  done
}

: >"$TMP/results"
for c in $CASES; do
  m=${c%:*} u=${c#*:}
  echo "case: $m recording, $u unreachable..."
  run_case "$m" "$u"
done
PIDS[silent]=$SILENT
stop_all
SILENT=""
PIDS=()

echo
printf '%9s %11s %-10s %11s %11s %11s %11s %11s\n' recording unreachable writer "threads min" \
  "threads max" "RSS MiB" "units sent" "units lost"
awk '{ printf "%9d %11d %-10s %11d %11d %11.1f %11d %11d\n", $1, $2, "writer " $3, $4, $5, $6 / 1024, $7, $8 }' \
  "$TMP/results"
echo "the silent server $(cat "$TMP/silent.txt")"
exit 0

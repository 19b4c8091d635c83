# Shared by run.sh and stall.sh (sourced): the cameras, the writers and the bookkeeping.
# Expects ROOT, CAMERAS, RECORD_SECONDS and PORT to be set; CUT_SECONDS is passed to the server.
BUILD=${BUILD:-$ROOT/build}
BIN=$BUILD/bench/writer
for b in bench_replay_server bench_silent_server bench_floor_recorder bench_count_units writer_bench_tcp \
  writer_bench_udp; do
  [[ -x $BIN/$b ]] || { echo "missing $BIN/$b: build first" >&2; exit 1; }
done
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "ffmpeg/ffprobe needed" >&2; exit 1; }
if ss -ltn "( sport = :$PORT )" | grep -q LISTEN; then echo "port $PORT is taken; set PORT" >&2; exit 1; fi

BOUNDARY_AT=${BOUNDARY_AT:-50}  # second of the minute at which the recorders start
TMP=$(mktemp -d "${TMPDIR:-/tmp}/bench-writer.XXXXXX")
# Every recorder keeps every camera's stream (about 525 kB a second, 600 with a margin): 256
# cameras and four recorders write some 60 GB in two minutes. Refuse before filling the disk.
need_kb=$((CAMERAS * RECORD_SECONDS * $(wc -w <<<"${RECORDERS:-writer}") * 600))
free_kb=$(df -Pk "$TMP" | awk 'NR == 2 { print $4 }')
if ((need_kb > free_kb)); then
  echo "the recorders would write about $((need_kb >> 20)) GiB and $TMP has $((free_kb >> 20)) GiB free" >&2
  rm -rf "$TMP"
  exit 1
fi
SERVER=""
declare -A PIDS  # recorder -> its PIDs
all_pids() { echo "${PIDS[@]}" $SERVER; }
stop_all() {
  local p pids
  pids=$(all_pids)
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
}
remove_tmp() {
  [[ -n ${KEEP:-} ]] && echo "kept $TMP" || rm -rf "$TMP"
  rm -f "$BIN/cameras-tcp.yaml" "$BIN/cameras-udp.yaml"
  [[ -z ${BASE:-} ]] || rm -f "$BASE/bench/writer/cameras-tcp.yaml" "$BASE/bench/writer/cameras-udp.yaml"
}

names=()
for ((i = 0; i < CAMERAS; i++)); do names+=("$(printf cam%03d "$i")"); done
url() { echo "rtsp://127.0.0.1:$PORT/$1/$2"; }

# An H.264 stream made with ffmpeg (libx264 ultrafast, 25 fps, 2 s GOP; the rate is asked a
# little above 4M because ultrafast undershoots, the printed rate is what the file has).
make_source() {
  echo "making the source stream..."
  timeout 120 ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
    -f lavfi -i "nullsrc=size=1920x1080:rate=25,geq=random(1)*255:128:128" -t 20 \
    -filter_complex "[1]format=yuv420p[n];[0][n]blend=all_mode=addition:all_opacity=0.15,format=yuv420p" \
    -c:v libx264 -preset ultrafast -b:v 4600k -maxrate 4600k -bufsize 4600k -g 50 -an -f h264 "$TMP/source.h264"
  echo "source: $(($(stat -c %s "$TMP/source.h264") * 8 / 20000)) kbit/s"
}

# The writer starts recording at the next minute boundary; everyone starts a little before one
# so that the recorders run side by side (a writer that is not ready at the boundary waits for
# the next one, and its sessions would play a minute after the others').
wait_boundary() {
  local wait=$(((BOUNDARY_AT - $(date +%-S) + 60) % 60))
  echo "waiting ${wait} s for the minute boundary..."
  sleep "$wait"
}

# SOURCE=paced (bench_replay_server: each frame's packets spread over the frame interval) or
# burst (GStreamer's RTSP server, burst_server.py: each frame's packets sent together, as
# hardware encoders do; it replays a file, so the 20 s source is repeated to hold every unit,
# in Matroska for the times).
SOURCE=${SOURCE:-paced}
start_server() {
  local units=$((RECORD_SECONDS * 25)) max=$((RECORD_SECONDS + 90))
  case $SOURCE in
    paced)
      "$BIN/bench_replay_server" "$TMP/source.h264" "$PORT" "$units" "$max" ${CUT_SECONDS:-} \
        >"$TMP/server.txt" 2>"$TMP/server.log" &
      ;;
    burst)
      [[ -z ${CUT_SECONDS:-} ]] || { echo "SOURCE=burst cuts no sessions" >&2; exit 1; }
      local i
      for ((i = 0; i * 500 < units + 500; i++)); do cat "$TMP/source.h264"; done >"$TMP/long.h264"
      ffmpeg -nostdin -loglevel error -f h264 -framerate 25 -i "$TMP/long.h264" -c copy "$TMP/long.mkv"
      /usr/bin/python3 "$ROOT/bench/writer/burst_server.py" "$TMP/long.mkv" "$PORT" "$units" "$max" \
        "$CAMERAS" >"$TMP/server.txt" 2>"$TMP/server.log" &
      ;;
    *) echo "SOURCE is paced or burst" >&2; exit 1 ;;
  esac
  SERVER=$!
  for _ in $(seq 100); do  # GStreamer's server mounts every path before it listens
    ss -ltn "( sport = :$PORT )" | grep -q LISTEN && return 0
    sleep 0.2
  done
  echo "the $SOURCE server does not listen on $PORT" >&2
  exit 1
}

# start_writer tcp|udp|base-tcp|base-udp <home> [<lines>]: the writer on its cameras file, over
# TCP or its default transport (base-: the writer of the build BASE); the file is every camera of
# names on group <kind>, or the "name: address" lines given.
start_writer() {
  local kind=$1 home=$2 n bin=$BIN
  [[ $kind != base-* ]] || bin=$BASE/bench/writer
  local file=$bin/cameras-${kind#base-}.yaml
  [[ -x $bin/writer_bench_${kind#base-} ]] || { echo "missing $bin/writer_bench_${kind#base-}" >&2; exit 1; }
  if (($# > 2)); then
    echo "$3" >"$file"
  else
    : >"$file"
    for n in "${names[@]}"; do echo "$n: $(url "$kind" "$n")" >>"$file"; done
  fi
  mkdir -p "$home"
  HOME=$home "$bin/writer_bench_${kind#base-}" >"$TMP/writer-$kind.out" 2>&1 &
  PIDS[$kind]=$!
}

# Lines of the server's: "play <path>" and "sent <path> <units>".
count() { grep -c "^$1 " "$TMP/server.txt" || true; }
wait_playing() {  # <sessions>; many take a while to set up on a loaded machine
  for _ in $(seq $((120 + CAMERAS / 2))); do
    (($(count play) >= $1)) && return 0
    sleep 1
  done
  echo "only $(count play) of $1 sessions play" >&2
  exit 1
}
wait_sent() {  # <sessions>: every one has been sent all its units, or the time is up
  for _ in $(seq $((RECORD_SECONDS + 60))); do
    (($(count sent) >= $1)) && break
    sleep 1
  done
  sleep 3  # the tail in flight reaches the files
}
sent_of() { awk -v g="/$1/" '$1 == "sent" && index($2, g) == 1 { s += $3 } END { print s + 0 }' "$TMP/server.txt"; }
sum() { awk '{ s += $2 } END { print s + 0 }'; }
kept_tavex() {  # <home>: access units in a writer's segment files
  "$BIN/bench_count_units" tavex $(for n in "${names[@]}"; do echo "$1/storage/data/$n"; done) | sum
}
writer_said() {  # <kind>: the writer's complaints, counted
  if grep -qiE "error|fail|no data" "$TMP/writer-$1.out"; then
    echo "writer $1 said:"
    grep -iE "error|fail|no data" "$TMP/writer-$1.out" | sed -E 's/^[0-9TZ:.+-]+\s+//' | sort | uniq -c | sort -rn | head -5
  fi
}
proc_sample() {  # <pid>: "VmRSS-kB threads VmHWM-kB" of the process, or nothing once it is gone
  awk '/^VmRSS/ { r = $2 } /^Threads/ { t = $2 } /^VmHWM/ { h = $2 } END { if (t) print r, t, h }' \
    "/proc/$1/status" 2>/dev/null || true
}

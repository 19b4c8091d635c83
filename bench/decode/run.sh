#!/usr/bin/env bash
# Decodes one minute of 1080p H.265 at 25 fps to RGBA on one thread, with H265Decoder and with
# `ffmpeg -threads 1 -i in.h265 -pix_fmt rgba -f null -`, and prints milliseconds per frame for
# both. Usage: bench/decode/run.sh [BUILD_DIR] (default: build); the clip is made once and kept
# in BUILD_DIR/bench/decode/work.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin="$build/bench/decode/decode_bench"
[ -x "$bin" ] || { echo "run.sh: $bin not built" >&2; exit 1; }
work="$build/bench/decode/work"
mkdir -p "$work"
clip="$work/in.h265"
if [ ! -s "$clip" ]; then
  echo "making $clip (60 s of 1920x1080 at 25 fps, libx265)" >&2
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 \
    -t 60 -pix_fmt yuv420p -c:v libx265 -preset veryfast -x265-params log-level=error \
    -f hevc "$clip.part"
  mv "$clip.part" "$clip"
fi

"$bin" "$clip" --benchmark_out="$work/ours.json" --benchmark_out_format=json >&2

# ffmpeg's own clocks of each whole run (-benchmark prints utime, stime and rtime) over the
# frames it decoded; three runs, as for ours. CPU time is given beside wall time because other
# work on the host stretches the wall time of both.
times=""
for pass in 1 2 3; do
  ffmpeg -hide_banner -nostdin -benchmark -progress "$work/progress.txt" \
    -threads 1 -i "$clip" -pix_fmt rgba -f null - 2>"$work/ffmpeg.log"
  times="$times $(grep -o 'bench: utime=[0-9.]*s stime=[0-9.]*s rtime=[0-9.]*s' "$work/ffmpeg.log" |
    tail -1 | sed -E 's/.*utime=([0-9.]*)s stime=([0-9.]*)s rtime=([0-9.]*)s/\1,\2,\3/')"
done
frames=$(grep '^frame=' "$work/progress.txt" | tail -1 | cut -d= -f2)

python3 - "$work/ours.json" "$frames" $times <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
units = runs[0]["units"]
# Times of a pass are in seconds (the benchmark's unit); a pass decodes every unit once.
ours_wall = min(b["real_time"] for b in runs) * 1000 / units
ours_cpu = min(b["cpu_time"] for b in runs) * 1000 / units
frames = int(sys.argv[2])
ff = [tuple(float(x) for x in t.split(",")) for t in sys.argv[3:]]
ff_wall = min(r for _, _, r in ff) * 1000 / frames
ff_cpu = min(u + s for u, s, _ in ff) * 1000 / frames
print(f"H265Decoder: {ours_wall:.3f} ms per frame wall, {ours_cpu:.3f} ms CPU "
      f"(best of {len(runs)} passes, {int(units)} units, {int(runs[0]['pictures'])} pictures, "
      f"RGBA frame made {int(runs[0]['rgba_remakes'])} time(s) per pass)")
print(f"ffmpeg:      {ff_wall:.3f} ms per frame wall, {ff_cpu:.3f} ms CPU "
      f"(best of {len(ff)} runs, {frames} frames)")
print(f"ratio ours/ffmpeg: {ours_wall / ff_wall:.3f} wall, {ours_cpu / ff_cpu:.3f} CPU")
PY

#!/usr/bin/env bash
# Segment write and read+parse against cp. Usage: bench/storage/run.sh [BUILD_DIR] [seconds] [runs]
# (default build dir: build). ffmpeg makes the clip; everything lives in a temporary directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin="$build/bench/storage/bench_storage"
[ -x "$bin" ] || { echo "run.sh: $bin not built" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "run.sh: ffmpeg is needed" >&2; exit 1; }
exec "$bin" "${2:-60}" "${3:-5}"

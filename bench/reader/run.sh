#!/usr/bin/env bash
# The reader's conversion pass over 60 one-minute segments against ffmpeg -c copy.
# Usage: bench/reader/run.sh [BUILD_DIR] [segments] [runs] (default build dir: build). ffmpeg
# makes the clip; everything lives in a temporary directory (about 8 GB for 60 segments).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin="$build/bench/reader/bench_reader_catchup"
[ -x "$bin" ] || { echo "run.sh: $bin not built" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "run.sh: ffmpeg is needed" >&2; exit 1; }
exec "$bin" "${2:-60}" "${3:-1}"

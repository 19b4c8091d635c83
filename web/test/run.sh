#!/bin/sh
# Runs the web tests: the static server's own tests, then the browser test.
#   run.sh [--storage DIR] [--camera NAME] [--expect-audio] [--reader PATH]
# Without --storage a storage tree is made with ffmpeg in a temporary directory
# (two cameras, each five one-minute segments with a two-minute gap) and removed afterwards.
# Needs: node and npm, python3, chromium (or CHROMIUM=path), ffmpeg when no --storage is given.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
web=$(dirname "$here")
storage=
camera=
audio=
reader=
while [ $# -gt 0 ]; do
  case $1 in
    --storage) [ $# -ge 2 ] || { echo "run.sh: --storage needs a directory" >&2; exit 2; }; storage=$2; shift 2 ;;
    --camera) [ $# -ge 2 ] || { echo "run.sh: --camera needs a name" >&2; exit 2; }; camera=$2; shift 2 ;;
    --expect-audio) audio=--expect-audio; shift ;;
    # The real reader's API over a tree the programs made (else a stand-in answers).
    --reader) [ $# -ge 2 ] || { echo "run.sh: --reader needs a path" >&2; exit 2; }; reader=$2; shift 2 ;;
    *) echo "usage: $0 [--storage DIR] [--camera NAME] [--expect-audio] [--reader PATH]" >&2; exit 2 ;;
  esac
done

need() { command -v "$1" >/dev/null 2>&1 || { echo "run.sh: $1 not found ($2)" >&2; exit 1; }; }
need node "Debian package nodejs"
need npm "Debian package npm"
PYTHON=${PYTHON:-python3}
need "$PYTHON" "Debian package python3"
export PYTHON
if [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
  echo "run.sh: chromium not found (Debian package chromium, or set CHROMIUM)" >&2
  exit 1
fi

if [ ! -f "$web/node_modules/hls.js/dist/hls.min.js" ] || [ ! -d "$web/node_modules/playwright-core" ]; then
  echo "run.sh: installing npm packages (npm ci)"
  (cd "$web" && npm ci --no-audit --no-fund)
fi

tmp=
cleanup() { [ -z "$tmp" ] || rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

expect=$audio
if [ -z "$storage" ]; then
  need ffmpeg "Debian package ffmpeg"
  tmp=$(mktemp -d)
  storage=$tmp/storage
  # Two cameras, so that another camera's timeline is checked too, and 198 more, so that what an
  # open page asks for is seen with 200 cameras.
  sh "$here/make_tree.sh" "$storage" --camera 'realmonitor?channel=1&subtype=0' --camera 'cam #2' \
    --extra-cameras 198 >/dev/null
  [ -n "$camera" ] || camera='realmonitor?channel=1&subtype=0'
  expect="$expect --expect-minutes 5 --expect-missing 2"
fi

echo "run.sh: server tests"
timeout -k 10 120 "$PYTHON" "$here/serve_test.py"

echo "run.sh: browser test over $storage"
if [ -n "$camera" ]; then
  # shellcheck disable=SC2086
  timeout -k 10 300 node "$here/browser_test.mjs" --storage "$storage" --camera "$camera" $expect ${reader:+--reader "$reader"}
else
  # shellcheck disable=SC2086
  timeout -k 10 300 node "$here/browser_test.mjs" --storage "$storage" $expect ${reader:+--reader "$reader"}
fi
echo "run.sh: web tests passed"

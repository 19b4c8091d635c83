#!/usr/bin/env bash
# Deletion throughput on a small tmpfs (needs root to mount it): 200 cameras x a day of tiny
# minutes, the floor above the free space. Usage: bench/retention/run.sh [BUILD_DIR] [cameras]
# [minutes] [tmpfs size]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
cameras=${2:-200}
minutes=${3:-1440}
size=${4:-3g}
mnt=$(mktemp -d)
mount -t tmpfs -o "size=$size" tmpfs "$mnt"
trap 'umount "$mnt"; rmdir "$mnt"' EXIT
"$build/bench/retention/bench_retention" "$mnt" "$cameras" "$minutes"

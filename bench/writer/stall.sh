#!/usr/bin/env bash
# A disk that stalls: the writer over TCP and over UDP records CAMERAS cameras (4 Mbit/s 1080p,
# packets paced as in run.sh) into one file system on a loop device, which is frozen with
# fsfreeze for STALL_SECONDS while every session plays. Prints per writer the access units due,
# sent and lost (due less kept in the files), and what the writer logged (a session that took the stall for a silent camera says
# "no data received"). Needs root for mount and fsfreeze.
#
#   bench/writer/stall.sh   (BUILD=build dir, CAMERAS=16, RECORD_SECONDS=60, STALL_SECONDS=15,
#                            STALL_AFTER=15, PORT=18555)
#
# The image, the mount and the temp data are removed at the end; the file system is thawed
# before anything else is stopped.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CAMERAS=${CAMERAS:-16}
RECORD_SECONDS=${RECORD_SECONDS:-60}
STALL_SECONDS=${STALL_SECONDS:-15}
STALL_AFTER=${STALL_AFTER:-15}
PORT=${PORT:-18555}
((RECORD_SECONDS > STALL_AFTER + STALL_SECONDS + 5)) || { echo "RECORD_SECONDS is too short" >&2; exit 1; }
command -v fsfreeze >/dev/null && command -v mkfs.ext4 >/dev/null || { echo "fsfreeze and mkfs.ext4 needed" >&2; exit 1; }
source "$ROOT/bench/writer/lib.sh"

MNT=$TMP/mnt
mkdir -p "$MNT"
truncate -s 4G "$TMP/disk.img"
mkfs.ext4 -q -F "$TMP/disk.img"
mount -o loop "$TMP/disk.img" "$MNT" || { echo "cannot mount a loop device here" >&2; rm -rf "$TMP"; exit 1; }
FROZEN=0
finish() {
  ((FROZEN)) && fsfreeze -u "$MNT"
  stop_all
  umount "$MNT" 2>/dev/null || umount -l "$MNT"
  remove_tmp
}
trap finish EXIT

make_source
wait_boundary
start_server
for kind in tcp udp; do start_writer "$kind" "$MNT/home-$kind"; done
echo "recording $CAMERAS cameras x 2 writers for ${RECORD_SECONDS} s..."
wait_playing $((2 * CAMERAS))
sleep "$STALL_AFTER"
echo "freezing the file system for ${STALL_SECONDS} s..."
fsfreeze -f "$MNT"
FROZEN=1
sleep "$STALL_SECONDS"
fsfreeze -u "$MNT"
FROZEN=0
echo "thawed"
wait_sent $((2 * CAMERAS))
stop_all
SERVER=""

echo
echo "$CAMERAS cameras, ${RECORD_SECONDS} s of stream each, file system frozen for ${STALL_SECONDS} s"
# A session that ended is sent no more: count against what every camera had to send.
want=$((CAMERAS * RECORD_SECONDS * 25))
printf '%-12s %11s %11s %11s\n' writer "units due" "units sent" "units lost"
for k in tcp udp; do
  sent=$(sent_of "$k")
  kept=$(kept_tavex "$MNT/home-$k")
  printf '%-12s %11d %11d %11d\n' "writer $k" "$want" "$sent" $((want - kept))
done
for k in tcp udp; do writer_said "$k"; done
exit 0

#!/bin/sh
# Builds a storage tree like the one the recorder produces, with ffmpeg alone:
#   DIR/data/<camera>/Master<camera>.m3u8
#   DIR/data/<camera>/320-240/Media<camera>.m3u8
#   DIR/data/<camera>/320-240/<HH-MM-SS_DD-MM-YYYY>_videoFragment_<n>.ts  for n = 0 1 2 5 6
# Files 0-2 are one recording session and 5-6 a second one whose timestamps start
# again, so the playlist carries a discontinuity before 5 and the timeline a
# two-minute gap. Segments are 60 s of 320x240 test pattern (small and quick to make).
# Also drops a .log and a .tavex file that a server must refuse to hand out.
#
# Usage: make_tree.sh DIR [--camera NAME]... [--seconds S]
#   --camera NAME  a camera to make (repeatable; default realmonitor?channel=1&subtype=0);
#                  all get the same recordings
#   --seconds S  segment length (default 60; shorter makes the tree faster but
#                then the 60 s playlist durations no longer match the media)
set -eu

usage() { echo "usage: $0 DIR [--camera NAME]... [--seconds S]" >&2; exit 2; }
[ $# -ge 1 ] || usage
dir=$1; shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/cameras"
seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --camera) [ $# -ge 2 ] || usage; printf '%s\n' "$2" >> "$work/cameras"; shift 2 ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    *) usage ;;
  esac
done
command -v ffmpeg >/dev/null || { echo "make_tree: ffmpeg not found" >&2; exit 1; }
[ -s "$work/cameras" ] || echo 'realmonitor?channel=1&subtype=0' > "$work/cameras"
res=320-240

# One session = one continuous encode cut into segments, so timestamps run on
# across its files and restart with the next session, as a recorder's would.
session() { # first-number count
  first=$1 count=$2
  ffmpeg -nostdin -v error -y \
    -f lavfi -i "testsrc2=size=320x240:rate=25,format=yuv420p" \
    -t $((seconds * count)) -an \
    -c:v libx264 -preset ultrafast -profile:v baseline -level 3.0 -crf 35 -g 50 \
    -force_key_frames "expr:gte(t,n_forced*$seconds)" \
    -f segment -segment_time "$seconds" -segment_format mpegts \
    -segment_start_number "$first" -reset_timestamps 0 \
    "$work/seg_%d.ts"
}
session 0 3
session 5 2

# Start times: local wall-clock minutes across an hour boundary (09:58 ... 10:04 on 1 April 2025);
# minutes 10:01 and 10:02 were not recorded.
name() { # number -> file name
  case $1 in
    0) t=09-58-00 ;; 1) t=09-59-00 ;; 2) t=10-00-00 ;;
    5) t=10-03-00 ;; 6) t=10-04-00 ;;
    *) echo "make_tree: no time for $1" >&2; exit 1 ;;
  esac
  echo "${t}_01-04-2025_videoFragment_$1.ts"
}

# Camera and resolution names go into playlist URIs as percent-encoded path segments.
pct() {
  python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"
}

while IFS= read -r camera; do
  camdir=$dir/data/$camera
  resdir=$camdir/$res
  mkdir -p "$resdir"
  {
    printf '#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:60\n'
    prev=
    for n in 0 1 2 5 6; do
      cp "$work/seg_$n.ts" "$resdir/$(name $n)"
      if [ -n "$prev" ] && [ "$n" -ne $((prev + 1)) ]; then
        printf '#EXT-X-DISCONTINUITY\n'
      fi
      printf '#EXTINF:60.000,\n./%s\n' "$(name $n)"
      prev=$n
    done
  } > "$resdir/Media$camera.m3u8"

  {
    printf '#EXTM3U\n#EXT-X-VERSION:6\n'
    printf '#EXT-X-STREAM-INF:PROGRAM-ID=%s,BANDWIDTH=750000,CODECS="avc1.42E01E",RESOLUTION=320x240,NAME="%s-camera %s",FRAME-RATE=29.997\n' \
      "$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')" "$camera" "$res"
    printf './%s/Media%s.m3u8\n' "$(pct "$res")" "$(pct "$camera")"
  } > "$camdir/Master$camera.m3u8"

  # What else lies in a real tree and must never be served.
  echo "secret log line" > "$camdir/reader-cam_10-00-00_01-04-2025.log"
  echo "raw segment" > "$resdir/10-05-00_01-04-2025_videoFragment_7.tavex"

  echo "made $camdir"
done < "$work/cameras"

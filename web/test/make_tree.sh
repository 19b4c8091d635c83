#!/bin/sh
# Builds a storage tree like the one the recorder produces, with ffmpeg alone:
#   DIR/data/<camera>/Master<camera>.m3u8
#   DIR/data/<camera>/320-240/Media<camera>.m3u8                every stream
#   DIR/data/<camera>/320-240/Media<camera>_<YYYY-MM-DD>.m3u8   the streams of one day
#   DIR/data/<camera>/320-240/Live<camera>.m3u8                 the newest streams
#   DIR/data/<camera>/320-240/<HH-MM-SS_DD-MM-YYYY>_videoFragment_<n>.ts
# On 1 April 2025: n = 0 1 2 (09:58-10:00) and 5 6 (10:03, 10:04); on 2 April 2025: n = 20 21
# (12:00, 12:01). Files 0-2 are one recording session, 5-6 and 20-21 others whose timestamps
# start again, so the playlists carry discontinuities before 5 and 20, and the first day's
# timeline a two-minute gap. Segments are 60 s of 320x240 test pattern (small and quick to make).
# Also drops a .log and a .tavex file that a server must refuse to hand out.
#
# Usage: make_tree.sh DIR [--camera NAME]... [--seconds S] [--extra-cameras N]
#   --camera NAME  a camera to make (repeatable; default realmonitor?channel=1&subtype=0);
#                  all get the same recordings
#   --seconds S  segment length (default 60; shorter makes the tree faster but
#                then the 60 s playlist durations no longer match the media)
#   --extra-cameras N  N more cameras extra-001 ... with the same recordings (hard links), to
#                  see what a page costs with many cameras
set -eu

usage() { echo "usage: $0 DIR [--camera NAME]... [--seconds S] [--extra-cameras N]" >&2; exit 2; }
[ $# -ge 1 ] || usage
dir=$1; shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/cameras"
seconds=60
extra=0
while [ $# -gt 0 ]; do
  case $1 in
    --camera) [ $# -ge 2 ] || usage; printf '%s\n' "$2" >> "$work/cameras"; shift 2 ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --extra-cameras) [ $# -ge 2 ] || usage; extra=$2; shift 2 ;;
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
session 20 2

# Start times: local wall-clock minutes across an hour boundary (09:58 ... 10:04 on 1 April 2025,
# minutes 10:01 and 10:02 not recorded), and two minutes of the next day.
name() { # number -> file name
  case $1 in
    0) t=09-58-00_01-04-2025 ;; 1) t=09-59-00_01-04-2025 ;; 2) t=10-00-00_01-04-2025 ;;
    5) t=10-03-00_01-04-2025 ;; 6) t=10-04-00_01-04-2025 ;;
    20) t=12-00-00_02-04-2025 ;; 21) t=12-01-00_02-04-2025 ;;
    *) echo "make_tree: no time for $1" >&2; exit 1 ;;
  esac
  echo "${t}_videoFragment_$1.ts"
}
all="0 1 2 5 6 20 21"

# Camera and resolution names go into playlist URIs as percent-encoded path segments.
pct() {
  python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"
}

# A media playlist of some of the streams: type ("" for none), first sequence number,
# discontinuity sequence, whether it is ended, then the numbers.
playlist() {
  type=$1 first=$2 disc=$3 ended=$4; shift 4
  printf '#EXTM3U\n#EXT-X-VERSION:6\n'
  [ -z "$type" ] || printf '#EXT-X-PLAYLIST-TYPE:%s\n' "$type"
  printf '#EXT-X-MEDIA-SEQUENCE:%s\n' "$first"
  [ "$disc" = 0 ] || printf '#EXT-X-DISCONTINUITY-SEQUENCE:%s\n' "$disc"
  printf '#EXT-X-TARGETDURATION:60\n'
  for n in "$@"; do
    case $n in 5|20) printf '#EXT-X-DISCONTINUITY\n' ;; esac
    printf '#EXTINF:60.000,\n./%s\n' "$(name "$n")"
  done
  [ "$ended" = 0 ] || printf '#EXT-X-ENDLIST\n'
}

# make_camera NAME [SOURCE_RESDIR]: streams copied from the encodes, or hard links of SOURCE's.
make_camera() {
  camera=$1 source=${2:-}
  camdir=$dir/data/$camera
  resdir=$camdir/$res
  mkdir -p "$resdir"
  for n in $all; do
    if [ -n "$source" ]; then
      ln "$source/$(name "$n")" "$resdir/$(name "$n")"
    else
      cp "$work/seg_$n.ts" "$resdir/$(name "$n")"
    fi
  done
  # Sequence numbers run over all of them, 0 to 6; days end once they are over.
  # shellcheck disable=SC2086
  playlist "" 0 0 0 $all > "$resdir/Media$camera.m3u8"
  playlist EVENT 0 0 1 0 1 2 5 6 > "$resdir/Media${camera}_2025-04-01.m3u8"
  playlist EVENT 5 1 1 20 21 > "$resdir/Media${camera}_2025-04-02.m3u8"
  # shellcheck disable=SC2086
  playlist "" 0 0 0 $all > "$resdir/Live$camera.m3u8"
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
}

first_resdir=
while IFS= read -r camera; do
  make_camera "$camera"
  [ -n "$first_resdir" ] || first_resdir=$dir/data/$camera/$res
done < "$work/cameras"
i=1
while [ "$i" -le "$extra" ]; do
  make_camera "$(printf 'extra-%03d' "$i")" "$first_resdir" >/dev/null
  i=$((i + 1))
done

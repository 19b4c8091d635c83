#!/usr/bin/env bash
# Regenerates the packet captures of the interop test with GStreamer's own payloaders. Each
# file holds RTP packets framed by 16-bit lengths (RFC 4571). Small MTUs force fragmentation;
# the video streams are encoded once and payloaded twice, with a small and a large MTU.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
video="videotestsrc num-buffers=10 pattern=ball ! video/x-raw,width=64,height=48,framerate=10/1"
audio="audiotestsrc num-buffers=10 samplesperbuffer=1024 wave=sine"
out() { echo "rtpstreampay ! filesink location=$1"; }
run() { gst-launch-1.0 -q $1 >/dev/null; }

# Matroska keeps the timestamps between encoding and payloading.
run "$video ! x264enc key-int-max=5 bframes=0 ! h264parse ! matroskamux ! filesink location=$tmp/h264.mkv"
run "$video ! x265enc key-int-max=5 ! h265parse ! matroskamux ! filesink location=$tmp/h265.mkv"
run "$video ! videoconvert ! video/x-raw,format=I420 ! jpegenc ! matroskamux ! filesink location=$tmp/jpeg420.mkv"
run "$video ! videoconvert ! video/x-raw,format=Y42B ! jpegenc ! matroskamux ! filesink location=$tmp/jpeg422.mkv"
from() { echo "filesrc location=$tmp/$1.mkv ! matroskademux"; }
for mtu in 120 1400; do
  suffix=$([ $mtu = 120 ] && echo "" || echo "_mtu$mtu")
  run "$(from h264) ! h264parse ! rtph264pay mtu=$mtu config-interval=-1 aggregate-mode=zero-latency ! $(out h264$suffix.rtp)"
  run "$(from h265) ! h265parse ! rtph265pay mtu=$mtu config-interval=-1 aggregate-mode=zero-latency ! $(out h265$suffix.rtp)"
done
# Two slices per picture, payloaded small: the loss test drops chosen packets of it.
run "videotestsrc num-buffers=20 pattern=ball ! video/x-raw,width=160,height=120,framerate=10/1 ! x264enc key-int-max=10 bframes=0 option-string=slices=2 ! h264parse ! matroskamux ! filesink location=$tmp/h264_slices.mkv"
run "$(from h264_slices) ! h264parse ! rtph264pay mtu=300 config-interval=-1 aggregate-mode=zero-latency ! $(out h264_slices.rtp)"
for mtu in 300 1400; do
  suffix=$([ $mtu = 300 ] && echo "" || echo "_mtu$mtu")
  run "$(from jpeg420) ! rtpjpegpay mtu=$mtu ! $(out jpeg420$suffix.rtp)"
  run "$(from jpeg422) ! rtpjpegpay mtu=$mtu ! $(out jpeg422$suffix.rtp)"
done
run "$video ! vp8enc keyframe-max-dist=5 ! rtpvp8pay mtu=120 picture-id-mode=15-bit ! $(out vp8.rtp)"
run "$video ! vp9enc keyframe-max-dist=5 ! rtpvp9pay mtu=120 ! $(out vp9.rtp)"
run "$audio ! audio/x-raw,rate=16000,channels=1 ! voaacenc ! rtpmp4gpay mtu=100 ! $(out aac_generic.rtp)"
run "$audio ! audio/x-raw,rate=16000,channels=1 ! voaacenc ! rtpmp4apay mtu=100 ! $(out aac_latm.rtp)"
run "$audio ! audio/x-raw,format=S16BE,rate=8000,channels=2 ! rtpL16pay ! $(out l16_stereo.rtp)"
run "$audio ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay ! $(out pcma.rtp)"
# No AV1 payloader here: the test packetises this low-overhead OBU stream itself.
run "$video ! av1enc cpu-used=8 keyframe-max-dist=5 ! av1parse ! video/x-av1,stream-format=obu-stream,alignment=tu ! filesink location=av1.obu"
# LATM with the StreamMuxConfig in the stream (cpresent=1): FFmpeg's LOAS muxer writes such
# audioMuxElements; the same encoding as ADTS gives the access units they must hold.
for f in loas adts; do
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=16000:duration=1" -ac 1 -c:a aac \
    -b:a 32k -f $([ $f = loas ] && echo latm || echo adts) aac.$f
done

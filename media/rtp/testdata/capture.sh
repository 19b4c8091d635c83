#!/usr/bin/env bash
# Regenerates the packet captures of the interop test with GStreamer's own payloaders. Each
# file holds RTP packets framed by 16-bit lengths (RFC 4571). Small MTUs force fragmentation.
set -euo pipefail
cd "$(dirname "$0")"
video="videotestsrc num-buffers=10 pattern=ball ! video/x-raw,width=64,height=48,framerate=10/1"
audio="audiotestsrc num-buffers=10 samplesperbuffer=1024 wave=sine"
out() { echo "rtpstreampay ! filesink location=$1"; }
run() { gst-launch-1.0 -q $1 >/dev/null; }

run "$video ! x264enc key-int-max=5 bframes=0 ! rtph264pay mtu=120 config-interval=-1 aggregate-mode=zero-latency ! $(out h264.rtp)"
run "$video ! x265enc key-int-max=5 ! rtph265pay mtu=120 config-interval=-1 aggregate-mode=zero-latency ! $(out h265.rtp)"
run "$video ! vp8enc keyframe-max-dist=5 ! rtpvp8pay mtu=120 picture-id-mode=15-bit ! $(out vp8.rtp)"
run "$video ! vp9enc keyframe-max-dist=5 ! rtpvp9pay mtu=120 ! $(out vp9.rtp)"
run "$video ! videoconvert ! video/x-raw,format=I420 ! jpegenc ! rtpjpegpay mtu=300 ! $(out jpeg420.rtp)"
run "$video ! videoconvert ! video/x-raw,format=Y42B ! jpegenc ! rtpjpegpay mtu=300 ! $(out jpeg422.rtp)"
run "$audio ! audio/x-raw,rate=16000,channels=1 ! voaacenc ! rtpmp4gpay mtu=100 ! $(out aac_generic.rtp)"
run "$audio ! audio/x-raw,rate=16000,channels=1 ! voaacenc ! rtpmp4apay mtu=100 ! $(out aac_latm.rtp)"
run "$audio ! audio/x-raw,format=S16BE,rate=8000,channels=2 ! rtpL16pay ! $(out l16_stereo.rtp)"
run "$audio ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay ! $(out pcma.rtp)"

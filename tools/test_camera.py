#!/usr/bin/env python3
"""A camera for tests: GStreamer's RTSP server with a live test pattern.

Serves one path on a loopback address, optionally behind Basic or Digest credentials or TLS, and
prints "READY rtsp://<host>:<port><path>" (rtsps:// with TLS) once it listens (port 0 picks a free one). Ends on SIGTERM or
SIGINT. Needs Debian's python3-gi and gir1.2-gst-rtsp-server-1.0, so run it with /usr/bin/python3.
"""
import argparse
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate=500 "
            "! video/x-h264,profile=baseline ! rtph264pay name=pay{n} pt=96 config-interval=1",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} "
            "! rtph265pay name=pay{n} pt=96 config-interval=1",
    # B-frames, as most H.265 cameras send them; closed groups of pictures.
    "h265b": "x265enc speed-preset=ultrafast key-int-max={gop} "
             "option-string=bframes=2:open-gop=0:rc-lookahead=4 "
             "! rtph265pay name=pay{n} pt=96 config-interval=1",
    "vp8": "vp8enc deadline=1 keyframe-max-dist={gop} ! rtpvp8pay name=pay{n} pt=96",
    "vp9": "vp9enc deadline=1 keyframe-max-dist={gop} ! rtpvp9pay name=pay{n} pt=96",
    "mjpeg": "jpegenc ! rtpjpegpay name=pay{n} pt=26",
}
# Videos made of two streams: a camera that offers two codecs.
BOTH = {"h265+h264": ["h265", "h264"]}

AUDIO = {
    "pcmu": "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay{n} pt=0",
    "pcma": "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay{n} pt=8",
    "l16": "audio/x-raw,rate=16000,channels=1 ! rtpL16pay name=pay{n} pt=97",
    "aac": "audio/x-raw,rate=16000,channels=1 ! avenc_aac ! rtpmp4gpay name=pay{n} pt=97",
    "opus": "audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay name=pay{n} pt=97",
}


def launch_line(video, audio, fps, gop, width=320, height=240, clip=""):
    parts = []
    n = 0
    if clip:
        # An H.264 Matroska file sent as it is, at its own pace.
        parts.append(f"filesrc location={clip} ! matroskademux ! h264parse ! "
                     "rtph264pay name=pay0 pt=96 config-interval=1")
        n += 1
    elif video != "none":
        for kind in BOTH.get(video, [video]):
            parts.append("videotestsrc is-live=true pattern=ball ! "
                         f"video/x-raw,width={width},height={height},framerate={fps}/1 ! "
                         "videoconvert ! video/x-raw,format=I420 ! "
                         + VIDEO[kind].format(gop=gop, n=n))
            n += 1
    if audio != "none":
        parts.append("audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! "
                     + AUDIO[audio].format(n=n))
    return "( " + " ".join(parts) + " )"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--path", default="/test")
    p.add_argument("--also-path", action="append", default=[],
                   help="another path serving the same stream (repeatable)")
    p.add_argument("--video", choices=["none"] + sorted(VIDEO) + sorted(BOTH), default="h264")
    p.add_argument("--audio", choices=["none"] + sorted(AUDIO), default="none")
    p.add_argument("--fps", type=int, default=15)
    p.add_argument("--gop", type=int, default=15)
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--auth", choices=["basic", "digest"], default="digest")
    p.add_argument("--protocols", choices=["all", "tcp", "udp"], default="all")
    p.add_argument("--tls-cert", default="", help="PEM certificate: serve rtsps")
    p.add_argument("--tls-key", default="", help="PEM key of --tls-cert")
    p.add_argument("--clip", default="", help="H.264 Matroska file to serve instead of --video")
    args = p.parse_args()
    if args.video == "none" and args.audio == "none":
        p.error("nothing to serve")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.host)
    server.set_service(str(args.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(args.video, args.audio, args.fps, args.gop, args.width, args.height,
                                   args.clip))
    factory.set_shared(True)
    # Like a camera, send nothing before PLAY: a media prepared at DESCRIBE would otherwise queue
    # every frame made until PLAY and then send that backlog at once.
    # A clip's demuxer loses its dynamic link when reset; a file has no backlog to send anyway.
    if not args.clip:
        factory.set_suspend_mode(GstRtspServer.RTSPSuspendMode.RESET)
    protocols = {
        "all": GstRtsp.RTSPLowerTrans.UDP | GstRtsp.RTSPLowerTrans.TCP,
        "tcp": GstRtsp.RTSPLowerTrans.TCP,
        "udp": GstRtsp.RTSPLowerTrans.UDP,
    }[args.protocols]
    factory.set_protocols(protocols)

    auth = None
    if args.user or args.tls_cert:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        role = Gst.Structure.new_from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")
        factory.add_role_from_structure(role)
        server.set_auth(auth)
    if args.tls_cert:
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(args.tls_cert, args.tls_key))
        if not args.user:
            auth.set_default_token(token)
    if args.user:
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)

    for path in [args.path] + args.also_path:
        server.get_mount_points().add_factory(path, factory)
    if server.attach(None) == 0:
        print("test_camera: cannot listen", file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    # A test that dies without stopping us must not leave us behind: end with the parent.
    parent = os.getppid()

    def check_parent():
        if os.getppid() != parent:
            loop.quit()
            return False
        return True

    GLib.timeout_add(500, check_parent)
    host = f"[{args.host}]" if ":" in args.host else args.host
    scheme = "rtsps" if args.tls_cert else "rtsp"
    print(f"READY {scheme}://{host}:{server.get_bound_port()}{args.path}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

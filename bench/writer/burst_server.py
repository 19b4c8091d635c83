#!/usr/bin/python3
"""Cameras for the writer benchmark that send each frame as a burst, as hardware encoders do.

GStreamer's RTSP server replays an H.264 stream in Matroska (so that each access unit has its
time) in real time to every RTSP session on 127.0.0.1. Each session gets a pipeline of its own
(filesrc, matroskademux, h264parse, rtph264pay), so all the RTP packets of an access unit leave
together when its time comes, instead of spread over the frame interval as bench_replay_server
sends them. Lines on stdout, as bench_replay_server prints them for run.sh:

  play <path>           when a session starts playing
  sent <path> <units>   when it has been handed all its units

Paths are /<group>/cam000 to cam<cameras - 1> for the groups of run.sh (tcp, udp, base-tcp,
base-udp, ff, floor, cfloor); the tcp groups take only TCP, so a client that tries UDP first falls
back to TCP. Each session gets exactly <units> access units from the start of the file (which must
hold that many), then nothing more. Ends after <max seconds>, on SIGTERM or SIGINT, or when its
parent is gone. Needs Debian's python3-gi and gir1.2-gst-rtsp-server-1.0.

  burst_server.py <file.mkv> <port> <units> <max seconds> <cameras>
"""
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Camera(GstRtspServer.RTSPMediaFactory):
    """One pipeline per session, replaying the file from its start; tells when it plays and ends."""

    def __init__(self, source, units, tcp_only):
        super().__init__()
        self.source = source
        self.units = units
        self.paths = {}  # element made -> the path it was made for
        self.set_shared(False)
        self.connect("media-configure", self.on_configure)
        if tcp_only:
            self.set_protocols(GstRtsp.RTSPLowerTrans.TCP)

    def do_create_element(self, url):
        # identity ends the stream at the buffer that reaches its count: one more than units.
        bin_ = Gst.parse_launch(
            f"filesrc location={self.source} ! matroskademux ! h264parse "
            f"! video/x-h264,alignment=au ! identity name=count eos-after={self.units + 1} "
            "! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400")
        self.paths[bin_] = url.abspath
        return bin_

    def on_configure(self, _factory, media):
        # A media made for DESCRIBE is dropped unplayed; the one of SETUP plays.
        path = self.paths.pop(media.get_element(), "?")

        def state(_media, new):
            if new == Gst.State.PLAYING:
                say(f"play {path}")

        def end(_pad, info):
            # The end of the stream stops here: the session stays open and silent, as the server
            # would otherwise say BYE before the last unit has left.
            if info.get_event().type != Gst.EventType.EOS:
                return Gst.PadProbeReturn.OK
            say(f"sent {path} {self.units}")
            return Gst.PadProbeReturn.DROP

        media.connect("new-state", state)
        pad = media.get_element().get_by_name("count").get_static_pad("src")
        pad.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, end)


def main():
    if len(sys.argv) != 6:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    source, port = sys.argv[1], sys.argv[2]
    units, max_seconds, cameras = (int(a) for a in sys.argv[3:6])
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    # Client connections spread over 32 threads rather than all on one.
    server.get_thread_pool().set_max_threads(32)
    mounts = server.get_mount_points()
    for group in ("tcp", "udp", "base-tcp", "base-udp", "ff", "floor", "cfloor"):
        factory = Camera(source, units, group.endswith("tcp"))
        for n in range(cameras):
            mounts.add_factory(f"/{group}/cam{n:03d}", factory)
    if server.attach(None) == 0:
        print("burst_server: cannot listen", file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    GLib.timeout_add_seconds(max_seconds, loop.quit)
    parent = os.getppid()

    def check_parent():
        if os.getppid() != parent:
            loop.quit()
            return False
        return True

    GLib.timeout_add(500, check_parent)
    loop.run()
    return 0


if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    # Streaming threads may still be in a probe: leave without tearing the interpreter down.
    os._exit(code)

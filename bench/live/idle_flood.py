#!/usr/bin/env python3
"""10,000 idle TCP connections against the writer's HTTP listeners, side by side.

Starts the writer (BUILD/writer/cmd/writer) on free loopback ports with one camera that never
answers, then for each of its two listeners (/metrics, /live) opens N connections that never send
a byte and, while they stay open, scrapes /metrics five times a second apart: the time of each
scrape and the writer's open descriptors. The writer is stopped by its process id at the end.

    python3 bench/live/idle_flood.py [BUILD=build] [N=10000]
"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 100)), hard))
    home = tempfile.mkdtemp(prefix="orv_flood_")
    cams = os.path.join(home, "cameras.yaml")
    with open(cams, "w") as f:
        f.write("gate: rtsp://127.0.0.1:1/video-1\n")
    metrics, live = free_port(), free_port()
    writer = subprocess.Popen(
        [os.path.join(build, "writer/cmd/writer"), "--cameras", cams, "--metrics-port", str(metrics),
         "--http-listen", f"127.0.0.1:{live}"],
        env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        for name, port in (("/metrics", metrics), ("/live", live)):
            socks = []
            for _ in range(n):
                s = socket.socket()
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
                socks.append(s)
            print(f"{n} idle connections to the {name} listener")
            for k in range(5):
                t = time.time()
                try:
                    body = urllib.request.urlopen(f"http://127.0.0.1:{metrics}/metrics",
                                                  timeout=15).read()
                    ok = b"active_rtsp_cameras_total" in body
                except OSError as e:
                    ok = repr(e)
                fds = len(os.listdir(f"/proc/{writer.pid}/fd"))
                print(f"  scrape {k}: {1000 * (time.time() - t):.1f} ms, answered: {ok}, "
                      f"writer descriptors: {fds}")
                time.sleep(1)
            for s in socks:
                s.close()
    finally:
        writer.terminate()
        try:
            writer.wait(timeout=15)
        except subprocess.TimeoutExpired:
            writer.kill()
            writer.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

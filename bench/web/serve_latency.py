#!/usr/bin/env python3
"""Per-request latency of small answers on one kept-alive connection: web/serve.py beside a
plain reference server (Python's stock http.server, HTTP/1.1, which writes the headers and the
body apart and leaves Nagle's algorithm on, as serve.py did before).

    python3 bench/web/serve_latency.py [requests=200]

Prints median, 95th percentile and maximum per server and their ratio. Loopback only.
"""

import functools
import http.client
import http.server
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVE = os.path.join(ROOT, "web", "serve.py")
STATIC = os.path.join(ROOT, "web", "static")


def start_serve(storage):
    proc = subprocess.Popen([sys.executable, SERVE, "--storage", storage, "--port", "0"],
                            stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    line = proc.stdout.readline() if ready else ""
    m = re.match(r"serving http://127\.0\.0\.1:(\d+)/", line)
    if not m:
        proc.kill()
        sys.exit("serve.py did not start: %r" % line)
    return proc, int(m.group(1))


def start_reference():
    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                          functools.partial(Handler, directory=STATIC))
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, srv.server_address[1]


def measure(port, path, n, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    times = []
    try:
        for _ in range(n):
            t = time.perf_counter()
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            r.read()
            times.append((time.perf_counter() - t) * 1000)
            if r.status not in (200, 304):
                sys.exit("%s: HTTP %d" % (path, r.status))
    finally:
        conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.95) - 1], times[-1]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    tmp = tempfile.mkdtemp(prefix="serve-bench-")
    proc, port = start_serve(tmp)
    ref, ref_port = start_reference()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/player.css")
        r = conn.getresponse()
        r.read()
        etag = r.getheader("ETag")
        conn.close()
        rows = [
            ("reference http.server  /player.css", measure(ref_port, "/player.css", n)),
            ("serve.py               /player.css", measure(port, "/player.css", n)),
            ("serve.py               /api/cameras", measure(port, "/api/cameras", n)),
            ("serve.py   304         /player.css", measure(port, "/player.css", n, {"If-None-Match": etag})),
        ]
        print("%d requests each on one kept-alive connection (ms)" % n)
        print("%-38s %8s %8s %8s" % ("", "median", "p95", "max"))
        for name, (med, p95, mx) in rows:
            print("%-38s %8.2f %8.2f %8.2f" % (name, med, p95, mx))
        print("reference / serve.py median: %.0f x" % (rows[0][1][0] / rows[1][1][0]))
    finally:
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(10)
        ref.shutdown()
        ref.server_close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

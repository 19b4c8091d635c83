#!/usr/bin/env python3
"""Tests of serve.py over a small tree with the files a real storage tree holds
next to the recordings (logs, segment files, temporaries) and symlinks that lead out."""

import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import http.server

HERE = os.path.dirname(os.path.abspath(__file__))
SERVE = os.path.join(HERE, "..", "serve.py")
CAM = "realmonitor?channel=1&subtype=0"
ENC = "realmonitor%3Fchannel%3D1%26subtype%3D0"


def start_server(storage, sig_wait=10.0, extra=()):
    proc = subprocess.Popen([sys.executable, SERVE, "--storage", storage, "--port", "0", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + sig_wait
    line = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            line = proc.stdout.readline()
            break
    m = re.match(r"serving http://127\.0\.0\.1:(\d+)/", line)
    if not m:
        proc.kill()
        proc.wait(5)
        raise AssertionError("no ready line: %r" % line)
    return proc, int(m.group(1))


def stop_server(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        os.kill(proc.pid, sig)
    try:
        return proc.wait(5)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(5)
        return None
    finally:
        proc.stdout.close()
        proc.stderr.close()


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="serve-test-")
        storage = os.path.join(cls.tmp, "storage")
        outside = os.path.join(cls.tmp, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "secret.ts"), "w") as f:
            f.write("secret")
        cam = os.path.join(storage, "data", CAM)
        res = os.path.join(cam, "320-240")
        os.makedirs(res)
        os.makedirs(os.path.join(storage, "data", "cam2"))
        os.makedirs(os.path.join(storage, "logs"))
        files = {
            os.path.join(cam, "Master" + CAM + ".m3u8"): "#EXTM3U\n",
            os.path.join(res, "Media" + CAM + ".m3u8"): "#EXTM3U\n",
            os.path.join(res, "10-00-00_01-04-2025_videoFragment_0.ts"): "0123456789",
            os.path.join(res, "10-02-00_01-04-2025_videoFragment_2.m4s"): "moof",
            os.path.join(res, "init.mp4"): "moov",
            os.path.join(res, "10-01-00_01-04-2025_videoFragment_1.tavex"): "raw",
            os.path.join(res, ".Media" + CAM + ".m3u8.tmp"): "partial",
            os.path.join(cam, "reader-cam_10-00-00_01-04-2025.log"): "log",
            os.path.join(cam, "writer-cam_10-00-00_01-04-2025-2025-04-01T10-00-00.000.log.gz"): "old log",
            os.path.join(storage, "logs", "reader-main_10-00-00_01-04-2025.log"): "log",
            os.path.join(storage, "data", "plain-file"): "x",
            os.path.join(res, "notes.txt"): "x",
        }
        for path, text in files.items():
            with open(path, "w") as f:
                f.write(text)
        os.symlink(os.path.join(outside, "secret.ts"), os.path.join(res, "escape.ts"))
        os.symlink(outside, os.path.join(storage, "data", "escaped-camera"))
        os.symlink(os.path.join(res, "10-00-00_01-04-2025_videoFragment_0.ts"), os.path.join(res, "inside.ts"))
        # Links inside data/ whose names pass but whose targets must not be served.
        for link, target in (
            ("log.ts", os.path.join(cam, "reader-cam_10-00-00_01-04-2025.log")),
            ("old-log.ts", os.path.join(cam, "writer-cam_10-00-00_01-04-2025-2025-04-01T10-00-00.000.log.gz")),
            ("segment.ts", os.path.join(res, "10-01-00_01-04-2025_videoFragment_1.tavex")),
            ("temporary.m3u8", os.path.join(res, ".Media" + CAM + ".m3u8.tmp")),
            ("notes.ts", os.path.join(res, "notes.txt")),
            ("main-log.ts", os.path.join(storage, "logs", "reader-main_10-00-00_01-04-2025.log")),
        ):
            os.symlink(target, os.path.join(res, link))
        cls.proc, cls.port = start_server(storage)

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def request(self, path, method="GET", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def test_camera_listing(self):
        status, headers, body = self.request("/api/cameras")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["cache-control"], "no-cache")
        # Directories only, and none reached through a link that leaves data/.
        self.assertEqual(json.loads(body), ["cam2", CAM])

    def test_playlists_and_segments(self):
        status, headers, body = self.request("/data/%s/Master%s.m3u8" % (ENC, ENC))
        self.assertEqual((status, body), (200, b"#EXTM3U\n"))
        self.assertEqual(headers["content-type"], "application/vnd.apple.mpegurl")
        self.assertEqual(headers["cache-control"], "no-cache")
        status, headers, _ = self.request("/data/%s/320-240/Media%s.m3u8" % (ENC, ENC))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/vnd.apple.mpegurl")
        status, headers, body = self.request("/data/%s/320-240/10-00-00_01-04-2025_videoFragment_0.ts" % ENC)
        self.assertEqual((status, body), (200, b"0123456789"))
        self.assertEqual(headers["content-type"], "video/mp2t")
        self.assertNotIn("cache-control", headers)
        # An H.265 variant's fMP4: the init section is rewritten when the stream changes.
        for name, ctype, cache, body in (
                ("10-02-00_01-04-2025_videoFragment_2.m4s", "video/iso.segment", None, b"moof"),
                ("init.mp4", "video/mp4", "no-cache", b"moov")):
            status, headers, got = self.request("/data/%s/320-240/%s" % (ENC, name))
            self.assertEqual((status, got, headers["content-type"]), (200, body, ctype))
            self.assertEqual(headers.get("cache-control"), cache)

    def test_range_and_head(self):
        ts = "/data/%s/320-240/10-00-00_01-04-2025_videoFragment_0.ts" % ENC
        status, headers, body = self.request(ts, headers={"Range": "bytes=2-4"})
        self.assertEqual((status, body, headers["content-range"]), (206, b"234", "bytes 2-4/10"))
        status, _, body = self.request(ts, headers={"Range": "bytes=-3"})
        self.assertEqual((status, body), (206, b"789"))
        status, headers, _ = self.request(ts, headers={"Range": "bytes=20-"})
        self.assertEqual((status, headers["content-range"]), (416, "bytes */10"))
        status, headers, _ = self.request(ts, headers={"Range": "bytes=-0"})
        self.assertEqual((status, headers["content-range"]), (416, "bytes */10"))
        status, _, body = self.request(ts, headers={"Range": "bytes=3-3"})
        self.assertEqual((status, body), (206, b"3"))
        # Malformed, invalid (RFC 9110: ignored) and oversized ranges get the whole file.
        hostile = ("bytes=abc", "items=0-1", "bytes=0-1,4-5", "bytes=²-", "bytes=5-3",
                   "bytes=" + "9" * 5000 + "-", "bytes=0-" + "9" * 5000, "bytes=-" + "9" * 5000,
                   "bytes=99999999999999999999-", "bytes=1-2-3", "bytes=-", "bytes=--1",
                   "bytes=0x1-", "bytes=+1-2", "bytes=")
        for ignored in hostile:
            with self.subTest(range=ignored[:40]):
                status, _, body = self.request(ts, headers={"Range": ignored})
                self.assertEqual((status, body), (200, b"0123456789"))
        status, headers, body = self.request(ts, method="HEAD")
        self.assertEqual((status, headers["content-length"], body), (200, "10", b""))

    def test_refused(self):
        cases = [
            "/data/%s/reader-cam_10-00-00_01-04-2025.log" % ENC,
            "/data/%s/writer-cam_10-00-00_01-04-2025-2025-04-01T10-00-00.000.log.gz" % ENC,
            "/data/%s/320-240/10-01-00_01-04-2025_videoFragment_1.tavex" % ENC,
            "/data/%s/320-240/.Media%s.m3u8.tmp" % (ENC, ENC),
            "/data/%s/320-240/notes.txt" % ENC,
            "/data/%s/320-240/escape.ts" % ENC,
            "/data/%s/320-240/log.ts" % ENC,
            "/data/%s/320-240/old-log.ts" % ENC,
            "/data/%s/320-240/segment.ts" % ENC,
            "/data/%s/320-240/temporary.m3u8" % ENC,
            "/data/%s/320-240/notes.ts" % ENC,
            "/data/%s/320-240/main-log.ts" % ENC,
            "/data/escaped-camera/secret.ts",
            "/data/", "/data", "/data/%s/" % ENC, "/data/%s/320-240" % ENC,
            "/data/../logs/reader-main_10-00-00_01-04-2025.log",
            "/data/%2e%2e/logs/reader-main_10-00-00_01-04-2025.log",
            "/data/%s/..%%2f..%%2f..%%2foutside/secret.ts" % ENC,
            "/data/%s/320-240/..%%5c..%%5csecret.ts" % ENC,
            "/data/x%00.ts",
            "/../serve.py",
        ]
        for path in cases:
            with self.subTest(path=path):
                status, _, body = self.request(path)
                self.assertEqual(status, 403, body)

    def test_every_request_gets_an_answer(self):
        ts = "/data/%s/320-240/10-00-00_01-04-2025_videoFragment_0.ts" % ENC
        requests = [
            "GET %s HTTP/1.1\r\nHost: x\r\nRange: bytes=%s-\r\n\r\n" % (ts, "1" * 5000),
            "GET %s HTTP/1.1\r\nHost: x\r\nRange: bytes=0-%s\r\n\r\n" % (ts, "1" * 5000),
            "GET /data/%zz.ts HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET /data/%ff%fe.ts HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET /data/x%00.ts HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET /data/" + "a" * 70000 + ".ts HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET /data/" + "a/" * 3000 + "b.ts HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET data/x.ts HTTP/1.1\r\nHost: x\r\n\r\n",
            "BREW / HTTP/1.1\r\nHost: x\r\n\r\n",
        ]
        for raw in requests:
            with self.subTest(request=raw[:60]):
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(raw.encode("latin-1"))
                    answer = b""
                    while b"\r\n" not in answer and len(answer) < 65536:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        answer += chunk
                self.assertRegex(answer, rb"^HTTP/1\.[01] [2-5][0-9][0-9] ")

    def test_links_inside_and_missing_files(self):
        status, _, body = self.request("/data/%s/320-240/inside.ts" % ENC)
        self.assertEqual((status, body), (200, b"0123456789"))
        for path in ("/data/%s/320-240/none.ts" % ENC, "/serve.py", "/test/serve_test.py", "/nothing.html"):
            with self.subTest(path=path):
                self.assertEqual(self.request(path)[0], 404)

    def test_page(self):
        status, headers, body = self.request("/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/html"))
        self.assertIn(b"player.js", body)
        status, headers, _ = self.request("/player.js")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/javascript"))

    def test_validators(self):
        ts = "/data/%s/320-240/10-00-00_01-04-2025_videoFragment_0.ts" % ENC
        paths = ["/", "/player.js", "/player.css", ts]
        if os.path.exists(os.path.join(HERE, "..", "node_modules", "hls.js", "dist", "hls.min.js")):
            paths.append("/vendor/hls.min.js")
        for path in paths:
            with self.subTest(path=path):
                status, headers, body = self.request(path)
                self.assertEqual(status, 200)
                etag, modified = headers["etag"], headers["last-modified"]
                if path != ts:
                    self.assertRegex(headers["cache-control"], r"^max-age=[1-9][0-9]*$")
                for cond in ({"If-None-Match": etag}, {"If-None-Match": '"x", W/' + etag},
                             {"If-None-Match": "*"}, {"If-Modified-Since": modified}):
                    status, h304, body = self.request(path, headers=cond)
                    self.assertEqual((status, body, h304["etag"]), (304, b"", etag), cond)
                # A changed file (another tag, or modified after the date) is sent whole;
                # If-None-Match decides over an If-Modified-Since that alone would give 304.
                for cond in ({"If-None-Match": '"other"'},
                             {"If-None-Match": '"other"', "If-Modified-Since": modified},
                             {"If-Modified-Since": "Thu, 01 Jan 1970 00:00:00 GMT"},
                             {"If-Modified-Since": "not a date"}):
                    self.assertEqual(self.request(path, headers=cond)[0], 200, cond)

    def test_no_upstreams(self):
        status, headers, body = self.request("/api/recordings?camera=x")
        self.assertEqual((status, headers["content-type"]), (404, "application/json"))
        self.assertIn("error", json.loads(body))
        self.assertEqual(self.request("/live/%s/320-240.mp4" % ENC)[0], 404)


class Upstream(http.server.BaseHTTPRequestHandler):
    """The writer's and reader's HTTP side as the proxy sees it: answers by path, and holds a
    stream open until the test lets it finish."""
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        srv = self.server
        srv.seen.append((self.path, dict(self.headers)))
        path = self.path.split("?")[0]
        if path.startswith("/live/"):
            # The first fragment, then the rest only once the client has had the first.
            framing = path.rsplit("/", 1)[1]
            self.send_response(200)
            self.send_header("Content-Type", "video/mp4")
            if framing == "chunked.mp4":
                self.send_header("Transfer-Encoding", "chunked")
            elif framing == "length.mp4":
                self.send_header("Content-Length", "10")
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()

            def part(data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if framing == "chunked.mp4" else data)
                self.wfile.flush()
            part(b"first")
            released = srv.release.wait(10)
            part(b"after" if released else b"never")
            if framing == "chunked.mp4":
                self.wfile.write(b"0\r\n\r\n")
        elif path == "/api/export":
            body = b"0123456789"
            status, rng = (206, "bytes 2-4/10") if self.headers.get("Range") == "bytes=2-4" else (200, None)
            part = body[2:5] if rng else body
            self.send_response(status)
            self.send_header("Content-Type", "video/mp4")
            self.send_header("Content-Disposition", 'attachment; filename="cam_a_b.mp4"')
            self.send_header("Content-Length", str(len(part)))
            if rng:
                self.send_header("Content-Range", rng)
            self.end_headers()
            self.wfile.write(part)
        elif path == "/api/cameras":
            body = json.dumps([{"name": "cam", "resolutions": []}]).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            body = b'{"error": "unknown camera"}'
            self.send_response(404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="serve-test-")
        cls.upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        cls.upstream.daemon_threads = True
        cls.upstream.seen = []
        cls.upstream.release = threading.Event()
        cls.thread = threading.Thread(target=cls.upstream.serve_forever, kwargs={"poll_interval": 0.1})
        cls.thread.start()
        url = "http://127.0.0.1:%d" % cls.upstream.server_address[1]
        cls.proc, cls.port = start_server(cls.tmp, extra=("--live", url, "--api", url))
        # An address nothing listens on: a port that was just free.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            dead = "http://127.0.0.1:%d" % s.getsockname()[1]
        cls.dead_proc, cls.dead_port = start_server(cls.tmp, extra=("--live", dead, "--api", dead))

    @classmethod
    def tearDownClass(cls):
        cls.upstream.release.set()
        stop_server(cls.proc)
        stop_server(cls.dead_proc)
        cls.upstream.shutdown()
        cls.upstream.server_close()
        cls.thread.join(10)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def request(self, path, headers=None, port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=10)
        try:
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def test_live_stream_is_not_buffered(self):
        # Each framing the writer might use: the first part must reach the client while the
        # upstream still waits, and the rest follow.
        for framing in ("chunked.mp4", "length.mp4", "close.mp4"):
            with self.subTest(framing=framing):
                self.upstream.release.clear()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                try:
                    conn.request("GET", "/live/cam/%s" % framing)
                    r = conn.getresponse()
                    self.assertEqual((r.status, r.getheader("Content-Type")), (200, "video/mp4"))
                    self.assertEqual(r.read1(5), b"first")
                    self.upstream.release.set()
                    self.assertEqual(r.read(), b"after")
                finally:
                    conn.close()

    def test_api_is_passed_on(self):
        self.upstream.seen.clear()
        status, headers, body = self.request("/api/export?camera=a%26b&from=1&to=2")
        self.assertEqual((status, body), (200, b"0123456789"))
        self.assertEqual(headers["content-disposition"], 'attachment; filename="cam_a_b.mp4"')
        status, headers, body = self.request("/api/export?camera=x", headers={"Range": "bytes=2-4"})
        self.assertEqual((status, body, headers["content-range"]), (206, b"234", "bytes 2-4/10"))
        status, headers, body = self.request("/api/recordings?camera=nope")
        self.assertEqual((status, json.loads(body)), (404, {"error": "unknown camera"}))
        # The reader's camera list replaces the directory listing.
        self.assertEqual(json.loads(self.request("/api/cameras")[2]), [{"name": "cam", "resolutions": []}])
        self.assertEqual([p for p, _ in self.upstream.seen],
                         ["/api/export?camera=a%26b&from=1&to=2", "/api/export?camera=x",
                          "/api/recordings?camera=nope", "/api/cameras"])
        self.assertEqual(self.upstream.seen[1][1].get("Range"), "bytes=2-4")

    def test_bad_paths_stay_here(self):
        self.upstream.seen.clear()
        for path in ("/live/../data/x.ts", "/live/%2e%2e/x", "/api/..%2fx", "/live/a%00b", "/api/%ff"):
            with self.subTest(path=path):
                self.assertIn(self.request(path)[0], (400, 403))
        self.assertEqual(self.upstream.seen, [])

    def test_upstream_down(self):
        status, headers, body = self.request("/api/recordings?camera=x", port=self.dead_port)
        self.assertEqual((status, headers["content-type"]), (502, "application/json"))
        self.assertIn("unreachable", json.loads(body)["error"])
        self.assertEqual(self.request("/live/cam/x.mp4", port=self.dead_port)[0], 502)
        # The camera list falls back to the directories, so the page still works.
        status, _, body = self.request("/api/cameras", port=self.dead_port)
        self.assertEqual((status, json.loads(body)), (200, []))


class StopTest(unittest.TestCase):
    def test_signals_end_the_server(self):
        tmp = tempfile.mkdtemp(prefix="serve-test-")
        try:
            for sig in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(sig=sig):
                    proc, _ = start_server(tmp)
                    self.assertEqual(stop_server(proc, sig), 0)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_listing_without_data_directory(self):
        tmp = tempfile.mkdtemp(prefix="serve-test-")
        proc, port = start_server(tmp)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/api/cameras")
            r = conn.getresponse()
            self.assertEqual((r.status, json.loads(r.read())), (200, []))
            conn.close()
        finally:
            stop_server(proc)
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

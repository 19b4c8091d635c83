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
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVE = os.path.join(HERE, "..", "serve.py")
CAM = "realmonitor?channel=1&subtype=0"
ENC = "realmonitor%3Fchannel%3D1%26subtype%3D0"


def start_server(storage, sig_wait=10.0):
    proc = subprocess.Popen([sys.executable, SERVE, "--storage", storage, "--port", "0"],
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

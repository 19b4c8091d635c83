#!/usr/bin/env python3
"""Static HTTP server for the player page and the recordings.

Serves, on one loopback address:
  /                 the player page (files of static/)
  /vendor/hls.min.js  hls.js from node_modules
  /api/cameras      JSON array of the camera directory names under data/
  /data/...         playlists (.m3u8), transport streams (.ts) and the fMP4 media segments
                    (.m4s) and init sections (.mp4) of H.265 variants, of the storage tree
  /live/...         with --live URL: passed on to the writer's live streams, unbuffered
  /api/...          with --api URL: passed on to the reader's recordings API (its camera list too)

Everything else under data/ (logs, segment files, temporaries) is refused with 403.
Python 3 standard library only.
"""

import argparse
import email.utils
import http.client
import http.server
import json
import os
import re
import signal
import socket
import socketserver
import stat
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC_DIR = os.path.join(HERE, "static")
HLS_JS = os.path.join(HERE, "node_modules", "hls.js", "dist", "hls.min.js")

PAGE_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".map": "application/json",
    ".svg": "image/svg+xml",
    ".ico": "image/x-icon",
}
# Only what a player needs leaves data/; a whitelist also keeps log backups
# (".log.gz" and the like) and half-written temporaries out.
DATA_TYPES = {
    ".m3u8": "application/vnd.apple.mpegurl",
    ".ts": "video/mp2t",
    ".m4s": "video/iso.segment",
    ".mp4": "video/mp4",
}
# Rewritten in place: a variant's init section changes with its parameter sets.
REVALIDATED = (".m3u8", ".mp4")
DENIED_SUFFIXES = (".log", ".tavex")
CHUNK = 256 * 1024
FULL = "full"
# Page files change only when the page is updated; a validator makes a reload cheap after that.
PAGE_CACHE = "max-age=600"
# Headers a proxy must not pass on (RFC 9110 section 7.6.1), and those it sets itself.
HOP_HEADERS = frozenset((
    "connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding",
    "upgrade", "proxy-authenticate", "proxy-authorization", "content-length", "server", "date"))
FORWARDED_REQUEST_HEADERS = ("Range", "If-None-Match", "If-Modified-Since", "Accept")
UPSTREAM_CONNECT_S = 5
# A live stream sends something every frame; an upstream silent this long is gone.
UPSTREAM_READ_S = 30
# Positions longer than this are beyond any file; Python's int() also refuses texts of more
# than 4300 digits, which would end the handler without an answer.
DIGITS = re.compile(r"[0-9]{0,18}")


class Refused(Exception):
    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


def split_path(raw_path):
    """Percent-decoded path segments of a request path, refusing anything that could climb."""
    path = raw_path.split("?", 1)[0].split("#", 1)[0]
    if not path.startswith("/"):
        raise Refused(400, "bad path")
    segments = []
    for raw in path.split("/")[1:]:
        if raw == "":
            continue
        try:
            seg = urllib.parse.unquote(raw, errors="strict")
        except UnicodeDecodeError:
            raise Refused(400, "bad encoding")
        if seg in (".", "..") or "/" in seg or "\\" in seg or "\0" in seg:
            raise Refused(403, "forbidden path")
        segments.append(seg)
    return segments


def inside(root, segments):
    """Real path of root/segments and its segments below the real root, or Refused when it
    (or a symlink on the way) leaves root."""
    real_root = os.path.realpath(root)
    target = os.path.realpath(os.path.join(real_root, *segments))
    if target != real_root and not target.startswith(real_root + os.sep):
        raise Refused(403, "outside the served tree")
    real_segments = [] if target == real_root else target[len(real_root) + 1:].split(os.sep)
    return target, real_segments


def check_data_name(segments):
    """Refuses what data/ must keep: logs and their backups, segment files, hidden files and
    temporaries, and anything that is not a playlist, stream or init section."""
    if not segments:
        raise Refused(403, "no directory listings")
    name = segments[-1].lower()
    if name.endswith(DENIED_SUFFIXES) or ".log." in name:
        raise Refused(403, "forbidden file type")
    if any(s.startswith(".") for s in segments):
        raise Refused(403, "hidden file")
    ext = os.path.splitext(name)[1]
    if ext not in DATA_TYPES:
        raise Refused(403, "forbidden file type")
    return ext


def list_cameras(data_dir):
    try:
        entries = list(os.scandir(data_dir))
    except OSError:
        return []
    real_data = os.path.realpath(data_dir)
    names = []
    for e in entries:
        if e.name.startswith("."):
            continue
        try:
            real = os.path.realpath(e.path)
            if not real.startswith(real_data + os.sep):
                continue
            if not os.path.isdir(real):
                continue
        except OSError:
            continue
        names.append(e.name)
    return sorted(names)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "orv-serve/1"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    # A small answer leaves in one write when the request is done (headers and body written
    # apart, Nagle's algorithm held the body back for the client's delayed ACK: 40 ms), and
    # no write waits for an ACK.
    wbufsize = 64 * 1024
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    # A client that went away while its answer was still buffered is no fault of ours.
    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_HEAD(self):
        self.handle_get(head=True)

    def do_GET(self):
        self.handle_get(head=False)

    def send_response(self, code, message=None):
        self.answered = True
        super().send_response(code, message)

    def handle_get(self, head):
        self.answered = False
        try:
            segments = split_path(self.path)
            upstream = self.server.upstreams.get(segments[0]) if segments else None
            if segments[:1] in (["live"], ["api"]) and upstream is not None:
                # With the reader down the page still works from the playlists, given the list.
                listing = self.send_listing if segments == ["api", "cameras"] else None
                self.proxy(upstream, head, listing)
            elif segments == ["api", "cameras"]:
                self.send_listing(head)
            elif segments[:1] == ["api"]:
                self.send_json_error(404, "no recordings API here (serve.py --api URL)", head)
            elif segments[:1] == ["live"]:
                raise Refused(404, "no live streams here (serve.py --live URL)")
            elif segments[:1] == ["data"]:
                self.send_data(segments[1:], head)
            elif segments == ["vendor", "hls.min.js"]:
                self.send_file(HLS_JS, PAGE_TYPES[".js"], head, cache=PAGE_CACHE)
            else:
                self.send_page(segments, head)
        except Refused as r:
            self.send_error_text(r.code, r.reason, head)
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception:  # never leave a client without an answer
            if self.answered:
                self.close_connection = True
            else:
                self.send_error_text(500, "internal error", head)

    def send_page(self, segments, head):
        if not segments:
            segments = ["index.html"]
        if any(s.startswith(".") for s in segments):
            raise Refused(403, "hidden file")
        path, real_segments = inside(STATIC_DIR, segments)
        if any(s.startswith(".") for s in real_segments):
            raise Refused(403, "hidden file")
        ctype = PAGE_TYPES.get(os.path.splitext(path)[1].lower())
        if ctype is None:
            raise Refused(404, "not found")
        self.send_file(path, ctype, head, cache=PAGE_CACHE)

    def send_data(self, segments, head):
        check_data_name(segments)
        path, real_segments = inside(os.path.join(self.server.storage, "data"), segments)
        if os.path.isdir(path):
            raise Refused(403, "no directory listings")
        # A link is judged by what it leads to: "x.ts" naming a log is a log.
        ext = check_data_name(real_segments)
        self.send_file(path, DATA_TYPES[ext], head, cache="no-cache" if ext in REVALIDATED else None)

    def send_file(self, path, ctype, head, cache):
        try:
            f = open(path, "rb")
        except FileNotFoundError:
            raise Refused(404, "not found")
        except OSError:
            raise Refused(403, "cannot open")
        with f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                raise Refused(403, "not a regular file")
            size = st.st_size
            etag = '"%x-%x"' % (st.st_mtime_ns, size)
            modified = email.utils.formatdate(st.st_mtime, usegmt=True)
            if not_modified(self.headers, etag, st.st_mtime):
                self.send_response(304)
                self.send_header("ETag", etag)
                self.send_header("Last-Modified", modified)
                self.common_headers(cache)
                self.end_headers()
                return
            start, end = 0, size - 1
            status = 200
            rng = self.headers.get("Range")
            parsed = parse_range(rng, size) if rng is not None and size > 0 else FULL
            if parsed != FULL:
                if parsed is None:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                start, end = parsed
                status = 206
            length = max(0, end - start + 1)
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(length))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Last-Modified", modified)
            self.send_header("ETag", etag)
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
            self.common_headers(cache)
            self.end_headers()
            if head:
                return
            f.seek(start)
            left = length
            while left > 0:
                buf = f.read(min(CHUNK, left))
                if not buf:
                    break
                self.wfile.write(buf)
                left -= len(buf)

    def send_bytes(self, body, ctype, head, code=200, cache="no-cache"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.common_headers(cache)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def send_error_text(self, code, reason, head):
        self.send_bytes(("%d %s\n" % (code, reason)).encode(), "text/plain; charset=utf-8", head, code)

    def send_json_error(self, code, reason, head):
        self.send_bytes(json.dumps({"error": reason}).encode(), "application/json", head, code)

    def common_headers(self, cache):
        self.send_header("X-Content-Type-Options", "nosniff")
        if cache:
            self.send_header("Cache-Control", cache)

    def send_listing(self, head):
        body = json.dumps(list_cameras(os.path.join(self.server.storage, "data"))).encode()
        self.send_bytes(body, "application/json", head)

    def proxy(self, upstream, head, unreachable=None):
        """Passes the request on to upstream (host, port, base path) and its answer back as it
        comes: a live stream's fragment must reach the page the moment it arrives. When the
        upstream does not answer: unreachable(head) if given, else 502."""
        host, port, base = upstream
        headers = {k: self.headers[k] for k in FORWARDED_REQUEST_HEADERS if k in self.headers}
        conn = http.client.HTTPConnection(host, port, timeout=UPSTREAM_CONNECT_S)
        try:
            try:
                conn.request(self.command, base + self.path, headers=headers)
                conn.sock.settimeout(UPSTREAM_READ_S)
                resp = conn.getresponse()
            except (OSError, http.client.HTTPException) as e:
                if unreachable is not None:
                    unreachable(head)
                    return
                reason = "upstream %s:%d unreachable: %s" % (host, port, e)
                if self.path.startswith("/api/"):
                    self.send_json_error(502, reason, head)
                else:
                    self.send_error_text(502, reason, head)
                return
            self.send_response(resp.status, resp.reason)
            for k, v in resp.getheaders():
                if k.lower() not in HOP_HEADERS:
                    self.send_header(k, v)
            length = resp.getheader("Content-Length")
            has_body = not head and resp.status not in (204, 304) and resp.status >= 200
            chunked = has_body and length is None
            if length is not None:
                self.send_header("Content-Length", length)
            elif chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif not has_body:
                self.send_header("Content-Length", "0")
            self.end_headers()
            if not has_body:
                return
            try:
                while True:
                    buf = resp.read1(CHUNK)
                    if not buf:
                        break
                    if chunked:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(buf), buf))
                    else:
                        self.wfile.write(buf)
                    self.wfile.flush()
            except (OSError, http.client.HTTPException):
                # The upstream broke off: the client must not take the cut for the end.
                self.close_connection = True
                return
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        finally:
            conn.close()


def not_modified(headers, etag, mtime):
    """Whether a conditional GET may be answered 304 (RFC 9110 section 13.1): If-None-Match
    decides when present, else If-Modified-Since."""
    inm = headers.get("If-None-Match")
    if inm is not None:
        tags = [t.strip() for t in inm.split(",")]
        return "*" in tags or any(t.removeprefix("W/") == etag for t in tags)
    ims = headers.get("If-Modified-Since")
    if ims is None:
        return False
    try:
        since = email.utils.parsedate_to_datetime(ims).timestamp()
    except (TypeError, ValueError, IndexError, OverflowError):
        return False
    return int(mtime) <= since


def parse_upstream(url):
    """(host, port, base path) of an http:// URL given to --live or --api."""
    u = urllib.parse.urlsplit(url)
    if u.scheme != "http" or not u.hostname or u.query or u.fragment:
        raise argparse.ArgumentTypeError("need an http://HOST:PORT[/PATH] URL: %r" % url)
    return u.hostname, u.port or 80, u.path.rstrip("/")


def parse_range(value, size):
    """(start, end) of a single "bytes=" range (RFC 9110 section 14.1.2); FULL for a header to
    ignore (other units, several ranges, bad syntax, a last position before the first, numbers
    too long to mean a position); None when a well-formed range can't be satisfied."""
    unit, _, wanted = value.partition("=")
    if unit.strip().lower() != "bytes" or "," in wanted:
        return FULL
    first, _, last = wanted.strip().partition("-")
    if not DIGITS.fullmatch(first) or not DIGITS.fullmatch(last) or first == last == "":
        return FULL
    if first == "":
        n = int(last)
        if n == 0:
            return None
        return max(0, size - n), size - 1
    start = int(first)
    if last != "" and int(last) < start:
        return FULL  # an invalid byte range is ignored (RFC 9110 section 14.1.1)
    if start >= size:
        return None
    end = int(last) if last != "" else size - 1
    return start, min(end, size - 1)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    upstreams = {}


def main(argv):
    ap = argparse.ArgumentParser(description="Serve the player page and the recordings.")
    ap.add_argument("--storage", default=os.path.join(os.path.expanduser("~"), "storage"),
                    help="storage root holding data/ (default: ~/storage)")
    ap.add_argument("--port", type=int, default=8080, help="TCP port; 0 picks a free one")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    ap.add_argument("--verbose", action="store_true", help="log every request on standard error")
    ap.add_argument("--live", type=parse_upstream, metavar="URL",
                    help="writer's HTTP address: /live/ is passed on to it (e.g. http://127.0.0.1:9120)")
    ap.add_argument("--api", type=parse_upstream, metavar="URL",
                    help="reader's HTTP address: /api/ is passed on to it (e.g. http://127.0.0.1:9121)")
    args = ap.parse_args(argv)

    if ":" in args.host:
        Server.address_family = socket.AF_INET6
    server = Server((args.host, args.port), Handler)
    server.storage = os.path.abspath(args.storage)
    server.verbose = args.verbose
    server.upstreams = {k: v for k, v in (("live", args.live), ("api", args.api)) if v is not None}

    def stop(signum, frame):
        # shutdown() waits for serve_forever, so it must not run on the serving thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    host, port = server.server_address[:2]
    shown = "[%s]" % host if ":" in host else host
    print("serving http://%s:%d/ storage %s" % (shown, port, server.storage), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

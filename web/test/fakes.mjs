// Stand-ins for the writer's live streams and the reader's API, for the browser test where the
// real programs are not running: real HTTP servers on loopback that answer as the programs'
// contracts say, with media made by ffmpeg.
import http from 'node:http';
import { spawnSync } from 'node:child_process';
import { readFileSync, statSync, createReadStream, existsSync } from 'node:fs';
import path from 'node:path';

const NTP_UNIX_S = 2208988800;

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { encoding: 'utf8', timeout: 120000 });
  if (r.status !== 0) throw new Error('ffmpeg ' + args.join(' ') + ': ' + r.stderr);
}

// A live-like fragmented MP4: one fragment per frame (video with a prft before it, AAC audio
// fragments between), 320x240 at 25 fps with a tone.
export function makeLiveClip(dir, seconds = 30) {
  const out = path.join(dir, 'live.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25,format=yuv420p',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(seconds),
    '-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-g', '25', '-bf', '0',
    '-c:a', 'aac', '-b:a', '64k',
    '-movflags', 'frag_every_frame+empty_moov+default_base_moof', '-write_prft', 'wallclock', '-f', 'mp4', out]);
  return out;
}

function boxesOf(buf, from, to) {
  const out = [];
  let at = from;
  while (at + 8 <= to) {
    const size = buf.readUInt32BE(at);
    if (size < 8 || at + size > to) break;
    out.push({ type: buf.toString('latin1', at + 4, at + 8), start: at, end: at + size });
    at += size;
  }
  return out;
}

// The clip as [init bytes, [{ at (s of media time), bytes, prft (offset of the prft's NTP) }]].
function splitClip(file) {
  const buf = readFileSync(file);
  const top = boxesOf(buf, 0, buf.length);
  const timescales = new Map();
  let init = null;
  const frags = [];
  let pending = [];
  let prftAt = -1;
  for (const b of top) {
    if (b.type === 'moov') {
      init = buf.subarray(0, b.end);
      for (const trak of boxesOf(buf, b.start + 8, b.end).filter((x) => x.type === 'trak')) {
        const inner = boxesOf(buf, trak.start + 8, trak.end);
        const tkhd = inner.find((x) => x.type === 'tkhd');
        const mdia = inner.find((x) => x.type === 'mdia');
        const mdhd = boxesOf(buf, mdia.start + 8, mdia.end).find((x) => x.type === 'mdhd');
        const v1 = (o) => buf[o + 8] === 1;
        timescales.set(buf.readUInt32BE(tkhd.start + (v1(tkhd.start) ? 28 : 20)), buf.readUInt32BE(mdhd.start + (v1(mdhd.start) ? 28 : 20)));
      }
    } else if (b.type === 'prft') {
      pending = [b];
      prftAt = b.start + 16;
    } else if (b.type === 'moof') {
      pending.push(b);
      const traf = boxesOf(buf, b.start + 8, b.end).find((x) => x.type === 'traf');
      const inner = boxesOf(buf, traf.start + 8, traf.end);
      const track = buf.readUInt32BE(inner.find((x) => x.type === 'tfhd').start + 12);
      const tfdt = inner.find((x) => x.type === 'tfdt').start;
      const t = buf[tfdt + 8] === 1 ? Number(buf.readBigUInt64BE(tfdt + 12)) : buf.readUInt32BE(tfdt + 12);
      pending.at = t / timescales.get(track);
    } else if (b.type === 'mdat') {
      const first = pending[0].start;
      frags.push({ at: pending.at, bytes: Buffer.from(buf.subarray(first, b.end)), prft: prftAt >= 0 ? prftAt - first : -1 });
      pending = [];
      prftAt = -1;
    }
  }
  return [init, frags];
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)));
}

function closeAll(server, sockets) {
  for (const s of sockets) s.destroy();
  return new Promise((resolve) => server.close(() => resolve()));
}

function track(server) {
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  return sockets;
}

// The writer's /live/<camera>/<resolution>.mp4: the init segment at once, then each fragment
// when its media time has come, its prft set to the wall clock of sending; the init segment
// again before the key frame at 4 s (as the writer sends it when a camera's parameter sets
// change); ends with the clip (as a session would), so the page must reconnect. open counts
// the streams per camera; cameras in missing get 404, as before their session starts.
export async function startFakeWriter(clipFile) {
  const [init, frags] = splitClip(clipFile);
  const open = new Map();
  const requests = [];
  const missing = new Set();
  const server = http.createServer((req, res) => {
    const m = /^\/live\/([^/]+)\/([^/]+)\.mp4$/.exec(req.url);
    requests.push(req.url);
    if (!m || m[1].includes('%2F') || m[1] === '..') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const cam = decodeURIComponent(m[1]);
    if (missing.has(cam)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found\n');
      return;
    }
    open.set(cam, (open.get(cam) || 0) + 1);
    res.writeHead(200, { 'Content-Type': 'video/mp4', 'Cache-Control': 'no-store' });
    res.write(init);
    const t0 = Date.now();
    let i = 0;
    let timer = null;
    let reinit = false;
    const done = () => {
      clearTimeout(timer);
      open.set(cam, open.get(cam) - 1);
    };
    res.on('close', done);
    const next = () => {
      // Each fragment whose time has come, as a recorder hands them on.
      while (i < frags.length && frags[i].at * 1000 <= Date.now() - t0) {
        const f = frags[i++];
        // Frames are key frames every second: the first one after 4 s is one.
        if (f.prft >= 0 && f.at >= 4 && !reinit) {
          reinit = true;
          res.write(init);
        }
        if (f.prft >= 0) {
          const now = Date.now() / 1000 + NTP_UNIX_S;
          f.bytes.writeUInt32BE(Math.floor(now), f.prft);
          f.bytes.writeUInt32BE(Math.floor((now % 1) * 4294967296), f.prft + 4);
        }
        res.write(f.bytes);
      }
      if (i >= frags.length) { res.end(); return; }
      timer = setTimeout(next, Math.max(1, frags[i].at * 1000 - (Date.now() - t0)));
    };
    next();
  });
  const sockets = track(server);
  const url = await listen(server);
  return { url, open, requests, missing, close: () => closeAll(server, sockets) };
}

// The reader's /api: cameras (given), recordings (two ranges near now: an hour ending two hours
// ago, and the last 50 minutes, still running), export (an MP4 of the asked length made by
// ffmpeg, at most 120 s, with Content-Disposition and byte ranges).
export async function startFakeReader(cameras, workDir) {
  const t0 = Date.now();
  const ranges = () => [
    { start: t0 - 3 * 3600000, end: t0 - 2 * 3600000 },
    { start: t0 - 50 * 60000, end: Date.now() },
  ];
  const exports = [];
  const made = new Map();
  const json = (res, code, body) => {
    const text = JSON.stringify(body);
    res.writeHead(code, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };
  const stamp = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z');
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const q = u.searchParams;
    if (u.pathname === '/api/cameras') { json(res, 200, cameras); return; }
    const cam = cameras.find((c) => c.name === q.get('camera'));
    if (u.pathname !== '/api/recordings' && u.pathname !== '/api/export') { json(res, 404, { error: 'not found' }); return; }
    if (!cam || !cam.resolutions.some((r) => r.label === q.get('resolution'))) { json(res, 404, { error: 'unknown camera or resolution' }); return; }
    const from = Date.parse(q.get('from') || '');
    const to = Date.parse(q.get('to') || '');
    if (!Number.isFinite(from) || !Number.isFinite(to) || from >= to) { json(res, 400, { error: 'bad from or to' }); return; }
    if (to - from > 24 * 3600000) { json(res, 400, { error: 'range is longer than 24 hours' }); return; }
    if (u.pathname === '/api/recordings') {
      json(res, 200, ranges().filter((r) => r.end > from && r.start < to)
        .map((r) => ({ start: new Date(Math.max(r.start, from)).toISOString(), end: new Date(Math.min(r.end, to)).toISOString() })));
      return;
    }
    const seconds = Math.min(120, Math.max(1, Math.round((to - from) / 1000)));
    exports.push({ from, to, range: req.headers.range || null });
    let file = made.get(seconds);
    if (!file) {
      file = path.join(workDir, `export-${seconds}.mp4`);
      if (!existsSync(file)) {
        ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=10,format=yuv420p', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
          '-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '20', '-c:a', 'aac', '-movflags', '+faststart', file]);
      }
      made.set(seconds, file);
    }
    const size = statSync(file).size;
    const headers = {
      'Content-Type': 'video/mp4', 'Accept-Ranges': 'bytes',
      'Content-Disposition': `attachment; filename="${cam.name}_${stamp(from)}_${stamp(to)}.mp4"`,
    };
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    if (m && Number(m[1]) < size) {
      const a = Number(m[1]);
      const b = m[2] ? Math.min(Number(m[2]), size - 1) : size - 1;
      res.writeHead(206, { ...headers, 'Content-Length': b - a + 1, 'Content-Range': `bytes ${a}-${b}/${size}` });
      createReadStream(file, { start: a, end: b }).pipe(res);
    } else {
      res.writeHead(200, { ...headers, 'Content-Length': size });
      createReadStream(file).pipe(res);
    }
  });
  const sockets = track(server);
  const url = await listen(server);
  return { url, exports, ranges, close: () => closeAll(server, sockets) };
}

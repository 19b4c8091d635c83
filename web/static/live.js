// Live view: plays a camera's live fragmented MP4 stream (the writer's /live/<camera>/<res>.mp4)
// through Media Source Extensions, ManagedMediaSource where the browser offers that instead.
//
// The stream is an initialisation segment (ftyp, moov) followed by one prft + moof + mdat per
// access unit (ISO/IEC 14496-12). The playhead is kept near the buffered end, and the delay
// shown is the wall clock now minus the producer reference time (prft, section 8.16.5) of the
// frame on screen.
'use strict';

(function () {
  // The playhead may fall this far behind the newest frame before it jumps ahead.
  const MAX_LAG_S = 0.5;
  // Where a jump lands: a little before the end, so that playback does not stall at once.
  const JUMP_LAG_S = 0.15;
  const WATCH_MS = 250;
  // Older media is removed from the buffer so that a page left open does not fill it.
  const KEEP_BEHIND_S = 20;
  const RECONNECT_MS = [1000, 2000, 5000];
  // A box longer than this is not what a live stream sends.
  const MAX_BOX = 64 * 1024 * 1024;
  const NTP_UNIX_S = 2208988800;

  const MSClass = () => window.ManagedMediaSource || window.MediaSource || null;

  function fourcc(b, at) {
    return String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
  }

  // Top-level or child boxes of b[from, to): [{ type, start, end, body }].
  function boxes(b, from, to) {
    const out = [];
    const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
    let at = from;
    while (at + 8 <= to) {
      let size = dv.getUint32(at);
      let body = at + 8;
      if (size === 1) {
        if (at + 16 > to) break;
        size = Number(dv.getBigUint64(at + 8));
        body = at + 16;
      }
      if (size < body - at || at + size > to) break;
      out.push({ type: fourcc(b, at + 4), start: at, end: at + size, body });
      at += size;
    }
    return out;
  }
  function child(b, box, type) {
    return boxes(b, box.body, box.end).find((x) => x.type === type) || null;
  }
  function find(b, box, ...path) {
    let cur = box;
    for (const type of path) {
      cur = cur && child(b, cur, type);
    }
    return cur;
  }

  // What the init segment says: per track id its timescale, and the codecs string
  // (avcC's profile, compatibility and level; AAC as mp4a.40.2), hvc1 named as such.
  function parseInit(b, moov) {
    const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const timescales = new Map();
    const codecs = [];
    let hevc = false;
    for (const trak of boxes(b, moov.body, moov.end).filter((x) => x.type === 'trak')) {
      const tkhd = child(b, trak, 'tkhd');
      const mdhd = find(b, trak, 'mdia', 'mdhd');
      if (!tkhd || !mdhd) continue;
      const id = dv.getUint32(tkhd.body + (b[tkhd.body] === 1 ? 20 : 12));
      const scale = dv.getUint32(mdhd.body + (b[mdhd.body] === 1 ? 20 : 12));
      timescales.set(id, scale);
      const stsd = find(b, trak, 'mdia', 'minf', 'stbl', 'stsd');
      if (!stsd) continue;
      const entry = boxes(b, stsd.body + 8, stsd.end)[0];
      if (!entry) continue;
      if (entry.type === 'avc1' || entry.type === 'avc3') {
        // VisualSampleEntry: 78 bytes before its child boxes.
        const avcC = boxes(b, entry.body + 78, entry.end).find((x) => x.type === 'avcC');
        const hex = (v) => v.toString(16).padStart(2, '0');
        codecs.push(avcC ? entry.type + '.' + hex(b[avcC.body + 1]) + hex(b[avcC.body + 2]) + hex(b[avcC.body + 3]) : 'avc1.42E01E');
      } else if (entry.type === 'hvc1' || entry.type === 'hev1') {
        hevc = true;
        codecs.push(entry.type + '.1.6.L93.B0');
      } else if (entry.type === 'mp4a') {
        codecs.push('mp4a.40.2');
      }
    }
    return { timescales, codecs, hevc };
  }

  // { ntpMs, mediaS } of a prft box, or null.
  function parsePrft(b, box, timescales) {
    const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const version = b[box.body];
    if (box.body + 24 > box.end) return null;
    const track = dv.getUint32(box.body + 4);
    const sec = dv.getUint32(box.body + 8);
    const frac = dv.getUint32(box.body + 12);
    const media = version === 1 ? Number(dv.getBigUint64(box.body + 16)) : dv.getUint32(box.body + 16);
    const scale = timescales.get(track);
    if (!scale) return null;
    return { ntpMs: (sec - NTP_UNIX_S) * 1000 + (frac / 4294967296) * 1000, mediaS: media / scale };
  }

  // The video part of a CODECS string ("avc1.640028,mp4a.40.2" -> "avc1.640028"), or null.
  function videoCodec(codecs) {
    if (!codecs) return null;
    return codecs.split(',').map((c) => c.trim()).find((c) => c && !c.startsWith('mp4a')) || null;
  }

  function concat(parts) {
    let n = 0;
    for (const p of parts) n += p.byteLength;
    const out = new Uint8Array(n);
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.byteLength; }
    return out;
  }

  // Plays url into video. ui: { codec (hint from the camera list, may be null),
  // onDelay(seconds), onFail(error) when it cannot play at all, onState(text) }.
  // error.kind: 'nomse' (no Media Source Extensions), 'codec' (the browser cannot decode it),
  // 'http' (the stream is not there: error.status).
  class LiveStream {
    constructor(video, url, ui) {
      this.video = video;
      this.url = url;
      this.ui = ui;
      this.stopped = false;
      this.attempt = 0;
      this.timers = [];
      this.session = null;
    }

    static supported() { return MSClass() !== null; }

    static canPlay(codec) {
      const MS = MSClass();
      const v = videoCodec(codec);
      return !!MS && (!v || MS.isTypeSupported('video/mp4; codecs="' + v + '"'));
    }

    static videoCodec(codecs) { return videoCodec(codecs); }

    start() {
      const MS = MSClass();
      if (!MS) {
        this.fail({ kind: 'nomse', message: 'this browser has no Media Source Extensions' });
        return;
      }
      if (this.ui.codec && !LiveStream.canPlay(this.ui.codec)) {
        this.fail({ kind: 'codec', codec: this.ui.codec, message: 'this browser cannot decode ' + this.ui.codec });
        return;
      }
      // Only the user pauses a live stream; the watch resumes nothing then.
      this.onPause = () => { this.userPaused = true; };
      this.onPlay = () => { this.userPaused = false; };
      this.video.addEventListener('pause', this.onPause);
      this.video.addEventListener('play', this.onPlay);
      this.open(MS);
      this.timers.push(setInterval(() => this.watch(), WATCH_MS));
    }

    stop() {
      this.stopped = true;
      for (const t of this.timers) clearInterval(t);
      this.timers = [];
      this.close();
      if (this.onPause) {
        this.video.removeEventListener('pause', this.onPause);
        this.video.removeEventListener('play', this.onPlay);
      }
      this.video.removeAttribute('src');
      this.video.srcObject = null;
      this.video.load();
    }

    fail(e) {
      if (this.stopped) return;
      this.stop();
      this.ui.onFail(e);
    }

    close() {
      const s = this.session;
      this.session = null;
      if (!s) return;
      s.abort.abort();
      if (s.objectUrl) URL.revokeObjectURL(s.objectUrl);
    }

    open(MS) {
      const ms = new MS();
      const s = { ms, sb: null, queue: [], prfts: [], timescales: new Map(), abort: new AbortController(), objectUrl: null, frames: 0 };
      this.session = s;
      if (window.ManagedMediaSource && ms instanceof window.ManagedMediaSource) {
        // A managed source plays only with remote playback off (or an alternative source).
        this.video.disableRemotePlayback = true;
        this.video.srcObject = ms;
      } else {
        s.objectUrl = URL.createObjectURL(ms);
        this.video.src = s.objectUrl;
      }
      ms.addEventListener('sourceopen', () => { this.read(s, MS); }, { once: true });
    }

    async read(s, MS) {
      let resp;
      try {
        resp = await fetch(this.url, { signal: s.abort.signal, cache: 'no-store' });
      } catch (e) {
        this.retry(s, 'cannot fetch the live stream: ' + e.message);
        return;
      }
      if (!resp.ok || !resp.body) {
        if (s === this.session && this.attempt === 0 && s.frames === 0) {
          this.fail({ kind: 'http', status: resp.status, message: 'HTTP ' + resp.status + ' for ' + this.url });
        } else {
          this.retry(s, 'HTTP ' + resp.status);
        }
        return;
      }
      const reader = resp.body.getReader();
      let buf = new Uint8Array(0);
      let fragment = [];
      let pendingPrft = null;
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done || s !== this.session) break;
          buf = buf.length ? concat([buf, value]) : value;
          let used = 0;
          for (const box of boxes(buf, 0, buf.length)) {
            used = box.end;
            const bytes = buf.subarray(box.start, box.end);
            if (box.type === 'ftyp') {
              s.init = [bytes];
            } else if (box.type === 'moov') {
              if (!this.setUp(s, MS, buf, box, s.init ? [...s.init, bytes] : [bytes])) return;
            } else if (box.type === 'prft') {
              pendingPrft = parsePrft(buf, box, s.timescales);
              fragment = [bytes];
            } else if (box.type === 'moof') {
              fragment.push(bytes);
            } else if (box.type === 'mdat') {
              fragment.push(bytes);
              this.append(s, concat(fragment), pendingPrft);
              fragment = [];
              pendingPrft = null;
            }
          }
          buf = buf.slice(used);
          if (buf.length >= 8) {
            const size = new DataView(buf.buffer, buf.byteOffset).getUint32(0);
            // Size 0 ("to the end of the file") has no end in a stream.
            if (size > MAX_BOX || size === 0) throw new Error('a box of ' + (size || 'unbounded') + ' bytes');
          }
        }
      } catch (e) {
        if (s !== this.session) return;
        this.retry(s, 'the live stream broke off: ' + e.message);
        return;
      }
      // The camera's session ended (or the writer restarted): connect again.
      this.retry(s, 'the live stream ended');
    }

    setUp(s, MS, buf, moov, initParts) {
      const info = parseInit(buf, moov);
      s.timescales = info.timescales;
      // avcC names the H.264 profile exactly; for HEVC the camera list's CODECS string does
      // (it is not read out of hvcC here).
      const hinted = videoCodec(this.ui.codec);
      const codecs = info.hevc && hinted && /^(hvc1|hev1)\./.test(hinted)
        ? [hinted, ...info.codecs.filter((c) => c.startsWith('mp4a'))] : info.codecs;
      const mime = 'video/mp4; codecs="' + codecs.join(',') + '"';
      if (s.sb) {
        // A new initialisation segment mid-stream (the camera's parameter sets changed): the
        // same buffer takes it, after a change of type where the codec changed.
        if (mime !== s.mime) {
          if (!s.sb.changeType || !MS.isTypeSupported(mime)) {
            this.retry(s, 'the stream changed to ' + mime);
            return false;
          }
          s.queue.push({ mime });
        }
        s.queue.push(concat(initParts));
        this.pump(s);
        return true;
      }
      if (!MS.isTypeSupported(mime)) {
        this.fail({ kind: 'codec', codec: codecs.join(','), hevc: info.hevc, message: 'this browser cannot decode ' + mime });
        return false;
      }
      try {
        s.sb = s.ms.addSourceBuffer(mime);
      } catch (e) {
        this.fail({ kind: 'codec', codec: codecs.join(','), hevc: info.hevc, message: e.message });
        return false;
      }
      s.sb.mode = 'segments';
      s.mime = mime;
      // What the stream carries, for whoever looks (a test, a curious user).
      this.video.dataset.codecs = codecs.join(',');
      s.sb.addEventListener('updateend', () => this.pump(s));
      s.sb.addEventListener('error', () => this.retry(s, 'the browser refused a fragment'));
      s.queue.push(concat(initParts));
      this.pump(s);
      return true;
    }

    append(s, bytes, prft) {
      if (!s.sb) return;
      s.queue.push(bytes);
      if (prft) {
        s.prfts.push(prft);
        if (s.prfts.length > 2000) s.prfts.splice(0, 1000);
      }
      s.frames++;
      this.pump(s);
    }

    pump(s) {
      if (s !== this.session || !s.sb || s.sb.updating || s.queue.length === 0) return;
      const v = this.video;
      const b = s.sb.buffered;
      if (b.length && v.currentTime - b.start(0) > KEEP_BEHIND_S + 10) {
        s.sb.remove(b.start(0), v.currentTime - KEEP_BEHIND_S);
        return;
      }
      while (s.queue.length && !(s.queue[0] instanceof Uint8Array)) {
        const change = s.queue.shift();
        try {
          s.sb.changeType(change.mime);
          s.mime = change.mime;
        } catch (e) {
          this.retry(s, 'cannot change to ' + change.mime + ': ' + e.message);
          return;
        }
      }
      // One append at a time; whatever arrived meanwhile goes in together.
      let n = 0;
      while (n < s.queue.length && s.queue[n] instanceof Uint8Array) n++;
      if (n === 0) return;
      const parts = s.queue.splice(0, n);
      const next = parts.length === 1 ? parts[0] : concat(parts);
      try {
        s.sb.appendBuffer(next);
      } catch (e) {
        if (e.name === 'QuotaExceededError' && b.length) {
          s.queue.unshift(next);
          s.sb.remove(b.start(0), Math.max(b.start(0) + 1, v.currentTime - 2));
          return;
        }
        this.retry(s, 'cannot append: ' + e.message);
        return;
      }
      if (this.attempt > 0 && s.frames > 0) this.attempt = 0;
    }

    retry(s, why) {
      if (this.stopped || s !== this.session) return;
      this.close();
      const wait = RECONNECT_MS[Math.min(this.attempt, RECONNECT_MS.length - 1)];
      this.attempt++;
      this.ui.onState('reconnecting: ' + why);
      const t = setTimeout(() => {
        this.timers = this.timers.filter((x) => x !== t);
        if (!this.stopped) this.open(MSClass());
      }, wait);
      this.timers.push(t);
    }

    // Keeps the playhead at the live edge and reports the delay.
    watch() {
      const s = this.session;
      const v = this.video;
      if (!s || !s.sb) return;
      const b = v.buffered;
      if (b.length === 0) return;
      const end = b.end(b.length - 1);
      const startLast = b.start(b.length - 1);
      if (v.currentTime < startLast || end - v.currentTime > MAX_LAG_S) {
        v.currentTime = Math.max(startLast, end - JUMP_LAG_S);
      }
      if (v.paused && !this.userPaused && v.readyState >= 2) {
        const p = v.play();
        if (p && p.catch) p.catch(() => {});
      }
      // The frame on screen: the newest fragment that starts at or before the playhead.
      let ref = null;
      for (let i = s.prfts.length - 1; i >= 0; i--) {
        if (s.prfts[i].mediaS <= v.currentTime + 0.001) { ref = s.prfts[i]; break; }
      }
      if (ref) {
        this.ui.onDelay((Date.now() - (ref.ntpMs + (v.currentTime - ref.mediaS) * 1000)) / 1000, end - v.currentTime);
      }
      this.ui.onState('');
    }
  }

  window.LiveStream = LiveStream;
})();

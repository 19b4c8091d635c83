// Player page: camera list, the live view (the writer's fragmented MP4 through Media Source
// Extensions, live.js), a grid of every camera live, and recorded playback.
//
// With the reader's API (/api/cameras lists resolutions) the timeline shows the recorded ranges
// of /api/recordings, zoomable from a week to ten minutes, plays from a click (an export of the
// reader, as a progressive MP4) and downloads a picked range. Without it (serve.py alone) the
// timeline is the recorded minutes of one day, from the segment names of its day playlist, and
// playback goes through HLS with hls.js (native HLS where hls.js is unsupported).
//
// What it fetches stays small however many cameras and days there are: the camera
// list once, the master playlist of the camera shown, its day playlist when a day is
// picked, and its live playlist (a few entries) to follow the running day.
'use strict';

(function () {
  // How often the running day is followed (through the small live playlist), and how
  // often a camera list or master playlist that was not there yet is looked for again.
  const FOLLOW_MS = 30000;
  const RETRY_MS = 10000;
  // Segment names carry the local start time: HH-MM-SS_DD-MM-YYYY_videoFragment_<n>.ts
  const NAME_RE = /^(\d{2})-(\d{2})-(\d{2})_(\d{2})-(\d{2})-(\d{4})_videoFragment_(\d+)\.ts$/;
  // More cameras than this get a filter box, and only this many buttons at a time.
  const FEW = 12;
  // Recorded playback asks the reader for this much at a time and goes on from its end.
  const PLAY_CHUNK_MS = 10 * 60000;
  const EXPORT_MAX_MS = 24 * 3600000;
  const SPANS = { week: 7 * 86400000, day: 86400000, hour: 3600000, '10min': 600000 };
  // Tick spacing and label form per zoom.
  const TICKS = { week: 86400000, day: 3 * 3600000, hour: 600000, '10min': 60000 };

  const els = {
    cameras: document.getElementById('cameras'),
    video: document.getElementById('video'),
    error: document.getElementById('error'),
    status: document.getElementById('status'),
    nowPlaying: document.getElementById('now-playing'),
    timelines: document.getElementById('timelines'),
    day: document.getElementById('day'),
    prevDay: document.getElementById('prev-day'),
    nextDay: document.getElementById('next-day'),
    live: document.getElementById('live'),
    filter: document.getElementById('camera-filter'),
    notice: document.getElementById('notice'),
    speed: document.getElementById('speed'),
    player: document.getElementById('player'),
    rangeView: document.getElementById('range-view'),
    ranges: document.getElementById('ranges'),
    zoom: document.getElementById('zoom'),
    viewLabel: document.getElementById('view-label'),
    pickFrom: document.getElementById('pick-from'),
    pickTo: document.getElementById('pick-to'),
    download: document.getElementById('download'),
    pickNote: document.getElementById('pick-note'),
    grid: document.getElementById('grid'),
    tiles: document.getElementById('tiles'),
    gridSize: document.getElementById('grid-size'),
    gridPage: document.getElementById('grid-page'),
    gridPrev: document.getElementById('grid-prev'),
    gridNext: document.getElementById('grid-next'),
  };

  const state = {
    cameras: null, // not listed yet
    camera: null,
    // The camera shown: { error } or { variants: [{ resolution, url, dir }] }.
    info: null,
    level: 0,
    day: null, // "YYYY-MM-DD" of the timeline
    // The timeline's day playlist: { url, entries, ended } or { error }.
    timeline: null,
    source: null, // { kind: 'live' | 'day', url } being played
    hls: null,
    native: false,
    // The last start ended in a fatal error; a changed playlist starts it again.
    failed: false,
    // The reader's API answers: name -> [{ label, codec, width, height }].
    api: false,
    resolutions: new Map(),
    mode: null, // 'live' | 'recorded' | null
    liveStream: null,
    // Recorded playback through an export: the wall clock (ms) of its first frame.
    playBase: null,
    // The range timeline: its zoom, its first instant (ms), the ranges in view.
    view: { zoom: 'day', start: 0 },
    ranges: [],
    rangesError: null,
    pick: null, // { from, to } in ms
    liveDelay: null,
    gridPage: 0,
    gridN: 2,
    tiles: [],
  };

  // Camera and resolution names may hold "?", "&", "#" or blanks: always one encoded path segment.
  const seg = encodeURIComponent;
  const masterUrl = (cam) => new URL('data/' + seg(cam) + '/Master' + seg(cam) + '.m3u8', document.baseURI).href;
  const liveUrl = (cam, v) => new URL('Live' + seg(cam) + '.m3u8', v.dir).href;
  const dayUrl = (cam, v, day) => new URL('Media' + seg(cam) + '_' + day + '.m3u8', v.dir).href;

  async function fetchText(url) {
    let r;
    try {
      r = await fetch(url, { cache: 'no-cache' });
    } catch (e) {
      throw new Error('cannot fetch ' + url + ': ' + e.message);
    }
    if (!r.ok) {
      const e = new Error('HTTP ' + r.status + ' for ' + url);
      e.status = r.status;
      throw e;
    }
    return r.text();
  }

  function parseAttributes(text) {
    const attrs = {};
    const re = /([A-Z0-9-]+)=("[^"]*"|[^,]*)/g;
    let m;
    while ((m = re.exec(text)) !== null) {
      let v = m[2];
      if (v.startsWith('"')) v = v.slice(1, -1);
      attrs[m[1]] = v;
    }
    return attrs;
  }

  function lines(text) {
    return text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');
  }

  function parseMaster(text, base) {
    const variants = [];
    let pending = null;
    for (const line of lines(text)) {
      if (line.startsWith('#EXT-X-STREAM-INF:')) {
        pending = parseAttributes(line.slice('#EXT-X-STREAM-INF:'.length));
      } else if (!line.startsWith('#') && pending) {
        const url = new URL(line, base).href;
        // The directory in the URI is the resolution label as it lies on disk.
        const parts = line.replace(/^\.\//, '').split('/');
        let resolution = pending.NAME || pending.RESOLUTION || line;
        if (parts.length >= 2) {
          try { resolution = decodeURIComponent(parts[parts.length - 2]); } catch (e) { /* keep NAME */ }
        }
        const size = /^(\d+)x(\d+)$/.exec(pending.RESOLUTION || '');
        variants.push({
          resolution, url, dir: new URL('./', url).href, codec: pending.CODECS || null,
          width: size ? Number(size[1]) : 0, height: size ? Number(size[2]) : 0,
        });
        pending = null;
      }
    }
    return variants;
  }

  // Minutes since 1970 of a local wall-clock time, taken as written (no time zone applied).
  function minuteOf(name) {
    const m = NAME_RE.exec(name);
    if (!m) return null;
    const [hh, mi, ss, dd, mo, yyyy] = m.slice(1, 7).map(Number);
    const ms = Date.UTC(yyyy, mo - 1, dd, hh, mi, ss);
    const d = new Date(ms);
    if (d.getUTCFullYear() !== yyyy || d.getUTCMonth() !== mo - 1 || d.getUTCDate() !== dd ||
        d.getUTCHours() !== hh || d.getUTCMinutes() !== mi || d.getUTCSeconds() !== ss) {
      return null;
    }
    return Math.floor(ms / 60000);
  }

  function parseMedia(text, base) {
    if (!text.startsWith('#EXTM3U')) throw new Error('not a playlist: ' + base);
    let sequence = 0;
    let duration = null;
    let discontinuity = false;
    let start = 0;
    const entries = [];
    for (const line of lines(text)) {
      if (line.startsWith('#EXT-X-MEDIA-SEQUENCE:')) {
        sequence = parseInt(line.slice('#EXT-X-MEDIA-SEQUENCE:'.length), 10) || 0;
      } else if (line.startsWith('#EXTINF:')) {
        duration = parseFloat(line.slice('#EXTINF:'.length));
      } else if (line === '#EXT-X-DISCONTINUITY') {
        discontinuity = true;
      } else if (!line.startsWith('#')) {
        const uri = new URL(line, base);
        let name = uri.pathname.split('/').pop();
        try { name = decodeURIComponent(name); } catch (e) { /* keep as is */ }
        const d = Number.isFinite(duration) ? duration : 0;
        entries.push({
          seq: sequence + entries.length,
          name,
          url: uri.href,
          start,
          duration: d,
          discontinuity,
          minute: minuteOf(name),
        });
        start += d;
        duration = null;
        discontinuity = false;
      }
    }
    entries.ended = /^#EXT-X-ENDLIST\s*$/m.test(text);
    return entries;
  }

  function pad(n) { return String(n).padStart(2, '0'); }
  function minuteLabel(minute) {
    const d = new Date(minute * 60000);
    return pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ' ' +
      pad(d.getUTCDate()) + '.' + pad(d.getUTCMonth() + 1) + '.' + d.getUTCFullYear();
  }
  function hourLabel(hour) {
    const d = new Date(hour * 3600000);
    return pad(d.getUTCDate()) + '.' + pad(d.getUTCMonth() + 1) + '.' + d.getUTCFullYear() +
      ' ' + pad(d.getUTCHours()) + ':00';
  }

  function showError(text) {
    els.error.textContent = text;
    els.error.hidden = false;
  }
  function clearError() {
    els.error.textContent = '';
    els.error.hidden = true;
  }

  // ---- playback ----

  function stopPlayer() {
    clearTimeout(state.probe);
    if (state.liveStream) {
      state.liveStream.stop();
      state.liveStream = null;
    }
    if (state.hls) {
      state.hls.destroy();
      state.hls = null;
    }
    state.native = false;
    state.source = null;
    state.mode = null;
    state.playBase = null;
    state.liveDelay = null;
    showNotice('');
    els.video.removeAttribute('src');
    els.video.load();
  }

  function showNotice(text) {
    els.notice.textContent = text;
    els.notice.hidden = text === '';
  }

  function describeHlsError(camera, data) {
    const url = data.url || (data.frag && data.frag.url) || (data.context && data.context.url) || '';
    const code = data.response && data.response.code ? ' (HTTP ' + data.response.code + ')' : '';
    let what = 'playback failed';
    if (data.type === 'networkError') what = 'a playlist or segment could not be fetched';
    else if (data.type === 'mediaError') what = 'the video could not be decoded';
    let shown = url;
    try { shown = decodeURI(url); } catch (e) { /* keep it encoded */ }
    return 'Cannot play camera "' + camera + '": ' + what + ' — ' + data.details + code +
      (shown ? ' ' + shown : '');
  }

  // Plays one media playlist: the live one from its live edge, or a day one from start (s).
  function playSource(source, start) {
    const camera = state.camera;
    if (state.source && state.source.url === source.url && (state.hls || state.native)) {
      if (start !== null) seekTo(start);
      return;
    }
    const v = variant();
    if (v && !canDecode(v)) {
      stopPlayer();
      showError(codecText(camera, v.codec));
      return;
    }
    stopPlayer();
    clearError();
    state.failed = false;
    state.source = source;
    if (window.Hls && Hls.isSupported()) {
      const hls = new Hls({
        startPosition: start === null ? -1 : start,
        // One-minute files: start at the newest one, about a minute behind real time,
        // rather than three behind.
        liveSyncDurationCount: 1,
      });
      state.hls = hls;
      let recovered = false;
      hls.on(Hls.Events.ERROR, (event, data) => {
        if (!data.fatal || state.hls !== hls) return;
        if (data.type === Hls.ErrorTypes.MEDIA_ERROR && !recovered) {
          // One decoder reset often gets past a damaged stretch; a second failure is shown.
          recovered = true;
          hls.recoverMediaError();
          return;
        }
        showError(describeHlsError(camera, data));
        hls.destroy();
        state.hls = null;
        state.failed = true;
      });
      hls.loadSource(source.url);
      hls.attachMedia(els.video);
    } else if (els.video.canPlayType('application/vnd.apple.mpegurl')) {
      state.native = true;
      els.video.src = source.url;
      if (start !== null) {
        els.video.addEventListener('loadedmetadata', () => { els.video.currentTime = start; }, { once: true });
      }
    } else if (!window.Hls) {
      showError('hls.js could not be loaded (vendor/hls.min.js) and this browser has no native HLS.');
      return;
    } else {
      showError('This browser can play neither HLS nor Media Source Extensions.');
      return;
    }
    els.live.setAttribute('aria-pressed', String(source.kind === 'live'));
    state.mode = source.kind === 'live' ? 'live' : 'recorded';
    applySpeed();
    const p = els.video.play();
    if (p && p.catch) p.catch(() => { /* autoplay refused: the controls remain */ });
  }

  // The live playlist through HLS: about a minute behind, for browsers without MSE or when the
  // writer's live stream is not reachable.
  function playHlsLive(why) {
    const v = state.info && state.info.variants && state.info.variants[state.level];
    if (!v) return;
    playSource({ kind: 'live', url: liveUrl(state.camera, v) }, null);
    if (why) showNotice(why);
  }

  function playLive() {
    const v = state.info && state.info.variants && state.info.variants[state.level];
    if (!v) return;
    const cam = state.camera;
    if (!canDecode(v)) {
      stopPlayer();
      showError(codecText(cam, v.codec));
      return;
    }
    setHash(cam, true);
    if (!window.LiveStream || !LiveStream.supported()) {
      playHlsLive('This browser has no Media Source Extensions: live is the live playlist, delayed by about a minute.');
      return;
    }
    stopPlayer();
    clearError();
    state.failed = false;
    state.mode = 'live';
    els.live.setAttribute('aria-pressed', 'true');
    applySpeed();
    const stream = new LiveStream(els.video, liveMp4Url(cam, v), {
      codec: v.codec,
      onDelay: (delay) => {
        state.liveDelay = delay;
        els.status.textContent = 'Live · ' + delay.toFixed(1) + ' s behind the camera';
        drawPlayhead();
      },
      onState: (text) => { if (text) els.status.textContent = 'Live · ' + text; },
      onFail: (e) => {
        if (state.liveStream !== stream) return;
        state.liveStream = null;
        if (e.kind === 'codec') {
          showError(codecText(cam, e.codec));
        } else {
          playHlsLive('The live stream is not available (' + e.message + '): playing the live playlist, delayed by about a minute.');
          probeLive(cam, v);
        }
      },
    });
    state.liveStream = stream;
    stream.start();
  }

  // While the live playlist stands in, looks now and then whether the live stream is there (the
  // camera's session starting, the writer back), and switches to it.
  function probeLive(cam, v) {
    clearTimeout(state.probe);
    state.probe = setTimeout(async () => {
      const still = () => state.camera === cam && state.mode === 'live' && !state.liveStream;
      if (!still()) return;
      const ctl = new AbortController();
      let ok = false;
      try {
        ok = (await fetch(liveMp4Url(cam, v), { signal: ctl.signal, cache: 'no-store' })).ok;
      } catch (e) { /* not there */ }
      ctl.abort();
      if (!still()) return;
      if (ok) playLive();
      else probeLive(cam, v);
    }, RETRY_MS);
  }

  const liveMp4Url = (cam, v) => new URL('live/' + seg(cam) + '/' + seg(v.resolution) + '.mp4', document.baseURI).href;
  const isHevc = (codec) => /^(hvc1|hev1)\./.test(window.LiveStream ? LiveStream.videoCodec(codec) || '' : codec || '');

  // Whether the browser can show a variant's video at all (HEVC is the one often missing).
  function canDecode(v) {
    if (!v.codec || !isHevc(v.codec)) return true;
    const video = window.LiveStream ? LiveStream.videoCodec(v.codec) : v.codec.split(',')[0];
    if (window.LiveStream && LiveStream.canPlay(video)) return true;
    return els.video.canPlayType('video/mp4; codecs="' + video + '"') !== '';
  }
  function codecText(cam, codec) {
    return 'This browser cannot play camera "' + cam + '": it records H.265 (HEVC) video (' + codec +
      '), which this browser does not decode. Open it in a browser that does (Safari, or Chrome or Edge ' +
      'with hardware HEVC decoding), or download a range and play it with a video player.';
  }

  function applySpeed() {
    const rate = state.mode === 'live' ? 1 : Number(els.speed.value) || 1;
    els.speed.disabled = state.mode === 'live';
    els.video.defaultPlaybackRate = rate;
    els.video.playbackRate = rate;
  }

  function setHash(cam, live) {
    history.replaceState(null, '', '#camera=' + seg(cam) + (live ? '&live=1' : ''));
  }

  function playEntry(entry) {
    if (!state.timeline || !state.timeline.url) return;
    playSource({ kind: 'day', url: state.timeline.url }, entry.start);
    if (state.hls || state.native) seekTo(entry.start, entry.seq);
  }

  function seekTo(t, sequence) {
    if (state.hls && sequence !== undefined) {
      const lvl = state.hls.levels[state.hls.currentLevel >= 0 ? state.hls.currentLevel : 0];
      const frag = lvl && lvl.details && lvl.details.fragments.find((f) => f.sn === sequence);
      if (frag) t = frag.start;
    }
    if (els.video.readyState === 0) return; // the start position does it
    els.video.currentTime = t;
    const p = els.video.play();
    if (p && p.catch) p.catch(() => {});
  }

  els.video.addEventListener('error', () => {
    if (state.mode === 'recorded' && state.playBase !== null) {
      const e = els.video.error;
      showError('Cannot play the recording of camera "' + state.camera + '" from ' + new Date(state.playBase).toLocaleString() +
        ': the export could not be played' + (e && e.message ? ' (' + e.message + ')' : ''));
      return;
    }
    if (!state.native) return;
    const e = els.video.error;
    showError('Cannot play camera "' + state.camera + '": ' + (e && e.message ? e.message : 'media error ' + (e ? e.code : '')));
    state.native = false;
    state.failed = true;
  });

  // The sequence number under the play position; one stream has the same number in the live
  // and the day playlists, so it marks the timeline whichever is played.
  function currentSequence() {
    const t = els.video.currentTime;
    if (state.hls) {
      const lvl = state.hls.levels[state.hls.currentLevel >= 0 ? state.hls.currentLevel : 0];
      const frags = lvl && lvl.details ? lvl.details.fragments : [];
      for (const f of frags) if (t >= f.start && t < f.start + f.duration) return f.sn;
      return null;
    }
    if (state.source && state.source.kind === 'day' && state.timeline && state.timeline.entries) {
      for (const e of state.timeline.entries) if (t >= e.start && t < e.start + e.duration) return e.seq;
    }
    return null;
  }

  els.video.addEventListener('timeupdate', () => {
    if (state.api || state.liveStream) {
      drawPlayhead();
      return;
    }
    const sn = currentSequence();
    for (const el of els.timelines.querySelectorAll('.minute.current')) el.classList.remove('current');
    const entries = state.timeline && state.timeline.entries ? state.timeline.entries : [];
    const e = entries.find((x) => x.seq === sn);
    if (!e) {
      els.status.textContent = state.source && state.source.kind === 'live' ? 'Live' : '';
      return;
    }
    els.status.textContent = (state.source.kind === 'live' ? 'Live · ' : '') +
      'Recorded at ' + (e.minute !== null ? minuteLabel(e.minute) : e.name);
    // A minute's cell stands for every recording in it (a writer restarted within the minute
    // leaves two): it is found by the minute, not by the entry it plays from.
    if (e.minute === null) return;
    const cell = els.timelines.querySelector('.resolution[data-level="' + state.level + '"] .minute[data-minute="' +
      minuteLabel(e.minute) + '"]');
    if (cell) cell.classList.add('current');
  });

  // ---- cameras and timelines ----

  function markSelectedCamera() {
    for (const b of els.cameras.querySelectorAll('button')) {
      b.setAttribute('aria-pressed', String(b.dataset.camera === state.camera));
    }
  }

  function timelineBlock(camera) {
    for (const b of els.timelines.children) if (b.dataset.camera === camera) return b;
    return null;
  }

  function filteredCameras() {
    const q = els.filter.value.trim().toLowerCase();
    return q === '' ? state.cameras : state.cameras.filter((c) => c.toLowerCase().includes(q));
  }

  function renderCameras() {
    els.cameras.textContent = '';
    if (state.cameras.length === 0) {
      els.cameras.textContent = 'No cameras under data/ yet.';
      return;
    }
    // Many cameras: a filter box and a few buttons, not one button per camera.
    const many = state.cameras.length > FEW;
    els.filter.hidden = !many;
    const matching = filteredCameras();
    const shown = many ? matching.slice(0, FEW) : matching;
    if (many && state.camera !== null && !shown.includes(state.camera) && state.cameras.includes(state.camera)) {
      shown.unshift(state.camera);
    }
    for (const cam of shown) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = cam;
      b.dataset.camera = cam;
      b.addEventListener('click', () => { showCameraView(); selectCamera(cam); });
      els.cameras.appendChild(b);
    }
    if (many) {
      const more = document.createElement('span');
      more.className = 'more';
      const left = matching.length - Math.min(matching.length, FEW);
      more.textContent = matching.length === 0 ? 'no camera matches' :
        left > 0 ? matching.length + ' cameras match, ' + left + ' more not shown: type to narrow' :
          matching.length + ' of ' + state.cameras.length + ' cameras';
      els.cameras.appendChild(more);
    }
    markSelectedCamera();
  }

  function renderTimeline(camera, level, variant) {
    const box = document.createElement('div');
    box.className = 'resolution';
    box.dataset.resolution = variant.resolution;
    box.dataset.level = String(level);
    const h = document.createElement('h4');
    box.appendChild(h);
    if (variant.error) {
      h.textContent = variant.resolution;
      const p = document.createElement('p');
      p.className = 'timeline-error';
      p.textContent = 'Media playlist not available: ' + variant.error;
      box.appendChild(p);
      return box;
    }
    const entries = variant.media;
    const byMinute = new Map();
    const unknown = [];
    for (const e of entries) {
      if (e.minute === null) { unknown.push(e); continue; }
      if (!byMinute.has(e.minute)) byMinute.set(e.minute, []);
      byMinute.get(e.minute).push(e);
    }
    const minutes = [...byMinute.keys()].sort((a, b) => a - b);
    h.textContent = variant.resolution + ' · ' + minutes.length + ' recorded minute' + (minutes.length === 1 ? '' : 's');
    if (minutes.length === 0) {
      const p = document.createElement('p');
      p.textContent = 'No recorded minutes yet.';
      box.appendChild(p);
    } else {
      const first = minutes[0];
      const last = minutes[minutes.length - 1];
      const rows = document.createElement('div');
      rows.className = 'rows';
      let emptyHours = 0;
      const flushEmpty = () => {
        if (emptyHours === 0) return;
        const gap = document.createElement('div');
        gap.className = 'gap-row';
        gap.dataset.missing = String(emptyHours * 60);
        gap.textContent = 'no recording for ' + emptyHours + ' h';
        rows.appendChild(gap);
        emptyHours = 0;
      };
      for (let hour = Math.floor(first / 60); hour <= Math.floor(last / 60); hour++) {
        let any = false;
        for (let i = 0; i < 60 && !any; i++) any = byMinute.has(hour * 60 + i);
        if (!any) { emptyHours++; continue; }
        flushEmpty();
        const row = document.createElement('div');
        row.className = 'hour';
        const label = document.createElement('span');
        label.className = 'hour-label';
        label.textContent = hourLabel(hour);
        row.appendChild(label);
        for (let i = 0; i < 60; i++) {
          const minute = hour * 60 + i;
          const list = byMinute.get(minute);
          let cell;
          if (list) {
            const e = list[0];
            cell = document.createElement('button');
            cell.type = 'button';
            cell.className = 'minute' + (e.discontinuity ? ' after-break' : '');
            cell.dataset.seq = String(e.seq);
            cell.dataset.start = String(e.start);
            cell.dataset.name = e.name;
            cell.title = minuteLabel(minute) + (list.length > 1 ? ' (' + list.length + ' recordings)' : '');
            cell.setAttribute('aria-label', 'Play from ' + minuteLabel(minute));
            cell.addEventListener('click', () => playEntry(e));
          } else {
            cell = document.createElement('span');
            cell.className = 'slot ' + (minute < first || minute > last ? 'outside' : 'missing');
            cell.title = minuteLabel(minute) + (minute < first || minute > last ? '' : ' — not recorded');
          }
          cell.dataset.minute = minuteLabel(minute);
          row.appendChild(cell);
        }
        rows.appendChild(row);
      }
      box.appendChild(rows);
    }
    if (unknown.length > 0) {
      const p = document.createElement('p');
      p.className = 'unknown';
      p.textContent = unknown.length + ' entr' + (unknown.length === 1 ? 'y' : 'ies') + ' without a start time in the name';
      box.appendChild(p);
    }
    return box;
  }

  function renderTimelines() {
    els.timelines.textContent = '';
    const cam = state.camera;
    if (cam === null) return;
    const block = document.createElement('div');
    block.className = 'camera-timeline';
    block.dataset.camera = cam;
    const h = document.createElement('h3');
    h.textContent = cam + (state.day ? ' · ' + state.day : '');
    block.appendChild(h);
    const info = state.info;
    const tl = state.timeline;
    if (!info) {
      block.appendChild(document.createTextNode('Loading…'));
    } else if (info.error) {
      const p = document.createElement('p');
      p.className = 'timeline-error';
      p.textContent = 'Master playlist not available: ' + info.error;
      block.appendChild(p);
    } else if (tl && tl.missing) {
      const p = document.createElement('p');
      p.className = 'no-day';
      p.textContent = 'No recordings on ' + state.day + '.';
      block.appendChild(p);
    } else if (tl) {
      const v = info.variants[state.level];
      block.appendChild(renderTimeline(cam, state.level,
        { resolution: v.resolution, media: tl.entries || [], error: tl.error }));
    }
    els.timelines.appendChild(block);
  }

  // Variants of a camera, largest first: from the reader's list, else its master playlist.
  function apiVariants(cam) {
    const list = state.resolutions.get(cam);
    if (!list || list.length === 0) return null;
    return list.map((r) => ({
      resolution: r.label, codec: r.codec || null, width: r.width || 0, height: r.height || 0,
      dir: new URL('data/' + seg(cam) + '/' + seg(r.label) + '/', document.baseURI).href,
    })).sort((a, b) => b.width * b.height - a.width * a.height);
  }

  async function loadMaster(cam) {
    const fromApi = state.api ? apiVariants(cam) : null;
    if (fromApi) return { variants: fromApi };
    const url = masterUrl(cam);
    try {
      const variants = parseMaster(await fetchText(url), url);
      if (variants.length === 0) throw new Error('no variant in ' + url);
      return { variants };
    } catch (e) {
      return { error: e.message, status: e.status };
    }
  }

  async function loadCameraList() {
    const list = JSON.parse(await fetchText(new URL('api/cameras', document.baseURI).href));
    if (!Array.isArray(list)) throw new Error('camera listing is not a JSON array');
    // The reader's list carries each camera's resolutions: its API is there.
    state.resolutions = new Map();
    for (const x of list) {
      if (x && typeof x.name === 'string' && Array.isArray(x.resolutions)) {
        state.resolutions.set(x.name, x.resolutions.filter((r) => r && typeof r.label === 'string'));
      }
    }
    state.api = state.resolutions.size > 0;
    // Also takes a web server's JSON directory index ([{ "name", "type" }, ...]).
    return list
      .filter((x) => typeof x === 'string' || (x && typeof x.name === 'string' && (!x.type || x.type === 'directory')))
      .map((x) => (typeof x === 'string' ? x : x.name));
  }

  // The live playlist's entries, or null when it can't be read (nothing published yet).
  async function loadLive() {
    const v = state.info && state.info.variants ? state.info.variants[state.level] : null;
    if (!v) return null;
    const url = liveUrl(state.camera, v);
    try {
      return parseMedia(await fetchText(url), url);
    } catch (e) {
      return null;
    }
  }

  const dayOfEntry = (e) => {
    if (e.minute === null) return null;
    const d = new Date(e.minute * 60000);
    return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate());
  };
  function localToday() {
    const d = new Date();
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  }

  // Shows the timeline of a day: its own playlist, fetched once (and followed while it runs).
  async function showDay(day) {
    state.day = day;
    els.day.value = day;
    const v = state.info && state.info.variants ? state.info.variants[state.level] : null;
    if (!v) { renderTimelines(); return; }
    const url = dayUrl(state.camera, v, day);
    const cam = state.camera;
    let tl;
    try {
      tl = { url, entries: parseMedia(await fetchText(url), url) };
    } catch (e) {
      tl = e.status === 404 ? { url: null, missing: true, entries: [] } : { url: null, error: e.message, entries: [] };
    }
    if (state.camera !== cam || state.day !== day) return; // another choice came meanwhile
    state.timeline = tl;
    renderTimelines();
  }

  function shiftDay(days) {
    if (state.api) {
      setView(state.view.zoom, state.view.start + days * SPANS[state.view.zoom]);
      return;
    }
    if (!state.day) return;
    const [y, m, d] = state.day.split('-').map(Number);
    const t = new Date(Date.UTC(y, m - 1, d + days));
    showDay(t.getUTCFullYear() + '-' + pad(t.getUTCMonth() + 1) + '-' + pad(t.getUTCDate()));
  }

  // New minutes of the running day, from the live playlist: appended to the timeline without
  // fetching the day's playlist again.
  async function follow() {
    if (state.camera === null) return;
    if (state.info && state.info.error) {
      // The camera's first recording may still be on its way.
      const info = await loadMaster(state.camera);
      if (!info.error) selectCamera(state.camera);
      return;
    }
    // The reader's ranges follow the running day (see start), not the playlists.
    if (state.api) return;
    const tl = state.timeline;
    if (!tl || (tl.entries && tl.entries.ended)) return;
    const live = await loadLive();
    if (!live || live.length === 0) return;
    if (tl.missing || tl.error) {
      // The day had nothing yet: once the live playlist shows it, fetch its playlist.
      if (live.some((e) => dayOfEntry(e) === state.day)) showDay(state.day);
      return;
    }
    const last = tl.entries.length ? tl.entries[tl.entries.length - 1] : null;
    let added = false;
    for (const e of live) {
      if (dayOfEntry(e) !== state.day || (last && e.seq <= last.seq)) continue;
      const prev = tl.entries[tl.entries.length - 1];
      e.start = prev ? prev.start + prev.duration : 0;
      tl.entries.push(e);
      added = true;
    }
    if (added) renderTimelines();
    if (state.failed) playLive();
  }

  // at: a moment (ms) to play from instead of live, where the reader's API is there.
  async function selectCamera(cam, entryDay, at) {
    state.camera = cam;
    state.level = 0;
    state.timeline = null;
    state.info = null;
    stopPlayer();
    clearError();
    markSelectedCamera();
    setHash(cam, false);
    els.nowPlaying.textContent = cam;
    state.ranges = [];
    state.pick = null;
    els.rangeView.hidden = !state.api;
    els.timelines.hidden = state.api;
    renderTimelines();
    const info = await loadMaster(cam);
    if (state.camera !== cam) return;
    state.info = info;
    if (info.error) {
      showError('Cannot play camera "' + cam + '": a playlist or segment could not be fetched — ' + info.error);
      state.failed = true;
      renderTimelines();
      return;
    }
    if (state.api) {
      const around = Number.isFinite(at) ? at : Date.now();
      const loaded = setView(state.view.zoom, around - SPANS[state.view.zoom] / 2);
      updatePick();
      if (!Number.isFinite(at)) {
        playLive();
        return;
      }
      await loaded;
      if (state.camera === cam) playRecorded(at);
      return;
    }
    const live = await loadLive();
    if (state.camera !== cam) return;
    // The newest recorded day, or today when nothing is recorded yet.
    let day = entryDay || null;
    if (!day && live && live.length) day = dayOfEntry(live[live.length - 1]);
    await showDay(day || localToday());
    playLive();
  }

  // #camera=<name>[&live=1] or #grid[&page=N]; a name's own "&" is percent-encoded.
  function parseHash() {
    const parts = location.hash.replace(/^#/, '').split('&');
    const out = { camera: null, live: false, grid: false, page: 0, at: NaN };
    for (const p of parts) {
      const [k, v = ''] = p.split('=');
      if (k === 'camera') {
        try { out.camera = decodeURIComponent(v); } catch (e) { /* not a name */ }
      } else if (k === 'live') out.live = v === '1';
      else if (k === 'grid') out.grid = true;
      else if (k === 'page') out.page = Math.max(0, (parseInt(v, 10) || 1) - 1);
      else if (k === 'at') {
        try { out.at = Date.parse(decodeURIComponent(v)); } catch (e) { /* no moment */ }
      }
    }
    return out;
  }
  function cameraFromHash() { return parseHash().camera; }

  async function listCameras() {
    try {
      state.cameras = await loadCameraList();
    } catch (e) {
      showError('Cannot list the cameras: ' + e.message);
      state.cameras = [];
    }
    renderCameras();
  }

  // ---- views: one camera, or the grid ----

  async function route() {
    const h = parseHash();
    if (h.grid) {
      showGrid(h.page);
      return;
    }
    showCameraView();
    const cam = h.camera !== null ? h.camera : (state.cameras.length > 0 ? state.cameras[0] : null);
    if (cam === null) return;
    if (cam === state.camera && state.info && !state.info.error) {
      if (state.api && Number.isFinite(h.at)) {
        await setView(state.view.zoom, h.at - SPANS[state.view.zoom] / 2);
        playRecorded(h.at);
      } else if (h.live && state.mode !== 'live') {
        playLive();
      }
      return;
    }
    await selectCamera(cam, undefined, h.at);
  }

  function showCameraView() {
    if (els.grid.hidden) return;
    stopTiles();
    els.grid.hidden = true;
    els.player.hidden = false;
    els.rangeView.hidden = !state.api || state.camera === null;
    els.timelines.hidden = state.api;
  }

  // ---- the range timeline (reader's API) ----

  const iso = (ms) => new Date(ms).toISOString();
  function localText(ms, withSeconds) {
    const d = new Date(ms);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + (withSeconds ? ':' + pad(d.getSeconds()) : '');
  }
  function variant() {
    return state.info && state.info.variants ? state.info.variants[state.level] : null;
  }
  function apiUrl(what, from, to) {
    const v = variant();
    // ":" may stand in a query as it is (RFC 3986 section 3.4): times stay readable.
    const time = (ms) => seg(iso(ms)).replace(/%3A/g, ':');
    return new URL('api/' + what + '?camera=' + seg(state.camera) + '&resolution=' + seg(v.resolution) +
      '&from=' + time(from) + '&to=' + time(to), document.baseURI).href;
  }

  // Puts the view's first instant on a boundary of its zoom, in local time, so that the view
  // holds the middle of [start, start + span).
  function alignView(zoom, start) {
    const d = new Date(start + SPANS[zoom] / 2);
    if (zoom === 'week' || zoom === 'day') {
      const mid = new Date(start + SPANS[zoom] / 2);
      const day0 = new Date(mid.getFullYear(), mid.getMonth(), mid.getDate());
      return zoom === 'day' ? day0.getTime() : new Date(day0.getFullYear(), day0.getMonth(), day0.getDate() - 3).getTime();
    }
    d.setSeconds(0, 0);
    if (zoom === 'hour') d.setMinutes(0);
    else d.setMinutes(d.getMinutes() - (d.getMinutes() % 10));
    return d.getTime();
  }

  function setView(zoom, start) {
    state.view = { zoom, start: alignView(zoom, start) };
    els.zoom.value = zoom;
    els.ranges.dataset.zoom = zoom;
    els.ranges.dataset.start = iso(state.view.start);
    delete els.ranges.dataset.loaded;
    state.ranges = [];
    const mid = new Date(state.view.start + SPANS[zoom] / 2);
    els.day.value = mid.getFullYear() + '-' + pad(mid.getMonth() + 1) + '-' + pad(mid.getDate());
    renderRanges();
    return loadRanges();
  }

  async function loadRanges() {
    const v = variant();
    if (!state.api || !v) return;
    const from = state.view.start;
    const to = from + SPANS[state.view.zoom];
    const cam = state.camera;
    let ranges = [];
    let error = null;
    try {
      // The reader answers for at most a day at a time: a week is asked for day by day, and
      // ranges cut at those edges joined again.
      const parts = [];
      for (let a = from; a < to; a += EXPORT_MAX_MS) parts.push([a, Math.min(to, a + EXPORT_MAX_MS)]);
      const lists = await Promise.all(parts.map(async ([a, b]) => {
        const list = JSON.parse(await fetchText(apiUrl('recordings', a, b)));
        if (!Array.isArray(list)) throw new Error('recordings are not a JSON list');
        return list;
      }));
      for (const r of lists.flat().map((x) => ({ start: Date.parse(x.start), end: Date.parse(x.end) }))) {
        if (!Number.isFinite(r.start) || !Number.isFinite(r.end) || r.end <= r.start) continue;
        const last = ranges[ranges.length - 1];
        if (last && r.start <= last.end) last.end = Math.max(last.end, r.end);
        else ranges.push(r);
      }
    } catch (e) {
      error = e.status === 404 ? null : e.message;
    }
    if (state.camera !== cam || state.view.start !== from) return;
    state.ranges = ranges;
    state.rangesError = error;
    els.ranges.dataset.loaded = 'true';
    renderRanges();
  }

  function viewPos(ms) {
    return ((ms - state.view.start) / SPANS[state.view.zoom]) * 100;
  }

  function tickLabel(ms, zoom) {
    const d = new Date(ms);
    if (zoom === 'week') return pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.';
    return pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  function renderRanges() {
    const box = els.ranges;
    box.textContent = '';
    const { zoom, start } = state.view;
    const end = start + SPANS[zoom];
    for (const r of state.ranges) {
      const s = Math.max(r.start, start);
      const e = Math.min(r.end, end);
      if (e <= s) continue;
      const bar = document.createElement('div');
      bar.className = 'rec';
      bar.style.left = viewPos(s) + '%';
      bar.style.width = Math.max(0.1, viewPos(e) - viewPos(s)) + '%';
      bar.title = localText(r.start, true).replace('T', ' ') + ' – ' + localText(r.end, true).replace('T', ' ');
      box.appendChild(bar);
    }
    const step = TICKS[zoom];
    // The view starts on a boundary of its zoom, and so do the ticks.
    let t = start;
    for (let i = 0; i < 40 && t < end; i++, t += step) {
      const tick = document.createElement('div');
      tick.className = 'tick';
      tick.style.left = viewPos(t) + '%';
      tick.textContent = tickLabel(t, zoom);
      box.appendChild(tick);
    }
    const head = document.createElement('div');
    head.className = 'playhead';
    head.hidden = true;
    box.appendChild(head);
    const sel = document.createElement('div');
    sel.className = 'sel';
    sel.hidden = true;
    box.appendChild(sel);
    const from = new Date(start);
    els.viewLabel.textContent = from.toLocaleString() + ' – ' + new Date(end).toLocaleString() +
      (state.rangesError ? ' · recordings not available: ' + state.rangesError :
        state.ranges.length === 0 ? ' · nothing recorded in this view' : '');
    drawPick();
    drawPlayhead();
  }

  // The wall clock of the frame on screen, or null.
  function playheadTime() {
    if (state.mode === 'live') return state.liveDelay !== null ? Date.now() - state.liveDelay * 1000 : Date.now();
    if (state.mode === 'recorded' && state.playBase !== null) return state.playBase + els.video.currentTime * 1000;
    return null;
  }

  function drawPlayhead() {
    const head = els.ranges.querySelector('.playhead');
    if (!head) return;
    const t = playheadTime();
    const p = t === null ? -1 : viewPos(t);
    head.hidden = !(p >= 0 && p <= 100);
    if (!head.hidden) head.style.left = p + '%';
    if (t !== null) head.dataset.time = iso(t);
  }

  function drawPick() {
    const sel = els.ranges.querySelector('.sel');
    if (!sel) return;
    const pk = state.pick;
    if (!pk) { sel.hidden = true; return; }
    const a = Math.max(0, viewPos(pk.from));
    const b = Math.min(100, viewPos(pk.to));
    sel.hidden = b <= a;
    sel.style.left = a + '%';
    sel.style.width = Math.max(0, b - a) + '%';
  }

  function updatePick() {
    const pk = state.pick;
    if (pk) {
      els.pickFrom.value = localText(pk.from, true);
      els.pickTo.value = localText(pk.to, true);
    }
    let note = '';
    if (!pk) note = 'Drag on the timeline or fill in From and To to pick a range.';
    else if (pk.to <= pk.from) note = 'The end must come after the start.';
    else if (pk.to - pk.from > EXPORT_MAX_MS) note = 'A download spans at most 24 hours.';
    if (note || !variant()) {
      els.download.removeAttribute('href');
    } else {
      els.download.href = apiUrl('export', pk.from, pk.to);
      note = ((pk.to - pk.from) / 1000).toFixed(0) + ' s';
    }
    els.pickNote.textContent = note;
    drawPick();
  }

  function timeAt(clientX) {
    const r = els.ranges.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (clientX - r.left) / r.width));
    return Math.round(state.view.start + f * SPANS[state.view.zoom]);
  }

  // Plays the recording from t (or the next recorded instant after it) as the reader's export.
  function playRecorded(t) {
    const v = variant();
    if (!v) return;
    if (!canDecode(v)) {
      showError(codecText(state.camera, v.codec));
      return;
    }
    const r = state.ranges.find((x) => x.end > t) || null;
    const from = r ? Math.max(t, r.start) : t;
    const to = r ? Math.min(r.end, from + PLAY_CHUNK_MS) : from + PLAY_CHUNK_MS;
    stopPlayer();
    clearError();
    setHash(state.camera, false);
    els.live.setAttribute('aria-pressed', 'false');
    state.mode = 'recorded';
    state.playBase = from;
    state.playEnd = to;
    els.video.src = apiUrl('export', from, to);
    applySpeed();
    els.status.textContent = 'Recorded · from ' + new Date(from).toLocaleString();
    const p = els.video.play();
    if (p && p.catch) p.catch(() => {});
    drawPlayhead();
  }

  function setUpRangeView() {
    els.zoom.addEventListener('change', () => {
      const t = playheadTime();
      const center = t !== null && viewPos(t) >= 0 && viewPos(t) <= 100 ? t : state.view.start + SPANS[state.view.zoom] / 2;
      setView(els.zoom.value, center - SPANS[els.zoom.value] / 2);
    });
    let down = null;
    els.ranges.addEventListener('pointerdown', (e) => {
      down = { x: e.clientX, t: timeAt(e.clientX) };
      els.ranges.setPointerCapture(e.pointerId);
    });
    els.ranges.addEventListener('pointermove', (e) => {
      if (!down || Math.abs(e.clientX - down.x) < 4) return;
      const t = timeAt(e.clientX);
      state.pick = { from: Math.min(down.t, t), to: Math.max(down.t, t) };
      drawPick();
    });
    els.ranges.addEventListener('pointerup', (e) => {
      if (!down) return;
      const start = down;
      down = null;
      if (Math.abs(e.clientX - start.x) < 4) {
        playRecorded(start.t);
      } else {
        const t = timeAt(e.clientX);
        state.pick = { from: Math.min(start.t, t), to: Math.max(start.t, t) };
        updatePick();
      }
    });
    const fromFields = () => {
      const a = Date.parse(els.pickFrom.value);
      const b = Date.parse(els.pickTo.value);
      state.pick = Number.isFinite(a) && Number.isFinite(b) ? { from: a, to: b } : null;
      updatePick();
    };
    els.pickFrom.addEventListener('change', fromFields);
    els.pickTo.addEventListener('change', fromFields);
    // An export ends at its range's end: the recording goes on from there.
    els.video.addEventListener('ended', () => {
      if (state.mode !== 'recorded' || state.playEnd === undefined) return;
      const next = state.ranges.find((x) => x.end > state.playEnd);
      if (next) playRecorded(Math.max(state.playEnd, next.start));
    });
  }

  // ---- the grid: every camera live ----

  function setUpGrid() {
    els.gridSize.addEventListener('change', () => {
      state.gridN = Number(els.gridSize.value) || 2;
      showGrid(0);
    });
    els.gridPrev.addEventListener('click', () => showGrid(state.gridPage - 1));
    els.gridNext.addEventListener('click', () => showGrid(state.gridPage + 1));
    // Tiles out of sight stop their streams.
    state.observer = 'IntersectionObserver' in window ? new IntersectionObserver((entries) => {
      for (const en of entries) {
        const tile = state.tiles.find((x) => x.el === en.target);
        if (tile) { tile.visible = en.isIntersecting; syncTile(tile); }
      }
    }) : null;
    document.addEventListener('visibilitychange', () => { for (const t of state.tiles) syncTile(t); });
  }

  function stopTiles() {
    for (const t of state.tiles) {
      if (state.observer) state.observer.unobserve(t.el);
      stopTile(t);
    }
    state.tiles = [];
    els.tiles.textContent = '';
  }

  function showGrid(page) {
    stopPlayer();
    clearError();
    stopTiles();
    state.camera = null;
    markSelectedCamera();
    els.player.hidden = true;
    els.rangeView.hidden = true;
    els.timelines.hidden = true;
    els.grid.hidden = false;
    const cams = filteredCameras();
    const per = state.gridN * state.gridN;
    const pages = Math.max(1, Math.ceil(cams.length / per));
    state.gridPage = Math.min(Math.max(0, page), pages - 1);
    history.replaceState(null, '', '#grid' + (state.gridPage > 0 ? '&page=' + (state.gridPage + 1) : ''));
    els.gridPage.textContent = 'page ' + (state.gridPage + 1) + ' of ' + pages + ' · ' + cams.length + ' cameras';
    els.gridPrev.disabled = state.gridPage === 0;
    els.gridNext.disabled = state.gridPage >= pages - 1;
    els.tiles.style.setProperty('--n', String(state.gridN));
    for (const cam of cams.slice(state.gridPage * per, (state.gridPage + 1) * per)) {
      const el = document.createElement('div');
      el.className = 'tile';
      el.dataset.camera = cam;
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      video.playsInline = true;
      const caption = document.createElement('div');
      caption.className = 'caption';
      caption.textContent = cam;
      el.append(video, caption);
      el.addEventListener('click', () => { location.hash = '#camera=' + seg(cam) + '&live=1'; });
      els.tiles.appendChild(el);
      const tile = { cam, el, video, caption, visible: !state.observer, player: null, hls: null, variant: undefined };
      state.tiles.push(tile);
      if (state.observer) state.observer.observe(el);
      else syncTile(tile);
    }
  }

  // The smallest resolution of a camera: its sub-stream, for a small tile.
  async function smallestVariant(cam) {
    const info = await loadMaster(cam);
    if (info.error) return { error: info.error };
    return info.variants.slice().sort((a, b) => a.width * a.height - b.width * b.height)[0];
  }

  async function syncTile(tile) {
    const want = tile.visible && document.visibilityState !== 'hidden' && state.tiles.includes(tile);
    if (!want) { stopTile(tile); return; }
    if (tile.player || tile.hls || tile.starting) return;
    tile.starting = true;
    if (tile.variant === undefined) tile.variant = await smallestVariant(tile.cam);
    tile.starting = false;
    const still = tile.visible && document.visibilityState !== 'hidden' && state.tiles.includes(tile);
    if (!still || tile.player || tile.hls) return;
    const v = tile.variant;
    const fail = (text) => {
      let p = tile.el.querySelector('.tile-error');
      if (!p) { p = document.createElement('p'); p.className = 'tile-error'; tile.el.appendChild(p); }
      p.textContent = text;
    };
    if (v.error) { fail('not recorded yet'); return; }
    if (!canDecode(v)) { fail('H.265 (HEVC): this browser cannot decode it'); return; }
    const hlsFallback = () => {
      if (window.Hls && Hls.isSupported()) {
        tile.hls = new Hls({ liveSyncDurationCount: 1 });
        tile.hls.loadSource(liveUrl(tile.cam, v));
        tile.hls.attachMedia(tile.video);
        tile.caption.textContent = tile.cam + ' · delayed (live playlist)';
      } else if (tile.video.canPlayType('application/vnd.apple.mpegurl')) {
        tile.video.src = liveUrl(tile.cam, v);
        tile.hls = { destroy() { tile.video.removeAttribute('src'); tile.video.load(); } };
        tile.caption.textContent = tile.cam + ' · delayed (live playlist)';
      }
    };
    if (!window.LiveStream || !LiveStream.supported()) { hlsFallback(); return; }
    tile.player = new LiveStream(tile.video, liveMp4Url(tile.cam, v), {
      codec: v.codec,
      onDelay: (d) => { tile.caption.textContent = tile.cam + ' · ' + d.toFixed(1) + ' s'; },
      onState: () => {},
      onFail: (e) => {
        tile.player = null;
        if (e.kind === 'codec') {
          fail('H.265 (HEVC): this browser cannot decode it');
          return;
        }
        hlsFallback();
        // As the large view does: the stream once it is there.
        tile.probe = setTimeout(async function probe() {
          if (!tile.hls || !state.tiles.includes(tile)) return;
          const ctl = new AbortController();
          let ok = false;
          try {
            ok = (await fetch(liveMp4Url(tile.cam, v), { signal: ctl.signal, cache: 'no-store' })).ok;
          } catch (err) { /* not there */ }
          ctl.abort();
          if (!tile.hls || !state.tiles.includes(tile)) return;
          if (!ok) { tile.probe = setTimeout(probe, RETRY_MS); return; }
          stopTile(tile);
          syncTile(tile);
        }, RETRY_MS);
      },
    });
    tile.player.start();
  }

  function stopTile(tile) {
    clearTimeout(tile.probe);
    if (tile.player) { tile.player.stop(); tile.player = null; }
    if (tile.hls) { tile.hls.destroy(); tile.hls = null; }
  }

  async function start() {
    els.day.addEventListener('change', () => {
      if (!els.day.value || state.camera === null) return;
      if (state.api) {
        const [y, m, d] = els.day.value.split('-').map(Number);
        setView(state.view.zoom, new Date(y, m - 1, d, 12).getTime() - SPANS[state.view.zoom] / 2);
      } else {
        showDay(els.day.value);
      }
    });
    els.prevDay.addEventListener('click', () => shiftDay(-1));
    els.nextDay.addEventListener('click', () => shiftDay(1));
    els.live.addEventListener('click', () => playLive());
    // Beside the timeline too: back to live, and the view to now.
    document.getElementById('live-now').addEventListener('click', () => {
      setView(state.view.zoom, Date.now() - SPANS[state.view.zoom] / 2);
      playLive();
    });
    els.speed.addEventListener('change', applySpeed);
    els.filter.addEventListener('input', () => {
      renderCameras();
      if (!els.grid.hidden) showGrid(0);
    });
    setUpRangeView();
    setUpGrid();
    window.addEventListener('hashchange', route);
    await listCameras();
    await route();
    document.body.dataset.ready = 'true';
    setInterval(follow, FOLLOW_MS);
    setInterval(() => { if (state.api && state.camera !== null && state.view.start + SPANS[state.view.zoom] > Date.now() - 60000) loadRanges(); }, FOLLOW_MS);
    // Only while there is no camera at all is the list asked for again.
    const retry = setInterval(async () => {
      if (state.cameras.length > 0) { clearInterval(retry); return; }
      await listCameras();
      if (state.cameras.length > 0 && state.camera === null && els.grid.hidden) selectCamera(state.cameras[0]);
    }, RETRY_MS);
    setInterval(() => { if (state.info && state.info.error) follow(); }, RETRY_MS);
  }

  start();
})();

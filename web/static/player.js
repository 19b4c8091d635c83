// Player page: camera list, HLS playback with hls.js (native HLS where hls.js is
// unsupported), and for the camera shown a timeline of the recorded minutes of one
// day, taken from the segment names of its day playlist.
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
        variants.push({ resolution, url, dir: new URL('./', url).href });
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
    if (state.hls) {
      state.hls.destroy();
      state.hls = null;
    }
    state.native = false;
    state.source = null;
    els.video.removeAttribute('src');
    els.video.load();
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
    const p = els.video.play();
    if (p && p.catch) p.catch(() => { /* autoplay refused: the controls remain */ });
  }

  function playLive() {
    const v = state.info && state.info.variants && state.info.variants[state.level];
    if (!v) return;
    playSource({ kind: 'live', url: liveUrl(state.camera, v) }, null);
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
    const cell = els.timelines.querySelector('.resolution[data-level="' + state.level + '"] .minute[data-seq="' + e.seq + '"]');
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

  function renderCameras() {
    els.cameras.textContent = '';
    if (state.cameras.length === 0) {
      els.cameras.textContent = 'No cameras under data/ yet.';
      return;
    }
    for (const cam of state.cameras) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = cam;
      b.dataset.camera = cam;
      b.addEventListener('click', () => { selectCamera(cam); });
      els.cameras.appendChild(b);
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

  async function loadMaster(cam) {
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

  async function selectCamera(cam, entryDay) {
    state.camera = cam;
    state.level = 0;
    state.timeline = null;
    state.info = null;
    stopPlayer();
    clearError();
    markSelectedCamera();
    history.replaceState(null, '', '#camera=' + seg(cam));
    els.nowPlaying.textContent = cam;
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
    const live = await loadLive();
    if (state.camera !== cam) return;
    // The newest recorded day, or today when nothing is recorded yet.
    let day = entryDay || null;
    if (!day && live && live.length) day = dayOfEntry(live[live.length - 1]);
    await showDay(day || localToday());
    playLive();
  }

  function cameraFromHash() {
    const m = /^#camera=(.*)$/.exec(location.hash);
    if (!m) return null;
    try { return decodeURIComponent(m[1]); } catch (e) { return null; }
  }

  async function listCameras() {
    try {
      state.cameras = await loadCameraList();
    } catch (e) {
      showError('Cannot list the cameras: ' + e.message);
      state.cameras = [];
    }
    renderCameras();
  }

  async function start() {
    els.day.addEventListener('change', () => { if (els.day.value && state.camera !== null) showDay(els.day.value); });
    els.prevDay.addEventListener('click', () => shiftDay(-1));
    els.nextDay.addEventListener('click', () => shiftDay(1));
    els.live.addEventListener('click', () => playLive());
    await listCameras();
    const wanted = cameraFromHash();
    if (wanted !== null) await selectCamera(wanted);
    else if (state.cameras.length > 0) await selectCamera(state.cameras[0]);
    document.body.dataset.ready = 'true';
    setInterval(follow, FOLLOW_MS);
    // Only while there is no camera at all is the list asked for again.
    const retry = setInterval(async () => {
      if (state.cameras.length > 0) { clearInterval(retry); return; }
      await listCameras();
      if (state.cameras.length > 0 && state.camera === null) selectCamera(state.cameras[0]);
    }, RETRY_MS);
    setInterval(() => { if (state.info && state.info.error) follow(); }, RETRY_MS);
  }

  start();
})();

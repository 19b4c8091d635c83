// Player page: camera list, HLS playback with hls.js (native HLS where hls.js is
// unsupported), and per camera a timeline of recorded minutes taken from the
// segment names of its media playlists.
'use strict';

(function () {
  const REFRESH_MS = 10000;
  // Segment names carry the local start time: HH-MM-SS_DD-MM-YYYY_videoFragment_<n>.ts
  const NAME_RE = /^(\d{2})-(\d{2})-(\d{2})_(\d{2})-(\d{2})-(\d{4})_videoFragment_(\d+)\.ts$/;

  const els = {
    cameras: document.getElementById('cameras'),
    video: document.getElementById('video'),
    error: document.getElementById('error'),
    status: document.getElementById('status'),
    nowPlaying: document.getElementById('now-playing'),
    timelines: document.getElementById('timelines'),
  };

  const state = {
    cameras: null, // not listed yet
    // camera -> { text: master text, variants: [{ resolution, url, text, media }] }
    info: new Map(),
    camera: null,
    level: 0,
    hls: null,
    native: false,
    // The last start ended in a fatal error; a changed playlist starts it again.
    failed: false,
    failedKey: null,
  };

  // Camera and resolution names may hold "?", "&", "#" or blanks: always one encoded path segment.
  const seg = encodeURIComponent;
  const masterUrl = (cam) => new URL('data/' + seg(cam) + '/Master' + seg(cam) + '.m3u8', document.baseURI).href;

  async function fetchText(url) {
    let r;
    try {
      r = await fetch(url, { cache: 'no-cache' });
    } catch (e) {
      throw new Error('cannot fetch ' + url + ': ' + e.message);
    }
    if (!r.ok) throw new Error('HTTP ' + r.status + ' for ' + url);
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
        variants.push({ resolution, url });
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

  function levelIndexFor(hls, camera, level) {
    const info = state.info.get(camera);
    const want = info && info.variants[level] ? info.variants[level].url : null;
    if (want) {
      const i = hls.levels.findIndex((l) => l.url === want || (Array.isArray(l.url) && l.url.includes(want)));
      if (i >= 0) return i;
    }
    return Math.min(level, hls.levels.length - 1);
  }

  function play(camera, level, entry) {
    if (state.camera === camera && state.level === level && (state.hls || state.native)) {
      if (entry) seekTo(entry);
      return;
    }
    stopPlayer();
    clearError();
    state.failed = false;
    state.camera = camera;
    state.level = level;
    markSelectedCamera();
    history.replaceState(null, '', '#camera=' + seg(camera));
    els.nowPlaying.textContent = camera;
    const url = masterUrl(camera);
    if (window.Hls && Hls.isSupported()) {
      const hls = new Hls({
        startPosition: entry ? entry.start : -1,
        startLevel: level,
      });
      state.hls = hls;
      hls.on(Hls.Events.MANIFEST_PARSED, () => {
        // Resolutions are separate recordings, not renditions of one: no automatic switching.
        hls.loadLevel = levelIndexFor(hls, camera, level);
      });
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
        state.failedKey = state.info.has(camera) ? state.info.get(camera).key : null;
      });
      hls.loadSource(url);
      hls.attachMedia(els.video);
    } else if (els.video.canPlayType('application/vnd.apple.mpegurl')) {
      state.native = true;
      els.video.src = url;
      if (entry) {
        els.video.addEventListener('loadedmetadata', () => { els.video.currentTime = entry.start; }, { once: true });
      }
    } else if (!window.Hls) {
      showError('hls.js could not be loaded (vendor/hls.min.js) and this browser has no native HLS.');
      return;
    } else {
      showError('This browser can play neither HLS nor Media Source Extensions.');
      return;
    }
    const p = els.video.play();
    if (p && p.catch) p.catch(() => { /* autoplay refused: the controls remain */ });
  }

  function seekTo(entry) {
    let t = entry.start;
    if (state.hls) {
      const lvl = state.hls.levels[state.hls.currentLevel >= 0 ? state.hls.currentLevel : state.hls.loadLevel];
      const frag = lvl && lvl.details && lvl.details.fragments.find((f) => f.sn === entry.seq);
      if (frag) t = frag.start;
    }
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
    state.failedKey = state.info.has(state.camera) ? state.info.get(state.camera).key : null;
  });

  // The minute under the play position, from hls.js's fragment times where known.
  function currentEntry() {
    const info = state.info.get(state.camera);
    const v = info && info.variants[state.level];
    if (!v || !v.media) return null;
    const t = els.video.currentTime;
    let frags = null;
    if (state.hls) {
      const lvl = state.hls.levels[state.hls.currentLevel];
      frags = lvl && lvl.details ? lvl.details.fragments : null;
    }
    for (const e of v.media) {
      let start = e.start;
      let end = e.start + e.duration;
      const f = frags && frags.find((x) => x.sn === e.seq);
      if (f) { start = f.start; end = f.start + f.duration; }
      if (t >= start && t < end) return e;
    }
    return null;
  }

  els.video.addEventListener('timeupdate', () => {
    const e = currentEntry();
    for (const el of els.timelines.querySelectorAll('.minute.current')) el.classList.remove('current');
    if (!e) { els.status.textContent = ''; return; }
    els.status.textContent = 'Recorded at ' + (e.minute !== null ? minuteLabel(e.minute) : e.name);
    const block = timelineBlock(state.camera);
    const cell = block && block.querySelector('.resolution[data-level="' + state.level + '"] .minute[data-seq="' + e.seq + '"]');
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
      b.addEventListener('click', () => play(cam, 0, null));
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
            cell.addEventListener('click', () => play(camera, level, e));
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
    for (const cam of state.cameras) {
      const block = document.createElement('div');
      block.className = 'camera-timeline';
      block.dataset.camera = cam;
      const h = document.createElement('h3');
      h.textContent = cam;
      block.appendChild(h);
      const info = state.info.get(cam);
      if (!info) {
        block.appendChild(document.createTextNode('Loading…'));
      } else if (info.error) {
        const p = document.createElement('p');
        p.className = 'timeline-error';
        p.textContent = 'Master playlist not available: ' + info.error;
        block.appendChild(p);
      } else {
        info.variants.forEach((v, i) => block.appendChild(renderTimeline(cam, i, v)));
      }
      els.timelines.appendChild(block);
    }
  }

  async function loadCameraInfo(cam) {
    const url = masterUrl(cam);
    let text;
    try {
      text = await fetchText(url);
    } catch (e) {
      return { key: 'error:' + e.message, error: e.message, variants: [] };
    }
    const variants = parseMaster(text, url);
    await Promise.all(variants.map(async (v) => {
      try {
        v.text = await fetchText(v.url);
        v.media = parseMedia(v.text, v.url);
      } catch (e) {
        v.error = e.message;
      }
    }));
    const key = variants.map((v) => v.url + '\n' + (v.text || v.error)).join('\n');
    return { key, variants };
  }

  async function loadCameraList() {
    const list = JSON.parse(await fetchText(new URL('api/cameras', document.baseURI).href));
    if (!Array.isArray(list)) throw new Error('camera listing is not a JSON array');
    // Also takes a web server's JSON directory index ([{ "name", "type" }, ...]).
    return list
      .filter((x) => typeof x === 'string' || (x && typeof x.name === 'string' && (!x.type || x.type === 'directory')))
      .map((x) => (typeof x === 'string' ? x : x.name));
  }

  let refreshing = false;
  async function refresh(autoplay = true) {
    if (refreshing) return false;
    refreshing = true;
    try {
      return await refreshOnce(autoplay);
    } finally {
      refreshing = false;
    }
  }

  async function refreshOnce(autoplay) {
    let cams;
    try {
      cams = await loadCameraList();
    } catch (e) {
      showError('Cannot list the cameras: ' + e.message);
      return false;
    }
    const changedList = state.cameras === null || cams.join('\n') !== state.cameras.join('\n');
    const infos = await Promise.all(cams.map(loadCameraInfo));
    // Redraw only on change, so a click never lands on a replaced element.
    let changed = changedList;
    cams.forEach((cam, i) => {
      const old = state.info.get(cam);
      if (!old || old.key !== infos[i].key) changed = true;
      state.info.set(cam, infos[i]);
    });
    if (changedList) {
      state.cameras = cams;
      renderCameras();
    }
    if (changed) renderTimelines();
    // Recordings appear a few minutes after a camera starts: pick them up without a reload.
    if (!autoplay) return true;
    if (state.camera === null && cams.length > 0) {
      play(cams[0], 0, null);
    } else if (state.failed && state.camera !== null) {
      const info = state.info.get(state.camera);
      if (info && !info.error && info.key !== state.failedKey) play(state.camera, state.level, null);
    }
    return true;
  }

  function cameraFromHash() {
    const m = /^#camera=(.*)$/.exec(location.hash);
    if (!m) return null;
    try { return decodeURIComponent(m[1]); } catch (e) { return null; }
  }

  async function start() {
    const listed = await refresh(false);
    const wanted = cameraFromHash();
    if (wanted !== null) play(wanted, 0, null);
    else if (listed && state.cameras.length > 0) play(state.cameras[0], 0, null);
    document.body.dataset.ready = 'true';
    setInterval(refresh, REFRESH_MS);
  }

  start();
})();

// Browser test of the player page: starts serve.py over a storage tree, drives a
// headless Chromium through playwright-core and checks playback, the timeline of
// recorded minutes and seeking by a click on a minute.
//
// node test/browser_test.mjs --storage DIR [--camera NAME]
//      [--expect-minutes N] [--expect-missing M] [--expect-audio]
// Chromium: $CHROMIUM, else chromium or chromium-browser on PATH. Python: $PYTHON or python3.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, rmSync, accessSync, constants, statSync, mkdirSync, copyFileSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..');

const { values: opts } = parseArgs({
  options: {
    storage: { type: 'string' },
    camera: { type: 'string' },
    'expect-minutes': { type: 'string' },
    'expect-missing': { type: 'string' },
    // The camera must have sound: its audio case may not skip.
    'expect-audio': { type: 'boolean' },
  },
});
if (!opts.storage) {
  console.error('usage: browser_test.mjs --storage DIR [--camera NAME] [--expect-minutes N] [--expect-missing M] [--expect-audio]');
  process.exit(2);
}
const storage = path.resolve(opts.storage);

const PLAY_TIMEOUT_MS = 60000;
const STEP_TIMEOUT_MS = 30000;
// Shorter than the time natural playback needs to drift into another minute.
const SEEK_TIMEOUT_MS = 15000;
// hls.js moves fragment starts to the measured media times, which differ a little from the playlist's.
const SEEK_SLACK_S = 2;
// The page looks again this often for a camera list or master playlist that was not there.
const RETRY_MS = 10000;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        if (statSync(p).isFile()) return p;
      } catch { /* not here */ }
    }
  }
  return null;
}

// Starts serve.py on a free loopback port; resolves with { child, url } once it prints its ready line.
function startServer(root) {
  const python = process.env.PYTHON || 'python3';
  const child = spawn(python, [path.join(webDir, 'serve.py'), '--storage', root, '--port', '0', '--host', '127.0.0.1'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('serve.py printed no ready line within 10 s: ' + out));
    }, 10000);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('serve.py exited early with ' + code + ': ' + out)); });
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^serving (http:\/\/127\.0\.0\.1:\d+\/)/m.exec(out);
      if (m) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        resolve({ child, url: m[1] });
      }
    });
  });
}

async function stopServer(child) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  process.kill(child.pid, 'SIGTERM');
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve('timeout'), 5000); });
  const r = await Promise.race([exited, timeout]);
  clearTimeout(timer);
  if (r === 'timeout') {
    process.kill(child.pid, 'SIGKILL');
    await exited;
  }
  return r;
}

// A plain request without keep-alive, so no idle socket holds the process after the test.
function getText(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { agent: false, timeout: 10000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        if (res.statusCode === 200) resolve(body);
        else reject(new Error(`GET ${url}: HTTP ${res.statusCode}`));
      });
    });
    req.on('timeout', () => req.destroy(new Error('GET ' + url + ': timed out')));
    req.on('error', reject);
  });
}

// Expected timeline, worked out from the playlist text with plain string handling.
function expectations(mediaText) {
  const entries = [];
  let seq = 0;
  let start = 0;
  let dur = 0;
  let disc = false;
  for (const line of mediaText.split('\n').map((l) => l.trim()).filter(Boolean)) {
    if (line.startsWith('#EXT-X-MEDIA-SEQUENCE:')) seq = Number(line.split(':')[1]);
    else if (line.startsWith('#EXTINF:')) dur = parseFloat(line.slice(8));
    else if (line === '#EXT-X-DISCONTINUITY') disc = true;
    else if (!line.startsWith('#')) {
      const name = line.split('/').pop();
      const m = /^(\d\d)-(\d\d)-\d\d_(\d\d)-(\d\d)-(\d{4})_videoFragment_\d+\.ts$/.exec(name);
      assert.ok(m, 'segment name ' + name);
      const [, hh, mi, dd, mo, yyyy] = m;
      entries.push({ seq: seq + entries.length, name, start, dur, disc, label: `${hh}:${mi} ${dd}.${mo}.${yyyy}`,
        key: `${yyyy}-${mo}-${dd} ${hh}:${mi}` });
      start += dur;
      dur = 0;
      disc = false;
    }
  }
  // Minutes missing between the first and the last recorded one.
  const keyToMs = (k) => Date.UTC(+k.slice(0, 4), +k.slice(5, 7) - 1, +k.slice(8, 10), +k.slice(11, 13), +k.slice(14, 16));
  const recorded = new Set(entries.map((e) => keyToMs(e.key)));
  const times = [...recorded].sort((a, b) => a - b);
  let missing = 0;
  for (let t = times[0]; t <= times[times.length - 1]; t += 60000) if (!recorded.has(t)) missing++;
  return { entries, minutes: recorded.size, missing, labels: new Set(entries.map((e) => e.label)) };
}

// What the first variant of a camera's master playlist offers: its live playlist, the newest day
// (that of the live playlist's last entry), the first day (that of the media playlist's first
// entry), and the expectations of a day's own playlist.
async function cameraExpectations(base, camera) {
  const enc = encodeURIComponent(camera);
  const masterUrl = `${base}data/${enc}/Master${enc}.m3u8`;
  const master = await getText(masterUrl);
  const variantUri = master.split('\n').map((l) => l.trim()).find((l) => l && !l.startsWith('#'));
  assert.ok(variantUri, 'master playlist of ' + camera + ' has a variant');
  const mediaUrl = new URL(variantUri, masterUrl).href;
  const liveUrl = new URL(`Live${enc}.m3u8`, mediaUrl).href;
  const live = expectations(await getText(liveUrl));
  const media = expectations(await getText(mediaUrl));
  const dayOf = (e) => e.key.slice(0, 10);
  const dayUrl = (day) => new URL(`Media${enc}_${day}.m3u8`, mediaUrl).href;
  return {
    mediaUrl, liveUrl, dayUrl, live,
    newestDay: dayOf(live.entries[live.entries.length - 1]),
    firstDay: dayOf(media.entries[0]),
    day: async (day) => expectations(await getText(dayUrl(day))),
  };
}

const quoted = (text) => '"' + text.replace(/["\\]/g, '\\$&') + '"';
const blockOf = (camera) => `#timelines .camera-timeline[data-camera=${quoted(camera)}] .resolution[data-level="0"]`;
const minutesShown = (page, camera) => page.$$eval(blockOf(camera) + ' .minute', (els) => els.map((e) => e.dataset.minute));

// File of the storage tree behind a /data/ address of the server.
function fileOf(root, url) {
  const parts = new URL(url).pathname.split('/').filter(Boolean).map(decodeURIComponent);
  assert.equal(parts[0], 'data');
  return path.join(root, ...parts);
}

let server = null;
let lateServer = null;
let context = null;
let profile = null;
let lateRoot = null;

after(async () => {
  if (context) await context.close().catch(() => {});
  if (server) await stopServer(server.child);
  if (lateServer) await stopServer(lateServer.child);
  if (profile) rmSync(profile, { recursive: true, force: true });
  if (lateRoot) rmSync(lateRoot, { recursive: true, force: true });
});

test('player page over ' + storage, { timeout: 240000 }, async (t) => {
  const exe = findChromium();
  assert.ok(exe, 'no Chromium: install the Debian package chromium or set CHROMIUM');
  server = await startServer(storage);
  const base = server.url;

  const cameras = JSON.parse(await getText(base + 'api/cameras'));
  assert.ok(Array.isArray(cameras) && cameras.length > 0, 'camera listing: ' + JSON.stringify(cameras));
  const camera = opts.camera ?? cameras[0];
  assert.ok(cameras.includes(camera), `camera ${camera} listed in ${JSON.stringify(cameras)}`);
  const cam = await cameraExpectations(base, camera);
  const expect = await cam.day(cam.firstDay);
  const newest = await cam.day(cam.newestDay);
  assert.ok(expect.entries.length > 0, 'day playlist has entries');
  if (opts['expect-minutes'] !== undefined) assert.equal(expect.minutes, Number(opts['expect-minutes']), 'minutes in the tree');
  if (opts['expect-missing'] !== undefined) assert.equal(expect.missing, Number(opts['expect-missing']), 'missing minutes in the tree');

  profile = mkdtempSync(path.join(tmpdir(), 'player-test-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: exe,
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  // Test traffic stays on loopback: anything else is refused.
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    return u.hostname === '127.0.0.1' ? route.continue() : route.abort();
  });
  const pageErrors = [];
  let page = context.pages()[0] ?? await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  await page.goto(base, { waitUntil: 'load' });
  await page.waitForSelector('body[data-ready="true"]', { timeout: STEP_TIMEOUT_MS });
  const block = blockOf(camera);

  const errorText = () => page.evaluate(() => {
    const e = document.getElementById('error');
    return e.hidden ? '' : e.textContent;
  });

  // Waits until playback has moved at least `by` seconds past a position in [lo, hi).
  async function waitAdvance(lo, hi, by, timeout) {
    const handle = await page.waitForFunction(({ lo, hi, by }) => {
      const v = document.getElementById('video');
      const err = document.getElementById('error');
      if (!err.hidden) return { error: err.textContent };
      if (v.paused || v.readyState < 2) return false;
      const t = v.currentTime;
      if (t < lo || t >= hi) { window.__from = undefined; return false; }
      if (window.__from === undefined) window.__from = t;
      return t >= window.__from + by ? { t, from: window.__from, w: v.videoWidth } : false;
    }, { lo, hi, by }, { timeout, polling: 100 });
    await page.evaluate(() => { window.__from = undefined; });
    const r = await handle.jsonValue();
    assert.ok(!r.error, 'player error: ' + r.error);
    return r;
  }
  const position = () => page.evaluate(() => document.getElementById('video').currentTime);

  // Where the day's timeline is drawn: the playlist of that day, its minutes and gaps.
  async function expectTimeline(day, want) {
    await page.waitForFunction(({ sel, day, n }) => {
      const h = document.querySelector(sel.replace(/ \.resolution.*$/, '') + ' h3');
      return h && h.textContent.endsWith(day) && document.querySelectorAll(sel + ' .minute').length === n;
    }, { sel: block, day, n: want.minutes }, { timeout: STEP_TIMEOUT_MS });
    const shown = await minutesShown(page, camera);
    assert.equal(shown.length, want.minutes, 'recorded minutes drawn');
    assert.deepEqual(new Set(shown), want.labels);
    const missingSlots = await page.$$eval(block + ' .slot.missing', (els) => els.length);
    const missingRows = await page.$$eval(block + ' .gap-row', (els) => els.reduce((n, e) => n + Number(e.dataset.missing), 0));
    assert.equal(missingSlots + missingRows, want.missing, 'missing minutes drawn as gaps');
    if (want.missing > 0) {
      // Each gap lies between two recorded minutes, in time order.
      const order = await page.$$eval(block + ' .minute, ' + block + ' .slot.missing, ' + block + ' .gap-row',
        (els) => els.map((e) => (e.classList.contains('minute') ? 'R' : 'G')).join(''));
      assert.match(order, /^R+(G+R+)+$/, 'order of recorded and missing minutes: ' + order);
    }
  }

  await t.test('picks the camera and plays it live, from the newest minute', async () => {
    await page.click(`#cameras button[data-camera=${quoted(camera)}]`);
    assert.equal(await page.getAttribute(`#cameras button[data-camera=${quoted(camera)}]`, 'aria-pressed'), 'true');
    // The live edge: within the newest entry, not three entries back.
    const last = cam.live.entries[cam.live.entries.length - 1];
    const r = await waitAdvance(last.start - SEEK_SLACK_S, Infinity, 2, PLAY_TIMEOUT_MS);
    assert.ok(r.w > 0, 'decoded video has a width');
    assert.equal(await page.getAttribute('#live', 'aria-pressed'), 'true');
    assert.equal(await errorText(), '');
  });

  await t.test('a variant with audio plays its sound too', async (t2) => {
    const enc = encodeURIComponent(camera);
    const master = await getText(`${base}data/${enc}/Master${enc}.m3u8`);
    if (!master.includes('mp4a.40.2')) {
      assert.ok(!opts['expect-audio'], 'the master playlist announces no audio');
      t2.skip('the camera has no audio');
      return;
    }
    t2.diagnostic(await page.evaluate(() => (window.Hls && Hls.isSupported() ? 'played by hls.js (MSE)' : 'played natively')));
    // Chromium counts the audio bytes it decodes: they grow while playback moves on.
    const from = await page.evaluate(() => {
      const v = document.getElementById('video');
      return { bytes: v.webkitAudioDecodedByteCount, t: v.currentTime };
    });
    await page.waitForFunction(({ bytes, t }) => {
      const v = document.getElementById('video');
      return !v.paused && v.webkitAudioDecodedByteCount > bytes && v.currentTime >= t + 1;
    }, from, { timeout: STEP_TIMEOUT_MS, polling: 100 });
  });

  await t.test('timeline shows the newest day', async () => {
    await expectTimeline(cam.newestDay, newest);
  });

  await t.test('the day picker shows another day with its minutes and gaps', async () => {
    await page.fill('#day', cam.firstDay);
    await page.dispatchEvent('#day', 'change');
    await expectTimeline(cam.firstDay, expect);
  });

  // The entry after the first break (or the last one), then the first: a seek each way.
  // Playback must land at the entry's start at once, not drift into it.
  const targets = [expect.entries.find((e) => e.disc) ?? expect.entries[expect.entries.length - 1], expect.entries[0]];
  for (const target of targets) {
    await t.test(`a click on ${target.label} plays from playlist time ${target.start}`, async () => {
      if (Math.abs((await position()) - target.start) < SEEK_SLACK_S + 5) {
        // Already there: move away first, or the click would prove nothing.
        const away = expect.entries.find((e) => Math.abs(e.start - target.start) >= 60) ?? target;
        await page.click(`${block} .minute[data-seq="${away.seq}"]`);
        await waitAdvance(away.start - SEEK_SLACK_S, away.start + away.dur, 0.5, STEP_TIMEOUT_MS);
      }
      await page.click(`${block} .minute[data-seq="${target.seq}"]`);
      const r = await waitAdvance(target.start - SEEK_SLACK_S, target.start + target.dur, 1, SEEK_TIMEOUT_MS);
      assert.ok(r.from < target.start + SEEK_SLACK_S, `playback entered the minute at ${r.from}, not at its start`);
      await page.waitForSelector(`${block} .minute.current[data-seq="${target.seq}"]`, { timeout: STEP_TIMEOUT_MS });
      assert.equal(await errorText(), '');
    });
  }

  await t.test('the next and previous day buttons move the timeline a day', async (t2) => {
    const next = new Date(Date.parse(cam.firstDay + 'T00:00:00Z') + 86400000).toISOString().slice(0, 10);
    await page.click('#next-day');
    if (next === cam.newestDay) {
      await expectTimeline(cam.newestDay, newest);
    } else {
      await page.waitForFunction((day) => document.getElementById('day').value === day, next, { timeout: STEP_TIMEOUT_MS });
      t2.diagnostic('the day after the first is not the newest; only the picker is checked');
    }
    await page.click('#prev-day');
    await expectTimeline(cam.firstDay, expect);
  });

  const other = cameras.find((c) => c !== camera);
  await t.test('another camera shows its own timeline and plays a minute of it', async (t2) => {
    if (other === undefined) {
      t2.skip('only one camera in the tree');
      return;
    }
    const otherCam = await cameraExpectations(base, other);
    const otherDay = await otherCam.day(otherCam.newestDay);
    const target = otherDay.entries.find((e) => e.disc) ?? otherDay.entries[otherDay.entries.length - 1];
    await page.click(`#cameras button[data-camera=${quoted(other)}]`);
    assert.equal(await page.getAttribute(`#cameras button[data-camera=${quoted(other)}]`, 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute(`#cameras button[data-camera=${quoted(camera)}]`, 'aria-pressed'), 'false');
    await page.waitForSelector(`${blockOf(other)} .minute[data-seq="${target.seq}"]`, { timeout: STEP_TIMEOUT_MS });
    assert.equal(await page.$$eval('#timelines .camera-timeline', (els) => els.length), 1, 'one camera\'s timeline');
    await page.click(`${blockOf(other)} .minute[data-seq="${target.seq}"]`);
    const r = await waitAdvance(target.start - SEEK_SLACK_S, target.start + target.dur, 1, SEEK_TIMEOUT_MS);
    assert.ok(r.from < target.start + SEEK_SLACK_S, `playback entered the minute at ${r.from}, not at its start`);
    await page.waitForSelector(`${blockOf(other)} .minute.current[data-seq="${target.seq}"]`, { timeout: STEP_TIMEOUT_MS });
    assert.equal(await errorText(), '');
  });

  await t.test('an open page asks for little: the camera list once, then only the shown camera', async () => {
    await page.close();
    page = await context.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const seen = [];
    page.on('requestfinished', async (req) => {
      const sizes = await req.sizes().catch(() => ({ responseBodySize: 0, responseHeadersSize: 0 }));
      seen.push({ url: req.url(), bytes: sizes.responseBodySize + sizes.responseHeadersSize });
    });
    await page.clock.install();
    await page.goto(base + '#camera=' + encodeURIComponent(camera), { waitUntil: 'load' });
    await page.waitForSelector('body[data-ready="true"]', { timeout: STEP_TIMEOUT_MS });
    await waitAdvance(0, Infinity, 1, PLAY_TIMEOUT_MS);
    const atStart = seen.length;
    // A minute of an open page, its timers brought forward.
    for (let i = 0; i < 6; i++) await page.clock.fastForward(10000);
    await page.waitForTimeout(1000);
    const enc = encodeURIComponent(camera);
    const lists = seen.filter((r) => new URL(r.url).pathname.endsWith('/api/cameras'));
    assert.equal(lists.length, 1, 'camera list fetched once');
    const foreign = seen.filter((r) => {
      const p = new URL(r.url).pathname;
      return p.startsWith('/data/') && !p.startsWith(`/data/${enc}/`);
    });
    assert.deepEqual(foreign.map((r) => r.url), [], 'no playlist of another camera');
    const minute = seen.slice(atStart).filter((r) => !new URL(r.url).pathname.endsWith('.ts'));
    const bytes = minute.reduce((n, r) => n + r.bytes, 0);
    t.diagnostic(`${cameras.length} cameras: ${seen.length} requests at open, ${minute.length} requests and ${bytes} bytes besides video in the next minute`);
    assert.ok(bytes < 100 * 1024, `${bytes} bytes of playlists and listings in a minute`);
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    assert.ok(nodes < 1000 + 2 * cameras.length, `${nodes} DOM nodes`);
  });

  await t.test('an unknown camera shows an error text', async () => {
    await page.goto(base + '#camera=' + encodeURIComponent('no such camera?&'), { waitUntil: 'load' });
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('#error:not([hidden])', { timeout: STEP_TIMEOUT_MS });
    assert.match(await errorText(), /could not be fetched.*HTTP 404/);
  });

  await t.test('without Media Source Extensions the native HLS player plays', async (t2) => {
    await page.close();
    page = await context.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.addInitScript(() => {
      window.MediaSource = undefined;
      window.ManagedMediaSource = undefined;
      window.WebKitMediaSource = undefined;
    });
    await page.goto(base + '#camera=' + encodeURIComponent(camera), { waitUntil: 'load' });
    await page.waitForSelector('body[data-ready="true"]', { timeout: STEP_TIMEOUT_MS });
    const [native, mse] = await page.evaluate(() => [
      document.createElement('video').canPlayType('application/vnd.apple.mpegurl'), window.Hls.isSupported()]);
    assert.equal(mse, false, 'hls.js must see no Media Source Extensions');
    if (!native) {
      t2.skip('this browser has no native HLS');
      return;
    }
    await waitAdvance(0, Infinity, 2, PLAY_TIMEOUT_MS);
    assert.equal(await errorText(), '');
    const enc = encodeURIComponent(camera);
    if ((await getText(`${base}data/${enc}/Master${enc}.m3u8`)).includes('mp4a.40.2')) {
      // The built-in player decodes the sound too.
      const bytes = await page.evaluate(() => document.getElementById('video').webkitAudioDecodedByteCount);
      await page.waitForFunction((b) => document.getElementById('video').webkitAudioDecodedByteCount > b, bytes,
        { timeout: STEP_TIMEOUT_MS, polling: 100 });
    }
  });

  await t.test('a camera whose recordings appear later plays without a reload', async () => {
    // A fresh tree of its own, filled step by step as the recorder and converter would.
    lateRoot = mkdtempSync(path.join(tmpdir(), 'player-test-late-'));
    lateServer = await startServer(lateRoot);
    await page.close();
    page = await context.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    // A controllable clock that still runs on its own, so the page's refresh can be brought forward.
    await page.clock.install();
    await page.goto(lateServer.url, { waitUntil: 'load' });
    await page.waitForSelector('body[data-ready="true"]', { timeout: STEP_TIMEOUT_MS });
    assert.match(await page.textContent('#cameras'), /No cameras/);

    const enc = encodeURIComponent(camera);
    const masterUrl = `${base}data/${enc}/Master${enc}.m3u8`;
    const master = await getText(masterUrl);
    const mediaUrl = new URL(master.split('\n').map((l) => l.trim()).find((l) => l && !l.startsWith('#')), masterUrl).href;
    const first = expect.entries[0];
    const media = await getText(mediaUrl);
    const cut = media.indexOf(first.name) + first.name.length;
    const masterFile = fileOf(lateRoot, masterUrl);
    const mediaFile = fileOf(lateRoot, mediaUrl);
    mkdirSync(path.dirname(mediaFile), { recursive: true });
    // Camera directory first: the page picks the camera and reports the missing playlist.
    await page.clock.fastForward(RETRY_MS);
    await page.waitForSelector(`#cameras button[data-camera=${quoted(camera)}][aria-pressed="true"]`, { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector('#error:not([hidden])', { timeout: STEP_TIMEOUT_MS });
    assert.match(await errorText(), /HTTP 404/);

    copyFileSync(fileOf(storage, new URL(first.name, mediaUrl).href), path.join(path.dirname(mediaFile), first.name));
    // The playlists as the reader writes them after its first stream.
    const one = media.slice(0, cut) + '\n';
    writeFileSync(mediaFile, one);
    writeFileSync(path.join(path.dirname(mediaFile), `Live${camera}.m3u8`), one);
    writeFileSync(path.join(path.dirname(mediaFile), `Media${camera}_${cam.firstDay}.m3u8`),
      one.replace('#EXT-X-VERSION:6\n', '#EXT-X-VERSION:6\n#EXT-X-PLAYLIST-TYPE:EVENT\n'));
    writeFileSync(masterFile, readFileSync(fileOf(storage, masterUrl)));
    // The page's next look at the playlists starts the camera again and clears the error.
    await page.clock.fastForward(RETRY_MS);
    await page.waitForSelector('#error[hidden]', { state: 'attached', timeout: STEP_TIMEOUT_MS });
    await waitAdvance(0, Infinity, 2, PLAY_TIMEOUT_MS);
    assert.equal(await page.$$eval(blockOf(camera) + ' .minute', (els) => els.length), 1);

    // The next minute of the running day reaches the timeline through the live playlist alone.
    const second = expect.entries[1];
    copyFileSync(fileOf(storage, new URL(second.name, mediaUrl).href), path.join(path.dirname(mediaFile), second.name));
    writeFileSync(path.join(path.dirname(mediaFile), `Live${camera}.m3u8`),
      media.slice(0, media.indexOf(second.name) + second.name.length) + '\n');
    const dayFetches = [];
    page.on('request', (r) => { if (r.url().includes(`_${cam.firstDay}.m3u8`)) dayFetches.push(r.url()); });
    await page.clock.fastForward(30000);
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 2,
      blockOf(camera) + ' .minute', { timeout: STEP_TIMEOUT_MS });
    assert.deepEqual(dayFetches, [], 'the day playlist is not fetched again');
    const code = await stopServer(lateServer.child);
    lateServer = null;
    assert.equal(code, 0);
  });

  assert.deepEqual(pageErrors, [], 'no script errors on the page');
  const code = await stopServer(server.child);
  server = null;
  assert.ok(code === 0 || code === 'SIGTERM', 'serve.py ended cleanly on SIGTERM: ' + code);
});

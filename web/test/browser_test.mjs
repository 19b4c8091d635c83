// Browser test of the player page: starts serve.py over a storage tree, drives a
// headless Chromium through playwright-core and checks playback, the timeline of
// recorded minutes and seeking by a click on a minute; then, with serve.py passing /live/ and
// /api/ on (to the writer and reader given, else to stand-ins of them), the live view, the grid,
// the range timeline and a download.
//
// node test/browser_test.mjs --storage DIR [--camera NAME]
//      [--expect-minutes N] [--expect-missing M] [--expect-audio] [--live URL] [--api URL]
//      [--reader PATH]
// --reader starts that reader over the storage tree (HOME its parent) for the API, on free
// loopback ports, for the second test only; the tree must be one the programs made.
// Chromium: $CHROMIUM, else chromium or chromium-browser on PATH. Python: $PYTHON or python3.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { mkdtempSync, rmSync, accessSync, constants, statSync, mkdirSync, copyFileSync, writeFileSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { makeLiveClip, startFakeWriter, startFakeReader } from './fakes.mjs';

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
    // The writer's and the reader's HTTP addresses; stand-ins are started without them.
    live: { type: 'string' },
    api: { type: 'string' },
    reader: { type: 'string' },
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
function startServer(root, extra = []) {
  const python = process.env.PYTHON || 'python3';
  const child = spawn(python, [path.join(webDir, 'serve.py'), '--storage', root, '--port', '0', '--host', '127.0.0.1', ...extra],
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

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The real reader over the storage tree, for its API only: it deletes nothing (no free-space
// floor) and answers on a free port; resolves once /api/cameras answers.
async function startReader(exe, root) {
  const port = await freePort();
  const metrics = await freePort();
  const child = spawn(exe, ['--http-listen', `127.0.0.1:${port}`, '--metrics-port', String(metrics),
    '--min-free-percent', '0', '--min-free-size', '0'],
  { env: { ...process.env, HOME: path.dirname(root) }, stdio: ['ignore', 'ignore', 'inherit'] });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error('reader exited with ' + child.exitCode);
    try {
      await getText(url + '/api/cameras');
      return { child, url };
    } catch { await new Promise((r) => setTimeout(r, 200)); }
  }
  process.kill(child.pid, 'SIGKILL');
  throw new Error('the reader did not answer on ' + url + ' within 20 s');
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
  // The cells of the timeline, a minute each: a click plays from the minute's first entry and
  // runs on through the entries of that minute right after it (a writer restarted within the
  // minute leaves a cut file and a new one).
  const cells = new Map();
  let prev = null;
  for (const e of entries) {
    const c = cells.get(e.key);
    if (!c) cells.set(e.key, { seq: e.seq, label: e.label, start: e.start, end: e.start + e.dur });
    else if (prev.key === e.key && c.end === prev.start + prev.dur) c.end = e.start + e.dur;
    prev = e;
  }
  const cellOf = (e) => cells.get(e.key);
  return { entries, cells: [...cells.values()], cellOf, minutes: recorded.size, missing, labels: new Set(entries.map((e) => e.label)) };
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

// Clicks a camera's button, typing its name into the filter first where there is one.
async function pickCameraOn(page, name) {
  if (await page.isVisible('#camera-filter')) await page.fill('#camera-filter', name);
  await page.click(`#cameras button[data-camera=${quoted(name)}]`);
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

// A browser with a fresh profile for each test (the first one's pages bend its clock); only
// loopback traffic leaves it.
async function launch() {
  if (context) await context.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
  const exe = findChromium();
  assert.ok(exe, 'no Chromium: install the Debian package chromium or set CHROMIUM');
  profile = mkdtempSync(path.join(tmpdir(), 'player-test-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: exe,
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    return u.hostname === '127.0.0.1' ? route.continue() : route.abort();
  });
}

let server = null;
let lateServer = null;
let context = null;
let profile = null;
let lateRoot = null;
let liveServer = null;
let realReader = null;
let fakes = [];
let fakeDir = null;

after(async () => {
  if (context) await context.close().catch(() => {});
  if (server) await stopServer(server.child);
  if (lateServer) await stopServer(lateServer.child);
  if (liveServer) await stopServer(liveServer.child);
  if (realReader) await stopServer(realReader.child);
  for (const f of fakes) await f.close();
  if (fakeDir) rmSync(fakeDir, { recursive: true, force: true });
  if (profile) rmSync(profile, { recursive: true, force: true });
  if (lateRoot) rmSync(lateRoot, { recursive: true, force: true });
});

test('player page over ' + storage, { timeout: 240000 }, async (t) => {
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

  await launch();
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
  const pickCamera = (name) => pickCameraOn(page, name);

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
    await pickCamera(camera);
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

  // The minute of the entry after the first break (or the last one), then the first: a seek each
  // way. Playback must land at the minute's start at once, not drift into it.
  const afterBreak = expect.entries.find((e) => e.disc) ?? expect.entries[expect.entries.length - 1];
  const targets = [expect.cellOf(afterBreak), expect.cellOf(expect.entries[0])];
  // Playback from here could drift into the target's minute before the seek times out.
  const nearTarget = (t, target) => t >= target.start - SEEK_SLACK_S - SEEK_TIMEOUT_MS / 1000 - 5 && t < target.end;
  for (const target of targets) {
    await t.test(`a click on ${target.label} plays from playlist time ${target.start}`, async () => {
      if (nearTarget(await position(), target)) {
        // Move away first, or the click would prove nothing.
        const away = expect.cells.find((c) => !nearTarget(c.start, target) && !nearTarget(c.start + 5, target)) ?? target;
        await page.click(`${block} .minute[data-seq="${away.seq}"]`);
        await waitAdvance(away.start - SEEK_SLACK_S, away.end, 0.5, STEP_TIMEOUT_MS);
      }
      await page.click(`${block} .minute[data-seq="${target.seq}"]`);
      const r = await waitAdvance(target.start - SEEK_SLACK_S, target.end, 1, SEEK_TIMEOUT_MS);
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
    const target = otherDay.cellOf(otherDay.entries.find((e) => e.disc) ?? otherDay.entries[otherDay.entries.length - 1]);
    await pickCamera(other);
    assert.equal(await page.getAttribute(`#cameras button[data-camera=${quoted(other)}]`, 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute(`#cameras button[data-camera=${quoted(camera)}]`, 'aria-pressed'), 'false');
    await page.waitForSelector(`${blockOf(other)} .minute[data-seq="${target.seq}"]`, { timeout: STEP_TIMEOUT_MS });
    assert.equal(await page.$$eval('#timelines .camera-timeline', (els) => els.length), 1, 'one camera\'s timeline');
    await page.click(`${blockOf(other)} .minute[data-seq="${target.seq}"]`);
    const r = await waitAdvance(target.start - SEEK_SLACK_S, target.end, 1, SEEK_TIMEOUT_MS);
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
    assert.match(await page.textContent('#notice'), /no Media Source Extensions.*delayed/, 'the page says live is delayed');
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

// The live view, the grid and the range timeline, through serve.py --live and --api: to the
// writer and reader given, else to stand-ins that answer as they do.
test('live view, grid and downloads over ' + storage, { timeout: 240000 }, async (t) => {
  await launch();
  fakeDir = mkdtempSync(path.join(tmpdir(), 'player-test-fakes-'));
  let liveUrl = opts.live;
  let apiUrl = opts.api;
  let writer = null;
  let reader = null;
  let subStream = null; // { camera, label }: a camera with a main and a sub-stream
  const dirs = (p) => {
    try {
      return readdirSync(p, { withFileTypes: true }).filter((e) => e.isDirectory() && !e.name.startsWith('.')).map((e) => e.name).sort();
    } catch { return []; }
  };
  if (!liveUrl) {
    writer = await startFakeWriter(makeLiveClip(fakeDir));
    fakes.push(writer);
    liveUrl = writer.url;
  }
  if (!apiUrl && opts.reader) {
    realReader = await startReader(opts.reader, storage);
    apiUrl = realReader.url;
  }
  if (!apiUrl) {
    // The tree's cameras and resolutions, and one H.265 camera.
    const list = dirs(path.join(storage, 'data')).map((name) => ({
      name,
      resolutions: dirs(path.join(storage, 'data', name)).map((label) => {
        const m = /^(\d+)-(\d+)$/.exec(label);
        return { label, codec: 'avc1.42E01E,mp4a.40.2', width: m ? +m[1] : 0, height: m ? +m[2] : 0 };
      }),
    }));
    // Another camera than the one under test also gets a main stream (its playlists do not
    // exist): a tile must take its sub-stream, the large view the main one.
    const other = list.find((c) => c.name !== (opts.camera ?? list[0].name));
    if (other) {
      subStream = { camera: other.name, label: other.resolutions[0].label };
      other.resolutions.unshift({ label: '1920-1080', codec: 'avc1.640028,mp4a.40.2', width: 1920, height: 1080 });
    }
    list.push({ name: 'hevc-cam', resolutions: [{ label: '1920-1080', codec: 'hvc1.1.6.L120.90', width: 1920, height: 1080 }] });
    reader = await startFakeReader(list, fakeDir);
    fakes.push(reader);
    apiUrl = reader.url;
  }
  t.diagnostic(`live streams from ${writer ? 'a stand-in' : liveUrl}, API from ${reader ? 'a stand-in' : realReader ? 'the reader started here' : apiUrl}`);
  liveServer = await startServer(storage, ['--live', liveUrl, '--api', apiUrl]);
  const base = liveServer.url;
  const listed = JSON.parse(await getText(base + 'api/cameras'));
  const names = listed.map((c) => c.name);
  const camera = opts.camera ?? names[0];
  assert.ok(names.includes(camera), `camera ${camera} listed by the API`);
  const pageErrors = [];
  const page = context.pages()[0] ?? await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const liveRequests = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/live/')) liveRequests.push(r.url()); });
  const errorText = () => page.evaluate(() => {
    const e = document.getElementById('error');
    return e.hidden ? '' : e.textContent;
  });
  const liveState = () => page.evaluate(() => {
    const v = document.getElementById('video');
    const b = v.buffered;
    return {
      mse: v.src.startsWith('blob:'), t: v.currentTime, paused: v.paused, w: v.videoWidth,
      lag: b.length ? b.end(b.length - 1) - v.currentTime : null, audio: v.webkitAudioDecodedByteCount,
      status: document.getElementById('status').textContent, codecs: v.dataset.codecs || '',
    };
  });

  await t.test('#camera=...&live=1 plays the live stream, keeps up with it and shows the delay', async () => {
    await page.goto(base + '#camera=' + encodeURIComponent(camera) + '&live=1', { waitUntil: 'load' });
    await page.waitForSelector('body[data-ready="true"]', { timeout: STEP_TIMEOUT_MS });
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.src.startsWith('blob:') && !v.paused && v.currentTime > 0.5 && v.videoWidth > 0;
    }, null, { timeout: PLAY_TIMEOUT_MS, polling: 100 });
    assert.equal(await page.getAttribute('#live', 'aria-pressed'), 'true');
    // The writer's stream itself, not the live playlist standing in for it.
    assert.equal(await page.isVisible('#notice'), false, 'no fallback: ' + await page.textContent('#notice'));
    await page.waitForFunction(() => /s behind the camera/.test(document.getElementById('status').textContent), null,
      { timeout: STEP_TIMEOUT_MS, polling: 100 });
    const first = await liveState();
    await page.waitForTimeout(10000);
    const later = await liveState();
    t.diagnostic(`after 10 s: ${later.lag.toFixed(2)} s behind the buffered end; ${later.status}`);
    assert.ok(later.mse && !later.paused, 'still playing the live stream');
    assert.ok(later.t > first.t + 5, `the playhead moved on: ${first.t} -> ${later.t}`);
    assert.ok(later.lag !== null && later.lag <= 1.0, `playhead ${later.lag} s behind the buffered end`);
    const m = /Live · (-?\d+\.\d) s behind the camera/.exec(later.status);
    assert.ok(m, 'the delay is shown: ' + later.status);
    assert.ok(Math.abs(Number(m[1])) < 10, 'a delay measured from prft: ' + m[1]);
    // Sound where the stream carries it (the stand-in always does).
    if (writer || later.codecs.includes('mp4a')) {
      assert.ok(later.codecs.includes('mp4a'), 'the stand-in sends audio: ' + later.codecs);
      assert.ok(later.audio > first.audio, 'the live sound is decoded');
    } else if (opts['expect-audio']) {
      t.diagnostic(`the camera records sound but its live stream carries ${later.codecs} only`);
    }
    assert.equal(await errorText(), '');
  });

  // The newest recorded range of the camera's main resolution, looked for a day at a time.
  async function newestRange() {
    const res = listed.find((c) => c.name === camera).resolutions.slice()
      .sort((x, y) => y.width * y.height - x.width * x.height)[0];
    const now = Date.now();
    for (let day = 0; day < 7; day++) {
      const q = `camera=${encodeURIComponent(camera)}&resolution=${encodeURIComponent(res.label)}` +
        `&from=${new Date(now - (day + 1) * 86400000).toISOString()}&to=${new Date(now - day * 86400000).toISOString()}`;
      const list = JSON.parse(await getText(base + 'api/recordings?' + q));
      if (list.length) return { start: Date.parse(list[list.length - 1].start), end: Date.parse(list[list.length - 1].end) };
    }
    assert.fail('nothing recorded in the last week for ' + camera);
  }
  const viewStart = () => page.$eval('#ranges', (el) => Date.parse(el.dataset.start));
  const widestBar = (el) => {
    const a = el.getBoundingClientRect();
    const bar = [...el.querySelectorAll('.rec')].map((b) => b.getBoundingClientRect()).sort((x, y) => y.width - x.width)[0];
    return { y: a.top + 10, width: a.width, left: bar.left, right: bar.right };
  };

  await t.test('the timeline zooms to a week and scrolls a week each way', async () => {
    await page.selectOption('#zoom', 'week');
    await page.waitForSelector('#ranges[data-zoom="week"][data-loaded]', { timeout: STEP_TIMEOUT_MS });
    assert.equal(await page.$$eval('#ranges .tick', (els) => els.length), 7, 'a tick a day');
    const week = await viewStart();
    await page.click('#prev-day');
    assert.ok(Math.abs(week - (await viewStart()) - 7 * 86400000) <= 3600000, 'back a week');
    await page.click('#next-day');
    assert.equal(await viewStart(), week);
  });

  await t.test('a link to a moment and a click on the timeline play the recording at the chosen speed', async () => {
    const r = await newestRange();
    const at = Math.floor((r.start + r.end) / 2);
    await page.evaluate((h) => { location.hash = h; }, '#camera=' + encodeURIComponent(camera) + '&at=' + new Date(at).toISOString());
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.src.includes('/api/export?') && !v.paused && v.currentTime > 0.5;
    }, null, { timeout: PLAY_TIMEOUT_MS, polling: 100 });
    const played = new URL(await page.evaluate(() => document.getElementById('video').src));
    assert.equal(Date.parse(played.searchParams.get('from')), at, 'the export starts at the moment linked');
    // The hour around it: a click on its recorded bar plays from there.
    await page.selectOption('#zoom', 'hour');
    await page.waitForSelector('#ranges[data-zoom="hour"][data-loaded] .rec', { timeout: STEP_TIMEOUT_MS });
    await page.locator('#range-view').scrollIntoViewIfNeeded();
    const box = await page.$eval('#ranges', widestBar);
    await page.mouse.click(box.left + 2, box.y);
    await page.selectOption('#speed', '2');
    await page.waitForFunction((from) => {
      const v = document.getElementById('video');
      return v.src.includes('/api/export?') && !v.src.includes(from) && !v.paused && v.currentTime > 1;
    }, played.searchParams.get('from'), { timeout: PLAY_TIMEOUT_MS, polling: 100 });
    assert.equal(await page.getAttribute('#live', 'aria-pressed'), 'false');
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 2);
    assert.match(await page.evaluate(() => location.hash), /^#camera=[^&]*$/);
    await page.waitForSelector('#ranges .playhead:not([hidden])', { timeout: STEP_TIMEOUT_MS });
  });

  await t.test('a range dragged on the timeline downloads as an MP4 that ffprobe reads', async () => {
    // Ten minutes around the playhead, in the recording.
    await page.selectOption('#zoom', '10min');
    await page.waitForSelector('#ranges[data-zoom="10min"][data-loaded] .rec', { timeout: STEP_TIMEOUT_MS });
    await page.locator('#range-view').scrollIntoViewIfNeeded();
    const bar = await page.$eval('#ranges', widestBar);
    // Within the recorded bar: from a fifth into it, a tenth of the view long.
    const x0 = bar.left + (bar.right - bar.left) * 0.2;
    const r = { y: bar.y, x0, x1: Math.min(bar.right - 1, x0 + bar.width * 0.1) };
    await page.mouse.move(r.x0, r.y);
    await page.mouse.down();
    await page.mouse.move((r.x0 + r.x1) / 2, r.y, { steps: 3 });
    await page.mouse.move(r.x1, r.y, { steps: 3 });
    await page.mouse.up();
    const href = await page.getAttribute('#download', 'href');
    assert.ok(href, 'Download offered: ' + await page.textContent('#pick-note'));
    const u = new URL(href, base);
    const from = Date.parse(u.searchParams.get('from'));
    const to = Date.parse(u.searchParams.get('to'));
    // The fields show the same range, to the second, in local time.
    const fields = await page.evaluate(() => [document.getElementById('pick-from').value, document.getElementById('pick-to').value]);
    assert.deepEqual(fields.map((f) => Math.floor(Date.parse(f) / 1000)), [Math.floor(from / 1000), Math.floor(to / 1000)]);
    assert.ok(to - from > 10000 && to - from < 120000, `picked ${to - from} ms`);
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: PLAY_TIMEOUT_MS }), page.click('#download')]);
    const file = path.join(fakeDir, 'download.mp4');
    await download.saveAs(file);
    assert.match(download.suggestedFilename(), /\.mp4$/);
    const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=format_name,duration:stream=codec_type,codec_name',
      '-of', 'json', file], { encoding: 'utf8', timeout: 60000 });
    assert.equal(probe.status, 0, probe.stderr);
    const info = JSON.parse(probe.stdout);
    assert.match(info.format.format_name, /mp4/);
    assert.ok(info.streams.some((st) => st.codec_type === 'video'), 'a video stream');
    const seconds = Number(info.format.duration);
    t.diagnostic(`downloaded ${download.suggestedFilename()}: ${seconds} s for a pick of ${(to - from) / 1000} s`);
    assert.ok(Math.abs(seconds - (to - from) / 1000) < 2.5, `${seconds} s for ${(to - from) / 1000} s picked`);
  });

  await t.test('Live beside the timeline goes back to the live stream at 1x', async () => {
    await page.click('#live-now');
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.src.startsWith('blob:') && !v.paused && v.currentTime > 0.5;
    }, null, { timeout: PLAY_TIMEOUT_MS, polling: 100 });
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 1, 'live plays at 1x');
    assert.match(await page.evaluate(() => location.hash), /&live=1$/);
  });

  await t.test('an H.265 camera the browser cannot decode says so instead of a black player', async (t2) => {
    const hevc = listed.find((c) => (c.resolutions || []).some((r) => /^(hvc1|hev1)\./.test(r.codec || '')));
    if (!hevc) {
      t2.skip('no H.265 camera listed');
      return;
    }
    const p2 = await context.newPage();
    p2.on('pageerror', (e) => pageErrors.push(String(e)));
    // As a browser without an HEVC decoder answers.
    await p2.addInitScript(() => {
      const hevcCodec = (type) => /hvc1|hev1/.test(type);
      const orig = MediaSource.isTypeSupported.bind(MediaSource);
      MediaSource.isTypeSupported = (type) => !hevcCodec(type) && orig(type);
      const canPlay = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type) { return hevcCodec(type) ? '' : canPlay.call(this, type); };
    });
    const before = liveRequests.length;
    const seen = [];
    p2.on('request', (r) => seen.push(r.url()));
    await p2.goto(base + '#camera=' + encodeURIComponent(hevc.name) + '&live=1', { waitUntil: 'load' });
    await p2.waitForSelector('#error:not([hidden])', { timeout: STEP_TIMEOUT_MS });
    assert.match(await p2.textContent('#error'), /H\.265 \(HEVC\).*does not decode/);
    assert.deepEqual(seen.filter((u) => u.includes('/live/')), [], 'no live stream asked for');
    assert.equal(liveRequests.length, before);
    await p2.close();
  });

  await t.test('the grid plays four cameras live, pages on, stops hidden streams, and opens one large', async () => {
    await page.goto(base + '#grid', { waitUntil: 'load' });
    await page.waitForSelector('body[data-ready="true"]', { timeout: STEP_TIMEOUT_MS });
    const decodable = names.filter((n) => n !== 'hevc-cam');
    const want = Math.min(4, names.length);
    await page.waitForFunction((n) => document.querySelectorAll('#tiles .tile').length === n, want, { timeout: STEP_TIMEOUT_MS });
    const firstPage = await page.$$eval('#tiles .tile', (els) => els.map((e) => e.dataset.camera));
    assert.deepEqual(firstPage, names.slice(0, want));
    const playing = firstPage.filter((n) => decodable.includes(n)).length;
    await page.waitForFunction((n) => [...document.querySelectorAll('#tiles video')]
      .filter((v) => v.src.startsWith('blob:') && !v.paused && v.currentTime > 1 && v.videoWidth > 0).length === n,
    playing, { timeout: PLAY_TIMEOUT_MS, polling: 200 });
    const openOf = (list) => list.reduce((n, c) => n + (writer.open.get(c) || 0), 0);
    const streamOf = (cam) => liveRequests.filter((u) => new URL(u).pathname.startsWith('/live/' + encodeURIComponent(cam) + '/')).pop();
    if (writer) assert.equal(openOf(firstPage), playing, 'one stream per tile');
    const twoStreams = writer && subStream && firstPage[0] === subStream.camera;
    if (twoStreams) assert.ok(streamOf(subStream.camera).endsWith('/' + encodeURIComponent(subStream.label) + '.mp4'), 'a tile plays the smallest resolution');
    if (names.length > 4) {
      await page.click('#grid-next');
      await page.waitForFunction((first) => document.querySelector('#tiles .tile') &&
        document.querySelector('#tiles .tile').dataset.camera !== first, firstPage[0], { timeout: STEP_TIMEOUT_MS });
      if (writer) {
        // The first page's streams are closed.
        for (let i = 0; i < 50 && openOf(firstPage) > 0; i++) await page.waitForTimeout(100);
        assert.equal(openOf(firstPage), 0, 'streams of the page left are closed');
      }
      await page.click('#grid-prev');
    }
    // A hidden page stops every stream; shown again, the tiles play again.
    await page.waitForFunction(() => [...document.querySelectorAll('#tiles video')].some((v) => v.src.startsWith('blob:')), null,
      { timeout: STEP_TIMEOUT_MS });
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal(await page.$$eval('#tiles video', (vs) => vs.filter((v) => v.src.startsWith('blob:')).length), 0);
    if (writer) {
      for (let i = 0; i < 50 && openOf(names) > 0; i++) await page.waitForTimeout(100);
      assert.equal(openOf(names), 0, 'no stream open while hidden');
    }
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForFunction(() => [...document.querySelectorAll('#tiles video')].some((v) => v.src.startsWith('blob:') && !v.paused),
      null, { timeout: PLAY_TIMEOUT_MS });
    await page.click(`#tiles .tile[data-camera=${quoted(firstPage[0])}]`);
    await page.waitForFunction(() => !document.getElementById('player').hidden && document.getElementById('grid').hidden, null,
      { timeout: STEP_TIMEOUT_MS });
    assert.equal(decodeURIComponent(await page.evaluate(() => location.hash)), '#camera=' + firstPage[0] + '&live=1');
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.src.startsWith('blob:') && !v.paused && v.currentTime > 0.5;
    }, null, { timeout: PLAY_TIMEOUT_MS, polling: 100 });
    if (twoStreams) assert.match(streamOf(firstPage[0]), /\/1920-1080\.mp4$/, 'the large view plays the main stream');
  });

  await t.test('a live stream that is not there yet plays the live playlist, then the stream once it is, large and in a tile', async (t2) => {
    if (!writer) {
      t2.skip('the real writer streams whenever it records');
      return;
    }
    writer.missing.add(camera);
    await page.goto(base + '#camera=' + encodeURIComponent(camera) + '&live=1', { waitUntil: 'load' });
    await page.reload({ waitUntil: 'load' });
    // hls.js plays through MSE as well: the notice and the writer's streams tell them apart.
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return !document.getElementById('notice').hidden && !v.paused && v.currentTime > 0;
    }, null, { timeout: PLAY_TIMEOUT_MS, polling: 100 });
    assert.match(await page.textContent('#notice'), /not available.*HTTP 404.*delayed/);
    assert.equal(writer.open.get(camera) || 0, 0);
    writer.missing.delete(camera);
    // The page looks again every 10 s.
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return !v.paused && v.currentTime > 0.5 && document.getElementById('notice').hidden &&
        /s behind the camera/.test(document.getElementById('status').textContent);
    }, null, { timeout: PLAY_TIMEOUT_MS, polling: 100 });
    assert.ok((writer.open.get(camera) || 0) >= 1, 'the live stream is read');
    // A tile likewise.
    const tileCam = names[0];
    writer.missing.add(tileCam);
    await page.goto(base + '#grid', { waitUntil: 'load' });
    await page.reload({ waitUntil: 'load' });
    const caption = `#tiles .tile[data-camera=${quoted(tileCam)}] .caption`;
    await page.waitForFunction((sel) => / · delayed \(live playlist\)$/.test(document.querySelector(sel)?.textContent || ''), caption,
      { timeout: PLAY_TIMEOUT_MS, polling: 100 });
    writer.missing.delete(tileCam);
    await page.waitForFunction((sel) => / · -?\d+\.\d s$/.test(document.querySelector(sel)?.textContent || ''), caption,
      { timeout: PLAY_TIMEOUT_MS, polling: 100 });
  });

  await t.test('many cameras get a filter box, not a button each', async (t2) => {
    if (names.length <= 12) {
      t2.skip('only ' + names.length + ' cameras');
      return;
    }
    assert.ok(await page.isVisible('#camera-filter'));
    assert.ok(await page.$$eval('#cameras button', (b) => b.length) <= 13);
    const target = names[names.length - 1];
    await pickCameraOn(page, target);
    await page.waitForSelector(`#cameras button[data-camera=${quoted(target)}][aria-pressed="true"]`, { timeout: STEP_TIMEOUT_MS });
    assert.equal(decodeURIComponent(await page.evaluate(() => location.hash)).startsWith('#camera=' + target), true);
  });

  assert.deepEqual(pageErrors, [], 'no script errors on the page');
  await page.close();
  const code = await stopServer(liveServer.child);
  liveServer = null;
  if (realReader) {
    await stopServer(realReader.child);
    realReader = null;
  }
  assert.ok(code === 0 || code === 'SIGTERM', 'serve.py ended cleanly on SIGTERM: ' + code);
});

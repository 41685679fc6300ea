// Benchmark of the in-app player in the real window (prints figures; asserts nothing).
//   make bench-player [BENCH="…"], or DISPLAY=:NN node bench-player.mjs
//     [--sections start,buffer,full,shapes,plain] [--rows a,d,1080p] [--runs 3] [--give-up 60] [--watch 60]
//     [--full-watch 150]
// 1. start: the time from playEntry to the first frame shown, for a DASH entry, for the
//    irregular shapes of the same streams (media that begin 0.2 s and 0.3 s late, no audio
//    file, an empty one, a video file stopped half way) and for a legacy entry whose premux
//    runs each time (its copy is removed first), as a ratio to DASH, median of --runs.
// 2. buffer: what the page holds buffered while the 45-minute 1080p entry of the table
//    plays at 4x for --watch seconds: seconds and bytes ahead of and behind the play head,
//    against the one-minute lead and the stream's size.
// 3. full: the entry of 40 Mb/s (six minutes of 720p, keyframes every 2 s) played from its
//    start in the engine's own buffer quota (a minute of it fills a buffer) at 1x for
//    --full-watch seconds and at 4x to near its end: the media played against the wall
//    time at the rate asked (1.00: it never waited), the stalls (the play head still for
//    more than half a second while it plays), the bytes fetched and of them those fetched
//    again, the removals from the buffers and the appends the engine refused as full.
// 4. shapes: a table of the shapes users' caches hold (video 0.3-8 Mb/s, audio 32-320 kb/s
//    mono and stereo, fragments of 1-10 s, with a segment index, with the random-access
//    table alone or with neither, 10 to 150 minutes); --rows picks rows by id ('a' is
//    a-sidx and a-bare) or by a word of their label ('1080p', 'bare'). Per row, over
//    --runs opens of the entry:
//    - the first frame in the window against mpv's on the same files (--mpv; --vo=null
//      --ao=null --frames=1, from its start to its exit), the two run in turn, medians:
//      goal at most 1.2 times mpv's;
//    - seeks to the middle, to 90 %, 15 s on from there, back to 5 % or 5:00 (the
//      earlier) and 15 s back from there, each from setting the time to the play head
//      moving on past its target, median and max: goal a median of 1 s, a max of 2 s;
//      one not done after --give-up seconds prints as never;
//    - where that time went, spied on from the page (the player is not changed): the
//      play_direct round trip (its native side runs ffprobe), the lxmedia requests begun
//      (count, bytes, the time one was in flight), the appends begun (count, bytes, the
//      time from a call to its updateend) and the rest, when neither was under way (the
//      engine's own seek, the feed's own waits).
//    Then a summary, one line a row, with the goal met or what missed it.
// 5. plain: plain MP4 files (not fragmented, 1080p at 8 Mb/s, of 64 MB and 254 MB, their
//    movie box at the end or first), which the feed gathers whole for one append: the time
//    from playEntry to that append's call (the engine refuses one larger than its buffer),
//    against the time the page reads the same file through the scheme in ranges of 8 MiB
//    (its bodies streamed and dropped), median of --runs.
// The media are made once into the build folder's bench-media (bench-media.mjs).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { Host } from './harness.mjs';
import { cutFile, makeCache, makeStreams, openFolders, refetchedBytes, shiftedStreams } from './fixtures.mjs';
import { MEDIA_ROOT, plainVideo, shapeMedia, shapeKey } from './bench-media.mjs';

const { values: opt } = parseArgs({ options: {
  sections: { type: 'string', default: 'start,buffer,full,shapes,plain' }, rows: { type: 'string', default: '' },
  'full-watch': { type: 'string', default: '150' },
  runs: { type: 'string', default: '3' }, 'give-up': { type: 'string', default: '60' }, watch: { type: 'string', default: '60' },
  mpv: { type: 'string', default: '/usr/bin/mpv' } } });
const sections = new Set(opt.sections.split(','));
const runs = Number(opt.runs);
const giveUp = Number(opt['give-up']) * 1000;
const SETTLE_MS = 1000;  // the play on after a first frame or a seek, before the next
const GOAL = { firstFrame: 1.2, median: 1000, max: 2000 };

// The rows: the issue's low-rate 90-minute entry both with an index and without, 720p,
// a long entry without an index, and the spread of rates, fragments and indexes around.
const SHAPES = [
  { id: 'a-sidx', minutes: 90, size: '320x180', fps: 25, video: 600, audio: 32, channels: 1, frag: 2, index: 'sidx' },
  { id: 'a-bare', minutes: 90, size: '320x180', fps: 25, video: 600, audio: 32, channels: 1, frag: 2, index: 'bare' },
  { id: 'b', minutes: 30, size: '1280x720', fps: 25, video: 2000, audio: 192, channels: 2, frag: 2, index: 'sidx' },
  { id: 'c', minutes: 150, size: '320x180', fps: 25, video: 300, audio: 64, channels: 2, frag: 5, index: 'bare' },
  { id: 'd', minutes: 10, size: '1920x1080', fps: 30, video: 8000, audio: 320, channels: 2, frag: 1, index: 'sidx' },
  { id: 'e', minutes: 60, size: '854x480', fps: 25, video: 1000, audio: 128, channels: 2, frag: 10, index: 'mfra' },
  { id: 'f', minutes: 20, size: '426x240', fps: 25, video: 300, audio: 32, channels: 1, frag: 5, index: 'mfra' },
  { id: 'g', minutes: 45, size: '1920x1080', fps: 25, video: 4000, audio: 128, channels: 2, frag: 5, index: 'sidx' },
];
const BUFFER_SHAPE = SHAPES.find((s) => s.id === 'g');
const FULL_SHAPE = { id: 'h', minutes: 6, size: '1280x720', fps: 25, video: 40000, audio: 320, channels: 2, frag: 2, index: 'sidx' };
// The plain MP4 files: of the picture and rate of row d, [seconds, movie box first].
const PLAIN_SHAPE = SHAPES.find((s) => s.id === 'd');
const PLAIN = [[64, false], [254, false], [254, true]];
const label = (s) => `${s.minutes} min ${s.size.split('x')[1]}p ${s.video}k + ${s.channels === 1 ? 'mono' : 'stereo'} ${s.audio}k, ` +
  `${s.frag} s fragments, ${s.index}`;
// A word of --rows names rows by id ('a' names a-sidx and a-bare), or else by a word of
// their label ('1080p', 'bare', 'mono').
const byId = (s, w) => s.id === w || s.id.startsWith(w + '-');
const picked = (s) => !opt.rows || opt.rows.split(',').some((w) =>
  (SHAPES.some((x) => byId(x, w)) ? byId(s, w) : label(s).split(/[\s,+]+/).includes(w)));

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mb = (n) => (n / 1024 / 1024).toFixed(1) + ' MiB';
const mib = (n) => (n / 1024 / 1024).toFixed(n < 10 * 1024 * 1024 ? 1 : 0) + 'M';
const clock = (s) => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, '0')}`;
const ms = (v) => (v === null || !Number.isFinite(v) ? 'never' : `${v.toFixed(0)}`);
const msu = (v) => (v === null || !Number.isFinite(v) ? 'never' : `${v.toFixed(0)} ms`);
const times = (r) => (Number.isFinite(r) ? `${r.toFixed(2)}×` : '-');

// ---------- media ----------

const rows = sections.has('shapes') ? SHAPES.filter(picked) : [];
const needed = [...rows, ...(sections.has('buffer') && !rows.includes(BUFFER_SHAPE) ? [BUFFER_SHAPE] : []),
  ...(sections.has('full') ? [FULL_SHAPE] : [])];
console.log(`media in ${MEDIA_ROOT}:`);
const media = new Map(needed.map((s) => [s, shapeMedia(s)]));
const clip = sections.has('start') ? makeStreams({ seconds: 60, size: '1280x720', bitrate: '3000k' }) : null;
const plains = sections.has('plain') ? PLAIN.map(([seconds, first]) => {
  const file = plainVideo(PLAIN_SHAPE, seconds, first);
  return { key: `plain-${seconds}-${first}`, file, seconds, bytes: fs.statSync(file).size, what: `${seconds} s, movie box ${first ? 'first' : 'at the end'}` };
}) : [];

// Entry folders whose stream files are links to the kept media (same file system, no copy).
fs.mkdirSync(MEDIA_ROOT, { recursive: true });
const cacheRoot = fs.mkdtempSync(path.join(MEDIA_ROOT, 'cache-'));
process.on('exit', () => fs.rmSync(cacheRoot, { recursive: true, force: true }));
process.on('SIGINT', () => process.exit(130));
const entries = [];
// The irregular shapes of the DASH clip: [key, label, entry].
const IRREGULAR = [];
if (clip) {
  const emptyAudio = path.join(clip.dir, 'empty-audio.m4s');
  fs.writeFileSync(emptyAudio, '');
  IRREGULAR.push(
    ['late', 'DASH, media 0.2/0.3 s late', { media: shiftedStreams(clip, { video: 0.2, audio: 0.3 }) }],
    ['no-audio', 'DASH, no audio file', { streams: 'video', media: clip }],
    ['empty-audio', 'DASH, empty audio file', { media: { video: clip.video, audio: emptyAudio } }],
    ['half', 'DASH, video stopped half way', { media: { video: cutFile(clip.video, 0.5), audio: clip.audio }, completed: false }]);
  entries.push({ key: 'dash', title: 'DASH 720p', durationMs: 60000, media: clip },
    { key: 'legacy', title: '老格式 720p', streams: 'legacy', durationMs: 60000, media: { segments: legacySegments(clip) } },
    ...IRREGULAR.map(([key, title, e]) => ({ key, title, durationMs: 60000, ...e })));
}
for (const s of needed) entries.push({ key: s.id, title: `${s.id} ${label(s)}`, durationMs: s.minutes * 60000, empty: true, shape: s });
for (const p of plains) entries.push({ key: p.key, title: p.what, streams: 'video', durationMs: p.seconds * 1000, empty: true, plain: p.file });
const cache = makeCache(entries, path.join(cacheRoot, 'download'));
const dirOf = new Map(entries.map((e, i) => [e.key, cache.dirs[i]]));
for (const e of entries.filter((x) => x.shape)) {
  for (const kind of ['video', 'audio']) {
    const file = path.join(dirOf.get(e.key), '80', `${kind}.m4s`);
    fs.rmSync(file);
    fs.linkSync(media.get(e.shape)[kind], file);
  }
}
for (const e of entries.filter((x) => x.plain)) {
  const file = path.join(dirOf.get(e.key), '80', 'video.m4s');
  fs.rmSync(file);
  fs.linkSync(e.plain, file);
}
const used = spawnSync('du', ['-sh', MEDIA_ROOT]).stdout.toString().split('\t')[0];
console.log(`  ${used} in all (kept for the next run)\n`);

// Two FLV segments of the clip (H.264 and AAC copied), as an old cache holds them.
function legacySegments(streams) {
  const out = [0, 1].map((i) => path.join(streams.dir, `${i}.flv`));
  if (!fs.existsSync(out[1])) {
    const half = streams.seconds / 2;
    for (const [i, from] of [[0, 0], [1, half]]) {
      const args = ['-hide_banner', '-loglevel', 'error', '-y', '-ss', String(from), '-t', String(half), '-i', streams.video,
        '-ss', String(from), '-t', String(half), '-i', streams.audio, '-map', '0:v', '-map', '1:a', '-c', 'copy', '-f', 'flv', out[i]];
      const r = spawnSync('ffmpeg', args);
      if (r.status !== 0) throw new Error('ffmpeg: ' + r.stderr);
    }
  }
  return out;
}

// ---------- the spies in the page ----------

// Records, on the page's clock, every lxmedia request (from the call to its body's last
// byte, read whole or as a stream, with its file, range and status), every append (from
// the call to its updateend), the appends the buffer refused (the call alone, with the
// error's name), the removals from the buffers and every command's round trip.
// `__bench.reset()` forgets them.
const SPIES = `
  const now = () => performance.now();
  const spy = window.__bench = { fetches: [], appends: [], refused: [], calls: [], removes: 0 };
  spy.reset = () => { spy.fetches = []; spy.appends = []; spy.refused = []; spy.calls = []; spy.removes = 0; };
  const realFetch = window.fetch;
  const bodyOf = Object.getOwnPropertyDescriptor(Response.prototype, 'body').get;
  window.fetch = function (url, opts) {
    const u = String(url);
    if (!u.startsWith('lxmedia:')) return realFetch.apply(this, arguments);
    const file = decodeURIComponent(u);
    const rec = { t0: now(), t1: null, bytes: 0, audio: /audio\\.m4s$/.test(file), file, range: opts && opts.headers && opts.headers.Range };
    spy.fetches.push(rec);
    const end = () => { if (rec.t1 === null) rec.t1 = now(); };
    return realFetch.apply(this, arguments).then((res) => {
      rec.head = now();
      rec.status = res.status;
      const whole = (name) => {
        const read = res[name].bind(res);
        res[name] = () => (rec.reading = true, read()).then((b) => { rec.bytes += b.byteLength ?? b.size; end(); return b; }, (e) => { end(); throw e; });
      };
      whole('arrayBuffer');
      whole('blob');
      let counted;
      Object.defineProperty(res, 'body', { get() {
        if (counted === undefined) {
          rec.reading = true;
          const b = bodyOf.call(res);
          counted = b && b.pipeThrough(new TransformStream({
            transform(chunk, c) { rec.bytes += chunk.byteLength; rec.last = now(); c.enqueue(chunk); },
            flush() { end(); } }));
        }
        return counted;
      } });
      return res;
    }, (e) => { end(); throw e; });
  };
  const addSb = MediaSource.prototype.addSourceBuffer;
  MediaSource.prototype.addSourceBuffer = function (type) {
    const sb = addSb.call(this, type);
    sb.__audio = type.startsWith('audio/');
    return sb;
  };
  const append = SourceBuffer.prototype.appendBuffer;
  SourceBuffer.prototype.appendBuffer = function (data) {
    const rec = { t0: now(), t1: null, bytes: data.byteLength, audio: !!this.__audio };
    const done = () => { rec.t1 = now(); };
    this.addEventListener('updateend', done, { once: true });
    try {
      append.call(this, data);
    } catch (e) {
      this.removeEventListener('updateend', done);
      rec.error = e && e.name;
      spy.refused.push(rec);
      throw e;
    }
    spy.appends.push(rec);
  };
  const remove = SourceBuffer.prototype.remove;
  SourceBuffer.prototype.remove = function (...a) {
    spy.removes++;
    return remove.apply(this, a);
  };
  const handler = window.webkit.messageHandlers.lorvex;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    const t0 = now();
    const reply = post(text);
    let msg = null;
    try { msg = JSON.parse(text); } catch { /* not a command */ }
    if (msg && msg.op === 'invoke') {
      const rec = { name: msg.name, t0, t1: null };
      spy.calls.push(rec);
      Promise.resolve(reply).finally(() => { rec.t1 = now(); }).catch(() => {});
    }
    return reply;
  };`;

// What of `recs` went on within [t0, t1]: the count and bytes of those begun in it, and the
// time any of `busy` (all by default) was under way in it.
function spent(recs, t0, t1, busy = recs) {
  const begun = recs.filter((r) => r.t0 >= t0 && r.t0 <= t1);
  return { n: begun.length, bytes: begun.reduce((s, r) => s + r.bytes, 0), audio: begun.filter((r) => r.audio).reduce((s, r) => s + r.bytes, 0),
    ms: covered(busy, t0, t1) };
}

// When a record's span ends: a request whose body nobody reads (a 416, or one given up)
// ends with its answer's head; one still under way runs on.
const spanEnd = (r, t1) => r.t1 ?? (r.head !== undefined && !r.reading ? r.head : t1);

// The length of [t0, t1] covered by the records' spans.
function covered(recs, t0, t1) {
  const spans = recs.map((r) => [Math.max(r.t0, t0), Math.min(spanEnd(r, t1), t1)]).filter(([a, b]) => b > a).sort((x, y) => x[0] - y[0]);
  let total = 0;
  let to = -Infinity;
  for (const [a, b] of spans) {
    total += Math.max(0, b - Math.max(a, to));
    to = Math.max(to, b);
  }
  return total;
}

// Where the time of [t0, t1] went, from the page's records (of the bound, for what never ended).
function breakdown(spy, t0, t1) {
  const fetch = spent(spy.fetches, t0, t1);
  const appendPart = spent(spy.appends, t0, t1);
  const direct = spy.calls.filter((c) => c.name === 'play_direct' && c.t0 >= t0 && c.t0 <= t1);
  return { fetch, append: appendPart, playDirect: direct.length ? covered(direct, t0, t1) : null,
    other: t1 - t0 - covered([...spy.fetches, ...spy.appends, ...direct], t0, t1) };
}

const part = (p) => `${p.n}× ${mib(p.bytes)}${p.audio ? ` (a ${mib(p.audio)})` : ''} ${p.ms.toFixed(0)} ms`;
const says = (b) => (b.playDirect !== null ? `play_direct ${b.playDirect.toFixed(0)} · ` : '') +
  `fetch ${part(b.fetch)} · append ${part(b.append)} · other ${b.other.toFixed(0)}`;

// ---------- in the window ----------

const host = new Host();
host.afterStart((a) => a.js(SPIES));

// Starts playing the entry at `root` and gives the first frame's time (ms from playEntry)
// with the page's records of it, null when none came within the bound, or { error }.
async function openEntry(app, root) {
  await app.js(`
    closePlayer();
    await new Promise((r) => setTimeout(r, 500));
    __bench.reset();
    const v = document.getElementById('pl-video');
    const mark = window.__firstFrame = { t0: performance.now(), t1: null };
    v.addEventListener('loadstart', () => v.requestVideoFrameCallback(() => { if (!mark.over) mark.t1 = performance.now(); }), { once: true });
    playEntry(state.entries.find((e) => e.root === args[0]));`, root);
  const r = await until(app, 'window.__firstFrame');
  return { ...r, why: breakdown(r.spy, r.t0, r.t1 ?? r.t0 + giveUp) };
}

// Seeks the playing entry to `to` (s) or by `by` (s), clamped to the entry; gives the
// target, the time to the play head moving past it (ms, or null) and where it went.
async function seek(app, { to, by }) {
  const target = await app.js(`
    const v = document.getElementById('pl-video');
    const target = Math.max(0, Math.min(v.duration - 2, args[0] ?? v.currentTime + args[1]));
    const mark = window.__seek = { t0: performance.now(), t1: null };
    v.currentTime = target;
    const watch = () => {
      if (mark.over) return;
      if (!v.seeking && v.currentTime > target + 0.1) mark.t1 = performance.now();
      else setTimeout(watch, 10);
    };
    watch();
    return target;`, to ?? null, by ?? 0);
  const r = await until(app, 'window.__seek');
  return { ...r, target, why: breakdown(r.spy, r.t0, r.t1 ?? r.t0 + giveUp) };
}

// Polls the page's mark `expr` until its end is set, the error view shows or the bound
// passes (the mark is then over: an end after it does not count); then lets it play on
// for a moment and gives { t0, t1, ms, error, spy }.
async function until(app, expr) {
  const end = Date.now() + giveUp;
  let error = null;
  for (;;) {
    const s = await app.js(`const m = ${expr};
      const err = document.querySelector('#pl-msg .pl-err');
      return { done: m.t1 !== null, error: err && err.getClientRects().length ? err.textContent : null };`);
    if (s.done) break;
    if (s.error) { error = s.error; break; }
    if (Date.now() > end) {
      await app.js(`${expr}.over = true;`);
      break;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const r = await app.js(`const m = ${expr}; m.over = true;
    return { t0: m.t0, t1: m.t1, spy: { fetches: __bench.fetches, appends: __bench.appends, calls: __bench.calls } };`);
  return { ...r, ms: r.t1 === null ? null : r.t1 - r.t0, error };
}

// Plays the plain MP4 entry at `root` and gives the time (ms) from playEntry to the append
// of its whole file (`bytes`) called (taken, or refused by a buffer too small for it), null
// when none came within the bound.
async function gatherPlain(app, root, bytes) {
  await app.js(`closePlayer();
    await new Promise((r) => setTimeout(r, 500));
    __bench.reset();
    window.__plain = performance.now();
    playEntry(state.entries.find((e) => e.root === args[0]));`, root);
  const whole = `[...__bench.appends, ...__bench.refused].find((a) => a.bytes === ${bytes})`;
  const got = await app.waitFor(whole, 'the whole file appended', giveUp).catch(() => null);
  const took = got && await app.js(`return ${whole}.t0 - window.__plain;`);
  await app.js('closePlayer();');
  return took;
}

// The time (ms) the page takes to read the file at `file` (`bytes` long, in an opened cache)
// through the scheme in ranges of 8 MiB, streaming each body and dropping it.
function readPlain(app, file, bytes) {
  return app.js(`const url = lx.mediaUrl(args[0], 'lxmedia');
    const t0 = performance.now();
    for (let at = 0; at < args[1]; at += 8 * 1024 * 1024) {
      const res = await fetch(url, { headers: { Range: \`bytes=\${at}-\${at + 8 * 1024 * 1024 - 1}\` } });
      if (res.status !== 206) throw new Error(\`the scheme answered \${res.status}\`);
      const reader = res.body.getReader();
      while (!(await reader.read()).done);
    }
    return performance.now() - t0;`, file, bytes);
}

// Plays the entry at `root` from its start at `rate` for `seconds` of the wall clock,
// sampling the play head every 100 ms in the page; gives what it played, its stalls and
// what the feed fetched (again), removed and had refused.
async function playFor(app, root, rate, seconds) {
  await app.js(`closePlayer();
    await new Promise((r) => setTimeout(r, 500));
    __bench.reset();
    playEntry(state.entries.find((e) => e.root === args[0]));`, root);
  await app.waitFor('player.ready && document.getElementById("pl-video").currentTime > 0', 'the entry playing');
  await app.js(`$('pl-rate').value = args[0]; $('pl-rate').dispatchEvent(new Event('change'));
    const v = document.getElementById('pl-video');
    const samples = window.__samples = [];
    window.__sampler = setInterval(() => samples.push({ w: performance.now(), t: v.currentTime, moving: !v.paused && !v.ended }), 100);`,
  String(rate));
  let error = null;
  for (const end = Date.now() + seconds * 1000; Date.now() < end && !error;) {
    await new Promise((r) => setTimeout(r, 1000));
    error = await app.js(`const err = document.querySelector('#pl-msg .pl-err');
      return err && err.getClientRects().length ? err.textContent : null;`);
  }
  const r = await app.js(`clearInterval(window.__sampler);
    return { samples: window.__samples, fetches: __bench.fetches.map((f) => ({ file: f.file, range: f.range, status: f.status, bytes: f.bytes })),
      removes: __bench.removes, refused: __bench.refused.filter((x) => x.error === 'QuotaExceededError').length };`);
  await app.js(`closePlayer(); $('pl-rate').value = '1'; $('pl-rate').dispatchEvent(new Event('change'));`);
  const { samples } = r;
  const first = samples[0];
  const last = samples.at(-1);
  // The stalls: the spans over which the play head did not move while it played, from the
  // sample at which it last moved to the next one at which it moved again (or stopped
  // playing), less the 100 ms between two samples.
  const stalls = [];
  let moved = null;
  const stall = (x) => { if (moved && x.w - moved.w > 500 + 100) stalls.push(x.w - moved.w - 100); };
  for (const x of samples) {
    if (x.moving && moved && x.t - moved.t < 0.01) continue;
    stall(x);
    moved = x.moving ? x : null;
  }
  stall(last);
  const files = [...new Set(r.fetches.map((f) => f.file))];
  return {
    error, rate, wall: (last.w - first.w) / 1000, played: last.t - first.t, stalls,
    fetched: r.fetches.reduce((n, f) => n + f.bytes, 0),
    again: files.reduce((n, file) => n + refetchedBytes(r.fetches.filter((f) => f.file === file)), 0),
    removes: r.removes, refused: r.refused,
  };
}

// mpv from its start to its exit after the first frame of the files, in ms.
function mpvFirstFrame(m) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync(opt.mpv, ['--no-config', '--vo=null', '--ao=null', '--frames=1', `--audio-file=${m.audio}`, m.video],
    { stdio: ['ignore', 'ignore', 'pipe'], timeout: giveUp });
  const took = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.status !== 0) throw new Error(`mpv ended with ${r.status ?? r.signal}: ${String(r.stderr).slice(-400)}`);
  return took;
}

try {
  let app = await host.start();
  await openFolders(app, [cache.root]);

  if (sections.has('start')) {
    const playDir = path.join(host.cache, 'com.lorvex.desktop', 'play');
    // A run that shows no frame counts as never (and its error view is told).
    const times = { dash: [], legacy: [], ...Object.fromEntries(IRREGULAR.map(([key]) => [key, []])) };
    const errors = {};
    for (let i = 0; i < runs; i++) {
      for (const key of Object.keys(times)) {
        if (key === 'legacy') fs.rmSync(playDir, { recursive: true, force: true });
        const r = await openEntry(app, dirOf.get(key));
        times[key].push(r.t1 === null ? Infinity : r.ms);
        if (r.error) errors[key] = r.error;
      }
    }
    await app.js('closePlayer();');
    const d = median(times.dash);
    const line = (what, key) => {
      const m = median(times[key]);
      const shown = Number.isFinite(m) ? `${ms(m).padStart(6)} ms   ${(m / d).toFixed(2)}` : '  none';
      console.log(`  ${what.padEnd(30)}${shown}${errors[key] ? `   (${errors[key]})` : ''}`);
    };
    console.log(`first frame, median of ${runs}:`);
    line('DASH 720p', 'dash');
    for (const [key, what] of IRREGULAR) line(what, key);
    line('legacy 720p, with premux', 'legacy');
    console.log('');
  }

  if (sections.has('buffer')) {
    const m = media.get(BUFFER_SHAPE);
    const bytesPerSec = m.bytes / (BUFFER_SHAPE.minutes * 60);
    await app.js(`playEntry(state.entries.find((e) => e.root === args[0]));`, dirOf.get(BUFFER_SHAPE.id));
    await app.waitFor('player.ready', 'the 1080p entry');
    await app.js(`$('pl-rate').value = '4'; $('pl-rate').dispatchEvent(new Event('change'));`);
    const samples = [];
    const end = Date.now() + Number(opt.watch) * 1000;
    while (Date.now() < end) {
      samples.push(await app.js(`const v = document.getElementById('pl-video');
        let ahead = 0, behind = 0;
        for (let i = 0; i < v.buffered.length; i++) {
          const s = v.buffered.start(i), e = v.buffered.end(i);
          if (e > v.currentTime) ahead += e - Math.max(s, v.currentTime);
          if (s < v.currentTime) behind += Math.min(e, v.currentTime) - s;
        }
        return { t: v.currentTime, ahead, behind };`));
      await new Promise((r) => setTimeout(r, 500));
    }
    await app.js(`closePlayer(); $('pl-rate').value = '1'; $('pl-rate').dispatchEvent(new Event('change'));`);
    const last = samples.at(-1);
    const maxAhead = Math.max(...samples.map((s) => s.ahead));
    const maxHeld = Math.max(...samples.map((s) => s.ahead + s.behind));
    console.log(`buffered while ${label(BUFFER_SHAPE)} (${mb(m.bytes)}, ${mb(bytesPerSec * 60)} a minute) plays at 4x,`);
    console.log(`  ${samples.length} samples up to ${last.t.toFixed(0)} s of media:`);
    console.log(`  ahead of the play head  max ${maxAhead.toFixed(1)} s ≈ ${mb(maxAhead * bytesPerSec)}   ${(maxAhead / 60).toFixed(2)} of the 60 s lead`);
    console.log(`  held in all             max ${maxHeld.toFixed(1)} s ≈ ${mb(maxHeld * bytesPerSec)}   ${(maxHeld * bytesPerSec / m.bytes).toFixed(2)} of the file`);
    console.log(`  plus at most one 8 MiB range per file in the page\n`);
  }

  if (plains.length) {
    console.log(`plain MP4 (${PLAIN_SHAPE.size} at ${PLAIN_SHAPE.video} kb/s), gathered whole for one append: from playEntry to` +
      ` that append, against reading the file through the scheme in 8 MiB ranges; median of ${runs}:`);
    for (const p of plains) {
      const gather = [];
      const read = [];
      for (let k = 0; k < runs; k++) {
        read.push(await readPlain(app, path.join(dirOf.get(p.key), '80', 'video.m4s'), p.bytes));
        gather.push(await gatherPlain(app, dirOf.get(p.key), p.bytes) ?? Infinity);
      }
      const g = median(gather);
      const r = median(read);
      console.log(`  ${p.what.padEnd(28)} ${mb(p.bytes).padStart(10)}   ${msu(g).padStart(9)}   read ${msu(r).padStart(9)}   ${times(g / r)}`);
    }
    console.log('');
  }

  if (sections.has('full')) {
    const m = media.get(FULL_SHAPE);
    console.log(`high bit rate: ${label(FULL_SHAPE)} (${mb(m.bytes)}) from its start, in the engine's own quota;`);
    console.log(`  played: media seconds over wall seconds times the rate (1.00: never waited); a stall: the play head`);
    console.log(`  still for more than 0.5 s while it plays; again: bytes fetched that an earlier range had brought`);
    for (const rate of [1, 4]) {
      const seconds = Math.min(Number(opt['full-watch']), (FULL_SHAPE.minutes * 60 - 20) / rate);
      const f = await playFor(app, dirOf.get(FULL_SHAPE.id), rate, seconds);
      const stallMs = f.stalls.reduce((n, x) => n + x, 0);
      console.log(`  ${rate}x for ${f.wall.toFixed(0)} s: played ${(f.played / (f.wall * rate)).toFixed(2)}, ` +
        `stalls ${f.stalls.length} (${stallMs.toFixed(0)} ms, longest ${Math.max(0, ...f.stalls).toFixed(0)} ms), ` +
        `fetched ${mb(f.fetched)}, again ${mb(f.again)} (${(f.again / f.fetched).toFixed(3)}), ` +
        `removals ${f.removes}, refused as full ${f.refused}` + (f.error ? `  error: ${f.error}` : ''));
    }
    console.log('');
  }

  // The middle first: a feed whose last range reaches far (8 MiB of low-rate audio last half
  // an hour) may take it for within reach, where 90 % is beyond it.
  const SEEKS = [
    { key: 'mid', name: 'middle', at: (s) => ({ to: Math.round(s.minutes * 60 * 0.5) }) },
    { key: 'far', name: 'far ahead', at: (s) => ({ to: Math.round(s.minutes * 60 * 0.9) }) },
    { key: 'fwd', name: '+15 s', at: () => ({ by: 15 }) },
    { key: 'back', name: 'far back', at: (s) => ({ to: Math.min(Math.round(s.minutes * 60 * 0.05), 300) }) },
    { key: 'rew', name: '−15 s', at: () => ({ by: -15 }) },
  ];
  const summary = [];
  if (rows.length) {
    console.log(`shapes: median of ${runs} opens (max for seeks); a seek runs from setting the time to the play head past it;` +
      `\n  in each line, of its median run: what began within it (count, bytes, of which audio) and the time it was under way;` +
      `\n  other: neither a request nor an append under way (the engine's own seek and the feed's waits)`);
  }
  for (const s of rows) {
    const m = media.get(s);
    console.log(`\n${s.id}  ${label(s)}  (${mb(m.bytes)}; ${shapeKey(s)})`);
    const got = { first: [], mpv: [], ...Object.fromEntries(SEEKS.map((k) => [k.key, []])) };
    try {
      for (let k = 0; k < runs; k++) {
        // Each side first in turn: neither always finds the files read just before.
        if (k % 2 === 0) got.mpv.push(mpvFirstFrame(m));
        got.first.push(await openEntry(app, dirOf.get(s.id)));
        for (const k2 of SEEKS) got[k2.key].push(await seek(app, k2.at(s)));
        if (k % 2 === 1) {
          await app.js('closePlayer();');
          got.mpv.push(mpvFirstFrame(m));
        }
      }
      await app.js('closePlayer();');
    } catch (e) {
      console.log(`  the window failed: ${String(e.message).split('\n')[0]}`);
      app = await host.recover();
      await openFolders(app, [cache.root]);
      if (!got.first.length) continue;
    }
    // The run of the median time (never counts as the longest), and the longest.
    const mid = (xs) => xs.slice().sort((a, b) => (a.ms ?? Infinity) - (b.ms ?? Infinity))[Math.floor(xs.length / 2)];
    const longest = (xs) => Math.max(...xs.map((x) => x.ms ?? Infinity));
    const mpv = median(got.mpv);
    const first = mid(got.first);
    const ratio = (first.ms ?? Infinity) / mpv;
    const row = { id: s.id, first: first.ms, mpv, ratio, seeks: {}, missed: [] };
    if (!(ratio <= GOAL.firstFrame)) row.missed.push('first frame');
    console.log(`  ${'first frame'.padEnd(17)} ${msu(first.ms).padStart(9)}  ${`mpv ${mpv.toFixed(0)}, ${times(ratio)}`.padEnd(16)} │ ${says(first.why)}` +
      (first.error ? `  error: ${first.error}` : ''));
    for (const k of SEEKS) {
      const xs = got[k.key];
      if (!xs.length) continue;
      const one = mid(xs);
      const max = longest(xs);
      row.seeks[k.key] = { median: one.ms, max };
      if (!((one.ms ?? Infinity) <= GOAL.median && max <= GOAL.max)) row.missed.push(k.name);
      const errors = [...new Set(xs.map((x) => x.error).filter(Boolean))];
      console.log(`  ${`${k.name} → ${clock(one.target)}`.padEnd(17)} ${msu(one.ms).padStart(9)}  ${`max ${ms(max)}`.padEnd(16)} │ ${says(one.why)}` +
        (errors.length ? `  error: ${errors.join('; ')}` : ''));
    }
    summary.push(row);
  }

  if (summary.length) {
    const cell = (v) => (v ? `${ms(v.median)}/${ms(v.max)}` : '-').padStart(13);
    console.log(`\nsummary (ms; seeks median/max). Goal: first frame ≤ ${GOAL.firstFrame}× mpv's, every seek median ≤ ${GOAL.median} and max ≤ ${GOAL.max}`);
    console.log(`  ${'row'.padEnd(7)} ${'first'.padStart(6)} ${'mpv'.padStart(5)} ${'ratio'.padStart(6)} ${SEEKS.map((k) => k.name.padStart(13)).join('')}   goal`);
    for (const r of summary) {
      console.log(`  ${r.id.padEnd(7)} ${ms(r.first).padStart(6)} ${r.mpv.toFixed(0).padStart(5)} ${times(r.ratio).padStart(6)} ` +
        `${SEEKS.map((k) => cell(r.seeks[k.key])).join('')}   ${r.missed.length ? 'missed: ' + r.missed.join(', ') : 'met'}`);
    }
  }
} finally {
  await host.close();
}

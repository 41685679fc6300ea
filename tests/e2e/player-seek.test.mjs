// Seeks in long entries in the real window, on media made with ffmpeg: a seek restarts
// each feed at the fragment of its time instead of walking the media before it, also in
// an entry of a low bit rate whose first range holds half an hour; a seek wakes a feed
// that waits and stops the range under way, whose first pieces are in the buffer before
// its last bytes have come; rapid seeks on the seek bar across a long entry without an
// index never end in the error view nor leave the player stopped.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before } from 'node:test';
import { Host, uiTest } from './harness.mjs';
import { fragmentsOf, indexedStreams, makeCache, makeStreams, openFolders } from './fixtures.mjs';

const host = new Host();
let app;
host.afterStart((a) => installSpy(a));
before(async () => { app = await host.start(); });
after(() => host.close());

// Records the ranges asked of the scheme and the appends of each buffer. While
// `__spy.budget` is set, a buffer that holds so many seconds of media or more refuses
// every append as full, as the engine does once its memory for the buffer is spent.
// `__spy.hold = { file, ask, pass }` makes the body of the next range of at least `ask`
// bytes asked of a file ending in `file` stream its first `pass` bytes and then nothing
// more until the range is aborted, as a slow disk would (its record gets `held`, then
// `aborted`). While `__spy.holdPolls` is set, the feed's polls (its timers of
// FEED_POLL_MS) are held back until `__spy.releasePolls()`, as on a page too busy to run
// them: only a seek can wake a feed that waits.
function installSpy(a) {
  return a.js(`
    const spy = window.__spy = { fetches: [], appends: [], budget: 0, refused: 0, hold: null, holdPolls: false, polls: [] };
    const addSb = MediaSource.prototype.addSourceBuffer;
    MediaSource.prototype.addSourceBuffer = function (type) {
      const sb = addSb.call(this, type);
      sb.__type = type;
      return sb;
    };
    const append = SourceBuffer.prototype.appendBuffer;
    SourceBuffer.prototype.appendBuffer = function (data) {
      let held = 0;
      for (let i = 0; i < this.buffered.length; i++) held += this.buffered.end(i) - this.buffered.start(i);
      if (spy.budget && held >= spy.budget) {
        spy.refused++;
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      }
      spy.appends.push({ type: this.__type, bytes: data.byteLength });
      return append.call(this, data);
    };
    // The first \`pass\` bytes of \`res\`, then an error once \`signal\` aborts.
    const holding = (res, rec, pass, signal) => {
      const reader = res.body.getReader();
      const aborted = new Promise((resolve) => signal.addEventListener('abort', () => { rec.aborted = true; resolve(); }, { once: true }));
      let passed = 0;
      const body = new ReadableStream({
        async pull(c) {
          if (passed >= pass) {
            rec.held = true;
            await aborted;
            reader.cancel().catch(() => {});
            c.error(new DOMException('The operation was aborted.', 'AbortError'));
            return;
          }
          const { done, value } = await reader.read();
          if (done) return c.close();
          const part = value.subarray(0, pass - passed);
          passed += part.length;
          c.enqueue(part);
        },
        cancel: (why) => reader.cancel(why),
      });
      return new Response(body, { status: res.status, headers: res.headers });
    };
    const realFetch = window.fetch;
    window.fetch = (url, opts = {}) => {
      const rec = { file: decodeURIComponent(String(url).replace(/^lxmedia:\\/\\/localhost\\//, '')), range: opts.headers && opts.headers.Range,
        appendsBefore: spy.appends.length };
      spy.fetches.push(rec);
      const [from, to] = String(rec.range).slice(6).split('-').map(Number);
      const hold = spy.hold && rec.file.endsWith(spy.hold.file) && to - from + 1 >= spy.hold.ask ? spy.hold : null;
      if (hold) spy.hold = null;
      return realFetch(url, opts).then((r) => {
        rec.status = r.status;
        return hold ? holding(r, rec, hold.pass, opts.signal) : r;
      });
    };
    const realSetTimeout = window.setTimeout;
    const realClearTimeout = window.clearTimeout;
    window.setTimeout = (fn, ms, ...rest) => {
      if (!spy.holdPolls || ms !== FEED_POLL_MS) return realSetTimeout(fn, ms, ...rest);
      const id = realSetTimeout(() => {}, 2 ** 31 - 1);
      spy.polls.push({ id, fn: () => fn(...rest) });
      return id;
    };
    window.clearTimeout = (id) => {
      spy.polls = spy.polls.filter((p) => p.id !== id);
      realClearTimeout(id);
    };
    spy.releasePolls = () => {
      spy.holdPolls = false;
      for (const p of spy.polls.splice(0)) {
        realClearTimeout(p.id);
        realSetTimeout(p.fn, 0);
      }
    };`);
}

async function library(entries) {
  const cache = makeCache(entries);
  await app.js(`closePlayer(); __spy.releasePolls();
    Object.assign(__spy, { fetches: [], appends: [], budget: 0, refused: 0, hold: null });`);
  await openFolders(app, [cache.root]);
  return cache.dirs;
}

const video = `document.getElementById('pl-video')`;
// Plays on past `t`: the seek is over and the play head has moved on.
const playsPast = (t) => `(() => { const v = ${video}; return player.ready && !v.seeking && !v.paused && v.currentTime > ${t}; })()`;
// The byte spans [from, to] of the ranges asked of `file` among `fetches`.
const spansOf = (fetches, file) => fetches.filter((f) => f.file === file).map((f) => f.range.slice(6).split('-').map(Number));
// Where the feed of `file` restarts for the time `t`: the fragment half a second before it.
const restartOff = (file, t) => fragmentsOf(file).filter((f) => f.t <= t - 0.5).at(-1).off;

uiTest(host, 'a seek in an entry of a low bit rate restarts each feed at its time, without the media before it', async () => {
  // An hour at 100 kb/s with mono audio at 32 kb/s, in fragments of 2 s (audio: 1 s), with
  // a segment index as the client's files: 8 MiB of this audio hold more than half an
  // hour, so a seek to 25:00 lies within the first range the audio feed would fetch from
  // where it is, and a seek to 50:00 within a range or two of that.
  const media = indexedStreams(makeStreams({ seconds: 3600, repeat: 60, size: '160x90', fps: 10, gop: 2, bitrate: '100k',
    audioBitrate: '32k', channels: 1 })).sidx;
  const [dir] = await library([{ title: '低码率长片', durationMs: 3600000, media }]);
  await app.js(`playEntry(state.entries.find((e) => e.root === args[0]));`, dir);
  await app.waitFor(playsPast(1), 'playing from the start');
  for (const t of [1500, 3000]) {
    const seen = await app.js('return __spy.fetches.length;');
    await app.js(`${video}.currentTime = args[0];`, t);
    await app.waitFor(playsPast(t + 0.5), `playing on from ${t} s`);
    // The segment index came with the first range: every read after the seek is the feed's.
    const fetches = (await app.js('return __spy.fetches;')).slice(seen);
    for (const kind of ['video', 'audio']) {
      const frags = fragmentsOf(media[kind]);
      const from = frags.filter((f) => f.t <= t - 3).at(-1).off;
      const to = frags.filter((f) => f.t <= t + 90).at(-1).off;
      const ranges = spansOf(fetches, path.join(dir, '80', kind + '.m4s'));
      assert.ok(ranges.length > 0, `${kind} at ${t} s`);
      // From the fragment of the new time on, and no further than the lead of a minute.
      assert.ok(ranges.every(([a, b]) => a >= from && b < to), `${kind} at ${t} s: ${JSON.stringify(ranges)} outside ${from}-${to}`);
    }
  }
  assert.equal(await app.visible('#pl-msg'), false);
});

// Three minutes at 800 kb/s in fragments of 2 s, with a segment index: a range that
// brings a minute of it holds about 6 MB.
const minutes = () => indexedStreams(makeStreams({ seconds: 180, repeat: 60, size: '160x90', fps: 10, gop: 2, bitrate: '800k' })).sidx;

uiTest(host, 'a range is appended in pieces as it streams in, and a seek it cannot reach stops it', async () => {
  const media = minutes();
  const [dir] = await library([{ title: '慢盘长片', durationMs: 180000, media }]);
  const file = path.join(dir, '80', 'video.m4s');
  // The first range of the video of 3 MiB or more streams 2 MiB, then nothing more.
  const pass = 2 * 1024 * 1024;
  await app.js(`__spy.hold = { file: '/80/video.m4s', ask: 3 * 1024 * 1024, pass: args[1] };
    playEntry(state.entries.find((e) => e.root === args[0]));`, dir, pass);
  await app.waitFor(playsPast(0.5), 'playing from the start');
  const held = `__spy.fetches.find((f) => f.held)`;
  await app.waitFor(held, 'a range held part way');
  // What it streamed is in the buffer before its last bytes have come.
  const appended = `__spy.appends.slice(${held}.appendsBefore).filter((a) => a.type.startsWith('video/')).reduce((n, a) => n + a.bytes, 0)`;
  await app.waitFor(`${appended} >= ${pass / 2}`, 'the pieces it streamed appended');
  // A seek into what is buffered lets the range go on.
  await app.js(`${video}.currentTime = 1;`);
  await app.waitFor(`!${video}.seeking && ${video}.currentTime >= 1`, 'the seek within the buffer over');
  assert.equal(await app.js(`return !!${held}.aborted;`), false, 'a seek within reach stops nothing');
  // A seek far ahead stops it: the feed restarts at the fragment of the new time.
  const seen = await app.js('return __spy.fetches.length;');
  await app.js(`${video}.currentTime = 120;`);
  await app.waitFor(`${held}.aborted`, 'the range under way stopped by the seek');
  await app.waitFor(playsPast(120.5), 'playing on from 120 s');
  const after = spansOf((await app.js('return __spy.fetches;')).slice(seen), file);
  assert.equal(after[0][0], restartOff(media.video, 120), JSON.stringify(after));
  assert.equal(await app.visible('#pl-msg'), false);
});

uiTest(host, 'a seek wakes a feed that waits: the ranges of the new time are asked for at once, not at its next poll', async () => {
  const media = minutes();
  const [dir] = await library([{ title: '等候的长片', durationMs: 180000, media }]);
  await app.js(`playEntry(state.entries.find((e) => e.root === args[0]));`, dir);
  await app.waitFor(playsPast(0.5), 'playing from the start');
  // Both feeds wait with a minute buffered ahead, and their polls are held back.
  await app.waitFor(`(() => { const v = ${video}; return v.buffered.length > 0 && v.buffered.end(0) - v.currentTime > 60; })()`,
    'a minute buffered ahead');
  await app.js('__spy.holdPolls = true;');
  await app.waitFor('__spy.polls.length === 2', 'both feeds waiting');
  const seen = await app.js('return __spy.fetches.length;');
  await app.js(`${video}.currentTime = 150;`);
  for (const kind of ['video', 'audio']) {
    const file = path.join(dir, '80', kind + '.m4s');
    const from = restartOff(media[kind], 150);
    await app.waitFor(`__spy.fetches.slice(${seen}).some((f) => f.file === ${JSON.stringify(file)} && f.range.startsWith('bytes=${from}-'))`,
      `the ${kind} feed woken at the fragment of 150 s`);
  }
  await app.waitFor(playsPast(150.5), 'playing on from 150 s');
  assert.equal(await app.visible('#pl-msg'), false);
  await app.js('__spy.releasePolls();');
});

uiTest(host, 'rapid seeks on the seek bar across a long entry without an index never end in the error view nor leave it stopped', async () => {
  // Two and a half hours without an index, its audio at 64 kb/s, in buffers that hold five
  // minutes of media at most: what seeks leave far ahead of the play head fills them.
  const seconds = 9000;
  const media = indexedStreams(makeStreams({ seconds, repeat: 60, size: '160x90', fps: 10, gop: 2, bitrate: '50k',
    audioBitrate: '64k', channels: 2 })).bare;
  const [dir] = await library([{ title: '无索引长片', durationMs: seconds * 1000, media }]);
  await app.js(`__spy.budget = 300; playEntry(state.entries.find((e) => e.root === args[0]));`, dir);
  await app.waitFor(playsPast(1), 'playing from the start');
  const bar = await app.$('#pl-seek');
  const { width } = await bar.getRect();
  // A click on the bar at `share` of its width, as the pointer gives it.
  const at = (share) => ({ origin: bar, x: Math.round(width * (share - 0.5)), y: 0 });
  const click = (share) => app.driver.actions().move(at(share)).press().release().perform();
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const healthy = async (what) => {
    const shown = async () => `the error view: ${await app.text('#pl-msg')}`;
    assert.equal(await app.visible('#pl-msg'), false, `${what}: ${await shown()}`);
    const t = await app.js(`return ${video}.currentTime;`);
    await app.waitFor(playsPast(t + 0.5), `${what}: playing on from ${t.toFixed(1)} s`);
    assert.equal(await app.visible('#pl-msg'), false, `${what}: ${await shown()}`);
  };
  // Far seeks from the end back towards the start, each leaving its ranges ahead of the next.
  for (let i = 0; i < 10; i++) {
    await click(0.95 - i * 0.09);
    await healthy(`far seek ${i + 1}`);
  }
  // Rounds of five clicks 150 ms apart, then a drag across the bar.
  const shares = [0.62, 0.18, 0.85, 0.33, 0.71, 0.07, 0.52, 0.91, 0.26, 0.44];
  for (let round = 0; round < 5; round++) {
    for (let k = 0; k < 5; k++) {
      await click(shares[(round * 5 + k) % shares.length]);
      await pause(150);
    }
    const drag = app.driver.actions().move(at(round % 2 ? 0.1 : 0.9)).press();
    for (let k = 1; k <= 8; k++) drag.move({ ...at(round % 2 ? 0.1 + k * 0.1 : 0.9 - k * 0.1), duration: 40 });
    await drag.release().perform();
    await healthy(`round ${round + 1}`);
  }
  assert.ok(await app.js('return __spy.refused;') > 0, 'the buffers were full');
});

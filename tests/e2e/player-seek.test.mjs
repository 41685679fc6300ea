// Seeks in long entries in the real window, on media made with ffmpeg: a seek in an entry
// of a low bit rate restarts each feed at the fragment of its time instead of walking the
// media before it, and rapid seeks on the seek bar across a long entry without an index
// never end in the error view nor leave the player stopped.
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

// Records the ranges asked of the scheme. While `__spy.budget` is set, a buffer that holds
// so many seconds of media or more refuses every append as full, as the engine does once
// its memory for the buffer is spent.
function installSpy(a) {
  return a.js(`
    const spy = window.__spy = { fetches: [], budget: 0, refused: 0 };
    const append = SourceBuffer.prototype.appendBuffer;
    SourceBuffer.prototype.appendBuffer = function (data) {
      let held = 0;
      for (let i = 0; i < this.buffered.length; i++) held += this.buffered.end(i) - this.buffered.start(i);
      if (spy.budget && held >= spy.budget) {
        spy.refused++;
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      }
      return append.call(this, data);
    };
    const realFetch = window.fetch;
    window.fetch = (url, opts = {}) => {
      const rec = { file: decodeURIComponent(String(url).replace(/^lxmedia:\\/\\/localhost\\//, '')), range: opts.headers && opts.headers.Range };
      spy.fetches.push(rec);
      return realFetch(url, opts).then((r) => { rec.status = r.status; return r; });
    };`);
}

async function library(entries) {
  const cache = makeCache(entries);
  await app.js('closePlayer(); __spy.fetches = []; __spy.budget = 0; __spy.refused = 0;');
  await openFolders(app, [cache.root]);
  return cache.dirs;
}

const video = `document.getElementById('pl-video')`;
// Plays on past `t`: the seek is over and the play head has moved on.
const playsPast = (t) => `(() => { const v = ${video}; return player.ready && !v.seeking && !v.paused && v.currentTime > ${t}; })()`;
// The byte spans [from, to] of the ranges asked of `file` among `fetches`.
const spansOf = (fetches, file) => fetches.filter((f) => f.file === file).map((f) => f.range.slice(6).split('-').map(Number));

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

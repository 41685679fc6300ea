// Seeks in long entries in the real window, on media made with ffmpeg: a seek restarts
// each feed at the fragment of its time instead of walking the media before it, also in
// an entry of a low bit rate whose first range holds half an hour; a seek wakes a feed
// that waits and stops the range under way, whose first pieces are in the buffer before
// its last bytes have come; rapid seeks on the seek bar across a long entry without an
// index never end in the error view nor leave the player stopped; a switch right after a
// far seek is as quick as one without; after a seek the comments fly at their time;
// buffers that the lead alone fills play on without shedding what the play head needs.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before } from 'node:test';
import { Host, eachRow, uiTest } from './harness.mjs';
import { danmakuPb, fragmentsOf, indexedStreams, makeCache, makeStreams, openFolders, refetchedBytes } from './fixtures.mjs';

const host = new Host();
let app;
host.afterStart((a) => installSpy(a));
before(async () => { app = await host.start(); });
after(() => host.close());

// Records the ranges asked of the scheme, the appends of each buffer, and each removal
// from a buffer with the play head and the buffer's ranges then. While `__spy.budget` is
// set, a buffer that holds so many seconds of media or more refuses every append as
// full, as the engine does once its memory for the buffer is spent.
// `__spy.hold = { file, ask, pass }` makes the body of the next range of at least `ask`
// bytes asked of a file ending in `file` stream its first `pass` bytes and then nothing
// more until the range is aborted, as a slow disk would (its record gets `held`, then
// `aborted`). While `__spy.holdPolls` is set, the feed's polls (its timers of
// FEED_POLL_MS) are held back until `__spy.releasePolls()`, as on a page too busy to run
// them: only a seek can wake a feed that waits.
function installSpy(a) {
  return a.js(`
    const spy = window.__spy = { fetches: [], appends: [], removes: [], budget: 0, refused: 0, hold: null, holdPolls: false, polls: [] };
    const addSb = MediaSource.prototype.addSourceBuffer;
    MediaSource.prototype.addSourceBuffer = function (type) {
      const sb = addSb.call(this, type);
      sb.__type = type;
      return sb;
    };
    const remove = SourceBuffer.prototype.remove;
    SourceBuffer.prototype.remove = function (start, end) {
      const b = this.buffered;
      spy.removes.push({ video: this.__type.startsWith('video/'), start, end, head: document.getElementById('pl-video').currentTime,
        ranges: Array.from({ length: b.length }, (_, i) => [b.start(i), b.end(i)]) });
      return remove.call(this, start, end);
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
    Object.assign(__spy, { fetches: [], appends: [], removes: [], budget: 0, refused: 0, hold: null });`);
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

// Three minutes in which a seek to 2:30 after a second of play lies far past what is buffered.
const far = () => makeStreams({ seconds: 180, repeat: 10 });

uiTest(host, 'a switch right after a far seek starts the next entry about as fast as one without, never tearing down mid-seek', async () => {
  const media = far();
  const dirs = await library(['甲', '乙', '丙'].map((title) => ({ title, durationMs: 180000, media })));
  // Whether the element was seeking whenever its source was taken away.
  await app.js(`const v = ${video};
    window.__tornSeeking = [];
    const removeAttribute = v.removeAttribute;
    v.removeAttribute = function (name) { if (name === 'src') __tornSeeking.push(this.seeking); return removeAttribute.call(this, name); };`);
  // From the middle entry: "⏭", "⏮", or "✕" and the last entry played again at once; each
  // within 30 ms of a seek to 2:30 or without one. The time from the press to the first
  // frame of the next entry.
  const cases = ['⏭', '⏮', '✕'].flatMap((how) => [{ how, seek: false }, { how, seek: true }]);
  const times = {};
  for (const c of cases) {
    await app.js(`const list = args[0].map((r) => state.entries.find((e) => e.root === r)); playEntry(list[1], list);`, dirs);
    await app.waitFor(playsPast(1), `${c.how}: the middle entry playing`);
    const got = await app.js(`const v = ${video};
      const [how, seek, roots] = args;
      if (seek) v.currentTime = 150;
      await new Promise((r) => setTimeout(r, 30));
      const seeking = v.seeking;
      const t0 = performance.now();
      const next = how === '⏮' ? 0 : 2;
      if (how === '⏭') $('pl-next').click();
      else if (how === '⏮') $('pl-prev').click();
      else {
        $('pl-close').click();
        const list = roots.map((r) => state.entries.find((e) => e.root === r));
        playEntry(list[2], list);
      }
      const shown = () => player.playlist.idx === next && player.ready && v.getVideoPlaybackQuality().totalVideoFrames > 0;
      while (!shown()) await new Promise((r) => setTimeout(r, 10));
      return { seeking, ms: performance.now() - t0 };`, c.how, c.seek, dirs);
    if (c.seek) assert.ok(got.seeking, `${c.how}: the switch came during the seek`);
    times[c.how] = { ...times[c.how], [c.seek ? 'seek' : 'plain']: Math.round(got.ms) };
  }
  await app.js('closePlayer();');
  await app.waitFor(`${video}.networkState === HTMLMediaElement.NETWORK_EMPTY`, 'the last teardown');
  console.log('ms from the press to the next entry\'s first frame:', JSON.stringify(times));
  // The seek costs the switch far less than the teardown's bound of 5 s on each wait.
  for (const [how, t] of Object.entries(times)) assert.ok(t.seek - t.plain < 2500, `${how}: ${JSON.stringify(t)}`);
  // And the source still went only once the element had ended its seek.
  assert.deepEqual([...new Set(await app.js('return __tornSeeking;'))], [false]);
});

uiTest(host, 'after a seek the comments of the new time fly at their time at 1x, 2x and 4x, and none flies late', async () => {
  const media = far();
  // A comment every quarter of a second of media from 0:10 on (one of them at the seek's time).
  const comments = Array.from({ length: 640 }, (_, i) => ({ timeMs: 10000 + i * 250, text: '弹' + i }));
  const [dir] = await library([{ title: '弹幕长片', durationMs: 180000, media, danmaku: comments.length,
    danmakuPb: danmakuPb(comments) }]);
  const timeOf = new Map(comments.map((c) => [c.text, c.timeMs / 1000]));
  // `hold`: once it plays on from the seek, the page's thread is held for so long, as a
  // loaded machine holds it: the comments passed meanwhile do not fly late.
  const cases = [{ rate: 1 }, { rate: 2 }, { rate: 4 }, { rate: 1, hold: 1500 }];
  const T = 150;
  const faults = [];
  for (const c of cases) {
    const what = `${c.rate}x${c.hold ? `, the page held ${c.hold} ms` : ''}`;
    await app.js(`$('pl-rate').value = String(args[0]);`, c.rate);
    await app.js(`playEntry(state.entries.find((e) => e.root === args[0]));`, dir);
    await app.waitFor(`${playsPast(1)} && ${video}.playbackRate === ${c.rate} && pvd.items.length === ${comments.length}`,
      `${what}: playing at its rate`);
    // Every flight as it starts, with the play head then (media seconds).
    await app.js(`const v = ${video};
      window.__flown = [];
      window.__flownWatch = new MutationObserver((list) => { for (const m of list) for (const n of m.addedNodes) {
        if (n.classList && n.classList.contains('dm')) __flown.push({ text: n.textContent, at: v.currentTime });
      } });
      __flownWatch.observe($('pl-danmaku'), { childList: true });
      v.currentTime = args[0];
      const hold = () => {
        if (v.seeking || v.currentTime < args[0] + 0.25) return;
        v.removeEventListener('timeupdate', hold);
        for (const end = performance.now() + args[1]; performance.now() < end;);
      };
      if (args[1]) v.addEventListener('timeupdate', hold);`, T, c.hold || 0);
    const until = T + (c.hold ? 1 + (c.hold / 1000) * c.rate : 0) + 3;
    await app.waitFor(playsPast(until), `${what}: playing on past ${until} s`);
    const flown = (await app.js('__flownWatch.disconnect(); return __flown;')).filter((f) => timeOf.has(f.text));
    const flight = (f) => `${f.text} (${timeOf.get(f.text).toFixed(2)} s) at ${f.at.toFixed(2)} s`;
    // Nothing from before the seek; each comment at its time, never more than half a
    // second of media late.
    const early = flown.filter((f) => timeOf.get(f.text) < T);
    if (early.length) faults.push(`${what}: comments from before the seek: ${early.map(flight)}`);
    const off = flown.filter((f) => f.at - timeOf.get(f.text) < -0.05 || f.at - timeOf.get(f.text) > 0.55);
    if (off.length) faults.push(`${what}: away from their time: ${off.map(flight)}`);
    // The comments of the new time start with it, and keep flying.
    if (!(flown.length > 0 && timeOf.get(flown[0].text) <= T + 0.5)) faults.push(`${what}: the first flight: ${flown.slice(0, 1).map(flight)}`);
    const inPlay = (t) => t >= T && t <= until - 0.5;
    const due = comments.filter((d) => inPlay(d.timeMs / 1000)).length;
    const flew = flown.filter((f) => inPlay(timeOf.get(f.text))).length;
    const lateness = flown.map((f) => f.at - timeOf.get(f.text));
    console.log(`${what}: ${flew} of the ${due} comments due flew, from ${Math.min(...lateness).toFixed(3)} to ` +
      `${Math.max(...lateness).toFixed(3)} s of media after their time`);
    if (c.hold && !flown.some((f) => timeOf.get(f.text) > until - 2)) faults.push(`${what}: none flying after the hold`);
    if (!c.hold && flew < 0.8 * due) faults.push(`${what}: ${flew} of the ${due} comments due flew`);
  }
  await app.js(`$('pl-rate').value = '1'; closePlayer();`);
  assert.deepEqual(faults, []);
});

uiTest(host, 'buffers that the lead fills play on: the fetching waits for the play head, which keeps its keyframe group and its lead', async () => {
  // Five minutes in keyframe groups of 2 s (a fragment each), with a segment index, in
  // buffers that hold 40 s of media at 4x and 30 s at 1x: the minute of lead the feed
  // keeps fills them, and nothing lies behind the play head to shed at first.
  const media = indexedStreams(makeStreams({ seconds: 300, repeat: 60, size: '320x180', gop: 2, bitrate: '1000k' })).sidx;
  const groups = fragmentsOf(media.video).map((f) => f.t);
  const groupOf = (t) => groups.filter((g) => g <= t + 1e-6).at(-1);
  const rows = [{ rate: 1, budget: 30, past: 45 }, { rate: 4, budget: 40, past: 150 }];
  await eachRow(rows, (row) => `${row.rate}x in ${row.budget} s`, async (row) => {
    const what = `${row.rate}x in ${row.budget} s`;
    const [dir] = await library([{ title: `满缓冲 ${what}`, durationMs: 300000, media }]);
    await app.js(`__spy.budget = args[1]; playEntry(state.entries.find((e) => e.root === args[0]));`, dir, row.budget);
    await app.waitFor(`${playsPast(0.5)} || !$('pl-msg').hidden`, `${what}: playing`);
    assert.equal(await app.visible('#pl-msg'), false, `${what}: ${await app.text('#pl-msg')}`);
    await app.js(`$('pl-rate').value = args[0]; $('pl-rate').dispatchEvent(new Event('change'));`, String(row.rate));
    await app.waitFor(`${playsPast(row.past)} || !$('pl-msg').hidden`, `${what}: playing past ${row.past} s`);
    assert.equal(await app.visible('#pl-msg'), false, `${what}: ${await app.text('#pl-msg')}`);
    const { fetches, removes, refused } = await app.js('return __spy;');
    assert.ok(refused > 0, `${what}: the buffers were full`);
    for (const r of removes) {
      // Behind the play head up to its keyframe group at most; ahead only past the buffered
      // range that holds it (its lead).
      const held = r.ranges.find(([s, e]) => s - 0.3 <= r.head && e >= r.head);
      const behind = r.end <= (r.video ? groupOf(r.head) : r.head) + 0.01;
      const ahead = !!held && r.start >= held[1] - 0.01;
      assert.ok(behind || ahead, `${what}: removed ${r.start}-${r.end} at ${r.head} from ${JSON.stringify(r.ranges)}`);
    }
    for (const kind of ['video', 'audio']) {
      const file = path.join(dir, '80', kind + '.m4s');
      assert.equal(refetchedBytes(fetches.filter((f) => f.file === file)), 0, `${what}: ${kind} bytes fetched again`);
    }
    await app.js(`$('pl-rate').value = '1'; $('pl-rate').dispatchEvent(new Event('change')); closePlayer();`);
  });
});

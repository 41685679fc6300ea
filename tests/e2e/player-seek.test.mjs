// Seeks in long entries in the real window, on media made with ffmpeg: a seek in an entry
// of a low bit rate restarts each feed at the fragment of its time instead of walking the
// media before it, rapid seeks on the seek bar across a long entry without an index
// never end in the error view nor leave the player stopped, a switch right after a far
// seek is as quick as one without, and after a seek the comments fly at their time.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before } from 'node:test';
import { Host, uiTest } from './harness.mjs';
import { danmakuPb, fragmentsOf, indexedStreams, makeCache, makeStreams, openFolders } from './fixtures.mjs';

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

uiTest(host, 'a seek in an entry of a low bit rate restarts each feed at its time, without the media before it', async () => {
  // An hour at 100 kb/s with mono audio at 32 kb/s, in fragments of 2 s (audio: 1 s), with
  // a segment index as the client's files: 8 MiB of this audio hold more than half an
  // hour, so a seek to 50:00 lies within a range or two of the start.
  const media = indexedStreams(makeStreams({ seconds: 3600, repeat: 60, size: '160x90', fps: 10, gop: 2, bitrate: '100k',
    audioBitrate: '32k', channels: 1 })).sidx;
  const [dir] = await library([{ title: '低码率长片', durationMs: 3600000, media }]);
  await app.js(`playEntry(state.entries.find((e) => e.root === args[0]));`, dir);
  await app.waitFor(playsPast(1), 'playing from the start');
  const seen = await app.js('return __spy.fetches.length;');
  await app.js(`${video}.currentTime = 3000;`);
  await app.waitFor(playsPast(3000.5), 'playing on from 50:00');
  // The segment index came with the first range: every read after the seek is the feed's.
  const fetches = (await app.js('return __spy.fetches;')).slice(seen);
  for (const kind of ['video', 'audio']) {
    const frags = fragmentsOf(media[kind]);
    const from = frags.filter((f) => f.t <= 2997).at(-1).off;
    const to = frags.filter((f) => f.t <= 3000 + 90).at(-1).off;
    const ranges = fetches.filter((f) => f.file === path.join(dir, '80', kind + '.m4s')).map((f) => f.range.slice(6).split('-').map(Number));
    assert.ok(ranges.length > 0, kind);
    // From the fragment of the new time on, and no further than the lead of a minute.
    assert.ok(ranges.every(([a, b]) => a >= from && b < to), `${kind}: ${JSON.stringify(ranges)} outside ${from}-${to}`);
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

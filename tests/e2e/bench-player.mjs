// Benchmark of the in-app player in the real window (prints figures; asserts nothing).
//   make bench-player, or DISPLAY=:NN node bench-player.mjs [--minutes 10] [--watch 60] [--runs 5]
//     [--long-minutes 90] [--far 80:00] [--back 5:00] [--seek-runs 3] [--give-up 90]
// 1. Time from playEntry to the first frame shown, for a DASH entry and for a legacy
//    entry whose premux runs each time (its copy is removed first), as a ratio to DASH.
// 2. What the page holds buffered while a 1080p entry of --minutes plays at 4x for
//    --watch seconds: seconds and bytes ahead of and behind the play head, against the
//    one-minute lead and the stream's size.
// 3. Seeks in an entry of --long-minutes (90): from a seek to --far (80:00), and from one
//    back to --back (5:00), to the play head moving again, against the entry's own first
//    frame in the same run, median of --seek-runs; its files with a segment index (sidx,
//    as the client's), with ffmpeg's random-access table (mfra) alone, and with neither
//    (the fragments' box headers read). A seek that has not played on after --give-up
//    seconds is printed as never.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { Host } from './harness.mjs';
import { indexedStreams, makeCache, makeStreams, openFolders } from './fixtures.mjs';

const { values: opt } = parseArgs({ options: { minutes: { type: 'string', default: '10' }, watch: { type: 'string', default: '60' },
  runs: { type: 'string', default: '5' }, 'long-minutes': { type: 'string', default: '90' }, far: { type: 'string', default: '80:00' },
  back: { type: 'string', default: '5:00' }, 'seek-runs': { type: 'string', default: '3' }, 'give-up': { type: 'string', default: '90' } } });
const minutes = Number(opt.minutes);
const runs = Number(opt.runs);
const clock = (text) => text.split(':').reduce((n, part) => n * 60 + Number(part), 0);

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mb = (n) => (n / 1024 / 1024).toFixed(1) + ' MiB';

console.log('making media…');
const clip = makeStreams({ seconds: 60, size: '1280x720', bitrate: '3000k' });
const long = makeStreams({ seconds: minutes * 60, size: '1920x1080', bitrate: '4000k' });
const longMinutes = Number(opt['long-minutes']);
const film = indexedStreams(makeStreams({ seconds: longMinutes * 60, size: '320x180', bitrate: '300k' }));
const cache = makeCache([
  { title: 'DASH 720p', durationMs: 60000, media: clip },
  { title: '老格式 720p', streams: 'legacy', durationMs: 60000, media: { segments: legacySegments(clip) } },
  { title: '1080p 长片', durationMs: minutes * 60000, media: long },
  ...Object.entries(film).map(([how, media]) => ({ title: `${longMinutes} 分钟 ${how}`, durationMs: longMinutes * 60000, media })),
]);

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

const host = new Host();
try {
  const app = await host.start();
  await openFolders(app, [cache.root]);
  const [dash, legacy, film1080, ...longs] = cache.dirs;
  const playDir = path.join(host.cache, 'com.lorvex.desktop', 'play');

  // ms from playEntry to the first frame painted.
  const firstFrame = (root) => app.js(`
    const entry = state.entries.find((e) => e.root === args[0]);
    closePlayer();
    const v = document.getElementById('pl-video');
    const t0 = performance.now();
    const shown = new Promise((resolve) => {
      const frame = () => resolve(performance.now() - t0);
      const watch = () => {
        if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(frame);
        else v.addEventListener('playing', frame, { once: true });
      };
      v.addEventListener('loadstart', watch, { once: true });
    });
    playEntry(entry);
    const ms = await shown;
    closePlayer();
    return ms;`, root);

  const times = { dash: [], legacy: [] };
  for (let i = 0; i < runs; i++) {
    times.dash.push(await firstFrame(dash));
    fs.rmSync(playDir, { recursive: true, force: true });
    times.legacy.push(await firstFrame(legacy));
  }
  const d = median(times.dash);
  const l = median(times.legacy);
  console.log(`first frame, median of ${runs}:`);
  console.log(`  DASH 720p                 ${d.toFixed(0).padStart(6)} ms   1.00`);
  console.log(`  legacy 720p, with premux  ${l.toFixed(0).padStart(6)} ms   ${(l / d).toFixed(2)}`);

  // Buffered while the long entry plays at 4x.
  const size = fs.statSync(long.video).size + fs.statSync(long.audio).size;
  const bytesPerSec = size / (minutes * 60);
  await app.js(`playEntry(state.entries.find((e) => e.root === args[0]));`, film1080);
  await app.waitFor('player.ready', 'the long entry');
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
  await app.js('closePlayer();');
  const last = samples.at(-1);
  const maxAhead = Math.max(...samples.map((s) => s.ahead));
  const maxHeld = Math.max(...samples.map((s) => s.ahead + s.behind));
  console.log(`buffered while ${minutes} min of 1080p (${mb(size)}, ${mb(bytesPerSec * 60)} a minute) plays at 4x,`);
  console.log(`  ${samples.length} samples up to ${last.t.toFixed(0)} s of media:`);
  console.log(`  ahead of the play head  max ${maxAhead.toFixed(1)} s ≈ ${mb(maxAhead * bytesPerSec)}   ${(maxAhead / 60).toFixed(2)} of the 60 s lead`);
  console.log(`  held in all             max ${(maxHeld).toFixed(1)} s ≈ ${mb(maxHeld * bytesPerSec)}   ${(maxHeld * bytesPerSec / size).toFixed(2)} of the file`);
  console.log(`  plus at most one 8 MiB range per file in the page`);

  // Seeks far into the long entry and back, against its first frame.
  const far = clock(opt.far);
  const back = clock(opt.back);
  const giveUp = Number(opt['give-up']) * 1000;
  const seekRuns = Number(opt['seek-runs']);
  const fmt = (v) => (Number.isFinite(v) ? `${v.toFixed(0).padStart(6)} ms` : '   never');
  const filmSize = fs.statSync(film.sidx.video).size + fs.statSync(film.sidx.audio).size;
  console.log(`\nseeks in ${longMinutes} minutes (${mb(filmSize)}), from the seek to the play head moving again, median of ${seekRuns}:`);
  for (const [i, how] of Object.keys(film).entries()) {
    const rows = [];
    for (let k = 0; k < seekRuns; k++) {
      const first = await app.js(`
        const entry = state.entries.find((e) => e.root === args[0]);
        closePlayer();
        await new Promise((r) => setTimeout(r, 500));
        const v = document.getElementById('pl-video');
        const t0 = performance.now();
        const shown = new Promise((resolve) => {
          const frame = () => resolve(performance.now() - t0);
          v.addEventListener('loadstart', () => v.requestVideoFrameCallback(frame), { once: true });
        });
        playEntry(entry);
        const ms = await shown;
        await new Promise((r) => setTimeout(r, 1000));
        return ms;`, longs[i]);
      // From the seek until the play head has moved on past it, or null: never within the bound.
      const seek = (t) => app.js(`
        const v = document.getElementById('pl-video');
        const start = performance.now();
        v.currentTime = args[0];
        while (v.seeking || v.currentTime < args[0] + 0.1) {
          if (performance.now() - start > args[1]) return null;
          await new Promise((r) => setTimeout(r, 10));
        }
        const ms = performance.now() - start;
        await new Promise((r) => setTimeout(r, 1000));
        return ms;`, t, giveUp);
      rows.push({ first, far: await seek(far), back: await seek(back) });
      await app.js('closePlayer();');
    }
    const med = (key) => {
      const xs = rows.map((r) => (r[key] === null ? Infinity : r[key])).sort((a, b) => a - b);
      return xs[Math.floor(xs.length / 2)];
    };
    const first = med('first');
    console.log(`  ${how.padEnd(5)} first frame ${fmt(first)}   seek to ${opt.far} ${fmt(med('far'))}  ${(med('far') / first).toFixed(2)}` +
      `   back to ${opt.back} ${fmt(med('back'))}  ${(med('back') / first).toFixed(2)}`);
  }
} finally {
  await host.close();
}

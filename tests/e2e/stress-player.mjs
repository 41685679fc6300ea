// Stress of the in-app player's media teardown in the real window (prints counts;
// asserts nothing; not part of the test suite).
//   make stress-player, or DISPLAY=:NN node stress-player.mjs [--windows 4] [--plays 300]
//     [--gl-sink on|off|default] [--compare UI_DIR] [--trace] [--cut odd|all] [--layouts mixed|same]
//     [--seek none|far]
//   (through make: make stress-player STRESS="--cut all --plays 3000")
// Several programs at once each play queues of short entries, some positions to their
// end and some cut short by "⏭", until --plays positions have started playing in all.
// A page process that crashes ends its program (automation): it is counted, a new
// program takes its place and the run goes on; so does a page frozen for good (one that
// answers no poll for 90 s), counted apart. --gl-sink off starts the programs with
// WEBKIT_GST_DISABLE_GL_SINK=1, on with it set to 0, default as the program sets it.
// --compare UI_DIR: a side that serves the page from UI_DIR (an older app-desktop/ui, say),
// run beside this page, its baseline, under the same load; the windows take the sides in
// turn, and --plays counts for each side.
// --cut all: every position but the last is cut short by "⏭" once it plays (the crashes
// seen so far all came in the teardown of a playing position), instead of every other one.
// --layouts same: every entry of the queue has an audio file, instead of every third one
// being video-only (every source then has the same buffers).
// --seek far: the positions cut short are three minutes long, and each is sought to 2:30,
// far past what is buffered, right before its "⏭" (0, 25 or 50 ms before, in turn): its
// media is torn down while its seek waits for data.
// --trace: the page writes the video element's events to the program's output, and a
// crash prints the last of them, to show what the page was doing when its process died.
// A line a minute gives each side's plays, crashes and the resident memory of each window's
// page process (a page that keeps what it played grows there).
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { Host } from './harness.mjs';
import { makeCache, makeStreams, openFolders } from './fixtures.mjs';

const { values: opt } = parseArgs({ options: {
  windows: { type: 'string', default: '4' },
  plays: { type: 'string', default: '300' },
  'gl-sink': { type: 'string', default: 'default' },
  compare: { type: 'string' },
  trace: { type: 'boolean', default: false },
  cut: { type: 'string', default: 'odd' },
  layouts: { type: 'string', default: 'mixed' },
  seek: { type: 'string', default: 'none' },
} });
const windows = Number(opt.windows);
const totalPlays = Number(opt.plays);
const env = {};
if (opt['gl-sink'] === 'off') env.WEBKIT_GST_DISABLE_GL_SINK = '1';
else if (opt['gl-sink'] === 'on') env.WEBKIT_GST_DISABLE_GL_SINK = '0';
if (opt.trace) env.LORVEX_WEB_CONSOLE = '1';
// A stuck position is no crash: it is counted apart and its queue starts again.
const STEP_MS = 60_000;
// A page that has not answered a poll for so long is frozen: counted, and a new program
// takes its place (a loaded machine answers a poll within seconds).
const FROZEN_MS = 90_000;

const QUEUE = 6;
const cutAt = (i) => i < QUEUE - 1 && (opt.cut === 'all' || i % 2 === 1);
const FAR_SEC = 150;
const queue = Array.from({ length: QUEUE }, (_, i) => {
  const seconds = opt.seek === 'far' && cutAt(i) ? 180 : 1;
  const repeat = seconds > 10 ? { repeat: 10 } : {};
  return i % 3 === 2 && opt.layouts !== 'same'
    ? { title: `只有画面 ${i}`, streams: 'video', durationMs: seconds * 1000, media: makeStreams({ seconds, audio: false, ...repeat }) }
    : { title: `短片 ${i}`, durationMs: seconds * 1000, media: makeStreams({ seconds, ...repeat }) };
});

// The page drives itself, so that a short position is never missed between two polls:
// it counts each position once it plays, cuts every other one short with "⏭" (from a
// task of its own, as a click is; with a far seek, made in a task before it, when asked)
// and starts the queue again after its last position.
const DRIVE = `
  const list = args[0].map((r) => state.entries.find((e) => e.root === r));
  // The element is looked up each time: a page may put a fresh one in its place.
  const v = () => document.getElementById('pl-video');
  const st = window.__stress = { plays: 0, round: 0, key: '', errors: 0 };
  if (args[1]) {
    for (const type of ['loadstart', 'loadedmetadata', 'playing', 'pause', 'seeking', 'ended', 'emptied', 'abort', 'error']) {
      document.addEventListener(type, (e) => {
        if (e.target === v()) console.log('stress-trace', type, player.playlist.idx, v().currentTime.toFixed(2));
      }, true);
    }
  }
  st.again = () => { st.round++; playEntry(list[0], list); };
  setInterval(() => {
    if (!$('pl-msg').hidden) {
      st.errors++;
      return st.again();
    }
    if (!player.ready || v().currentTime <= 0.1) return;
    const i = player.playlist.idx;
    const key = st.round + ':' + i;
    if (key === st.key) {
      if (i === list.length - 1 && v().paused) st.again();
      return;
    }
    st.key = key;
    st.plays++;
    if (!args[2].includes(i)) return;
    if (args[3]) v().currentTime = args[3];
    setTimeout(() => $('pl-next').click(), args[3] ? [0, 25, 50][st.plays % 3] : 0);
  }, 50);
  st.again();`;

const sides = [
  { name: 'this page', ui: null },
  ...(opt.compare ? [{ name: opt.compare, ui: opt.compare }] : []),
]
  .map((side) => ({ ...side, plays: 0, hosts: [], counts: { crashes: 0, hangs: 0, frozen: 0, stuck: 0, errorViews: 0 } }));

// The processes below `pid` (a driver): [pid, command name] of each.
function descendants(pid) {
  const parent = new Map();
  const name = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      name.set(Number(d), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(d), Number(stat.slice(close + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const below = [];
  for (const [p, comm] of name) {
    let up = parent.get(p);
    while (up && up !== pid) up = parent.get(up);
    if (up === pid) below.push([p, comm]);
  }
  return below;
}

// The resident memory (MiB) of the web processes below `pid` (a driver): the page's.
function pageMemory(pid) {
  let kb = 0;
  for (const [p, comm] of descendants(pid)) {
    if (!comm.startsWith('WebKitWebProces')) continue;
    try {
      kb += Number((/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8')) || [0, 0])[1]);
    } catch { /* gone */ }
  }
  return Math.round(kb / 1024);
}

// `promise`, or a 'PageFrozen' error once `ms` have passed without its answer: a page
// whose main thread is blocked for good answers no script, and its driver never times out.
function answered(promise, ms) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(Object.assign(new Error('the page gave no answer'), { name: 'PageFrozen' })), ms);
  })]).finally(() => clearTimeout(timer));
}

async function drive(n, side) {
  const counts = side.counts;
  const host = new Host({ env: side.ui ? { ...env, LORVEX_UI_DIR: side.ui } : env });
  side.hosts.push(host);
  const cache = makeCache(queue);
  const begin = async (app) => {
    await openFolders(app, [cache.root]);
    await app.js(DRIVE, cache.dirs, opt.trace, queue.map((_, i) => i).filter(cutAt), opt.seek === 'far' ? FAR_SEC : 0);
    return app;
  };
  let app = await begin(await host.start());
  let seen = 0;
  let errors = 0;
  let moved = Date.now();
  try {
    while (side.plays < totalPlays) {
      const mark = host.logMark();
      try {
        await new Promise((r) => setTimeout(r, 1000));
        const st = await answered(app.js('return { plays: __stress.plays, errors: __stress.errors };'), FROZEN_MS);
        side.plays += st.plays - seen;
        counts.errorViews += st.errors - errors;
        if (st.plays !== seen) moved = Date.now();
        seen = st.plays;
        errors = st.errors;
        if (Date.now() - moved > STEP_MS) {
          counts.stuck++;
          console.log(`window ${n}: no position played for a minute; the queue starts again`);
          await answered(app.js('closePlayer(); __stress.again();'), FROZEN_MS);
          moved = Date.now();
        }
      } catch (e) {
        if (e && e.name === 'PageFrozen') {
          counts.frozen++;
          console.log(`window ${n}: its page gave no answer for ${FROZEN_MS / 1000} s after ${side.plays} plays of its side; ` +
            'the program is killed and a new one takes its place');
          for (const [p] of descendants(host.child.pid)) try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
        } else {
          if (!host.pageCrashedSince(mark)) await new Promise((r) => setTimeout(r, 2000));
          if (host.pageCrashedSince(mark)) {
            counts.crashes++;
            if (opt.trace) {
              const lines = host.logTail(20000).split('\n');
              const at = lines.findLastIndex((l) => l.includes("the page's process crashed"));
              console.log(`window ${n}, the log before the crash:\n  ` + lines.slice(Math.max(0, at - 12), at + 1).join('\n  '));
            }
          }
          // The session ended, or the driver lost the page without saying why: a new program.
          else if (e && (e.name === 'NoSuchSessionError' || e.name === 'WebDriverError')) counts.hangs++;
          else throw e;
          console.log(`window ${n}: the page process ended after ${side.plays} plays of its side; a new program takes its place`);
        }
        app = await begin(await host.recover());
        seen = 0;
        errors = 0;
        moved = Date.now();
      }
    }
  } finally {
    await host.close();
  }
}

const t0 = Date.now();
// A line a minute, so that a long run shows how far it is.
const progress = setInterval(() => console.log(`${((Date.now() - t0) / 60000).toFixed(0)} min: ` +
  sides.map((s) => `${s.name} ${s.plays} plays, ${s.counts.crashes} crashes, ${s.counts.frozen} frozen, page memory ` +
    s.hosts.map((h) => (h.child ? pageMemory(h.child.pid) : 0) + ' MiB').join(' ')).join('; ')), 60_000);
await Promise.all(Array.from({ length: windows }, (_, i) => drive(i, sides[i % sides.length])));
clearInterval(progress);
const minutes = ((Date.now() - t0) / 60000).toFixed(1);
console.log(`gl-sink ${opt['gl-sink']}, cut ${opt.cut}, layouts ${opt.layouts}, seek ${opt.seek}, ${windows} windows, ${minutes} min:`);
for (const { name, plays, counts } of sides) {
  console.log(`  ${name}: plays ${plays}, page-process crashes ${counts.crashes}, hangs ${counts.hangs}, frozen pages ${counts.frozen}, ` +
    `stuck positions ${counts.stuck}, error views ${counts.errorViews}`);
}

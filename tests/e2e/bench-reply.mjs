// How long the window keeps the page's other calls waiting while a very large answer
// travels to the page: read_danmaku of a million comments (about 90 MB of JSON) while a
// cheap main-thread command is called every 50 ms. Prints, per run, the read's time, the
// longest wait of one of those calls and the page's own longest pause (its script thread
// parsing the answer, which no transport avoids), against the longest wait of the same
// calls with nothing else running. Prints figures only; run by `make bench-reply`.
import { Host } from './harness.mjs';
import { danmakuPbOf, makeCache } from './fixtures.mjs';

const comments = Number(process.env.LORVEX_BENCH_DANMAKU) || 1_000_000;
const runs = Number(process.env.LORVEX_BENCH_RUNS) || 3;
const cache = makeCache([{ title: '弹幕', danmaku: comments, empty: true,
  danmakuPb: danmakuPbOf(comments, (i) => ({ timeMs: (i * 7919 % comments) * 10, mode: 1 + (i % 7), text: `弹幕 ${i} 号` })) }]);

const host = new Host();
try {
  const app = await host.start();
  const r = await app.js(`
    // Calls take_pending_open (a main-thread command that answers at once) every 50 ms
    // while \`during\` runs; gives the longest wait of a call and the longest pause of
    // the page's own timers.
    const pinged = async (during) => {
      const waits = [];
      const pending = new Set();
      let worstPause = 0;
      let last = performance.now();
      const timer = setInterval(() => {
        const now = performance.now();
        worstPause = Math.max(worstPause, now - last);
        last = now;
        const p = lorvex.invoke('take_pending_open', {}).then(() => { waits.push(performance.now() - now); pending.delete(p); });
        pending.add(p);
      }, 50);
      const value = await during();
      await new Promise((r) => setTimeout(r, 300));
      clearInterval(timer);
      await Promise.all(pending);
      return { value, worstWait: Math.max(...waits), calls: waits.length, worstPause };
    };
    const out = { idle: await pinged(() => new Promise((r) => setTimeout(r, 2000))), runs: [] };
    for (let i = 0; i < args[1]; i++) {
      const t = performance.now();
      const got = await pinged(async () => {
        const payload = await lorvex.invoke('read_danmaku', { entryRoot: args[0] });
        return { read: performance.now() - t, items: payload.items.length };
      });
      out.runs.push({ read: got.value.read, items: got.value.items, worstWait: got.worstWait, calls: got.calls, worstPause: got.worstPause });
    }
    return out;`, cache.dirs[0], runs);
  const ms = (v) => `${v.toFixed(1)} ms`.padStart(10);
  console.log(`comments: ${comments}`);
  console.log(`idle: longest wait of a call (baseline) ${ms(r.idle.worstWait)} over ${r.idle.calls} calls`);
  r.runs.forEach((run, i) => {
    console.log(`run ${i + 1}: ${run.items} comments read in ${ms(run.read)}`);
    console.log(`  longest wait of a call      ${ms(run.worstWait)}   ratio to idle ${(run.worstWait / r.idle.worstWait).toFixed(1)}   ratio to read ${(run.worstWait / run.read).toFixed(3)}  (${run.calls} calls)`);
    console.log(`  page's own longest pause    ${ms(run.worstPause)}   ratio to read ${(run.worstPause / run.read).toFixed(3)}`);
  });
} finally {
  await host.close();
}

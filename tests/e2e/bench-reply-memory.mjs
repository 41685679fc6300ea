// How much memory the window process keeps after large answers have reached the page:
// read_danmaku of 400,000 comments (about 35 MB of JSON, which travels in 1 MiB
// pieces), several times. Prints the window process's resident memory at start, right
// after each read and once the read's pieces are gone, and the growth over the start
// as a ratio to one answer's size. Prints figures only; run by `make bench-reply-memory`.
import fs from 'node:fs';
import { Host } from './harness.mjs';
import { danmakuPbOf, makeCache } from './fixtures.mjs';

const comments = Number(process.env.LORVEX_BENCH_DANMAKU) || 400_000;
const runs = Number(process.env.LORVEX_BENCH_RUNS) || 3;
const cache = makeCache([{ title: '弹幕', danmaku: comments, empty: true,
  danmakuPb: danmakuPbOf(comments, (i) => ({ timeMs: (i * 7919 % comments) * 10, mode: 1 + (i % 7), text: `弹幕 ${i} 号` })) }]);

// The program the driver started: its child whose executable is the program.
function programPid(driverPid, binary) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const status = fs.readFileSync(`/proc/${d}/status`, 'utf8');
      if (Number(/^PPid:\s+(\d+)/m.exec(status)[1]) !== driverPid) continue;
      if (fs.realpathSync(`/proc/${d}/exe`) === fs.realpathSync(binary)) return Number(d);
    } catch { /* ended meanwhile */ }
  }
  throw new Error('the program is not a child of the driver');
}

const rssMiB = (pid) => Number(/^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const host = new Host();
try {
  const app = await host.start();
  const pid = programPid(host.child.pid, host.binary);
  // The first small read warms what every read uses (the page's bridge, the job threads).
  await app.js('await lorvex.invoke("read_danmaku", { entryRoot: args[0] + "/none" });', cache.dirs[0]);
  await sleep(2000);
  const start = rssMiB(pid);
  console.log(`comments: ${comments}`);
  console.log(`window process at start        ${start.toFixed(1).padStart(8)} MiB`);
  let answerMiB = 0;
  for (let i = 0; i < runs; i++) {
    const bytes = await app.js(`const p = await lorvex.invoke('read_danmaku', { entryRoot: args[0] });
      return JSON.stringify(p).length;`, cache.dirs[0]);
    answerMiB = bytes / 2 ** 20;
    const after = rssMiB(pid);
    await sleep(3000);
    const settled = rssMiB(pid);
    console.log(`run ${i + 1}: answer ${answerMiB.toFixed(1)} MiB; right after ${after.toFixed(1).padStart(8)} MiB, ` +
      `3 s later ${settled.toFixed(1).padStart(8)} MiB   kept over start ${(settled - start).toFixed(1).padStart(7)} MiB` +
      `   ratio to the answer ${((settled - start) / answerMiB).toFixed(2)}`);
  }
} finally {
  await host.close();
}

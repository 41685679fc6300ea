// Library view speed in the real window with a generated cache of 10,000 entries:
// prints the scan, the list and grid renders, a search keystroke and scrolling, each
// with its ratio to the scan. Prints figures only; run by `make bench-ui`.
import { Host } from './harness.mjs';
import { makeCache } from './fixtures.mjs';

const N = Number(process.env.LORVEX_BENCH_ENTRIES) || 10_000;
const owners = Array.from({ length: 400 }, (_, i) => (i % 3 ? '用户' : 'user') + i);
const cache = makeCache(Array.from({ length: N }, (_, i) => ({
  title: `视频 ${i} 的标题`, part: i % 4 ? `第 ${i % 7} 段` : undefined, page: (i % 5) + 1,
  owner: owners[i % owners.length], danmaku: i % 97, durationMs: 1000 * (i % 3600), empty: true,
})));

const host = new Host();
try {
  const app = await host.start();
  const r = await app.js(`
    const frameGaps = async (during) => {
      let last = performance.now(), worst = 0, run = true;
      const tick = () => { const now = performance.now(); worst = Math.max(worst, now - last); last = now; if (run) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      await during();
      await new Promise((r) => setTimeout(r, 300));
      run = false;
      return worst;
    };
    const timed = (fn) => { const t = performance.now(); fn(); void document.body.offsetHeight; return performance.now() - t; };
    const out = {};
    let t = performance.now();
    const scanned = await lorvex.invoke('scan', { roots: [args[0]] });
    out.scan = performance.now() - t;
    state.roots = scanned.roots; state.entries = scanned.entries; state.unrecognized = scanned.unrecognized;
    showMain();
    out.entries = state.entries.length;
    out.listRender = timed(render);
    out.listRenderAgain = timed(render);
    state.sortKey = 'title';
    out.listRenderByTitle = timed(render);
    state.sortKey = 'time';
    const box = $('search');
    out.keystroke = timed(() => { box.value = '视频 12'; box.dispatchEvent(new Event('input')); });
    out.searchRender = timed(render);
    out.typingWorstFrame = await frameGaps(async () => {
      for (const text of ['视', '视频', '视频 3', '视频 33', '']) {
        box.value = text; box.dispatchEvent(new Event('input'));
        await new Promise((r) => setTimeout(r, 60));
      }
      await new Promise((r) => setTimeout(r, 400));
    });
    state.search = ''; box.value = '';
    state.grid = true;
    out.gridRender = timed(render);
    out.gridScrollWorstFrame = await frameGaps(async () => {
      const list = $('list');
      for (let i = 1; i <= 20; i++) { list.scrollTop = list.scrollHeight * i / 20; await new Promise((r) => requestAnimationFrame(r)); }
    });
    out.listNodes = $('list').querySelectorAll('*').length;
    state.grid = false;
    render();
    out.listScrollWorstFrame = await frameGaps(async () => {
      const list = $('list');
      for (let i = 1; i <= 20; i++) { list.scrollTop = list.scrollHeight * i / 20; await new Promise((r) => requestAnimationFrame(r)); }
    });
    return out;`, cache.root);
  const ms = (v) => `${v.toFixed(1)} ms`;
  const ratio = (v) => (v / r.scan).toFixed(3);
  console.log(`entries listed: ${r.entries}`);
  console.log(`scan (baseline)          ${ms(r.scan)}`);
  for (const key of ['listRender', 'listRenderAgain', 'listRenderByTitle', 'keystroke', 'searchRender', 'typingWorstFrame',
    'gridRender', 'gridScrollWorstFrame', 'listScrollWorstFrame']) {
    console.log(`${key.padEnd(24)} ${ms(r[key]).padStart(10)}   ratio to scan ${ratio(r[key])}`);
  }
  console.log(`elements in the grid after scrolling: ${r.listNodes}`);
} finally {
  await host.close();
}

// Library view speed in the real window with a generated cache of 10,000 entries:
// prints the scan, the list and grid renders, a search keystroke, the worst frame while
// typing (fast, and a key every 250 ms by time and by title) with the longest render in
// it, and scrolling, each
// with its ratio to the scan. Then a library of 50,000 entries by 20,000 uploaders: the
// time from the scan's start to the first paint, first and again, against the scan
// inside it. Then the danmaku browser with a million comments: opening, a search, the
// order switch and a jump to the end, against the read of the comments. Last, 200,000
// comments as danmaku.xml against the same comments as danmaku.pb: the time until the
// player has them once it starts the entry and until the browser shows them, with the
// page's longest stop in each (its longest pause between two frames, and between two
// ticks of a 10 ms timer), beside the start of an entry without comments. Prints figures
// only; run by `make bench-ui`.
import { Host } from './harness.mjs';
import { danmakuPbOf, danmakuXml, makeCache, makeStreams } from './fixtures.mjs';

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
    // Typing fast (one render after the last key) and at a reader's pace (a render after
    // every key), by time and by title: the worst frame, and the longest render with its
    // layout (the page's own work, less of the machine's load in it).
    const typing = async (name, gap) => {
      // What the steps before drew is painted first: its frame is not the typing's.
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await new Promise((r) => setTimeout(r, 500));
      const real = render;
      let worst = 0;
      window.render = () => { const t = performance.now(); real(); void document.body.offsetHeight; worst = Math.max(worst, performance.now() - t); };
      try {
        out[name + 'WorstFrame'] = await frameGaps(async () => {
          for (const text of ['视', '视频', '视频 3', '视频 33', '视频 3', '']) {
            box.value = text; box.dispatchEvent(new Event('input'));
            await new Promise((r) => setTimeout(r, gap));
          }
          await new Promise((r) => setTimeout(r, 400));
        });
      } finally {
        window.render = real;
      }
      out[name + 'WorstRender'] = worst;
    };
    await typing('typing', 60);
    await typing('typingPaused', 250);
    state.sortKey = 'title';
    render();
    await typing('typingByTitle', 250);
    state.sortKey = 'time';
    state.search = ''; box.value = '';
    render();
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
    'typingWorstRender', 'typingPausedWorstFrame', 'typingPausedWorstRender', 'typingByTitleWorstFrame', 'typingByTitleWorstRender',
    'gridRender', 'gridScrollWorstFrame', 'listScrollWorstFrame']) {
    console.log(`${key.padEnd(24)} ${ms(r[key]).padStart(10)}   ratio to scan ${ratio(r[key])}`);
  }
  console.log(`elements in the grid after scrolling: ${r.listNodes}`);

  // Many uploaders: the sidebar's index is built at every scan.
  const upEntries = Number(process.env.LORVEX_BENCH_UP_ENTRIES) || 50_000;
  const upOwners = Number(process.env.LORVEX_BENCH_UP_OWNERS) || 20_000;
  const syllables = '阿八擦搭蛾发噶哈击喀垃妈拿哦啪七然撒塌挖昔压匝';
  const ownerName = (i) => (i % 2 ? syllables[i % syllables.length] + '用户' : String.fromCharCode(65 + (i % 26)) + 'user') + i;
  const upCache = makeCache(Array.from({ length: upEntries }, (_, i) => ({ title: `稿件 ${i}`, owner: ownerName(i % upOwners), empty: true })));
  const u = await app.js(`
    const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const out = {};
    await lorvex.invoke('scan', { roots: [args[0]] });  // warms the file system's caches
    showMain();
    // As openRoot does: the scan, then its answer shown (the library replaced, the group "all").
    for (const key of ['first', 'rescan']) {
      const t = performance.now();
      const r = await lorvex.invoke('scan', { roots: [args[0]] });
      out[key + 'Scan'] = performance.now() - t;
      state.roots = r.roots; state.entries = r.entries; state.unrecognized = r.unrecognized;
      setGroup('all');
      await painted();
      out[key + 'Paint'] = performance.now() - t;
    }
    out.entries = state.entries.length;
    out.total = $('up-total').textContent;
    out.lines = document.querySelectorAll('#up-list > div').length;
    return out;`, upCache.root);
  console.log(`\nentries listed: ${u.entries}, uploaders ${u.total}, uploader lines drawn: ${u.lines}`);
  for (const key of ['first', 'rescan']) {
    console.log(`${(key + ' scan (baseline)').padEnd(24)} ${ms(u[key + 'Scan']).padStart(10)}`);
    console.log(`${(key + ' paint from scan').padEnd(24)} ${ms(u[key + 'Paint']).padStart(10)}   ratio to scan ${(u[key + 'Paint'] / u[key + 'Scan']).toFixed(3)}`);
  }

  // The danmaku browser.
  const comments = Number(process.env.LORVEX_BENCH_DANMAKU) || 1_000_000;
  const dmCache = makeCache([{ title: '弹幕', danmaku: comments, empty: true,
    danmakuPb: danmakuPbOf(comments, (i) => ({ timeMs: (i * 7919 % comments) * 10, mode: 1 + (i % 7), text: `弹幕 ${i} 号` })) }]);
  const d = await app.js(`
    const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const timed = async (fn) => { const t = performance.now(); await fn(); await painted(); return performance.now() - t; };
    await openRoot([args[0]]);
    const entry = state.entries[0];
    const out = {};
    // The read alone, and how long the window's own commands wait behind it.
    let t = performance.now();
    const read = lorvex.invoke('read_danmaku', { entryRoot: entry.root });
    await new Promise((r) => setTimeout(r, 20));
    const t1 = performance.now();
    await lorvex.invoke('load_settings', {});
    out.otherCommandWaits = performance.now() - t1;
    await read;
    out.read = performance.now() - t;
    out.open = await timed(() => openDanmaku(entry));
    // The texts are lower-cased while idle after opening: let that end before typing.
    while (dm.lower.length < dmItems.length) await new Promise((r) => setTimeout(r, 50));
    const box = $('dm-search');
    const type = (text) => { box.value = text; box.dispatchEvent(new Event('input')); };
    out.keystroke = await timed(() => type('弹幕 1234'));
    out.shownAfterSearch = $('dm-count').textContent;
    out.clearSearch = await timed(() => type(''));
    out.fileOrder = await timed(() => $('dm-sort').click());
    out.timeOrder = await timed(() => $('dm-sort').click());
    out.jumpToEnd = await timed(() => { const l = $('dm-list'); l.scrollTop = l.scrollHeight; });
    out.rows = document.querySelectorAll('#dm-list .dm-row').length;
    hideModal('danmaku-modal');
    return out;`, dmCache.root);
  console.log(`\ncomments: ${comments}, shown after the search: ${d.shownAfterSearch}, rows drawn at the end: ${d.rows}`);
  console.log(`read_danmaku (baseline) ${ms(d.read)}`);
  for (const key of ['otherCommandWaits', 'open', 'keystroke', 'clearSearch', 'fileOrder', 'timeOrder', 'jumpToEnd']) {
    console.log(`${key.padEnd(24)} ${ms(d[key]).padStart(10)}   ratio to read ${(d[key] / d.read).toFixed(3)}`);
  }

  // The same comments from danmaku.xml and from danmaku.pb.
  const xmlComments = Number(process.env.LORVEX_BENCH_XML_DANMAKU) || 200_000;
  const runs = Number(process.env.LORVEX_BENCH_RUNS) || 3;
  const items = Array.from({ length: xmlComments }, (_, i) => ({ timeMs: (i * 7919 % xmlComments) * 27, mode: 1 + (i % 7),
    color: [16777215, 16711680, 65280][i % 3], text: `弹幕 ${i} 号 哈哈` }));
  const xmlText = danmakuXml(items);
  const stream = makeStreams({ seconds: 30 });
  const kinds = makeCache([
    { title: 'none', durationMs: 30000, media: stream },
    { title: 'xml', durationMs: 30000, media: stream, danmaku: xmlComments, danmakuXml: xmlText },
    { title: 'pb', durationMs: 30000, media: stream, danmaku: xmlComments, danmakuPb: danmakuPbOf(xmlComments, (i) => items[i]) },
  ]);
  const k = await app.js(`
    await openRoot([args[0]]);
    // How long \`during\` takes, and the page's longest stop meanwhile: between two frames and
    // between two ticks of a 10 ms timer.
    const stops = async (during) => {
      let frame = performance.now(), tick = frame, worstFrame = 0, worstTick = 0, run = true;
      const onFrame = () => { const now = performance.now(); worstFrame = Math.max(worstFrame, now - frame); frame = now; if (run) requestAnimationFrame(onFrame); };
      requestAnimationFrame(onFrame);
      const timer = setInterval(() => { const now = performance.now(); worstTick = Math.max(worstTick, now - tick); tick = now; }, 10);
      const t = performance.now();
      await during();
      const took = performance.now() - t;
      await new Promise((r) => setTimeout(r, 300));
      run = false;
      clearInterval(timer);
      return { took, worstFrame, worstTick };
    };
    const out = { none: [], xml: [], pb: [] };
    // The first source of a page stops it a while on its own: not the comments' doing.
    playEntry(state.entries.find((e) => e.title === 'none'));
    while (!player.ready) await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => setTimeout(r, 1000));
    closePlayer();
    for (let run = 0; run < args[1]; run++) {
      for (const kind of ['none', 'xml', 'pb']) {
        const entry = state.entries.find((e) => e.title === kind);
        const play = await stops(async () => {
          playEntry(entry);
          while (!(player.ready && (kind === 'none' || pvd.items.length > 0))) await new Promise((r) => setTimeout(r, 10));
        });
        // Without comments: what the start of a source costs on its own (the baseline).
        if (kind === 'none') {
          closePlayer();
          await new Promise((r) => setTimeout(r, 500));
          out.none.push({ play });
          continue;
        }
        const browse = await stops(async () => {
          await openDanmaku(entry);
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        });
        hideModal('danmaku-modal');
        closePlayer();
        await new Promise((r) => setTimeout(r, 500));
        out[kind].push({ play, browse, items: dmItems.length });
      }
    }
    return out;`, kinds.root, runs);
  const med = (list, f) => list.map(f).sort((a, b) => a - b)[Math.floor(list.length / 2)];
  console.log(`\n${xmlComments} comments, danmaku.xml (${(Buffer.byteLength(xmlText) / 1048576).toFixed(1)} MiB) against danmaku.pb, median of ${runs}:`);
  for (const step of ['play', 'browse']) {
    const what = step === 'play' ? 'playing, comments loaded' : 'browser shown';
    for (const [key, label] of [['took', 'time'], ['worstFrame', 'longest frame gap'], ['worstTick', 'longest timer gap']]) {
      const x = med(k.xml, (r) => r[step][key]);
      const b = med(k.pb, (r) => r[step][key]);
      const none = step === 'play' ? `   no comments ${ms(med(k.none, (r) => r.play[key])).padStart(10)}` : '';
      console.log(`${(what + ', ' + label).padEnd(44)} xml ${ms(x).padStart(10)}   pb ${ms(b).padStart(10)}   ratio ${(x / b).toFixed(2)}${none}`);
    }
  }
} finally {
  await host.close();
}

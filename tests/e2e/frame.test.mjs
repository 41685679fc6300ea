// The page frame in the real window: formatters, opening folders and archives, the
// scan strip and its races, the settings on disk, the theme, the banner, drops.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { BIN, Host, tempDir, uiTest } from './harness.mjs';
import { makeCache, makeZip, openFolders, recordedToasts, recordToasts, standIns } from './fixtures.mjs';

const rows = (app) => app.js(`return Array.from(document.querySelectorAll('#list .row.entry .title-line'), (e) => e.textContent);`);
const waitRows = (app, n) => app.waitFor(`document.querySelectorAll('#list .row.entry').length === ${n}`, `${n} rows`);
const viewShown = (app) => app.js(`return $('home-view').hidden ? 'main' : 'home';`);

// From now on the page records the pills of its toast stack: [[text, error?] top to
// bottom, since ms], a new line whenever they change.
const recordPills = (app) => app.js(`window.__pills = [];
  const box = $('toasts');
  const now = () => Array.from(box.children, (p) => [p.querySelector('.msg').textContent, p.classList.contains('err')]);
  window.__pillsNote = () => {
    const pills = now();
    const last = window.__pills.at(-1);
    if (!last || JSON.stringify(last[0]) !== JSON.stringify(pills)) window.__pills.push([pills, performance.now()]);
  };
  window.__pillsObserver?.disconnect();
  window.__pillsObserver = new MutationObserver(window.__pillsNote);
  window.__pillsObserver.observe(box, { subtree: true, childList: true, characterData: true, attributes: true });
  window.__pillsNote();`);
// Once the stack is empty again: each pill shown ({ text, err, ms }, in the order they
// came) and the stacks in turn.
async function pillsShown(app) {
  await app.waitFor(`window.__pills.length > 1 && window.__pills.at(-1)[0].length === 0`, 'the toasts gone');
  const stacks = await app.js('return window.__pills;');
  const pills = new Map();
  stacks.forEach(([list, at], i) => {
    for (const [text, err] of list) if (!pills.has(text)) pills.set(text, { text, err, from: at });
    for (const p of pills.values()) {
      if (p.to === undefined && !list.some(([text]) => text === p.text)) p.to = at;
    }
    if (i === 0) for (const p of pills.values()) p.from = -Infinity;
  });
  return { pills: Array.from(pills.values(), (p) => ({ text: p.text, err: p.err, ms: p.to - p.from })), stacks: stacks.map(([list]) => list) };
}
// Whether each stack holds only pills of the one before it (a pill that comes later than
// the first stack is a toast that waited).
const onlyLeaving = (stacks) => stacks.every((list, i) => i < 2 || list.every(([text]) => stacks[i - 1].some(([t]) => t === text)));

describe('frame', () => {
  const host = new Host();
  let app;
  let slow;
  const first = makeCache([{ title: '第一条', owner: 'Alice' }, { title: '第二条', owner: '张三' }]);
  before(async () => { app = await host.start(); });
  after(() => host.close());

  uiTest(host, 'formatters give the texts of their tables', async () => {
    const got = await app.js(`return {
      size: [1023, 1024, 1536, 1048576, 1024 ** 5, undefined].map(fmtSize),
      clock: [59.9, 3600, Infinity, -5, 61].map(fmtClock),
      dur: [499, 500, 3600000, 0, undefined].map(fmtDur),
      date: [fmtDate(0), fmtDate(new Date(2024, 0, 5, 12).getTime())],
      title: [titleOf({ title: 'x' }), titleOf({ title: '' }), titleOf({ title: null })],
      url: [
        bilibiliUrlOf({ isBangumi: true, epId: 84340, bvid: 'BV1', page: 3 }),
        bilibiliUrlOf({ isBangumi: false, bvid: 'BV1Xx', page: 2 }),
        bilibiliUrlOf({ isBangumi: false, bvid: 'BV1Xx', page: 1 }),
        bilibiliUrlOf({ isBangumi: true, epId: null, avid: 170001, page: 4 }),
        bilibiliUrlOf({ isBangumi: false, avid: null, bvid: null }),
      ],
    };`);
    assert.deepEqual(got.size, ['1023B', '1.0KB', '1.5KB', '1.0MB', '1024.0TB', '—']);
    assert.deepEqual(got.clock, ['0:59', '1:00:00', '0:00', '0:00', '1:01']);
    assert.deepEqual(got.dur, ['0:00', '0:01', '1:00:00', '—', '—']);
    assert.deepEqual(got.date, ['', '2024-01-05']);
    assert.deepEqual(got.title, ['x', '(元数据缺失)', '(元数据缺失)']);
    assert.deepEqual(got.url, [
      'https://www.bilibili.com/bangumi/play/ep84340',
      'https://www.bilibili.com/video/BV1Xx?p=2',
      'https://www.bilibili.com/video/BV1Xx',
      'https://www.bilibili.com/video/av170001?p=4',
      null,
    ]);
  });

  uiTest(host, 'a failure text is the page\'s prefix before the command\'s whole text', async () => {
    // [prefix, the failure, the text shown]
    const cases = [
      ['zip 打开失败：', 'zip 读取失败：Not a zip archive', 'zip 打开失败：zip 读取失败：Not a zip archive'],
      ['外部连播失败：', 'mpv 启动失败：No such file or directory', '外部连播失败：mpv 启动失败：No such file or directory'],
      ['读取失败：', '弹幕任务失败：后台任务 3 异常中止（程序内部错误）', '读取失败：弹幕任务失败：后台任务 3 异常中止（程序内部错误）'],
      ['外部连播失败：', '外部连播失败：后台任务 3 异常中止（程序内部错误）', '外部连播失败：后台任务 3 异常中止（程序内部错误）'],
      ['', '无法调用系统播放器：没有关联的程序', '无法调用系统播放器：没有关联的程序'],
      ['打开失败：', 'error-object', '打开失败：页面内部错误，请重试'],
    ];
    const got = await app.js(`return args[0].map(([prefix, err]) => failText(prefix, err === 'error-object' ? new TypeError('x is undefined') : err));`, cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });

  uiTest(host, 'the document never lets a drop replace the page', async () => {
    const prevented = await app.js(`return ['dragover', 'drop'].map((type) => {
      const e = new DragEvent(type, { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });`);
    assert.deepEqual(prevented, [true, true]);
  });

  uiTest(host, 'a folder picked on the home screen is scanned, listed and stored', async () => {
    assert.equal(await viewShown(app), 'home');
    await app.answer([first.root]);
    await app.click('#home-open-dir');
    await waitRows(app, 2);
    const dialog = (await app.calls()).dialogs.at(-1);
    assert.deepEqual(dialog, { kind: 'pick', options: { directory: true, multiple: true, title: '选择 B 站缓存目录（可多选，download 或其上层）', filters: [] } });
    assert.equal(await app.text('[data-count="all"]'), '2');
    assert.equal(await app.text('#source-summary'), '\u2066' + first.root + '\u2069');
    const saved = host.readSettings();
    assert.deepEqual(saved.roots, [first.root]);
    assert.deepEqual(saved.lastRoots, [first.root]);
    assert.equal(await app.visible('#scan-progress'), false);
  });

  uiTest(host, 'a save from the page keeps the roots the scan stored', async () => {
    // The sort is saved from the page's copy, which must know of the scan's roots.
    await app.js(`$('sort-key').value = 'title'; $('sort-key').dispatchEvent(new Event('change'));`);
    await app.waitFor(`JSON.stringify(state.settings.sortKey) === '"title"'`);
    await app.invoke('load_settings');  // after the save, in the bridge's order
    const saved = host.readSettings();
    assert.equal(saved.sortKey, 'title');
    assert.deepEqual(saved.roots, [first.root]);
    assert.deepEqual(saved.lastRoots, [first.root]);
  });

  uiTest(host, 'a path cut at its start keeps its characters in order', async () => {
    // In a right-to-left box without isolation the leading "/" would be drawn last.
    const order = await app.js(`const text = document.querySelector('#source-summary .path-cut').firstChild;
      const at = (i) => { const r = document.createRange(); r.setStart(text, i); r.setEnd(text, i + 1); return r.getBoundingClientRect().left; };
      const s = text.data;
      return [at(s.indexOf('/')), at(s.lastIndexOf('d'))];`);
    assert.ok(order[0] < order[1], `first slash at ${order[0]}, last letter at ${order[1]}`);
  });

  uiTest(host, 'the folders of the previous run are reopened at start', async () => {
    app = await host.restart();
    await waitRows(app, 2);
    assert.deepEqual(await app.js('return state.roots;'), [first.root]);
  });

  uiTest(host, 'rescan tells of success only, and a failed one keeps the list', async () => {
    await app.click('#btn-rescan');
    await app.waitToast('已重新扫描');
    const gone = path.join(path.dirname(first.root), 'moved');
    fs.renameSync(first.root, gone);
    try {
      await app.click('#btn-rescan');
      const text = await app.waitToast('打开失败：');
      assert.match(text, /打开失败：没有可用的扫描目录/);
      await app.waitFor(`$('scan-progress').hidden`);
      // No information toast follows the error.
      assert.deepEqual(await app.js(`return window.__toastLog.texts.slice(window.__toastLog.from);`), []);
      assert.equal(await viewShown(app), 'main');
      assert.equal((await rows(app)).length, 2);
    } finally {
      fs.renameSync(gone, first.root);
    }
  });

  uiTest(host, 'the pending folder of the command line wins over a slower scan of the previous roots', async () => {
    // The previous roots are scanned first and answer last.
    slow = makeCache(Array.from({ length: 15000 }, (_, i) => ({ title: 'slow ' + i, empty: true })));
    const pending = makeCache([{ title: 'pending one' }]);
    host.writeSettings({ roots: [slow.root] });
    app = await host.restart(['--open', pending.root]);
    // Both scans have ended once the scan command has stored both folders.
    const end = Date.now() + 120_000;
    while (Date.now() < end && !(host.readSettings().lastRoots || []).includes(slow.root)) await new Promise((r) => setTimeout(r, 100));
    await app.invoke('load_settings');
    assert.deepEqual(await app.js('return state.roots;'), [pending.root]);
    await waitRows(app, 1);
    assert.deepEqual(await rows(app), ['pending one']);
    assert.equal(await app.visible('#scan-progress'), false);
    // The file keeps the roots of the library shown, the other folder in the history.
    await app.waitFor(`state.settings.lastRoots.includes(${JSON.stringify(slow.root)})`, 'the history');
    await app.invoke('load_settings');
    const saved = host.readSettings();
    assert.deepEqual([saved.roots, saved.lastRoots.slice(0, 2)], [[pending.root], [pending.root, slow.root]]);
  });

  uiTest(host, 'the scan strip tells what is opened, then the progress of the scan', async () => {
    const seen = await app.js(`const texts = [];
      const stop = lorvex.listen('lx-scan', (p) => texts.push([p.phase, $('scan-progress').hidden, $('scan-text').textContent, p.filesSeen, p.entriesFound]));
      const done = openRoot(args);
      const first = $('scan-text').textContent;
      await done;
      stop();
      return { first, texts, hidden: $('scan-progress').hidden };`, slow.root, first.root);
    assert.equal(seen.first, '正在扫描 2 个目录…');
    assert.equal(seen.hidden, true);
    for (const [phase, hidden, text, files, entries] of seen.texts) {
      if (phase === 'scanning') {
        assert.deepEqual([hidden, text], [false, `扫描中… 已见 ${files} 个文件 · 发现 ${entries} 条目（SMB/NAS 大目录可能较慢）`]);
      } else {
        assert.deepEqual([phase, hidden], ['done', true]);
      }
    }
    assert.equal(seen.texts.at(-1)[0], 'done');
    assert.equal(await app.js(`openRoot(args[0]); return $('scan-text').textContent;`, first.root), '正在打开目录…');
    // The strip hides at the scan's last progress event, before its library is shown.
    await app.waitFor(`$('scan-progress').hidden && state.roots.length === 1 && state.roots[0] === ${JSON.stringify(first.root)}`);
  });

  uiTest(host, 'drops: a folder and an upper-case .ZIP on the home screen, then a folder on the main view', async () => {
    const folder = makeCache([{ title: 'dropped folder' }]);
    const zipped = makeCache([{ title: 'zipped entry' }]);
    const zip = makeZip(zipped.root, path.join(tempDir(), 'CACHE.ZIP'));
    const added = makeCache([{ title: 'added later' }]);
    await app.js(`showHome();`);

    await app.drop('enter');
    await app.waitFor(`document.body.classList.contains('dragging')`);
    assert.equal(await app.visible('#drop-frame'), true);
    await app.drop('leave');
    await app.waitFor(`!document.body.classList.contains('dragging')`);

    await app.drop('drop', [folder.root, zip]);
    await app.waitFor(`state.roots.length === 2 && state.roots[0] === ${JSON.stringify(folder.root)} && $('scan-progress').hidden`);
    await waitRows(app, 2);
    const roots = await app.js('return state.roots;');
    assert.equal(roots.length, 2);
    assert.equal(roots[0], folder.root);
    assert.match(roots[1], /CACHE-[0-9a-f]{16}$/);
    assert.deepEqual((await rows(app)).sort(), ['dropped folder', 'zipped entry']);

    await app.drop('drop', [added.root, folder.root]);
    await waitRows(app, 3);
    assert.deepEqual(await app.js('return state.roots;'), [...roots, added.root]);
  });

  uiTest(host, 'a failing archive among dropped files does not stop the others', async () => {
    const bad = path.join(tempDir(), 'broken.zip');
    fs.writeFileSync(bad, 'not a zip');
    const good = makeCache([{ title: 'good one' }]);
    await app.js(`showHome();`);
    await app.drop('drop', [bad, good.root]);
    await app.waitToast('zip 打开失败：');
    await app.waitFor(`state.roots.length === 1 && $('scan-progress').hidden`);
    await waitRows(app, 1);
    assert.deepEqual(await app.js('return state.roots;'), [good.root]);
  });

  uiTest(host, 'an archive picked on the main view is merged behind the roots', async () => {
    const before = await app.js('return state.roots;');
    const zipped = makeCache([{ title: 'picked archive' }]);
    const zip = makeZip(zipped.root, path.join(tempDir(), 'picked.zip'));
    await app.answer(zip);
    await app.js(`pickZip();`);
    await waitRows(app, before.length + 1);
    const dialog = (await app.calls()).dialogs.at(-1);
    assert.deepEqual(dialog.options, { directory: false, multiple: false, title: '选择缓存 zip 包', filters: [{ name: 'zip', extensions: ['zip'] }] });
    const roots = await app.js('return state.roots;');
    assert.deepEqual(roots.slice(0, before.length), before);
    assert.match(roots.at(-1), /picked-[0-9a-f]{16}$/);
  });

  uiTest(host, 'cache texts are shown as text, never as markup', async () => {
    const html = '<img src=x onerror="document.title=1">';
    const hostile = makeCache([{ title: html, part: '<b>part</b>', owner: '<i onmouseover=alert(1)>up</i>', cover: true }]);
    await app.js(`showHome();`);
    await app.answer([hostile.root]);
    await app.click('#home-open-dir');
    await waitRows(app, 1);
    assert.deepEqual(await rows(app), [`${html} · <b>part</b>`]);
    const found = await app.js(`return {
      markup: document.querySelectorAll('#list img:not(.cover img), #list b, #list i, #up-list i').length,
      up: document.querySelector('#up-list .up-name').textContent,
      title: document.title,
    };`);
    assert.deepEqual(found, { markup: 0, up: '<i onmouseover=alert(1)>up</i>', title: 'Lorvex —— Bilibili缓存播放和转换' });
    await app.click('#view-toggle');
    await app.waitFor(`document.querySelector('#list .card.entry .cover img')`, 'the cover');
    assert.equal(await app.js(`return document.querySelector('#list .card-title').textContent;`), html);
    assert.match(await app.js(`return document.querySelector('#list .cover img').src.slice(0, 11);`), /^data:image\//);
    await app.click('#view-toggle');
  });

  uiTest(host, 'every toast shows when given; an error stays its time beside what comes after it', async () => {
    const twelve = Array.from({ length: 12 }, (_, i) => ['错误' + (i + 1), true]);
    // [what, toasts given at once, the stack then, top to bottom: [text, error?]]
    const cases = [
      ['information after an error', [['错误一', true], ['信息一', false]], [['信息一', false], ['错误一', true]]],
      ['two errors', [['错误一', true], ['错误二', true]], [['错误二', true], ['错误一', true]]],
      ['an error after information', [['信息一', false], ['错误一', true]], [['错误一', true]]],
      ['information replaces information', [['信息一', false], ['信息二', false]], [['信息二', false]]],
      ['the latest information beside an error', [['错误一', true], ['信息一', false], ['信息二', false]], [['信息二', false], ['错误一', true]]],
      ['the same error again', [['错误一', true], ['错误二', true], ['错误一', true], ['错误二', true]],
        [['错误二（×2）', true], ['错误一（×2）', true]]],
      ['the same information again', [['信息一', false], ['信息一', false]], [['信息一（×2）', false]]],
      ['twelve errors of one action', twelve, [['错误12', true], ['错误11', true], ['错误10', true]]],
    ];
    for (const [what, given, want] of cases) {
      await app.waitFor(`$('toasts').children.length === 0`, 'no toast');
      await recordPills(app);
      // The first stack's time runs from before the toasts are given: a loaded machine may
      // stop the page between the first toast and any note taken after it.
      await app.js(`const t0 = performance.now();
        for (const [m, k] of args[0]) toast(m, k, 400);
        window.__pillsNote();
        window.__pills.at(-1)[1] = t0;`, given);
      const { pills, stacks } = await pillsShown(app);
      assert.deepEqual(stacks[1], want, what);
      assert.ok(onlyLeaving(stacks), `${what}: a toast came later: ${JSON.stringify(stacks)}`);
      for (const p of pills.filter((q) => q.err)) assert.ok(p.ms >= 395, `${what}: "${p.text}" showed ${p.ms} ms`);
    }
  });

  uiTest(host, 'dropped archives that fail are all told, each for its time, beside the extraction of the others', async () => {
    const dir = tempDir();
    // Not an archive, and no file at all: two errors of their own.
    const notZip = path.join(dir, 'broken.zip');
    fs.writeFileSync(notZip, 'not a zip');
    const bad = [notZip, path.join(dir, 'missing.zip')];
    const zipped = makeCache([{ title: 'zipped fine' }]);
    const good = makeZip(zipped.root, path.join(dir, 'good.zip'));
    await app.js(`showHome();`);
    await app.waitFor(`$('toasts').children.length === 0`, 'no toast');
    await recordPills(app);
    // Whether each toast's pill is on screen the moment it is given.
    await app.js(`window.__given = [];
      const shown = window.__toastBefore = toast;
      window.toast = (...a) => {
        shown(...a);
        window.__given.push([String(a[0]), Array.from($('toasts').children, (p) => p.querySelector('.msg').textContent)]);
      };`);
    try {
      await app.drop('drop', [bad[0], good, bad[1]]);
      await waitRows(app, 1);
      const { pills } = await pillsShown(app);
      const given = await app.js('return window.__given;');
      assert.deepEqual(given.map(([text]) => text.replace(/：.*/, '：')),
        ['正在解压 zip…', 'zip 打开失败：', '正在解压 zip…', '正在解压 zip…', 'zip 打开失败：']);
      for (const [text, stack] of given) assert.ok(stack[0].startsWith(text), `"${text}" on top when given: ${JSON.stringify(stack)}`);
      // The extraction of the good archive is told beside the first error.
      assert.ok(given[2][1].some((t) => t.startsWith('zip 打开失败：')), JSON.stringify(given[2]));
      const errors = pills.filter((p) => p.err);
      assert.equal(errors.length, 2, JSON.stringify(errors));
      assert.match(errors[0].text, /^zip 打开失败：zip 读取失败：/);
      assert.match(errors[1].text, /^zip 打开失败：无法打开 zip：/);
      for (const e of errors) assert.ok(e.ms >= 2595, `"${e.text}" showed ${e.ms} ms`);
    } finally {
      await app.js(`window.toast = window.__toastBefore;`);
    }
  });

  uiTest(host, 'a failed first open returns to the home screen', async () => {
    const fresh = new Host();
    try {
      const a = await fresh.start(['--open', path.join(tempDir(), 'no such folder')]);
      const text = await a.waitToast('打开失败：');
      assert.equal(text, '打开失败：没有可用的扫描目录');
      await a.waitFor(`!$('home-view').hidden && $('scan-progress').hidden`);
      assert.deepEqual(await fresh.takeErrors(), []);
    } finally {
      await fresh.close();
    }
  });
});

describe('ffmpeg banner', () => {
  // The program's PATH has no ffmpeg.
  const host = new Host({ env: { PATH: standIns({ true: 'exit 0' }) } });
  let app;
  before(async () => { app = await host.start(); });
  after(() => host.close());

  uiTest(host, 'shows when ffmpeg is missing; its guide opens the download page; ✕ hides it', async () => {
    await app.waitFor(`!$('ffmpeg-banner').hidden`, 'the banner');
    assert.match(await app.text('#ffmpeg-banner'), /未检测到 ffmpeg/);
    await app.click('#ffmpeg-guide');
    await app.waitFor(`lorvex.__test.calls().then((c) => c.openedUrls.length)`);
    const calls = await app.calls();
    assert.deepEqual(calls.openedUrls, ['https://ffmpeg.org/download.html']);
    await app.click('#ffmpeg-banner-close');
    assert.equal(await app.visible('#ffmpeg-banner'), false);
  });

  uiTest(host, 'the banner covers no control of the home screen or the library', async () => {
    await app.js(`show($('ffmpeg-banner'), true); showHome();`);
    // What lies at the centre of each control is the control.
    const covered = (ids) => app.js(`return args[0].filter((id) => {
      const b = $(id).getBoundingClientRect();
      const at = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return !at || !$(id).contains(at);
    });`, ids);
    assert.deepEqual(await covered(['home-sources', 'home-open-dir', 'home-open-zip']), []);
    await openFolders(app, [makeCache([{ title: '有横幅' }]).root]);
    assert.equal(await app.visible('#ffmpeg-banner'), true);
    const top = await app.js(`return Array.from(document.querySelectorAll('#topbar button, #topbar input, #topbar select'), (c) => c.id);`);
    assert.ok(top.includes('search') && top.includes('sort-key'));
    assert.deepEqual(await covered([...top, 'sidebar-scroll', 'list', 'sel-all', 'play-selected', 'convert-selected']), []);
    await app.screenshot('ffmpeg banner above the library');
    await app.click('#ffmpeg-banner-close');
  });
});

describe('themes', () => {
  const host = new Host();
  let app;
  const cache = makeCache([
    { title: '星空延时摄影', part: '第一段：黄昏', owner: '观星者', danmaku: 12, width: 1920, height: 1080, durationMs: 125000, cover: true },
    { title: '星空延时摄影', part: '第二段：深夜', page: 2, owner: '观星者', quality: 64, durationMs: 98000 },
    { season: '晴空物语 第二季', epIndex: '3', epTitle: '雨后', title: '晴空物语', owner: 'Bob', epId: 84340, durationMs: 1440000 },
    { title: 'Incomplete one', completed: false, owner: '张三', totalBytes: 99999999, downloadedBytes: 100 },
    { title: 'video only', streams: 'video', owner: 'Carol' },
    { streams: 'audio', title: '只有音频' },
  ]);
  before(async () => { app = await host.start(['--open', cache.root]); });
  after(() => host.close());

  uiTest(host, 'dark by default; the light theme from the settings; screenshots of both', async () => {
    await waitRows(app, 6);
    assert.equal(await app.js(`return document.body.classList.contains('light');`), false);
    assert.deepEqual((await app.calls()).themes, ['dark']);
    await app.screenshot('library-dark');
    const s = host.readSettings();
    s.theme = 'light';
    host.writeSettings(s);
    app = await host.restart();
    await waitRows(app, 6);
    assert.equal(await app.js(`return document.body.classList.contains('light');`), true);
    assert.deepEqual((await app.calls()).themes, ['light']);
    const bg = await app.js(`return getComputedStyle(document.body).backgroundColor;`);
    assert.equal(bg, 'rgb(245, 246, 248)');
    await app.screenshot('library-light');
  });
});

describe('failed opens', () => {
  const host = new Host();
  let app;
  const good = makeCache([{ title: '好的一条' }, { title: '好的二条' }]);
  after(() => host.close());

  const library = () => app.js(`return { roots: state.roots, rows: document.querySelectorAll('#list .row.entry').length,
    view: $('home-view').hidden ? 'main' : 'home', summary: $('source-summary').title, copy: state.settings.roots };`);

  uiTest(host, 'a command-line folder that fails to open leaves the library of the saved folders', async () => {
    host.writeSettings({ roots: [good.root] });
    app = await host.start(['--open', path.join(tempDir(), 'moved away')]);
    await waitRows(app, 2);
    assert.equal(await app.waitToast('打开失败：'), '打开失败：没有可用的扫描目录');
    await app.waitFor(`$('scan-progress').hidden`);
    assert.deepEqual(await library(), { roots: [good.root], rows: 2, view: 'main', summary: good.root, copy: [good.root] });
  });

  uiTest(host, 'a failing rescan, refresh or drop keeps the library on screen with its roots', async () => {
    const moved = path.join(path.dirname(good.root), 'moved');
    const missing = path.join(tempDir(), 'not there');
    // [what, the action, folders moved away for it]
    const cases = [
      ['a rescan', () => app.click('#btn-rescan'), true],
      ['a refresh of the sources', async () => {
        await app.answer([missing]);
        await app.click('#btn-sources');
        await app.click('#sources-add');
        await app.waitFor(`document.querySelectorAll('#sources-list .source-row').length === 2`, 'the added row');
        await app.click(`#sources-list .source-row[data-path=${JSON.stringify(good.root)}] input`);
        await app.click('#sources-refresh');
      }, false],
      ['a drop', () => app.drop('drop', [missing]), true],
    ];
    if (!host.app) app = await host.start();
    await openFolders(app, [good.root]);
    for (const [what, act, moveAway] of cases) {
      await waitRows(app, 2);
      if (moveAway) fs.renameSync(good.root, moved);
      try {
        await recordToasts(app);
        await act();
        await app.waitFor(`$('scan-progress').hidden && window.__toasts.length > 0`, `the end of ${what}`);
        assert.deepEqual(await recordedToasts(app), ['打开失败：没有可用的扫描目录'], what);
      } finally {
        if (moveAway) fs.renameSync(moved, good.root);
      }
      assert.deepEqual(await library(), { roots: [good.root], rows: 2, view: 'main', summary: good.root, copy: [good.root] }, what);
      // The next save of the page keeps them.
      await app.js(`await saveSettings({ ...state.settings });`);
      assert.deepEqual(host.readSettings().roots, [good.root], what);
    }
  });
});

describe('settings that cannot be loaded', () => {
  // Without an absolute home or configuration folder the settings have no place: the
  // program's load and save fail, while its diagnostics go to the temporary folder.
  const bin = standIns({ lorvex: `HOME=no-home XDG_CONFIG_HOME=no-config exec '${BIN}' "$@"` });
  const host = new Host({ binary: path.join(bin, 'lorvex') });
  let app;
  const cache = makeCache([{ title: '一条' }]);
  after(() => host.close());

  uiTest(host, 'the page starts on the defaults with every control bound and writes only when the user saves', async () => {
    app = await host.start();
    assert.match(await app.waitToast('读取设置失败：'), /^读取设置失败：./);
    assert.deepEqual(await app.js(`return [state.settings.normalTemplate, state.settings.theme, state.sortKey, $('sort-dir').textContent];`),
      ['{title} - P{page} {part}', 'dark', 'time', '↓']);
    // The controls answer: a folder picked, a drop, the sort, the sources dialog.
    await app.answer([cache.root]);
    await app.click('#home-open-dir');
    await waitRows(app, 1);
    const other = makeCache([{ title: '拖进来的' }]);
    await app.drop('drop', [other.root]);
    await waitRows(app, 2);
    await app.click('#sort-dir');
    await app.waitFor(`state.settings.sortAsc === true`, 'the order in the copy');
    await app.click('#btn-sources');
    assert.equal(await app.visible('#sources-modal'), true);
    await app.click('#sources-cancel');
    const saves = async () => (await app.calls()).invoked.filter((c) => c.name === 'save_settings');
    assert.deepEqual(await saves(), []);

    // The user's save is written (here it fails, for the settings still have no place).
    await recordToasts(app);
    await app.click('#btn-settings');
    await app.js(`$('set-concurrency').value = '3';`);
    await app.click('#settings-save');
    await app.waitFor(`window.__toasts.length > 0`, 'the outcome');
    assert.match((await recordedToasts(app))[0], /^设置保存失败：./);
    const [save] = await saves();
    assert.deepEqual([save.args.settings.concurrency, save.args.settings.sortAsc, save.args.settings.roots],
      [3, true, [cache.root, other.root]]);
    await app.click('#settings-cancel');
  });
});

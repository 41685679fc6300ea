// The sources and settings dialogs, the dialog stack, the context menu and deleting
// entries, in the real window with real commands and files on disk.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { Key, Origin } from 'selenium-webdriver';
import { Host, uiTest, WAIT_MS } from './harness.mjs';
import { entryCss, makeCache, openFolders, recordedToasts, recordToasts, selectEntries, writeEntry } from './fixtures.mjs';

const host = new Host();
let app;
before(async () => { app = await host.start(); });
after(() => host.close());

// Waits until the recorded bridge calls satisfy `ok`.
async function waitCalls(ok, what) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const calls = await app.calls();
    if (ok(calls)) return calls;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const pressEscape = () => app.driver.actions().sendKeys(Key.ESCAPE).perform();
const clickAt = (x, y) => app.driver.actions().move({ origin: Origin.VIEWPORT, x, y }).click().perform();
const sourceRows = () => app.js(`return Array.from(document.querySelectorAll('#sources-list .source-row'), (r) => ({
  path: r.dataset.path, ticked: r.querySelector('input').checked, count: r.querySelector('.source-count').textContent }));`);
const sourceRowCss = (p) => `#sources-list .source-row[data-path=${JSON.stringify(p)}]`;

uiTest(host, 'sources dialog: rows from roots and history, history removal, ticks, refresh order, failed refresh', async () => {
  await app.click('#home-sources');
  assert.equal(await app.text('#sources-list'), '还没有扫描文件夹，点下方「添加文件夹」');
  await app.click('#sources-cancel');

  const a = makeCache([{ title: 'a1' }, { title: 'a2' }]).root;
  const b = makeCache([{ title: 'b1' }]).root;
  const c = makeCache([{ title: 'c1' }]).root;
  // A folder whose path reads like markup: it must show as text.
  const d = makeCache([{ title: 'd1' }], path.join(path.dirname(makeCache([]).root), '<b>粗</b>')).root;
  for (const r of [d, c, b, a]) await openFolders(app, [r]);
  assert.deepEqual(host.readSettings().lastRoots, [a, b, c, d]);

  await app.click('#btn-sources');
  assert.deepEqual(await sourceRows(), [
    { path: a, ticked: true, count: '2' }, { path: b, ticked: false, count: '—' },
    { path: c, ticked: false, count: '—' }, { path: d, ticked: false, count: '—' }]);
  assert.equal(await app.js(`return document.querySelectorAll('#sources-list b').length;`), 0);
  assert.ok((await app.text(sourceRowCss(d))).includes('<b>粗</b>'));

  await app.click(sourceRowCss(c) + ' button');
  assert.deepEqual((await sourceRows()).map((r) => r.path), [a, b, d]);
  await app.waitFor(`state.settings.lastRoots.length === 3`, 'the history saved');
  assert.deepEqual(host.readSettings().lastRoots, [a, b, d]);

  // The ticked set keeps its order: the roots ticked at opening, then as ticked.
  await app.click(sourceRowCss(d) + ' input');
  await app.click(sourceRowCss(b) + ' input');
  await recordToasts(app);
  await app.click('#sources-refresh');
  await app.waitToast('已刷新：3 个来源目录');
  assert.equal(await app.visible('#sources-modal'), false);
  assert.deepEqual(await app.js('return state.roots;'), [a, d, b]);
  assert.deepEqual(host.readSettings().roots, [a, d, b]);
  assert.equal(await app.text('[data-count="all"]'), '4');

  await app.click('#btn-sources');
  assert.deepEqual(await sourceRows(), [
    { path: a, ticked: true, count: '2' }, { path: d, ticked: true, count: '1' }, { path: b, ticked: true, count: '1' }]);
  for (const p of [a, d, b]) await app.click(sourceRowCss(p) + ' input');
  await recordToasts(app);
  await app.click('#sources-refresh');
  assert.deepEqual(await recordedToasts(app), ['至少勾选一个扫描文件夹']);
  assert.equal(await app.visible('#sources-modal'), true);

  // Added folders are appended and ticked; one already listed is not repeated.
  const missing = path.join(host.home, 'gone-away');
  await app.answer([missing, a]);
  await app.click('#sources-add');
  await app.waitFor(`document.querySelectorAll('#sources-list .source-row').length === 4`, 'the added row');
  const pick = (await app.calls()).dialogs.at(-1);
  assert.equal(pick.options.title, '选择要并入的缓存目录（可多选）');
  assert.equal(pick.options.multiple, true);
  assert.deepEqual((await sourceRows()).at(-1), { path: missing, ticked: true, count: '—' });
  assert.equal((await sourceRows())[0].ticked, false);

  // A refresh whose scan fails keeps its error toast and the old list.
  await recordToasts(app);
  await app.click('#sources-refresh');
  await app.waitFor(`document.getElementById('scan-progress').hidden && window.__toasts.length > 0`, 'the failed scan');
  assert.deepEqual(await recordedToasts(app), ['打开失败：没有可用的扫描目录']);
  assert.equal(await app.text('[data-count="all"]'), '4');
  // A rescan then scans the sources of the library shown.
  await recordToasts(app);
  await app.click('#btn-rescan');
  await app.waitFor(`document.getElementById('scan-progress').hidden && window.__toasts.length > 0`, 'the rescan');
  assert.deepEqual(await recordedToasts(app), ['已重新扫描']);
  assert.deepEqual(await app.js('return state.roots;'), [a, d, b]);

  // Ticks not applied are forgotten; cancel, ✕, the backdrop and Escape close it.
  for (const close of [() => app.click('#sources-cancel'), () => app.click('#sources-close'), () => clickAt(5, 5), pressEscape]) {
    await app.click('#btn-sources');
    // The failed refresh left the sources of the library shown.
    assert.deepEqual((await sourceRows()).map((r) => [r.path, r.ticked]), [[a, true], [d, true], [b, true]]);
    await app.click(sourceRowCss(d) + ' input');
    await close();
    assert.equal(await app.visible('#sources-modal'), false);
  }
});

uiTest(host, 'saves of the page started together all reach the file, each on the one before', async () => {
  const roots = [1, 2, 3, 4].map((i) => makeCache([{ title: `h${i}` }]).root);
  for (const r of roots.slice().reverse()) await openFolders(app, [r]);
  const [shown, r2, r3, r4] = roots;
  assert.deepEqual(host.readSettings().lastRoots.slice(0, 4), roots);
  const mine = (list) => list.filter((r) => roots.includes(r));
  // The file once the page's copy holds `want` of these folders in its history.
  const saved = async (want) => {
    await app.waitFor(`JSON.stringify(state.settings.lastRoots.filter((r) => ${JSON.stringify(roots)}.includes(r)))
      === ${JSON.stringify(JSON.stringify(want))}`, 'the saves');
    await app.invoke('load_settings');  // after the saves, in the bridge's order
    return host.readSettings();
  };

  // Two history rows removed before either save answers (as a double click across them).
  await app.click('#btn-sources');
  await app.js(`for (const p of args) document.querySelector('#sources-list .source-row[data-path=' + JSON.stringify(p) + '] button').click();`, r3, r2);
  let file = await saved([shown, r4]);
  assert.deepEqual(mine(file.lastRoots), [shown, r4]);

  // A history removal, the settings dialog and the sort, started together.
  await app.js('openSettingsModal();');
  await app.js(`$('set-concurrency').value = '7'; $('set-theme').value = 'light';
    document.querySelector('#sources-list .source-row[data-path=' + JSON.stringify(args[0]) + '] button').click();
    $('settings-save').click();
    $('sort-key').value = 'size'; $('sort-key').dispatchEvent(new Event('change'));`, r4);
  await app.waitFor(`state.settings.sortKey === 'size' && state.settings.theme === 'light'`, 'the saves');
  file = await saved([shown]);
  assert.deepEqual([mine(file.lastRoots), file.concurrency, file.theme, file.sortKey, file.roots],
    [[shown], 7, 'light', 'size', [shown]]);
  assert.equal(await app.js(`return document.body.classList.contains('light');`), true);
  await app.click('#sources-cancel');
  await app.js(`$('sort-key').value = 'time'; $('sort-key').dispatchEvent(new Event('change'));
    await saveSettings((s) => ({ ...s, theme: 'dark' }));`);
});

const settingsFields = () => app.js(`return {
  outputDir: $('set-output').value, normalTemplate: $('set-normal').value, bangumiTemplate: $('set-bangumi').value,
  concurrency: $('set-concurrency').value, faststart: $('set-faststart').checked, writeTitle: $('set-title').checked,
  sidecar: $('set-sidecar').checked, cover: $('set-cover').checked, includeIncomplete: $('set-incomplete').checked,
  theme: $('set-theme').value };`);

async function saveSettingsDialog(fields) {
  await app.click('#btn-settings');
  await app.js(`for (const [id, v] of Object.entries(args[0])) {
    const f = $(id);
    if (f.type === 'checkbox') f.checked = v; else f.value = v;
  }`, fields);
  await app.click('#settings-save');
}

uiTest(host, 'settings dialog: every row round trip to the file, the theme, concurrency read and clamped, failed save', async () => {
  await openFolders(app, [makeCache([{ title: 's1' }]).root]);
  const old = host.readSettings();
  await app.click('#btn-settings');
  assert.deepEqual(await settingsFields(), {
    outputDir: old.outputDir, normalTemplate: '{title} - P{page} {part}', bangumiTemplate: '{season} - {index:2} {episode}',
    concurrency: String(old.concurrency), faststart: true, writeTitle: true, sidecar: false, cover: false,
    includeIncomplete: false, theme: 'dark' });
  // The toast of an earlier test would hide part of the picture.
  await app.js(`for (const p of toasts.slice()) dropToast(p);`);
  await app.screenshot('settings dialog (dark)');

  const chosen = path.join(host.home, 'exports');
  await app.answer(chosen);
  await app.click('#set-output-pick');
  await app.waitFor(`$('set-output').value === ${JSON.stringify(chosen)}`, 'the chosen folder');
  const pick = (await app.calls()).dialogs.at(-1);
  assert.deepEqual([pick.options.title, pick.options.directory, pick.options.multiple], ['选择导出目录', true, false]);
  await app.js(`$('set-normal').value = '{title} [{bvid}]'; $('set-bangumi').value = '  {season} {index}  ';
    $('set-concurrency').value = '3'; $('set-theme').value = 'light';
    for (const id of ['set-faststart', 'set-title', 'set-sidecar', 'set-cover', 'set-incomplete']) $(id).checked = !$(id).checked;`);
  await app.click('#settings-save');
  await app.waitToast('设置已保存');
  assert.equal(await app.visible('#settings-modal'), false);
  const saved = host.readSettings();
  assert.deepEqual(saved, { ...old, outputDir: chosen, normalTemplate: '{title} [{bvid}]', bangumiTemplate: '{season} {index}',
    concurrency: 3, faststart: false, writeTitle: false, sidecar: true, cover: true, includeIncomplete: true, theme: 'light' });
  assert.equal(await app.js(`return document.body.classList.contains('light');`), true);

  await app.click('#btn-settings');
  assert.equal((await settingsFields()).theme, 'light');
  await app.screenshot('settings dialog (light)');
  await app.click('#settings-cancel');

  for (const [text, want] of [['0', 2], ['', 2], ['-3', 1], ['9', 8], ['3.7', 3]]) {
    await saveSettingsDialog({ 'set-concurrency': text });
    await app.waitFor(`$('settings-modal').hidden`, 'the saved dialog');
    assert.equal(host.readSettings().concurrency, want, `concurrency from "${text}"`);
  }
  // An emptied text keeps its value.
  await saveSettingsDialog({ 'set-output': '', 'set-normal': '   ', 'set-bangumi': '' });
  await app.waitFor(`$('settings-modal').hidden`, 'the saved dialog');
  assert.deepEqual([host.readSettings().outputDir, host.readSettings().normalTemplate, host.readSettings().bangumiTemplate],
    [chosen, '{title} [{bvid}]', '{season} {index}']);

  // Cancel and Escape close without saving; the backdrop does not close it.
  for (const close of [() => app.click('#settings-cancel'), pressEscape]) {
    await app.click('#btn-settings');
    await app.js(`$('set-theme').value = 'dark'; $('set-concurrency').value = '6';`);
    await clickAt(5, 5);
    assert.equal(await app.visible('#settings-modal'), true);
    await close();
    assert.equal(await app.visible('#settings-modal'), false);
    assert.equal(host.readSettings().concurrency, 3);
  }

  // A save that cannot be written says so and keeps the dialog and the old copy: a folder
  // in the way of the settings' lock file refuses every save.
  const tmp = host.settingsFile + '.lock';
  fs.rmSync(tmp, { force: true });
  fs.mkdirSync(tmp);
  try {
    await recordToasts(app);
    await saveSettingsDialog({ 'set-concurrency': '5', 'set-theme': 'dark' });
    await app.waitFor(`window.__toasts.length > 0`, 'the error toast');
    const [shown] = await recordedToasts(app);
    assert.match(shown, /^设置保存失败：./);
    assert.equal(await app.visible('#settings-modal'), true);
    assert.equal(await app.js('return state.settings.concurrency;'), 3);
    assert.equal(await app.js(`return document.body.classList.contains('light');`), true);
    assert.equal(host.readSettings().concurrency, 3);
    await app.click('#settings-cancel');

    // A history removal that cannot be saved says so too; the row stays removed.
    await app.click('#btn-sources');
    const [first] = await sourceRows();
    await recordToasts(app);
    await app.click(sourceRowCss(first.path) + ' button');
    await app.waitFor(`window.__toasts.length > 0`, 'the error toast');
    assert.match((await recordedToasts(app))[0], /^历史记录保存失败：./);
    assert.ok(!(await sourceRows()).some((r) => r.path === first.path));
    await app.click('#sources-cancel');
  } finally {
    fs.rmSync(tmp, { recursive: true });
  }

  // Back to home saves first.
  await app.click('#btn-settings');
  await app.js(`$('set-concurrency').value = '5'; $('set-theme').value = 'dark';`);
  await app.click('#settings-home');
  await app.waitToast('已返回首页（设置已保存）');
  assert.equal(await app.visible('#home-view'), true);
  assert.equal(await app.visible('#main-view'), false);
  assert.equal(await app.visible('#settings-modal'), false);
  assert.deepEqual([host.readSettings().concurrency, host.readSettings().theme], [5, 'dark']);
  assert.equal(await app.js(`return document.body.classList.contains('light');`), false);
});

uiTest(host, 'Escape closes only the top dialog', async () => {
  await openFolders(app, [makeCache([{ title: 'e1' }]).root]);
  await app.click('#btn-sources');
  await app.js('openSettingsModal();');
  await pressEscape();
  assert.deepEqual([await app.visible('#settings-modal'), await app.visible('#sources-modal')], [false, true]);
  await pressEscape();
  assert.equal(await app.visible('#sources-modal'), false);
});

// Right-clicks at a point of the viewport (integers, as a pointer gives them).
const rightClickAt = (x, y) => app.driver.actions().move({ origin: Origin.VIEWPORT, x, y }).contextClick().perform();
async function rightClick(root) {
  const r = await app.js(`const node = document.querySelector(args[0]);
    node.scrollIntoView({ block: 'nearest' });
    const b = node.getBoundingClientRect();
    return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };`, entryCss(root));
  await rightClickAt(r.x, r.y);
  await app.waitFor(`!$('ctx-menu').hidden`, 'the menu');
  return r;
}
const menuBox = () => app.js(`const b = $('ctx-menu').getBoundingClientRect();
  return { left: b.left, top: b.top, width: b.width, height: b.height, W: innerWidth, H: innerHeight };`);
const menuItem = (act) => `#ctx-menu .ctx-item[data-act="${act}"]`;

uiTest(host, 'context menu: targets, greyed items, position kept in the window, closing rules', async () => {
  const cache = makeCache(Array.from({ length: 16 }, (_, i) => ({ title: `m${i}`, bvid: `BV1menu${i}`, created: 1_600_000_000_000 - i * 1000 })));
  const noLink = makeCache([{ title: '无链接', created: 1_500_000_000_000 }]);
  await openFolders(app, [cache.root, noLink.root]);
  const [e0, e1, e2] = cache.dirs;
  const url = (i) => `https://www.bilibili.com/video/BV1menu${i}`;

  // A selected entry among several: the whole selection, in selection order.
  await selectEntries(app, [e1, e0]);
  const at = await rightClick(e0);
  const box = await menuBox();
  assert.deepEqual([box.left, box.top], [at.x, at.y]);
  assert.deepEqual(await app.js(`return Array.from(document.querySelectorAll('#ctx-menu .ctx-item.disabled'), (i) => [i.dataset.act, getComputedStyle(i).opacity]);`),
    [['reveal', '0.38'], ['danmaku', '0.38']]);
  await app.click(menuItem('reveal'));
  assert.equal(await app.visible('#ctx-menu'), true, 'a greyed item does nothing');
  const opened = (await app.calls()).openedUrls.length;
  await app.click(menuItem('link'));
  assert.equal(await app.visible('#ctx-menu'), false);
  const calls = await waitCalls((c) => c.openedUrls.length === opened + 2, 'two pages opened');
  assert.deepEqual(calls.openedUrls.slice(opened), [url(1), url(0)]);

  // An unselected entry while others are selected: that entry alone.
  await rightClick(e2);
  assert.equal(await app.js(`return document.querySelectorAll('#ctx-menu .ctx-item.disabled').length;`), 0);
  await app.click(menuItem('reveal'));
  await waitCalls((c) => c.revealed.at(-1) === e2, 'the folder revealed');

  // The only selected entry: that entry alone.
  await selectEntries(app, [e0]);
  await rightClick(e0);
  await recordToasts(app);
  await app.click(menuItem('danmaku'));
  assert.deepEqual(await recordedToasts(app), ['该条目没有可读的弹幕']);
  await rightClick(noLink.dirs[0]);
  await app.click(menuItem('link'));
  assert.deepEqual(await recordedToasts(app), ['该条目没有可读的弹幕', '条目没有可用的原视频链接']);

  // The delete tick keeps the menu open; a click outside closes it and resets the tick.
  await rightClick(e0);
  await app.click('#ctx-menu .ctx-check');
  assert.equal(await app.js(`return $('ctx-delete-files').checked;`), true);
  assert.equal(await app.visible('#ctx-menu'), true);
  await app.click('#sel-info');
  assert.equal(await app.visible('#ctx-menu'), false);
  await rightClick(e0);
  assert.equal(await app.js(`return $('ctx-delete-files').checked;`), false);
  await pressEscape();
  assert.equal(await app.visible('#ctx-menu'), false);
  // A right click elsewhere hides it; text fields keep the system menu.
  await rightClick(e0);
  const side = await app.js(`const b = $('sidebar').getBoundingClientRect(); return [Math.round(b.left + 20), Math.round(b.bottom - 20)];`);
  await rightClickAt(...side);
  assert.equal(await app.visible('#ctx-menu'), false);
  assert.deepEqual(await app.js(`return ['search', 'list'].map((id) => {
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    (id === 'list' ? document.querySelector('#list .entry .info') : $(id)).dispatchEvent(ev);
    return ev.defaultPrevented; });`), [false, true]);
  await pressEscape();

  // In the bottom-right corner the menu is moved inside the window, 8 px from its edges.
  const corner = await app.js(`const bar = $('statusbar').getBoundingClientRect().top;
    const rows = Array.from(document.querySelectorAll('#list .row.entry')).map((r) => r.getBoundingClientRect()).filter((b) => b.top < bar - 10);
    const low = rows.reduce((m, b) => (b.bottom > m.bottom ? b : m));
    return [Math.floor(low.right - 60), Math.floor(Math.min(low.bottom, bar) - 10)];`);
  await rightClickAt(...corner);
  await app.waitFor(`!$('ctx-menu').hidden`, 'the menu');
  const c = await menuBox();
  assert.ok(corner[0] > c.W - c.width - 8 && corner[1] > c.H - c.height - 8, 'the pointer is closer to the corner than the menu is large');
  assert.deepEqual([c.left, c.top], [c.W - c.width - 8, c.H - c.height - 8]);
  await pressEscape();
});

const listedRoots = () => app.js(`return state.entries.map((e) => e.root);`);
// The open menu's deletion with its files, confirmed; waits (unless told not to) for its
// toast and for the rescan that a deletion which stopped short starts.
async function deleteFilesFromMenu(wait = true) {
  await app.click('#ctx-menu .ctx-check');
  await app.answer(true);
  await recordToasts(app);
  await app.click(menuItem('delete'));
  if (wait) await app.waitFor(`window.__toasts.length > 0 && document.getElementById('scan-progress').hidden`, 'the outcome');
}

uiTest(host, 'delete: with the tick after the confirmation the folders go; declined nothing; without the tick until a rescan', async () => {
  const cache = makeCache([{ title: 'd1' }, { title: 'd2' }, { title: 'd3' }, { title: 'd4' }]);
  const [d1, d2, d3, d4] = cache.dirs;
  await openFolders(app, [cache.root]);

  await selectEntries(app, [d2, d1]);
  await rightClick(d1);
  await app.click('#ctx-menu .ctx-check');
  await app.answer(true);
  await app.click(menuItem('delete'));
  await app.waitToast('已删除 2 个源文件夹');
  assert.deepEqual((await app.calls()).dialogs.at(-1), { kind: 'confirm', options: {
    message: '将永久删除 2 个缓存文件夹（含全部视频文件），不可恢复。\n确定继续吗？', title: '删除确认', kind: 'warning' } });
  assert.deepEqual([fs.existsSync(d1), fs.existsSync(d2), fs.existsSync(d3)], [false, false, true]);
  assert.deepEqual((await listedRoots()).sort(), [d3, d4].sort());
  assert.equal(await app.js(`return document.querySelectorAll('#list .row.entry').length;`), 2);
  assert.equal(await app.text('#sel-info'), '未选择');

  const asked = (await app.calls()).dialogs.length;
  await rightClick(d3);
  await app.click('#ctx-menu .ctx-check');
  await app.answer(false);
  await app.click(menuItem('delete'));
  await waitCalls((c) => c.dialogs.length === asked + 1, 'the confirmation');
  assert.ok(fs.existsSync(d3));
  assert.deepEqual((await listedRoots()).sort(), [d3, d4].sort());

  await rightClick(d3);
  await recordToasts(app);
  await app.click(menuItem('delete'));
  assert.deepEqual(await recordedToasts(app), ['已从列表移除 1 项（重扫后恢复）']);
  assert.equal((await app.calls()).dialogs.length, asked + 1, 'no confirmation without the tick');
  assert.ok(fs.existsSync(d3));
  assert.deepEqual(await listedRoots(), [d4]);
  await app.click('#btn-rescan');
  await app.waitToast('已重新扫描');
  assert.deepEqual((await listedRoots()).sort(), [d3, d4].sort());
});

uiTest(host, 'a deletion that stops part way drops the entries gone from disk and says how many', async () => {
  const cache = makeCache([{ title: 'f1' }, { title: 'f2' }, { title: 'f3' }, { title: 'f4' }]);
  const [f1, f2, f3, f4] = cache.dirs;
  await openFolders(app, [cache.root]);
  await selectEntries(app, [f1, f2, f3]);
  // The second is no longer an entry folder: the command stops there.
  fs.rmSync(path.join(f2, 'entry.json'));
  await rightClick(f1);
  await deleteFilesFromMenu();
  const [shown] = await recordedToasts(app);
  assert.ok(shown.startsWith(`2 项已不在磁盘上（已移出列表）；删除失败 ${f2}：`), shown);
  assert.deepEqual([fs.existsSync(f1), fs.existsSync(f2), fs.existsSync(f3)], [false, true, true]);
  assert.deepEqual((await listedRoots()).sort(), [f3, f4].sort());
  assert.deepEqual(await app.js('return Array.from(state.selected);'), [f3]);
});

// The text by which the page knows a path whose bytes are not UTF-8: each such byte as
// U+FFFD, U+0000 and its two hex digits.
const escapedByte = (b) => '\uFFFD\u0000' + b.toString(16).padStart(2, '0');

uiTest(host, 'delete: an entry below a folder named by bytes that are not text goes, and so does its folder', async () => {
  const cache = makeCache([{ title: '字节' }, { title: '留下' }]);
  const [odd, plain] = cache.dirs;
  // Its number folder renamed to the bytes e9 ff.
  const numbered = path.dirname(odd);
  const bytesDir = Buffer.concat([Buffer.from(cache.root + '/'), Buffer.from([0xe9, 0xff])]);
  fs.renameSync(numbered, bytesDir);
  const entryDir = Buffer.concat([bytesDir, Buffer.from('/' + path.basename(odd))]);
  const text = `${cache.root}/${escapedByte(0xe9)}${escapedByte(0xff)}/${path.basename(odd)}`;
  await openFolders(app, [cache.root]);
  assert.deepEqual((await listedRoots()).sort(), [text, plain].sort());

  const at = await app.js(`const node = Array.from(document.querySelectorAll('#list .entry[data-root]')).find((n) => n.dataset.root === args[0]);
    node.scrollIntoView({ block: 'nearest' });
    const b = node.getBoundingClientRect();
    return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];`, text);
  await rightClickAt(...at);
  await app.waitFor(`!$('ctx-menu').hidden`, 'the menu');
  await deleteFilesFromMenu();
  assert.deepEqual(await recordedToasts(app), ['已删除 1 个源文件夹']);
  assert.deepEqual([fs.existsSync(entryDir), fs.existsSync(bytesDir), fs.existsSync(plain)], [false, true, true]);
  assert.deepEqual(await listedRoots(), [plain]);
});

uiTest(host, '"复制路径" puts the path as it reads on the clipboard, not the escape of its bytes', async () => {
  const cache = makeCache([{ title: '有' }]);
  // A folder of stream files without entry.json, named a, the byte e9 (not UTF-8) and b;
  // the byte e4 b8 is a cut three-byte sequence: one replacement character.
  const odd = Buffer.concat([Buffer.from(cache.root + '/'), Buffer.from([0x61, 0xe9, 0x62, 0xe4, 0xb8])]);
  fs.mkdirSync(odd);
  fs.writeFileSync(Buffer.concat([odd, Buffer.from('/video.m4s')]), 'x');
  const text = `${cache.root}/a${escapedByte(0xe9)}b${escapedByte(0xe4)}${escapedByte(0xb8)}`;
  await openFolders(app, [cache.root]);
  await app.click('#sidebar .group-item[data-group="problem"]');
  await app.waitFor(`(() => { const p = document.querySelector('#list .row.unrecognized .path-cut');
    return p && p.title === ${JSON.stringify(text)}; })()`, 'the unrecognized folder');
  await recordToasts(app);
  await app.click('#list .row.unrecognized button.tool');
  await app.waitFor(`window.__toasts.includes('已复制')`, 'the copy');
  // What the clipboard holds, pasted as a user pastes it.
  await app.js(`const t = document.createElement('textarea'); t.id = 'paste-here'; document.body.append(t); t.focus();`);
  try {
    await app.driver.actions().keyDown(Key.CONTROL).sendKeys('v').keyUp(Key.CONTROL).perform();
    await app.waitFor(`document.getElementById('paste-here').value !== ''`, 'the paste');
    assert.equal(await app.js(`return document.getElementById('paste-here').value;`), `${cache.root}/a\uFFFDb\uFFFD`);
    // A clipboard that refuses says so in the page's words, not the engine's.
    await app.js(`navigator.clipboard.writeText = () => Promise.reject(new DOMException('The request is not allowed', 'NotAllowedError'));`);
    await app.click('#list .row.unrecognized button.tool');
    await app.waitFor(`window.__toasts.includes('复制失败')`, 'the refused copy');
    assert.ok(!(await recordedToasts(app)).some((t) => /[A-Za-z]{3}/.test(t)), 'no English text');
  } finally {
    await app.js(`delete navigator.clipboard.writeText;`);
    await app.js(`document.getElementById('paste-here').remove();`);
    await app.click('#sidebar .group-item[data-group="all"]');
  }
});

// An entry folder nested past the system's path length limit (4096 bytes), which the
// scan lists.
function writeDeepEntry(root, e) {
  const name = 'd'.repeat(200);
  const back = process.cwd();
  let dir;
  try {
    process.chdir(root);
    for (let i = 0; i < 22; i++) {
      fs.mkdirSync(name);
      process.chdir(name);
    }
    dir = writeEntry('.', e);
  } finally {
    process.chdir(back);
  }
  return path.join(root, ...Array(22).fill(name), dir);
}

uiTest(host, 'an entry beyond the path length limit is deleted like any other', async () => {
  const cache = makeCache([{ title: 'g1' }, { title: 'g2' }]);
  const [g1, g2] = cache.dirs;
  try {
    const deep = writeDeepEntry(cache.root, { title: '深处' });
    assert.ok(deep.length > 4096);
    await openFolders(app, [cache.root]);
    assert.deepEqual((await listedRoots()).sort(), [g1, g2, deep].sort());
    await selectEntries(app, [g1, deep]);
    await rightClick(g1);
    await deleteFilesFromMenu();
    assert.deepEqual(await recordedToasts(app), ['已删除 2 个源文件夹']);
    assert.equal(fs.existsSync(g1), false);
    // find walks relative to each folder, at any depth: the deep entry is gone.
    assert.equal(execFileSync('find', ['.', '-mindepth', '23', '-name', path.basename(deep)], { cwd: cache.root, encoding: 'utf8' }), '');
    assert.deepEqual(await listedRoots(), [g2]);
  } finally {
    // rm walks folders relative to each other, at any depth.
    execFileSync('rm', ['-rf', cache.root]);
  }
});

uiTest(host, 'a deletion that removes fewer folders than it was given keeps the others listed and names them', async () => {
  const cache = makeCache([{ title: 'g1' }, { title: 'g2' }, { title: 'g3' }]);
  const [g1, g2, g3] = cache.dirs;
  await openFolders(app, [cache.root]);
  await selectEntries(app, [g1, g2]);
  // While the deletion runs g2 is briefly not a folder (a file stands at its place), so
  // the deletion passes it by; it is back before the page's fresh scan, which the page
  // is held at until then.
  fs.renameSync(g2, g2 + '.away');
  fs.writeFileSync(g2, 'not a folder');
  await app.js(`const scan = targetsStillOnDisk;
    window.targetsStillOnDisk = async (roots) => {
      window.__rescanAsked = true;
      while (!window.__folderBack) await new Promise((r) => setTimeout(r, 20));
      window.targetsStillOnDisk = scan;
      return scan(roots);
    };`);
  await rightClick(g1);
  await deleteFilesFromMenu(false);
  await app.waitFor('window.__rescanAsked', 'the fresh scan');
  fs.rmSync(g2);
  fs.renameSync(g2 + '.away', g2);
  await app.js('window.__folderBack = true;');
  await app.waitFor(`window.__toasts.length > 0 && document.getElementById('scan-progress').hidden`, 'the outcome');
  assert.deepEqual(await recordedToasts(app), [`已删除 1 个源文件夹；1 个未能删除，仍在列表中：\u2066${g2}\u2069`]);
  assert.equal(fs.existsSync(g1), false);
  assert.deepEqual((await listedRoots()).sort(), [g2, g3].sort());
  assert.deepEqual(await app.js('return Array.from(state.selected);'), [g2]);
});

uiTest(host, 'a second deletion of entries whose deletion runs is refused', async () => {
  const cache = makeCache([{ title: 'g1' }, { title: 'g2' }, { title: 'g3' }]);
  const [g1, g2, g3] = cache.dirs;
  await openFolders(app, [cache.root]);
  await selectEntries(app, [g1, g2]);
  const before = await app.calls();
  const asked = (calls) => calls.dialogs.filter((d) => d.kind === 'confirm').length;
  const deletions = (calls) => calls.invoked.filter((c) => c.name === 'delete_entry_roots').length;
  // Two confirmations ready, so that a second run would not stop at its question.
  await app.answer(true);
  await app.answer(true);
  await recordToasts(app);
  // The menu's deletion twice on the same targets, the second while the first runs.
  await app.js(`for (let i = 0; i < 2; i++) {
      openContextMenu(Array.from(state.selected), 100, 100);
      $('ctx-delete-files').checked = true;
      document.querySelector('#ctx-menu .ctx-item[data-act="delete"]').click();
    }`);
  await app.waitFor(`window.__toasts.some((t) => t.startsWith('已删除'))`, 'the deletion');
  const calls = await app.calls();
  assert.deepEqual([asked(calls) - asked(before), deletions(calls) - deletions(before)], [1, 1]);
  assert.deepEqual(await recordedToasts(app), ['这些条目正在删除中，请稍候', '已删除 2 个源文件夹']);
  assert.deepEqual([fs.existsSync(g1), fs.existsSync(g2), fs.existsSync(g3)], [false, false, true]);
  assert.deepEqual(await listedRoots(), [g3]);
  // The answer left over goes to a question of the test's own.
  assert.equal(await app.js(`return lorvex.confirm('drain');`), true);
});

uiTest(host, 'two windows on one settings file: a save in one never undoes what the other saved', async () => {
  // A second pair of windows of their own: A and B are two programs on the same folders.
  const hostA = new Host();
  const hostB = new Host({ sharing: hostA });
  try {
    const [c1, c2, c3] = [1, 2, 3].map((i) => makeCache([{ title: `w${i}` }]).root);
    hostA.writeSettings({ lastRoots: [c1, c2, c3] });
    const a = await hostA.start();
    const b = await hostB.start();
    for (const w of [a, b]) await openFolders(w, [c1]);
    const sourcesOf = (w) => w.js(`return Array.from(document.querySelectorAll('#sources-list .source-row'), (r) => r.dataset.path);`);
    const forget = (w, p) => w.click(`#sources-list .source-row[data-path=${JSON.stringify(p)}] button`);
    // B's sources dialog is open (from its copy of the start) while A saves.
    await b.click('#btn-sources');
    assert.deepEqual(await sourcesOf(b), [c1, c2, c3]);

    // A: the light theme and a concurrency of 7, the title order, a history row removed.
    await a.click('#btn-settings');
    await a.js(`$('set-theme').value = 'light'; $('set-concurrency').value = '7';`);
    await a.click('#settings-save');
    await a.waitToast('设置已保存');
    await a.js(`$('sort-key').value = 'title'; $('sort-key').dispatchEvent(new Event('change'));`);
    await a.waitFor(`state.settings.sortKey === 'title'`, 'the order saved');
    await a.click('#btn-sources');
    await forget(a, c2);
    await a.waitFor(`!state.settings.lastRoots.includes(${JSON.stringify(c2)})`, 'the history saved');
    await a.click('#sources-cancel');

    // B: another history row removed in the dialog opened before, then the direction.
    await forget(b, c3);
    await b.waitFor(`!state.settings.lastRoots.includes(${JSON.stringify(c3)})`, 'the history saved');
    await b.click('#sources-cancel');
    await b.click('#sort-dir');
    await b.waitFor(`state.settings.sortAsc === true`, 'the direction saved');

    const file = hostA.readSettings();
    assert.deepEqual([file.theme, file.concurrency, file.sortKey, file.sortAsc, file.lastRoots, file.roots],
      ['light', 7, 'title', true, [c1], [c1]]);
    // B's copy and theme follow what was stored.
    assert.deepEqual(await b.js(`return [document.body.classList.contains('light'), state.settings.concurrency];`), [true, 7]);
    await b.click('#btn-settings');
    assert.deepEqual(await b.js(`return [$('set-theme').value, $('set-concurrency').value];`), ['light', '7']);
    await b.click('#settings-cancel');

    // Both kept after a restart.
    await hostB.stop();
    const again = await hostA.restart();
    await again.waitFor(`document.querySelectorAll('#list .row.entry').length === 1`, 'the library reopened');
    assert.deepEqual(await again.js(`return [document.body.classList.contains('light'), $('sort-key').value, $('sort-dir').textContent];`),
      [true, 'title', '↑']);
    await again.click('#btn-settings');
    assert.equal(await again.js(`return $('set-concurrency').value;`), '7');
    await again.click('#settings-cancel');
    assert.deepEqual([...await hostA.takeErrors(), ...await hostB.takeErrors()], []);
  } finally {
    await hostB.close();
    await hostA.close();
  }
});

uiTest(host, 'a save that another program overtakes between the load and the save is made again over what it stored', async () => {
  await openFolders(app, [makeCache([{ title: 'cas' }]).root]);
  const lock = host.settingsFile + '.lock';
  const held = () => {
    try {
      execFileSync('flock', ['-n', lock, 'true']);
      return false;
    } catch {
      return true;
    }
  };
  // Another program holds the settings lock: the page's next save waits for it, after
  // its load.
  const other = spawn('flock', ['-o', lock, 'sleep', '600'], { stdio: 'ignore' });
  try {
    const end = Date.now() + WAIT_MS;
    while (!held()) {
      if (Date.now() > end) throw new Error('the lock was not taken');
      await new Promise((r) => setTimeout(r, 50));
    }
    const saves = (calls) => calls.invoked.filter((c) => c.name === 'save_settings').length;
    const before = saves(await app.calls());
    const sortAsc = await app.js('return state.settings.sortAsc;');
    await app.click('#sort-dir');
    await waitCalls((calls) => saves(calls) > before, 'the save asked for');
    // That program saves the light theme and a concurrency of 7, and lets go.
    host.writeSettings({ ...host.readSettings(), theme: 'light', concurrency: 7 });
    other.kill('SIGKILL');
    await app.waitFor(`state.settings.sortAsc === ${!sortAsc} && state.settings.theme === 'light'`, 'the save made again');
    const file = host.readSettings();
    assert.deepEqual([file.theme, file.concurrency, file.sortAsc], ['light', 7, !sortAsc]);
    assert.equal(await app.js(`return document.body.classList.contains('light');`), true);
  } finally {
    other.kill('SIGKILL');
  }
  await app.js(`saveSettings({ theme: 'dark' });`);
  await app.waitFor(`!document.body.classList.contains('light')`, 'the dark theme again');
});

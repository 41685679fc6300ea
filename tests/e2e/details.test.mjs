// The entry detail dialog and the danmaku browser in the real window: the rows of a
// full and a minimal entry, the actions, and the browser's filter, order and seek.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before } from 'node:test';
import path from 'node:path';
import { Host, uiTest } from './harness.mjs';
import { danmakuPb, danmakuPbOf, danmakuXml, makeCache, makeStreams, openFolders } from './fixtures.mjs';

const host = new Host();
let app;
before(async () => { app = await host.start(); });
after(() => host.close());

async function library(entries) {
  const cache = makeCache(entries);
  await app.js('closePlayer();');
  await openFolders(app, [cache.root]);
  return cache;
}

const entryJs = (root) => `state.entries.find((e) => e.root === ${JSON.stringify(root)})`;
const detailRows = () => app.js(`return Array.from(document.querySelectorAll('#detail-table tr'), (tr) =>
  [tr.children[0].textContent, tr.children[1].textContent]);`);
const buttons = () => app.js(`return ['detail-reveal', 'detail-convert', 'detail-danmaku', 'detail-play'].map((id) => $(id).disabled);`);

// Comments out of time order, as a danmaku.xml may hold them.
const XML_COMMENTS = [
  { timeMs: 5000, mode: 1, color: 16777215, text: '五秒 ABC' },
  { timeMs: 1000, mode: 4, color: 16711680, text: '一秒 底部 红色' },
  { timeMs: 3000, mode: 5, color: 0x1000000 + 65280, text: '三秒 顶部 abc 绿色' },
  { timeMs: 2000, mode: 6, color: 0, text: '<i>两秒 逆向</i>' },
  { timeMs: 4000, mode: 9, color: 255, text: '四秒 未知模式' },
];

uiTest(host, 'the detail rows of a full and of a minimal entry', async () => {
  const created = new Date(2024, 4, 6, 7, 8, 9).getTime();
  const { root, dirs } = await library([
    { title: '完整的稿件', part: '第二P', page: 2, avid: 170001, bvid: 'BV17x411w7KC', cid: 279786, owner: '某 UP', ownerId: 42,
      quality: 80, width: 1920, height: 1080, durationMs: 3723000, totalBytes: 5 * 1024 * 1024, danmaku: 0, created, cover: true },
    { dir: 'bare/c_1', raw: '{}', streams: 'audio' },
    { title: '番剧一集', season: '某番剧', epIndex: '3', epTitle: '第三话的标题', epId: 3301, danmaku: 7, owner: '无 UID' },
  ]);
  await app.js(`openDetail(${entryJs(dirs[0])});`);
  assert.equal(await app.text('#detail-title'), '完整的稿件');
  assert.equal(await app.text('#detail-sub'), '第二P');
  const rows = await detailRows();
  const size = await app.js(`return fmtSize(${entryJs(dirs[0])}.bytesOnDisk);`);
  assert.deepEqual(rows, [
    ['UP 主', '某 UP (UID 42)'],
    ['稿件', 'av170001 · BV17x411w7KC'],
    ['cid', '279786'],
    ['清晰度', await app.js(`return ${entryJs(dirs[0])}.quality;`)],
    ['分辨率', '1920×1080'],
    ['时长', '1:02:03'],
    ['大小', `${size}（元数据 5.0MB）`],
    ['弹幕', '0 条'],
    ['状态', '已完成 · 有音频'],
    ['缓存时间', await app.js(`return new Date(${created}).toLocaleString();`)],
    ['来源', root],
    ['条目目录', dirs[0]],
  ]);
  await app.waitFor(`!!document.querySelector('#detail-cover img[src^="data:image/jpeg;base64,"]')`, 'the cover');
  assert.deepEqual(await buttons(), [false, false, true, false], 'no danmaku: its button is off');
  const shot = await app.screenshot('detail dialog');
  console.log('screenshot:', shot);
  // The backdrop closes it; a click on the card does not.
  await app.click('#detail-table');
  assert.equal(await app.js(`return $('detail-modal').hidden;`), false);
  await app.js(`$('detail-modal').dispatchEvent(new MouseEvent('click', { bubbles: true }));`);
  assert.equal(await app.js(`return $('detail-modal').hidden;`), true);

  await app.js(`openDetail(${entryJs(dirs[1])});`);
  assert.equal(await app.text('#detail-title'), '(元数据缺失)');
  assert.equal(await app.text('#detail-sub'), '');
  const bare = await detailRows();
  // The quality comes from the stream folder's name.
  assert.deepEqual(bare.map((r) => r[0]), ['清晰度', '大小', '状态', '异常', '来源', '条目目录']);
  assert.equal(bare[0][1], await app.js(`return ${entryJs(dirs[1])}.quality;`));
  assert.equal(bare[2][1], '已完成 · 有音频');
  assert.equal(bare[3][1], 'MissingVideo');
  assert.deepEqual(await buttons(), [false, true, true, true], 'nothing to convert, play or read');
  assert.equal(await app.js(`return !!document.querySelector('#detail-cover img');`), false);
  await app.click('#detail-close');

  await app.js(`openDetail(${entryJs(dirs[2])});`);
  assert.equal(await app.text('#detail-sub'), '第三话的标题');
  const bangumi = Object.fromEntries(await detailRows());
  assert.equal(bangumi['番剧'], '某番剧 · 第3话');
  assert.equal(bangumi['UP 主'], '无 UID (UID ?)');
  assert.equal(bangumi['弹幕'], '7 条');
  assert.equal(await app.js(`return $('detail-danmaku').disabled;`), false);
  await app.click('#detail-reveal');
  await app.js(`while ((await lorvex.__test.calls()).revealed.length === 0) await new Promise((r) => setTimeout(r, 50));`);
  assert.deepEqual((await app.calls()).revealed, [dirs[2]]);
  await app.click('#detail-close');
});

uiTest(host, 'the danmaku browser filters, orders, and seeks the player playing its entry', async () => {
  const stream = makeStreams({ seconds: 12 });
  const { dirs } = await library([
    { title: '有弹幕', durationMs: 12000, media: stream, danmaku: XML_COMMENTS.length, danmakuXml: danmakuXml(XML_COMMENTS) },
    { title: '另一条', durationMs: 12000, media: stream, danmaku: 3 },
  ]);
  // From the detail dialog: the browser opens above it.
  await app.js(`openDetail(${entryJs(dirs[0])});`);
  await app.click('#detail-danmaku');
  await app.waitFor(`$('dm-count').textContent === '5/5 条'`, 'the comments');
  assert.equal(await app.text('#dm-title'), '有弹幕');
  const rows = () => app.js(`return Array.from(document.querySelectorAll('#dm-list .dm-row'), (r) => ({
    time: r.querySelector('.dm-time').textContent, mode: r.querySelector('.dm-mode').textContent,
    text: r.querySelector('.dm-text').textContent, color: r.style.color, tags: r.querySelector('.dm-text').children.length }));`);
  const byTime = await rows();
  assert.deepEqual(byTime.map((r) => [r.time, r.mode, r.text]), [
    ['0:01', '底部', '一秒 底部 红色'],
    ['0:02', '逆向', '<i>两秒 逆向</i>'],
    ['0:03', '顶部', '三秒 顶部 abc 绿色'],
    ['0:04', '', '四秒 未知模式'],
    ['0:05', '滚动', '五秒 ABC'],
  ]);
  // Colours other than 0 and white are the comment's own (made readable on the background).
  assert.deepEqual(byTime.map((r) => !!r.color), [true, false, true, true, false]);
  const hueNear = (css, want) => { const d = Math.abs(hueOf(css) - want); return Math.min(d, 360 - d) < 12; };
  assert.ok(hueNear(byTime[0].color, 0) && hueNear(byTime[2].color, 120) && hueNear(byTime[3].color, 240), JSON.stringify(byTime));
  assert.equal(byTime[1].tags, 0, 'markup stays text');
  await app.click('#dm-sort');
  assert.deepEqual((await rows()).map((r) => r.time), ['0:05', '0:01', '0:03', '0:02', '0:04'], 'the file\'s order');

  await app.click('#dm-search');
  await app.driver.actions().sendKeys('  abc ').perform();
  assert.deepEqual((await rows()).map((r) => r.text), ['五秒 ABC', '三秒 顶部 abc 绿色']);
  assert.equal(await app.text('#dm-count'), '2/5 条');
  await app.driver.actions().sendKeys('没有这个').perform();
  assert.equal(await app.text('#dm-list'), '没有匹配的弹幕');
  assert.equal(await app.text('#dm-count'), '0/5 条');

  // Not playing in the window: no seek.
  await app.js(`$('dm-search').value = ''; renderDanmaku();`);
  await app.click('#dm-list .dm-row');
  await app.waitToast('该条目未在应用内播放，无法跳转');
  // Escape closes the browser alone; the detail dialog stays, then goes too.
  await app.driver.actions().sendKeys('\uE00C').perform();
  assert.deepEqual(await app.js(`return [$('danmaku-modal').hidden, $('detail-modal').hidden];`), [true, false]);
  await app.driver.actions().sendKeys('\uE00C').perform();
  assert.equal(await app.js(`return $('detail-modal').hidden;`), true);

  // Playing: a click seeks the player; the order choice lasts from one opening to the next.
  await app.js(`playEntry(${entryJs(dirs[0])});`);
  await app.waitFor('player.ready', 'the player ready');
  await app.click('#pl-danmaku-list');
  await app.waitFor(`$('dm-count').textContent === '5/5 条'`, 'the comments again');
  assert.equal(await app.js(`return $('dm-sort').checked;`), false);
  assert.equal(await app.js(`return $('dm-search').value;`), '');
  await app.click('#dm-sort');
  await app.click('#dm-list .dm-row:last-child');
  await app.waitToast('已跳转到 0:05');
  assert.equal(await app.js(`return document.getElementById('pl-video').currentTime >= 5;`), true);
  const shot = await app.screenshot('danmaku browser');
  console.log('screenshot:', shot);
  await app.click('#dm-close');

  // Another entry playing: no seek from this entry's browser.
  await app.js(`openDanmaku(${entryJs(dirs[0])}); playEntry(${entryJs(dirs[1])});`);
  await app.waitFor('player.ready && player.entry.title === "另一条"', 'the other entry');
  await app.waitFor(`document.querySelectorAll('#dm-list .dm-row').length === 5`, 'the rows');
  await app.click('#dm-list .dm-row');
  await app.waitToast('该条目未在应用内播放，无法跳转');
  await app.click('#dm-close');
  // An entry with a count but no readable file.
  await app.js(`openDanmaku(${entryJs(dirs[1])});`);
  await app.waitFor(`$('dm-list').textContent === '该条目没有可读的弹幕文件'`, 'the empty list');
  assert.equal(await app.text('#dm-count'), '0/0 条');
  await app.click('#dm-close');
  await app.js('closePlayer();');
});

// danmaku.xml is read on the native side: the page gets its comments as items, in the
// file's order, with the texts an XML parser gives and the numbers the page's reading of
// `p` gave.
uiTest(host, 'a danmaku.xml reaches the browser as comments in the file\'s order, its texts as XML gives them', async () => {
  const xml = '<?xml version="1.0" encoding="UTF-8"?>\r\n<i>\r\n  <chatserver>chat.example</chatserver>\r\n' +
    '  <d p="7.5,5,25,16711680,1700000000,0,abc,1">&lt;b&gt;不是粗体&lt;/b&gt; &amp; &#x4E2D;&#25991;</d>\r\n' +
    '  <d p="x,1,25,255">没有时间</d>\r\n' +
    "  <d p='2,4,25,65280'><![CDATA[<i>原样</i>]]>和<s>嵌套</s></d>\r\n" +
    '  <d p="1.0004,0,25,0">第一行\r\n第二行</d>\r\n' +
    '  <d p="3,1,25,"/>\r\n</i>\r\n';
  const { dirs } = await library([{ title: 'xml 弹幕', danmaku: 4, empty: true, danmakuXml: xml }]);
  const payload = await app.invoke('read_danmaku', { entryRoot: dirs[0] });
  assert.deepEqual([payload.kind, payload.xml], ['xml', null]);
  assert.deepEqual(payload.items, [
    { timeMs: 7500, mode: 5, color: 16711680, text: '<b>不是粗体</b> & 中文' },
    { timeMs: 2000, mode: 4, color: 65280, text: '<i>原样</i>和嵌套' },
    { timeMs: 1000, mode: 1, color: 16777215, text: '第一行\n第二行' },
    { timeMs: 3000, mode: 1, color: 16777215, text: '' },
  ]);
  await app.js(`openDanmaku(${entryJs(dirs[0])});`);
  await app.waitFor(`$('dm-count').textContent === '4/4 条'`, 'the comments');
  if (await app.js(`return $('dm-sort').checked;`)) await app.click('#dm-sort');
  const rows = () => app.js(`return Array.from(document.querySelectorAll('#dm-list .dm-row'), (r) =>
    [r.querySelector('.dm-time').textContent, r.querySelector('.dm-mode').textContent, r.querySelector('.dm-text').textContent]);`);
  await app.waitFor(`document.querySelectorAll('#dm-list .dm-row').length === 4`, 'the rows');
  assert.deepEqual(await rows(), [['0:07', '顶部', '<b>不是粗体</b> & 中文'], ['0:02', '底部', '<i>原样</i>和嵌套'],
    ['0:01', '滚动', '第一行\n第二行'], ['0:03', '滚动', '']]);
  await app.click('#dm-sort');
  await app.waitFor(`document.querySelector('#dm-list .dm-time').textContent === '0:01'`, 'the time order');
  assert.deepEqual((await rows()).map((r) => r[0]), ['0:01', '0:02', '0:03', '0:07']);
  await app.click('#dm-close');
});

// The first opening of a run, closed while it reads: the answer then meets a list that
// has never been laid out, whose rows would all count as in view.
uiTest(host, 'a browser closed during its first read draws nothing and keeps no search copies; shown again it draws', async () => {
  const N = 150_000;
  const { dirs } = await library([{ title: '十五万弹幕', danmaku: N, empty: true,
    danmakuPb: danmakuPbOf(N, (i) => ({ timeMs: 20 * i, mode: 1, text: '弹幕 ' + i })) }]);
  app = await host.restart(host.args);
  await app.waitFor(`state.entries.some((e) => e.root === ${JSON.stringify(dirs[0])})`, 'the library');
  await app.js(`openDanmaku(${entryJs(dirs[0])}); hideModal('danmaku-modal');`);
  await app.waitFor(`$('dm-count').textContent === '${N}/${N} 条'`, 'the answer');
  // Idle slices would have lower-cased the texts by now.
  await app.js('await new Promise((r) => setTimeout(r, 500));');
  assert.deepEqual(await app.js(`return [document.querySelectorAll('#dm-list .dm-row').length, dm.lower.length];`), [0, 0]);

  const shownRows = async (what) => {
    await app.waitFor(`document.querySelector('#dm-list .dm-row')`, what);
    await app.js('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    const rows = await dmRows();
    assert.ok(rows.length > 5 && rows.length < 200, `${what}: ${rows.length} rows`);
    assert.deepEqual(rows.slice(0, 2).map((r) => r.text), ['弹幕 0', '弹幕 1'], what);
    assert.ok(rows.every((r) => r.height > 10), `${what}: rows measured`);
    assert.equal(await app.js(`const l = $('dm-list').getBoundingClientRect(), r = document.querySelector('#dm-list .dm-row').getBoundingClientRect();
      return r.top >= l.top && r.bottom <= l.bottom;`), true, `${what}: the first row in view`);
  };
  await app.js(`showModal('danmaku-modal');`);
  await shownRows('shown again');
  // Closed and shown again in the next task, before its size could be seen to change.
  await app.js(`hideModal('danmaku-modal'); await new Promise((r) => setTimeout(r, 0)); showModal('danmaku-modal');`);
  await shownRows('closed and shown at once');
  await app.click('#dm-close');
  assert.deepEqual(await app.js(`return [document.querySelectorAll('#dm-list .dm-row').length, dm.lower.length];`), [0, 0]);
  await app.js(`openDanmaku(${entryJs(dirs[0])});`);
  await app.waitFor(`$('dm-count').textContent === '${N}/${N} 条'`, 'the answer opened again');
  await shownRows('opened again');
  await app.click('#dm-close');
});

// WCAG's relative luminance and contrast of two "rgb(r, g, b)" colours, and a hue in degrees.
const rgbOf = (css) => css.match(/[\d.]+/g).slice(0, 3).map(Number);
function contrastOf(a, b) {
  const lum = (c) => {
    const [r, g, bl] = rgbOf(c).map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}
function hueOf(css) {
  const [r, g, b] = rgbOf(css).map((v) => v / 255);
  const max = Math.max(r, g, b);
  const d = max - Math.min(r, g, b);
  if (d === 0) return null;
  const h = max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return (h * 60 + 360) % 360;
}

uiTest(host, 'comment colours stay their hue and readable on the dark and the light theme', async () => {
  // [colour, its hue]
  const COLOURS = [[0x0000ff, 240], [0xffff00, 60], [0xff0000, 0], [0x00ff00, 120], [0x00ffff, 180], [0x808080, null], [0x010101, null], [0xfe6f9c, null]];
  const { dirs } = await library([{ title: '彩色弹幕', danmaku: COLOURS.length, empty: true,
    danmakuPb: danmakuPb(COLOURS.map(([color], i) => ({ timeMs: 1000 * i, color, text: '彩色 ' + color.toString(16) }))) }]);
  for (const theme of ['dark', 'light']) {
    await app.js(`document.body.classList.toggle('light', ${theme === 'light'}); openDanmaku(${entryJs(dirs[0])});`);
    await app.waitFor(`document.querySelectorAll('#dm-list .dm-row').length === ${COLOURS.length}`, 'the rows');
    const got = await app.js(`const bg = getComputedStyle($('dm-list')).backgroundColor;
      return Array.from(document.querySelectorAll('#dm-list .dm-row'), (r) => [getComputedStyle(r.querySelector('.dm-text')).color, bg]);`);
    COLOURS.forEach(([color, hue], i) => {
      const [shown, bg] = got[i];
      const what = `#${color.toString(16).padStart(6, '0')} on ${theme} (${shown} on ${bg})`;
      assert.ok(contrastOf(shown, bg) >= 4.5, `${what}: contrast ${contrastOf(shown, bg).toFixed(2)}`);
      const h = hueOf(shown);
      if (hue !== null) assert.ok(h !== null && Math.min(Math.abs(h - hue), 360 - Math.abs(h - hue)) < 12, `${what}: hue ${h}`);
      if (color === 0xfe6f9c && theme === 'dark') assert.equal(shown, 'rgb(254, 111, 156)', `${what}: a colour that reads stays as it is`);
    });
    await app.screenshot(`danmaku colours (${theme})`);
    await app.click('#dm-close');
  }
  await app.js(`document.body.classList.remove('light');`);
});

const dmRows = () => app.js(`return Array.from(document.querySelectorAll('#dm-list .dm-row'), (r) => ({
  time: r.querySelector('.dm-time').textContent, text: r.querySelector('.dm-text').textContent, height: r.getBoundingClientRect().height }));`);
const dmType = (text) => app.js(`$('dm-search').value = args[0]; $('dm-search').dispatchEvent(new Event('input'));`, text);

uiTest(host, 'a million comments: the browser draws the rows near its view, filters them and reaches the last', async () => {
  const N = 1_000_000;
  const { dirs } = await library([{ title: '百万弹幕', danmaku: N, empty: true,
    danmakuPb: danmakuPbOf(N, (i) => ({ timeMs: 10 * i, mode: 1, text: '弹幕 ' + i })) }]);
  await app.js(`openDanmaku(${entryJs(dirs[0])});`);
  await app.waitFor(`$('dm-count').textContent === '1000000/1000000 条'`, 'the comments');
  const drawn = async () => (await dmRows()).length;
  const first = await dmRows();
  assert.deepEqual(first.slice(0, 2).map((r) => [r.time, r.text]), [['0:00', '弹幕 0'], ['0:00', '弹幕 1']]);
  assert.ok(first.length < 200, `rows drawn: ${first.length}`);
  // Down to the end of the list: the last comment, with as few rows drawn.
  await app.js(`const l = $('dm-list'); l.scrollTop = l.scrollHeight;`);
  await app.waitFor(`Array.from(document.querySelectorAll('#dm-list .dm-text')).some((t) => t.textContent === '弹幕 999999')`, 'the last comment');
  assert.ok(await drawn() < 200, `rows drawn: ${await drawn()}`);
  assert.equal(await app.js(`const l = $('dm-list'), rows = l.querySelectorAll('.dm-row');
    return Math.round(l.getBoundingClientRect().bottom - rows[rows.length - 1].getBoundingClientRect().bottom);`), 1,
    'the last row ends at the bottom of the list (inside its border)');
  await dmType(' 弹幕 99999 ');
  await app.waitFor(`$('dm-count').textContent === '11/1000000 条'`, 'the matches');
  assert.deepEqual((await dmRows()).map((r) => r.text),
    ['弹幕 99999', ...Array.from({ length: 10 }, (_, i) => '弹幕 99999' + i)]);
  await dmType('');
  await app.waitFor(`$('dm-count').textContent === '1000000/1000000 条'`, 'all again');
  await app.click('#dm-sort');
  await app.waitFor(`document.querySelector('#dm-list .dm-text').textContent === '弹幕 0'`, 'the file\'s order');
  await app.click('#dm-sort');
  await app.click('#dm-list .dm-row');
  await app.waitToast('该条目未在应用内播放，无法跳转');
  await app.click('#dm-close');
});

uiTest(host, 'an enormous comment is cut for display and found by its end; line breaks stay', async () => {
  const huge = 'A'.repeat(5_000_000 - 3) + 'END';
  const { dirs } = await library([{ title: '长弹幕', danmaku: 3, empty: true, danmakuPb: danmakuPb([
    { timeMs: 3000, text: huge }, { timeMs: 1000, text: '短' }, { timeMs: 2000, text: '第一行\n第二行' }]) }]);
  await app.js(`openDanmaku(${entryJs(dirs[0])});`);
  await app.waitFor(`$('dm-count').textContent === '3/3 条'`, 'the comments');
  const [short, twoLines, big] = await dmRows();
  assert.ok(big.text.length > 1000 && big.text.length < 10_000, `shown: ${big.text.length} characters`);
  assert.ok(big.text.startsWith('AAAA') && big.text.endsWith('…'), 'its start, marked as cut');
  assert.ok(big.height < 20_000, `row height ${big.height}`);
  assert.equal(twoLines.text, '第一行\n第二行');
  assert.ok(twoLines.height > short.height * 1.5, `two lines (${twoLines.height}) against one (${short.height})`);
  await dmType('end');
  await app.waitFor(`$('dm-count').textContent === '1/3 条'`, 'the match');
  assert.equal((await dmRows()).length, 1);
  await app.click('#dm-close');
});

uiTest(host, 'a failed read shows the page\'s prefix before the whole text, and no text of the engine', async () => {
  const many = Array.from({ length: 60_000 }, (_, i) => ({ timeMs: i, text: '弹幕弹幕弹幕 ' + i }));
  const { dirs } = await library([{ title: '读取失败', danmaku: many.length, empty: true, danmakuPb: danmakuPb(many) }]);
  // The window's answers to read_danmaku for this test: a failure text of the command, or
  // the real answer (over 1 MiB: in pieces) whose pieces cannot be fetched.
  const withFailure = (body) => app.js(`
    const handler = window.webkit.messageHandlers.lorvex;
    const real = handler.postMessage;
    const realFetch = window.fetch;
    const failure = args[0];
    handler.postMessage = function (text) {
      const m = JSON.parse(text);
      if (failure !== null && m.op === 'invoke' && m.name === 'read_danmaku') return Promise.resolve(JSON.stringify({ ok: false, error: failure }));
      return real.call(this, text);
    };
    window.fetch = (url, options) => (String(url).includes('/__reply/')
      ? Promise.resolve(new Response('', { status: 404 })) : realFetch(url, options));
    try {
      openDanmaku(${entryJs(dirs[0])});
      while (!$('dm-list').textContent.startsWith('读取失败')) await new Promise((r) => setTimeout(r, 50));
      return $('dm-list').textContent;
    } finally {
      handler.postMessage = real;
      window.fetch = realFetch;
    }`, body);
  // [what, the command's failure (null: the real answer), the list's text]
  const cases = [
    ['a prefix of the command', '弹幕任务失败：任务异常结束', '读取失败：弹幕任务失败：任务异常结束'],
    ['a plain text', '找不到弹幕文件', '读取失败：找不到弹幕文件'],
    ['a piece of a large answer lost', null, '读取失败：结果未能完整取回（HTTP 404），请重试'],
  ];
  for (const [what, failure, want] of cases) {
    assert.equal(await withFailure(failure), want, what);
    await app.click('#dm-close');
  }
  // And the same entry reads when nothing fails.
  await app.js(`openDanmaku(${entryJs(dirs[0])});`);
  await app.waitFor(`$('dm-count').textContent === '${many.length}/${many.length} 条'`, 'the comments');
  await app.click('#dm-close');
});

// A hostile cache: a danmaku.xml of a few hundred bytes whose nested entities expand to
// 10^8 characters is refused, with its reason, before the page parses it; a cover and a
// danmaku file linked from elsewhere are neither.
uiTest(host, 'danmaku with entities is refused and linked files are no cover or danmaku', async () => {
  let laughs = '<?xml version="1.0"?>\n<!DOCTYPE i [\n <!ENTITY a0 "hahahahaha">\n';
  for (let k = 1; k <= 7; k++) laughs += ` <!ENTITY a${k} "${`&a${k - 1};`.repeat(10)}">\n`;
  laughs += ']>\n<i><d p="1,1,25,16777215,1700000000,0,abcdef,1">&a7;</d></i>\n';
  const cache = makeCache([
    { title: '实体展开', danmaku: 1, empty: true, danmakuXml: laughs },
    { title: '链接', danmaku: 1, empty: true },
  ]);
  // Beside the opened folder, not in it.
  const elsewhere = path.join(path.dirname(cache.root), 'elsewhere.xml');
  fs.writeFileSync(elsewhere, danmakuXml([{ timeMs: 1000, text: '别处的弹幕' }]));
  fs.symlinkSync(elsewhere, path.join(cache.dirs[1], 'danmaku.xml'));
  fs.symlinkSync('/etc/passwd', path.join(cache.dirs[1], 'cover.jpg'));
  await app.js('closePlayer();');
  await openFolders(app, [cache.root]);

  await app.js(`openDanmaku(${entryJs(cache.dirs[0])});`);
  await app.waitFor(`$('dm-list').textContent.startsWith('读取失败：')`, 'the refusal');
  assert.equal(await app.text('#dm-list'),
    '读取失败：弹幕文件已拒绝：danmaku.xml 含文档类型或实体声明，展开后可能耗尽内存（客户端从不写入这类声明）');
  await app.click('#dm-close');

  await app.js(`openDanmaku(${entryJs(cache.dirs[1])});`);
  await app.waitFor(`$('dm-list').textContent === '该条目没有可读的弹幕文件'`, 'no danmaku');
  await app.click('#dm-close');
  assert.equal(await app.js(`return ${entryJs(cache.dirs[1])}.hasCover;`), false);
  assert.equal(await app.js(`return await lx.invoke('read_cover', { entryRoot: ${JSON.stringify(cache.dirs[1])} });`), null);
});

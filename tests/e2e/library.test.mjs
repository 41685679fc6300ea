// The library view in the real window: rows and badges, groups, the uploader index,
// search, every sort key, selection, the play mode and external play, covers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { Origin } from 'selenium-webdriver';
import { Host, uiTest } from './harness.mjs';
import { makeCache, makeMasters, standIns, writeEntry, writtenText } from './fixtures.mjs';

const titles = (app) => app.js(`return Array.from(document.querySelectorAll('#list .row.entry'), (r) => r.querySelector('.title-line').textContent);`);
const waitTitles = async (app, want) => {
  try {
    await app.waitFor(
      `JSON.stringify(Array.from(document.querySelectorAll('#list .row.entry .title-line'), (e) => e.textContent)) === ${JSON.stringify(JSON.stringify(want))}`,
      `rows ${JSON.stringify(want)}`);
  } catch (e) {
    e.message += `; the rows are ${JSON.stringify(await titles(app))}`;
    throw e;
  }
};
const type = (app, text) => app.js(`const s = $('search'); s.value = args[0]; s.dispatchEvent(new Event('input'));`, text);
const clickGroup = (app, g) => app.click(`#sidebar .group-item[data-group="${g}"]`);

describe('pinyin initials', () => {
  const host = new Host();
  let app;
  before(async () => { app = await host.start(); });
  after(() => host.close());

  // Common characters by their reading's initial, those at each letter's start included.
  const TABLE = {
    A: '阿啊爱安奥按昂', B: '八把爸白百班半包北本比边不部别冰波', C: '擦才菜参草层茶成吃出春从村错此超',
    D: '搭大打带当到的等地第点电东都对多', E: '额饿恶儿而二耳恩鹅', F: '发法反饭方放飞非分风服父夫',
    G: '旮嘎该干刚高个给根更工公狗古关光国过哥', H: '哈还孩海汉好号和黑很红后湖花话黄回火',
    J: '鸡机几己家加见江将交叫姐今进经九就觉军击基', K: '咔卡开看康考可克客空口哭苦快况',
    L: '垃拉来蓝老了雷冷里理力连两林六龙路绿论', M: '妈马吗买满忙毛么没美门梦米面明名母木',
    N: '拿那哪奶南难脑呢内能你年鸟您牛农女', O: '哦噢欧偶', P: '怕爬拍排盘旁跑朋皮片漂平苹破普',
    Q: '七期其起气千前强桥切亲青情请秋去全', R: '然让热人认日容肉如入软瑞',
    S: '撒仨三色森杀山上少谁身生十是手书水说四送岁孙', T: '他她它太谈汤唐套特疼天田条听同头图土团推',
    W: '挖哇外完玩晚万王网为位文问我无五物', X: '夕西息系下夏先现想向小笑些写新心信星学雪',
    Y: '丫压呀牙眼羊阳样要也夜一以因音应用有又鱼雨元月云', Z: '匝杂在再咱早怎张找这真正知中种周主住追准子自走最左作坐',
  };

  uiTest(host, 'names are filed under the letter of their first character', async () => {
    const cases = [['alice', 'A'], ['Zed', 'Z'], ['9号', '#'], ['', '#'], ['   ', '#'], ['  bob', 'B'], ['あいう', '◇'], ['🎬', '◇'], ['Ω', '◇']];
    for (const [letter, chars] of Object.entries(TABLE)) for (const ch of chars) cases.push([ch + '某', letter]);
    const got = await app.js('return args[0].map(([name]) => pinyinInitial(name));', cases);
    const wrong = cases.filter(([, want], i) => got[i] !== want).map(([name, want], i) => `${name}: ${want}`);
    assert.deepEqual(wrong, []);
  });
});

describe('library', () => {
  const masters = makeMasters();
  const stamp = (n) => 1_700_000_000_000 + n * 86_400_000;
  // Values chosen so that every sort key orders the entries differently.
  const cache = makeCache([
    { title: 'P10 合集', owner: 'Bob', created: stamp(1), durationMs: 30_000, quality: 64, danmaku: 5, width: 1280, height: 720 },
    { title: 'P2 合集', owner: '张三', created: stamp(3), durationMs: 10_000, quality: 80, danmaku: 50 },
    { title: '阿凡达', part: '第一部', owner: 'Alice', created: stamp(2), durationMs: 20_000, quality: 116, danmaku: 0, cover: true },
    { season: '晴空物语 第二季', epIndex: '3', epTitle: '雨后', title: '晴空物语', owner: 'Alice', created: stamp(4), durationMs: 40_000, quality: 32, epId: 84340 },
    { title: '只有音频', streams: 'audio', created: stamp(5), quality: 16 },
  ]);
  // Streams under no entry folder.
  const stray = path.join(cache.root, 'stray', '80');
  fs.mkdirSync(stray, { recursive: true });
  fs.copyFileSync(masters.video, path.join(stray, 'video.m4s'));
  // Extra bytes make the sizes differ: the audio-only entry is the smallest.
  fs.appendFileSync(path.join(cache.dirs[1], '80', 'video.m4s'), Buffer.alloc(300_000));

  const mpvLog = path.join(path.dirname(cache.root), 'mpv.log');
  const bin = standIns({ mpv: `printf '%s\\n' "$@" >> '${mpvLog}'; exit 0` });
  const host = new Host({ env: { PATH: bin + ':' + process.env.PATH } });
  let app;
  before(async () => { app = await host.start(['--open', cache.root]); });
  after(() => host.close());

  uiTest(host, 'rows show their badges, newest first', async () => {
    await waitTitles(app, ['只有音频', '晴空物语 · 雨后', 'P2 合集', '阿凡达 · 第一部', 'P10 合集']);
    const first = await app.js(`const r = document.querySelectorAll('#list .row.entry')[4];
      return Array.from(r.querySelectorAll('.badge'), (b) => b.textContent);`);
    assert.equal(first.length, 8);
    assert.deepEqual([first[0], first[1], first[2], first[4], first[5], first[6]], ['720P', 'P1', '0:30', 'Bob', '💬5', '1280×720']);
    assert.match(first[3], /^\d+\.\dKB$/);
    assert.equal(first[7], (await app.js(`return fmtDate(args[0]);`, stamp(1))));
    const audio = await app.js(`const r = document.querySelectorAll('#list .row.entry')[0];
      return { badges: Array.from(r.querySelectorAll('.badge.b-err, .badge.b-warn'), (b) => b.textContent), play: r.querySelector('.play-btn').disabled };`);
    assert.deepEqual(audio, { badges: ['无视频流'], play: true });
  });

  uiTest(host, 'groups count and filter; the problem group lists the unrecognized folders last', async () => {
    const counts = await app.js(`return Object.fromEntries(Array.from(document.querySelectorAll('[data-count]'), (c) => [c.dataset.count, c.textContent]));`);
    assert.deepEqual(counts, { all: '5', bangumi: '1', video: '4', problem: '2' });
    await clickGroup(app, 'bangumi');
    await waitTitles(app, ['晴空物语 · 雨后']);
    await clickGroup(app, 'video');
    await waitTitles(app, ['只有音频', 'P2 合集', '阿凡达 · 第一部', 'P10 合集']);
    await clickGroup(app, 'problem');
    await waitTitles(app, ['只有音频']);
    const stray = await app.js(`const rows = document.querySelectorAll('#list .row');
      return [rows.length, rows[1].classList.contains('unrecognized'), rows[1].querySelector('.path-cut').title];`);
    assert.deepEqual(stray, [2, true, path.join(cache.root, 'stray', '80')]);
    await type(app, 'no such text');
    await app.waitFor(`$('list').textContent.includes('没有无法识别的条目 🎉')`);
    await clickGroup(app, 'all');
    await app.waitFor(`$('list').textContent.includes('没有匹配的条目') && $('list').textContent.includes('试试切换分组或修改搜索词。')`);
    await type(app, '');
    await app.waitFor(`document.querySelectorAll('#list .row.entry').length === 5`);
  });

  uiTest(host, 'the uploader index files names by letter; an uploader with a search shows only its matches', async () => {
    const index = await app.js(`return { total: $('up-total').textContent,
      items: Array.from(document.querySelectorAll('#up-list > div'), (d) => d.classList.contains('up-anchor') ? d.textContent : d.querySelector('.up-name').textContent + '=' + d.querySelector('.count').textContent) };`);
    assert.deepEqual(index, { total: '(3)', items: ['A', 'Alice=2', 'B', 'Bob=1', 'Z', '张三=1'] });
    await app.js(`Array.from(document.querySelectorAll('#up-list .up-item')).find((d) => d.title === 'Alice').click();`);
    await waitTitles(app, ['晴空物语 · 雨后', '阿凡达 · 第一部']);
    assert.equal(await app.js(`return document.querySelector('#up-list .up-item.active').title;`), 'Alice');
    assert.equal(await app.js(`return document.querySelectorAll('#sidebar .group-item.active').length;`), 0);
    await type(app, '雨后');
    await waitTitles(app, ['晴空物语 · 雨后']);
    await type(app, '');
    // The shown uploader's item again: back to everything.
    await app.js(`document.querySelector('#up-list .up-item.active').click();`);
    await app.waitFor(`document.querySelectorAll('#list .row.entry').length === 5 && state.group === 'all'`);
  });

  uiTest(host, 'search matches title, part, series, episode and ids, trimmed and in any case', async () => {
    for (const [text, want] of [['  第一部 ', ['阿凡达 · 第一部']], ['晴空物语 第二', ['晴空物语 · 雨后']], ['p10', ['P10 合集']]]) {
      await type(app, text);
      await waitTitles(app, want);
    }
    await type(app, '');
  });

  uiTest(host, 'a search keeps its results and their order through a new order, a new scan and a removal', async () => {
    const sortBy = (key) => app.js(`$('sort-key').value = args[0]; $('sort-key').dispatchEvent(new Event('change'));`, key);
    await type(app, 'p');
    await waitTitles(app, ['P2 合集', 'P10 合集']);
    await sortBy('title');
    await waitTitles(app, ['P10 合集', 'P2 合集']);
    // A new entry on disk, found by a rescan.
    const added = writeEntry(cache.root, { title: 'P5 合集', owner: 'Bob', created: stamp(6), empty: true });
    try {
      await app.click('#btn-rescan');
      await app.waitToast('已重新扫描');
      await waitTitles(app, ['P10 合集', 'P5 合集', 'P2 合集']);
      await app.click('#sort-dir');
      await waitTitles(app, ['P2 合集', 'P5 合集', 'P10 合集']);
      // Removed from the list (not from disk).
      await app.js(`openContextMenu([args[0]], 100, 100);
        document.querySelector('#ctx-menu .ctx-item[data-act="delete"]').click();`, added);
      await waitTitles(app, ['P2 合集', 'P10 合集']);
      await type(app, '合集');
      await waitTitles(app, ['P2 合集', 'P10 合集']);
    } finally {
      fs.rmSync(path.dirname(added), { recursive: true, force: true });
      await app.click('#sort-dir');
      await sortBy('time');
      await type(app, '');
      await app.click('#btn-rescan');
      await app.waitFor(`document.querySelectorAll('#list .row.entry').length === 5`, 'the five entries');
    }
  });

  uiTest(host, 'every sort key orders both ways, P2 before P10, and is stored', async () => {
    const want = {
      time: ['只有音频', '晴空物语 · 雨后', 'P2 合集', '阿凡达 · 第一部', 'P10 合集'],
      // The Chinese collation puts Han characters before Latin letters.
      title: ['P10 合集', 'P2 合集', '只有音频', '晴空物语 · 雨后', '阿凡达 · 第一部'],
      size: ['P2 合集', '晴空物语 · 雨后', '阿凡达 · 第一部', 'P10 合集', '只有音频'],
      duration: ['晴空物语 · 雨后', 'P10 合集', '阿凡达 · 第一部', 'P2 合集', '只有音频'],
      quality: ['阿凡达 · 第一部', 'P2 合集', 'P10 合集', '晴空物语 · 雨后', '只有音频'],
      danmaku: ['P2 合集', 'P10 合集', '只有音频', '晴空物语 · 雨后', '阿凡达 · 第一部'],
      up: ['P10 合集', '晴空物语 · 雨后', '阿凡达 · 第一部', 'P2 合集', '只有音频'],
    };
    const labels = await app.js(`return Array.from($('sort-key').options, (o) => o.value + '=' + o.textContent);`);
    assert.deepEqual(labels, ['time=缓存时间', 'title=标题', 'size=大小', 'duration=时长', 'quality=清晰度', 'danmaku=弹幕数', 'up=UP主']);
    for (const [key, desc] of Object.entries(want)) {
      await app.js(`$('sort-key').value = args[0]; $('sort-key').dispatchEvent(new Event('change'));`, key);
      if (await app.js(`return state.sortAsc;`)) await app.click('#sort-dir');
      await waitTitles(app, desc);
      await app.click('#sort-dir');
      assert.equal(await app.text('#sort-dir'), '↑');
      // Ascending reverses the whole order, ties (by time) included.
      await waitTitles(app, desc.slice().reverse());
      await app.click('#sort-dir');
      assert.equal(await app.text('#sort-dir'), '↓');
    }
    await app.js(`$('sort-key').value = 'title'; $('sort-key').dispatchEvent(new Event('change'));`);
    await app.click('#sort-dir');
    await waitTitles(app, want.title.slice().reverse());
    // The copy follows the file once the save is made (over the settings loaded first).
    await app.waitFor(`state.settings.sortKey === 'title' && state.settings.sortAsc === true`, 'the sort saved');
    const saved = host.readSettings();
    assert.deepEqual([saved.sortKey, saved.sortAsc], ['title', true]);
    app = await host.restart();
    await waitTitles(app, want.title.slice().reverse());
    assert.deepEqual(await app.js(`return [$('sort-key').value, $('sort-dir').textContent];`), ['title', '↑']);
  });

  uiTest(host, 'select all, invert and none act on the visible entries', async () => {
    const selected = () => app.js(`return [Array.from(state.selected).map((r) => state.entries.find((e) => e.root === r).title),
      $('sel-info').textContent, $('convert-selected').disabled, $('play-selected').disabled];`);
    assert.deepEqual(await selected(), [[], '未选择', true, true]);
    await type(app, '合集');
    await waitTitles(app, ['P2 合集', 'P10 合集']);
    await app.click('#sel-all');
    assert.deepEqual(await selected(), [['P2 合集', 'P10 合集'], '已选 2 项', false, false]);
    // A hidden selected entry stays selected through an invert.
    await type(app, '');
    await app.waitFor(`document.querySelectorAll('#list .row.entry').length === 5`);
    await app.js(`document.querySelector('#list .row.entry:not(.selected) input.sel').click();`);
    const tickedNow = (await selected())[0];
    assert.equal(tickedNow.length, 3);
    await type(app, 'P');
    await waitTitles(app, ['P2 合集', 'P10 合集']);
    await app.click('#sel-invert');
    const afterInvert = (await selected())[0];
    assert.deepEqual(afterInvert.sort(), tickedNow.filter((t) => !t.startsWith('P')).sort());
    assert.equal(await app.js(`return document.querySelectorAll('#list .row.entry.selected').length;`), 0);
    await app.click('#sel-all');
    await app.click('#sel-none');
    assert.deepEqual(await selected(), [[], '未选择', true, true]);
    await type(app, '');
  });

  uiTest(host, 'the play mode is chosen from its menu and survives a restart', async () => {
    await app.click('#play-mode-btn');
    assert.equal(await app.visible('#play-mode-menu'), true);
    assert.deepEqual(await app.js(`return Array.from(document.querySelectorAll('#play-mode-menu .item'), (i) => i.textContent);`), ['应用内播放 ✓', '外部播放器播放']);
    await app.click('#play-mode-menu .item[data-mode="external"]');
    await app.waitToast('已切换：外部播放器连播');
    assert.equal(await app.visible('#play-mode-menu'), false);
    assert.equal(await app.text('#play-selected'), '▶ 播放选中(外部)');
    app = await host.restart();
    await app.waitFor(`document.querySelectorAll('#list .row.entry').length === 5`);
    assert.equal(await app.text('#play-selected'), '▶ 播放选中(外部)');
    await app.click('#play-mode-btn');
    // Any click elsewhere closes the menu.
    await app.click('#sel-info');
    assert.equal(await app.visible('#play-mode-menu'), false);
  });

  uiTest(host, 'external play sends the convertible selection in scan order to mpv', async () => {
    // Tick the audio-only entry (not playable) and two others, in another order.
    await app.js(`const rows = document.querySelectorAll('#list .row.entry');
      for (const i of [1, 0, 2]) rows[i].querySelector('input.sel').click();`);
    await app.click('#play-selected');
    // The toast after "外部连播：预混流…", from the page's log of toasts since the click.
    const detail = await app.waitFor(`window.__toastLog.texts.slice(window.__toastLog.from).find((t) => !t.startsWith('外部连播：预混流'))`, 'the answer');
    const played = (await app.calls()).invoked.filter((c) => c.name === 'play_queue_external');
    const scanOrder = await app.js(`return state.entries.filter((e) => state.selected.has(e.root) && e.convertible).map((e) => e.root);`);
    assert.equal(scanOrder.length, 2);
    assert.deepEqual(played.map((c) => c.args), [{ entryRoots: scanOrder }]);
    assert.match(detail, /mpv/);
    await writtenText(mpvLog, (t) => /queue-\d+\.m3u/.test(t));
    // Nothing playable selected: an error, no command.
    await app.click('#sel-none');
    await app.js(`Array.from(document.querySelectorAll('#list .row.entry')).find((r) => r.textContent.includes('只有音频')).querySelector('input.sel').click();`);
    await app.click('#play-selected');
    await app.waitToast('选中的条目都不可播放');
    await app.click('#sel-none');
  });

  uiTest(host, 'failures of external play show the page\'s prefix before the command\'s whole text', async () => {
    // An mpv that is found but cannot start.
    const mpv = path.join(bin, 'mpv');
    const script = fs.readFileSync(mpv, 'utf8');
    fs.writeFileSync(mpv, '#!/no/such/interpreter\n');
    try {
      await app.click('#play-mode-btn');
      await app.click('#play-mode-menu .item[data-mode="external"]');
      await app.click('#sel-none');
      await app.click(`#list .row.entry[data-root=${JSON.stringify(cache.dirs[0])}] input.sel`);
      await app.click('#play-selected');
      assert.match(await app.waitToast('外部连播失败：'), /^外部连播失败：mpv 启动失败：./);
      await app.click('#sel-none');
    } finally {
      fs.writeFileSync(mpv, script);
    }
    // The player's fall-back for an entry gone from disk meanwhile.
    const [dir] = cache.dirs;
    await app.js(`playEntry(state.entries.find((e) => e.root === args[0]));`, dir);
    await app.waitFor(`player.ready`, 'the entry playing');
    fs.renameSync(dir, dir + '.away');
    try {
      await app.click('#pl-external');
      assert.equal(await app.waitToast('外部播放失败：'), '外部播放失败：无法识别的条目目录：' + dir);
    } finally {
      fs.renameSync(dir + '.away', dir);
    }
  });

  uiTest(host, 'the output folder button reveals the output folder of the settings', async () => {
    await app.click('#open-output');
    await app.waitFor(`lorvex.__test.calls().then((c) => c.invoked.some((i) => i.name === 'reveal_output_dir'))`);
    const call = (await app.calls()).invoked.find((i) => i.name === 'reveal_output_dir');
    assert.equal(call.args.settings.outputDir, path.join(host.videos, 'Lorvex'));
  });

  uiTest(host, 'the grid asks for each cover once, only where there is one', async () => {
    await app.click('#view-toggle');
    await app.waitFor(`document.querySelector('#list .card.entry .cover img')`, 'a cover');
    for (const text of ['阿', '', '合集', '']) {
      await type(app, text);
      await app.waitFor(`state.search === ${JSON.stringify(text)}`);
    }
    await app.click('#view-toggle');
    await app.click('#view-toggle');
    await app.waitFor(`document.querySelectorAll('#list .card.entry').length === 5`);
    const asked = (await app.calls()).invoked.filter((c) => c.name === 'read_cover').map((c) => c.args.entryRoot);
    assert.deepEqual(asked, [cache.dirs[2]]);
    const cards = await app.js(`return Array.from(document.querySelectorAll('#list .card.entry'), (c) => !!c.querySelector('.cover img'));`);
    assert.equal(cards.filter(Boolean).length, 1);
    await app.screenshot('library-grid');
    await app.click('#view-toggle');
  });

  uiTest(host, 'the letter bar shows when the uploaders overflow; a letter scrolls its names into view', async () => {
    const letters = 'ABCDEFGHJKLMNOPQRSTWXYZ';
    const many = makeCache(Array.from({ length: 69 }, (_, i) => ({ title: 'u' + i, owner: letters[i % 23] + 'name' + i, empty: true })));
    await app.js('return openRoot(args[0]);', [many.root]);
    await app.waitFor(`!$('up-index').hidden`, 'the letter bar');
    const bar = await app.js(`const b = $('up-index'), s = $('sidebar-scroll').getBoundingClientRect(), r = b.getBoundingClientRect();
      const h = b.querySelector('.letter').getBoundingClientRect().height;
      return { letters: Array.from(b.children, (l) => l.textContent).join(''), bottomGap: Math.round(s.bottom - r.bottom), h };`);
    assert.equal(bar.letters, letters);
    assert.equal(bar.bottomGap, 6);
    assert.ok(bar.h >= 12 && bar.h <= 20, 'letter height ' + bar.h);
    // The scroll area (whose bar the engine draws over its content) and its names end
    // before the letter bar.
    const apart = await app.js(`const left = $('up-index').getBoundingClientRect().left;
      return { scroller: left - $('sidebar-scroll').getBoundingClientRect().right,
        names: Math.min(...Array.from(document.querySelectorAll('#up-list .up-item'), (i) => left - i.getBoundingClientRect().right)) };`);
    assert.ok(apart.scroller >= 0 && apart.names >= 0, JSON.stringify(apart));
    await app.js(`Array.from($('up-index').children).find((l) => l.textContent === 'Y').click();`);
    const seen = await app.js(`const a = document.querySelector('#up-list .up-anchor[data-letter="Y"]').getBoundingClientRect();
      const s = $('sidebar-scroll').getBoundingClientRect();
      return a.top >= s.top && a.bottom <= s.bottom && $('sidebar-scroll').scrollTop > 0;`);
    assert.equal(seen, true);
    await app.js('return openRoot(args[0]);', [cache.root]);
    await app.waitFor(`$('up-index').hidden`);
  });

  // Where the letter bar and the list stand against the sidebar, as if it were not scrolled.
  const sidebarPlaces = () => app.js(`const s = $('sidebar-scroll'), side = s.getBoundingClientRect();
    const unscrolled = (e) => e.getBoundingClientRect().top - side.top + s.scrollTop;
    const lastGroup = Array.from(document.querySelectorAll('#sidebar .group-item')).at(-1);
    return { bar: Math.round($('up-index').getBoundingClientRect().top - side.top), list: Math.round(unscrolled($('up-list'))),
      groupsEnd: Math.round(unscrolled(lastGroup) + lastGroup.getBoundingClientRect().height), scrolled: s.scrollTop };`);
  const nextFrames = () => app.js('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');

  uiTest(host, 'a scrolled sidebar measured again keeps the letter bar below the groups', async () => {
    const letters = 'ABCDEFGHJKLMNOPQRSTWXYZ';
    const many = makeCache(Array.from({ length: 69 }, (_, i) => ({ title: 'u' + i, owner: letters[i % 23] + 'name' + i, empty: true })));
    await app.js('return openRoot(args[0]);', [many.root]);
    await app.waitFor(`!$('up-index').hidden`, 'the letter bar');
    const first = await sidebarPlaces();
    assert.equal(first.scrolled, 0);
    assert.ok(Math.abs(first.bar - (first.list - 18)) <= 1, `the bar at ${first.bar}, the list at ${first.list}`);
    assert.ok(first.bar >= first.groupsEnd, `the bar (${first.bar}) starts below the groups (${first.groupsEnd})`);
    // Scrolled, then measured again by a new scan and by a resize.
    await app.js(`$('sidebar-scroll').scrollTop = 300;`);
    await app.js('return openRoot(args[0]);', [many.root]);
    const rescanned = await sidebarPlaces();
    assert.equal(rescanned.scrolled, 300, 'the sidebar keeps its scroll position');
    assert.equal(rescanned.bar, first.bar, 'after a new scan');
    const rect = await app.driver.manage().window().getRect();
    try {
      await app.driver.manage().window().setRect({ width: rect.width - 40, height: rect.height - 40 });
      await app.waitFor(`innerHeight === ${rect.height - 40}`, 'the smaller window');
      await nextFrames();
      assert.equal((await sidebarPlaces()).bar, first.bar, 'after a resize');
    } finally {
      await app.driver.manage().window().setRect({ width: rect.width, height: rect.height });
      await app.waitFor(`innerHeight === ${rect.height}`, 'the window as it was');
    }
    await app.js('return openRoot(args[0]);', [cache.root]);
    await app.waitFor(`$('up-index').hidden`);
  });

  uiTest(host, 'six hundred uploaders: the list draws the names near its view, and letters, mark and total still work', async () => {
    const letters = 'ABCDEFGHJKLMNOPQRSTWXYZ';
    const names = Array.from({ length: 600 }, (_, i) => letters[i % 23] + 'name' + String(i).padStart(3, '0'));
    const many = makeCache(names.map((owner, i) => ({ title: 'v' + i, owner, empty: true })));
    await app.js('return openRoot(args[0]);', [many.root]);
    assert.equal(await app.text('#up-total'), '(600)');
    const drawn = () => app.js(`return document.querySelectorAll('#up-list > div').length;`);
    assert.ok(await drawn() < 200, `lines drawn: ${await drawn()}`);
    // A letter puts its heading at the top of the list, its names below it, from below the
    // view or above it; the last one as far as the list scrolls.
    const anchorPlace = (letter) => app.js(`const a = document.querySelector('#up-list .up-anchor[data-letter="' + args[0] + '"]');
      const s = $('sidebar-scroll');
      return a && { top: Math.round(a.getBoundingClientRect().top - s.getBoundingClientRect().top),
        atEnd: Math.abs(s.scrollTop - (s.scrollHeight - s.clientHeight)) <= 1 };`, letter);
    const jump = (letter) => app.js(`Array.from($('up-index').children).find((l) => l.textContent === args[0]).click();`, letter);
    for (const letter of ['M', 'D', 'T', 'A']) {
      await jump(letter);
      const at = await anchorPlace(letter);
      assert.ok(at && Math.abs(at.top) <= 1, `${letter} starts ${at && at.top} px below the top`);
    }
    await jump('Z');
    const z = await anchorPlace('Z');
    assert.ok(z && z.top >= -1 && (Math.abs(z.top) <= 1 || z.atEnd), `Z: ${JSON.stringify(z)}`);
    // The last name: shown and marked; still marked when drawn again after scrolling away.
    const last = names.filter((n) => n.startsWith('Z')).sort().at(-1);
    await app.js(`$('sidebar-scroll').scrollTop = $('sidebar-scroll').scrollHeight;`);
    await app.waitFor(`Array.from(document.querySelectorAll('#up-list .up-item')).some((d) => d.title === ${JSON.stringify(last)})`, 'the last name');
    await app.js(`Array.from(document.querySelectorAll('#up-list .up-item')).find((d) => d.title === ${JSON.stringify(last)}).click();`);
    await waitTitles(app, ['v' + names.indexOf(last)]);
    await app.js(`$('sidebar-scroll').scrollTop = 0;`);
    await app.waitFor(`!document.querySelector('#up-list .up-item.active')`, 'the marked name out of view');
    await app.js(`$('sidebar-scroll').scrollTop = $('sidebar-scroll').scrollHeight;`);
    await app.waitFor(`document.querySelector('#up-list .up-item.active')?.title === ${JSON.stringify(last)}`, 'the mark again');
    assert.ok(await drawn() < 200, `lines drawn: ${await drawn()}`);
    await app.js('return openRoot(args[0]);', [cache.root]);
    assert.equal(await app.text('#up-total'), '(3)');
  });
});

describe('clicks, scroll and covers', () => {
  // The desktop's double-click time, as GTK reads it from its settings file.
  const DOUBLE_MS = 700;
  const cache = makeCache(Array.from({ length: 300 }, (_, i) => ({ title: `条目${i}`, owner: 'Alice', empty: true })));
  const host = new Host();
  fs.mkdirSync(path.join(host.config, 'gtk-3.0'), { recursive: true });
  fs.writeFileSync(path.join(host.config, 'gtk-3.0', 'settings.ini'), `[Settings]\ngtk-double-click-time=${DOUBLE_MS}\n`);
  let app;
  // Plays are recorded, not started; the detail dialog's showing is timed.
  host.afterStart((a) => a.js(`window.__played = [];
    window.playEntry = (e) => { window.__played.push(e.root); };
    window.__clicks = [];
    document.addEventListener('click', () => window.__clicks.push(performance.now()), true);
    window.__dblclicks = 0;
    document.addEventListener('dblclick', () => window.__dblclicks++, true);
    window.__detailShown = [];
    new MutationObserver(() => { if (!$('detail-modal').hidden) window.__detailShown.push(performance.now()); })
      .observe($('detail-modal'), { attributes: true, attributeFilter: ['hidden'] });`));
  before(async () => { app = await host.start(['--open', cache.root]); });
  after(() => host.close());

  const rowCss = (i) => `#list .entry[data-root=${JSON.stringify(cache.dirs[i])}]`;
  const reset = () => app.js(`window.__played.length = 0; window.__clicks.length = 0; window.__detailShown.length = 0;
    window.__dblclicks = 0; hideModal('detail-modal');`);
  // Waits in the page until `ms` have passed since the first click recorded.
  const sinceFirstClick = (ms) => app.waitFor(`window.__clicks.length > 0 && performance.now() > window.__clicks[0] + ${ms}`,
    `${ms} ms after the click`);
  // A double click with the actions that `move()` gives (a fresh chain at each try). The
  // engine makes one of two clicks close enough in its own time: a starved machine may
  // give it two single clicks instead, which says nothing of the page, and then the try
  // is made again, once what the single clicks started is over.
  async function doubleClick(move, what) {
    for (let attempt = 1; ; attempt++) {
      await reset();
      await (await move(app.driver.actions())).doubleClick().perform();
      await app.waitFor('window.__clicks.length >= 2', `both clicks on ${what}`);
      if (await app.js('return window.__dblclicks;') > 0 || attempt === 5) return;
      console.log(`# the engine took the double click on ${what} for two clicks (try ${attempt}); once more`);
      await sinceFirstClick(2 * DOUBLE_MS);
    }
  }

  uiTest(host, 'a double click anywhere on a row or card plays it and opens no dialog; a single click opens the details after the double-click time', async () => {
    await app.waitFor(`document.querySelectorAll('#list .row.entry').length > 0`, 'the rows');
    assert.equal(await app.js('return lorvex.doubleClickMs;'), DOUBLE_MS);
    const entryIndex = await app.js(`return state.entries.indexOf(currentVisible()[0]);`);
    const root = cache.dirs[entryIndex];
    const target = rowCss(entryIndex);
    // [view, part of the entry, offset from the part's centre]
    const cases = [
      ['list', ' .title-line', null],
      ['list', ' .badges .b-size', null],
      ['list', ' .badges', null],
      ['list', '', 'left edge'],
      ['grid', ' .card-title', null],
      ['grid', ' .cover', null],
      ['grid', ' .card-body .badges', null],
    ];
    for (const [view, part, offset] of cases) {
      if (await app.js('return state.grid;') !== (view === 'grid')) await app.click('#view-toggle');
      await app.waitFor(`document.querySelector(${JSON.stringify(target + part)})`, 'the entry');
      await doubleClick(async (actions) => {
        const node = await app.$(target + part);
        if (!offset) return actions.move({ origin: node });
        const w = await app.js(`return document.querySelector(args[0]).getBoundingClientRect().width;`, target + part);
        return actions.move({ origin: node, x: -Math.floor(w / 2) + 3, y: 0 });
      }, `${view}${part}`);
      await app.waitFor(`window.__played.length > 0`, `a play from ${view}${part}`);
      // Past the time at which a single click would have opened the details.
      await sinceFirstClick(2 * DOUBLE_MS);
      assert.deepEqual(await app.js('return [window.__played, window.__detailShown.length];'), [[root], 0], `${view}${part} ${offset || ''}`);
    }

    for (const [view, part] of [['list', ' .title-line'], ['list', ' .badges'], ['grid', ' .card-title']]) {
      await reset();
      if (await app.js('return state.grid;') !== (view === 'grid')) await app.click('#view-toggle');
      await app.click(target + part);
      await app.waitFor(`!$('detail-modal').hidden`, `the details from ${view}${part}`);
      const [clicked, shown, title] = await app.js(`return [window.__clicks[0], window.__detailShown[0], $('detail-title').textContent];`);
      assert.equal(title, await app.js(`return titleOf(state.entries[args[0]]);`, entryIndex));
      // Never before the double-click time has passed.
      assert.ok(shown - clicked >= DOUBLE_MS - 2, `the details showed ${shown - clicked} ms after the click`);
      assert.deepEqual(await app.js('return window.__played;'), []);
    }
    await reset();
    if (await app.js('return state.grid;')) await app.click('#view-toggle');
  });

  uiTest(host, 'a double click on a tick box only ticks; anything done before the details open cancels them', async () => {
    await app.waitFor(`document.querySelectorAll('#list .row.entry').length > 0`, 'the rows');
    const entryIndex = await app.js(`return state.entries.indexOf(currentVisible()[0]);`);
    const target = rowCss(entryIndex);
    const ticked = () => app.js(`return state.selected.has(args[0]);`, cache.dirs[entryIndex]);

    for (const view of ['list', 'grid']) {
      if (await app.js('return state.grid;') !== (view === 'grid')) await app.click('#view-toggle');
      await app.waitFor(`document.querySelector(${JSON.stringify(target + ' input.sel')})`, 'the tick box');
      const before = await ticked();
      await doubleClick(async (actions) => actions.move({ origin: await app.$(target + ' input.sel') }), `the ${view}'s tick box`);
      assert.ok(await app.js('return window.__dblclicks;') > 0, 'a double click');
      await sinceFirstClick(2 * DOUBLE_MS);
      assert.deepEqual(await app.js('return [window.__played, window.__detailShown.length];'), [[], 0], `${view}: no play, no details`);
      // Ticked twice: as it was, and the row shows it.
      assert.equal(await ticked(), before, view);
      assert.equal(await app.js(`return document.querySelector(args[0]).checked;`, target + ' input.sel'), before, view);
    }
    if (await app.js('return state.grid;')) await app.click('#view-toggle');

    // A click on the row's text, then within the double-click time: [what, the action].
    // Those by script do it in the same task as the click, so the time cannot run out first.
    const clickThen = (action) => app.js(`document.querySelector(args[0]).dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
      window.__clicks.push(performance.now());
      ${action}`, target + ' .title-line', cache.dirs[entryIndex]);
    const cases = [
      ['its ▶ clicked', async () => {
        await app.driver.actions().move({ origin: await app.$(target + ' .title-line') }).click()
          .move({ origin: await app.$(target + ' .play-btn') }).click().perform();
        await app.waitFor('window.__played.length === 1', 'the play');
      }],
      ['its context menu', async () => {
        await app.driver.actions().move({ origin: await app.$(target + ' .title-line') }).click().contextClick().perform();
        await app.waitFor(`!$('ctx-menu').hidden`, 'the menu');
        await app.js('closeContextMenu();');
      }],
      ['the player shown and closed', () => clickThen(`show($('player'), true); show($('player'), false);`)],
      ['a dialog opened and closed', () => clickThen(`openSettingsModal(); hideModal('settings-modal');`)],
      ['a rescan', () => clickThen(`$('btn-rescan').click();`)],
      ['the entry removed from the list', () => clickThen(`dropFromLibrary([args[1]]);`)],
      ['the entry hidden by a search', () => clickThen(`state.search = '没有这个条目'; render();`)],
    ];
    const clearSearch = () => app.js(`if (state.search) { $('search').value = ''; state.search = ''; render(); }`);
    for (const [what, act] of cases) {
      await clearSearch();
      await app.waitFor(`document.querySelector(${JSON.stringify(target)})`, 'the row');
      await reset();
      await act();
      await sinceFirstClick(2 * DOUBLE_MS);
      assert.deepEqual(await app.js(`return [window.__detailShown.length, modalStack];`), [0, []], what);
      if (what === 'a rescan' || what === 'the entry removed from the list') {
        await app.js('return openRoot(args[0]);', [cache.root]);
      }
    }
    await clearSearch();
  });

  // Right-clicks the entry row in the middle of the list's viewport; gives its folder.
  async function rightClickMiddleRow() {
    // The rows of a new scroll position are drawn at the next frame.
    const at = await app.waitFor(`(() => { const list = $('list').getBoundingClientRect();
      const y = list.top + list.height / 2;
      const row = Array.from(document.querySelectorAll('#list .row.entry')).find((r) => {
        const b = r.getBoundingClientRect(); return b.top <= y && b.bottom >= y; });
      if (!row) return null;
      const b = row.getBoundingClientRect();
      return { root: row.dataset.root, x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) }; })()`,
    'a row in the middle of the list');
    await app.driver.actions().move({ origin: Origin.VIEWPORT, x: at.x, y: at.y }).contextClick().perform();
    await app.waitFor(`!$('ctx-menu').hidden`, 'the menu');
    return at.root;
  }
  const entriesListed = () => app.js('return state.entries.length;');
  const setSort = (key) => app.js(`$('sort-key').value = args[0]; $('sort-key').dispatchEvent(new Event('change'));`, key);

  uiTest(host, 'the list keeps its scroll position unless what it shows changed', async () => {
    await reset();
    await app.waitFor(`document.querySelectorAll('#list .row.entry').length > 0`, 'the rows');
    const renders = () => app.js('return window.__renders;');
    await app.js(`if (window.__renders === undefined) {
      window.__renders = 0;
      const draw = render;
      window.render = (...a) => { window.__renders++; return draw(...a); };
    }`);
    const maxScroll = () => app.js(`return $('list').scrollHeight - $('list').clientHeight;`);
    // [what, the action, the scroll position after it: 'kept', 'top' or 'end' (clamped)]
    const cases = [
      ['an entry removed from the list by the menu', async () => {
        const n = await entriesListed();
        await rightClickMiddleRow();
        await app.click('#ctx-menu .ctx-item[data-act="delete"]');
        await app.waitFor(`state.entries.length === ${n - 1}`);
      }, 'kept'],
      ['an entry deleted from disk by the menu', async () => {
        const n = await entriesListed();
        const root = await rightClickMiddleRow();
        await app.click('#ctx-menu .ctx-check');
        await app.answer(true);
        await app.click('#ctx-menu .ctx-item[data-act="delete"]');
        await app.waitFor(`state.entries.length === ${n - 1}`);
        assert.equal(fs.existsSync(root), false);
      }, 'kept'],
      ['the group shown clicked again', () => clickGroup(app, 'all'), 'kept'],
      ['the selection tools', async () => {
        for (const id of ['#sel-all', '#sel-invert', '#sel-none']) await app.click(id);
        await app.js('render();');
      }, 'kept'],
      ['the entries below the view removed', async () => {
        await app.js(`$('list').scrollTop = $('list').scrollHeight;`);
        await app.waitFor(`$('list').scrollTop > 0`);
        const bottom = await app.js(`return currentVisible().slice(-5).map((e) => e.root);`);
        await app.js('dropFromLibrary(args[0]);', bottom);
      }, 'end'],
      ['another group', () => clickGroup(app, 'video'), 'top'],
      ['a search text', () => type(app, '条目'), 'top'],
      ['another sort key', () => setSort('title'), 'top'],
      ['the other direction', () => app.click('#sort-dir'), 'top'],
      ['the view mode', () => app.click('#view-toggle'), 'top'],
      ['a rescan', async () => {
        await app.click('#btn-rescan');
        await app.waitToast('已重新扫描');
      }, 'top'],
    ];
    for (const [what, act, want] of cases) {
      // Back to the list of everything, by time, newest first. The search is emptied at
      // once: a delayed render of it would be counted as the one after the action.
      await app.js(`clearTimeout(searchTimer); $('search').value = ''; state.search = ''; render();`);
      if (await app.js('return state.grid;')) await app.click('#view-toggle');
      await clickGroup(app, 'all');
      if (await app.js('return state.sortKey;') !== 'time') await setSort('time');
      if (await app.js('return state.sortAsc;')) await app.click('#sort-dir');
      await app.waitFor(`state.search === '' && !state.grid && state.group === 'all' && state.sortKey === 'time' && !state.sortAsc
        && document.querySelectorAll('#list .row.entry').length > 0`);
      await app.js(`$('list').scrollTop = 3000;`);
      await app.waitFor(`$('list').scrollTop === 3000`, 'the scroll');
      const before = await renders();
      await act();
      await app.waitFor(`window.__renders > ${before}`, `a render after ${what}`);
      const top = await app.js(`return $('list').scrollTop;`);
      const expected = { kept: 3000, top: 0, end: await maxScroll() }[want];
      assert.equal(top, expected, what);
      // The rows drawn are those of the viewport.
      assert.ok(await app.js(`const list = $('list').getBoundingClientRect();
        return Array.from(document.querySelectorAll('#list .entry')).some((r) => {
          const b = r.getBoundingClientRect(); return b.bottom > list.top && b.top < list.bottom; });`), `rows in view after ${what}`);
    }
  });

  uiTest(host, 'a new view of the same entries goes to the top with the rows in view drawn in the same task', async () => {
    await app.js(`clearTimeout(searchTimer); $('search').value = ''; state.search = ''; render();`);
    await app.js(`$('list').scrollTop = 3000;`);
    const inView = `Array.from(document.querySelectorAll('#list .entry')).some((r) => {
        const b = r.getBoundingClientRect(), list = $('list').getBoundingClientRect(); return b.bottom > list.top && b.top < list.bottom; })`;
    // The rows of the new position are drawn in the frame after the scroll, the top ones gone.
    await app.waitFor(`$('list').scrollTop === 3000 && ${inView} && !$('list-box').contains(listView.drawn().get(0) || null)`, 'the scroll');
    // A search of a space filters nothing: the same entries, in a view of its own.
    const got = await app.js(`const shown = currentVisible().length;
      $('search').value = ' '; state.search = ' '; render();
      return [currentVisible().length === shown, $('list').scrollTop, ${inView}];`);
    await app.js(`$('search').value = ''; state.search = ''; render();`);
    assert.deepEqual(got, [true, 0, true]);
  });

  uiTest(host, 'a cover that could not be read is asked for again after a rescan, once per scan', async () => {
    const covered = makeCache([{ title: '有封面', cover: true }]);
    const cover = path.join(covered.dirs[0], 'cover.jpg');
    await app.js('return openRoot(args[0]);', [covered.root]);
    const asked = async () => (await app.calls()).invoked.filter((c) => c.name === 'read_cover' && c.args.entryRoot === covered.dirs[0]).length;
    const before = await asked();
    // Gone after the scan: the read gives nothing.
    const kept = fs.readFileSync(cover);
    fs.rmSync(cover);
    await app.click('#view-toggle');
    await app.waitFor(`document.querySelector('#list .card.entry')`, 'the card');
    const end = Date.now() + 120_000;
    while (await asked() === before && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    await app.waitFor(`!coverPending.size`, 'the answer');
    // More renders of the same scan ask no more.
    for (const text of ['有', '']) {
      await type(app, text);
      await app.waitFor(`state.search === ${JSON.stringify(text)}`);
    }
    await app.click('#view-toggle');
    await app.click('#view-toggle');
    await app.waitFor(`document.querySelector('#list .card.entry') && !coverPending.size`);
    assert.equal(await asked(), before + 1);
    assert.equal(await app.js(`return !!document.querySelector('#list .card.entry .cover img');`), false);

    fs.writeFileSync(cover, kept);
    await app.click('#btn-rescan');
    await app.waitToast('已重新扫描');
    await app.waitFor(`document.querySelector('#list .card.entry .cover img')`, 'the cover after the rescan');
    assert.equal(await asked(), before + 2);
    await app.click('#view-toggle');
  });
});

describe('card layout', () => {
  const host = new Host();
  let app;
  before(async () => { app = await host.start(); });
  after(() => host.close());

  uiTest(host, 'a long quality label is cut with an ellipsis in the grid and keeps the date on the card', async () => {
    // [quality code, its label]
    const cases = [[112, '1080P高码率'], [80, '1080P']];
    const created = new Date(2024, 4, 6, 12).getTime();
    const cache = makeCache(cases.map(([quality]) => ({ title: `清晰度 ${quality}`, quality, owner: '某 UP', danmaku: 12345,
      width: 1920, height: 1080, durationMs: 754000, created })));
    await app.js('return openRoot(args[0]);', [cache.root]);
    await app.click('#view-toggle');
    await app.waitFor(`document.querySelectorAll('#list .card.entry').length === 2`, 'the cards');
    for (const [i, [, label]] of cases.entries()) {
      const got = await app.js(`const card = document.querySelector(args[0]);
        const q = card.querySelector('.b-quality'), date = card.querySelector('.b-date'), body = card.querySelector('.card-body');
        const inside = (a, b) => a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5 && a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
        return { label: q.textContent, cut: q.scrollWidth > q.clientWidth, ellipsis: getComputedStyle(q).textOverflow,
          date: date.textContent, dateShown: inside(date.getBoundingClientRect(), body.getBoundingClientRect())
            && inside(date.getBoundingClientRect(), card.querySelector('.badges').getBoundingClientRect()),
          qualityLines: Math.round(q.getBoundingClientRect().height / parseFloat(getComputedStyle(q).lineHeight)) };`,
      `#list .card.entry[data-root=${JSON.stringify(cache.dirs[i])}]`);
      assert.equal(got.label, label);
      assert.equal(got.date, await app.js('return fmtDate(args[0]);', created));
      assert.ok(got.dateShown, `${label}: the date is on the card`);
      assert.equal(got.qualityLines, 1, `${label}: one line`);
      assert.equal(got.ellipsis, 'ellipsis');
      if (label.length > 6) assert.ok(got.cut, `${label}: cut`);
    }
    await app.screenshot('cards with a long quality label');
    await app.click('#view-toggle');
  });
});

'use strict';
// The library view: list rows or cover cards with their badges, the sidebar groups and
// the uploader index with its letter bar, search, sorting, selection and the status
// bar. Grouping, search and sorting are pure functions of the entries (collators passed
// in); `render` draws from `state`. The list draws only the lines near its viewport, so
// that a library of ten thousand entries renders and scrolls at once.

// Letters of the uploader index with the first character of each letter's readings in
// the Chinese collation order (no I, U, V).
const PINYIN_ANCHORS = [
  ['A', '阿'], ['B', '八'], ['C', '嚓'], ['D', '搭'], ['E', '妸'], ['F', '发'], ['G', '旮'], ['H', '哈'],
  ['J', '讥'], ['K', '咔'], ['L', '垃'], ['M', '妈'], ['N', '拏'], ['O', '噢'], ['P', '妑'], ['Q', '七'],
  ['R', '呥'], ['S', '仨'], ['T', '他'], ['W', '屲'], ['X', '夕'], ['Y', '丫'], ['Z', '匝'],
];

const ZH_COLL = new Intl.Collator('zh-Hans-CN');
// Sorting compares texts with numeric ordering, so that "P2" comes before "P10".
const SORT_COLL = new Intl.Collator('zh-Hans-CN', { numeric: true });

const SORT_VAL = {
  time: { label: '缓存时间', value: (e) => e.createStampMs || 0 },
  title: { label: '标题', value: (e) => titleOf(e) },
  size: { label: '大小', value: (e) => e.bytesOnDisk || 0 },
  duration: { label: '时长', value: (e) => e.durationMs || 0 },
  quality: { label: '清晰度', value: (e) => e.qualityRank || 0 },
  danmaku: { label: '弹幕数', value: (e) => e.danmakuCount || 0 },
  up: { label: 'UP主', value: (e) => e.ownerName || '' },
};

const SEARCH_DELAY_MS = 180;

// ---------- pure functions ----------

function pinyinInitial(name, coll = ZH_COLL) {
  const ch = Array.from(String(name || '').trim())[0];
  if (!ch) return '#';
  if (/^[A-Za-z]$/.test(ch)) return ch.toUpperCase();
  if (/^[0-9]$/.test(ch)) return '#';
  const cp = ch.codePointAt(0);
  if (cp < 0x4e00 || cp > 0x9fff) return '◇';
  let letter = '#';
  for (const [l, anchor] of PINYIN_ANCHORS) {
    if (coll.compare(anchor, ch) > 0) break;
    letter = l;
  }
  return letter;
}

function initialRank(letter) {
  if (letter === '#') return 26;
  if (letter === '◇') return 27;
  return letter.charCodeAt(0) - 65;
}

// [{ letter, names: [{ name, count }] }] in index order.
function upGroupData(entries, coll = ZH_COLL) {
  const counts = new Map();
  for (const e of entries) {
    if (e.ownerName) counts.set(e.ownerName, (counts.get(e.ownerName) || 0) + 1);
  }
  const names = Array.from(counts.keys(), (name) => ({ name, count: counts.get(name), letter: pinyinInitial(name, coll) }));
  names.sort((a, b) => initialRank(a.letter) - initialRank(b.letter) || coll.compare(a.name, b.name));
  const groups = [];
  for (const n of names) {
    const last = groups[groups.length - 1];
    if (last && last.letter === n.letter) last.names.push(n);
    else groups.push({ letter: n.letter, names: [n] });
  }
  return groups;
}

function inGroup(e, group, upFilter) {
  switch (group) {
    case 'bangumi': return !!e.isBangumi;
    case 'video': return !e.isBangumi;
    case 'problem': return !e.convertible;
    case 'up': return upFilter !== null && e.ownerName === upFilter;
    default: return true;
  }
}

const haystacks = new WeakMap();
function haystackOf(e) {
  let h = haystacks.get(e);
  if (h === undefined) {
    const avid = e.avid === null || e.avid === undefined ? '' : String(e.avid);
    h = [e.title, e.part, e.seasonTitle, e.epTitle, e.bvid, avid].filter((t) => t).join(' ').toLowerCase();
    haystacks.set(e, h);
  }
  return h;
}

// The search texts of a new library are folded a slice at a time while the page is
// idle, so that the first keystroke of a search need not fold ten thousand of them.
let foldedFor = null;
function foldSearchTextsSoon(entries) {
  if (foldedFor === entries) return;
  foldedFor = entries;
  let at = 0;
  const step = () => {
    if (foldedFor !== entries) return;
    for (const end = Math.min(entries.length, at + 2000); at < end; at++) haystackOf(entries[at]);
    if (at < entries.length) setTimeout(step, 0);
  };
  setTimeout(step, 0);
}

function visibleEntries(entries, { group, upFilter, search }) {
  const needle = String(search || '').trim().toLowerCase();
  return entries.filter((e) => inGroup(e, group, upFilter) && (!needle || haystackOf(e).includes(needle)));
}

// A stable sort by the key's value, ties from old to new; descending reverses both.
function sortEntries(list, key, asc, coll = SORT_COLL) {
  const value = (SORT_VAL[key] || SORT_VAL.time).value;
  const keyed = list.map((e) => ({ e, v: value(e), t: e.createStampMs || 0 }));
  const sign = asc ? 1 : -1;
  keyed.sort((a, b) => {
    const c = typeof a.v === 'string' ? coll.compare(a.v, b.v) : a.v - b.v;
    return sign * (c || a.t - b.t);
  });
  return keyed.map((k) => k.e);
}

// ---------- badges, rows and cards ----------

function badge(cls, text, title) {
  return el('span', { class: 'badge ' + cls, title }, text);
}

function badges(e) {
  const has = (v) => v !== null && v !== undefined;
  const out = [
    badge('b-quality', isolated(e.quality), e.quality || undefined),
    e.isBangumi ? badge('b-bangumi', '番剧') : null,
    badge('b-page', has(e.page) ? 'P' + e.page : ''),
    badge('b-dur', has(e.durationMs) ? fmtDur(e.durationMs) : ''),
    badge('b-size', fmtSize(e.bytesOnDisk)),
    badge('b-up', e.ownerName ? isolated(e.ownerName) : '', e.ownerName || undefined),
    badge('b-dm', e.danmakuCount > 0 ? '💬' + e.danmakuCount : ''),
    badge('b-res', e.width && e.height ? `${e.width}×${e.height}` : ''),
    badge('b-date', e.createStampMs ? fmtDate(e.createStampMs) : ''),
  ];
  if (!e.isCompleted) out.push(badge('b-warn', '未完成'));
  if (!e.hasDashAudio) out.push(badge('b-warn', '无音频'));
  if (e.problems.includes('DamagedEntry')) out.push(badge('b-err', 'entry.json 损坏'));
  if (e.problems.includes('MissingVideo')) out.push(badge('b-err', '无视频流'));
  return el('div', { class: 'badges' }, ...out);
}

function checkboxFor(e, node) {
  return el('input', {
    type: 'checkbox',
    class: 'sel',
    checked: state.selected.has(e.root),
    onclick: (ev) => ev.stopPropagation(),
    onchange: (ev) => {
      if (ev.target.checked) state.selected.add(e.root);
      else state.selected.delete(e.root);
      node.classList.toggle('selected', ev.target.checked);
      updateSelInfo();
    },
  });
}

function playButton(e) {
  return el('button', {
    class: 'play-btn',
    title: '播放（mpv 直读或预混流）',
    disabled: !e.convertible,
    onclick: (ev) => { ev.stopPropagation(); cancelPendingDetail(); playEntry(e); },
    ondblclick: (ev) => ev.stopPropagation(),
  }, el('span', { class: 'tri' }));
}

// A click opens the details only once the double-click time has passed without a second
// click: the second click of a double click plays the entry instead, and no dialog opens
// on the way. The time is the desktop's where the window gives it. Anything else the
// user does meanwhile (a press or a key anywhere, a menu, the player or a dialog
// opening, a new library, entries removed) cancels the delayed opening, and it never
// opens an entry that is no longer listed.
const DOUBLE_CLICK_MS = Number.isFinite(lx.doubleClickMs) && lx.doubleClickMs > 0 ? lx.doubleClickMs : 400;
let detailTimer = 0;

function cancelPendingDetail() {
  clearTimeout(detailTimer);
  detailTimer = 0;
}

// The entry of this folder as the list shows it now, or null.
function listedEntry(root) {
  return listShown.entries.find((e) => e.root === root) || null;
}

function onEntryClick(e, ev) {
  cancelPendingDetail();
  if (ev.detail > 1) return;
  // A click of the keyboard or of a script (detail 0) starts no double click.
  if (ev.detail === 0) return openDetail(e);
  detailTimer = setTimeout(() => {
    detailTimer = 0;
    const listed = listedEntry(e.root);
    if (listed && modalStack.length === 0 && $('player').hidden && $('ctx-menu').hidden) openDetail(listed);
  }, DOUBLE_CLICK_MS);
}

function onEntryDblClick(e, ev) {
  cancelPendingDetail();
  // A tick box only ticks, however fast it is clicked.
  if (ev.target instanceof Element && ev.target.closest('input.sel')) return;
  if (e.convertible) playEntry(e);
}

// What cancels a delayed opening besides another click: presses (the press of a click on
// an entry comes before the click that starts its delay), keys and menus anywhere, and
// the player, a dialog or the context menu shown by any way.
function bindPendingDetail() {
  for (const type of ['mousedown', 'keydown', 'contextmenu']) document.addEventListener(type, cancelPendingDetail, true);
  // Shown now, or shown until this change (opened and closed again meanwhile).
  new MutationObserver((changes) => {
    if (!detailTimer) return;
    for (const c of changes) {
      const t = c.target;
      if ((t.id === 'player' || t.id === 'ctx-menu' || t.classList.contains('modal')) && (!t.hidden || c.oldValue === null)) {
        return cancelPendingDetail();
      }
    }
  }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['hidden'], attributeOldValue: true });
}

function entryRow(e) {
  const row = el('div', { class: 'row entry' + (state.selected.has(e.root) ? ' selected' : ''), dataset: { root: e.root } });
  const title = el('div', { class: 'title-line' + (e.title ? '' : ' missing') },
    ...isolatedJoin(e.title && e.part ? [e.title, e.part] : [titleOf(e)]));
  title.title = title.textContent;
  const info = el('div', { class: 'info', title: '点击查看详情', onclick: (ev) => onEntryClick(e, ev) }, title, badges(e));
  row.append(checkboxFor(e, row), playButton(e), info);
  row.addEventListener('dblclick', (ev) => onEntryDblClick(e, ev));
  return row;
}

function entryCard(e) {
  const card = el('div', { class: 'card entry' + (state.selected.has(e.root) ? ' selected' : ''), dataset: { root: e.root } });
  const cover = el('div', { class: 'cover' }, el('span', { class: 'placeholder' }, '🎬'));
  const url = state.covers.get(e.root);
  if (url) cover.append(el('img', { src: url, alt: '' }));
  else requestCover(e);
  cover.append(checkboxFor(e, card), playButton(e));
  const body = el('div', { class: 'card-body' }, el('div', { class: 'card-title', title: titleOf(e) }, isolated(titleOf(e))), badges(e));
  card.append(cover, body);
  card.addEventListener('click', (ev) => onEntryClick(e, ev));
  card.addEventListener('dblclick', (ev) => onEntryDblClick(e, ev));
  return card;
}

// A path text as the user reads it outside the page. Bytes of a path that are not UTF-8
// reach the page escaped (U+FFFD, U+0000, two hex digits), so that the native side can
// name the path again; that escape is for the native side only. Elsewhere such bytes
// read as the native side writes them into files: one U+FFFD per invalid sequence.
function displayPathText(text) {
  const s = String(text ?? '');
  if (!s.includes('\u0000')) return s;
  const encoder = new TextEncoder();
  const parts = [];
  const escape = /\uFFFD\u0000([0-9a-f]{2})/g;
  let last = 0;
  for (const m of s.matchAll(escape)) {
    parts.push(encoder.encode(s.slice(last, m.index)), Uint8Array.of(parseInt(m[1], 16)));
    last = m.index + m[0].length;
  }
  parts.push(encoder.encode(s.slice(last)));
  const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { bytes.set(p, at); at += p.length; }
  return new TextDecoder().decode(bytes).replace(/\u0000/g, '\uFFFD');
}

function unrecognizedRow(p) {
  return el('div', { class: 'row unrecognized' },
    el('span', { class: 'u-label' }, '❔ 无法识别（无 entry.json）：'),
    pathText(p),
    el('button', {
      class: 'tool',
      onclick: () => navigator.clipboard.writeText(displayPathText(p)).then(() => toast('已复制'), () => toast('复制失败', true)),
    }, '复制路径'));
}

function emptyBlock(first, second) {
  return el('div', { class: 'empty' }, el('div', {}, first), second ? el('div', { class: 'dim' }, second) : null);
}

// ---------- covers ----------

const coverPending = new Map();  // root -> promise
// Entries whose cover read gave nothing, with the scan it was asked in: an absent cover
// is asked for again after a rescan, at most once per scan.
const coverMissing = new Map();

function isImageUrl(v) { return typeof v === 'string' && v.startsWith('data:image/'); }

// The entry's cover as a data URL, read once per entry and run; null when it has none.
function loadCover(e) {
  if (state.covers.has(e.root)) return Promise.resolve(state.covers.get(e.root));
  const scan = shownScan;
  if (!e.hasCover || coverMissing.get(e.root) === scan) return Promise.resolve(null);
  let p = coverPending.get(e.root);
  if (!p) {
    const missing = () => {
      coverMissing.set(e.root, scan);
      return null;
    };
    p = lx.invoke('read_cover', { entryRoot: e.root }).then((url) => {
      if (!isImageUrl(url)) return missing();
      state.covers.set(e.root, url);
      return url;
    }, missing).finally(() => coverPending.delete(e.root));
    coverPending.set(e.root, p);
  }
  return p;
}

// A card's cover arrives into the card shown for it, without drawing anything else.
function requestCover(e) {
  loadCover(e).then((url) => {
    if (!url || !state.grid) return;
    for (const card of $('list').querySelectorAll('.card.entry')) {
      if (card.dataset.root === e.root && !card.querySelector('.cover img')) {
        card.querySelector('.cover').prepend(el('img', { src: url, alt: '' }));
      }
    }
  });
}

// ---------- the list: lines near the viewport only ----------

const ROW_H = 60;        // a list row with its gap
const EMPTY_H = 160;
const CARD_MIN_W = 190;
const GRID_GAP = 12;
const CARD_BODY_H = 70;  // title and two lines of badges below the cover, with the borders
const OVERSCAN_PX = 600;

let listView = null;     // the VirtualList of #list
// What the list shows: the visible entries in their order, then the other items
// ({ unrecognized } folders of the problem group, or one { empty } block).
let listShown = { entries: [], extra: [] };

// The lines of what the list shows at its width, as VirtualList takes them: a row per
// entry, or rows of cards, then a line per other item. A list row's key is its entry (an
// entry is drawn alike whenever it is listed: its tick is kept on its node), an
// unrecognized folder's its path; cards and empty blocks have none. Nothing is made per
// entry, so that a search of ten thousand entries lays out at once.
function layoutLines({ entries, extra }, grid, width) {
  let main = entries.length;
  let mainH = ROW_H;
  let buildMain = (i) => entryRow(entries[i]);
  let keyMain = (i) => entries[i];
  if (grid && entries.length) {
    const cols = Math.max(1, Math.floor((width + GRID_GAP) / (CARD_MIN_W + GRID_GAP)));
    const cardW = (width - GRID_GAP * (cols - 1)) / cols;
    const h = Math.round(cardW * 10 / 16) + CARD_BODY_H + GRID_GAP;
    main = Math.ceil(entries.length / cols);
    mainH = h;
    buildMain = (i) => el('div', { class: 'card-row', style: `grid-template-columns: repeat(${cols}, 1fr); height: ${h - GRID_GAP}px` },
      ...entries.slice(i * cols, (i + 1) * cols).map(entryCard));
    keyMain = () => undefined;
  }
  return {
    count: main + extra.length,
    heightOf: (i) => (i < main ? mainH : extra[i - main].empty ? EMPTY_H : ROW_H),
    build: (i) => {
      if (i < main) return buildMain(i);
      const it = extra[i - main];
      return it.empty ? emptyBlock(it.empty[0], it.empty[1]) : unrecognizedRow(it.unrecognized);
    },
    keyOf: (i) => {
      if (i < main) return keyMain(i);
      const it = extra[i - main];
      return it.empty ? undefined : 'unrecognized:' + it.unrecognized;
    },
  };
}

function listItems() {
  const entries = currentVisible();
  const extra = [];
  if (state.group === 'problem') {
    const needle = state.search.trim().toLowerCase();
    for (const p of state.unrecognized) {
      if (!needle || p.toLowerCase().includes(needle)) extra.push({ unrecognized: p });
    }
    if (entries.length === 0 && extra.length === 0) extra.push({ empty: ['没有无法识别的条目 🎉'] });
  } else if (entries.length === 0) {
    extra.push({
      empty: state.entries.length
        ? ['没有匹配的条目', '试试切换分组或修改搜索词。']
        : ['没有扫描到缓存视频', '请确认打开的是「包含各个视频缓存文件夹的目录」（如 B 站 download 目录本身），而不是某个视频自己的文件夹；缓存目录可在顶栏「数据源」里调整。'],
    });
  }
  return { entries, extra };
}

// What the list was last laid out with: the same items again at the same width (a
// search that still finds every entry shown, say) change no line, only the scroll.
let laidOut = { entries: [], extra: [], grid: null, width: -1 };
const sameItems = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const sameExtra = (a, b) => a.length === b.length && a.every((x, i) => JSON.stringify(x) === JSON.stringify(b[i]));

// The lines of the items shown, for the list's width now.
function layoutList(keepScroll) {
  const list = $('list');
  const width = list.clientWidth - 2 * parseFloat(getComputedStyle(list).paddingLeft || '0');
  const { entries, extra } = listShown;
  if (laidOut.grid === state.grid && laidOut.width === width && sameItems(laidOut.entries, entries) && sameExtra(laidOut.extra, extra)) {
    if (!keepScroll) listView.toTop();
    return;
  }
  laidOut = { entries, extra, grid: state.grid, width };
  const lines = layoutLines(listShown, state.grid, width);
  listView.setRows({
    ...lines,
    build: (i) => {
      const node = lines.build(i);
      node.classList.add('vline');
      return node;
    },
    keepScroll,
  });
}

function drawList(keepScroll) {
  $('list').classList.toggle('grid', state.grid);
  layoutList(keepScroll);
}

// ---------- sidebar ----------

// The uploader list draws only the lines near the sidebar's viewport, like the entry
// list: anchors and items have the fixed heights that style.css gives them, so that
// twenty thousand uploaders build and rebuild at once.
const UP_ANCHOR_H = 22;
const UP_ITEM_H = 25;

let upGroupsFor = null;
let upGroups = [];
let upView = null;       // the VirtualList of #up-list in the sidebar
const upIndex = {
  lines: [],            // { h, letter } for an anchor, { h, name, count } for an item
  anchors: new Map(),   // letter -> index of its anchor line
};

// The counts and the uploader list are made anew only for new entries; otherwise only
// the marks move.
function renderSidebar() {
  const entries = state.entries;
  if (upGroupsFor !== entries) {
    let bangumi = 0;
    let problems = 0;
    for (const e of entries) {
      if (e.isBangumi) bangumi++;
      if (!e.convertible) problems++;
    }
    const counts = { all: entries.length, bangumi, video: entries.length - bangumi, problem: state.unrecognized.length + problems };
    for (const c of document.querySelectorAll('#sidebar [data-count]')) c.textContent = counts[c.dataset.count];
  }
  for (const g of document.querySelectorAll('#sidebar .group-item')) {
    g.classList.toggle('active', state.group !== 'up' && g.dataset.group === state.group);
  }
  if (upGroupsFor !== entries) {
    upGroupsFor = entries;
    upGroups = upGroupData(entries);
    buildUpList();
  }
  for (const [i, node] of upView.drawn()) markUploader(node, upIndex.lines[i]);
}

const isShownUploader = (name) => state.group === 'up' && state.upFilter === name;

function markUploader(node, line) {
  if (line.name !== undefined) node.classList.toggle('active', isShownUploader(line.name));
}

function buildUpList() {
  const lines = [];
  upIndex.anchors.clear();
  let names = 0;
  for (const g of upGroups) {
    upIndex.anchors.set(g.letter, lines.length);
    lines.push({ h: UP_ANCHOR_H, letter: g.letter });
    for (const n of g.names) lines.push({ h: UP_ITEM_H, name: n.name, count: n.count });
    names += g.names.length;
  }
  upIndex.lines = lines;
  $('up-total').textContent = names ? `(${names})` : '';
  upView.setRows({ count: lines.length, heightOf: (i) => lines[i].h, build: (i) => upLineNode(lines[i]), keepScroll: true });
  layoutLetterBar();
}

function upLineNode(line) {
  if (line.name === undefined) return el('div', { class: 'up-anchor', dataset: { letter: line.letter } }, line.letter);
  const name = line.name;
  const item = el('div', {
    class: 'up-item',
    title: name,
    onclick: () => (isShownUploader(name) ? setGroup('all') : setGroup('up', name)),
  }, el('span', { class: 'up-name' }, isolated(name)), el('span', { class: 'count' }, line.count));
  markUploader(item, line);
  return item;
}

// Scrolls the sidebar so that the letter's anchor is at its top, its names below it.
function scrollToLetter(letter) {
  const i = upIndex.anchors.get(letter);
  if (i !== undefined) upView.scrollToRow(i);
}

// Measured against the sidebar's unscrolled layout, so that a sidebar scrolled down
// keeps the bar where it belongs, below the groups.
function layoutLetterBar() {
  const bar = $('up-index');
  const side = $('sidebar-scroll').getBoundingClientRect();
  const regionTop = Math.max(0, upView.boxTop() - 18);
  const tall = upGroups.length > 0 && upView.total + regionTop > side.height - 8;
  bar.hidden = !tall;
  $('sidebar').classList.toggle('indexed', tall);
  if (!tall) return;
  const avail = side.height - regionTop - 8;
  const each = Math.min(20, Math.max(12, Math.floor(avail / upGroups.length)));
  bar.style.top = regionTop + 'px';
  bar.style.bottom = '6px';
  bar.replaceChildren(...upGroups.map((g) => el('span', {
    class: 'letter',
    style: `height: ${each}px; line-height: ${each}px`,
    onclick: () => scrollToLetter(g.letter),
  }, g.letter)));
}

// ---------- render ----------

// What the list shows: the scroll position is kept while it stays the same.
let drawnView = '';

function render() {
  foldSearchTextsSoon(state.entries);
  listShown = listItems();
  renderSidebar();
  const view = JSON.stringify([shownScan, state.group, state.upFilter, state.search, state.sortKey, state.sortAsc, state.grid]);
  drawList(view === drawnView);
  drawnView = view;
  updateSelInfo();
}

function setGroup(group, upFilter = null) {
  state.group = group;
  state.upFilter = group === 'up' ? upFilter : null;
  render();
}

// The library in the order of the sort, kept while the library (a new scan, entries
// removed: a new list), the sort and its collator stay the same. The group and the search
// filter it, which keeps that order (the sort is stable), so typing sorts nothing.
const sorted = { entries: null, key: null, asc: null, coll: null, list: [] };
function sortedLibrary() {
  if (sorted.entries !== state.entries || sorted.key !== state.sortKey || sorted.asc !== state.sortAsc || sorted.coll !== SORT_COLL) {
    Object.assign(sorted, { entries: state.entries, key: state.sortKey, asc: state.sortAsc, coll: SORT_COLL,
      list: sortEntries(state.entries, state.sortKey, state.sortAsc, SORT_COLL) });
  }
  return sorted.list;
}

// The visible entries in the order shown, by the search text as typed so far.
function currentVisible() {
  return visibleEntries(sortedLibrary(), state);
}

function updateSelInfo() {
  const n = state.selected.size;
  $('sel-info').textContent = n ? `已选 ${n} 项` : '未选择';
  const off = n === 0 || state.converting;
  $('convert-selected').disabled = off;
  $('play-selected').disabled = off;
}

// Ticks of the rows shown, after the selection changed under them.
function refreshTicks() {
  for (const node of $('list').querySelectorAll('.entry')) {
    const on = state.selected.has(node.dataset.root);
    node.classList.toggle('selected', on);
    const box = node.querySelector('input.sel');
    if (box) box.checked = on;
  }
  updateSelInfo();
}

// ---------- status bar ----------

function updatePlayModeUi() {
  $('play-selected').textContent = state.playMode === 'external' ? '▶ 播放选中(外部)' : '▶ 播放选中';
  for (const item of document.querySelectorAll('#play-mode-menu .item')) {
    const on = item.dataset.mode === state.playMode;
    item.classList.toggle('current', on);
    item.textContent = (item.dataset.mode === 'external' ? '外部播放器播放' : '应用内播放') + (on ? ' ✓' : '');
  }
}

function setPlayMode(mode) {
  state.playMode = mode;
  try { localStorage.setItem(PLAY_MODE_KEY, mode); } catch { /* the mode lasts for this run */ }
  updatePlayModeUi();
  show($('play-mode-menu'), false);
  toast(mode === 'external' ? '已切换：外部播放器连播' : '已切换：应用内播放');
}

async function playSelected() {
  const list = state.entries.filter((e) => state.selected.has(e.root) && e.convertible);
  if (list.length === 0) return toast('选中的条目都不可播放', true);
  if (state.playMode === 'external') {
    toast(`外部连播：预混流 ${list.length} 条中…（IO 级速度）`);
    try {
      const r = await lx.invoke('play_queue_external', { entryRoots: list.map((e) => e.root) });
      toast(r.detail, false, 5000);
    } catch (err) {
      toast(failText('外部连播失败：', err), true, 5000);
    }
    return;
  }
  if (list.length === 1) playEntry(list[0]);
  else playEntry(list[0], list);
}

// Stores the key or the direction that changed (a failure is ignored) and renders.
function saveSort(change) {
  saveSettings(change, { implicit: true }).catch(() => {});
  render();
}

function updateSortUi() {
  $('sort-key').value = SORT_VAL[state.sortKey] ? state.sortKey : 'time';
  $('sort-dir').textContent = state.sortAsc ? '↑' : '↓';
}

function updateViewToggle() {
  const t = $('view-toggle');
  t.replaceChildren(el('span', { class: state.grid ? 'ico-grid' : 'ico-list' }));
  t.classList.toggle('on', state.grid);
}

let searchTimer = 0;

function bindLibrary() {
  const sort = $('sort-key');
  sort.replaceChildren(...Object.entries(SORT_VAL).map(([key, s]) => el('option', { value: key }, s.label)));
  updateSortUi();
  sort.addEventListener('change', () => {
    state.sortKey = sort.value;
    saveSort({ sortKey: state.sortKey });
  });
  $('sort-dir').addEventListener('click', () => {
    state.sortAsc = !state.sortAsc;
    updateSortUi();
    saveSort({ sortAsc: state.sortAsc });
  });
  updateViewToggle();
  $('view-toggle').addEventListener('click', () => {
    state.grid = !state.grid;
    updateViewToggle();
    render();
  });
  $('search').addEventListener('input', (e) => {
    state.search = e.target.value;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(render, SEARCH_DELAY_MS);
  });
  for (const g of document.querySelectorAll('#sidebar .group-item')) {
    g.addEventListener('click', () => setGroup(g.dataset.group));
  }
  $('sel-all').addEventListener('click', () => {
    state.selected = new Set(currentVisible().map((e) => e.root));
    refreshTicks();
  });
  $('sel-invert').addEventListener('click', () => {
    for (const e of currentVisible()) {
      if (state.selected.has(e.root)) state.selected.delete(e.root);
      else state.selected.add(e.root);
    }
    refreshTicks();
  });
  $('sel-none').addEventListener('click', () => {
    state.selected.clear();
    refreshTicks();
  });
  $('play-mode-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    show($('play-mode-menu'), $('play-mode-menu').hidden);
  });
  document.addEventListener('click', () => show($('play-mode-menu'), false));
  for (const item of document.querySelectorAll('#play-mode-menu .item')) {
    item.addEventListener('click', (e) => { e.stopPropagation(); setPlayMode(item.dataset.mode); });
  }
  $('play-selected').addEventListener('click', playSelected);
  $('convert-selected').addEventListener('click', () => startConvert(Array.from(state.selected)));
  $('open-output').addEventListener('click', () => {
    lx.invoke('reveal_output_dir', { settings: state.settings }).catch((err) => toast(failText('', err), true));
  });
  bindPendingDetail();
  // A new width changes the grid's columns; the sidebar's size changes the letter bar.
  listView = new VirtualList($('list'), $('list-box'), {
    overscan: OVERSCAN_PX,
    onWidth: () => { if (state.grid) layoutList(true); },
  });
  upView = new VirtualList($('sidebar-scroll'), $('up-list'), { overscan: OVERSCAN_PX, onResize: layoutLetterBar });
}

'use strict';
// The entry detail dialog and the danmaku browser. Owns `detailEntry`, `dmItems` and
// `dmEntryRoot`; seeks the player of player.js.

const DM_MODE = { 1: '滚动', 2: '滚动', 3: '滚动', 4: '底部', 5: '顶部', 6: '逆向', 7: '高级' };

let detailEntry = null;
let dmItems = [];
let dmEntryRoot = null;
let dmLoadSeq = 0;

const present = (v) => v !== null && v !== undefined && v !== '';

// ---------- detail dialog ----------

// [key, parts] rows of everything the page knows of the entry, present values only;
// the parts are fixed texts and the entry's own texts, isolated.
function detailRows(e) {
  const rows = [];
  const add = (key, ...parts) => { if (parts.length) rows.push([key, parts]); };
  const joined = (...parts) => isolatedJoin(parts.filter(present));
  if (present(e.ownerName)) add('UP 主', isolated(e.ownerName), ` (UID ${present(e.ownerId) ? e.ownerId : '?'})`);
  add('稿件', ...joined(present(e.avid) ? 'av' + e.avid : null, e.bvid));
  if (present(e.cid)) add('cid', String(e.cid));
  if (e.isBangumi) {
    add('番剧', ...joined(e.seasonTitle, present(e.epIndex) ? el('span', {}, '第', isolated(e.epIndex), '话') : null));
  }
  if (present(e.quality)) add('清晰度', isolated(e.quality));
  if (e.width && e.height) add('分辨率', `${e.width}×${e.height}`);
  if (present(e.durationMs)) add('时长', fmtDur(e.durationMs));
  add('大小', fmtSize(e.bytesOnDisk) + (present(e.totalBytes) ? `（元数据 ${fmtSize(e.totalBytes)}）` : ''));
  if (present(e.danmakuCount)) add('弹幕', `${e.danmakuCount} 条`);
  add('状态', `${e.isCompleted ? '已完成' : '未完成'} · ${e.hasDashAudio ? '有音频' : '无音频'}`);
  if (e.createStampMs) add('缓存时间', new Date(e.createStampMs).toLocaleString());
  if ((e.problems || []).length) add('异常', e.problems.join(', '));
  if (present(e.sourceRoot)) add('来源', isolated(e.sourceRoot, 'ltr'));
  if (present(e.root)) add('条目目录', isolated(e.root, 'ltr'));
  return rows;
}

function detailSubtitle(e) {
  if (present(e.part)) return e.part;
  if (present(e.epTitle)) return e.epTitle;
  return e.isBangumi && present(e.seasonTitle) ? e.seasonTitle : '';
}

function showDetailCover(url) {
  const box = $('detail-cover');
  box.replaceChildren(el('span', { class: 'placeholder' }, '🎬'));
  if (url) box.append(el('img', { src: url, alt: '' }));
}

function openDetail(entry) {
  detailEntry = entry;
  $('detail-title').replaceChildren(isolated(titleOf(entry)));
  const sub = detailSubtitle(entry);
  // Empty, the line is not shown at all.
  $('detail-sub').replaceChildren(...(sub ? [isolated(sub)] : []));
  $('detail-table').replaceChildren(...detailRows(entry).map(([k, parts]) =>
    el('tr', {}, el('td', { class: 'k' }, k), el('td', { class: 'v' }, ...parts))));
  showDetailCover(state.covers.get(entry.root));
  if (!state.covers.has(entry.root)) {
    loadCover(entry).then((url) => { if (url && detailEntry === entry) showDetailCover(url); });
  }
  $('detail-convert').disabled = !entry.convertible || state.converting;
  $('detail-danmaku').disabled = !(entry.danmakuCount > 0);
  $('detail-play').disabled = !entry.convertible;
  showModal('detail-modal');
}

// ---------- danmaku browser ----------

// The list draws only the rows near its viewport (VirtualList). Comments wrap and keep
// their line breaks, so a row's height is estimated until it has been drawn and measured;
// a million comments open, filter and scroll at once. Closed, the browser draws nothing
// and keeps no second copy of the comments.
const DM_OVERSCAN_PX = 400;
// What one screen can show of a comment at most: a longer one is cut for display (the
// whole text is still searched).
const DM_SHOW_CHARS = 4000;
const DM_SHOW_LINES = 200;
// The least contrast of a comment's colour against the list's background (that of
// ordinary text).
const DM_MIN_CONTRAST = 4.5;

let dmView = null;    // the VirtualList of the browser

const dm = {
  cacheFor: null,     // the items the caches below belong to
  lower: [],          // lower-cased texts by item index, made a slice at a time while open
  lowerTimer: 0,
  inOrder: null,      // item indices in the payload's order
  timeOrder: null,    // item indices in time order
  heights: null,      // estimated row height by item index at the list's width, 0 unknown
  shown: new Uint32Array(0),  // item indices shown, in order
  rowH: 0,            // a one-line row
  lineH: 0,           // one more line
  lineChars: 1,       // wide characters on one line
  colors: new Map(),  // comment colour -> the colour shown on the background below
  colorsOn: '',       // the background those colours are for
};

const dmOpen = () => !$('danmaku-modal').hidden;

// The list's note in place of rows ('' for rows).
function dmNote(text) {
  const note = $('dm-note-row');
  note.textContent = text;
  note.hidden = !text;
  if (text) dmView.clear();
}

async function openDanmaku(entry) {
  const seq = ++dmLoadSeq;
  dmEntryRoot = entry.root;
  dmItems = [];
  danmakuCaches(dmItems);
  $('dm-title').replaceChildren(isolated(titleOf(entry)));
  $('dm-search').value = '';
  $('dm-count').textContent = '';
  dmNote('加载中…');
  showModal('danmaku-modal');
  let payload;
  try {
    payload = await lx.invoke('read_danmaku', { entryRoot: entry.root });
  } catch (err) {
    if (seq === dmLoadSeq) dmNote(failText('读取失败：', err));
    return;
  }
  if (seq !== dmLoadSeq) return;
  // Closed meanwhile, the rows are laid out and drawn once the browser is shown.
  dmItems = danmakuItemsFrom(payload);
  renderDanmaku();
  if (dmOpen()) lowerDanmakuSoon();
}

function danmakuCaches(items) {
  if (dm.cacheFor === items) return;
  clearTimeout(dm.lowerTimer);
  dm.cacheFor = items;
  dm.lower = [];
  dm.inOrder = null;
  dm.timeOrder = null;
  dm.heights = new Float32Array(items.length);
}

// Closing drops the lower-cased copies and the rows drawn; the rows are drawn again if
// the browser is shown again.
function onDanmakuClosed() {
  clearTimeout(dm.lowerTimer);
  dm.lower = [];
  dmView.release();
}

// Lower-cases the texts for the search up to `end`.
function lowerDanmaku(items, end) {
  const lower = dm.lower;
  for (let i = lower.length; i < end; i++) lower.push(String(items[i].text).toLowerCase());
}

// The texts lower-cased in slices while the browser is open and idle, so that the first
// keystroke need not wait for a million of them.
function lowerDanmakuSoon() {
  const items = dmItems;
  const step = () => {
    if (dm.cacheFor !== items || dm.lower.length >= items.length || !dmOpen()) return;
    lowerDanmaku(items, Math.min(items.length, dm.lower.length + 20000));
    dm.lowerTimer = setTimeout(step, 0);
  };
  clearTimeout(dm.lowerTimer);
  dm.lowerTimer = setTimeout(step, 0);
}

// Item indices in time order, equal times in the payload's order. Whole times from 0
// up (as both files give) sort as numbers packed with their index, which is many times
// quicker on a million comments than a sort by comparison.
function danmakuTimeOrder(items) {
  const n = items.length;
  const order = new Uint32Array(n);
  let sorted = true;
  let packable = true;
  let max = 0;
  for (let i = 0; i < n; i++) {
    const t = items[i].timeMs;
    if (i > 0 && !(t >= items[i - 1].timeMs)) sorted = false;
    if (Number.isInteger(t) && t >= 0) max = Math.max(max, t);
    else packable = false;
  }
  if (sorted) {
    for (let i = 0; i < n; i++) order[i] = i;
  } else if (packable && Number.isSafeInteger(max * n + n)) {
    const keys = new Float64Array(n);
    for (let i = 0; i < n; i++) keys[i] = items[i].timeMs * n + i;
    keys.sort();
    for (let i = 0; i < n; i++) order[i] = keys[i] % n;
  } else {
    const idx = Array.from({ length: n }, (_, i) => i);
    idx.sort((a, b) => (items[a].timeMs - items[b].timeMs) || a - b);
    order.set(idx);
  }
  return order;
}

// Indices of the items shown for a search text, in time order or the payload's order.
function danmakuShown(items, search, byTime) {
  danmakuCaches(items);
  const n = items.length;
  let order;
  if (byTime) {
    order = dm.timeOrder || (dm.timeOrder = danmakuTimeOrder(items));
  } else {
    if (!dm.inOrder) {
      dm.inOrder = new Uint32Array(n);
      for (let i = 0; i < n; i++) dm.inOrder[i] = i;
    }
    order = dm.inOrder;
  }
  const needle = String(search || '').trim().toLowerCase();
  if (!needle) return order;
  lowerDanmaku(items, n);
  const lower = dm.lower;
  const out = new Uint32Array(n);
  let count = 0;
  for (let k = 0; k < n; k++) {
    const i = order[k];
    if (lower[i].includes(needle)) out[count++] = i;
  }
  return out.subarray(0, count);
}

// The text a row shows: the comment as it is, or its start with "…" when one screen
// could not show it anyway.
function danmakuDisplayText(text) {
  let s = cutUnits(text, DM_SHOW_CHARS);
  let breaks = 0;
  let at = s.indexOf('\n');
  while (at >= 0 && ++breaks < DM_SHOW_LINES) at = s.indexOf('\n', at + 1);
  if (at >= 0) s = s.slice(0, at);
  return s.length === String(text).length ? s : s + '…';
}

// ---------- readable colours ----------

function parseRgb(css) {
  const m = /rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)/.exec(css);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

function luminance([r, g, b]) {
  const lin = (c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

const hex6 = (rgb) => '#' + rgb.map((c) => Math.round(c).toString(16).padStart(2, '0')).join('');

// The comment's colour, mixed with the text colour only as far as it takes to read on
// the background: it keeps its hue and stays as it is where it reads already.
function readableColor(rgb, bg, fg) {
  for (let t = 0; t <= 1.0001; t += 0.05) {
    const mixed = rgb.map((c, i) => Math.round(c + (fg[i] - c) * t));
    if (contrast(mixed, bg) >= DM_MIN_CONTRAST) return hex6(mixed);
  }
  return hex6(fg);
}

// The colour a comment's row is shown in, or null for the text colour.
function danmakuShownColor(color) {
  const css = danmakuColor(color);
  if (!css) return null;
  const styles = getComputedStyle($('dm-list'));
  const bg = parseRgb(styles.backgroundColor);
  const fg = parseRgb(getComputedStyle(document.body).color);
  if (!bg || !fg) return css;
  const on = styles.backgroundColor + fg.join();
  if (dm.colorsOn !== on) {
    dm.colors.clear();
    dm.colorsOn = on;
  }
  let shown = dm.colors.get(css);
  if (shown === undefined) {
    const n = parseInt(css.slice(1), 16);
    shown = readableColor([(n >> 16) & 255, (n >> 8) & 255, n & 255], bg, fg);
    dm.colors.set(css, shown);
  }
  return shown;
}

function danmakuRow(d) {
  const row = el('div', { class: 'dm-row', title: '点击跳转播放器', onclick: () => seekPlayerTo(d.timeMs) },
    el('span', { class: 'dm-time' }, fmtClock(d.timeMs / 1000)),
    el('span', { class: 'dm-mode' }, DM_MODE[d.mode] || ''),
    // Its own box: the comment cannot reorder anything beside it.
    el('span', { class: 'dm-text' }, danmakuDisplayText(d.text)));
  const color = danmakuShownColor(d.color);
  if (color) row.style.color = color;
  return row;
}

// For the list's width (it is shown): the heights of a one-line row and of one more
// line, and the wide characters a line holds; the estimates are made anew.
function measureDanmakuRows() {
  const box = $('dm-list').querySelector('.dm-vlist');
  const probe = danmakuRow({ timeMs: 0, mode: 1, color: 0, text: '弹' });
  probe.style.visibility = 'hidden';
  box.append(probe);
  const text = probe.querySelector('.dm-text');
  dm.rowH = probe.getBoundingClientRect().height;
  dm.lineChars = Math.max(1, Math.floor(text.getBoundingClientRect().width / parseFloat(getComputedStyle(text).fontSize)) || 1);
  text.textContent = '弹\n弹';
  dm.lineH = Math.max(1, probe.getBoundingClientRect().height - dm.rowH);
  probe.remove();
  if (dm.heights) dm.heights.fill(0);
  estimateDanmakuRows();
}

// The estimates made in the payload's order: the list adds them up in the order shown,
// and for a file out of time order that order jumps all over the comments, many times
// slower.
function estimateDanmakuRows() {
  if (dm.rowH && dm.cacheFor === dmItems) for (let i = 0; i < dmItems.length; i++) danmakuRowHeight(i);
}

// A row's height until it is drawn: its lines, as if of wide characters (nothing until
// the list has been measured).
function danmakuRowHeight(i) {
  let h = dm.heights[i];
  if (h || !dm.rowH) return h;
  const s = String(dmItems[i].text);
  if (s.length <= dm.lineChars && s.indexOf('\n') < 0) {
    h = dm.rowH;
  } else {
    let lines = 0;
    for (const para of danmakuDisplayText(s).split('\n')) lines += Math.max(1, Math.ceil(para.length / dm.lineChars));
    h = dm.rowH + (lines - 1) * dm.lineH;
  }
  dm.heights[i] = h;
  return h;
}

function renderDanmaku() {
  const shown = danmakuShown(dmItems, $('dm-search').value, $('dm-sort').checked);
  dm.shown = shown;
  $('dm-count').textContent = `${shown.length}/${dmItems.length} 条`;
  if (shown.length === 0) {
    dmNote(dmItems.length ? '没有匹配的弹幕' : '该条目没有可读的弹幕文件');
    return;
  }
  dmNote('');
  const items = dmItems;
  estimateDanmakuRows();
  dmView.setRows({
    count: shown.length,
    heightOf: (k) => danmakuRowHeight(shown[k]),
    build: (k) => danmakuRow(items[shown[k]]),
  });
}

function seekPlayerTo(timeMs) {
  if (player.entry && player.entry.root === dmEntryRoot && player.ready) {
    seekTo(timeMs / 1000);
    toast(`已跳转到 ${fmtClock(timeMs / 1000)}`);
  } else {
    toast('该条目未在应用内播放，无法跳转', true);
  }
}

function bindDetails() {
  $('detail-close').addEventListener('click', () => hideModal('detail-modal'));
  $('detail-reveal').addEventListener('click', () => {
    if (detailEntry) lx.reveal(detailEntry.root).catch((err) => toast(failText('', err), true));
  });
  $('detail-convert').addEventListener('click', () => {
    hideModal('detail-modal');
    startConvert([detailEntry.root]);
  });
  $('detail-danmaku').addEventListener('click', () => openDanmaku(detailEntry));
  $('detail-play').addEventListener('click', () => {
    hideModal('detail-modal');
    playEntry(detailEntry);
  });
  $('dm-close').addEventListener('click', () => hideModal('danmaku-modal'));
  $('dm-search').addEventListener('input', renderDanmaku);
  $('dm-sort').addEventListener('change', renderDanmaku);
  dmView = new VirtualList($('dm-list'), $('dm-list').querySelector('.dm-vlist'), {
    overscan: DM_OVERSCAN_PX,
    measure: true,
    onWidth: measureDanmakuRows,
  });
  // Shown again, it draws even when its size did not change meanwhile.
  new MutationObserver(() => { if (dmOpen()) dmView.schedule(); else onDanmakuClosed(); })
    .observe($('danmaku-modal'), { attributes: true, attributeFilter: ['hidden'] });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindDetails, { once: true });
else bindDetails();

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

// The list draws only the rows near its viewport. Comments wrap and keep their line
// breaks, so a row's height is measured once it has been drawn and estimated until
// then; a million comments open, filter and scroll at once.
const DM_OVERSCAN_PX = 400;
// What one screen can show of a comment at most: a longer one is cut for display (the
// whole text is still searched).
const DM_SHOW_CHARS = 4000;
const DM_SHOW_LINES = 200;
// Rows taller than this in all are scrolled through in proportion: the engine's layout
// cannot hold a box much taller than 2^25 px.
const DM_MAX_SCROLL_PX = 16_000_000;

const dm = {
  cacheFor: null,     // the items the caches below belong to
  lower: [],          // lower-cased texts by item index, made a slice at a time
  lowerTimer: 0,
  inOrder: null,      // item indices in the payload's order
  timeOrder: null,    // item indices in time order
  heights: null,      // row height by item index at `width`: measured, estimated, or 0
  measured: null,     // 1 where the height was measured
  shown: new Uint32Array(0),  // item indices shown, in order
  tops: new Float64Array(1),  // top of each shown row; the last one is the total
  nodes: new Map(),   // shown position -> row node
  width: 0,           // the list's width the heights belong to
  rowH: 0,            // a one-line row
  lineH: 0,           // one more line
  lineChars: 1,       // wide characters on one line
  frame: 0,
};

async function openDanmaku(entry) {
  const seq = ++dmLoadSeq;
  dmEntryRoot = entry.root;
  dmItems = [];
  $('dm-title').replaceChildren(isolated(titleOf(entry)));
  $('dm-search').value = '';
  $('dm-count').textContent = '';
  dm.nodes.clear();
  $('dm-list').replaceChildren(el('div', { class: 'dm-empty' }, '加载中…'));
  showModal('danmaku-modal');
  let payload;
  try {
    payload = await lx.invoke('read_danmaku', { entryRoot: entry.root });
  } catch (err) {
    if (seq === dmLoadSeq) $('dm-list').replaceChildren(el('div', { class: 'dm-empty' }, '读取失败：' + err));
    return;
  }
  if (seq !== dmLoadSeq) return;
  dmItems = danmakuItemsFrom(payload);
  renderDanmaku();
  lowerDanmakuSoon();
}

function danmakuCaches(items) {
  if (dm.cacheFor === items) return;
  clearTimeout(dm.lowerTimer);
  dm.cacheFor = items;
  dm.lower = [];
  dm.inOrder = null;
  dm.timeOrder = null;
  dm.heights = new Float32Array(items.length);
  dm.measured = new Uint8Array(items.length);
}

// Lower-cases the texts for the search up to `end`.
function lowerDanmaku(items, end) {
  const lower = dm.lower;
  for (let i = lower.length; i < end; i++) lower.push(String(items[i].text).toLowerCase());
}

// The texts lower-cased in slices while the browser is idle, so that the first
// keystroke need not wait for a million of them.
function lowerDanmakuSoon() {
  const items = dmItems;
  const step = () => {
    if (dm.cacheFor !== items || dm.lower.length >= items.length) return;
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

function danmakuRow(d) {
  const row = el('div', { class: 'dm-row', title: '点击跳转播放器', onclick: () => seekPlayerTo(d.timeMs) },
    el('span', { class: 'dm-time' }, fmtClock(d.timeMs / 1000)),
    el('span', { class: 'dm-mode' }, DM_MODE[d.mode] || ''),
    // Its own box: the comment cannot reorder anything beside it.
    el('span', { class: 'dm-text' }, danmakuDisplayText(d.text)));
  const color = danmakuColor(d.color);
  if (color) row.style.color = color;
  return row;
}

// For the list's width: the heights of a one-line row and of one more line, and the
// wide characters a line holds; the rows' heights are taken anew.
function measureDanmakuRows(inner) {
  const probe = danmakuRow({ timeMs: 0, mode: 1, color: 0, text: '弹' });
  probe.style.visibility = 'hidden';
  inner.append(probe);
  const text = probe.querySelector('.dm-text');
  dm.rowH = probe.getBoundingClientRect().height;
  dm.lineChars = Math.max(1, Math.floor(text.getBoundingClientRect().width / parseFloat(getComputedStyle(text).fontSize)) || 1);
  text.textContent = '弹\n弹';
  dm.lineH = Math.max(1, probe.getBoundingClientRect().height - dm.rowH);
  probe.remove();
  dm.heights.fill(0);
  dm.measured.fill(0);
}

// A row's height until it is drawn: its lines, as if of wide characters.
function danmakuRowHeight(i) {
  let h = dm.heights[i];
  if (h) return h;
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

// Tops from the shown position `from` on.
function layoutDanmaku(from = 0) {
  const { shown, tops } = dm;
  for (let k = from; k < shown.length; k++) tops[k + 1] = tops[k] + danmakuRowHeight(shown[k]);
}

// The list's scroll position and the rows' position differ when the rows are taller in
// all than the box that scrolls them: then one moves in proportion to the other.
function danmakuScale(list) {
  const total = dm.tops[dm.tops.length - 1];
  const box = Math.min(total, DM_MAX_SCROLL_PX);
  const maxScroll = box - list.clientHeight;
  const ratio = total > DM_MAX_SCROLL_PX && maxScroll > 0 ? (total - list.clientHeight) / maxScroll : 1;
  return { box, ratio };
}

function drawDanmaku() {
  dm.frame = 0;
  const list = $('dm-list');
  const inner = list.firstElementChild;
  if (!inner || !inner.classList.contains('dm-vlist')) return;
  if (list.clientWidth !== dm.width) {
    // Hidden, nothing can be measured; a new width wraps every comment anew.
    if (list.clientWidth === 0) return;
    dm.width = list.clientWidth;
    measureDanmakuRows(inner);
    dm.nodes.clear();
    inner.replaceChildren();
    layoutDanmaku();
  }
  const { shown, tops } = dm;
  // A few rounds: rows measured taller or shorter than estimated move the rest.
  for (let round = 0; round < 4; round++) {
    let scale = danmakuScale(list);
    inner.style.height = scale.box + 'px';
    const view = list.scrollTop * scale.ratio;
    let lo = 0;
    let hi = shown.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (tops[mid + 1] <= view - DM_OVERSCAN_PX) lo = mid + 1;
      else hi = mid;
    }
    const kept = new Map();
    const fresh = [];
    for (let k = lo; k < shown.length && tops[k] < view + list.clientHeight + DM_OVERSCAN_PX; k++) {
      let node = dm.nodes.get(k);
      if (!node) {
        node = danmakuRow(dmItems[shown[k]]);
        fresh.push(k);
      }
      kept.set(k, node);
    }
    if (fresh.length || kept.size !== dm.nodes.size) inner.replaceChildren(...kept.values());
    dm.nodes = kept;
    // Measure what is drawn for the first time; the first row in view stays in place.
    let changed = -1;
    for (const k of fresh) {
      const i = shown[k];
      if (dm.measured[i]) continue;
      const got = kept.get(k).getBoundingClientRect().height;
      dm.measured[i] = 1;
      if (Math.abs(got - tops[k + 1] + tops[k]) > 0.5 && (changed < 0 || k < changed)) changed = k;
      dm.heights[i] = got;
    }
    if (changed >= 0) {
      let first = lo;
      while (first + 1 < shown.length && tops[first + 1] <= view) first++;
      const offset = view - tops[first];
      layoutDanmaku(changed);
      scale = danmakuScale(list);
      inner.style.height = scale.box + 'px';
      list.scrollTop = (tops[first] + offset) / scale.ratio;
    }
    const shift = list.scrollTop - list.scrollTop * scale.ratio;
    for (const [k, node] of kept) node.style.top = (tops[k] + shift) + 'px';
    if (changed < 0) break;
  }
}

function scheduleDanmaku() {
  if (!dm.frame) dm.frame = requestAnimationFrame(drawDanmaku);
}

function renderDanmaku() {
  dm.shown = danmakuShown(dmItems, $('dm-search').value, $('dm-sort').checked);
  $('dm-count').textContent = `${dm.shown.length}/${dmItems.length} 条`;
  const list = $('dm-list');
  dm.nodes.clear();
  list.scrollTop = 0;
  if (dm.shown.length === 0) {
    list.replaceChildren(el('div', { class: 'dm-empty' }, dmItems.length ? '没有匹配的弹幕' : '该条目没有可读的弹幕文件'));
    return;
  }
  list.replaceChildren(el('div', { class: 'dm-vlist' }));
  dm.tops = new Float64Array(dm.shown.length + 1);
  if (dm.width === list.clientWidth) layoutDanmaku();
  else dm.width = -1;  // measured at the first draw
  drawDanmaku();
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
    if (detailEntry) lx.reveal(detailEntry.root).catch((err) => toast(String(err), true));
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
  $('dm-list').addEventListener('scroll', scheduleDanmaku, { passive: true });
  new ResizeObserver(scheduleDanmaku).observe($('dm-list'));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindDetails, { once: true });
else bindDetails();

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

async function openDanmaku(entry) {
  const seq = ++dmLoadSeq;
  dmEntryRoot = entry.root;
  dmItems = [];
  $('dm-title').replaceChildren(isolated(titleOf(entry)));
  $('dm-search').value = '';
  $('dm-count').textContent = '';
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
}

// The items shown for a search text, in time order (a stable sort of a copy) or the
// payload's order.
function danmakuShown(items, search, byTime) {
  const needle = String(search || '').trim().toLowerCase();
  const kept = needle ? items.filter((d) => String(d.text).toLowerCase().includes(needle)) : items.slice();
  if (byTime) kept.sort((a, b) => a.timeMs - b.timeMs);
  return kept;
}

function danmakuRow(d) {
  const row = el('div', { class: 'dm-row', title: '点击跳转播放器', onclick: () => seekPlayerTo(d.timeMs) },
    el('span', { class: 'dm-time' }, fmtClock(d.timeMs / 1000)),
    el('span', { class: 'dm-mode' }, DM_MODE[d.mode] || ''),
    el('span', { class: 'dm-text' }, d.text));
  const color = danmakuColor(d.color);
  if (color) row.style.color = color;
  return row;
}

// Rows are drawn a page at a time as the list scrolls, so that a keystroke in the
// search box stays quick on tens of thousands of comments.
const DM_PAGE = 300;
let dmShown = [];
let dmDrawn = 0;

function drawMoreDanmaku() {
  const list = $('dm-list');
  const nearEnd = () => list.scrollHeight - list.scrollTop - list.clientHeight < list.clientHeight;
  while (dmDrawn < dmShown.length && (dmDrawn === 0 || nearEnd())) {
    list.append(...dmShown.slice(dmDrawn, dmDrawn + DM_PAGE).map(danmakuRow));
    dmDrawn = Math.min(dmShown.length, dmDrawn + DM_PAGE);
  }
}

function renderDanmaku() {
  dmShown = danmakuShown(dmItems, $('dm-search').value, $('dm-sort').checked);
  dmDrawn = 0;
  $('dm-count').textContent = `${dmShown.length}/${dmItems.length} 条`;
  const list = $('dm-list');
  list.scrollTop = 0;
  if (dmShown.length === 0) {
    list.replaceChildren(el('div', { class: 'dm-empty' }, dmItems.length ? '没有匹配的弹幕' : '该条目没有可读的弹幕文件'));
    return;
  }
  list.replaceChildren();
  drawMoreDanmaku();
}

function seekPlayerTo(timeMs) {
  if (player.entry && player.entry.root === dmEntryRoot && player.ready) {
    video().currentTime = timeMs / 1000;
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
  $('dm-list').addEventListener('scroll', drawMoreDanmaku, { passive: true });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindDetails, { once: true });
else bindDetails();

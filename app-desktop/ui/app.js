'use strict';
// The page frame: state, theme, toasts, the dialog stack, the shared formatters,
// start-up, opening folders and archives, and the ffmpeg banner. The library view is
// library.js; dialogs.js, convert.js, player.js and details.js add the rest. All share
// one global scope and are loaded in that order.

const lx = window.lorvex;

const state = {
  settings: null,
  roots: [],
  entries: [],
  unrecognized: [],
  group: 'all',
  upFilter: null,
  search: '',
  grid: false,
  selected: new Set(),
  sortKey: 'time',
  sortAsc: false,
  converting: false,
  covers: new Map(),
  playMode: 'internal',
};

const PLAY_MODE_KEY = 'lx-play-mode';
const SITE_URL = 'https://www.bilibili.com';
const FFMPEG_DOWNLOAD_URL = 'https://ffmpeg.org/download.html';
const LAST_ROOTS_MAX = 30;

// ---------- DOM helpers ----------

const $ = (id) => document.getElementById(id);

// One element: `attrs` sets properties (class, title, dataset, on* listeners, hidden,
// disabled...), children are elements or texts, and texts always go in as text.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else if (k === 'style') node.style.cssText = v;
      else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else if (k in node) node[k] = v;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

function show(node, on) { node.hidden = !on; }

// ---------- bidirectional isolation ----------
// Texts of the cache (titles, names, labels, paths, comments) are shown isolated from
// what stands beside them, so that one text's direction, embeddings and overrides never
// reorder the next: a title ending in U+202E would show the rest of its line backwards.

const BIDI_ISOLATES = /[\u2066-\u2069]/;

// The text between isolate marks: LRI for "ltr", else FSI (the direction of its first
// strong character), then PDI, which also ends every embedding and override opened
// inside. The closing mark must be ours: a PDI of the text without its own initiator
// is dropped, and every initiator the text leaves open is closed.
function isolateMarks(text, dir = 'auto') {
  let inner = String(text);
  if (BIDI_ISOLATES.test(inner)) {
    let out = '';
    let depth = 0;
    for (const ch of inner) {
      if (ch === '\u2069') {
        if (depth === 0) continue;
        depth--;
      } else if (ch >= '\u2066' && ch <= '\u2068') {
        depth++;
      }
      out += ch;
    }
    inner = out + '\u2069'.repeat(depth);
  }
  return (dir === 'ltr' ? '\u2066' : '\u2068') + inner + '\u2069';
}

// A cache text as an isolating element, which ends the text's embeddings and overrides
// with it. A text goes in as it is (so that it reads and copies unchanged), unless it
// holds isolate controls of its own: the engine would take them as ending or keeping
// open the element's isolation, so such a text gets balanced marks too.
function isolated(text, dir = 'auto') {
  const s = String(text ?? '');
  return el('bdi', { dir }, BIDI_ISOLATES.test(s) ? isolateMarks(s, dir) : s);
}

// Texts side by side, joined by " · ", each isolated (a node goes in as it is).
function isolatedJoin(parts) {
  return parts.flatMap((p, i) => {
    const node = p instanceof Node ? p : isolated(p);
    return i ? [' · ', node] : [node];
  });
}

// A path shown cut at its start: the ellipsis falls at the left while the text keeps
// its left-to-right order (the element is rtl; the text is isolated as ltr by the
// isolate marks, not by an element: WebKit leaves a gap after the ellipsis of an
// isolating element).
function pathText(text) {
  return el('span', { class: 'path-cut', title: text }, isolateMarks(text, 'ltr'));
}

// ---------- formatters ----------

function fmtSize(bytes) {
  if (bytes === undefined || bytes === null) return '—';
  if (bytes < 1024) return bytes + 'B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return v.toFixed(1) + units[i];
}

const pad2 = (n) => String(n).padStart(2, '0');

function fmtClock(seconds) {
  let s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  s %= 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

function fmtDate(ms) {
  if (!ms) return '';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

function fmtDur(ms) {
  if (!ms) return '—';
  return fmtClock(Math.round(ms / 1000));
}

// At most the first `max` UTF-16 units of `text`, never cut between the two halves of a
// surrogate pair (the text as it is when it is no longer).
function cutUnits(text, max) {
  const s = String(text);
  if (s.length <= max) return s;
  const c = s.charCodeAt(max - 1);
  return s.slice(0, c >= 0xd800 && c <= 0xdbff ? max - 1 : max);
}

function titleOf(entry) {
  return entry.title ? entry.title : '(元数据缺失)';
}

function bilibiliUrlOf(entry) {
  const suffix = entry.page > 1 ? '?p=' + entry.page : '';
  if (entry.isBangumi && entry.epId !== null && entry.epId !== undefined) return `${SITE_URL}/bangumi/play/ep${entry.epId}`;
  if (entry.bvid) return `${SITE_URL}/video/${entry.bvid}${suffix}`;
  if (entry.avid !== null && entry.avid !== undefined) return `${SITE_URL}/video/av${entry.avid}${suffix}`;
  return null;
}

// ---------- toasts ----------

// Every toast shows the moment it is given. A new toast takes the place of the
// information and warning pills shown; an error stays for its own time beside what comes
// after it, so that no error is missed for a toast given in the same moment. At most
// TOAST_MAX pills, newest on top: the oldest goes when one more comes. A text given again
// while its pill shows is counted there ("（×2）"), goes to the top and shows for its time
// anew.
const TOAST_MAX = 3;
const toasts = [];  // the pills shown, newest first: { node, message, kind, count, until, timer }

// kind: false information, "warn" warning, true error.
function toast(message, kind = false, ms = 2600) {
  const text = String(message);
  const now = performance.now();
  let pill = toasts.find((p) => p.message === text && p.kind === kind);
  for (const p of toasts.slice()) if (p !== pill && p.kind !== true) dropToast(p);
  if (pill) {
    toasts.splice(toasts.indexOf(pill), 1);
    pill.count++;
    pill.until = Math.max(pill.until, now + ms);
  } else {
    pill = { node: el('div', { class: 'toast' }), message: text, kind, count: 1, until: now + ms, timer: 0 };
  }
  toasts.unshift(pill);
  while (toasts.length > TOAST_MAX) dropToast(toasts[toasts.length - 1]);
  const shown = pill.count > 1 ? `${text}（×${pill.count}）` : text;
  pill.node.className = 'toast' + (kind === true ? ' err' : kind === 'warn' ? ' warn' : '');
  pill.node.title = shown;
  pill.node.replaceChildren(el('span', { class: 'dot' }), el('span', { class: 'msg' }, shown));
  $('toasts').prepend(pill.node);
  clearTimeout(pill.timer);
  pill.timer = setTimeout(() => dropToast(pill), pill.until - now);
}

function dropToast(pill) {
  const i = toasts.indexOf(pill);
  if (i >= 0) toasts.splice(i, 1);
  clearTimeout(pill.timer);
  pill.node.remove();
}

// A failure as the user reads it: the page's prefix (empty where the failure is told
// alone) before the command's whole text, unless that text already begins with this
// prefix. An error of the engine's (a script exception, in English) becomes a text of
// ours. Every failure toast of the page is made here.
function failText(prefix, err) {
  const text = errText(err);
  return text.startsWith(prefix) ? text : prefix + text;
}

function errText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error || (err && typeof err === 'object')) return '页面内部错误，请重试';
  return String(err);
}

// ---------- dialog stack ----------

const modalStack = [];

function showModal(id) {
  const i = modalStack.indexOf(id);
  if (i >= 0) modalStack.splice(i, 1);
  modalStack.push(id);
  $(id).hidden = false;
}

function hideModal(id) {
  const i = modalStack.indexOf(id);
  if (i >= 0) modalStack.splice(i, 1);
  $(id).hidden = true;
}

function onEscapeCapture(e) {
  if (e.key !== 'Escape' || modalStack.length === 0) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  hideModal(modalStack[modalStack.length - 1]);
}

// Dialogs marked data-backdrop-close close on a click on their dimmed backdrop.
function onBackdropClick(e) {
  const modal = e.target;
  if (modal.classList && modal.classList.contains('modal') && modal.dataset.backdropClose !== undefined) {
    hideModal(modal.id);
  }
}

// ---------- settings and theme ----------

function applyTheme(theme) {
  document.body.classList.toggle('light', theme === 'light');
  lx.invoke('set_window_theme', { theme }).catch(() => {});
}

// What the page starts with when the settings cannot be loaded (an empty outputDir is
// the machine's default folder).
function defaultSettings() {
  return {
    outputDir: '',
    normalTemplate: '{title} - P{page} {part}',
    bangumiTemplate: '{season} - {index:2} {episode}',
    concurrency: Math.min(4, navigator.hardwareConcurrency || 4),
    faststart: true,
    writeTitle: true,
    sidecar: false,
    cover: false,
    includeIncomplete: false,
    theme: 'dark',
    lastRoots: [],
    roots: [],
    sortKey: 'time',
    sortAsc: false,
  };
}

// True while the copy is the defaults standing in for settings that could not be loaded
// (and still cannot): only a save the user asks for (the settings dialog) may then write
// the file.
let settingsStandIn = false;

// The page's settings steps run one after another. Each applies its own change to the
// settings as they are stored when it runs (another window of the program may have saved
// since), touching only the keys it changes, so that no save undoes another's; the page's
// copy and theme then follow what was stored.
let settingsQueue = Promise.resolve();
function settingsStep(step) {
  const run = settingsQueue.then(step);
  settingsQueue = run.then(() => {}, () => {});
  return run;
}

let settingsSaves = 0;  // saves written by the page so far

// How often a step makes its change again when other windows keep saving under it.
const SETTINGS_TRIES = 8;
const SETTINGS_BUSY = '设置文件正被另一个程序使用，请稍后再试';

// Saves `next` whole (the defaults standing in: nothing stored to make it from).
async function writeSettings(next) {
  await lx.invoke('save_settings', { settings: next });
  settingsSaves++;
}

// Saves `apply(stored)`, made from the record stored, only while that is still the one
// stored: when another window saved after it was loaded, the change is made again to
// what that window stored, so that no save undoes another's. `apply` gives null for
// nothing to save. Gives the record stored now and whether this step saved it.
async function saveOver(stored, apply) {
  for (let tries = 0; tries < SETTINGS_TRIES; tries++) {
    const next = apply({ ...stored });
    if (!next) return { record: stored, saved: false };
    const now = await lx.invoke('save_settings', { settings: next, expected: stored });
    if (now === null) {
      settingsSaves++;
      return { record: next, saved: true };
    }
    stored = now;
  }
  throw SETTINGS_BUSY;
}

// The settings as stored now; null while the defaults stand in and the settings still
// cannot be loaded. Any other failure to load reaches the caller.
async function storedSettings() {
  try {
    return await lx.invoke('load_settings', {});
  } catch (err) {
    if (settingsStandIn) return null;
    throw err;
  }
}

// The copy becomes what was stored; the theme follows (at once after a save of the
// page, otherwise when it changed).
function followStored(next, saved) {
  const themeChanged = next.theme !== state.settings.theme;
  state.settings = next;
  settingsStandIn = false;
  if (saved || themeChanged) applyTheme(next.theme);
}

// Saves `change` over the settings as stored: an object of the keys it changes, or a
// function from the stored record to the record to save. Once saved the record is the
// page's copy and its theme applies. A failure reaches the caller and changes nothing.
// While the defaults stand in, the change goes over the copy, and with `implicit` (a
// save the user did not ask for as such) only into the copy.
function saveSettings(change, { implicit = false } = {}) {
  const apply = (s) => (typeof change === 'function' ? change({ ...s }) : { ...s, ...change });
  return settingsStep(async () => {
    const stored = await storedSettings();
    if (stored) {
      const { record } = await saveOver(stored, apply);
      return followStored(record, true);
    }
    const next = apply(state.settings);
    if (implicit) {
      state.settings = next;
      return;
    }
    await writeSettings(next);
    followStored(next, true);
  });
}

const sameTexts = (a, b) => a.length === b.length && a.every((t, i) => t === b[i]);

// The scan command has stored the scanned folders as `roots` and at the front of
// `lastRoots`, and the copy follows the file. A save of the page that loaded the file
// before the scan stored them and wrote it after would have put the older folders back:
// when the page saved while the scan ran and the file does not hold them, they are
// stored again.
function rememberScanRoots(roots, savesBefore = settingsSaves) {
  const withRoots = (s) => ({ ...s, roots: roots.slice(), lastRoots: mergeRoots(roots, s.lastRoots || []).slice(0, LAST_ROOTS_MAX) });
  settingsStep(async () => {
    const stored = await storedSettings().catch(() => null);
    if (!stored) {
      state.settings = withRoots(state.settings);
      return;
    }
    if (settingsSaves === savesBefore) return followStored(stored, false);
    try {
      const { record, saved } = await saveOver(stored, (s) => (sameTexts(s.roots || [], roots) ? null : withRoots(s)));
      followStored(record, saved);
    } catch {
      followStored(stored, false);  // the copy follows the file as it is
    }
  });
}

// A scan whose library was not shown has still stored its folders as the settings'
// `roots`: the file gets the roots of the library shown back, the others stay in the
// history behind them.
function keepShownRoots(unshown) {
  const shown = state.roots.slice();
  const withShown = (s) => ({ ...s, roots: shown, lastRoots: mergeRoots(shown, unshown.concat(s.lastRoots || [])).slice(0, LAST_ROOTS_MAX) });
  settingsStep(async () => {
    const stored = await storedSettings().catch(() => null);
    if (!stored) {
      state.settings = withShown(state.settings);
      return;
    }
    try {
      followStored((await saveOver(stored, withShown)).record, true);
    } catch {
      followStored(stored, false);
    }
  });
}

// ---------- views ----------

function showHome() {
  show($('home-view'), true);
  show($('main-view'), false);
}

function showMain() {
  show($('home-view'), false);
  show($('main-view'), true);
}

const onMainView = () => !$('main-view').hidden;

// ---------- scanning ----------

let scanSeq = 0;
// The scan whose library is on screen (0: none yet); a new number is a new library.
let shownScan = 0;
const scansRunning = new Map();  // scan number -> its folders

function showScanStrip(text) {
  $('scan-text').textContent = text;
  show($('scan-progress'), true);
}

function onScanProgress(p) {
  if (p && p.phase === 'scanning') {
    showScanStrip(`扫描中… 已见 ${p.filesSeen} 个文件 · 发现 ${p.entriesFound} 条目（SMB/NAS 大目录可能较慢）`);
  } else {
    show($('scan-progress'), false);
  }
}

// The folders of the scan started last that runs and may still be shown, else the roots
// of the library on screen.
function summaryRoots() {
  let seq = 0;
  for (const s of scansRunning.keys()) if (s > shownScan) seq = Math.max(seq, s);
  return seq ? scansRunning.get(seq) : state.roots;
}

function updateSourceSummary() {
  const roots = summaryRoots();
  const box = $('source-summary');
  box.replaceChildren();
  box.title = roots.join('\n');
  if (roots.length === 1) {
    box.append(pathText(roots[0]));
    box.firstChild.title = roots[0];
  } else {
    box.append(el('span', { class: 'ltr' }, `${roots.length} 个来源目录`));
  }
}

// Scans the folders and shows them. A scan's library replaces the one on screen unless a
// scan started later is already shown; a failed scan replaces nothing, so `state.roots`
// stays the roots of the library on screen. Resolves true when the scan succeeded and
// was shown (callers show their own information toast only then).
async function openRoot(roots) {
  const list = Array.isArray(roots) ? roots.slice() : [roots];
  if (list.length === 0) return false;
  const seq = ++scanSeq;
  const savesBefore = settingsSaves;
  cancelPendingDetail();
  scansRunning.set(seq, list);
  showMain();
  updateSourceSummary();
  showScanStrip(list.length > 1 ? `正在扫描 ${list.length} 个目录…` : '正在打开目录…');
  let ok = false;
  let failed = false;
  try {
    const r = await lx.invoke('scan', { roots: list });
    if (seq < shownScan) {
      keepShownRoots(r.roots);
      return false;
    }
    shownScan = seq;
    state.roots = r.roots;
    state.entries = r.entries;
    state.unrecognized = r.unrecognized;
    state.selected.clear();
    rememberScanRoots(r.roots, savesBefore);
    setGroup('all');
    ok = true;
  } catch (err) {
    failed = true;
    // The error of a scan that a later one took the place of is no news.
    if (seq === scanSeq) toast(failText('打开失败：', err), true, 8000);
  } finally {
    scansRunning.delete(seq);
    updateSourceSummary();
    if (scansRunning.size === 0) {
      show($('scan-progress'), false);
      // Home again only once no other scan may still bring a library.
      if (failed && state.entries.length === 0) showHome();
    }
  }
  return ok;
}

async function rescan() {
  if (state.roots.length === 0) return;
  if (await openRoot(state.roots)) toast('已重新扫描');
}

function mergeRoots(current, added) {
  const out = current.slice();
  for (const r of added) if (!out.includes(r)) out.push(r);
  return out;
}

async function pickFolders() {
  const chosen = await lx.pick({ directory: true, multiple: true, title: '选择 B 站缓存目录（可多选，download 或其上层）' });
  if (chosen && chosen.length) openRoot(chosen);
}

// Extracts an archive; gives its folder, or null after the error toast.
async function extractZip(path) {
  try {
    return await lx.invoke('open_zip', { path });
  } catch (err) {
    toast(failText('zip 打开失败：', err), true);
    return null;
  }
}

async function openZip(path) {
  toast('正在解压…');
  const folder = await extractZip(path);
  if (!folder) return;
  openRoot(onMainView() ? mergeRoots(state.roots, [folder]) : [folder]);
}

async function pickZip() {
  const chosen = await lx.pick({ directory: false, multiple: false, title: '选择缓存 zip 包', filters: [{ name: 'zip', extensions: ['zip'] }] });
  if (chosen) openZip(chosen);
}

async function onDrop(paths) {
  document.body.classList.remove('dragging');
  if (!Array.isArray(paths) || paths.length === 0) return;
  const isZip = (p) => p.toLowerCase().endsWith('.zip');
  const folders = paths.filter((p) => !isZip(p));
  for (const zip of paths.filter(isZip)) {
    toast('正在解压 zip…');
    const folder = await extractZip(zip);
    if (folder) folders.push(folder);
  }
  if (folders.length === 0) return;
  openRoot(onMainView() ? mergeRoots(state.roots, folders) : folders);
}

// ---------- ffmpeg banner ----------

function bindBanner() {
  $('ffmpeg-guide').addEventListener('click', () => {
    lx.openUrl(FFMPEG_DOWNLOAD_URL).catch((err) => toast(failText('', err), true));
  });
  $('ffmpeg-banner-close').addEventListener('click', () => show($('ffmpeg-banner'), false));
}

// ---------- start-up ----------

function bindFrame() {
  $('home-sources').addEventListener('click', () => openSourcesModal());
  $('btn-sources').addEventListener('click', () => openSourcesModal());
  $('home-open-dir').addEventListener('click', pickFolders);
  $('home-open-zip').addEventListener('click', pickZip);
  $('btn-rescan').addEventListener('click', rescan);
  $('btn-settings').addEventListener('click', () => openSettingsModal());
  document.addEventListener('click', onBackdropClick);
  // Nothing dropped on the page may replace it.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  bindBanner();
}

async function main() {
  let loadError = null;
  try {
    state.settings = await lx.invoke('load_settings', {});
  } catch (err) {
    // The page works on the defaults; the file is left alone until the user saves.
    loadError = err;
    state.settings = defaultSettings();
    settingsStandIn = true;
  }
  state.sortKey = state.settings.sortKey || 'time';
  state.sortAsc = !!state.settings.sortAsc;
  applyTheme(state.settings.theme);

  bindFrame();
  bindLibrary();
  try {
    state.playMode = localStorage.getItem(PLAY_MODE_KEY) === 'external' ? 'external' : 'internal';
  } catch { /* no storage: the default */ }
  updatePlayModeUi();
  lx.onFileDrop({
    enter: () => document.body.classList.add('dragging'),
    leave: () => document.body.classList.remove('dragging'),
    drop: onDrop,
  });
  bindContextMenu();
  if (loadError !== null) toast(failText('读取设置失败：', loadError), true);

  lx.invoke('take_pending_open', {}).then((folder) => { if (folder) openRoot(folder); }, () => {});
  lx.invoke('check_ffmpeg', {}).then((tools) => {
    if (tools && tools.ffmpegPath === null) show($('ffmpeg-banner'), true);
  }, () => {});
  if (state.settings.roots && state.settings.roots.length) openRoot(state.settings.roots);
}

lx.listen('lx-scan', onScanProgress);
document.addEventListener('keydown', onEscapeCapture, true);
// WebKit's automation releases every mouse button as the primary one, so that a right
// click also clicks (twice: double-clicks) what lies under it. A click whose press was of
// another button is dropped; a key press (keyboard activation) counts as primary.
let pressedButton = 0;
document.addEventListener('mousedown', (e) => { pressedButton = e.button; }, true);
document.addEventListener('keydown', () => { pressedButton = 0; }, true);
for (const type of ['click', 'dblclick']) {
  document.addEventListener(type, (e) => {
    if (e.isTrusted && pressedButton !== 0) e.stopImmediatePropagation();
  }, true);
}
// The later scripts define the controls that start-up binds: wait for all of them.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', main, { once: true });
else main();

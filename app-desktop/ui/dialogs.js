'use strict';
// The context menu on entries with its actions (deletion included), the sources dialog
// and the settings dialog.

// ---------- context menu ----------

const ctx = {
  targets: [],  // entry folders the open menu acts on
};

const MENU_MARGIN = 8;

// The system menu stays where text can be edited, for pasting.
function wantsSystemMenu(node) {
  if (!(node instanceof Element)) return false;
  if (node.isContentEditable || node.closest('textarea')) return true;
  const input = node.closest('input');
  return !!input && !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(input.type);
}

// A right click on a selected entry acts on the whole selection (in selection order)
// when more than one entry is selected; otherwise on the clicked entry alone.
function menuTargets(root) {
  if (state.selected.has(root) && state.selected.size > 1) return Array.from(state.selected);
  return [root];
}

function openContextMenu(targets, x, y) {
  const menu = $('ctx-menu');
  ctx.targets = targets;
  const several = targets.length > 1;
  for (const item of menu.querySelectorAll('.ctx-item[data-single]')) item.classList.toggle('disabled', several);
  menu.hidden = false;
  // Kept inside the window: measured once it is laid out.
  const left = Math.min(x, window.innerWidth - menu.offsetWidth - MENU_MARGIN);
  const top = Math.min(y, window.innerHeight - menu.offsetHeight - MENU_MARGIN);
  menu.style.left = Math.max(0, left) + 'px';
  menu.style.top = Math.max(0, top) + 'px';
}

function closeContextMenu() {
  const menu = $('ctx-menu');
  menu.hidden = true;
  $('ctx-delete-files').checked = false;
}

function onContextMenu(e) {
  if (wantsSystemMenu(e.target)) return;
  e.preventDefault();
  const node = e.target instanceof Element ? e.target.closest('.entry[data-root]') : null;
  if (!node || !$('list').contains(node)) return closeContextMenu();
  openContextMenu(menuTargets(node.dataset.root), e.clientX, e.clientY);
}

// The listed entries of the targets, in target order (folders no longer listed dropped).
function targetEntries(targets) {
  const byRoot = new Map(state.entries.map((e) => [e.root, e]));
  return targets.map((r) => byRoot.get(r)).filter((e) => e);
}

function runMenuAction(act) {
  // The tick goes with the menu: read it first.
  const deleteFiles = $('ctx-delete-files').checked;
  const entries = targetEntries(ctx.targets);
  closeContextMenu();
  if (entries.length === 0) return;
  const first = entries[0];
  switch (act) {
    case 'play':
      if (entries.length === 1) playEntry(first);
      else playEntry(first, entries);
      break;
    case 'convert':
      startConvert(entries.map((e) => e.root));
      break;
    case 'reveal':
      lx.reveal(first.root).catch((err) => toast(failText('', err), true));
      break;
    case 'danmaku':
      if (!(first.danmakuCount > 0)) toast('该条目没有可读的弹幕', true);
      else openDanmaku(first);
      break;
    case 'link': {
      const urls = entries.map(bilibiliUrlOf).filter((u) => u);
      if (urls.length === 0) return toast('条目没有可用的原视频链接', true);
      for (const url of urls) lx.openUrl(url).catch((err) => toast(failText('', err), true));
      break;
    }
    case 'delete':
      deleteEntries(entries.map((e) => e.root), deleteFiles).catch((err) => toast(failText('', err), true));
      break;
  }
}

function dropFromLibrary(roots) {
  cancelPendingDetail();
  const gone = new Set(roots);
  state.entries = state.entries.filter((e) => !gone.has(e.root));
  for (const r of gone) state.selected.delete(r);
  render();
}

// After a deletion that stopped part way, the folders removed before the failure are
// gone from disk: a fresh scan of the sources tells which targets are still entries.
async function targetsStillOnDisk(roots) {
  const r = await lx.invoke('scan', { roots: state.roots });
  rememberScanRoots(r.roots);
  const found = new Set(r.entries.map((e) => e.root));
  return roots.filter((root) => found.has(root));
}

// Drops the targets that are gone from disk and keeps the others listed (all of them
// when the scan fails); gives those kept.
async function keepTargetsOnDisk(roots) {
  let kept = roots;
  try { kept = await targetsStillOnDisk(roots); } catch { /* the list stays as it is */ }
  const left = new Set(kept);
  const gone = roots.filter((r) => !left.has(r));
  if (gone.length) dropFromLibrary(gone);
  return kept;
}

// Entry folders whose deletion runs (from its confirmation on): a second deletion of any
// of them would fail against the first.
const deleting = new Set();

async function deleteEntries(roots, deleteFiles) {
  const n = roots.length;
  if (!deleteFiles) {
    dropFromLibrary(roots);
    toast(`已从列表移除 ${n} 项（重扫后恢复）`);
    return;
  }
  if (roots.some((r) => deleting.has(r))) {
    toast('这些条目正在删除中，请稍候', true);
    return;
  }
  for (const r of roots) deleting.add(r);
  try {
    await deleteConfirmed(roots);
  } finally {
    for (const r of roots) deleting.delete(r);
  }
}

async function deleteConfirmed(roots) {
  const n = roots.length;
  const ok = await lx.confirm(`将永久删除 ${n} 个缓存文件夹（含全部视频文件），不可恢复。\n确定继续吗？`,
    { title: '删除确认', kind: 'warning' });
  if (!ok) return;
  let removed;
  try {
    removed = await lx.invoke('delete_entry_roots', { roots });
  } catch (err) {
    const gone = n - (await keepTargetsOnDisk(roots)).length;
    toast(failText(gone ? `${gone} 项已不在磁盘上（已移出列表）；` : '', err), true, 8000);
    return;
  }
  // Fewer removed than given: the folders still there stay listed and are named.
  const kept = removed < n ? await keepTargetsOnDisk(roots) : [];
  if (kept.length) {
    const named = kept.slice(0, 3).map((r) => isolateMarks(r, 'ltr')).join('、') + (kept.length > 3 ? ` 等 ${kept.length} 项` : '');
    toast(`已删除 ${removed} 个源文件夹；${kept.length} 个未能删除，仍在列表中：${named}`, true, 8000);
    return;
  }
  dropFromLibrary(roots);
  toast(`已删除 ${removed} 个源文件夹`);
}

function bindContextMenu() {
  const menu = $('ctx-menu');
  document.addEventListener('contextmenu', onContextMenu);
  // A press outside closes it, as a system menu does; the click itself goes on to its
  // target. (The press of a right click closes it before it opens again.)
  document.addEventListener('mousedown', (e) => {
    if (!menu.hidden && !menu.contains(e.target)) closeContextMenu();
  }, true);
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || menu.hidden) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    closeContextMenu();
  }, true);
  for (const item of menu.querySelectorAll('.ctx-item')) {
    item.addEventListener('click', () => {
      if (!item.classList.contains('disabled')) runMenuAction(item.dataset.act);
    });
  }
}

// ---------- sources dialog ----------

const sources = {
  draft: [],            // `sourcesDraft`: folder rows, no duplicates
  checked: new Set(),   // `sourcesChecked`: the next scan's folders, in tick order
};

function openSourcesModal() {
  const last = (state.settings && state.settings.lastRoots) || [];
  sources.draft = mergeRoots([], state.roots.concat(last));
  sources.checked = new Set(state.roots);
  renderSources();
  showModal('sources-modal');
}

function sourceCount(path) {
  let n = 0;
  for (const e of state.entries) if (e.sourceRoot === path) n++;
  return n;
}

function renderSources() {
  const list = $('sources-list');
  if (sources.draft.length === 0) {
    list.replaceChildren(el('div', { class: 'empty-note dim' }, '还没有扫描文件夹，点下方「添加文件夹」'));
    return;
  }
  list.replaceChildren(...sources.draft.map((path) => {
    const n = sourceCount(path);
    return el('div', { class: 'source-row', dataset: { path } },
      el('input', {
        type: 'checkbox',
        title: '勾选 = 参与扫描',
        checked: sources.checked.has(path),
        onchange: (e) => {
          if (e.target.checked) sources.checked.add(path);
          else sources.checked.delete(path);
        },
      }),
      pathText(path),
      el('span', { class: 'source-count' + (n ? '' : ' none') }, n ? String(n) : '—'),
      el('button', { class: 'icon tool', title: '从历史记录移除（不影响磁盘文件）', onclick: () => forgetSource(path) }, '✕'));
  }));
}

async function forgetSource(path) {
  sources.draft = sources.draft.filter((p) => p !== path);
  sources.checked.delete(path);
  renderSources();
  try {
    await saveSettings((s) => ({ ...s, lastRoots: (s.lastRoots || []).filter((p) => p !== path) }), { implicit: true });
  } catch (err) {
    toast(failText('历史记录保存失败：', err), true);
  }
}

async function addSources() {
  const chosen = await lx.pick({ directory: true, multiple: true, title: '选择要并入的缓存目录（可多选）' });
  if (!chosen || !chosen.length) return;
  for (const p of chosen) {
    if (sources.draft.includes(p)) continue;
    sources.draft.push(p);
    sources.checked.add(p);
  }
  renderSources();
}

async function refreshSources() {
  const roots = Array.from(sources.checked);
  if (roots.length === 0) return toast('至少勾选一个扫描文件夹', true);
  hideModal('sources-modal');
  // A failed scan keeps its own error toast.
  if (await openRoot(roots)) toast(`已刷新：${state.roots.length} 个来源目录`);
}

// ---------- settings dialog ----------

const SETTING_TEXTS = [['set-output', 'outputDir'], ['set-normal', 'normalTemplate'], ['set-bangumi', 'bangumiTemplate']];
const SETTING_FLAGS = [['set-faststart', 'faststart'], ['set-title', 'writeTitle'], ['set-sidecar', 'sidecar'],
  ['set-cover', 'cover'], ['set-incomplete', 'includeIncomplete']];
const CONCURRENCY_MAX = 8;

// The dialog's values as it was filled: a save writes only the keys changed from them.
let settingsFilled = {};

function openSettingsModal() {
  const s = state.settings || {};
  for (const [id, key] of SETTING_TEXTS) $(id).value = s[key] || '';
  $('set-concurrency').value = s.concurrency ?? '';
  for (const [id, key] of SETTING_FLAGS) $(id).checked = !!s[key];
  $('set-theme').value = s.theme === 'light' ? 'light' : 'dark';
  settingsFilled = readSettingsDialog();
  showModal('settings-modal');
}

// The field as a decimal integer; no number (or 0) gives 2; kept within 1 to 8.
function readConcurrency(text) {
  const n = parseInt(String(text).trim(), 10);
  const v = Number.isNaN(n) || n === 0 ? 2 : n;
  return Math.min(CONCURRENCY_MAX, Math.max(1, v));
}

// The dialog's values as they are now; an emptied text gives none (it keeps its value).
function readSettingsDialog() {
  const values = {};
  for (const [id, key] of SETTING_TEXTS) {
    const v = $(id).value.trim();
    if (v) values[key] = v;
  }
  values.concurrency = readConcurrency($('set-concurrency').value);
  for (const [id, key] of SETTING_FLAGS) values[key] = $(id).checked;
  values.theme = $('set-theme').value === 'light' ? 'light' : 'dark';
  return values;
}

// Saves the values the user changed in the dialog over the settings as stored: a key
// left as the dialog showed it keeps what another window may have saved meanwhile.
function saveSettingsFromUi() {
  const changed = {};
  for (const [key, v] of Object.entries(readSettingsDialog())) if (v !== settingsFilled[key]) changed[key] = v;
  return saveSettings(changed);
}

// Saves, then closes; a failed save keeps the dialog open with its error.
async function saveAndClose(then) {
  try {
    await saveSettingsFromUi();
  } catch (err) {
    toast(failText('设置保存失败：', err), true, 5000);
    return;
  }
  hideModal('settings-modal');
  then();
}

async function pickOutputDir() {
  const chosen = await lx.pick({ directory: true, multiple: false, title: '选择导出目录' });
  if (chosen) $('set-output').value = chosen;
}

function bindDialogs() {
  $('sources-close').addEventListener('click', () => hideModal('sources-modal'));
  $('sources-cancel').addEventListener('click', () => hideModal('sources-modal'));
  $('sources-add').addEventListener('click', () => addSources().catch((err) => toast(failText('', err), true)));
  $('sources-refresh').addEventListener('click', refreshSources);

  $('set-output-pick').addEventListener('click', () => pickOutputDir().catch((err) => toast(failText('', err), true)));
  $('settings-cancel').addEventListener('click', () => hideModal('settings-modal'));
  $('settings-save').addEventListener('click', () => saveAndClose(() => toast('设置已保存')));
  $('settings-home').addEventListener('click', () => saveAndClose(() => {
    showHome();
    toast('已返回首页（设置已保存）');
  }));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindDialogs, { once: true });
else bindDialogs();

'use strict';
// The conversion panel: one run at a time from this page, a progress line per task
// from lx-task (found again by the task's name), the summary with its one toast,
// cancel, and the fail-log export.

const conv = {
  lines: new Map(),   // task name -> { node, stateText, bar }
  lastSummary: null,  // the ConvertSummary of the last successful run
  startedAt: 0,
};

const SKIP_TEXT = { existing: '跳过（已转换）', incomplete: '跳过（未完成）', noStreams: '跳过（无流）' };

// Newest first: a name seen for the first time gets its line at the top.
function taskLine(name) {
  let line = conv.lines.get(name);
  if (line) return line;
  const stateText = el('span', { class: 'cp-state' });
  const bar = el('div', { class: 'cp-bar' });
  const node = el('div', { class: 'cp-line' },
    el('div', { class: 'cp-top' }, pathText(name), stateText),
    el('div', { class: 'cp-track' }, bar));
  line = { node, stateText, bar };
  conv.lines.set(name, line);
  $('cp-lines').prepend(node);
  return line;
}

function setLineStyle(line, style) {
  line.node.classList.toggle('done', style === 'done');
  line.node.classList.toggle('failed', style === 'failed');
}

function onTaskEvent(p) {
  if (!p || typeof p.name !== 'string') return;
  const line = taskLine(p.name);
  let text;
  switch (p.kind) {
    case 'started':
      text = '转换中…';
      break;
    case 'progress':
      text = typeof p.speed === 'number' && p.speed !== 0 ? p.speed.toFixed(1) + 'x' : '转换中…';
      if (typeof p.outTimeUs === 'number' && p.expectUs) {
        line.bar.style.width = Math.min(100, (p.outTimeUs / p.expectUs) * 100).toFixed(1) + '%';
      }
      break;
    case 'done':
      text = '✓ ' + fmtSize(p.bytes) + (p.suspicious ? '（可疑）' : '');
      line.bar.style.width = '100.0%';
      setLineStyle(line, 'done');
      break;
    case 'failed':
      text = '✗ ' + p.error + (p.willRetry ? '（重试中）' : '');
      setLineStyle(line, 'failed');
      break;
    case 'skipped':
      text = SKIP_TEXT[p.reason] || '已跳过';
      break;
    case 'cancelled':
      text = '已取消';
      break;
    default:
      return;
  }
  line.stateText.textContent = ' · ' + text;
  line.stateText.title = text;
}

function showSummary(s) {
  const skipped = s.skippedExisting + s.skippedIncomplete + s.skippedNoStreams;
  const secs = ((performance.now() - conv.startedAt) / 1000).toFixed(1);
  $('cp-summary').textContent = `✓${s.done} 跳过${skipped} 失败${s.failed} 取消${s.cancelled} · ${secs}s`;
  if (s.suspicious > 0) toast(`${s.suspicious} 个产物时长偏差超过 2s（可疑）`, true, 5000);
  else if (s.failed > 0) toast(`转换完成，但有 ${s.failed} 个失败`, true, 5000);
  else toast(`转换完成：成功 ${s.done}，跳过 ${skipped}`);
  $('cp-export').hidden = !(s.failed > 0);
  conv.lastSummary = s;
}

async function startConvert(entryRoots) {
  if (state.converting) return;
  state.converting = true;
  updateSelInfo();
  $('convert-panel').hidden = false;
  $('cp-cancel').hidden = false;
  $('cp-export').hidden = true;
  conv.lines.clear();
  $('cp-lines').replaceChildren();
  $('cp-summary').textContent = '准备中…';
  conv.startedAt = performance.now();
  try {
    const summary = await lx.invoke('convert', { req: { roots: state.roots, entryRoots: Array.from(entryRoots) } });
    showSummary(summary);
  } catch (err) {
    $('cp-summary').textContent = '转换失败';
    toast(failText('', err), true, 5000);
  } finally {
    state.converting = false;
    $('cp-cancel').hidden = true;
    updateSelInfo();
  }
}

// One line per failed task: its name, a tab and its error ("?" without one).
async function exportFailLog() {
  const s = conv.lastSummary;
  if (!s) return;
  const lines = s.records.filter((r) => r.status === 'Failed').map((r) => `${r.name}\t${r.error || '?'}`);
  try {
    const path = await lx.invoke('export_fail_log', { lines });
    toast('失败日志已导出：' + path, false, 6000);
  } catch (err) {
    toast(failText('', err), true);
  }
}

function bindConvertPanel() {
  $('cp-cancel').addEventListener('click', () => {
    // The run ends through the answer of `convert`.
    lx.invoke('cancel_convert', {}).catch(() => {});
    toast('已请求取消…');
  });
  $('cp-hide').addEventListener('click', () => show($('convert-panel'), false));
  $('cp-export').addEventListener('click', exportFailLog);
}

lx.listen('lx-task', onTaskEvent);
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindConvertPanel, { once: true });
else bindConvertPanel();

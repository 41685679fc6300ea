// The conversion panel in the real window with real ffmpeg: progress lines, the summary
// and its one toast, the fail-log export on disk, and cancelling through a slow ffmpeg
// stand-in first on the program's PATH.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { Host, uiTest } from './harness.mjs';
import { ffmpegStandIn, makeCache, openFolders, recordedToasts, recordToasts, selectEntries } from './fixtures.mjs';

const ffmpeg = ffmpegStandIn();
const host = new Host({ env: { PATH: ffmpeg.PATH } });
let app;
before(async () => { app = await host.start(); });
after(() => host.close());

function lines() {
  return app.js(`return Array.from(document.querySelectorAll('#cp-lines .cp-line'), (l) => ({
    name: l.querySelector('.path-cut').textContent.replace(/[\\u2066\\u2069]/g, ''),
    state: l.querySelector('.cp-state').textContent,
    done: l.classList.contains('done'),
    failed: l.classList.contains('failed'),
    bar: l.querySelector('.cp-bar').style.width,
  }));`);
}

// Converts the entries through "转换选中" and waits for the run's answer; gives the summary line.
async function convert(roots) {
  await selectEntries(app, roots);
  const before = await app.js('return conv.startedAt;');
  await app.click('#convert-selected');
  await app.waitFor(`conv.startedAt !== ${before} && !state.converting && document.getElementById('cp-cancel').hidden`, 'the end of the run');
  return app.text('#cp-summary');
}

const summaryRe = (done, skipped, failed, cancelled) => new RegExp(`^✓${done} 跳过${skipped} 失败${failed} 取消${cancelled} · \\d+\\.\\ds$`);

uiTest(host, 'a run with done, skipped, suspicious and failed tasks: lines, summary, one toast, fail log on disk', async () => {
  const cache = makeCache([
    { title: '已转换' },
    { title: 'A&amp;B' },
    { title: '未完成', completed: false, empty: true },
    { title: '无流', streams: 'audio' },
    { title: '坏条目', empty: true },
    { title: '时长不符', durationMs: 60_000 },
  ]);
  const [converted, fresh, , , broken] = cache.dirs;
  await openFolders(app, [cache.root]);
  const out = await app.js('return state.settings.outputDir;');

  await recordToasts(app);
  assert.match(await convert([converted]), summaryRe(1, 0, 0, 0));
  assert.deepEqual(await recordedToasts(app), ['转换完成：成功 1，跳过 0']);
  assert.equal(await app.visible('#cp-export'), false);
  assert.ok(fs.existsSync(path.join(out, '已转换.mp4')));

  await recordToasts(app);
  assert.match(await convert(cache.dirs), summaryRe(2, 3, 1, 0));
  // The suspicious output's toast is the only one, though a task failed too.
  assert.deepEqual(await recordedToasts(app), ['1 个产物时长偏差超过 2s（可疑）']);
  assert.equal(await app.visible('#cp-export'), true);
  assert.equal(await app.visible('#cp-cancel'), false);

  const got = await lines();
  const byName = new Map(got.map((l) => [l.name, l]));
  assert.equal(got.length, 6);
  const size = (f) => app.js('return fmtSize(args[0]);', fs.statSync(path.join(out, f)).size);
  // The name went in as text: as HTML it would read "A&B".
  assert.deepEqual(byName.get('A&amp;B.mp4'), { name: 'A&amp;B.mp4', state: ` · ✓ ${await size('A&amp;B.mp4')}`, done: true, failed: false, bar: '100%' });
  assert.equal(byName.get('时长不符.mp4').state, ` · ✓ ${await size('时长不符.mp4')}（可疑）`);
  assert.equal(byName.get('已转换.mp4').state, ' · 跳过（已转换）');
  assert.equal(byName.get('未完成.mp4').state, ' · 跳过（未完成）');
  assert.equal(byName.get('无流.mp4').state, ' · 跳过（无流）');
  const bad = byName.get('坏条目.mp4');
  assert.ok(bad.failed && !bad.done, 'the failed line has the failed style');
  assert.match(bad.state, /^ · ✗ ./);
  assert.ok(!bad.state.endsWith('（重试中）'), 'the last attempt will not be retried');
  // Skips are planned before anything starts, so their lines are the oldest: at the bottom.
  assert.deepEqual(new Set(got.slice(3).map((l) => l.name)), new Set(['已转换.mp4', '未完成.mp4', '无流.mp4']));

  const error = await app.js(`return conv.lastSummary.records.find((r) => r.status === 'Failed').error;`);
  assert.ok(error);
  await app.click('#cp-export');
  const shown = await app.waitToast('失败日志已导出：');
  const report = shown.slice(shown.indexOf('：') + 1);
  assert.equal(path.dirname(report), path.join(host.appData, 'logs'));
  assert.equal(fs.readFileSync(report, 'utf8'), `Lorvex 转换失败报告\n坏条目.mp4\t${error}\n`);

  // Lines are those of the new run only; a failure without a suspicious output has its own toast.
  await recordToasts(app);
  assert.match(await convert([fresh, broken]), summaryRe(0, 1, 1, 0));
  assert.deepEqual(await recordedToasts(app), ['转换完成，但有 1 个失败']);
  assert.deepEqual((await lines()).map((l) => l.name).sort(), ['A&amp;B.mp4', '坏条目.mp4'].sort());
  assert.equal(await app.visible('#cp-export'), true);
});

uiTest(host, 'cancel stops a running batch: progress bars mid-run, then every line cancelled and no .part left', async () => {
  const cache = makeCache([1, 2, 3].map((i) => ({ title: `慢${i}`, durationMs: 2000, empty: true })));
  await openFolders(app, [cache.root]);
  await app.js('await saveSettings({ ...state.settings, concurrency: 2 });');
  const out = await app.js('return state.settings.outputDir;');
  const parts = () => (fs.existsSync(out) ? fs.readdirSync(out).filter((f) => f.endsWith('.part')) : []);

  ffmpeg.slow(true);
  try {
    await selectEntries(app, cache.dirs);
    await app.click('#convert-selected');
    // Two run at once, each reported at 1 s of 2 s at 1.5x; the third waits in the queue.
    await app.waitFor(`Array.from(document.querySelectorAll('#cp-lines .cp-line')).filter((l) =>
      l.querySelector('.cp-bar').style.width === '50%' && l.querySelector('.cp-state').textContent === ' · 1.5x').length === 2`,
    'two lines at half way');
    assert.equal(await app.text('#cp-summary'), '准备中…');
    assert.equal(await app.js(`return document.getElementById('convert-selected').disabled;`), true);
    assert.equal(parts().length, 2);
    // The toast of an earlier test would hide part of the picture.
    await app.js(`for (const p of toasts.slice()) dropToast(p);`);
    await app.screenshot('convert panel mid-run (dark)');
    await app.js(`document.body.classList.add('light');`);
    await app.screenshot('convert panel mid-run (light)');
    await app.js(`document.body.classList.remove('light');`);

    // A second start while one runs does nothing.
    await app.js('startConvert(args[0]);', cache.dirs);
    assert.equal((await lines()).length, 2);

    // The run's own end may replace the toast at once: it is read from those recorded.
    await recordToasts(app);
    await app.click('#cp-cancel');
    await app.waitFor(`!state.converting`, 'the end of the cancelled run');
    assert.equal((await recordedToasts(app))[0], '已请求取消…');
  } finally {
    ffmpeg.slow(false);
  }
  assert.match(await app.text('#cp-summary'), summaryRe(0, 0, 0, 3));
  const got = await lines();
  assert.deepEqual(got.map((l) => l.state), [' · 已取消', ' · 已取消', ' · 已取消']);
  assert.deepEqual(parts(), []);
  assert.equal(await app.visible('#cp-cancel'), false);
  assert.equal(await app.js(`return document.getElementById('convert-selected').disabled;`), false);
});

uiTest(host, 'a refused conversion shows its error and frees the page for the next run', async () => {
  const cache = makeCache([{ title: '单条', empty: true }]);
  await openFolders(app, [cache.root]);
  // The output folder cannot be made: a file stands where it would be.
  const blocker = path.join(host.home, 'not-a-folder');
  fs.writeFileSync(blocker, '');
  await app.js('await saveSettings({ ...state.settings, outputDir: args[0] });', path.join(blocker, 'out'));
  await recordToasts(app);
  assert.equal(await convert(cache.dirs), '转换失败');
  const shown = await recordedToasts(app);
  assert.equal(shown.length, 1);
  assert.ok(shown[0].length > 0);
  assert.equal(await app.js(`return document.getElementById('convert-selected').disabled;`), false);
});

uiTest(host, 'conversions use the roots of the library shown, and a selected entry not found there is a failure', async () => {
  const missing = path.join(host.home, 'not there');
  await app.js('await saveSettings({ ...state.settings, outputDir: args[0] });', path.join(host.home, 'out-roots'));
  // [what, before the run (with the entries), the summary]
  const cases = [
    ['after a failed refresh', async () => {
      await recordToasts(app);
      await app.js('return openRoot(args[0]);', [missing]);
      assert.deepEqual(await recordedToasts(app), ['打开失败：没有可用的扫描目录']);
    }, summaryRe(2, 0, 0, 0)],
    ['with an entry moved away since the scan', async (dirs) => {
      fs.renameSync(dirs[1], dirs[1] + '-moved');
    }, summaryRe(1, 0, 1, 0)],
  ];
  for (const [what, setUp, summary] of cases) {
    const cache = makeCache([{ title: `${what} 一` }, { title: `${what} 二` }]);
    await openFolders(app, [cache.root]);
    await selectEntries(app, cache.dirs);
    await setUp(cache.dirs);
    const runs = (await app.calls()).invoked.filter((c) => c.name === 'convert').length;
    await recordToasts(app);
    assert.match(await convert(cache.dirs), summary, what);
    const sent = (await app.calls()).invoked.filter((c) => c.name === 'convert').slice(runs);
    assert.deepEqual(sent.map((c) => c.args.req), [{ roots: [cache.root], entryRoots: cache.dirs }], what);
    if (what === cases[0][0]) {
      assert.deepEqual(await recordedToasts(app), ['转换完成：成功 2，跳过 0'], what);
      continue;
    }
    assert.deepEqual(await recordedToasts(app), ['转换完成，但有 1 个失败'], what);
    const line = (await lines()).find((l) => l.name === cache.dirs[1]);
    assert.deepEqual([line.state, line.failed], [' · ✗ 在扫描目录中找不到此条目（可能已被移动或删除）', true], what);
    assert.equal(await app.visible('#cp-export'), true);
    await app.click('#cp-export');
    const shown = await app.waitToast('失败日志已导出：');
    assert.equal(fs.readFileSync(shown.slice(shown.indexOf('：') + 1), 'utf8'),
      `Lorvex 转换失败报告\n${cache.dirs[1]}\t在扫描目录中找不到此条目（可能已被移动或删除）\n`);
  }
});

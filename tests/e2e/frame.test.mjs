// The page frame in the real window: formatters, opening folders and archives, the
// scan strip, the settings on disk, the theme, the banner, drops.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { Host, uiTest } from './harness.mjs';
import { makeCache } from './fixtures.mjs';

const host = new Host();
let app;
before(async () => { app = await host.start(); });
after(() => host.close());

uiTest(host, 'formatters give the texts of their tables', async () => {
  const got = await app.js(`return {
    size: [1023, 1024, 1536, 1048576, 1024 ** 5, undefined].map(fmtSize),
    clock: [59.9, 3600, Infinity, -5, 61].map(fmtClock),
    dur: [499, 500, 3600000, 0, undefined].map(fmtDur),
  };`);
  assert.deepEqual(got.size, ['1023B', '1.0KB', '1.5KB', '1.0MB', '1024.0TB', '—']);
  assert.deepEqual(got.clock, ['0:59', '1:00:00', '0:00', '0:00', '1:01']);
  assert.deepEqual(got.dur, ['0:00', '0:01', '1:00:00', '—', '—']);
});

uiTest(host, 'a folder picked on the home screen is scanned and listed', async () => {
  const cache = makeCache([{ title: '第一条', owner: 'Alice' }, { title: '第二条', owner: '张三' }]);
  await app.answer([cache.root]);
  await app.click('#home-open-dir');
  await app.waitFor(`document.querySelectorAll('#list .row.entry').length === 2`, 'two rows');
  const calls = await app.calls();
  assert.equal(calls.dialogs.at(-1).options.title, '选择 B 站缓存目录（可多选，download 或其上层）');
  assert.equal(calls.dialogs.at(-1).options.multiple, true);
  assert.equal(await app.text('[data-count="all"]'), '2');
  assert.deepEqual(host.readSettings().roots, [cache.root]);
});

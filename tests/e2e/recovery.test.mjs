// A crash of the page's process in the real window: under automation the program ends
// (its session ended with the page), and the test that saw it runs once more on a new
// program that gets the file's start-up hooks. So does a test whose page froze for good
// (its process stopped here), after the bound of a command without an answer, and one
// whose page crashed once its steps were done.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before } from 'node:test';

// Set before the harness reads it: a frozen page is found within a short test.
process.env.LORVEX_E2E_FROZEN_MS = '20000';
const { Host, children, uiTest } = await import('./harness.mjs');

const host = new Host();
let app;
let hooked = 0;
host.afterStart(async (a) => {
  hooked++;
  await a.js('window.__hooked = true;');
});
before(async () => { app = await host.start(); });
after(() => host.close());

// The running program of the host's driver, and its page process.
function programAndPage() {
  const [program] = children(host.child.pid, 'lorvex');
  const [page] = children(program, 'WebKitWebProces');
  assert.ok(page, 'the page process of the program');
  return { program, page };
}

let runs = 0;
let crashed = null;
uiTest(host, 'a crash of the page ends the program under automation, and the test runs again', async () => {
  runs++;
  if (runs === 1) {
    const { program, page } = programAndPage();
    crashed = program;
    process.kill(Number(page), 'SIGABRT');
    await app.waitFor('false', 'the session to end');
  }
  assert.equal(await app.js('return window.__hooked === true;'), true);
});

uiTest(host, 'the crashed program has ended and its replacement is the one driven', async () => {
  assert.equal(runs, 2);
  assert.equal(hooked, 2);
  assert.ok(crashed);
  assert.equal(children(host.child.pid, 'lorvex').includes(crashed), false, 'the crashed program still runs');
  assert.equal(await app.js('return typeof state === "object";'), true);
});

// The page's errors are read after the test's last step, as its last media is torn down.
let lateRuns = 0;
uiTest(host, 'a crash of the page after the test\'s last step runs the test again too', async () => {
  lateRuns++;
  if (lateRuns === 1) {
    const mark = host.logMark();
    process.kill(Number(programAndPage().page), 'SIGABRT');
    const end = Date.now() + 120_000;
    while (!host.pageCrashedSince(mark) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.ok(host.pageCrashedSince(mark), 'the crash told');
    return;
  }
  assert.equal(await app.js('return window.__hooked === true;'), true);
});

uiTest(host, 'the test whose page crashed after its last step ran twice', async () => {
  assert.equal(lateRuns, 2);
  assert.equal(await app.js('return typeof state === "object";'), true);
});

let frozenRuns = 0;
let frozen = null;
uiTest(host, 'a page frozen for good is given up after the bound, and the test runs again on a new program', async () => {
  frozenRuns++;
  if (frozenRuns === 1) {
    frozen = programAndPage();
    process.kill(Number(frozen.page), 'SIGSTOP');
    await app.waitFor('false', 'an answer of the frozen page');
  }
  assert.equal(await app.js('return window.__hooked === true;'), true);
});

uiTest(host, 'the frozen program and its page process are gone, and the new one is driven', async () => {
  assert.equal(frozenRuns, 2);
  assert.equal(hooked, 4);
  assert.ok(frozen);
  assert.equal(children(host.child.pid, 'lorvex').includes(frozen.program), false, 'the frozen program still runs');
  // Killed, it may stay a zombie a moment until its new parent reaps it.
  const running = (pid) => {
    try {
      return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
      return false;
    }
  };
  const end = Date.now() + 60_000;
  while (running(frozen.page) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.equal(running(frozen.page), false, 'the frozen page process still runs');
  assert.equal(await app.js('return typeof state === "object";'), true);
});

// A crash of the page's process in the real window: under automation the program ends
// (its session ended with the page), and the test that saw it runs once more on a new
// program that gets the file's start-up hooks.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before } from 'node:test';
import { Host, uiTest } from './harness.mjs';

const host = new Host();
let app;
let hooked = 0;
host.afterStart(async (a) => {
  hooked++;
  await a.js('window.__hooked = true;');
});
before(async () => { app = await host.start(); });
after(() => host.close());

// The pids of the children of `parent` called `name`.
function children(parent, name) {
  try {
    return execFileSync('pgrep', ['-P', String(parent), '-x', name]).toString().trim().split('\n').filter(Boolean);
  } catch {
    return [];  // none
  }
}

let runs = 0;
let crashed = null;
uiTest(host, 'a crash of the page ends the program under automation, and the test runs again', async () => {
  runs++;
  if (runs === 1) {
    const [program] = children(host.child.pid, 'lorvex');
    const [page] = children(program, 'WebKitWebProces');
    assert.ok(page, 'the page process of the program');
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

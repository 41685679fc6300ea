// The real window under WebDriver: one WebKitWebDriver per test file, each with its own
// temporary HOME and XDG folders (the program inherits the driver's environment), and
// the program started by each session with --automation. Dialogs, openers and drops go
// through `lorvex.__test`, which exists only in automation mode.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { Builder, By } from 'selenium-webdriver';

export { By };

const here = path.dirname(new URL(import.meta.url).pathname);
export const BIN = process.env.LORVEX_BIN || path.resolve(here, '../../build/app-desktop/lorvex');
export const SHOTS = process.env.LORVEX_E2E_SHOTS || path.resolve(here, '../../build/e2e-shots');
// Found on this process's PATH, so that a test may give the program another PATH.
export const DRIVER = process.env.LORVEX_WEBDRIVER || (process.env.PATH || '').split(':')
  .map((d) => path.join(d, 'WebKitWebDriver')).find((f) => fs.existsSync(f)) || 'WebKitWebDriver';
// Conditions are waited for, never timed: the bound is generous for a loaded machine.
export const WAIT_MS = Number(process.env.LORVEX_E2E_WAIT_MS) || 120_000;
// A page process frozen for good (the engine's media pipeline now and then leaves it so
// on a starved machine) answers no command, and the driver would wait for ever: a
// command without an answer for so long counts the page as hung. Longer than any script
// may run (WAIT_MS), and far longer than a loaded machine takes to answer.
export const FROZEN_MS = Number(process.env.LORVEX_E2E_FROZEN_MS) || WAIT_MS + 60_000;

// The pids of the children of `parent` called `name`.
export function children(parent, name) {
  try {
    return execFileSync('pgrep', ['-P', String(parent), '-x', name]).toString().trim().split('\n').filter(Boolean);
  } catch {
    return [];  // none
  }
}

// Every command of `driver` (scripts, clicks, actions, screenshots, the end of the
// session) fails with a 'PageFrozen' error once FROZEN_MS have passed without its
// answer, and marks `host` frozen.
function boundCommands(driver, host) {
  const executor = driver.getExecutor();
  const execute = executor.execute.bind(executor);
  executor.execute = (command) => {
    let timer;
    return Promise.race([
      execute(command),
      new Promise((_, reject) => {
        timer = setTimeout(() => {
          host.frozen = true;
          reject(Object.assign(new Error(`the page gave no answer to ${command.getName()} for ${FROZEN_MS / 1000} s`),
            { name: 'PageFrozen' }));
        }, FROZEN_MS);
      }),
    ]).finally(() => clearTimeout(timer));
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForDriver(url, child) {
  const end = Date.now() + WAIT_MS;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error('WebKitWebDriver ended with ' + child.exitCode);
    try {
      const r = await fetch(url + '/status');
      if (r.ok) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not answer at ' + url);
}

export function tempDir(prefix = 'lorvex-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

let sharedLogs = 0;

// One driver and its folders; `start` opens a session, that is, starts the program
// (`binary`, BIN unless given: a stand-in may start it in another environment). With
// `sharing` (another Host) its programs run on that host's folders, as a user's second
// window does; that host removes them.
export class Host {
  constructor({ env = {}, binary = BIN, sharing = null } = {}) {
    this.binary = binary;
    this.sharing = sharing;
    if (sharing) {
      for (const k of ['home', 'config', 'cache', 'videos']) this[k] = sharing[k];
      this.env = { ...sharing.env, ...env };
      this.log = path.join(this.home, `driver-${++sharedLogs}.log`);
    } else {
      this.home = tempDir();
      this.config = path.join(this.home, 'config');
      this.cache = path.join(this.home, 'cache');
      this.videos = path.join(this.home, 'Videos');
      for (const d of [this.config, this.cache, this.videos]) fs.mkdirSync(d, { recursive: true });
      // The videos folder by the user-dirs file, as a desktop session has it.
      fs.writeFileSync(path.join(this.config, 'user-dirs.dirs'), `XDG_VIDEOS_DIR="${this.videos}"\n`);
      this.env = {
        ...process.env,
        HOME: this.home,
        XDG_CONFIG_HOME: this.config,
        XDG_CACHE_HOME: this.cache,
        XDG_DATA_HOME: path.join(this.home, 'data'),
        NO_AT_BRIDGE: '1',
        // No shader cache in the temporary home: its writer may outlive the window.
        MESA_SHADER_CACHE_DISABLE: 'true',
        // Painting on the CPU: Skia's GPU painting threads on Mesa's software rasteriser
        // (Xvfb has no GPU) crash the web process now and then, most often beside video.
        WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1',
        ...env,
      };
      this.log = path.join(this.home, 'driver.log');
    }
    this.app = null;
    this.args = [];
    this.hooks = [];
    // Page errors of programs already ended, not yet reported by a test.
    this.unchecked = [];
  }

  // Every page error since the last call, of this program and the ended ones.
  async takeErrors() {
    const out = this.unchecked.splice(0);
    if (this.app) out.push(...await this.app.uncheckedErrors());
    return out;
  }

  logTail(chars = 6000) {
    try {
      return fs.readFileSync(this.log, 'utf8').slice(-chars);
    } catch {
      return '(no log)';
    }
  }

  get appData() { return path.join(this.config, 'com.lorvex.desktop'); }
  get settingsFile() { return path.join(this.appData, 'settings.json'); }

  async startDriver() {
    const port = await freePort();
    this.url = `http://127.0.0.1:${port}`;
    const out = fs.openSync(this.log, 'a');
    this.child = spawn(DRIVER, [`--port=${port}`], { env: this.env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    await waitForDriver(this.url, this.child);
  }

  // Starts the program with `args` (before --automation) and waits until its page has
  // run its start-up.
  async start(args = []) {
    if (!this.child) await this.startDriver();
    this.args = args;
    const caps = {
      browserName: 'lorvex',
      'webkitgtk:browserOptions': { binary: this.binary, args: [...args, '--automation'] },
    };
    // A program that cannot start leaves the driver waiting: bound the wait, and show
    // what the program printed.
    let timer;
    const driver = await Promise.race([
      new Builder().usingServer(this.url).withCapabilities(caps).build(),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error('the program did not start a session:\n' + this.logTail(4000))), WAIT_MS);
      }),
    ]).finally(() => clearTimeout(timer));
    this.frozen = false;
    boundCommands(driver, this);
    await driver.manage().setTimeouts({ script: WAIT_MS });
    this.app = new App(driver, this);
    // The toast log starts in the same step that sees the page up, with the pills shown
    // then: a toast of the start-up is still found after its pill has gone.
    await this.app.waitFor(`document.readyState === "complete" && typeof state === "object" && !!state.settings
      && (() => { ${TOAST_LOG} return true; })()`, 'the page\'s start-up');
    for (const hook of this.hooks) await hook(this.app);
    return this.app;
  }

  // `hook(app)` runs on every program started from now on, once its page is up.
  afterStart(hook) { this.hooks.push(hook); }

  // Where the driver's log ends now, for `pageCrashedSince`.
  logMark() {
    try {
      return fs.statSync(this.log).size;
    } catch {
      return 0;
    }
  }

  // Whether a program of this driver said, after `mark`, that its page process crashed.
  pageCrashedSince(mark) {
    try {
      const fd = fs.openSync(this.log, 'r');
      try {
        const size = fs.fstatSync(fd).size;
        const buf = Buffer.alloc(Math.max(0, size - mark));
        fs.readSync(fd, buf, 0, buf.length, mark);
        return buf.toString('utf8').includes("the page's process crashed");
      } finally {
        fs.closeSync(fd);
      }
    } catch {
      return false;
    }
  }

  // A new program in place of one whose page process crashed, with the last arguments;
  // the test's App object drives the new one.
  async recover() {
    const old = this.app;
    this.app = null;
    this.killFrozen();
    if (old) {
      try { await old.driver.quit(); } catch { /* the session ended with the page */ }
    }
    const fresh = await this.start(this.args);
    if (old) {
      old.driver = fresh.driver;
      old.checked = 0;
      this.app = old;
    }
    return this.app;
  }

  // Ends the program: ending the session closes its window (the driver then answers
  // "no such window", which is the expected end).
  async stop() {
    if (!this.app) return;
    const app = this.app;
    this.app = null;
    this.killFrozen();
    try {
      this.unchecked.push(...await app.uncheckedErrors());
    } catch { /* the window is gone */ }
    try { await app.driver.quit(); } catch { /* the window is gone */ }
  }

  // A frozen program cannot end its own session: it is killed with its web processes,
  // and the driver then finds the session gone.
  killFrozen() {
    if (!this.frozen || !this.child) return;
    for (const program of children(this.child.pid, 'lorvex')) {
      const pids = [program, ...children(program, 'WebKitWebProces'), ...children(program, 'WebKitNetworkPr')];
      for (const pid of pids) {
        try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone already */ }
      }
    }
    this.frozen = false;
  }

  async restart(args = []) {
    await this.stop();
    return this.start(args);
  }

  async close() {
    await this.stop();
    if (this.child && this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await new Promise((r) => this.child.once('exit', r));
    }
    // The web processes may still be writing their caches for a moment.
    if (!this.sharing) fs.rmSync(this.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  }

  readSettings() { return JSON.parse(fs.readFileSync(this.settingsFile, 'utf8')); }
  writeSettings(obj) {
    fs.mkdirSync(this.appData, { recursive: true });
    fs.writeFileSync(this.settingsFile, JSON.stringify(obj, null, 2));
  }
}

// Every toast the page asks for, in order (those shown when it starts first, oldest
// first), with the place from which `waitToast` looks (moved on by each click of
// `App.click` and each toast found): a toast may come and go between two polls of a
// loaded machine.
const TOAST_LOG = `if (!window.__toastLog) {
    const shown = toast;
    const pills = Array.from(document.querySelectorAll('#toasts .toast'), (p) => p.textContent).reverse();
    window.__toastLog = { texts: pills, from: 0 };
    window.toast = (...a) => { window.__toastLog.texts.push(String(a[0])); return shown(...a); };
  }`;

// The engine reports a resize observation it moved on to the next frame as an error event
// (the page's observers only schedule a frame); the observation is still delivered, so it
// is no fault of the page.
const RESIZE_LOOP_NOTICE = /^error: ResizeObserver loop completed with undelivered notifications\./;

export class App {
  constructor(driver, host) {
    this.driver = driver;
    this.host = host;
    this.checked = 0;
  }

  async uncheckedErrors() {
    const all = await this.errors();
    const out = all.slice(this.checked).filter((e) => !RESIZE_LOOP_NOTICE.test(e));
    this.checked = all.length;
    return out;
  }

  // Runs `body` (an async function body; `args` is its argument list) in the page and
  // gives its value; a rejection or throw in the page throws here with its text.
  async js(body, ...args) {
    const r = await this.driver.executeScript(
      `const args = Array.prototype.slice.call(arguments);
       return (async () => { ${body} })().then(
         (v) => ({ ok: true, v: v === undefined ? null : v }),
         (e) => ({ ok: false, e: String(e && e.stack || e) }));`,
      ...args);
    if (!r.ok) throw new Error('in the page: ' + r.e);
    return r.v;
  }

  // Polls a page expression until it is truthy; gives its value.
  async waitFor(expr, what = expr, timeout = WAIT_MS) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        last = await this.driver.executeScript(`try { return (${expr}); } catch (e) { return null; }`);
        if (last) return last;
      } catch (e) {
        // The program is gone or frozen: no use waiting.
        if (e.name === 'NoSuchSessionError' || e.name === 'PageFrozen') throw e;
        last = e.message;
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  invoke(cmd, args = {}) { return this.js('return lorvex.invoke(args[0], args[1]);', cmd, args); }
  answer(value) { return this.js('return lorvex.__test.answer(args[0]);', value); }
  calls() { return this.js('return lorvex.__test.calls();'); }
  errors() { return this.js('return lorvex.__test.errors();'); }
  drop(kind, paths = []) { return this.js('return lorvex.__test.drop(args[0], args[1]);', kind, paths); }

  $(css) { return this.driver.findElement(By.css(css)); }
  $$(css) { return this.driver.findElements(By.css(css)); }
  // Toasts from now on are the click's, for `waitToast`.
  async click(css) {
    const node = await this.driver.executeScript(`if (window.__toastLog) window.__toastLog.from = window.__toastLog.texts.length;
      return document.querySelector(arguments[0]);`, css);
    if (!node) throw new Error('no element ' + css);
    await node.click();
  }
  text(css) { return this.js('const e = document.querySelector(args[0]); return e ? e.textContent : null;', css); }
  visible(css) {
    return this.js(`const e = document.querySelector(args[0]);
      return !!e && !e.closest('[hidden]') && getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0;`, css);
  }
  // The text of the first toast holding `want` (a substring) asked for since the last
  // click or toast found, or of one shown now.
  waitToast(want) {
    return this.waitFor(`(() => {
      const want = ${JSON.stringify(want)};
      const log = window.__toastLog;
      if (log) {
        for (let i = log.from; i < log.texts.length; i++) {
          if (log.texts[i].includes(want)) { log.from = i + 1; return log.texts[i]; }
        }
      }
      const t = Array.from(document.querySelectorAll('#toasts .toast')).find((p) => p.textContent.includes(want));
      if (!t) return false;
      if (log) log.from = log.texts.length;
      return t.textContent; })()`,
      `toast "${want}"`);
  }

  async screenshot(name) {
    // The snapshot is of the last painted frame: let the latest changes paint first.
    await this.js('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    await new Promise((r) => setTimeout(r, 300));
    fs.mkdirSync(SHOTS, { recursive: true });
    const file = path.join(SHOTS, name.replace(/[^\w.-]+/g, '_') + '.png');
    fs.writeFileSync(file, await this.driver.takeScreenshot(), 'base64');
    return file;
  }
}

// Runs `check(row)` for each row of a table in turn, going on to the next row past a
// failed assertion or a condition not met within its bound, and then fails with every
// row that failed (`label(row)` names a row); any other error (a page that crashed or
// froze) ends the table at once.
export async function eachRow(rows, label, check) {
  const failed = [];
  for (const row of rows) {
    try {
      await check(row);
    } catch (e) {
      if (!(e instanceof assert.AssertionError) && !/^timed out waiting for /.test(e.message)) throw e;
      failed.push(`${label(row)}: ${e.message.split('\n')[0]}`);
    }
  }
  if (failed.length) assert.fail(`${failed.length} of ${rows.length} rows failed:\n  ${failed.join('\n  ')}`);
}

// A test on the host's running program: a screenshot when it fails, and a failure when
// the page reported an error or a policy violation meanwhile.
//
// The web engine's page process crashes now and then as a player's media is torn down
// (inside GStreamer, not in this program's code). A test during which it crashed (or
// the engine ended the session of a page it found hung) runs once more on a new
// program, and says so; a second failure stands.
export function uiTest(host, name, fn, options = {}) {
  return test(name, { timeout: 10 * 60_000, ...options }, async (t) => {
    const mark = host.logMark();
    // The page's errors are read from the page too, which may crash as the test's last
    // media is torn down.
    const attempt = async () => {
      await runUiTest(host, name, fn, t);
      const errors = await host.takeErrors();
      if (errors.length) throw new Error('page errors:\n  ' + errors.join('\n  '));
    };
    try {
      await attempt();
    } catch (e) {
      // The program's line may trail the driver's answer that the session is gone.
      if (!host.pageCrashedSince(mark)) await new Promise((r) => setTimeout(r, 2000));
      // WebKit also ends the session of a page it finds unresponsive, as a starved machine
      // makes it now and then.
      // A page that answers nothing at all is hung too (see FROZEN_MS).
      const unresponsive = e && ((e.name === 'NoSuchSessionError' && /page crash or hang/.test(e.message)) || e.name === 'PageFrozen');
      if (!host.pageCrashedSince(mark) && !unresponsive) throw e;
      const note = `the web engine's page process crashed or hung during "${name}"; it runs again on a new program`;
      t.diagnostic(note);
      console.log('# ' + note + '\n#   (the first failure: ' + String(e.message).split('\n')[0] + ')');
      await host.recover();
      await attempt();
    }
  });
}

async function runUiTest(host, name, fn, t) {
  try {
    await fn(t);
  } catch (e) {
    // A frozen page has no screenshot to give (see FROZEN_MS).
    if (host.app && !host.frozen) {
      try {
        const shot = await host.app.screenshot(`FAILED ${path.basename(process.argv[1] || 'e2e')} ${name}`);
        e.message += `\n  screenshot: ${shot}`;
      } catch {
        // The window is gone: what the program printed last says why.
        e.message += '\n  the program is gone; the driver\'s log ends:\n' + host.logTail();
      }
    }
    throw e;
  }
}

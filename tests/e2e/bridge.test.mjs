// The window's page bridge with a large answer: the window keeps it in pieces that the
// page fetches once each from its own origin, the page parses it a slice at a time, and
// the page's call sees the same value.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { Host, tempDir, uiTest } from './harness.mjs';
import { danmakuPb, danmakuXml, makeCache } from './fixtures.mjs';

const PIECE = 1 << 20;
const variants = [
  (i) => `弹幕 ${i} 号`,
  (i) => `"引号" \\ 反斜杠 ${i}`,
  (i) => `换行\n制表\t${i}`,
  (i) => `😀 ${i} é`,
  (i) => `plain ${i}`,
  // What reads as the end of one record and the start of the next, inside a text.
  (i) => `},{"timeMs":${i}},{`,
];
const items = Array.from({ length: 60_000 }, (_, i) => ({
  timeMs: i * 37, mode: 1 + (i % 7), color: (i * 7919) % 16777216, text: variants[i % variants.length](i),
}));
// The answer as the window writes it: the reply envelope around the payload.
const envelopeText = () => JSON.stringify({ ok: true, value: { kind: 'pb', items, xml: null } });
// Puts `mark` (found nowhere else) into a comment so that it begins at byte `at` of the
// envelope: the cuts between pieces then fall before or inside a character.
function place(mark, at) {
  const perItem = Buffer.byteLength(envelopeText()) / items.length;
  const k = Math.floor((at - 4 * perItem) / perItem);
  items[k].text = mark;
  const off = Buffer.from(envelopeText()).indexOf(Buffer.from(mark));
  items[k].text = 'p'.repeat(at - off) + mark;
}
place('\uFEFF', PIECE);  // the second piece starts with what reads as a byte order mark
place('🀄', 2 * PIECE - 1);  // a four-byte character across the second cut
const envelope = Buffer.from(envelopeText());

// Texts that spell where one record ends and the next begins.
const hostile = ['},{', '"},{"', '\\"},{\\"', ']},{"timeMs":1},{', '},{'.repeat(40), '}]},{[{"a":"'];
const COMMENTS = 80_000;
// danmaku.xml texts: the first comment reads "},{" (where the array of records is
// found), or the first is plain and most of the others spell it many times in a row.
const firstReads = (i) => hostile[i % hostile.length];
const runsOf = (i) => (i === 0 ? 'plain' : i % 5 ? '},{'.repeat(40) : `弹幕 ${i}`);
// The most text one parse step may take: about two batches of records.
const STEP_CHARS = 2 * 262144;

describe('bridge', () => {
  const host = new Host();
  let app;
  let entryRoot;
  let firstRoot;
  let runsRoot;
  let hostileScan;
  before(async () => {
    assert.equal(envelope.indexOf(Buffer.from('\uFEFF')), PIECE);
    assert.equal(envelope.indexOf(Buffer.from('🀄')), 2 * PIECE - 1);
    entryRoot = makeCache([{ title: '弹幕', danmakuPb: danmakuPb(items), empty: true }]).dirs[0];
    const xmlOf = (text) => danmakuXml(Array.from({ length: COMMENTS }, (_, i) => ({ timeMs: i * 1000, text: text(i) })));
    [firstRoot, runsRoot] = makeCache([{ danmakuXml: xmlOf(firstReads), empty: true }, { danmakuXml: xmlOf(runsOf), empty: true }]).dirs;
    // A cache folder whose path, the first text of a scan's answer and of each entry,
    // spells it, as do the entries' titles.
    hostileScan = path.join(tempDir(), 'download},{');
    makeCache(Array.from({ length: 160 }, (_, i) => ({ title: hostile[i % hostile.length] + 'x'.repeat(20_000), empty: true })), hostileScan);
    app = await host.start();
  });
  after(() => {
    fs.rmSync(path.dirname(hostileScan), { recursive: true, force: true });
    return host.close();
  });

  uiTest(host, 'a large answer reaches the page call as the same value', async () => {
    const got = await app.invoke('read_danmaku', { entryRoot });
    assert.equal(got.kind, 'pb');
    assert.equal(got.xml, null);
    assert.equal(got.items.length, items.length);
    const line = (d) => JSON.stringify([d.timeMs, d.mode, d.color, d.text]);
    const tail = (d) => line(d).slice(-40);
    const wrong = got.items.flatMap((d, i) => (line(d) === line(items[i]) ? [] : [i]));
    assert.deepEqual(wrong.slice(0, 10), [], wrong.length ? `comment ${wrong[0]} ends ${tail(got.items[wrong[0]])}, not ${tail(items[wrong[0]])}` : '');
  });

  uiTest(host, 'a large answer is parsed a slice at a time, not in one step', async () => {
    const longest = await app.js(`
      const real = JSON.parse;
      let longest = 0;
      JSON.parse = function (text) {
        longest = Math.max(longest, String(text).length);
        return real.apply(this, arguments);
      };
      try {
        await lorvex.invoke('read_danmaku', { entryRoot: args[0] });
      } finally {
        JSON.parse = real;
      }
      return longest;`, entryRoot);
    const whole = envelopeText().length;
    assert.ok(longest < whole / 4, `the longest text parsed in one step: ${longest} of ${whole} characters`);
  });

  // Joining the pieces' texts into one, and parsing only once all are in, each held the
  // page for as long as a large answer's parse did.
  uiTest(host, 'a large answer is parsed as its pieces come, and its text is never joined whole', async () => {
    const r = await app.js(`
      const [fetchOf, parse, join, concat] = [window.fetch, JSON.parse, Array.prototype.join, String.prototype.concat];
      const steps = [];
      let longest = 0;
      const note = (s) => { longest = Math.max(longest, s.length); return s; };
      window.fetch = function (url) {
        if (String(url).includes('/__reply/')) steps.push('fetch');
        return fetchOf.apply(this, arguments);
      };
      JSON.parse = function () { steps.push('parse'); return parse.apply(this, arguments); };
      Array.prototype.join = function () { return note(join.apply(this, arguments)); };
      String.prototype.concat = function () { return note(concat.apply(this, arguments)); };
      try {
        await lorvex.invoke('read_danmaku', { entryRoot: args[0] });
      } finally {
        [window.fetch, JSON.parse, Array.prototype.join, String.prototype.concat] = [fetchOf, parse, join, concat];
      }
      return { steps, longest };`, entryRoot);
    const lastFetch = r.steps.lastIndexOf('fetch');
    assert.ok(lastFetch > 1, `${r.steps.filter((s) => s === 'fetch').length} pieces fetched`);
    assert.ok(r.steps.slice(r.steps.indexOf('fetch'), lastFetch).includes('parse'), 'records parsed before the last piece came');
    assert.ok(r.longest < envelopeText().length / 4, `the longest text joined: ${r.longest} characters`);
  });

  // Where the text spelt the end of a record inside a string, in the first record or many
  // times in a row, the page once parsed the rest of the answer in one step.
  uiTest(host, 'no text of a comment, title or path makes a large answer one parse', async () => {
    const comments = (e) => [e.count, e.first.text, e.second.text, e.last.timeMs, e.last.text];
    const cases = [
      { what: 'a first comment that reads "},{"', name: 'read_danmaku', args: { entryRoot: firstRoot }, list: 'items',
        got: comments, want: [COMMENTS, firstReads(0), firstReads(1), (COMMENTS - 1) * 1000, firstReads(COMMENTS - 1)] },
      { what: 'comments that read "},{" many times in a row', name: 'read_danmaku', args: { entryRoot: runsRoot }, list: 'items',
        got: comments, want: [COMMENTS, runsOf(0), runsOf(1), (COMMENTS - 1) * 1000, runsOf(COMMENTS - 1)] },
      { what: 'a scan of a folder whose path reads "},{"', name: 'scan', args: { roots: [hostileScan] }, list: 'entries',
        got: (e) => [e.count, e.roots[0], e.first.root.startsWith(hostileScan + '/')], want: [160, hostileScan, true] },
    ];
    const wrong = [];
    for (const c of cases) {
      const r = await app.js(`
        const [fetchOf, parse] = [window.fetch, JSON.parse];
        const steps = [];
        let longest = 0;
        window.fetch = function (url) {
          if (String(url).includes('/__reply/')) steps.push('fetch');
          return fetchOf.apply(this, arguments);
        };
        JSON.parse = function (text) {
          steps.push('parse');
          longest = Math.max(longest, String(text).length);
          return parse.apply(this, arguments);
        };
        let value;
        try {
          value = await lorvex.invoke(args[0], args[1]);
        } finally {
          [window.fetch, JSON.parse] = [fetchOf, parse];
        }
        const list = value[args[2]];
        // The list's ends only: the driver need not carry all of it.
        return { steps, longest, whole: JSON.stringify(value).length,
          ends: { count: list.length, first: list[0], second: list[1], last: list[list.length - 1], roots: value.roots } };`,
      c.name, c.args, c.list);
      const got = c.got(r.ends);
      if (JSON.stringify(got) !== JSON.stringify(c.want)) wrong.push(`${c.what}: got ${JSON.stringify(got).slice(0, 300)}`);
      const lastFetch = r.steps.lastIndexOf('fetch');
      const fetched = r.steps.filter((s) => s === 'fetch').length;
      if (fetched < 3) wrong.push(`${c.what}: ${fetched} pieces fetched`);
      if (!r.steps.slice(r.steps.indexOf('fetch'), lastFetch).includes('parse')) wrong.push(`${c.what}: nothing parsed before the last piece came`);
      if (!(r.longest < Math.min(r.whole / 4, STEP_CHARS))) wrong.push(`${c.what}: ${r.longest} of ${r.whole} characters parsed in one step`);
    }
    assert.deepEqual(wrong, []);
  });

  uiTest(host, 'the pieces of a large answer are the bytes the window wrote, each served once', async () => {
    const r = await app.js(`
      const text = await window.webkit.messageHandlers.lorvex.postMessage(
        JSON.stringify({ op: 'invoke', name: 'read_danmaku', args: { entryRoot: args[0] } }));
      const names = JSON.parse(text).stored;
      if (!Array.isArray(names)) return { reply: text.length };
      const refused = (url) => fetch(url, { cache: 'no-store' }).then((res) => 'served ' + res.status, () => 'refused');
      const pieces = [];
      for (const name of names) pieces.push(new Uint8Array(await (await fetch('/__reply/' + name, { cache: 'no-store' })).arrayBuffer()));
      const whole = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
      pieces.reduce((at, p) => { whole.set(p, at); return at + p.length; }, 0);
      return {
        reply: text.length,
        sizes: pieces.map((p) => p.length),
        whole: new TextDecoder('utf-8', { ignoreBOM: true }).decode(whole),
        again: await refused('/__reply/' + names[0]),
        unknown: await refused('/__reply/' + '0'.repeat(32)),
        pageFile: await refused('/__reply/index.html'),
        page: await refused('/index.html'),
      };`, entryRoot);
    assert.ok(r.reply < 1000, `the reply itself is short (${r.reply} characters)`);
    assert.ok(r.sizes, 'the reply names the pieces');
    const count = Math.ceil(envelope.length / PIECE);
    assert.deepEqual(r.sizes, [...Array(count - 1).fill(PIECE), envelope.length - (count - 1) * PIECE]);
    assert.ok(r.whole === envelopeText(), 'the joined pieces are the envelope');
    assert.equal(r.again, 'refused');
    assert.equal(r.unknown, 'refused');
    assert.equal(r.pageFile, 'refused');
    assert.equal(r.page, 'served 200');
  });

  uiTest(host, 'a piece that cannot be fetched rejects the call with a text, and the next call is answered', async () => {
    const r = await app.js(`
      const real = window.fetch;
      window.fetch = (url, options) => (String(url).includes('/__reply/')
        ? Promise.resolve(new Response('', { status: 404 })) : real(url, options));
      let failed;
      try {
        await lorvex.invoke('read_danmaku', { entryRoot: args[0] });
        failed = 'answered';
      } catch (e) {
        failed = e;
      } finally {
        window.fetch = real;
      }
      return { failed, next: (await lorvex.invoke('read_danmaku', { entryRoot: args[0] })).items.length };`, entryRoot);
    assert.deepEqual(r, { failed: '结果未能完整取回（HTTP 404），请重试', next: items.length });
  });
});

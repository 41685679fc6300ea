// Cache texts with bidirectional controls in the real window: a title, uploader or
// series name that overrides the direction (U+202E), or holds isolate controls of its
// own, must not reorder the text shown after it. Measured by where the glyphs of that
// text are drawn.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { Host, uiTest } from './harness.mjs';
import { makeCache, openFolders } from './fixtures.mjs';

const host = new Host();
let app;
before(async () => { app = await host.start(); });
after(() => host.close());

const RLO = '\u202e';
const PDI = '\u2069';
const RLI = '\u2067';

// In the page: the glyphs of `after` (the first text of it below `css`), each with its
// left edge, and the right edge of the text before it on the same line; null when not found.
const GLYPHS = `
  const [css, after] = args;
  const root = document.querySelector(css);
  if (!root) return null;
  const nodes = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let text = '';
  for (let n = walker.nextNode(); n; n = walker.nextNode()) { nodes.push([n, text.length]); text += n.data; }
  const at = text.indexOf(after);
  if (at < 0) return null;
  const rectOf = (i) => {
    let k = nodes.length - 1;
    while (nodes[k][1] > i) k--;
    const r = document.createRange();
    r.setStart(nodes[k][0], i - nodes[k][1]);
    r.setEnd(nodes[k][0], i - nodes[k][1] + 1);
    return r.getBoundingClientRect();
  };
  const lefts = [];
  for (let i = at; i < at + after.length; i++) if (after[i - at] !== ' ') lefts.push(rectOf(i).left);
  const line = rectOf(at).top;
  let beforeRight = -Infinity;
  for (let i = 0; i < at; i++) {
    const r = rectOf(i);
    if (r.width > 0 && Math.abs(r.top - line) < 2) beforeRight = Math.max(beforeRight, r.right);
  }
  return { lefts, beforeRight };`;

async function assertReadsInOrder(css, after, what) {
  const g = await app.js(GLYPHS, css, after);
  assert.ok(g, `${what}: "${after}" is shown`);
  for (let i = 1; i < g.lefts.length; i++) {
    assert.ok(g.lefts[i] > g.lefts[i - 1], `${what}: "${after}" reads left to right (${g.lefts.join(', ')})`);
  }
  assert.ok(g.lefts[0] >= g.beforeRight - 1, `${what}: "${after}" follows the text before it (${g.lefts[0]} < ${g.beforeRight})`);
}

uiTest(host, 'a hostile cache text does not reorder the text after it', async () => {
  const cache = makeCache([
    { title: 'Tel' + RLO + 'tit', part: 'PART 12', owner: RLO + 'resu', ownerId: 42, created: 3 },
    // An isolate end of its own, then an override; an isolate it leaves open after a
    // right-to-left letter: the text's own isolate controls must not end or keep open
    // the isolation around it.
    { title: 'X' + PDI + RLO + 'live', part: 'NEXT 34', owner: '\u0628' + RLI + 'x', ownerId: 7, created: 2 },
    { title: '番', season: RLO + 'nosaes', epIndex: '3', epTitle: 'EP', epId: 5, created: 1 },
  ]);
  await openFolders(app, [cache.root]);
  const entry = (i) => `state.entries.find((e) => e.root === ${JSON.stringify(cache.dirs[i])})`;
  const row = (i) => `#list .entry[data-root=${JSON.stringify(cache.dirs[i])}] .title-line`;
  await app.waitFor(`document.querySelectorAll('#list .row.entry').length === 3`, 'the rows');
  await assertReadsInOrder(row(0), ' · PART 12', 'row title');
  await assertReadsInOrder(row(1), ' · NEXT 34', 'row title with an early isolate end');

  await app.js(`openDetail(${entry(0)});`);
  await assertReadsInOrder('#detail-table', ' (UID 42)', 'detail uploader');
  await app.js(`openDetail(${entry(1)});`);
  await assertReadsInOrder('#detail-table', ' (UID 7)', 'detail uploader whose isolate stays open');
  await app.js(`openDetail(${entry(2)});`);
  await assertReadsInOrder('#detail-table', ' · 第3话', 'detail series');
  await app.js(`hideModal('detail-modal');`);

  // The player's title and queue lines.
  await app.js(`playEntry(${entry(0)}, [${entry(0)}, ${entry(1)}]);`);
  await app.waitFor('player.ready', 'the player ready');
  await assertReadsInOrder('#pl-title', ' · PART 12', 'player title');
  await app.js(`setQueueOpen(true);`);
  await assertReadsInOrder('#pl-queue-list .q-row:nth-child(1) .q-title', ' · PART 12', 'queue line');
  await assertReadsInOrder('#pl-queue-list .q-row:nth-child(2) .q-title', ' · NEXT 34', 'queue line with an early isolate end');
  await app.js('closePlayer();');
});

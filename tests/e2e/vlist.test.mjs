// The page's one windowing helper (VirtualList) in the real window, on lists of its own:
// fixed and measured heights, only the rows near the viewport, nothing while hidden,
// new measures at a new width, and lists taller than the engine's boxes.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { Host, uiTest } from './harness.mjs';

const host = new Host();
let app;
before(async () => { app = await host.start(); });
after(() => host.close());

// A scroller of 300 px (in a wrapper that can hide it) with a list of `count` rows; a
// row's height is `fixed` px, or estimated at 20 px and measured, its text being
// `words(i)` words that wrap. Counts what was built and what `onWidth` was told, on
// window.__vl.
function makeList({ count, fixed = 0, words = 'null', overscan = 100, hidden = false, width = 300 }) {
  return app.js(`
    document.getElementById('vl-test')?.remove();
    const wrap = el('div', { id: 'vl-test', style: 'position: fixed; left: 10px; top: 10px; z-index: 99; background: #000' });
    wrap.hidden = ${hidden};
    const scroller = el('div', { style: 'height: 300px; width: ${width}px; overflow-y: auto; position: relative' });
    const box = el('div', { style: 'position: relative' });
    scroller.append(box);
    wrap.append(scroller);
    document.body.append(wrap);
    const words = ${words};
    const t = { built: [], widths: [], scroller, box, wrap };
    const list = new VirtualList(scroller, box, {
      overscan: ${overscan},
      measure: ${!fixed},
      onWidth: (w) => t.widths.push(w),
    });
    t.list = list;
    window.__vl = t;
    list.setRows({
      count: ${count},
      heightOf: () => ${fixed || 20},
      build: (i) => {
        t.built.push(i);
        const text = words ? Array.from({ length: words(i) }, () => '词语').join(' ') : 'row ' + i;
        return el('div', { class: 'vl-row', dataset: { i }, style: 'position: absolute; left: 0; right: 0; font: 14px/20px sans-serif'
          + (${fixed} ? '; height: ${fixed}px' : '') }, text);
      },
    });`);
}

// The rows in the box, in order: index, top and bottom against the scroller's content,
// and whether they lie in the viewport.
const drawnRows = () => app.js(`const t = window.__vl;
  const sc = t.scroller.getBoundingClientRect();
  return Array.from(t.box.children, (n) => {
    const b = n.getBoundingClientRect();
    return { i: Number(n.dataset.i), top: b.top - sc.top + t.scroller.scrollTop, bottom: b.bottom - sc.top + t.scroller.scrollTop,
      inView: b.bottom > sc.top && b.top < sc.bottom };
  });`);
const frame = () => app.js('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');

// Drawn rows: in order, each where the one before ends, covering the viewport.
function assertContiguous(rows, what) {
  assert.ok(rows.length > 0, `${what}: rows drawn`);
  for (let k = 1; k < rows.length; k++) {
    assert.equal(rows[k].i, rows[k - 1].i + 1, `${what}: rows in order`);
    assert.ok(Math.abs(rows[k].top - rows[k - 1].bottom) < 1, `${what}: row ${rows[k].i} at ${rows[k].top}, the one before ends at ${rows[k - 1].bottom}`);
  }
}

uiTest(host, 'only the rows near the viewport are drawn, at fixed or measured heights, wherever it is scrolled', async () => {
  // [what, options, scroll positions to visit]
  const cases = [
    ['fixed heights', { count: 10_000, fixed: 30 }, [0, 150_000, 299_700]],
    ['measured heights', { count: 10_000, words: '(i) => 1 + (i * 7) % 13' }, [0, 50_000, 'end']],
  ];
  for (const [what, options, scrolls] of cases) {
    await makeList(options);
    for (const at of scrolls) {
      await app.js(`const sc = window.__vl.scroller; sc.scrollTop = ${at === 'end' ? 'sc.scrollHeight' : at};`);
      await frame();
      const rows = await drawnRows();
      assertContiguous(rows, `${what} at ${at}`);
      const view = await app.js(`const sc = window.__vl.scroller; return [sc.scrollTop, sc.scrollTop + sc.clientHeight];`);
      assert.ok(rows[0].top <= view[0] && rows.at(-1).bottom >= view[1] - 1, `${what} at ${at}: the viewport is covered`);
      // The viewport with at most the overscan (100 px) and a row on each side.
      assert.ok(rows[0].top >= view[0] - 100 - 200 && rows.at(-1).top <= view[1] + 100, `${what} at ${at}: ${rows[0].top}..${rows.at(-1).bottom} for ${view}`);
      assert.ok(rows.length < 60, `${what} at ${at}: ${rows.length} rows`);
      if (at === 'end') assert.equal(rows.at(-1).i, options.count - 1, `${what}: the last row at the end`);
    }
    if (options.fixed) {
      assert.equal(await app.js('return window.__vl.box.getBoundingClientRect().height;'), options.count * options.fixed);
    }
  }
});

uiTest(host, 'a hidden list builds and measures nothing, and draws once it is shown', async () => {
  await makeList({ count: 150_000, words: '(i) => 1 + i % 5', hidden: true });
  await frame();
  assert.deepEqual(await app.js('return [window.__vl.built.length, window.__vl.widths];'), [0, []]);
  // New rows while hidden are not drawn either.
  await app.js(`window.__vl.list.setRows({ ...{ count: 150_000, heightOf: () => 20, build: (i) => { window.__vl.built.push(i);
    return el('div', { class: 'vl-row', dataset: { i }, style: 'position: absolute; left: 0; right: 0; font: 14px/20px sans-serif' }, '词语 ' + i); } } });`);
  await frame();
  assert.equal(await app.js('return window.__vl.built.length;'), 0);
  await app.js('window.__vl.wrap.hidden = false;');
  await app.waitFor('window.__vl.built.length > 0', 'the rows drawn once shown');
  await frame();
  const rows = await drawnRows();
  assertContiguous(rows, 'shown');
  assert.equal(rows[0].i, 0);
  assert.ok(rows.length < 40 && rows.some((r) => r.inView), `${rows.length} rows`);
  assert.deepEqual(await app.js('return window.__vl.widths;'), [await app.js('return window.__vl.scroller.clientWidth;')]);
  // Hidden again, and scrolled rows come in: nothing is built until shown.
  await app.js('window.__vl.wrap.hidden = true; window.__vl.built.length = 0; window.__vl.list.schedule();');
  await frame();
  assert.equal(await app.js('return window.__vl.built.length;'), 0);
});

uiTest(host, 'a new width measures the rows again; rows taller than a box of the engine still reach the last', async () => {
  await makeList({ count: 2_000, words: '(i) => 4 + i % 9', width: 300 });
  await frame();
  const narrow = await drawnRows();
  assertContiguous(narrow, 'at 300 px');
  await app.js(`window.__vl.scroller.style.width = '600px';`);
  await app.waitFor('window.__vl.widths.length === 2', 'the new width told');
  await frame();
  const wide = await drawnRows();
  assertContiguous(wide, 'at 600 px');
  const height = (rows, i) => { const r = rows.find((x) => x.i === i); return r.bottom - r.top; };
  assert.ok(height(wide, 8) < height(narrow, 8), `row 8: ${height(wide, 8)} px wide against ${height(narrow, 8)} px narrow`);

  // Rows of fixed heights stay the same nodes at a new width (a double click on one
  // must not land on a new node).
  await makeList({ count: 2_000, fixed: 30, width: 300 });
  await frame();
  await app.js('window.__vl.box.firstChild.__kept = true;');
  await app.js(`window.__vl.scroller.style.width = '600px';`);
  await app.waitFor('window.__vl.widths.length === 2', 'the new width told');
  await frame();
  assert.equal(await app.js('return window.__vl.box.firstChild.__kept === true;'), true, 'the same node');

  // 1,000,000 rows of 40 px: 40,000,000 px in a box of at most 16,000,000.
  await makeList({ count: 1_000_000, fixed: 40 });
  assert.ok(await app.js('return window.__vl.box.getBoundingClientRect().height;') <= 16_000_000);
  for (const at of ['middle', 'end']) {
    await app.js(`const sc = window.__vl.scroller; sc.scrollTop = ${at === 'end' ? 'sc.scrollHeight' : 'sc.scrollHeight / 2'};`);
    await frame();
    const rows = await drawnRows();
    assertContiguous(rows, at);
    assert.ok(rows.some((r) => r.inView) && rows.length < 30, `${at}: ${rows.length} rows`);
    if (at === 'end') {
      assert.equal(rows.at(-1).i, 999_999);
      assert.ok(Math.abs(rows.at(-1).bottom - await app.js('return window.__vl.scroller.scrollHeight;')) < 1, 'the last row ends the list');
    } else {
      assert.ok(Math.abs(rows[0].i - 500_000) < 1000, `the middle: row ${rows[0].i}`);
    }
  }
  await app.js(`document.getElementById('vl-test').remove();`);
});

uiTest(host, 'new rows keep the nodes of drawn rows of the same key and build the others', async () => {
  await makeList({ count: 10, fixed: 30 });
  // Rows with keys (undefined: none); each node is marked with the key it was built for.
  const setKeyed = (keys) => app.js(`const t = window.__vl; const keys = args[0];
    t.built = [];
    t.list.setRows({ count: keys.length, heightOf: () => 30, keyOf: (i) => keys[i] ?? undefined,
      build: (i) => {
        t.built.push(keys[i]);
        const node = el('div', { class: 'vl-row', dataset: { i }, style: 'position: absolute; left: 0; right: 0; height: 30px' }, String(keys[i]));
        node.__builtFor = keys[i];
        return node;
      } });
    // The rows beyond the view come in the next frame.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { built: t.built, shown: Array.from(t.box.children, (n) => [n.__builtFor, n.textContent, n.getBoundingClientRect().top]) };`, keys);
  const first = Array.from({ length: 40 }, (_, i) => 'k' + i);
  await setKeyed(first);
  // Drawn rows of before (the odd ones first), new keys, a row without a key, and a row of
  // before that was not drawn.
  const next = [...first.filter((_, i) => i % 2).slice(0, 6), 'n0', null, 'n1', 'k2', 'k30'];
  const got = await setKeyed(next);
  assert.deepEqual(got.built, ['n0', null, 'n1', 'k30']);
  assert.deepEqual(got.shown.map(([builtFor]) => builtFor), next.map((k) => k));
  // Each node shows its own key, in row order, one row after the other.
  got.shown.forEach(([builtFor, text, top], i) => {
    assert.equal(text, String(builtFor));
    assert.equal(top - got.shown[0][2], 30 * i, `row ${i} (${builtFor})`);
  });
  await app.js(`document.getElementById('vl-test').remove();`);
});

uiTest(host, 'a row scrolled to begins the view, the last one as far as the list goes', async () => {
  await makeList({ count: 1000, fixed: 30 });
  for (const [row, want] of [[500, 500 * 30], [999, 'end'], [3, 90]]) {
    await app.js(`window.__vl.list.scrollToRow(${row});`);
    const sc = await app.js(`const sc = window.__vl.scroller; return [sc.scrollTop, sc.scrollHeight - sc.clientHeight];`);
    assert.equal(sc[0], want === 'end' ? sc[1] : want, `row ${row}`);
    assert.ok((await drawnRows()).some((r) => r.i === row && r.inView), `row ${row} drawn in view`);
  }
  await app.js(`document.getElementById('vl-test').remove();`);
});

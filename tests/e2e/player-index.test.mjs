// The player's MP4 box reading (player-mp4.js) and the fragment index of a file
// (player-index.js) in the real window, on byte tables built in the page: box headers,
// timescales and fragment times, the segment index and the random-access table, the
// structure a fragment must have, and the index finding the fragment of a time from a
// table, from the boxes the feed passes, by walking headers and by probing far ahead,
// through a reader over the bytes that counts what it is asked for.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { Host, uiTest } from './harness.mjs';

const host = new Host();
let app;
before(async () => { app = await host.start(); });
after(() => host.close());

// The box builder and the files, run in the page (its source is sent with each script).
function pageKit() {
  const ascii = (s) => Uint8Array.from(s, (c) => c.charCodeAt(0));
  const cat = (...parts) => {
    const bs = parts.map((p) => (typeof p === 'string' ? ascii(p) : p));
    const out = new Uint8Array(bs.reduce((n, b) => n + b.length, 0));
    let at = 0;
    for (const b of bs) {
      out.set(b, at);
      at += b.length;
    }
    return out;
  };
  const int = (n, len) => {
    const b = new Uint8Array(len);
    for (let i = len - 1; i >= 0; i--, n = Math.floor(n / 256)) b[i] = n % 256;
    return b;
  };
  const u16 = (n) => int(n, 2);
  const u32 = (n) => int(n, 4);
  const u64 = (n) => int(n, 8);
  const box = (type, ...parts) => {
    const body = cat(...parts);
    return cat(u32(8 + body.length), type, body);
  };
  // A box with a 64-bit size.
  const wideBox = (type, ...parts) => {
    const body = cat(...parts);
    return cat(u32(1), type, u64(16 + body.length), body);
  };
  const full = (type, v, flags, ...parts) => box(type, int(v, 1), int(flags, 3), ...parts);
  const time = (v, n) => (v ? u64(n) : u32(n));
  const tkhd = (id, v) => full('tkhd', v, 3, time(v, 0), time(v, 0), u32(id), u32(0), time(v, 0), new Uint8Array(60));
  const mdhd = (scale, v) => full('mdhd', v, 0, time(v, 0), time(v, 0), u32(scale), time(v, 0), u16(0x55c4), u16(0));
  const trak = ({ id, scale, v = 0 }) => box('trak', tkhd(id, v),
    box('mdia', mdhd(scale, v), full('hdlr', 0, 0, u32(0), 'vide', new Uint8Array(13))));
  const initOf = (tracks) => cat(box('ftyp', 'isom', u32(512), 'isom'), box('moov', full('mvhd', 0, 0, new Uint8Array(96)), ...tracks.map(trak)));
  // A track fragment: its tfhd, tfdt (version 1: 64-bit) and a trun of `samples` sizes.
  const traf = ({ id, ticks, v = 0, samples = 1 }) => box('traf', full('tfhd', 0, 0x020000, u32(id)),
    full('tfdt', v, 0, time(v, ticks)), full('trun', 0, 0x200, u32(samples), new Uint8Array(4 * samples)));
  const moofOf = (seq, trafs) => box('moof', full('mfhd', 0, 0, u32(seq)), ...trafs.map(traf));
  const mdatHead = (n) => cat(u32(8 + n), 'mdat');
  const sidxOf = ({ v = 0, scale, ept = 0, first = 0, refs }) => full('sidx', v, 0, u32(1), u32(scale), time(v, ept), time(v, first),
    u16(0), u16(refs.length), ...refs.map((r) => cat(u32((r.index ? 0x80000000 : 0) + r.size), u32(r.dur), u32(0x90000000))));
  // lens: the byte counts less one of the traf, trun and sample numbers of each entry.
  const tfraOf = ({ v = 0, id, lens = [0, 0, 0], entries }) => full('tfra', v, 0, u32(id), u32((lens[0] << 4) | (lens[1] << 2) | lens[2]),
    u32(entries.length), ...entries.map((e) => cat(time(v, e.ticks), time(v, e.off), int(1, lens[0] + 1), int(1, lens[1] + 1), int(e.sample || 1, lens[2] + 1))));
  const mfraOf = (tfras, wide = false) => {
    const inner = cat(...tfras);
    const size = (wide ? 16 : 8) + inner.length + 16;
    return (wide ? wideBox : box)('mfra', inner, full('mfro', 0, 0, u32(size)));
  };

  // Media data: bytes of no pattern, the same for the same file offset in every read.
  const NOISE = (() => {
    const b = new Uint8Array(65521);
    let x = 2463534242;
    for (let i = 0; i < b.length; i++) {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      b[i] = x & 255;
    }
    return b;
  })();

  // A fragmented file, held as its boxes' headers over media data made on each read (so
  // that files of hours cost no memory): the init segment of `tracks`; `count` fragments,
  // fragment i lasting dur(i) s (in whole ticks of each track) with size(i) bytes of media
  // data (wideMdat(i): behind a 64-bit size), holding fake(i, t) at fakeAt(i, n) of its n
  // bytes; a segment index right after the init segment (`index` 'sidx') or a
  // random-access table at the end ('mfra'). `frags`: where each fragment begins
  // ({ t, off }, t as the index reads it: its latest track time).
  function makeFile({ tracks = [{ id: 1, scale: 90000 }], count, dur = () => 2, size = () => 4000, fake = null, fakeAt = (i, n) => n >> 1,
    index = '', wide = false, samples = () => 1, wideMdat = () => false }) {
    const init = initOf(tracks);
    const parts = [];
    let t = 0;
    for (let i = 0; i < count; i++) {
      const moof = moofOf(i + 1, tracks.map((tr) => ({ id: tr.id, ticks: Math.round(t * tr.scale), v: wide ? 1 : 0, samples: samples(i) })));
      const n = size(i);
      const head = wideMdat(i) ? cat(u32(1), 'mdat', u64(16 + n)) : mdatHead(n);
      parts.push({ t: Math.max(...tracks.map((tr) => Math.round(t * tr.scale) / tr.scale)), moof, n, fake: fake ? fake(i, t) : null, fakeAt: fakeAt(i, n),
        ticks: Math.round(t * tracks[0].scale), head, span: moof.length + head.length + n });
      t += dur(i);
    }
    const heads = [{ at: 0, bytes: init }];
    let off = init.length;
    let sidxAt = -1;
    if (index === 'sidx') {
      const sidx = sidxOf({ scale: tracks[0].scale, refs: parts.map((p, i) => ({ size: p.span, dur: (parts[i + 1] ? parts[i + 1].ticks : Math.round(t * tracks[0].scale)) - p.ticks })) });
      heads.push({ at: off, bytes: sidx });
      sidxAt = off;
      off += sidx.length;
    }
    const frags = [];
    let media = 0;
    for (const p of parts) {
      frags.push({ t: p.t, off });
      heads.push({ at: off, bytes: p.moof });
      heads.push({ at: off + p.moof.length, bytes: p.head });
      if (p.fake) heads.push({ at: off + p.moof.length + p.head.length + p.fakeAt, bytes: p.fake });
      off += p.span;
      media += p.n;
    }
    if (index === 'mfra') {
      const mfra = mfraOf([tfraOf({ id: tracks[0].id, entries: parts.map((p, i) => ({ ticks: p.ticks, off: frags[i].off })) })]);
      heads.push({ at: off, bytes: mfra });
      off += mfra.length;
    }
    return { init, frags, heads, length: off, media, end: t, sidxAt };
  }

  // The bytes `from` to `to` (inclusive) of a file of makeFile, or of a byte table.
  function bytesOf(f, from = 0, to = f.length - 1) {
    if (f instanceof Uint8Array) return f.slice(from, to + 1);
    const end = Math.min(to + 1, f.length);
    const out = new Uint8Array(Math.max(0, end - from));
    for (let at = from; at < end;) {
      const x = at % NOISE.length;
      const n = Math.min(NOISE.length - x, end - at);
      out.set(NOISE.subarray(x, x + n), at - from);
      at += n;
    }
    let lo = 0;
    let hi = f.heads.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (f.heads[mid].at + f.heads[mid].bytes.length <= from) lo = mid + 1;
      else hi = mid;
    }
    for (let k = lo; k < f.heads.length && f.heads[k].at < end; k++) {
      const h = f.heads[k];
      const a = Math.max(from, h.at);
      const b = Math.min(end, h.at + h.bytes.length);
      out.set(h.bytes.subarray(a - h.at, b - h.at), a - from);
    }
    return out;
  }

  // A reader over the file as the feed's is over the scheme: null at or past the end, a
  // short answer at the end. Counts the reads and their bytes on `log` (and fails a search
  // that goes on for ever); `onRead(n)` runs as read n answers.
  function readerOf(f, log, onRead = null) {
    return async (from, to) => {
      if (++log.reads > 20000) throw new Error('a search that does not end');
      log.asked = Math.max(log.asked, to - from + 1);
      if (log.starts) log.starts.push(from);
      await null;
      const bytes = from >= f.length ? null : bytesOf(f, from, to);
      if (bytes) log.bytes += bytes.length;
      if (onRead) onRead(log.reads);
      return bytes;
    };
  }

  // The index of a file as the feed makes it: its init segment read, the first `passed`
  // bytes fetched and their boxes followed (and their segment index read, as the feed
  // does with its first range).
  async function indexOf(f, { seconds = f.end, passed = 0, log = newLog(), signal = new AbortController().signal, onRead = null } = {}) {
    const fx = fragmentIndex(readerOf(f, log, onRead), signal, seconds);
    fx.init = f.init;
    fx.scales = trackTimescales(f.init);
    fx.runs[0].start = fx.runs[0].end = f.init.length;
    fx.fedTo = 0;
    const tracker = { next: f.init.length, held: null };
    if (passed) {
      const first = bytesOf(f, 0, passed - 1);
      fx.table = await segmentIndex(fx, first, f.init.length);
      trackBoxes(fx, tracker, first.subarray(f.init.length), f.init.length);
      fx.seenTo = passed;
    }
    return { fx, tracker, log };
  }
  const newLog = () => ({ reads: 0, bytes: 0, asked: 0 });

  // The fragment the feed restarts from for `t`: the last one that begins half a second
  // before it, or the first.
  const restartOf = (f, t) => f.frags.filter((x) => x.t <= t - 0.5).at(-1) || f.frags[0];

  return { ascii, cat, int, u16, u32, u64, box, wideBox, full, initOf, traf, moofOf, mdatHead, sidxOf, tfraOf, mfraOf,
    makeFile, bytesOf, readerOf, indexOf, newLog, restartOf };
}

// Runs `body` in the page with the kit's names in scope.
const KIT = `const { ${Object.keys(pageKit()).join(', ')} } = (${pageKit})();\n`;
const inPage = (body, ...args) => app.js(KIT + body, ...args);

uiTest(host, 'box headers: 32 and 64-bit sizes, a size of 0 to the end, damaged and short headers', async () => {
  const got = await inPage(`
    const head = (size, type, wide) => wide === undefined ? cat(u32(size), type) : cat(u32(1), type, u64(wide));
    // [what, bytes, at, rest]
    const cases = [
      ['a box', cat(head(24, 'moov'), new Uint8Array(16)), 0, undefined],
      ['at an offset', cat(new Uint8Array(5), head(9, 'free'), new Uint8Array(1)), 5, undefined],
      ['a 64-bit size', cat(head(1, 'mdat', 2 ** 33 + 5), new Uint8Array(4)), 0, undefined],
      ['a 64-bit size of 16', head(1, 'mdat', 16), 0, undefined],
      ['a size of 0: to the end of the file', cat(head(0, 'mdat'), new Uint8Array(4)), 0, 1000],
      ['a size of 0 with no end known', head(0, 'mdat'), 0, undefined],
      ['a size below the header', head(7, 'free'), 0, undefined],
      ['a size of 1 with a 64-bit size below its header', head(1, 'mdat', 15), 0, undefined],
      ['7 bytes of a header', cat(u32(100), ascii('moo')), 0, undefined],
      ['a 64-bit header cut', cat(u32(1), 'mdat', u32(0)), 0, undefined],
      ['past the end', head(8, 'free'), 9, undefined],
    ];
    const boxes = cases.map(([what, bytes, at, rest]) => [what, boxAt(bytes, at, rest)]);
    // The boxes of a table as far as they are whole: one of a 64-bit size, one that
    // runs to the end of its parent, and a box cut by the end.
    const seq = cat(box('ftyp', new Uint8Array(8)), wideBox('free', new Uint8Array(3)), cat(u32(0), 'mdat', new Uint8Array(6)));
    const cut = cat(box('free', new Uint8Array(4)), box('skip', new Uint8Array(20)).subarray(0, 20));
    return { boxes, seq: [...childBoxes(seq)], cut: [...childBoxes(cut)], inner: [...childBoxes(seq, 16, 35)] };`);
  const want = {
    'a box': { type: 'moov', size: 24, head: 8 },
    'at an offset': { type: 'free', size: 9, head: 8 },
    'a 64-bit size': { type: 'mdat', size: 2 ** 33 + 5, head: 16 },
    'a 64-bit size of 16': { type: 'mdat', size: 16, head: 16 },
    'a size of 0: to the end of the file': { type: 'mdat', size: 1000, head: 8 },
    'a size of 0 with no end known': { type: 'mdat', size: null, head: 8 },  // Infinity comes back as null
  };
  for (const [what, b] of got.boxes) assert.deepEqual(b, want[what] ?? null, what);
  assert.deepEqual(got.seq, [
    { type: 'ftyp', at: 0, end: 16, body: 8 },
    { type: 'free', at: 16, end: 35, body: 32 },
    { type: 'mdat', at: 35, end: 49, body: 43 },
  ]);
  assert.deepEqual(got.cut, [{ type: 'free', at: 0, end: 12, body: 8 }]);
  assert.deepEqual(got.inner, [{ type: 'free', at: 16, end: 35, body: 32 }]);
});

uiTest(host, 'timescales by track id and the time of a fragment: its latest known track time', async () => {
  const got = await inPage(`
    // Tracks of both versions, one with no timescale, one with no mdhd, one outside any moov.
    const init = cat(box('ftyp', 'isom'), box('moov', full('mvhd', 0, 0, new Uint8Array(96)),
      box('trak', full('tkhd', 0, 3, new Uint8Array(8), u32(1), new Uint8Array(68)), box('mdia', full('mdhd', 0, 0, new Uint8Array(8), u32(90000), new Uint8Array(8)))),
      box('trak', full('tkhd', 1, 3, new Uint8Array(16), u32(2), new Uint8Array(72)), box('mdia', full('mdhd', 1, 0, new Uint8Array(16), u32(44100), new Uint8Array(12)))),
      box('trak', full('tkhd', 0, 3, new Uint8Array(8), u32(3), new Uint8Array(68)), box('mdia', full('mdhd', 0, 0, new Uint8Array(8), u32(0), new Uint8Array(8)))),
      box('trak', full('tkhd', 0, 3, new Uint8Array(8), u32(4), new Uint8Array(68)), box('mdia', box('hdlr', new Uint8Array(20))))),
      box('trak', full('tkhd', 0, 3, new Uint8Array(8), u32(5), new Uint8Array(68)), box('mdia', full('mdhd', 0, 0, new Uint8Array(8), u32(1000), new Uint8Array(8)))));
    const scales = trackTimescales(init);
    const known = new Map([[1, 90000], [2, 44100]]);
    // [what, trafs]
    const cases = [
      ['one track', [{ id: 1, ticks: 900000 }]],
      ['the latest of two tracks', [{ id: 1, ticks: 90000 * 10 }, { id: 2, ticks: 44100 * 10.5 }]],
      ['the latest, listed first', [{ id: 2, ticks: 44100 * 12 }, { id: 1, ticks: 90000 * 11 }]],
      ['a 64-bit time', [{ id: 1, ticks: 90000 * 2 ** 33, v: 1 }]],
      ['an unknown track beside a known one', [{ id: 9, ticks: 90000 * 5000 }, { id: 1, ticks: 90000 * 3 }]],
      ['unknown tracks only', [{ id: 9, ticks: 90000 }, { id: 3, ticks: 5 }]],
      ['no track fragments', []],
    ];
    const times = cases.map(([what, trafs]) => [what, moofTime(moofOf(1, trafs), known)]);
    // A track fragment without its tfdt, or without its tfhd, gives no time.
    const noTfdt = box('moof', full('mfhd', 0, 0, u32(1)), box('traf', full('tfhd', 0, 0x020000, u32(1))), traf({ id: 2, ticks: 44100 * 4 }));
    const noTfhd = box('moof', full('mfhd', 0, 0, u32(1)), box('traf', full('tfdt', 0, 0, u32(90000 * 50))), traf({ id: 2, ticks: 44100 * 4 }));
    return { scales: [...scales], times, partial: [moofTime(noTfdt, known), moofTime(noTfhd, known)] };`);
  assert.deepEqual(got.scales, [[1, 90000], [2, 44100]]);
  assert.deepEqual(got.times, [
    ['one track', 10],
    ['the latest of two tracks', 10.5],
    ['the latest, listed first', 12],
    ['a 64-bit time', 2 ** 33],
    ['an unknown track beside a known one', 3],
    ['unknown tracks only', null],
    ['no track fragments', null],
  ]);
  assert.deepEqual(got.partial, [4, 4]);
});

uiTest(host, 'the fragments of a segment index and of a random-access table', async () => {
  const got = await inPage(`
    const refs = [{ size: 1000, dur: 180000 }, { size: 2500, dur: 90000 }, { size: 700, dur: 45000 }];
    // [what, sidx box, its file offset]
    const sidx = [
      ['version 0', sidxOf({ scale: 90000, refs }), 500],
      ['version 1: 64-bit times and offsets', sidxOf({ v: 1, scale: 90000, ept: 90000 * 2 ** 33, first: 2 ** 32 + 100, refs }), 500],
      ['a first offset past the index', sidxOf({ scale: 1000, ept: 4000, first: 64, refs: [{ size: 10, dur: 500 }, { size: 20, dur: 500 }] }), 0],
      ['a 64-bit box size', wideBox('sidx', sidxOf({ scale: 90000, refs }).subarray(8)), 100],
      ['a reference to a further index', sidxOf({ scale: 90000, refs: [refs[0], { ...refs[1], index: true }] }), 500],
      ['no timescale', sidxOf({ scale: 0, refs }), 500],
      ['more references than the box holds', sidxOf({ scale: 90000, refs }).subarray(0, 50), 500],
      ['a box too short for its own fields', cat(u32(24), sidxOf({ scale: 90000, refs }).subarray(4, 24)), 500],
    ].map(([what, b, at]) => [what, sidxFragments(b, at)]);

    const scales = new Map([[1, 90000], [2, 48000]]);
    const entries = [{ ticks: 0, off: 800 }, { ticks: 180000, off: 5000 }, { ticks: 360000, off: 9000 }];
    // [what, mfra box]
    const mfra = [
      ['version 0', mfraOf([tfraOf({ id: 1, entries })])],
      ['version 1', mfraOf([tfraOf({ v: 1, id: 1, entries: [{ ticks: 90000 * 2 ** 33, off: 2 ** 33 }, { ticks: 90000 * (2 ** 33 + 2), off: 2 ** 33 + 4000 }] })])],
      ['number fields of 2, 3 and 4 bytes', mfraOf([tfraOf({ id: 1, lens: [1, 2, 3], entries })])],
      ['number fields of 4, 1 and 2 bytes, version 1', mfraOf([tfraOf({ v: 1, id: 1, lens: [3, 0, 1], entries })])],
      ['several entries of one fragment', mfraOf([tfraOf({ id: 1, entries: [entries[0], { ticks: 90000, off: 800, sample: 30 }, entries[1],
        { ticks: 270000, off: 5000, sample: 30 }, entries[2]] })])],
      ['the table of a track of no known timescale first', mfraOf([tfraOf({ id: 7, entries: [{ ticks: 5, off: 1 }] }),
        tfraOf({ id: 2, entries: entries.map((e) => ({ ...e, ticks: e.ticks / 90000 * 48000 })) })])],
      ['a table shorter than its entries, then a whole one', mfraOf([tfraOf({ id: 1, entries }).subarray(0, 40).map((x, i) => i === 3 ? 40 : x),
        tfraOf({ id: 2, entries: [{ ticks: 48000, off: 77 }] })])],
      ['a 64-bit box size', mfraOf([tfraOf({ id: 1, entries })], true)],
      ['no known track', mfraOf([tfraOf({ id: 7, entries })])],
      ['no entries', mfraOf([tfraOf({ id: 1, entries: [] })])],
    ].map(([what, b]) => [what, mfraFragments(b, scales)]);
    return { sidx, mfra };`);
  const three = (at) => [{ t: 0, off: at }, { t: 2, off: at + 1000 }, { t: 3, off: at + 3500 }];
  const sidxSize = 32 + 3 * 12;
  assert.deepEqual(got.sidx, [
    ['version 0', three(500 + sidxSize)],
    ['version 1: 64-bit times and offsets', three(500 + sidxSize + 8 + 2 ** 32 + 100).map((f) => ({ ...f, t: f.t + 2 ** 33 }))],
    ['a first offset past the index', [{ t: 4, off: 56 + 64 }, { t: 4.5, off: 56 + 64 + 10 }]],
    ['a 64-bit box size', three(100 + sidxSize + 8)],
    ['a reference to a further index', null],
    ['no timescale', null],
    ['more references than the box holds', null],
    ['a box too short for its own fields', null],
  ]);
  const fromTable = [{ t: 0, off: 800 }, { t: 2, off: 5000 }, { t: 4, off: 9000 }];
  assert.deepEqual(got.mfra, [
    ['version 0', fromTable],
    ['version 1', [{ t: 2 ** 33, off: 2 ** 33 }, { t: 2 ** 33 + 2, off: 2 ** 33 + 4000 }]],
    ['number fields of 2, 3 and 4 bytes', fromTable],
    ['number fields of 4, 1 and 2 bytes, version 1', fromTable],
    ['several entries of one fragment', fromTable],
    ['the table of a track of no known timescale first', fromTable],
    ['a table shorter than its entries, then a whole one', [{ t: 1, off: 77 }]],
    ['a 64-bit box size', fromTable],
    ['no known track', null],
    ['no entries', null],
  ]);
});

uiTest(host, 'a fragment is told by its structure: moof data inside media data is refused', async () => {
  const got = await inPage(`
    const scales = new Map([[1, 1000]]);
    const moof = moofOf(3, [{ id: 1, ticks: 7000 }]);
    const withSize = (b, size) => cat(u32(size), b.subarray(4));
    const mfhdOf = (size) => cat(u32(size), 'mfhd', new Uint8Array(size - 8));
    const trafs = moof.subarray(24);
    const shortTfdt = box('moof', full('mfhd', 0, 0, u32(3)), box('traf', full('tfhd', 0, 0x020000, u32(1)), box('tfdt', new Uint8Array(2))));
    // [what, bytes from the moof on, the moof's size as its header says, bytes left in the file]
    const cases = [
      ['a fragment', cat(moof, mdatHead(100)), moof.length, moof.length + 108],
      ['a fragment whose mdat runs to the end of the file', cat(moof, u32(0), 'mdat'), moof.length, moof.length + 500],
      ['a fragment whose mdat has a 64-bit size', cat(moof, u32(1), 'mdat', u64(116)), moof.length, moof.length + 116],
      ['an mfhd of another size', cat(box('moof', mfhdOf(20), trafs), mdatHead(100)), moof.length + 4, 1000],
      ['no mfhd first', cat(box('moof', trafs, full('mfhd', 0, 0, u32(3))), mdatHead(100)), moof.length, 1000],
      ['children short of its end', cat(box('moof', moof.subarray(8), new Uint8Array(4)), mdatHead(100)), moof.length + 4, 1000],
      ['a child past its end', cat(withSize(moof, moof.length - 4), mdatHead(100)), moof.length - 4, 1000],
      ['no mdat after it', cat(moof, box('free', new Uint8Array(8))), moof.length, 1000],
      ['media data after it', cat(moof, new Uint8Array(64).fill(0x41)), moof.length, 1000],
      ['an mdat beyond the file', cat(moof, mdatHead(100)), moof.length, moof.length + 107],
      ['a moof beyond the file', cat(moof, mdatHead(100)), moof.length, moof.length - 1],
      ['a size that is not its header\\'s', cat(moof, mdatHead(100)), moof.length - 8, 1000],
      ['a track of no known timescale', cat(moofOf(3, [{ id: 2, ticks: 7000 }]), mdatHead(100)), moof.length, 1000],
      ['a tfdt too short for its time, at the end', cat(shortTfdt, mdatHead(100)), shortTfdt.length, 1000],
      ['the bytes end before the header after it', moof, moof.length, 1000],
    ];
    return { moof: moof.length, found: cases.map(([what, bytes, size, rest]) => [what, fragmentAt(bytes, size, rest, scales)]) };`);
  const n = got.moof;
  const want = {
    'a fragment': { t: 7, span: n + 108 },
    'a fragment whose mdat runs to the end of the file': { t: 7, span: n + 500 },
    'a fragment whose mdat has a 64-bit size': { t: 7, span: n + 116 },
  };
  for (const [what, frag] of got.found) assert.deepEqual(frag, want[what] ?? null, what);
});

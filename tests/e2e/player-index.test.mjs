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

  // The index of a file as the feed makes it: started from the file's first bytes, its
  // init segment and the rest of the first `passed` bytes fetched.
  async function indexOf(f, { seconds = f.end, passed = 0, log = newLog(), signal = new AbortController().signal, onRead = null } = {}) {
    const fx = fragmentIndex(readerOf(f, log, onRead), signal, seconds);
    await indexStart(fx, bytesOf(f, 0, Math.max(passed, f.init.length) - 1), f.init.length);
    return { fx, log };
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

uiTest(host, 'the fragment for a time from the segment index, the random-access table or the headers', async () => {
  const got = await inPage(`
    const targets = [0, 0.4, 1, 2.5, 33, 64.7, 119.9, 4.2, 71, 500];
    const out = [];
    for (const index of ['sidx', 'mfra', '']) {
      // Two tracks; fragments of 2 s with 20 KB of media data; the first 64 KiB fetched.
      const f = makeFile({ tracks: [{ id: 1, scale: 90000 }, { id: 2, scale: 44100 }], count: 60, size: (i) => 18000 + (i * 997) % 5000, index });
      const { fx, log } = await indexOf(f, { passed: 65536 });
      const fromSidx = fx.table;
      for (const t of targets) {
        const before = log.reads;
        const frag = await fragmentFor(fx, t);
        out.push({ index, t, got: frag, want: restartOf(f, t), reads: log.reads - before });
      }
      out.push({ index, sidx: fromSidx && fromSidx.length, asked: log.asked, bytes: log.bytes, media: f.media });
    }
    return out;`);
  for (const r of got.filter((x) => 't' in x)) assert.deepEqual(r.got, r.want, `${r.index || 'headers'}: ${r.t} s`);
  const reads = (index) => got.filter((x) => x.index === index && 't' in x).map((x) => x.reads);
  const totals = Object.fromEntries(got.filter((x) => !('t' in x)).map((x) => [x.index, x]));
  // The segment index comes from the first bytes, and costs no read.
  assert.equal(totals.sidx.sidx, 60);
  assert.deepEqual(reads('sidx'), reads('sidx').map(() => 0));
  // The random-access table is read once, at the first time asked for.
  assert.ok(reads('mfra')[0] > 0 && reads('mfra').slice(1).every((n) => n === 0), `reads: ${reads('mfra')}`);
  assert.ok(reads('mfra')[0] <= 4, `reads: ${reads('mfra')}`);
  // From the headers, with small reads, far fewer bytes than the media.
  for (const index of ['mfra', '']) {
    assert.ok(totals[index].asked <= 65536, `${index || 'headers'}: a read of ${totals[index].asked} bytes`);
  }
  assert.ok(totals[''].bytes * 4 < totals[''].media, `headers: ${totals[''].bytes} bytes read of ${totals[''].media}`);
});

uiTest(host, 'the fragments the feed passes are known from its bodies, cut at any byte', async () => {
  const got = await inPage(`
    const out = [];
    for (const index of ['', 'sidx']) {
      // The media data of the fifth fragment behind a 64-bit size.
      const f = makeFile({ tracks: [{ id: 1, scale: 90000 }, { id: 2, scale: 48000 }], count: 6, size: (i) => 150 + 40 * i, index,
        wideMdat: (i) => i === 4 });
      const file = bytesOf(f);
      const start = f.init.length;
      // Follows the file from its init segment on in bodies that end at each of \`cuts\`.
      const follow = async (cuts) => {
        const { fx } = await indexOf(f);
        let at = start;
        for (const c of [...cuts, file.length]) {
          passBytes(fx, file.subarray(at, c), at);
          at = c;
        }
        const run = fx.runs[0];
        return JSON.stringify({ frags: run.frags, end: run.end, runs: fx.runs.length, next: fx.follow.next, held: fx.follow.held,
          stats: [fx.spanFrags, fx.spanSecs, fx.fragMax, fx.fragBytes, fx.spanBytes] });
      };
      const whole = await follow([]);
      const bad = [];
      // One cut at every byte, two cuts at every pair of bytes of one moof (a moof cut
      // across three bodies), and bodies of one byte.
      for (let c = start + 1; c < file.length; c++) if (await follow([c]) !== whole) bad.push([c]);
      const m = f.frags[2].off;
      const mEnd = m + (f.frags[3].off - f.frags[2].off) - (150 + 40 * 2) - 8;
      for (let a = m + 1; a < mEnd; a++) for (let b = a + 1; b < mEnd; b++) if (await follow([a, b]) !== whole) bad.push([a, b]);
      if (await follow(Array.from({ length: file.length - start - 1 }, (_, i) => start + 1 + i)) !== whole) bad.push('bytes');
      // The fragments passed are found again without a read.
      const { fx, log } = await indexOf(f);
      passBytes(fx, file.subarray(start, 1000), start);
      passBytes(fx, file.subarray(1000), 1000);
      const times = [];
      for (const t of [0, 1.9, 2, 5.5, 9.99]) times.push([t, await fragmentFromHeaders(fx, t), f.frags.filter((x) => x.t <= t).at(-1)]);
      out.push({ index, whole: JSON.parse(whole), frags: f.frags, length: file.length, spans: f.frags.slice(1).map((x, i) => x.off - f.frags[i].off),
        bad: bad.slice(0, 5), times, reads: log.reads });
    }
    return out;`);
  for (const r of got) {
    const what = r.index || 'no index';
    assert.deepEqual(r.bad, [], `${what}: the cuts whose fragments differ`);
    assert.deepEqual(r.whole.frags, r.frags, what);
    assert.equal(r.whole.end, r.length, what);
    assert.equal(r.whole.runs, 1, what);
    assert.equal(r.whole.next, r.length, what);
    assert.equal(r.whole.held, null, what);
    // Five steps between the six fragments, each of 2 s; the largest and all of their bytes.
    assert.deepEqual(r.whole.stats, [5, 10, 2, Math.max(...r.spans), r.spans.reduce((a, b) => a + b)], what);
    for (const [t, frag, want] of r.times) assert.deepEqual(frag, want, `${what}: ${t} s`);
    assert.equal(r.reads, 0, what);
  }
});

uiTest(host, 'walking the headers reads the boxes to a time in small reads, never the media between', async () => {
  const got = await inPage(`
    // [what, file, fragments it has (a damaged or cut one ends it)]
    const damaged = makeFile({ count: 40, size: () => 20000 });
    const mdatOf = (f, i) => f.heads.find((h) => h.at > f.frags[i].off && h.bytes.length === 8);
    mdatOf(damaged, 24).bytes = cat(u32(3), 'mdat');
    const cut = makeFile({ count: 40, size: () => 20000 });
    cut.length = cut.frags[30].off + 50;
    const cases = [
      ['media data larger than a read', makeFile({ count: 40, size: () => 20000 }), 40],
      ['media data smaller than a read', makeFile({ count: 40, size: () => 300 }), 40],
      ['moofs larger than a read', makeFile({ count: 40, size: () => 20000, samples: () => 1500 }), 40],
      ['a damaged mdat header', damaged, 25],
      ['a file cut inside a moof', cut, 30],
    ];
    const out = [];
    for (const [what, f, has] of cases) {
      for (const t of [29, Infinity]) {
        const log = { ...newLog(), starts: [] };
        const { fx } = await indexOf(f, { log });
        const run = fx.runs[0];
        await walkRun(fx, run, t);
        // Where boxes begin: moof and mdat boxes, and the end of the file.
        const boxes = new Set([...f.frags.map((x) => x.off), ...f.heads.filter((h) => h.bytes.length === 8).map((h) => h.at), f.length]);
        out.push({ what, t: t === Infinity ? 'end' : t, has, frags: run.frags, want: f.frags.slice(0, has), done: run.done, end: run.end, length: f.length,
          reads: log.reads, bytes: log.bytes, asked: log.asked, moof: f.heads[1].bytes.length, media: f.media,
          within: log.starts.filter((x) => !boxes.has(x)) });
      }
    }
    return out;`);
  for (const r of got) {
    const what = `${r.what}, to ${r.t}`;
    // The fragments read are the file's, in order.
    assert.deepEqual(r.frags, r.want.slice(0, r.frags.length), what);
    if (r.t === 'end') {
      assert.equal(r.frags.length, r.has, what);
      assert.ok(r.done, what);
      if (r.has === 40) assert.equal(r.end, r.length, what);
    } else {
      // Walked to the first fragment after the time, and a read beyond it at most.
      const need = r.want.findIndex((x) => x.t > r.t) + 1;
      const perRead = Math.ceil(4096 / (r.want[1].off - r.want[0].off));
      assert.ok(r.frags.length >= need && r.frags.length <= need + perRead, `${what}: ${r.frags.length} fragments for ${need}`);
      assert.ok(!r.done, what);
    }
    // A read of 4 KiB, or of a whole moof box larger than that (then one more for the
    // mdat header after it); the media data never read.
    assert.ok(r.asked <= Math.max(4096, r.moof), `${what}: a read of ${r.asked}`);
    const readsPer = r.moof > 4096 ? 3 : 1;
    assert.ok(r.reads <= readsPer * r.frags.length + 2, `${what}: ${r.reads} reads for ${r.frags.length} fragments`);
    assert.deepEqual(r.within, [], `${what}: reads that begin inside a box`);
    if (r.moof < 4096 && r.want[1].off - r.want[0].off > 8192) assert.ok(r.bytes * 4 < r.media * r.frags.length / 40, `${what}: ${r.bytes} bytes read`);
  }
});

uiTest(host, 'probing far ahead finds the fragment of a time with a few small reads, on every shape of file', async () => {
  const got = await inPage(`
    // Fragment sizes that vary from one to the next as encoded media's do.
    const vary = (mean, spread) => (i) => Math.round(mean * (1 + spread * Math.sin(i * 12.9898) * Math.cos(i * 4.1414)));
    // [what, file options, the entry's duration (null: the file's)]
    const shapes = [
      ['audio at 32 kb/s, 2 s fragments, 90 min', { count: 2700, size: vary(8000, 0.1) }, null],
      ['video at 600 kb/s, 2 s fragments, 90 min', { count: 2700, size: vary(150000, 0.3) }, null],
      ['720p at 2 Mb/s, 2 s fragments, 30 min', { count: 900, size: vary(500000, 0.4) }, null],
      ['a quiet first half and a busy second, 1 s fragments', { count: 3600, dur: () => 1, size: (i) => (i < 1800 ? 20000 : 100000) + i % 7 * 500 }, null],
      ['10 s fragments at 300 kb/s, 150 min', { count: 900, dur: () => 10, size: vary(375000, 0.3) }, null],
      ['fragments of 1 to 6 s at 1 Mb/s', { count: 1500, dur: (i) => 1 + (i * 7) % 6, size: (i) => (1 + (i * 7) % 6) * 125000 }, null],
      ['an entry 5 min shorter than its file', { count: 2700, size: vary(150000, 0.3) }, 5100],
      ['an entry of no known duration', { count: 2700, size: vary(150000, 0.3) }, 0],
    ];
    const out = [];
    for (const [what, options, seconds] of shapes) {
      const f = makeFile(options);
      const passed = 8 * 1024 * 1024;
      for (const share of [0.25, 0.5, 0.8, 0.97, 1, 1.2]) {
        const t = f.end * share;
        const { fx, log } = await indexOf(f, { passed, seconds: seconds ?? f.end });
        const frag = await fragmentFor(fx, t);
        const want = restartOf(f, t);
        const known = fx.runs[0].frags.length;
        const last = f.frags[known - 1];
        out.push({ what, share, ok: JSON.stringify(frag) === JSON.stringify(want), got: frag, want,
          passedOver: f.frags.filter((x) => x.off > last.off && x.off <= want.off).length, mediaOver: want.off - last.off,
          reads: log.reads, bytes: log.bytes, asked: log.asked });
      }
    }
    return out;`);
  for (const r of got) {
    const what = `${r.what}, at ${r.share * 100}%`;
    assert.deepEqual(r.got, r.want, what);
    // A few reads (the file's length, probes where the bytes a second put the time, then
    // probes that halve the bytes between the fragments known around it, a short walk),
    // each about a fragment long, for hundreds or thousands of fragments passed over, and
    // far fewer bytes than their media. Where the bytes a second change halfway (a quiet
    // half, then a busy one), probes by the bytes a second alone creep up on the time from
    // one side: about 56 reads for a seek to the middle.
    assert.ok(r.reads <= 50, `${what}: ${r.reads} reads`);
    assert.ok(r.asked <= 4 * 1024 * 1024, `${what}: a read of ${r.asked} bytes`);
    if (r.passedOver >= 200) {
      assert.ok(r.reads * 10 < r.passedOver, `${what}: ${r.reads} reads for ${r.passedOver} fragments`);
      assert.ok(r.bytes * 5 < r.mediaOver, `${what}: ${r.bytes} bytes read for ${r.mediaOver}`);
    }
  }
});

uiTest(host, 'probing passes over what looks like a fragment inside media data', async () => {
  const got = await inPage(`
    const at = (t, id = 1) => [{ id, ticks: Math.round(t * 90000) }];
    const withMfhd = (size, t) => box('moof', cat(u32(size), 'mfhd', new Uint8Array(size - 8)), moofOf(1, at(t)).subarray(24));
    // [what, the bytes put in the middle of the media data of the fragment at t]
    const kinds = [
      ['a moof of its fragment\\'s time with no mdat after it', (t) => moofOf(1, at(t))],
      ['an mfhd of another size', (t) => cat(withMfhd(20, t), mdatHead(16))],
      ['children short of the moof\\'s end', (t) => cat(box('moof', moofOf(1, at(t)).subarray(8), new Uint8Array(4)), mdatHead(16))],
      ['an mdat beyond the file', (t) => cat(moofOf(1, at(t)), mdatHead(2 ** 31))],
      ['a track of no known timescale', (t) => cat(moofOf(1, at(t, 9)), mdatHead(16))],
      ['a time before the fragment known before it', () => cat(moofOf(1, at(0)), mdatHead(16))],
    ];
    // Of a fragment's structure, and later than any fragment: taken for one where no fragment
    // after it is known, until the fragments found before it run into it.
    const later = ['a time far past every fragment', (t) => cat(moofOf(1, at(t + 100000)), mdatHead(16))];
    const each = kinds.map(([, fake]) => fake);
    kinds.push(['all of these, one after another', (t, i) => each[i % each.length](t)], later);
    const out = [];
    for (const [what, fake] of kinds) {
      // Each somewhere else in its media data, and times anywhere in a fragment, so that
      // probes meet them before the fragment after them.
      const f = makeFile({ count: 600, size: (i) => 60000 + (i * 7919) % 9000, fake: (i, t) => fake(t, i),
        fakeAt: (i, n) => Math.floor((n - 200) * ((i * 37) % 97) / 97) });
      for (const share of [0.25, 0.5, 0.8, 0.99].flatMap((s) => [0.3, 1.1, 1.7].map((phase) => s + phase / f.end))) {
        const t = f.end * share;
        const { fx, log } = await indexOf(f, { passed: 2 * 1024 * 1024 });
        const frag = await fragmentFor(fx, t);
        out.push({ what, share, got: frag, want: restartOf(f, t), reads: log.reads, bytes: log.bytes, media: f.media });
      }
    }
    return out;`);
  for (const r of got) {
    const what = `${r.what}, at ${(r.share * 100).toFixed(3)}%`;
    assert.deepEqual(r.got, r.want, what);
    if (r.what === 'a time far past every fragment') continue;
    assert.ok(r.reads <= 60 && r.bytes * 5 < r.media * r.share, `${what}: ${r.reads} reads, ${r.bytes} bytes`);
  }
});

uiTest(host, 'the length of a file is found with a few small reads near its end', async () => {
  const got = await inPage(`
    const W = 65536;
    const lengths = [1, 100, W - 1, W, W + 1, 2 * W, 3 * W, 10 * 2 ** 20 + 17, 700 * 2 ** 20, 5 * 2 ** 30 + 3, 50 * 2 ** 30];
    // [what, what the feed has seen: { seenTo, bytes a second as a share of the true ones }]
    const estimates = [
      ['nothing seen', { seenTo: 0, rate: 0 }],
      ['the first range seen', { seenTo: 8 * 2 ** 20, rate: 0 }],
      ['bytes a second the file\\'s', { seenTo: 8 * 2 ** 20, rate: 1 }],
      ['bytes a second 1% over the file\\'s', { seenTo: 8 * 2 ** 20, rate: 1.01 }],
      ['bytes a second a third of the file\\'s', { seenTo: 8 * 2 ** 20, rate: 1 / 3 }],
      ['bytes a second three times the file\\'s', { seenTo: 8 * 2 ** 20, rate: 3 }],
    ];
    const out = [];
    for (const length of lengths) {
      for (const [what, e] of estimates) {
        if (e.seenTo > length) continue;
        const log = newLog();
        const fx = fragmentIndex(readerOf({ length, heads: [] }, log), new AbortController().signal, 3600);
        fx.initEnd = 1000;
        fx.seenTo = e.seenTo;
        // Seconds of 3600, so that the rate puts the end at length × rate.
        fx.spanSecs = 100;
        fx.spanBytes = e.rate * 100 * (length - fx.initEnd) / 3600;
        const found = await fileLength(fx);
        out.push({ what, length, found, reads: log.reads, asked: log.asked, tail: fx.tail ? fx.tail.at + fx.tail.bytes.length : null,
          again: [await fileLength(fx), log.reads] });
      }
    }
    return out;`);
  for (const r of got) {
    const what = `${r.length} bytes, ${r.what}`;
    assert.equal(r.found, r.length, what);
    // Found again without a read; the last read, where it ended short, is the tail.
    assert.deepEqual(r.again, [r.length, r.reads], what);
    if (r.tail !== null) assert.equal(r.tail, r.length, what);
    assert.ok(r.asked <= 65536, `${what}: a read of ${r.asked}`);
    const steps = Math.log2(Math.max(2, r.length / 65536));
    assert.ok(r.reads <= 2 * steps + 4, `${what}: ${r.reads} reads`);
    // Where the bytes a second put it, the end is in the first read.
    if (r.what === 'bytes a second the file\'s') assert.equal(r.reads, 1, what);
  }
});

uiTest(host, 'the random-access table is read at the end of the file, the segment index from the first bytes', async () => {
  const got = await inPage(`
    const W = 65536;
    // A file of a random-access table with its end changed by \`patch(bytes of its mfra)\`.
    const ending = (patch, options = {}) => {
      const f = makeFile({ count: 300, size: () => 20000, index: 'mfra', ...options });
      const mfra = f.heads.at(-1);
      mfra.bytes = patch(mfra.bytes.slice());
      f.length = mfra.at + mfra.bytes.length;
      return f;
    };
    const mfroSize = (b, n) => { b.set(u32(n), b.length - 4); return b; };
    const wide = (() => {
      const f = makeFile({ count: 300, size: () => 20000, index: 'mfra' });
      const narrow = f.heads.at(-1).bytes;
      const body = narrow.subarray(8, narrow.length - 16);
      f.heads.at(-1).bytes = mfraOf([body], true);
      f.length = f.heads.at(-1).at + f.heads.at(-1).bytes.length;
      return f;
    })();
    // [what, file, its length known before (as after a whole answer)]
    const cases = [
      ['a table in the last read', ending((b) => b), false],
      ['a table larger than a read', ending((b) => b, { count: 7000, size: () => 3000 }), false],
      ['a table of a file whose length is known', ending((b) => b), true],
      ['a table with a 64-bit size', wide, false],
      ['an mfro box of another size', ending((b) => cat(b.subarray(0, b.length - 16), cat(u32(20), b.subarray(b.length - 12), u32(0)))), false],
      ['an mfro box that points before the file', ending((b) => mfroSize(b, 2 ** 31)), false],
      ['an mfro box that points inside the table', ending((b) => mfroSize(b, b.length - 8)), false],
      ['an mfro box that points before the table', ending((b) => mfroSize(b, b.length + 20)), false],
      ['no random-access table', makeFile({ count: 300, size: () => 20000 }), false],
    ];
    const out = [];
    for (const [what, f, known] of cases) {
      const log = { ...newLog(), starts: [] };
      const { fx } = await indexOf(f, { passed: 2 * 2 ** 20, log });
      if (known) fx.length = f.length;
      const table = await readMfra(fx);
      const first = { reads: log.reads, asked: log.asked, starts: log.starts.slice() };
      fx.table = table;
      fx.tableTried = true;
      const t = f.end * 0.7;
      out.push({ what, table: table && table.length, right: !!table && JSON.stringify(table) === JSON.stringify(f.frags), ...first,
        length: f.length, mfra: f.heads.at(-1).bytes.length, frag: await fragmentFor(fx, t), want: restartOf(f, t) });
    }

    // The segment index from the first bytes, cut anywhere in it, or read with a small read.
    const f = makeFile({ count: 50, size: () => 5000, index: 'sidx' });
    const file = bytesOf(f);
    const sidxEnd = f.frags[0].off;
    const styp = box('styp', 'msdh', u32(0), 'msdh');
    const behindStyp = cat(f.init, styp, file.subarray(f.init.length));
    const further = cat(file.subarray(0, f.sidxAt), sidxOf({ scale: 90000, refs: [{ size: 100, dur: 90000, index: true }] }), file.subarray(sidxEnd));
    const long = cat(file.subarray(0, f.sidxAt), u32(file.length), file.subarray(f.sidxAt + 4));
    // [what, file, where its first bytes end]
    const starts = [
      ['the whole index in the first bytes', file, sidxEnd + 100],
      ['the first bytes end after its header', file, f.sidxAt + 9],
      ['the first bytes end in its middle', file, f.sidxAt + 300],
      ['the first bytes end a byte short of its end', file, sidxEnd - 1],
      ['an index behind an styp box', behindStyp, sidxEnd + styp.length + 10],
      ['an index that refers to further indexes', further, further.length],
      ['an index larger than the file', long, f.sidxAt + 100],
      ['a moof first', bytesOf(makeFile({ count: 50, size: () => 5000 })), 2000],
    ];
    const sidx = [];
    for (const [what, bytes, end] of starts) {
      const log = { ...newLog(), starts: [] };
      const fx = fragmentIndex(readerOf(bytes, log), new AbortController().signal, 100);
      const frags = await segmentIndex(fx, bytes.subarray(0, end), f.init.length);
      sidx.push({ what, frags, reads: log.starts.map((s) => [s, log.asked]) });
    }
    return { out, sidx, frags: f.frags, sidxAt: f.sidxAt, sidxSize: sidxEnd - f.sidxAt, styp: styp.length };`);
  for (const r of got.out) {
    assert.deepEqual(r.frag, r.want, `${r.what}: the fragment of a time`);
    const found = !/mfro|no random/.test(r.what);
    assert.equal(r.right, found, `${r.what}: ${r.table} fragments`);
    assert.ok(r.reads <= 4, `${r.what}: ${r.reads} reads`);
    // Small reads near the end; the table read whole only where the last one holds none of it.
    if (r.what === 'a table larger than a read') assert.equal(r.asked, r.mfra, r.what);
    else assert.ok(r.asked <= 65536, `${r.what}: a read of ${r.asked}`);
    if (r.what === 'a table of a file whose length is known') assert.deepEqual(r.starts, [r.length - 16, r.length - r.mfra], r.what);
  }
  const { frags, sidxAt, sidxSize } = got;
  const want = {
    'the whole index in the first bytes': [frags, []],
    'the first bytes end after its header': [frags, [[sidxAt, sidxSize]]],
    'the first bytes end in its middle': [frags, [[sidxAt, sidxSize]]],
    'the first bytes end a byte short of its end': [frags, [[sidxAt, sidxSize]]],
    'an index behind an styp box': [frags.map((x) => ({ ...x, off: x.off + got.styp })), []],
  };
  for (const r of got.sidx) {
    const [wantFrags, wantReads] = want[r.what] ?? [null, r.reads];
    assert.deepEqual(r.frags, wantFrags, r.what);
    assert.deepEqual(r.reads, wantReads, r.what);
  }
});

uiTest(host, 'an aborted signal ends a search at the read it is aborted in', async () => {
  const got = await inPage(`
    // [what, file, bytes the feed has passed, its length known]
    const cases = [
      ['probing a file without an index', makeFile({ count: 600, size: (i) => 60000 + (i * 7919) % 9000 }), 2 * 2 ** 20, false],
      ['walking large moofs from the start', makeFile({ count: 30, size: () => 20000, samples: () => 1500 }), 0, false],
      ['reading the random-access table', makeFile({ count: 6000, size: () => 3000, index: 'mfra' }), 2 ** 20, true],
    ];
    const out = [];
    for (const [what, f, passed, known] of cases) {
      const t = f.end * 0.8;
      const search = async (abortAt) => {
        const ctl = new AbortController();
        const log = newLog();
        let at = null;
        const { fx } = await indexOf(f, { passed, log, signal: ctl.signal, onRead: (n) => {
          if (n === abortAt) { ctl.abort(); at = n; }
        } });
        if (known) fx.length = f.length;
        if (abortAt === 0) ctl.abort();
        const frag = await fragmentFor(fx, t);
        return { frag, reads: log.reads, after: log.reads - (at ?? 0) };
      };
      const whole = await search(-1);
      const aborted = [];
      for (let k = 0; k <= whole.reads; k++) {
        const r = await search(k);
        if (r.after > 1) aborted.push([k, r.after]);
      }
      out.push({ what, reads: whole.reads, right: JSON.stringify(whole.frag) === JSON.stringify(restartOf(f, t)), aborted });
    }
    return out;`);
  for (const r of got) {
    assert.ok(r.right && r.reads >= 2, `${r.what}: ${r.reads} reads without an abort`);
    // At most the one read under way, when the reader does not heed the signal itself.
    assert.deepEqual(r.aborted, [], `${r.what}: [read aborted in, reads after it]`);
  }
});

'use strict';
// Reading the boxes of fragmented MP4 files, for the in-app player: where the init
// segment ends, the boxes of a byte table, the tracks' timescales, the time of a
// fragment, the fragments a segment index (sidx) or random-access table (mfra) lists,
// and whether bytes hold a whole fragment. Pure functions of the bytes given.

// Where the media data of an MP4 begins (its first moof, styp or sidx box), or -1
// while more bytes are needed. The init segment is the bytes before it. `walk.at`: the box
// boundary a walk over fewer of the same bytes reached, where this one goes on, and where
// it is left for the next, so that a file's first bytes, growing, are walked once.
function findInitEnd(bytes, walk = { at: 0 }) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  while (bytes.length - walk.at >= 8) {
    const at = walk.at;
    let size = view.getUint32(at);
    const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
    if (type === 'moof' || type === 'styp' || type === 'sidx') return at;
    if (size === 1) {
      if (bytes.length - at < 16) return -1;
      size = view.getUint32(at + 8) * 2 ** 32 + view.getUint32(at + 12);
    }
    if (size < 8) return -1;
    walk.at = at + size;
  }
  return -1;
}

// `buffer`, whose first `used` bytes are held, with `bytes` after them: in `buffer` while it
// has room, else in a new one at least twice its size, so that bytes that come in many
// pieces are copied about once, not again with every piece. `buffer` null: `bytes` alone.
function appendBytes(buffer, used, bytes) {
  if (!buffer) return bytes;
  if (used + bytes.length <= buffer.length) {
    buffer.set(bytes, used);
    return buffer;
  }
  const out = new Uint8Array(Math.max(2 * buffer.length, used + bytes.length));
  out.set(buffer.subarray(0, used));
  out.set(bytes, used);
  return out;
}

// The bytes of `parts` one after another.
function joinBytes(parts) {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const viewOf = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
const u64 = (view, at) => view.getUint32(at) * 2 ** 32 + view.getUint32(at + 4);

// The box at `at` of `bytes`: { type, size, head } (`head`: the length of its header), or
// null while its header is not all there or is damaged. A size of 0 runs to the end of
// the file, `rest` bytes from `at`.
function boxAt(bytes, at, rest = Infinity) {
  if (bytes.length - at < 8) return null;
  const view = viewOf(bytes);
  let size = view.getUint32(at);
  const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
  let head = 8;
  if (size === 1) {
    if (bytes.length - at < 16) return null;
    size = u64(view, at + 8);
    head = 16;
  } else if (size === 0) {
    size = rest;
  }
  return size >= head ? { type, size, head } : null;
}

// The boxes inside `bytes` from `from` to `to`, each { type, at, end, body } (`body`: where
// its content begins), as far as they are whole.
function* childBoxes(bytes, from = 0, to = bytes.length) {
  let at = from;
  while (at < to) {
    const box = boxAt(bytes, at, to - at);
    if (!box || at + box.size > to) return;
    yield { type: box.type, at, end: at + box.size, body: at + box.head };
    at += box.size;
  }
}

const childBox = (bytes, parent, type) => {
  for (const b of childBoxes(bytes, parent.body, parent.end)) if (b.type === type) return b;
  return null;
};

// The ticks per second of each track of an init segment, by track id.
function trackTimescales(init) {
  const scales = new Map();
  const view = viewOf(init);
  for (const moov of childBoxes(init)) {
    if (moov.type !== 'moov') continue;
    for (const trak of childBoxes(init, moov.body, moov.end)) {
      if (trak.type !== 'trak') continue;
      const tkhd = childBox(init, trak, 'tkhd');
      const mdia = childBox(init, trak, 'mdia');
      const mdhd = mdia && childBox(init, mdia, 'mdhd');
      if (!tkhd || !mdhd) continue;
      const wide = (b) => init[b.body] === 1;  // version 1: 64-bit times
      const id = view.getUint32(tkhd.body + (wide(tkhd) ? 20 : 12));
      const scale = view.getUint32(mdhd.body + (wide(mdhd) ? 20 : 12));
      if (scale > 0) scales.set(id, scale);
    }
  }
  return scales;
}

// The time (s) at which the fragment of a whole moof box begins: the latest base decode
// time of its tracks, or null when it gives none.
function moofTime(moof, scales) {
  const view = viewOf(moof);
  let t = null;
  for (const traf of childBoxes(moof, boxAt(moof, 0).head)) {
    if (traf.type !== 'traf') continue;
    const tfhd = childBox(moof, traf, 'tfhd');
    const tfdt = childBox(moof, traf, 'tfdt');
    if (!tfhd || !tfdt) continue;
    const scale = scales.get(view.getUint32(tfhd.body + 4));
    if (!scale) continue;
    const ticks = moof[tfdt.body] === 1 ? u64(view, tfdt.body + 4) : view.getUint32(tfdt.body + 4);
    t = Math.max(t ?? -Infinity, ticks / scale);
  }
  return t;
}

// The fragments ({ t, off }) of a whole sidx box that begins at file offset `at`, or null
// where it refers to further indexes or is too short for its own fields.
function sidxFragments(box, at) {
  const view = viewOf(box);
  const b = boxAt(box, 0);
  const body = b.head;
  const wide = box[body] === 1;
  if (box.length < body + (wide ? 32 : 24)) return null;
  const scale = view.getUint32(body + 8);
  let t = wide ? u64(view, body + 12) : view.getUint32(body + 12);
  let off = at + b.size + (wide ? u64(view, body + 20) : view.getUint32(body + 16));
  let p = body + (wide ? 28 : 20);
  const count = view.getUint16(p + 2);
  p += 4;
  if (!scale || box.length < p + count * 12) return null;
  const frags = [];
  for (let i = 0; i < count; i++, p += 12) {
    const ref = view.getUint32(p);
    if (ref >>> 31) return null;
    frags.push({ t: t / scale, off });
    off += ref & 0x7fffffff;
    t += view.getUint32(p + 4);
  }
  return frags;
}

// The fragments ({ t, off }) of a whole mfra box, from the random-access table of its first
// track with a known timescale; null when it has none.
function mfraFragments(box, scales) {
  const view = viewOf(box);
  for (const tfra of childBoxes(box, boxAt(box, 0).head)) {
    if (tfra.type !== 'tfra') continue;
    const wide = box[tfra.body] === 1;
    const scale = scales.get(view.getUint32(tfra.body + 4));
    const sizes = view.getUint32(tfra.body + 8);
    const count = view.getUint32(tfra.body + 12);
    const skip = ((sizes >> 4) & 3) + ((sizes >> 2) & 3) + (sizes & 3) + 3;
    const step = (wide ? 16 : 8) + skip;
    let p = tfra.body + 16;
    if (!scale || tfra.end < p + count * step) continue;
    const frags = [];
    for (let i = 0; i < count; i++, p += step) {
      const t = (wide ? u64(view, p) : view.getUint32(p)) / scale;
      const off = wide ? u64(view, p + 8) : view.getUint32(p + 4);
      // Several entries of one fragment: its first.
      if (frags.length === 0 || off > frags[frags.length - 1].off) frags.push({ t, off });
    }
    if (frags.length) return frags;
  }
  return null;
}

// The time of the fragment whose moof box of `size` bytes begins `bytes`, by its structure:
// an mfhd box first, boxes that fill the moof exactly, a track time, and an mdat box right
// after it that ends within the `rest` bytes left in the file. Gives { t, span } (`span`:
// the moof and its mdat), or null where the bytes are no such fragment.
function fragmentAt(bytes, size, rest, scales) {
  if (size > rest || bytes.length < size + 8) return null;
  const moof = boxAt(bytes, 0);
  const mfhd = boxAt(bytes, 8);
  if (!moof || moof.type !== 'moof' || moof.size !== size || !mfhd || mfhd.type !== 'mfhd' || mfhd.size !== 16) return null;
  const box = bytes.subarray(0, size);
  let end = 8;
  for (const child of childBoxes(box, 8)) end = child.end;
  const mdat = boxAt(bytes, size, rest - size);
  if (end !== size || !mdat || mdat.type !== 'mdat' || mdat.size > rest - size) return null;
  let t = null;
  try {
    t = moofTime(box, scales);
  } catch {
    return null;  // a track box too short for its fields
  }
  return t === null ? null : { t, span: size + mdat.size };
}

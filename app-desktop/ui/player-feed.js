'use strict';
// The media-source feed of the in-app player: the codec choice, the two source buffers,
// their one serial append chain (the init segment apart, shedding on a full buffer) and
// the files streamed through lxmedia in 8 MiB ranges with back-pressure, from the
// fragment that holds the play head: a seek outside what is buffered restarts that
// file's feed at the fragment of the new time, found in the file's fragment index (its
// segment index, its random-access table, or its fragments' own box headers, probed for
// and read with small ranges), never by fetching the media before it. It touches no element: the play
// head comes from the media record (`media.head()`), and everything stops on the
// record's abort signal.

const MEDIA_CHUNK = 8 * 1024 * 1024;
const FEED_AHEAD_SEC = 60;
const FEED_POLL_MS = 150;
const BUFFERED_SLACK_SEC = 0.25;
const QUOTA_KEEP_SEC = 15;
const INDEX_READ = 4096;                  // one small read of box headers
const INDEX_BOX_MAX = 16 * 1024 * 1024;   // the largest index or moof box read whole
const INDEX_TAIL = 64 * 1024;             // one read near the end of a file
const RESTART_MARGIN_SEC = 0.5;           // a restart begins at least this much before its time
const CATCH_UP_SEC = 10;                  // a time this far ahead of the feed is fetched on to
const PROBE_COUNT = 8;                    // probes for one time before the headers are walked to it
const PROBE_MAX = 4 * 1024 * 1024;        // the most one probe reads
const WALK_NEAR = 3;                      // fragments this few ahead are walked to, not probed for
const WALK_READS = 8;                     // reads of one walk between probes

// Where the media data of an MP4 begins (its first moof, styp or sidx box), or -1
// while more bytes are needed. The init segment is the bytes before it.
function findInitEnd(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 0;
  while (bytes.length - at >= 8) {
    let size = view.getUint32(at);
    const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
    if (type === 'moof' || type === 'styp' || type === 'sidx') return at;
    if (size === 1) {
      if (bytes.length - at < 16) return -1;
      size = view.getUint32(at + 8) * 2 ** 32 + view.getUint32(at + 12);
    }
    if (size < 8) return -1;
    at += size;
  }
  return -1;
}

// ---------- MP4 boxes ----------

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
// where it refers to further indexes.
function sidxFragments(box, at) {
  const view = viewOf(box);
  const b = boxAt(box, 0);
  const body = b.head;
  const scale = view.getUint32(body + 8);
  const wide = box[body] === 1;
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
  for (const tfra of childBoxes(box, 8)) {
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

const codecList = (text) => String(text || '').split(',').map((c) => c.trim()).filter((c) => c);
// Audio codecs that a premuxed copy lists among its video codecs.
const isAudioCodec = (c) => /^(mp4a|opus|flac|ac-3|ec-3|mp3)(\.|$)/i.test(c);
const mp4Type = (kind, codecs) => `${kind}/mp4; codecs="${codecs}"`;
const typeSupported = (codec) => MediaSource.isTypeSupported(mp4Type('video', codec));

// The codecs the buffers are made with: the first supported video codec, the first
// supported audio codec of a separate audio file, and the audio codec muxed into the
// video file (a premuxed copy), each '' when none.
function pickCodecs(info) {
  const video = codecList(info.videoCodecs);
  return {
    video: video.find((c) => !isAudioCodec(c) && typeSupported(c)) || '',
    muxedAudio: video.find((c) => isAudioCodec(c) && typeSupported(c)) || '',
    audio: codecList(info.audioCodecs).find(typeSupported) || '',
  };
}

function mseSupported(info) {
  if (!window.MediaSource || !info || codecList(info.videoCodecs).length === 0) return false;
  const picked = pickCodecs(info);
  return picked.video !== '' && (codecList(info.audioCodecs).length === 0 || picked.audio !== '');
}

// Seconds buffered ahead of `t` in the range that holds it; 0 when none does.
function bufferedAhead(ranges, t) {
  for (let i = 0; i < ranges.length; i++) {
    if (ranges.start(i) - BUFFERED_SLACK_SEC <= t && ranges.end(i) >= t) return ranges.end(i) - t;
  }
  return 0;
}

// Resolves after `ms`, or at once when `signal` aborts; leaves no listener behind.
function sleep(ms, signal) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done);
  });
}

// One append of `bytes` into `sb`, once the appends queued before it have ended. A
// full buffer sheds what lies more than 15 s behind the play head, then takes the
// same bytes again, once. `reset` first resets the buffer's parser (a feed restarting
// elsewhere in its file, whose last range may have ended inside a box).
function appendNow(sb, bytes, media, reset) {
  const signal = media.signal;
  return new Promise((resolve, reject) => {
    if (signal.aborted) return resolve();
    // An ended source opens again with the append; its parser is at the end of a file.
    if (reset && media.ms.readyState === 'open') {
      try {
        sb.abort();
      } catch (e) {
        return reject(e);
      }
    }
    let removing = false;
    let retried = false;
    const finish = (err) => {
      sb.removeEventListener('updateend', onEnd);
      sb.removeEventListener('error', onError);
      signal.removeEventListener('abort', onAbort);
      if (err) reject(err);
      else resolve();
    };
    const onError = () => finish(new Error('append 失败'));
    // An update under way ends first: the media is torn down only with idle buffers.
    const onAbort = () => { if (!sb.updating) finish(); };
    const tryAppend = () => {
      try {
        sb.appendBuffer(bytes);
      } catch (e) {
        const t = media.head();
        if (e && e.name === 'QuotaExceededError' && !retried && t > QUOTA_KEEP_SEC) {
          retried = true;
          removing = true;
          try {
            sb.remove(0, t - QUOTA_KEEP_SEC);
          } catch (e2) {
            finish(e2);
          }
          return;
        }
        finish(e);
      }
    };
    function onEnd() {
      if (!removing || signal.aborted) return finish();
      removing = false;
      tryAppend();
    }
    sb.addEventListener('updateend', onEnd);
    sb.addEventListener('error', onError);
    signal.addEventListener('abort', onAbort);
    tryAppend();
  });
}

// The one serial chain of both buffers (the web view reports a decode error when two
// buffers append at once). A failed append fails every append queued behind it.
// `append.idle()` settles once no append of the chain is under way.
function appendChain(media, onAppended) {
  let tail = Promise.resolve();
  const append = (sb, bytes, reset = false) => {
    const p = tail.then(() => appendNow(sb, bytes, media, reset)).then(() => onAppended());
    tail = p;
    p.catch(() => {});  // its feed awaits it; the chain itself must not report it twice
    return p;
  };
  append.idle = () => tail.then(() => {}, () => {});
  return append;
}

function concatBytes(a, b) {
  if (!a || a.length === 0) return b;
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

function bufferedAheadOf(sb, media) {
  try {
    return bufferedAhead(sb.buffered, media.head());
  } catch {
    return 0;  // the buffer has left its media source: the feeding is ending
  }
}

// ---------- the fragment index of a file ----------

// One file being fed: its address, length, init segment and track timescales, and what
// is known of where its fragments begin, kept for as long as it plays: `table`, every
// fragment from its segment index (sidx) or random-access table (mfra), or else `runs`,
// in file order, each a run of fragments one after another whose box headers have been
// read (by the feed passing over them, by small reads ahead of them, or by a probe that
// found the first): { start, frags, end, done } (`end`: where the box after them begins;
// `done`: nothing more can be read there, the file's end or a damaged header). The
// first run is the chain from the first fragment on. `fedTo`: the time up to which the
// feed's own appends reach (the end of the buffered range its last append grew). From
// the fragments passed: the longest one (s), the largest one (bytes), their count and
// the bytes a second.
function feedFile(url) {
  return { url, length: 0, read: 0, init: null, scales: new Map(), table: null, tableTried: false,
    runs: [{ start: -1, frags: [], end: -1, done: false }], fedTo: null, fragT: null, fragOff: -1, fragMax: 0,
    fragBytes: 0, spanBytes: 0, spanSecs: 0, spanFrags: 0, restart: null };
}

// The bytes `from` to `to` (inclusive) of the file, as a small read of its index: null at
// or past its end.
async function readRange(fx, from, to, media) {
  media.fetching++;
  try {
    const res = await fetch(fx.url, { headers: { Range: `bytes=${from}-${to}` }, signal: media.signal });
    if (res.status === 416) return null;
    if (res.status !== 206) throw new Error(`读取媒体失败（${res.status}）`);
    const body = new Uint8Array(await res.arrayBuffer());
    return body.length ? body : null;
  } finally {
    media.fetching--;
    media.moved();
  }
}

// The feed passes a fragment at `off` (its moof box) beginning at `t`.
function passFragment(fx, off, t) {
  if (fx.fragT !== null && t > fx.fragT && off > fx.fragOff) {
    fx.fragMax = Math.max(fx.fragMax, t - fx.fragT);
    fx.fragBytes = Math.max(fx.fragBytes, off - fx.fragOff);
    fx.spanBytes += off - fx.fragOff;
    fx.spanSecs += t - fx.fragT;
    fx.spanFrags++;
  }
  fx.fragT = t;
  fx.fragOff = off;
}

// The ends of the buffered ranges of `sb`, and the one among them that is not in
// `before`: the end of the range an append grew, or null.
function rangeEnds(sb) {
  try {
    const r = sb.buffered;
    return Array.from({ length: r.length }, (_, i) => r.end(i));
  } catch {
    return [];  // the buffer has left its media source: the feeding is ending
  }
}
const grownEnd = (sb, before) => rangeEnds(sb).find((end) => !before.includes(end)) ?? null;

// The run that ends at `off` grows by the box there, and takes in the run after it where
// it reaches that one's start. A run that another one runs into was found wrongly: it goes.
function extendRun(fx, off, box, t) {
  const i = fx.runs.findIndex((r) => r.end === off && !r.done);
  if (i < 0) return;
  const run = fx.runs[i];
  if (box.type === 'moof' && t !== null) run.frags.push({ t, off });
  run.end = off + box.size;
  joinRuns(fx, i);
}

function joinRuns(fx, i) {
  const run = fx.runs[i];
  if (!run) return;
  while (fx.runs[i + 1] && run.end > fx.runs[i + 1].start) fx.runs.splice(i + 1, 1);
  const next = fx.runs[i + 1];
  if (!next || run.end !== next.start) return;
  for (const f of next.frags) run.frags.push(f);
  run.end = next.end;
  run.done = next.done;
  fx.runs.splice(i + 1, 1);
}

// Follows the top-level boxes of the bytes the feed fetches (`body`, at file offset
// `at`, each body right after the one before) from the box boundary `tracker.next` on:
// the time of each fragment passed, and the runs where the feed passes their ends.
function trackBoxes(fx, tracker, body, at) {
  let bytes = body;
  let base = at;
  if (tracker.held) {
    bytes = concatBytes(tracker.held, body);
    base = at - tracker.held.length;
    tracker.held = null;
  }
  for (;;) {
    const rel = tracker.next - base;
    if (rel >= bytes.length) return;
    const box = boxAt(bytes, rel, fx.length - tracker.next);
    if (!box || (box.type === 'moof' && rel + box.size > bytes.length)) {
      // A header or a moof cut by the range: kept for the next one. A damaged header, or a
      // moof too large to keep, ends the tracking.
      if ((box || bytes.length - rel < 16) && bytes.length - rel <= INDEX_BOX_MAX) tracker.held = bytes.slice(rel);
      else tracker.next = Infinity;
      return;
    }
    const t = box.type === 'moof' ? moofTime(bytes.subarray(rel, rel + box.size), fx.scales) : null;
    if (t !== null) passFragment(fx, tracker.next, t);
    extendRun(fx, tracker.next, box, t);
    tracker.next += box.size;
  }
}

// Reads the box headers at the end of `run` with small ranges until it holds a fragment
// that begins after `t`, reaches the next run or the file's end, or has made `reads`
// reads. What it reads stays in the run for the whole file.
async function walkRun(fx, run, t, media, reads = Infinity) {
  for (let n = 0; n < reads && !run.done && run.end >= 0 && !(run.frags.length && run.frags[run.frags.length - 1].t > t)
    && fx.runs.includes(run); n++) {
    const from = run.end;
    let bytes = await readRange(fx, from, from + INDEX_READ - 1, media);
    if (media.signal.aborted) return;
    if (!bytes) {
      run.done = true;
      return;
    }
    // A short read holds the end of the file.
    const fileEnd = bytes.length < INDEX_READ ? from + bytes.length : Infinity;
    for (let rel = 0; run.end === from + rel;) {
      const box = boxAt(bytes, rel, fx.length - run.end);
      if (!box && bytes.length - rel >= 16) return void (run.done = true);  // damaged
      if (!box) break;  // the next read begins with this header
      let t0 = null;
      if (box.type === 'moof') {
        if (rel + box.size > bytes.length) {
          if (box.size > INDEX_BOX_MAX) return void (run.done = true);
          bytes = await readRange(fx, run.end, run.end + box.size - 1, media);
          if (!bytes || bytes.length < box.size) return void (run.done = true);
          rel = 0;
        }
        t0 = moofTime(bytes.subarray(rel, rel + box.size), fx.scales);
      }
      extendRun(fx, run.end, box, t0);
      rel += box.size;
      if (rel >= bytes.length) break;
    }
    // A box cut by the end of the file, or the file's end reached.
    if (run.end < fileEnd && fileEnd !== Infinity) run.done = true;
    if (fx.length && run.end >= fx.length) run.done = true;
  }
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

// The first fragment whose moof box begins in `bytes` (read at file offset `at`) before
// `ceiling` (the next known fragment, or the file's end), with a time after `after` and
// before the ceiling's: { t, off, end }, or null. A moof box is looked for where its type
// is spelled with the 24 bytes of its header and mfhd box in `bytes`; the rest of a box
// cut by their end is read.
async function fragmentIn(fx, bytes, at, after, ceiling, media) {
  const view = viewOf(bytes);
  for (let p = bytes.indexOf(0x6d, 4); p >= 4 && p + 20 <= bytes.length; p = bytes.indexOf(0x6d, p + 1)) {
    if (bytes[p + 1] !== 0x6f || bytes[p + 2] !== 0x6f || bytes[p + 3] !== 0x66) continue;  // "moof"
    const rel = p - 4;
    const off = at + rel;
    if (off >= ceiling.off) return null;
    const size = view.getUint32(rel);
    if (size < 24 || size > INDEX_BOX_MAX || view.getUint32(rel + 8) !== 16) continue;
    const whole = rel + size + 16 <= bytes.length ? bytes.subarray(rel, rel + size + 16)
      : await readRange(fx, off, off + size + 15, media);
    if (media.signal.aborted) return null;
    const frag = whole && fragmentAt(whole, size, ceiling.off - off, fx.scales);
    if (frag && frag.t > after && frag.t < ceiling.t) return { t: frag.t, off, end: off + frag.span };
  }
  return null;
}

// Probes the bytes between the end of `run` and `ceiling` for the fragment of the time
// `t`: reads a window a fragment long where the bytes a second between the run's last
// fragment and the ceiling (at the file's end, the entry's `seconds`) put the fragment
// before it, and reads on while the windows hold no fragment; where none begins up to
// the ceiling, the one before it begins before the first window, and the windows step
// back from there. At most PROBE_MAX bytes. A fragment found begins a run of its own.
// False when none was found.
async function probeRun(fx, run, ceiling, t, seconds, media) {
  const last = run.frags[run.frags.length - 1];
  const end = Number.isFinite(ceiling.t) ? ceiling.t : seconds;
  const rate = end > last.t ? (ceiling.off - last.off) / (end - last.t) : fx.spanBytes / fx.spanSecs;
  const size = Math.min(PROBE_MAX, Math.max(INDEX_TAIL, fx.fragBytes + INDEX_READ));
  const guess = last.off + (t - last.t) * rate - fx.spanBytes / fx.spanFrags;
  const first = Math.floor(Math.max(run.end, Math.min(guess, ceiling.off - 1)));
  let x = first;
  let back = false;
  for (let read = 0; read < PROBE_MAX;) {
    const bytes = await readRange(fx, x, x + size - 1, media);
    if (media.signal.aborted || !bytes) return false;
    const frag = await fragmentIn(fx, bytes, x, last.t, ceiling, media);
    if (frag) {
      const i = fx.runs.indexOf(run) + 1;
      fx.runs.splice(i, 0, { start: frag.off, frags: [{ t: frag.t, off: frag.off }], end: frag.end,
        done: fx.length > 0 && frag.end >= fx.length });
      joinRuns(fx, i);
      joinRuns(fx, i - 1);
      return true;
    }
    read += bytes.length;
    // The window after this one begins where a moof's first 24 bytes, cut by its end, begin.
    if (!back && bytes.length === size && x + size - 23 < ceiling.off) {
      x += size - 23;
      continue;
    }
    if (x <= run.end || first <= run.end) return false;
    x = Math.max(run.end, (back ? x : first) - size + 23);
    back = true;
  }
  return false;
}

// The fragment for the time `t` (the last one known to begin at or before it, once the
// one after it is known too) from the fragments' own box headers. Between two known
// fragments far apart it is probed for, up to PROBE_COUNT times; the last few fragments
// before it, or all of them when probing finds none, are walked to from the one before.
async function fragmentFromHeaders(fx, t, seconds, media) {
  let probes = 0;
  for (;;) {
    const runs = fx.runs;
    let i = 0;
    while (i + 1 < runs.length && runs[i + 1].frags[0].t <= t) i++;
    const run = runs[i];
    const frags = run.frags;
    let k = frags.length;
    while (k > 0 && frags[k - 1].t > t) k--;
    if (k > 0 && (k < frags.length || run.done)) return frags[k - 1];
    if (k === 0 && frags.length) return frags[0];
    if (run.done || run.end < 0 || media.signal.aborted) return null;
    const last = frags[frags.length - 1];
    // The file's end bounds no time: the entry's duration may fall short of its last fragment.
    const ceiling = runs[i + 1] ? runs[i + 1].frags[0] : { off: fx.length, t: Infinity };
    const probing = !!last && probes < PROBE_COUNT && fx.length > 0 && fx.spanFrags > 0;
    if (!probing || t - last.t < WALK_NEAR * (fx.spanSecs / fx.spanFrags)) {
      await walkRun(fx, run, t, media, probing ? WALK_READS : Infinity);
      continue;
    }
    probes = await probeRun(fx, run, ceiling, t, seconds, media) ? probes + 1 : PROBE_COUNT;
  }
}

// The file's length, found once with small reads near its end (the scheme's answers
// tell the page no length): a read that ends short ends at the end of the file, one past
// it is refused. The first read is where the bytes a second measured so far put the end,
// the next ones step away from it in growing steps, then halve what is left. Gives 0
// when it cannot be found; the last read is kept as `tail`.
async function fileLength(fx, seconds, media) {
  if (fx.length) return fx.length;
  const w = INDEX_TAIL;
  let lo = fx.read;         // every byte before it is in the file
  let hi = Infinity;        // at or past the end
  const rate = fx.spanSecs > 0 ? fx.spanBytes / fx.spanSecs : 0;
  let x = rate && seconds ? fx.init.length + rate * seconds - w / 2 : 2 * lo;
  let step = w;
  for (let i = 0; i < 64 && lo < hi; i++) {
    x = Math.floor(Math.max(lo, Math.min(x, hi - 1)));
    const body = await readRange(fx, x, x + w - 1, media);
    if (media.signal.aborted) return 0;
    if (body && body.length < w) {
      fx.tail = { at: x, bytes: body };
      return (fx.length = x + body.length);
    }
    let next;
    if (!body) {
      hi = x;
      next = hi - step;
    } else {
      lo = x + w;
      next = hi === Infinity ? lo + step : -1;
    }
    step *= 2;
    x = next >= lo ? next : lo + (hi - lo) / 2 - w / 2;
  }
  if (lo === hi) fx.length = lo;
  return fx.length;
}

// The file's random-access table at its end (an mfra box, found by the mfro box that
// closes the file), read once.
async function readMfra(fx, seconds, media) {
  const length = await fileLength(fx, seconds, media);
  if (length < 32) return null;
  const tailOf = async (size) => {
    const t = fx.tail;
    if (t && t.at <= length - size) return t.bytes.subarray(length - size - t.at);
    const bytes = await readRange(fx, length - size, length - 1, media);
    return bytes && bytes.length === size ? bytes : null;
  };
  const mfro = await tailOf(16);
  const closing = mfro && boxAt(mfro, 0);
  if (!closing || closing.type !== 'mfro' || closing.size !== 16) return null;
  const size = viewOf(mfro).getUint32(12);
  if (size < 16 || size > INDEX_BOX_MAX || size > length) return null;
  const mfra = await tailOf(size);
  const box = mfra && boxAt(mfra, 0);
  if (!box || box.type !== 'mfra' || box.size !== size) return null;
  return mfraFragments(mfra, fx.scales);
}

// The fragment to restart from for the time `t`: the last one that begins at least
// RESTART_MARGIN_SEC before it (a fragment's own decode time may lie a little before
// the times it shows), or null when the file gives none.
async function fragmentFor(fx, t, seconds, media) {
  if (!fx.table && !fx.tableTried) {
    fx.tableTried = true;
    fx.table = await readMfra(fx, seconds, media);
  }
  if (media.signal.aborted) return null;
  if (!fx.table) return fragmentFromHeaders(fx, t - RESTART_MARGIN_SEC, seconds, media);
  const frags = fx.table;
  if (frags.length === 0) return null;
  let lo = 0;
  let hi = frags.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (frags[mid].t <= t - RESTART_MARGIN_SEC) lo = mid + 1;
    else hi = mid;
  }
  return frags[Math.max(0, lo - 1)];
}

// Where the feed of `fx`, now at byte `pos`, must go on from for the play head: the
// fragment to restart at, or null to go on. The play head's buffered range is extended
// at its end; a play head that no range holds is fed from its own time. Within reach of
// the feed (behind what it appended by no more than a second or a fragment, ahead of it
// by no more than a range) it goes on where it is, and so it does for a time ahead whose
// fragment it is in or the next range brings.
async function restartFor(fx, sb, media, pos, seconds) {
  if (fx.fedTo === null) return null;
  const head = media.head();
  let target = head;
  let held = false;
  try {
    const ranges = sb.buffered;
    for (let i = 0; i < ranges.length; i++) {
      if (ranges.start(i) - BUFFERED_SLACK_SEC <= head && ranges.end(i) >= head) {
        target = ranges.end(i);
        held = true;
        break;
      }
    }
  } catch {
    return null;  // the buffer has left its media source: the feeding is ending
  }
  if (held) fx.restart = null;
  // Buffered to the end: nothing more is wanted for this play head.
  if (held && seconds && target >= seconds - BUFFERED_SLACK_SEC) return null;
  const range = fx.spanSecs > 0 ? MEDIA_CHUNK / (fx.spanBytes / fx.spanSecs) : 0;
  const behind = Math.max(1, fx.fragMax);
  const ahead = Math.max(CATCH_UP_SEC, 2 * fx.fragMax, range);
  if (target >= fx.fedTo - behind && target <= fx.fedTo + ahead) return null;
  const frag = await fragmentFor(fx, target, seconds, media);
  if (!frag || (target > fx.fedTo && frag.off < pos + MEDIA_CHUNK)) return null;
  // Once more to the same fragment for a play head that has not moved: what was fed there
  // did not take (a damaged fragment), and feeding it again would never end.
  const again = fx.restart && fx.restart.off === frag.off && Math.abs(fx.restart.head - head) < 0.05;
  fx.restart = { off: frag.off, head };
  return again ? null : frag;
}

// Streams one file into its buffer in 8 MiB ranges. A range is fetched once the one
// before it is in the buffer, and not while more than a minute lies buffered ahead of
// the play head, so the page holds one range per file beyond what the buffer holds. A
// fragmented file is fed for as long as it plays: at its end the feed waits, and a play
// head that leaves what is buffered restarts it at the fragment of its time (the
// parser reset, the init segment again, then ranges from that fragment on).
// `media.fetching` counts the ranges asked for and not yet in; `media.moved()` marks
// progress for the stall watch; `atEnd(ended)` says whether the feed is at the file's end.
async function feedMse(path, sb, append, media, seconds, atEnd) {
  const signal = media.signal;
  const fx = feedFile(lx.mediaUrl(path, 'lxmedia'));
  let pos = 0;
  let initDone = false;
  let carry = null;
  let last = null;
  let before = null;  // the buffered ends before the media append under way
  let ended = false;
  let tracker = null;
  let restarted = false;
  const queue = (bytes, reset = false) => { last = append(sb, bytes, reset); };
  const setEnded = (on) => {
    if (ended !== on) atEnd(ended = on);
  };
  // The parser reset, the init segment again, then ranges from the fragment on.
  const restartAt = (frag) => {
    queue(fx.init, true);
    pos = frag.off;
    tracker = { next: frag.off, held: null };
    fx.fedTo = frag.t;
    fx.fragT = null;
    restarted = true;
    setEnded(false);
  };
  for (;;) {
    if (last) await last;
    if (signal.aborted) return;
    if (before) {
      const grown = grownEnd(sb, before);
      if (grown !== null) fx.fedTo = grown;
      before = null;
    }
    if (initDone && tracker) {
      const frag = await restartFor(fx, sb, media, pos, seconds);
      if (signal.aborted) return;
      if (frag) {
        restartAt(frag);
        continue;
      }
      if (ended || bufferedAheadOf(sb, media) > FEED_AHEAD_SEC) {
        await sleep(FEED_POLL_MS, signal);
        continue;
      }
    }
    media.fetching++;
    let res;
    let body;
    try {
      res = await fetch(fx.url, { headers: { Range: `bytes=${pos}-${pos + MEDIA_CHUNK - 1}` }, signal });
      if (res.status >= 200 && res.status <= 299) body = new Uint8Array(await res.arrayBuffer());
    } finally {
      media.fetching--;
      media.moved();
    }
    const atFileEnd = res.status === 416 || (body && body.length === 0);
    if (atFileEnd && tracker) {
      setEnded(true);
      continue;
    }
    if (atFileEnd) break;
    if (res.status < 200 || res.status > 299) throw new Error(`读取媒体失败（${res.status}）`);
    if (res.status === 200) fx.length = body.length;
    // A restart lands on a fragment of the index; an index that points elsewhere is not
    // trusted again, and the fragments' own headers are read instead.
    if (restarted) {
      restarted = false;
      const box = boxAt(body, 0);
      if (fx.table && (!box || (box.type !== 'moof' && box.type !== 'styp'))) {
        fx.table = null;
        const frag = await fragmentFor(fx, media.head(), seconds, media);
        if (signal.aborted) return;
        if (frag) restartAt(frag);
        continue;
      }
    }
    const at = pos;
    pos += body.length;
    fx.read = Math.max(fx.read, pos);
    // A 200 is the whole file, whatever range was asked for.
    const whole = res.status === 200;
    if (initDone) {
      if (tracker) trackBoxes(fx, tracker, body, at);
      before = rangeEnds(sb);
      queue(body);
    } else {
      carry = concatBytes(carry, body);
      const end = findInitEnd(carry);
      if (end >= 0) {
        initDone = true;
        fx.init = carry.slice(0, end);
        fx.scales = trackTimescales(fx.init);
        if (end > 0) queue(carry.subarray(0, end));
        if (!whole) {
          fx.runs[0].start = fx.runs[0].end = end;
          fx.fedTo = 0;
          tracker = { next: end, held: null };
          fx.table = await segmentIndex(fx, carry, end, media);
          if (signal.aborted) return;
          trackBoxes(fx, tracker, carry.subarray(end), end);
        }
        if (end < carry.length) {
          before = rangeEnds(sb);
          queue(carry.subarray(end));
        }
        carry = null;
      }
    }
    if (whole) break;
  }
  // No media data was ever found (a plain MP4): the file goes in as one piece.
  if (!initDone && carry && carry.length) queue(carry);
  if (last) await last;
}

// The fragments of the segment index (sidx) among the first boxes after the init segment
// (which ends at `end` of `bytes`), read whole with a small range where the first bytes
// end inside it; null when there is none.
async function segmentIndex(fx, bytes, end, media) {
  for (let at = end; at < bytes.length;) {
    const box = boxAt(bytes, at, fx.length - at);
    if (!box || box.type === 'moof' || box.type === 'mdat') return null;
    if (box.type === 'sidx') {
      if (box.size > INDEX_BOX_MAX) return null;
      const whole = at + box.size <= bytes.length ? bytes.subarray(at, at + box.size)
        : await readRange(fx, at, at + box.size - 1, media);
      return whole && whole.length >= box.size ? sidxFragments(whole, at) : null;
    }
    at += box.size;
  }
  return null;
}

// The types of the buffers that `info` is fed through: the video buffer's first, then the
// audio buffer's where there is a separate audio file the engine decodes. A premuxed copy
// holds its audio in the one buffer, which is typed with both codecs.
function bufferTypes(info) {
  const codecs = pickCodecs(info);
  const separateAudio = !!info.audioPath && codecs.audio !== '';
  const videoCodecs = !info.audioPath && codecs.muxedAudio ? `${codecs.video},${codecs.muxedAudio}` : codecs.video;
  return separateAudio ? [mp4Type('video', videoCodecs), mp4Type('audio', codecs.audio)] : [mp4Type('video', videoCodecs)];
}

// Makes the buffers of `info` in the open source `ms` and feeds them; settles when both
// feeds are over (a fragmented file's once the feeding is aborted) and fails when either
// fails. `onAppended` runs after every completed append. The chain and the buffers are
// kept on `media` for its teardown.
async function setupMse(ms, info, media, onAppended) {
  // An audio buffer only for an audio file: one that nothing feeds stalls playback.
  const buffers = bufferTypes(info).map((type) => ms.addSourceBuffer(type));
  if (info.durationMs) ms.duration = info.durationMs / 1000;
  const append = appendChain(media, onAppended);
  media.append = append;
  media.buffers = buffers;
  const files = [info.videoPath, info.audioPath].slice(0, buffers.length);
  const seconds = info.durationMs ? info.durationMs / 1000 : 0;
  // The end of the stream, once every file is in to its end, lets the video reach its end;
  // a feed that restarts opens the source again with its next append.
  const ended = new Set();
  const atEnd = (sb) => (on) => {
    if (on) ended.add(sb);
    else ended.delete(sb);
    if (ended.size < buffers.length) return;
    append.idle().then(() => {
      if (ended.size < buffers.length || media.signal.aborted || ms.readyState !== 'open') return;
      try {
        ms.endOfStream();
      } catch { /* a buffer began an update meanwhile: its feed ends the stream again */ }
    });
  };
  await Promise.all(buffers.map((sb, i) => feedMse(files[i], sb, append, media, seconds, atEnd(sb)).then(() => atEnd(sb)(true))));
}

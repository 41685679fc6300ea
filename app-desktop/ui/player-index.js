'use strict';
// The fragment index of a file the in-app player feeds: where the fragment that holds a
// time begins, from the file's segment index (sidx, among its first boxes), its
// random-access table (mfra, at its end), or else its fragments' own box headers: those
// the feed passes, a few read ahead in small ranges, and far off ones probed for where
// the bytes a second put them, a moof box counting only when its structure is that of a
// fragment. It reads the file only through the index's `read`, a few KiB at a time,
// never the media between.

const INDEX_READ = 4096;                  // one small read of box headers
const INDEX_BOX_MAX = 16 * 1024 * 1024;   // the largest index or moof box read whole
const INDEX_TAIL = 64 * 1024;             // one read near the end of a file
const RESTART_MARGIN_SEC = 0.5;           // a restart begins at least this much before its time
const PROBE_COUNT = 8;                    // probes for one time where the bytes a second put it
const HALVING_MAX = 32;                   // probes after those, each in the middle of the bytes around it
const PROBE_MAX = 4 * 1024 * 1024;        // the most one probe reads
const WALK_NEAR = 3;                      // fragments this few ahead are walked to, not probed for
const WALK_READS = 8;                     // reads of one walk between probes

// What is known of where the fragments of one file begin, kept for as long as it plays:
// its length (0 while unknown), where its init segment ends and its track timescales;
// `table`, every fragment from its segment index (sidx) or random-access table (mfra), or
// else `runs`, in file order, each a run of fragments one after another whose box headers
// have been read (by the feed passing over them, by small reads ahead of them, or by a
// probe that found the first): { start, frags, end, done } (`end`: where the box after
// them begins; `done`: nothing more can be read there, the file's end or a damaged
// header). The first run is the chain from the first fragment on. From the fragments
// passed: the longest one (s), the largest one (bytes), their count and the bytes a
// second. `read(from, to)` gives the bytes `from` to `to` (inclusive) of the file, null at
// or past its end; `signal` ends every search; `seconds` is the entry's duration (0 when
// unknown). `seenTo`: the bytes before it have all been read by the feed; `follow`: the box
// boundary the feed's bytes are followed from, and a header they cut, kept.
// The feed tells it what it fetches through indexStart, passBytes, followFrom,
// stopFollowing and indexLength, and asks it through fragmentFor, offsetAfter and
// longestFragment.
function fragmentIndex(read, signal, seconds) {
  return { read, signal, seconds, length: 0, seenTo: 0, initEnd: 0, scales: new Map(), table: null, tableTried: false,
    runs: [{ start: -1, frags: [], end: -1, done: false }], follow: { next: Infinity, held: null }, fragT: null, fragOff: -1,
    fragMax: 0, fragBytes: 0, spanBytes: 0, spanSecs: 0, spanFrags: 0, tail: null };
}

// The index's start once the file's init segment is known: the first `initEnd` bytes of
// `bytes`, the file's first bytes. Its timescales, the first run at its end, the segment
// index among the boxes after it, and the boxes of the rest of `bytes` followed.
async function indexStart(fx, bytes, initEnd) {
  fx.initEnd = initEnd;
  fx.scales = trackTimescales(bytes.subarray(0, initEnd));
  fx.runs[0].start = fx.runs[0].end = initEnd;
  fx.follow = { next: initEnd, held: null };
  fx.seenTo = Math.max(fx.seenTo, bytes.length);
  fx.table = await segmentIndex(fx, bytes, initEnd);
  trackBoxes(fx, bytes.subarray(initEnd), initEnd);
}

// The feed passes `bytes` at file offset `at`, right after the bytes it passed before, or
// (`landing`) at a fragment it restarted at. A restart lands on a fragment of the table; a
// table that points elsewhere is not trusted again (the fragments' own headers are read
// instead), and the bytes are not followed: false.
function passBytes(fx, bytes, at, landing = false) {
  fx.seenTo = Math.max(fx.seenTo, at + bytes.length);
  if (landing && fx.table) {
    const box = boxAt(bytes, 0);
    if (!box || (box.type !== 'moof' && box.type !== 'styp')) {
      fx.table = null;
      return false;
    }
  }
  trackBoxes(fx, bytes, at);
  return true;
}

// The feed restarts at the fragment at `off`: its boxes are followed from there, and no
// fragment's length is measured across the jump.
function followFrom(fx, off) {
  fx.follow = { next: off, held: null };
  fx.fragT = null;
}

// The feed goes on from bytes it did not pass in order: they are no longer followed.
function stopFollowing(fx) {
  fx.follow = { next: Infinity, held: null };
}

// The file's length, as an answer of the scheme tells it.
function indexLength(fx, length) {
  fx.length = length;
}

// The longest fragment passed, in seconds (0 while none).
const longestFragment = (fx) => fx.fragMax;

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
// `at`, each body right after the one before) from the box boundary `fx.follow.next` on:
// the time of each fragment passed, and the runs where the feed passes their ends.
function trackBoxes(fx, body, at) {
  const tracker = fx.follow;
  let bytes = body;
  let base = at;
  if (tracker.held) {
    bytes = joinBytes([tracker.held, body]);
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
async function walkRun(fx, run, t, reads = Infinity) {
  for (let n = 0; n < reads && !run.done && run.end >= 0 && !(run.frags.length && run.frags[run.frags.length - 1].t > t)
    && fx.runs.includes(run); n++) {
    const from = run.end;
    let bytes = await fx.read(from, from + INDEX_READ - 1);
    if (fx.signal.aborted) return;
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
          bytes = await fx.read(run.end, run.end + box.size - 1);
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

// The first fragment whose moof box begins in `bytes` (read at file offset `at`) before
// `ceiling` (the next known fragment, or the file's end), with a time after `after` and
// before the ceiling's: { t, off, end }, or null. A moof box is looked for where its type
// is spelled with the 24 bytes of its header and mfhd box in `bytes`; the rest of a box
// cut by their end is read.
async function fragmentIn(fx, bytes, at, after, ceiling) {
  const view = viewOf(bytes);
  for (let p = bytes.indexOf(0x6d, 4); p >= 4 && p + 20 <= bytes.length; p = bytes.indexOf(0x6d, p + 1)) {
    if (bytes[p + 1] !== 0x6f || bytes[p + 2] !== 0x6f || bytes[p + 3] !== 0x66) continue;  // "moof"
    const rel = p - 4;
    const off = at + rel;
    if (off >= ceiling.off) return null;
    const size = view.getUint32(rel);
    if (size < 24 || size > INDEX_BOX_MAX || view.getUint32(rel + 8) !== 16) continue;
    const whole = rel + size + 16 <= bytes.length ? bytes.subarray(rel, rel + size + 16)
      : await fx.read(off, off + size + 15);
    if (fx.signal.aborted) return null;
    const frag = whole && fragmentAt(whole, size, ceiling.off - off, fx.scales);
    if (frag && frag.t > after && frag.t < ceiling.t) return { t: frag.t, off, end: off + frag.span };
  }
  return null;
}

// Probes the bytes between the end of `run` and `ceiling` for the fragment of the time
// `t`: reads a window a fragment long where the bytes a second between the run's last
// fragment and the ceiling (at the file's end, the entry's `fx.seconds`) put the fragment
// before it, and reads on while the windows hold no fragment; where none begins up to
// the ceiling, the one before it begins before the first window, and the windows step
// back from there. At most PROBE_MAX bytes. A fragment found begins a run of its own.
// False when none was found. `halve`: the first window is in the middle of the bytes
// between the run's end and the ceiling.
async function probeRun(fx, run, ceiling, t, halve = false) {
  const last = run.frags[run.frags.length - 1];
  const end = Number.isFinite(ceiling.t) ? ceiling.t : fx.seconds;
  const rate = end > last.t ? (ceiling.off - last.off) / (end - last.t) : fx.spanBytes / fx.spanSecs;
  const size = Math.min(PROBE_MAX, Math.max(INDEX_TAIL, fx.fragBytes + INDEX_READ));
  const guess = halve ? (run.end + ceiling.off) / 2 : last.off + (t - last.t) * rate - fx.spanBytes / fx.spanFrags;
  const first = Math.floor(Math.max(run.end, Math.min(guess, ceiling.off - 1)));
  let x = first;
  let back = false;
  for (let read = 0; read < PROBE_MAX;) {
    const bytes = await fx.read(x, x + size - 1);
    if (fx.signal.aborted || !bytes) return false;
    const frag = await fragmentIn(fx, bytes, x, last.t, ceiling);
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
// fragments far apart it is probed for, up to PROBE_COUNT times where the bytes a second
// put it, then by halving the bytes between the fragments known around it: where the
// bytes a second change (a quiet scene, then a busy one), the first probes only creep up
// on it from one side. The last few fragments before it, or all of them when probing
// finds none, are walked to from the one before.
async function fragmentFromHeaders(fx, t) {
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
    if (run.done || run.end < 0 || fx.signal.aborted) return null;
    const last = frags[frags.length - 1];
    // The file's end bounds no time: the entry's duration may fall short of its last fragment.
    const ceiling = runs[i + 1] ? runs[i + 1].frags[0] : { off: fx.length, t: Infinity };
    const probing = !!last && probes < PROBE_COUNT + HALVING_MAX && fx.length > 0 && fx.spanFrags > 0;
    if (!probing || t - last.t < WALK_NEAR * (fx.spanSecs / fx.spanFrags)) {
      await walkRun(fx, run, t, probing ? WALK_READS : Infinity);
      continue;
    }
    probes = await probeRun(fx, run, ceiling, t, probes >= PROBE_COUNT) ? probes + 1 : PROBE_COUNT + HALVING_MAX;
  }
}

// The file's length: as the scheme's answers tell it (their "Content-Range"), else found
// once with small reads near its end: a read that ends short ends at the end of the file,
// one past it is refused. The first read is where the bytes a second measured so far put
// the end, the next ones step away from it in growing steps, then halve what is left.
// Gives 0 when it cannot be found; the last read is kept as `tail`.
async function fileLength(fx) {
  if (fx.length) return fx.length;
  const w = INDEX_TAIL;
  let lo = fx.seenTo;         // every byte before it is in the file
  let hi = Infinity;        // at or past the end
  const rate = fx.spanSecs > 0 ? fx.spanBytes / fx.spanSecs : 0;
  let x = rate && fx.seconds ? fx.initEnd + rate * fx.seconds - w / 2 : 2 * lo;
  let step = w;
  for (let i = 0; i < 64 && lo < hi; i++) {
    x = Math.floor(Math.max(lo, Math.min(x, hi - 1)));
    const body = await fx.read(x, x + w - 1);
    if (fx.signal.aborted) return 0;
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
async function readMfra(fx) {
  const length = await fileLength(fx);
  if (length < 32) return null;
  const tailOf = async (size) => {
    const t = fx.tail;
    if (t && t.at <= length - size) return t.bytes.subarray(length - size - t.at);
    const bytes = await fx.read(length - size, length - 1);
    return bytes && bytes.length === size ? bytes : null;
  };
  const mfro = await tailOf(16);
  if (fx.signal.aborted) return null;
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
async function fragmentFor(fx, t) {
  if (!fx.table && !fx.tableTried) {
    fx.tableTried = true;
    fx.table = await readMfra(fx);
  }
  if (fx.signal.aborted) return null;
  if (!fx.table) return fragmentFromHeaders(fx, t - RESTART_MARGIN_SEC);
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

// Where the media after the time `t` begins, for a feed at byte `pos` whose appends reach
// the time `fedTo` (null before any): the first fragment of the table that begins after
// `t`, else an estimate from the bytes a second of the fragments passed (of the whole
// file while few were); Infinity when nothing tells.
function offsetAfter(fx, t, pos, fedTo) {
  if (fx.table) {
    const next = fx.table.find((f) => f.t > t);
    return next ? next.off : fx.length || Infinity;
  }
  // A few fragments tell the bytes a second less well than the whole file does.
  const whole = fx.length && fx.seconds ? fx.length / fx.seconds : 0;
  const rate = fx.spanFrags >= 8 || !whole ? (fx.spanSecs > 0 ? fx.spanBytes / fx.spanSecs : 0) : whole;
  if (!rate || fedTo === null) return Infinity;
  return pos + Math.max(0, t - fedTo) * rate;
}

// The fragments of the segment index (sidx) among the first boxes after the init segment
// (which ends at `end` of `bytes`), read whole with a small range where the first bytes
// end inside it; null when there is none.
async function segmentIndex(fx, bytes, end) {
  for (let at = end; at < bytes.length;) {
    const box = boxAt(bytes, at, fx.length - at);
    if (!box || box.type === 'moof' || box.type === 'mdat') return null;
    if (box.type === 'sidx') {
      if (box.size > INDEX_BOX_MAX) return null;
      const whole = at + box.size <= bytes.length ? bytes.subarray(at, at + box.size)
        : await fx.read(at, at + box.size - 1);
      return whole && whole.length >= box.size ? sidxFragments(whole, at) : null;
    }
    at += box.size;
  }
  return null;
}

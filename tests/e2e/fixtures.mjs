// Cache trees for the page's tests: entry folders with an entry.json in the client's
// layout and stream files copied from small media made once per process with ffmpeg.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { WAIT_MS, tempDir } from './harness.mjs';

let masters = null;

// Folders removed when the process ends.
const madeDirs = [];
function removeAtExit(dir) {
  if (madeDirs.length === 0) process.on('exit', () => { for (const d of madeDirs) fs.rmSync(d, { recursive: true, force: true }); });
  madeDirs.push(dir);
  return dir;
}

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// Fragmented MP4 video and audio streams like the client's video.m4s and audio.m4s, a
// JPEG cover and two FLV segments; `seconds` long.
export function makeMasters(seconds = 2) {
  if (masters) return masters;
  const dir = tempDir('lorvex-e2e-media-');
  const frag = ['-movflags', 'frag_keyframe+empty_moov+default_base_moof'];
  ffmpeg(['-f', 'lavfi', '-i', `testsrc=size=320x180:rate=25:duration=${seconds}`, '-c:v', 'libx264',
    '-pix_fmt', 'yuv420p', '-g', '25', ...frag, '-f', 'mp4', path.join(dir, 'video.m4s')]);
  ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-c:a', 'aac', ...frag, '-f', 'mp4',
    path.join(dir, 'audio.m4s')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=160x100:rate=1:duration=1', '-frames:v', '1', path.join(dir, 'cover.jpg')]);
  for (const i of [0, 1]) {
    ffmpeg(['-f', 'lavfi', '-i', `testsrc=size=320x180:rate=25:duration=${seconds / 2}`, '-f', 'lavfi', '-i',
      `sine=frequency=${300 + 100 * i}:duration=${seconds / 2}`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
      '-shortest', '-f', 'flv', path.join(dir, `${i}.flv`)]);
  }
  masters = { dir, seconds, video: path.join(dir, 'video.m4s'), audio: path.join(dir, 'audio.m4s'),
    cover: path.join(dir, 'cover.jpg'), segments: [0, 1].map((i) => path.join(dir, `${i}.flv`)) };
  removeAtExit(dir);
  return masters;
}

const streamSets = new Map();

// Fragmented MP4 streams (video.m4s and, unless `audio` is false, audio.m4s) made once
// per process for each set of options: { seconds (2), codec ('libx264', 'libx265', 'libsvtav1'),
// size ('320x180'), fps (25), lossless (false: large files from small pictures), bitrate
// (a constant rate such as '800k', so that a byte range stands for a known time), gop
// (seconds from one key frame, and so one video fragment, to the next: 1), audioBitrate
// (such as '32k'; the encoder's own when not given), channels (1 or 2), repeat (when
// given, a clip of so many seconds is encoded and repeated to `seconds`, copied, so that
// streams of hours are made in seconds) }. Gives { dir, seconds, video, audio }.
export function makeStreams(options = {}) {
  const s = { seconds: 2, codec: 'libx264', size: '320x180', fps: 25, lossless: false, bitrate: null, audio: true, ...options };
  const key = JSON.stringify(s);
  if (streamSets.has(key)) return streamSets.get(key);
  const dir = tempDir('lorvex-e2e-streams-');
  const frag = ['-movflags', 'frag_keyframe+empty_moov+default_base_moof'];
  const codecArgs = {
    libx264: ['-c:v', 'libx264', '-preset', 'ultrafast', ...(s.lossless ? ['-qp', '0'] : []),
      ...(s.bitrate ? ['-b:v', s.bitrate, '-minrate', s.bitrate, '-maxrate', s.bitrate, '-bufsize', s.bitrate,
        '-x264-params', 'nal-hrd=cbr'] : [])],
    libx265: ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error', '-tag:v', 'hvc1'],
    libsvtav1: ['-c:v', 'libsvtav1', '-preset', '12', '-svtav1-params', 'verbosity=0'],
  }[s.codec];
  if (!codecArgs) throw new Error('no encoder set for ' + s.codec);
  const length = s.repeat || s.seconds;
  // A repeated clip is encoded whole first, then fragmented as it is repeated.
  const made = (name) => (s.repeat ? path.join(dir, 'clip-' + name.replace('.m4s', '.mp4')) : path.join(dir, name));
  const encoded = (name) => (s.repeat ? ['-f', 'mp4', made(name)] : [...frag, '-f', 'mp4', made(name)]);
  const repeat = (name) => {
    if (!s.repeat) return;
    ffmpeg(['-stream_loop', String(Math.ceil(s.seconds / s.repeat) - 1), '-i', made(name), '-c', 'copy', '-t', String(s.seconds),
      ...frag, '-f', 'mp4', path.join(dir, name)]);
  };
  const video = path.join(dir, 'video.m4s');
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=${s.size}:rate=${s.fps}:duration=${length}`, ...codecArgs,
    '-pix_fmt', 'yuv420p', '-g', String(Math.round(s.fps * (s.gop || 1))), ...encoded('video.m4s')]);
  repeat('video.m4s');
  let audio = null;
  if (s.audio) {
    audio = path.join(dir, 'audio.m4s');
    ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=440:duration=${length}`, '-c:a', 'aac', ...(s.audioBitrate ? ['-b:a', s.audioBitrate] : []),
      ...(s.channels ? ['-ac', String(s.channels)] : []), ...encoded('audio.m4s')]);
    repeat('audio.m4s');
  }
  const set = { dir, seconds: s.seconds, video, audio };
  streamSets.set(key, set);
  removeAtExit(dir);
  return set;
}

// Boxes of an MP4 file: [{ type, at, size }] of the top level, or inside [from, to).
export function boxesOf(b, from = 0, to = b.length) {
  const out = [];
  for (let at = from; at + 8 <= to;) {
    let size = b.readUInt32BE(at);
    if (size === 1) size = Number(b.readBigUInt64BE(at + 8));
    if (size < 8) break;
    out.push({ type: b.toString('latin1', at + 4, at + 8), at, size });
    at += size;
  }
  return out;
}

// The track timescale of a one-track MP4 (its mdhd box), the tfdt box of a moof box, and
// the decode time that box gives (in ticks of the timescale).
function timescaleOf(b) {
  const inside = (box, type) => boxesOf(b, box.at + 8, box.at + box.size).find((c) => c.type === type);
  const mdhd = inside(inside(inside(boxesOf(b).find((x) => x.type === 'moov'), 'trak'), 'mdia'), 'mdhd');
  return b.readUInt32BE(mdhd.at + 8 + (b[mdhd.at + 8] === 1 ? 20 : 12));
}
function tfdtOf(b, moof) {
  const traf = boxesOf(b, moof.at + 8, moof.at + moof.size).find((c) => c.type === 'traf');
  return boxesOf(b, traf.at + 8, traf.at + traf.size).find((c) => c.type === 'tfdt');
}
const decodeTicks = (b, tfdt) => (b[tfdt.at + 8] === 1 ? Number(b.readBigUInt64BE(tfdt.at + 12)) : b.readUInt32BE(tfdt.at + 12));

// Where each fragment of a one-track MP4 begins: [{ off, t }] (t: its base decode time, s).
export function fragmentsOf(file) {
  const b = fs.readFileSync(file);
  const scale = timescaleOf(b);
  return boxesOf(b).filter((x) => x.type === 'moof').map((moof) => ({ off: moof.at, t: decodeTicks(b, tfdtOf(b, moof)) / scale }));
}

// The same streams three ways, their audio in fragments of a second as the client's is:
// with a segment index (sidx) after the moov, as the client's files carry; as ffmpeg
// writes them, with a random-access table (mfra) at the end; and with neither, so that
// only the fragments' own box headers tell where they begin. Gives { sidx, mfra, bare },
// each { video, audio }.
export function indexedStreams(streams) {
  const dir = path.join(streams.dir, 'indexed');
  const out = Object.fromEntries(['sidx', 'mfra', 'bare'].map((k) => [k, { video: path.join(dir, k, 'video.m4s'), audio: path.join(dir, k, 'audio.m4s') }]));
  if (fs.existsSync(out.bare.audio)) return out;
  for (const k of Object.keys(out)) fs.mkdirSync(path.join(dir, k), { recursive: true });
  const frag = { video: ['-movflags', '+frag_keyframe+empty_moov+default_base_moof'],
    audio: ['-movflags', '+empty_moov+default_base_moof', '-frag_duration', '1000000'] };
  for (const kind of ['video', 'audio']) {
    ffmpeg(['-i', streams[kind], '-c', 'copy', ...frag[kind], '-f', 'mp4', out.mfra[kind]]);
    const [flags, ...rest] = frag[kind].slice(1);
    ffmpeg(['-i', streams[kind], '-c', 'copy', '-movflags', flags + '+global_sidx', ...rest, '-f', 'mp4', out.sidx[kind]]);
    const b = fs.readFileSync(out.mfra[kind]);
    const mfra = boxesOf(b).find((x) => x.type === 'mfra');
    if (!mfra) throw new Error(out.mfra[kind] + ': ffmpeg wrote no random-access table');
    fs.writeFileSync(out.bare[kind], b.subarray(0, mfra.at));
    if (!boxesOf(fs.readFileSync(out.sidx[kind])).some((x) => x.type === 'sidx')) throw new Error(out.sidx[kind] + ': no segment index');
  }
  return out;
}

// Copies of fragmented files (`media`: { video, audio }) whose media data holds what
// looks like a fragment's header: the mdat box of every fragment ends with a moof box of
// its own time, with mfhd, traf, tfhd and tfdt boxes, that no sample refers to and that
// no mdat box follows. Gives { video, audio }.
export function withFakeMoofs(media) {
  const dir = path.join(path.dirname(path.dirname(media.video)), 'fake');
  const out = { video: path.join(dir, 'video.m4s'), audio: path.join(dir, 'audio.m4s') };
  if (fs.existsSync(out.audio)) return out;
  fs.mkdirSync(dir, { recursive: true });
  const box = (type, ...parts) => {
    const body = Buffer.concat(parts);
    const head = Buffer.alloc(8);
    head.writeUInt32BE(8 + body.length);
    head.write(type, 4, 'latin1');
    return Buffer.concat([head, body]);
  };
  const u32 = (...vs) => Buffer.concat(vs.map((v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; }));
  for (const kind of ['video', 'audio']) {
    const b = fs.readFileSync(media[kind]);
    const parts = [];
    let fake = null;
    for (const x of boxesOf(b)) {
      if (x.type === 'moof') {
        const traf = boxesOf(b, x.at + 8, x.at + x.size).find((c) => c.type === 'traf');
        const inner = boxesOf(b, traf.at + 8, traf.at + traf.size);
        const tfhd = inner.find((c) => c.type === 'tfhd');
        const tfdt = inner.find((c) => c.type === 'tfdt');
        const ticks = b[tfdt.at + 8] === 1 ? b.readBigUInt64BE(tfdt.at + 12) : BigInt(b.readUInt32BE(tfdt.at + 12));
        const time = Buffer.alloc(8);
        time.writeBigUInt64BE(ticks);
        fake = box('moof', box('mfhd', u32(0, 1)), box('traf', box('tfhd', u32(0x020000, b.readUInt32BE(tfhd.at + 12))),
          box('tfdt', u32(0x01000000), time)));
      }
      if (x.type === 'mdat' && fake) {
        const mdat = Buffer.concat([b.subarray(x.at, x.at + x.size), fake]);
        mdat.writeUInt32BE(mdat.length);
        parts.push(mdat);
      } else {
        parts.push(b.subarray(x.at, x.at + x.size));
      }
    }
    fs.writeFileSync(out[kind], Buffer.concat(parts));
  }
  return out;
}

// Copies of fragmented files whose media begin later than they did, as re-muxed and cut
// downloads do: every fragment of `kind` ('video', 'audio') `shift[kind]` s later, and
// those from `gap.at` s on `gap.sec` s later still (a gap in the media). Their
// random-access table goes (it would tell the old times). `media`: { video, audio }.
// Gives { video, audio }.
export function shiftedStreams(media, shift, gap = null) {
  const dir = removeAtExit(tempDir('lorvex-e2e-shifted-'));
  const out = {};
  for (const kind of ['video', 'audio']) {
    if (!media[kind]) continue;
    const b = Buffer.from(fs.readFileSync(media[kind]));
    const scale = timescaleOf(b);
    const parts = [];
    for (const x of boxesOf(b)) {
      if (x.type === 'mfra') continue;
      if (x.type === 'moof') {
        const tfdt = tfdtOf(b, x);
        const wide = b[tfdt.at + 8] === 1;
        const ticks = decodeTicks(b, tfdt);
        const late = (shift[kind] || 0) + (gap && gap.kind === kind && ticks / scale >= gap.at ? gap.sec : 0);
        const moved = ticks + Math.round(late * scale);
        if (wide) b.writeBigUInt64BE(BigInt(moved), tfdt.at + 12);
        else b.writeUInt32BE(moved, tfdt.at + 12);
      }
      parts.push(b.subarray(x.at, x.at + x.size));
    }
    out[kind] = path.join(dir, kind + '.m4s');
    fs.writeFileSync(out[kind], Buffer.concat(parts));
  }
  return out;
}

// A copy of the first `share` of a file's bytes, as a download stopped part way leaves
// it (cut inside a fragment). Gives its path.
export function cutFile(file, share) {
  const dir = removeAtExit(tempDir('lorvex-e2e-cut-'));
  const b = fs.readFileSync(file);
  const out = path.join(dir, path.basename(file));
  fs.writeFileSync(out, b.subarray(0, Math.floor(b.length * share)));
  return out;
}

// Of the answered (206) range requests of one file, `fetches` ({ range: 'bytes=A-B',
// status }, in the order asked), the bytes that earlier ones had brought already.
export function refetchedBytes(fetches) {
  const spans = fetches.filter((f) => f.status === 206).map((f) => f.range.slice(6).split('-').map(Number));
  let again = 0;
  spans.forEach(([from, to], i) => {
    const cover = spans.slice(0, i).map(([a, b]) => [Math.max(a, from), Math.min(b, to)]).filter(([a, b]) => a <= b)
      .sort((x, y) => x[0] - y[0]);
    let reach = from - 1;
    for (const [a, b] of cover) {
      if (b > reach) again += b - Math.max(a, reach + 1) + 1;
      reach = Math.max(reach, b);
    }
  });
  return again;
}

// danmaku.pb bytes of the client's reply message: one element (field 1) per item, with
// its time in ms (2), mode (3), colour (5) and text (7).
export function danmakuPb(items) {
  return danmakuPbOf(items.length, (i) => items[i]);
}

// The same for `count` items made by `itemAt(i)`, written straight into one buffer, so
// that a million comments take a moment.
export function danmakuPbOf(count, itemAt) {
  const big = (v) => typeof v === 'bigint' || !Number.isSafeInteger(v);
  const varintSize = (v) => {
    let n = 1;
    if (big(v)) for (let b = BigInt(v); b >= 128n; b >>= 7n) n++;
    else for (; v >= 128; v = Math.floor(v / 128)) n++;
    return n;
  };
  let buf = Buffer.alloc(Math.max(64, count * 32));
  let at = 0;
  const varint = (v) => {
    if (big(v)) {
      let b = BigInt(v);
      for (; b >= 128n; b >>= 7n) buf[at++] = Number(b & 0x7fn) | 0x80;
      buf[at++] = Number(b);
      return;
    }
    for (; v >= 128; v = Math.floor(v / 128)) buf[at++] = (v % 128) | 0x80;
    buf[at++] = v;
  };
  for (let i = 0; i < count; i++) {
    const d = itemAt(i);
    const t = d.timeMs;
    const m = d.mode ?? 1;
    const c = d.color ?? 16777215;
    const textBytes = Buffer.byteLength(d.text, 'utf8');
    const inner = 4 + varintSize(t) + varintSize(m) + varintSize(c) + varintSize(textBytes) + textBytes;
    if (at + inner + 11 > buf.length) {
      const grown = Buffer.alloc(Math.max(buf.length * 2, at + inner + 11));
      buf.copy(grown, 0, 0, at);
      buf = grown;
    }
    buf[at++] = (1 << 3) | 2;
    varint(inner);
    buf[at++] = 2 << 3;
    varint(t);
    buf[at++] = 3 << 3;
    varint(m);
    buf[at++] = 5 << 3;
    varint(c);
    buf[at++] = (7 << 3) | 2;
    varint(textBytes);
    at += buf.write(d.text, at, 'utf8');
  }
  return buf.subarray(0, at);
}

// danmaku.xml text in the client's form; `p` is the attribute as given, else made from
// seconds (timeMs / 1000), mode, size 25 and colour.
export function danmakuXml(items) {
  const esc = (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  const rows = items.map((d) => {
    const p = d.p ?? `${d.timeMs / 1000},${d.mode ?? 1},25,${d.color ?? 16777215},1700000000,0,abcdef,1`;
    return `  <d p="${esc(p)}">${esc(d.text)}</d>`;
  });
  return `<?xml version="1.0" encoding="UTF-8"?>\n<i>\n  <chatserver>chat.example</chatserver>\n${rows.join('\n')}\n</i>\n`;
}

function put(dest, master, empty) {
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  if (empty) fs.writeFileSync(dest, '');
  else fs.copyFileSync(master, dest);
}

let stamp = 1_700_000_000_000;

// Writes one entry folder below `root` and gives its path. `e`:
//   dir        folder below root (default: a fresh number)
//   title, part, page, avid, bvid, cid, owner, ownerId, quality (code), danmaku (count),
//   created (ms), width, height, durationMs, season, epIndex, epTitle, epId,
//   completed (default true), totalBytes, downloadedBytes,
//   streams    'dash' (default), 'video' (no audio), 'audio' (no video), 'legacy', 'none'
//   media      { video, audio, segments }: stream files to copy in place of the masters
//   empty      true: empty stream files (fast; not playable)
//   cover, danmakuXml (text), danmakuPb (bytes), raw (entry.json text as is)
let counter = 0;
export function writeEntry(root, e = {}) {
  const m = e.empty ? null : { ...makeMasters(), ...(e.media || {}) };
  const dir = path.join(root, e.dir || String(100000 + ++counter) + '/c_' + counter);
  fs.mkdirSync(dir, { recursive: true });
  const streams = e.streams || 'dash';
  const q = String(e.quality ?? 80);
  if (streams === 'dash' || streams === 'video') put(path.join(dir, q, 'video.m4s'), m && m.video, !m);
  if (streams === 'dash' || streams === 'audio') put(path.join(dir, q, 'audio.m4s'), m && m.audio, !m);
  if (streams === 'legacy') {
    (m ? m.segments : ['0.flv', '1.flv']).forEach((s, i) => put(path.join(dir, 'lua.flv.bili2api.' + q, `${i}.blv`), s, !m));
  }
  if (e.cover) put(path.join(dir, 'cover.jpg'), m ? m.cover : null, !m);
  if (e.danmakuXml !== undefined) fs.writeFileSync(path.join(dir, 'danmaku.xml'), e.danmakuXml);
  if (e.danmakuPb !== undefined) fs.writeFileSync(path.join(dir, 'danmaku.pb'), e.danmakuPb);
  if (e.raw !== undefined) {
    fs.writeFileSync(path.join(dir, 'entry.json'), e.raw);
    return dir;
  }
  const j = {
    media_type: 2,
    has_dash_audio: streams === 'dash',
    is_completed: e.completed ?? true,
    total_bytes: e.totalBytes ?? 1000,
    downloaded_bytes: e.downloadedBytes ?? e.totalBytes ?? 1000,
    video_quality: Number(q),
    time_create_stamp: e.created ?? (stamp += 1000),
  };
  if (e.title !== undefined) j.title = e.title;
  if (e.durationMs !== undefined) j.total_time_milli = e.durationMs;
  if (e.danmaku !== undefined) j.danmaku_count = e.danmaku;
  if (e.avid !== undefined) j.avid = e.avid;
  if (e.bvid !== undefined) j.bvid = e.bvid;
  if (e.owner !== undefined) j.owner_name = e.owner;
  if (e.ownerId !== undefined) j.owner_id = e.ownerId;
  if (e.season !== undefined || e.epIndex !== undefined || e.epId !== undefined) {
    j.season = { season_title: e.season };
    j.ep = { index: e.epIndex, long_title: e.epTitle, id: e.epId, cid: e.cid };
  } else {
    j.page_data = { cid: e.cid ?? counter, page: e.page ?? 1, part: e.part, width: e.width, height: e.height };
  }
  fs.writeFileSync(path.join(dir, 'entry.json'), JSON.stringify(j));
  return dir;
}

// A fresh cache folder with the given entries; gives { root, dirs }. A folder made here
// (no `root` given) goes when the process ends.
export function makeCache(entries, root) {
  if (root === undefined) root = path.join(removeAtExit(tempDir('lorvex-e2e-cache-')), 'download');
  fs.mkdirSync(root, { recursive: true });
  const dirs = entries.map((e) => writeEntry(root, e));
  return { root, dirs };
}

// A zip archive of the folder `dir` (its contents at the archive's top), by the zip program.
export function makeZip(dir, zipPath) {
  fs.mkdirSync(path.dirname(zipPath), { recursive: true });
  execFileSync('zip', ['-q', '-r', zipPath, '.'], { cwd: dir });
  return zipPath;
}

// A folder of executable stand-ins for programs the system starts; gives the folder.
// `scripts` maps a program name to its shell script body.
export function standIns(scripts) {
  const dir = tempDir('lorvex-e2e-bin-');
  for (const [name, body] of Object.entries(scripts)) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, '#!/bin/sh\n' + body + '\n');
    fs.chmodSync(file, 0o755);
  }
  return dir;
}

function findInPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch { /* not here */ }
  }
  throw new Error(name + ' is not on PATH');
}

// A stand-in folder to put first on PATH whose `ffmpeg` runs the real one, except while
// `slow(true)` holds: a conversion run then writes a little of its output (the last
// argument), reports 1.5x, a second later 1 s of output (after the pool's progress
// throttle), and waits to be killed. "-version" always runs the real one.
export function ffmpegStandIn() {
  const real = findInPath('ffmpeg');
  const flag = path.join(tempDir('lorvex-e2e-flag-'), 'slow');
  const dir = standIns({ ffmpeg: `if [ "$1" != "-version" ] && [ -e '${flag}' ]; then
  for last; do :; done
  printf partial > "$last"
  printf 'speed=1.5x\\nprogress=continue\\n'
  sleep 1
  printf 'out_time_us=1000000\\nprogress=continue\\n'
  exec sleep 600
fi
exec '${real}' "$@"` });
  return {
    PATH: `${dir}:${process.env.PATH || ''}`,
    slow(on) {
      if (on) fs.writeFileSync(flag, '');
      else fs.rmSync(flag, { force: true });
    },
  };
}

// The entry row or card of an entry folder, as a CSS selector.
export const entryCss = (root) => `#list .entry[data-root=${JSON.stringify(root)}]`;

// Opens folders as the library's sources and waits until they are listed.
export async function openFolders(app, roots) {
  if (!await app.js('return openRoot(args[0]);', roots)) throw new Error('the scan of ' + roots.join(', ') + ' failed');
}

// Selects exactly these entries, ticking their boxes in the given order.
export async function selectEntries(app, roots) {
  await app.click('#sel-none');
  for (const r of roots) await app.click(entryCss(r) + ' input.sel');
}

// From now on the page keeps every toast's message, in order (window.__toasts), besides
// showing it: a toast replaces the one shown, so the screen alone cannot tell.
export function recordToasts(app) {
  return app.js(`if (!window.__toasts) {
      const shown = toast;
      window.__toasts = [];
      window.toast = (...a) => { window.__toasts.push(String(a[0])); return shown(...a); };
    }
    window.__toasts.length = 0;`);
}
export const recordedToasts = (app) => app.js('return window.__toasts.slice();');

// The text of a file that a detached program (a stand-in started and not waited for)
// writes, once it is there and `ready` accepts it.
export async function writtenText(file, ready = () => true) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
    if (text !== null && ready(text)) return text;
    if (Date.now() > end) throw new Error(`${file} was not written` + (text === null ? '' : `: ${text}`));
    await new Promise((r) => setTimeout(r, 50));
  }
}

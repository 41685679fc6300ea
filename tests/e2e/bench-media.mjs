// Long fragmented streams in the shapes users' caches hold, for the player's bench: kept
// under the build folder between runs, because an hour of 1080p takes minutes to make.
// A short clip is encoded once per picture and rate at a constant rate, and looped
// without re-encoding to the length asked for, which takes seconds.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BIN } from './harness.mjs';
import { boxesOf } from './fixtures.mjs';

export const MEDIA_ROOT = process.env.LORVEX_BENCH_MEDIA || path.join(path.dirname(path.dirname(BIN)), 'bench-media');

const VIDEO_CLIP_SEC = 60;   // a whole number of fragments of 1, 2, 5 and 10 s
const AUDIO_CLIP_SEC = 64;   // a whole number of AAC frames at 48 kHz: no seam at a loop

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// Made under a temporary name and renamed once whole, so that a run cut short leaves
// nothing that a later run takes for done.
function made(file, make) {
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const part = file + '.part';
  make(part);
  fs.renameSync(part, file);
  return file;
}

// `shape`: { minutes, size ('WxH'), fps, video (kb/s), audio (kb/s), channels (1 or 2),
// frag (s), index ('sidx', 'mfra' or 'bare') }.
export const shapeKey = (s) =>
  `${s.minutes}m-${s.size}-${s.fps}fps-v${s.video}k-a${s.audio}k${s.channels === 1 ? 'mono' : 'stereo'}-f${s.frag}-${s.index}`;

function videoClip(s) {
  const gop = s.fps * s.frag;
  const rate = `${s.video}k`;
  return made(path.join(MEDIA_ROOT, 'clips', `v-${s.size}-${s.fps}fps-${rate}-g${gop}.mp4`), (out) => ffmpeg([
    '-f', 'lavfi', '-i', `testsrc2=size=${s.size}:rate=${s.fps}:duration=${VIDEO_CLIP_SEC}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-b:v', rate, '-minrate', rate, '-maxrate', rate, '-bufsize', rate, '-x264-params', 'nal-hrd=cbr:scenecut=0',
    '-g', String(gop), '-keyint_min', String(gop), '-f', 'mp4', out]));
}

// Noise rather than a tone: the encoder spends a tone's bits far below the higher rates.
function audioClip(s) {
  return made(path.join(MEDIA_ROOT, 'clips', `a-${s.audio}k-${s.channels}ch.mp4`), (out) => ffmpeg([
    '-f', 'lavfi', '-i', `anoisesrc=color=white:sample_rate=48000:amplitude=0.5:duration=${AUDIO_CLIP_SEC}`,
    '-c:a', 'aac', '-b:a', `${s.audio}k`, '-cutoff', '20000', '-ac', String(s.channels), '-f', 'mp4', out]));
}

// Reads `length` bytes at `at` of an open file.
function readAt(fd, at, length) {
  const b = Buffer.alloc(length);
  const n = fs.readSync(fd, b, 0, length, at);
  return b.subarray(0, n);
}

// The top-level boxes of a file, by their headers alone: [{ type, at, size }].
function topBoxes(fd) {
  const out = [];
  const end = fs.fstatSync(fd).size;
  for (let at = 0; at + 8 <= end;) {
    const h = readAt(fd, at, 16);
    let size = h.readUInt32BE(0);
    if (size === 1) size = Number(h.readBigUInt64BE(8));
    if (size === 0) size = end - at;
    if (size < 8) throw new Error(`a box of ${size} bytes at ${at}`);
    out.push({ type: h.toString('latin1', 4, 8), at, size });
    at += size;
  }
  return out;
}

// The start times (s) of the fragments of a one-track fragmented file.
function fragmentTimes(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const top = topBoxes(fd);
    const inside = (b, box, type) => boxesOf(b, box.at + 8, box.at + box.size).find((c) => c.type === type);
    const moovBox = top.find((x) => x.type === 'moov');
    const moov = readAt(fd, moovBox.at, moovBox.size);
    const mdhd = inside(moov, inside(moov, inside(moov, { at: 0, size: moov.length }, 'trak'), 'mdia'), 'mdhd');
    const scale = moov.readUInt32BE(mdhd.at + 8 + (moov[mdhd.at + 8] === 1 ? 20 : 12));
    return top.filter((x) => x.type === 'moof').map((box) => {
      const moof = readAt(fd, box.at, box.size);
      const tfdt = inside(moof, inside(moof, { at: 0, size: moof.length }, 'traf'), 'tfdt');
      const ticks = moof[tfdt.at + 8] === 1 ? Number(moof.readBigUInt64BE(tfdt.at + 12)) : moof.readUInt32BE(tfdt.at + 12);
      return ticks / scale;
    });
  } finally {
    fs.closeSync(fd);
  }
}

// Throws unless the fragments of `file` follow each other every `frag` s (within `slack`),
// from 0 to the end of `seconds`: a loop seam that jumps or repeats time shows here.
function checkFragments(file, seconds, frag, slack) {
  const t = fragmentTimes(file);
  const bad = t.findIndex((x, i) => i > 0 && Math.abs(x - t[i - 1] - frag) > slack);
  if (t[0] !== 0 || bad > 0 || Math.abs(t.at(-1) + frag - seconds) > frag + slack) {
    throw new Error(`${file}: fragments at ${t.slice(0, 3).join(', ')}…${t.at(-1)} s` +
      (bad > 0 ? `, a step of ${(t[bad] - t[bad - 1]).toFixed(3)} s at ${t[bad - 1]} s` : '') + `, not every ${frag} s of ${seconds} s`);
  }
  return t.length;
}

// Throws unless `file` has a segment index ('sidx'; the random-access table ffmpeg also
// writes stays), the table alone ('mfra') or neither ('bare').
function checkForm(file, index) {
  const fd = fs.openSync(file, 'r');
  const top = topBoxes(fd);
  fs.closeSync(fd);
  const has = (t) => top.some((x) => x.type === t);
  if (has('sidx') !== (index === 'sidx') || (index !== 'sidx' && has('mfra') !== (index === 'mfra'))) {
    throw new Error(`${file} is not of the ${index} form: ${[...new Set(top.map((x) => x.type))].join(' ')}`);
  }
}

// Cuts the random-access table off the end of a fragmented file (its size is the last
// four bytes, in the mfro box that ends it).
function cutMfra(file) {
  const fd = fs.openSync(file, 'r+');
  try {
    const end = fs.fstatSync(fd).size;
    const size = readAt(fd, end - 4, 4).readUInt32BE(0);
    if (readAt(fd, end - size + 4, 4).toString('latin1') !== 'mfra') throw new Error(file + ': no random-access table at its end');
    fs.ftruncateSync(fd, end - size);
  } finally {
    fs.closeSync(fd);
  }
}

// A plain MP4 (not fragmented) of `seconds` of the video of a shape, its movie box at the
// end as ffmpeg writes it, or first (`first`), made unless a run before made it.
export function plainVideo(s, seconds, first = false) {
  const name = `v-${s.size}-${s.fps}fps-v${s.video}k-${seconds}s-${first ? 'moov-first' : 'moov-end'}.mp4`;
  const vclip = videoClip(s);
  return made(path.join(MEDIA_ROOT, 'plain', name), (out) => ffmpeg(['-stream_loop', String(Math.ceil(seconds / VIDEO_CLIP_SEC) - 1),
    '-i', vclip, '-t', String(seconds), '-c', 'copy', ...(first ? ['-movflags', '+faststart'] : []), '-f', 'mp4', out]));
}

// The video.m4s and audio.m4s of a shape, made unless a run before made them: video in a
// fragment per keyframe (one every `frag` s), audio in fragments of `frag` s, both with a
// segment index, with the random-access table ffmpeg writes, or with neither. Gives
// { dir, video, audio, bytes }; `log` hears what is made.
export function shapeMedia(s, log = console.log) {
  const dir = path.join(MEDIA_ROOT, shapeKey(s));
  const video = path.join(dir, 'video.m4s');
  const audio = path.join(dir, 'audio.m4s');
  if (!fs.existsSync(video) || !fs.existsSync(audio)) {
    const began = Date.now();
    const seconds = s.minutes * 60;
    const vclip = videoClip(s);
    const aclip = audioClip(s);
    const flags = s.index === 'sidx' ? '+global_sidx' : '';
    made(video, (out) => {
      ffmpeg(['-stream_loop', String(seconds / VIDEO_CLIP_SEC - 1), '-i', vclip, '-t', String(seconds), '-c', 'copy',
        '-movflags', '+frag_keyframe+empty_moov+default_base_moof' + flags, '-f', 'mp4', out]);
      if (s.index === 'bare') cutMfra(out);
      checkForm(out, s.index);
      checkFragments(out, seconds, s.frag, 0.001);
    });
    made(audio, (out) => {
      ffmpeg(['-stream_loop', String(Math.ceil(seconds / AUDIO_CLIP_SEC) - 1), '-i', aclip, '-t', String(seconds), '-c', 'copy',
        '-movflags', '+empty_moov+default_base_moof' + flags, '-frag_duration', String(s.frag * 1e6), '-f', 'mp4', out]);
      if (s.index === 'bare') cutMfra(out);
      checkForm(out, s.index);
      // An audio fragment ends at the first AAC frame (21.3 ms) at or past its length.
      checkFragments(out, seconds, s.frag, 0.025);
    });
    log(`  made ${shapeKey(s)} in ${((Date.now() - began) / 1000).toFixed(0)} s`);
  }
  return { dir, video, audio, bytes: fs.statSync(video).size + fs.statSync(audio).size };
}

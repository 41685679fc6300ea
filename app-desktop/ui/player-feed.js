'use strict';
// The media-source feed of the in-app player: the codec choice, the two source buffers,
// their one serial append chain (the init segment apart, shedding on a full buffer) and
// the files streamed through lxmedia in 8 MiB ranges with back-pressure, from the
// fragment that holds the play head: a seek outside what is buffered restarts that
// file's feed at the fragment of the new time, found in the file's fragment index
// (player-index.js), never by fetching the media before it. It touches no element: the
// play head comes from the media record (`media.head()`), and everything stops on the
// record's abort signal.

const MEDIA_CHUNK = 8 * 1024 * 1024;
const FEED_AHEAD_SEC = 60;
const FEED_POLL_MS = 150;
const BUFFERED_SLACK_SEC = 0.25;
const QUOTA_KEEP_SEC = 15;
const CATCH_UP_SEC = 10;                  // a time this far ahead of the feed is fetched on to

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

// The bytes `from` to `to` (inclusive) of the file at `url`, as a small read of its index:
// null at or past its end.
async function readRange(url, from, to, media) {
  media.fetching++;
  try {
    const res = await fetch(url, { headers: { Range: `bytes=${from}-${to}` }, signal: media.signal });
    if (res.status === 416) return null;
    if (res.status !== 206) throw new Error(`读取媒体失败（${res.status}）`);
    const body = new Uint8Array(await res.arrayBuffer());
    return body.length ? body : null;
  } finally {
    media.fetching--;
    media.moved();
  }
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
  const frag = await fragmentFor(fx, target);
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
  const url = lx.mediaUrl(path, 'lxmedia');
  const fx = fragmentIndex((from, to) => readRange(url, from, to, media), signal, seconds);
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
      res = await fetch(url, { headers: { Range: `bytes=${pos}-${pos + MEDIA_CHUNK - 1}` }, signal });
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
        const frag = await fragmentFor(fx, media.head());
        if (signal.aborted) return;
        if (frag) restartAt(frag);
        continue;
      }
    }
    const at = pos;
    pos += body.length;
    fx.seenTo = Math.max(fx.seenTo, pos);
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
          fx.table = await segmentIndex(fx, carry, end);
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

'use strict';
// The media-source feed of the in-app player: the codec choice, the two source buffers,
// their one serial append chain (the init segment apart, shedding on a full buffer) and
// the files streamed through lxmedia with back-pressure, in ranges of about a minute of
// media and at most 8 MiB, appended in pieces as they stream in, from the fragment that
// holds the play head: a seek outside what is buffered restarts that file's feed at the
// fragment of the new time, found in the file's fragment index (player-index.js), never
// by fetching the media before it. It touches no element: the play head and the seeks
// come from the media record (`media.head()`, `media.seeks`), and everything stops on
// the record's abort signal.

const MEDIA_CHUNK = 8 * 1024 * 1024;
const FEED_AHEAD_SEC = 60;
const FEED_POLL_MS = 150;
const BUFFERED_SLACK_SEC = 0.25;
const GAP_STEP_SEC = 3;                   // a gap in the media this short is stepped over (player-media.js)
const QUOTA_KEEP_SEC = 15;
const GROUP_MARGIN_SEC = 0.1;             // kept before the play head's keyframe group besides its length
const CATCH_UP_SEC = 10;                  // a time this far ahead of the feed is fetched on to
const FIRST_RANGE = 256 * 1024;           // the first range of a file: its init segment and index
const FEED_SLACK_SEC = 10;                // a range brings this much beyond the lead, so ranges are not tiny
const START_LEAD_SEC = 4;                 // what the first range of a start or restart brings
const MIN_RANGE = 64 * 1024;              // the least a range asks for
const PIECE = 512 * 1024;                 // a range is appended in pieces of this size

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

// The engine's first codec check loads its media framework, which holds the page for
// about a third of a second; made while the native side prepares the first entry, it
// overlaps that wait instead of following it.
let codecChecksWarm = false;
function warmCodecChecks() {
  if (codecChecksWarm || !window.MediaSource) return;
  codecChecksWarm = true;
  typeSupported('avc1.640028');
}

function mseSupported(info) {
  if (!window.MediaSource || !info || codecList(info.videoCodecs).length === 0) return false;
  const picked = pickCodecs(info);
  return picked.video !== '' && (codecList(info.audioCodecs).length === 0 || picked.audio !== '');
}

// The buffered ranges of `sb` as [start, end] pairs; null once the buffer has left its
// media source (the feeding is ending).
function rangesOf(sb) {
  try {
    const r = sb.buffered;
    return Array.from({ length: r.length }, (_, i) => [r.start(i), r.end(i)]);
  } catch {
    return null;
  }
}

// The end of the buffered range of `ranges` that holds `t` (from a little before its
// start to a little past its end, where a play head waiting at a gap stops), or null when
// none does. With `fedTo`, the time a feed's appends reach, the ranges after it up to that
// time count with it across gaps of at most GAP_STEP_SEC: gaps the feed appended over lie
// in the file's media, and the player steps over them.
function heldEnd(ranges, t, fedTo = null) {
  const list = ranges || [];
  let i = list.findIndex(([start, end]) => start - BUFFERED_SLACK_SEC <= t && end + BUFFERED_SLACK_SEC >= t);
  if (i < 0) return null;
  const joins = (next) => next && next[0] - list[i][1] <= GAP_STEP_SEC && next[1] <= fedTo + BUFFERED_SLACK_SEC;
  while (fedTo !== null && joins(list[i + 1])) i++;
  return list[i][1];
}

// Seconds buffered in `sb` ahead of `t` in the range that holds it (see heldEnd); 0 when
// none does.
function bufferedAhead(sb, t, fedTo = null) {
  const end = heldEnd(rangesOf(sb), t, fedTo);
  return end === null ? 0 : end - t;
}

// Resolves after `ms`, at once when `signal` aborts, and at the next seek of the media
// when `media` is given; leaves no listener behind.
function sleep(ms, signal, media = null) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      if (media) media.seeks.removeEventListener('seek', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done);
    if (media) media.seeks.addEventListener('seek', done);
  });
}

// What buffered `ranges` hold outside the window from `from` to `to`: the span from 0 to
// `from` and the one from `to` to their end, where data lies there, as [start, end] pairs.
function spansOutside(ranges, from, to) {
  if (ranges.length === 0) return [];
  const out = [];
  if (from > 0 && ranges[0][0] < from - 0.01) out.push([0, from]);
  const last = ranges[ranges.length - 1][1];
  if (last > to + 0.01) out.push([to, last]);
  return out;
}

// What a full buffer `sb` sheds for the play head `t`, as [start, end] spans: first what
// the feed may no longer want (more than QUOTA_KEEP_SEC behind the head, more than twice
// the lead ahead of it: what earlier seeks left there); when that alone fills the buffer,
// what lies behind the keyframe group that holds the head and beyond both the lead and
// what the feed has appended. `keep`: { group, fedTo }, the longest keyframe group of the
// file known (s; 0 while none is) and the time the feed's appends reach. Never the
// head's keyframe group (a removal takes the frames after it up to the next keyframe,
// and the head would wait for good), nor what lies between the head and the lead (the
// feed would fetch it again). Nothing when only those are left: the append then waits
// for the play head to move on.
function spansToShed(sb, t, keep) {
  const ranges = rangesOf(sb) || [];
  const far = spansOutside(ranges, t - QUOTA_KEEP_SEC, t + 2 * FEED_AHEAD_SEC);
  if (far.length || ranges.length === 0) return far;
  const behind = t - (keep.group > 0 ? keep.group + GROUP_MARGIN_SEC : QUOTA_KEEP_SEC);
  return spansOutside(ranges, behind, Math.max(t + FEED_AHEAD_SEC, keep.fedTo ?? 0));
}

// The seconds of media `sb` holds.
const heldSeconds = (sb) => (rangesOf(sb) || []).reduce((n, [start, end]) => n + end - start, 0);

// One append of `bytes` into `sb`, once the appends queued before it have ended. A full
// buffer sheds what the play head no longer needs (spansToShed), then takes the same
// bytes again; when nothing is left to shed it tries again as the play head moves on, so
// a full buffer holds the feed (and with it the fetching ahead) until the head has moved
// on, and never ends the feeding. `opts.reset` first resets the buffer's parser (a feed
// restarting elsewhere in its file, whose last range may have ended inside a box); an
// append whose `opts.skip` has aborted by its turn completes without appending (the rest
// of a range that a seek left); `opts.keep()` gives what a full buffer keeps of the
// feed's (see spansToShed); `opts.done(end)` is told, once it is in, the end of the
// buffered range it grew (null when it grew none). No `bytes`: the reset alone.
function appendNow(sb, bytes, media, opts) {
  const signal = media.signal;
  const skip = opts.skip || null;
  return new Promise((resolve, reject) => {
    if (signal.aborted || (skip && skip.aborted)) return resolve();
    // An ended source opens again with the append; its parser was reset at the end of its
    // file (see feedMse).
    if (opts.reset && media.ms.readyState === 'open') {
      try {
        sb.abort();
      } catch (e) {
        return reject(e);
      }
    }
    if (!bytes) return resolve();
    let shedding = [];  // spans still to remove before the append is taken again
    let appending = false;
    let before = [];
    let timer = null;
    const finish = (err) => {
      clearTimeout(timer);
      sb.removeEventListener('updateend', onEnd);
      sb.removeEventListener('error', onError);
      signal.removeEventListener('abort', onAbort);
      if (err) reject(err);
      else resolve();
    };
    const onError = () => finish(new Error('append 失败'));
    // An update under way ends first: the media is torn down only with idle buffers.
    const onAbort = () => { if (!sb.updating) finish(); };
    // What the buffer held when it was last found full: a removal that freed nothing (the
    // engine keeps whole frames) is not made again until the play head has moved on.
    let heldBefore = Infinity;
    const shed = () => {
      const held = heldSeconds(sb);
      if (held < heldBefore - 0.01) {
        heldBefore = held;
        shedding = spansToShed(sb, media.head(), opts.keep ? opts.keep() : { group: 0, fedTo: null });
        if (shedding.length) return removeNext();
      }
      heldBefore = Infinity;
      timer = setTimeout(tryAppend, FEED_POLL_MS);
    };
    const removeNext = () => {
      const [from, to] = shedding.shift();
      try {
        sb.remove(from, to);
      } catch (e) {
        finish(e);
      }
    };
    const tryAppend = () => {
      if (signal.aborted || (skip && skip.aborted)) return finish();
      before = rangeEnds(sb);
      try {
        sb.appendBuffer(bytes);
        appending = true;
      } catch (e) {
        if (e && e.name === 'QuotaExceededError') return shed();
        finish(e);
      }
    };
    function onEnd() {
      if (signal.aborted) return finish();
      if (appending) {
        if (opts.done) opts.done(grownEnd(sb, before));
        return finish();
      }
      if (shedding.length) return removeNext();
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
  const append = (sb, bytes, opts = {}) => {
    const p = tail.then(() => appendNow(sb, bytes, media, opts)).then(() => onAppended());
    tail = p;
    p.catch(() => {});  // its feed awaits it; the chain itself must not report it twice
    return p;
  };
  append.idle = () => tail.then(() => {}, () => {});
  return append;
}

// The file's length from an answer's "Content-Range" ("bytes 0-99/1234" or "bytes */1234"),
// 0 when it tells none.
function lengthOf(res) {
  const m = /\/(\d+)\s*$/.exec(res.headers.get('Content-Range') || '');
  return m ? Number(m[1]) : 0;
}

// A read of the scheme that failed: the engine rejects a fetch, or the reading of its body,
// with a TypeError, as the page's own code throws one on a fault of its own, so a failed
// read is told apart where it is made.
class ReadFailure extends Error {}
const reading = (promise) => promise.catch((e) => {
  throw e instanceof TypeError ? new ReadFailure(e.message) : e;
});

// The bytes `from` to `to` (inclusive) of the file at `url`, as a small read of its index:
// null at or past its end.
async function readRange(url, from, to, media) {
  media.fetching++;
  try {
    const res = await reading(fetch(url, { headers: { Range: `bytes=${from}-${to}` }, signal: media.signal }));
    if (res.status === 416) return null;
    if (res.status !== 206) throw new Error(`读取媒体失败（${res.status}）`);
    const body = new Uint8Array(await reading(res.arrayBuffer()));
    return body.length ? body : null;
  } finally {
    media.fetching--;
    media.moved();
  }
}

// Fetches the bytes `from` to `to` (inclusive) of the file at `url` under `signal`: tells
// `onAnswer(status, length)` the answer's status and the file's length it gives (0 when
// none), then hands a body in the 200s to `take(bytes)` in pieces of PIECE bytes (the
// last one shorter) as it streams in, so that the first fragment of a range is appended
// before its last bytes have come. Gives the status.
async function streamRange(url, from, to, signal, media, onAnswer, take) {
  media.fetching++;
  try {
    const res = await reading(fetch(url, { headers: { Range: `bytes=${from}-${to}` }, signal }));
    onAnswer(res.status, lengthOf(res));
    if (res.status < 200 || res.status > 299) return res.status;
    const reader = res.body.getReader();
    let held = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reading(reader.read());
      if (done) break;
      media.moved();
      held.push(value);
      size += value.length;
      if (size < PIECE) continue;
      const bytes = joinBytes(held);
      held = [];
      size = 0;
      await take(bytes);
    }
    if (size > 0) await take(joinBytes(held));
    return res.status;
  } finally {
    media.fetching--;
    media.moved();
  }
}

// The ends of the buffered ranges of `sb`, and the one among them that is not in
// `before`: the end of the range an append grew, or null.
const rangeEnds = (sb) => (rangesOf(sb) || []).map(([, end]) => end);
const grownEnd = (sb, before) => rangeEnds(sb).find((end) => !before.includes(end)) ?? null;

// The time a feed (`feed`, its file's index `fx`) must go on from for the play head, when
// it cannot go on where it is: the end of the play head's buffered range (its own time
// when no range holds it), or null while that lies within reach of the feed: behind what
// the feed appended by no more than a second or a fragment, ahead of it by no more than
// CATCH_UP_SEC or two fragments. Decided by time alone: a range of a low bit rate spans
// many minutes, and walking to a time within it appends them all.
function restartTime(fx, feed, sb, media) {
  if (feed.fedTo === null) return null;
  const head = media.head();
  const ranges = rangesOf(sb);
  if (!ranges) return null;
  const end = heldEnd(ranges, head, feed.fedTo);
  const held = end !== null;
  const target = held ? end : head;
  if (held) feed.restart = null;
  // Buffered to the end: nothing more is wanted for this play head.
  if (held && feed.seconds && target >= feed.seconds - BUFFERED_SLACK_SEC) return null;
  const behind = Math.max(1, longestFragment(fx));
  const ahead = Math.max(CATCH_UP_SEC, 2 * longestFragment(fx));
  if (target >= feed.fedTo - behind && target <= feed.fedTo + ahead) return null;
  return target;
}

// Where a feed (`feed`, its file's index `fx`), now at byte `pos`, must go on from for the
// play head: the fragment to restart at, or null to go on (also for a time ahead within
// the fragment the feed is in). `force`: the feed cannot go on where it is (a range a seek
// left), so it restarts at the fragment of the play head's time even within reach.
async function restartFor(fx, feed, sb, media, pos, force) {
  let target = restartTime(fx, feed, sb, media);
  if (target === null && force) target = media.head();
  if (target === null) return null;
  const frag = await fragmentFor(fx, target);
  if (!frag || (!force && target > feed.fedTo && frag.off <= pos)) return null;
  // Once more to the same fragment for a play head that has not moved: what was fed there
  // did not take (a damaged fragment), and feeding it again would never end.
  const head = media.head();
  const again = feed.restart && feed.restart.off === frag.off && Math.abs(feed.restart.head - head) < 0.05;
  feed.restart = { off: frag.off, head };
  return again && !force ? null : frag;
}

// The last byte of the next range of a feed at byte `pos`: the bytes of the media up to
// FEED_AHEAD_SEC and FEED_SLACK_SEC past the play head, or, for the first range of a start
// or restart, START_LEAD_SEC past its time (so that the fragment the play head waits for
// is appended first, and quickly); at least MIN_RANGE and at most MEDIA_CHUNK. Before the
// file's init segment and index are known, FIRST_RANGE.
function rangeTo(fx, feed, pos, head, starting) {
  if (!feed.init) return pos + (pos === 0 ? FIRST_RANGE : MEDIA_CHUNK) - 1;
  const until = starting ? Math.max(head, feed.fedTo) + START_LEAD_SEC : head + FEED_AHEAD_SEC + FEED_SLACK_SEC;
  const off = offsetAfter(fx, until, pos, feed.fedTo);
  const end = Math.min(pos + MEDIA_CHUNK, Math.max(pos + MIN_RANGE, Math.ceil(off)));
  return end - 1;
}

// Streams one file into its buffer, from the fragment that holds the play head, in
// ranges of up to a minute of media and at most 8 MiB, each appended in pieces as it
// streams in. A range is fetched once the one before it is in the buffer, and not while
// more than a minute lies buffered ahead of the play head, so the page holds one range
// per file beyond what the buffer holds. A fragmented file is fed for as long as it
// plays: at its end the feed waits, and a play head that leaves what is buffered
// restarts it at the fragment of its time (the parser reset, the init segment again,
// then ranges from that fragment on). A seek wakes the feed at once, and one that leaves
// the range under way stops it there. `media.fetching` counts the ranges asked for and
// not yet in; `media.moved()` marks progress for the stall watch; `atEnd(ended)` says
// whether the feed is at the file's end.
async function feedMse(path, sb, append, media, seconds, atEnd) {
  const signal = media.signal;
  const url = lx.mediaUrl(path, 'lxmedia');
  const fx = fragmentIndex((from, to) => readRange(url, from, to, media), signal, seconds);
  let pos = 0;        // the next byte to fetch
  let fedPos = 0;     // the end of what was appended, where the parser is
  let initDone = false;
  // The file's first bytes while the end of its init segment is not known: `carried` of
  // them, in a buffer that grows ahead of them, and how far their boxes were walked.
  let carry = null;
  let carried = 0;
  const initWalk = { at: 0 };
  let last = null;
  let ended = false;
  let indexed = false;    // a fragmented file fed in ranges, whose boxes the index follows
  // The init segment, appended again at each restart; the time the appends reach (null
  // before the init segment); the last restart, with the play head it was made for.
  const feed = { seconds, init: null, fedTo: null, restart: null };
  let restarted = false;  // the next bytes begin at a fragment the index gave
  let starting = true;    // the next range is the first of a start or restart
  let force = false;      // the feed cannot go on at `pos`
  const queue = (bytes, opts = {}) => { last = append(sb, bytes, opts); };
  // What a full buffer keeps of this feed's: its fragments begin at keyframes, so the
  // longest one passed bounds the keyframe groups; and what it has appended.
  const keep = () => ({ group: longestFragment(fx), fedTo: feed.fedTo });
  const setEnded = (on) => {
    if (ended !== on) atEnd(ended = on);
  };
  // The parser reset, the init segment again, then ranges from the fragment on.
  const restartAt = (frag) => {
    queue(feed.init, { reset: true });
    pos = fedPos = frag.off;
    followFrom(fx, frag.off);
    feed.fedTo = frag.t;
    restarted = true;
    starting = true;
    setEnded(false);
  };
  for (;;) {
    if (last) await last;
    if (signal.aborted) return;
    if (indexed) {
      const frag = await restartFor(fx, feed, sb, media, pos, force);
      if (signal.aborted) return;
      // Nothing to restart at: on from what is in, where the parser is, no longer
      // following the boxes (the bytes read past it were not appended).
      if (force && !frag) {
        pos = fedPos;
        stopFollowing(fx);
      }
      force = false;
      if (frag) {
        restartAt(frag);
        continue;
      }
      if (ended || bufferedAhead(sb, media.head(), feed.fedTo) > FEED_AHEAD_SEC) {
        await sleep(FEED_POLL_MS, signal, media);
        continue;
      }
    }
    const from = pos;
    const to = rangeTo(fx, feed, pos, media.head(), starting);
    starting = false;
    // A seek that the feed cannot reach from here stops the range: what is left of it is
    // neither fetched nor appended.
    const range = new AbortController();
    const stop = () => range.abort();
    const onSeek = () => { if (indexed && restartTime(fx, feed, sb, media) !== null) stop(); };
    signal.addEventListener('abort', stop);
    media.seeks.addEventListener('seek', onSeek);
    let got = 0;
    let whole = false;  // a 200 is the whole file, whatever range was asked for
    const take = async (bytes) => {
      const at = pos;
      pos += bytes.length;
      got += bytes.length;
      const end = pos;
      const opts = { skip: range.signal, keep, done: (grown) => { fedPos = end; if (grown !== null) feed.fedTo = grown; } };
      if (initDone) {
        // Bytes a restart landed on that are no fragment: the index will not give that
        // place again; the feed goes on from the fragment it gives now.
        const landing = restarted;
        restarted = false;
        if (indexed && !passBytes(fx, bytes, at, landing)) {
          force = true;
          stop();
          return;
        }
        queue(bytes, opts);
        return;
      }
      carry = appendBytes(carry, carried, bytes);
      carried += bytes.length;
      const first = carry.subarray(0, carried);
      const initEnd = findInitEnd(first, initWalk);
      if (initEnd < 0) return;
      initDone = true;
      feed.init = first.slice(0, initEnd);
      if (initEnd > 0) queue(first.subarray(0, initEnd));
      if (!whole) {
        feed.fedTo = 0;
        indexed = true;
        await indexStart(fx, first, initEnd);
      }
      if (initEnd < first.length) queue(first.subarray(initEnd), opts);
      carry = null;
    };
    const onAnswer = (status, length) => {
      whole = status === 200;
      if (length) indexLength(fx, length);
    };
    let status;
    try {
      status = await streamRange(url, from, to, range.signal, media, onAnswer, take);
    } catch (e) {
      if (!range.signal.aborted || signal.aborted) throw e;
      status = null;  // stopped by a seek, or by an index that pointed elsewhere
    } finally {
      signal.removeEventListener('abort', stop);
      media.seeks.removeEventListener('seek', onSeek);
    }
    if (signal.aborted) return;
    // Stopped part way: what is left of the range was not appended.
    if (status === null || range.signal.aborted) {
      force = true;
      continue;
    }
    const atFileEnd = status === 416 || (status >= 200 && status <= 299 && got === 0);
    if (atFileEnd && indexed) {
      // A file that ends inside a box (a download stopped part way) leaves its last bytes
      // in the parser: they go before the stream ends, so that the init segment of a
      // restart, appended once the source has ended, finds the parser at a box.
      queue(null, { reset: true });
      setEnded(true);
      continue;
    }
    if (atFileEnd) break;
    if (status < 200 || status > 299) throw new Error(`读取媒体失败（${status}）`);
    if (whole) break;
  }
  // No media data was ever found (a plain MP4): the file goes in as one piece.
  if (!initDone && carried) queue(carry.subarray(0, carried));
  if (last) await last;
}

// The engine's errors by name, in the words of the error view: its own texts are English.
const ENGINE_ERRORS = {
  QuotaExceededError: '媒体缓冲区已满',
  InvalidStateError: '媒体源已不可用',
  NotSupportedError: '媒体格式不受支持',
};

// The cause of a failed feeding as the error view shows it: a failed read of the media as
// "读取媒体失败"; an error of the page's own, such as "append 失败" or a fault of its code,
// as its name and text ("Error: append 失败", "TypeError: …"); one of the engine (a
// DOMException) in Chinese.
function feedErrorText(err) {
  if (err instanceof ReadFailure) return '读取媒体失败';
  if (err instanceof Error && !(err instanceof DOMException)) return String(err);
  return ENGINE_ERRORS[err && err.name] || '媒体数据无法解码';
}

// Whether a failed feeding is the engine refusing the media (its parser or decoder failed
// an append, or it does not take the buffer's type), where the codec may be at fault; a
// failed read or a source that has gone is not.
const engineRefused = (err) => !!err
  && ((err.constructor === Error && err.message === 'append 失败') || err.name === 'NotSupportedError');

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
  // a feed that restarts opens the source again with its next append. The buffers at
  // their file's end are kept on `media` for its watch.
  const ended = media.ended;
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

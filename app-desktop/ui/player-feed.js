'use strict';
// The media-source feed of the in-app player: the codec choice, the two source buffers,
// their one serial append chain (the init segment apart, shedding on a full buffer) and
// the files streamed through lxmedia in 8 MiB ranges with back-pressure. It touches no
// element: the play head comes from the media record (`media.head()`), and everything
// stops on the record's abort signal.

const MEDIA_CHUNK = 8 * 1024 * 1024;
const FEED_AHEAD_SEC = 60;
const FEED_POLL_MS = 150;
const BUFFERED_SLACK_SEC = 0.25;
const QUOTA_KEEP_SEC = 15;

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
// same bytes again, once.
function appendNow(sb, bytes, media) {
  const signal = media.signal;
  return new Promise((resolve, reject) => {
    if (signal.aborted) return resolve();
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
  const append = (sb, bytes) => {
    const p = tail.then(() => appendNow(sb, bytes, media)).then(() => onAppended());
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

// Streams one file into its buffer in 8 MiB ranges. A range is fetched once the one
// before it is in the buffer, and not while more than a minute lies buffered ahead of
// the play head, so the page holds one range per file beyond what the buffer holds.
// `media.fetching` counts the ranges asked for and not yet in; `media.moved()` marks
// progress for the stall watch.
async function feedMse(path, sb, append, media) {
  const signal = media.signal;
  const url = lx.mediaUrl(path, 'lxmedia');
  let pos = 0;
  let initDone = false;
  let carry = null;
  let last = null;
  const queue = (bytes) => { last = append(sb, bytes); };
  for (;;) {
    if (last) await last;
    if (signal.aborted) return;
    if (initDone) {
      while (bufferedAheadOf(sb, media) > FEED_AHEAD_SEC) {
        await sleep(FEED_POLL_MS, signal);
        if (signal.aborted) return;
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
    if (res.status === 416) break;
    if (res.status < 200 || res.status > 299) throw new Error(`读取媒体失败（${res.status}）`);
    if (body.length === 0) break;
    pos += body.length;
    // A 200 is the whole file, whatever range was asked for.
    const whole = res.status === 200;
    if (initDone) {
      queue(body);
    } else {
      carry = concatBytes(carry, body);
      const end = findInitEnd(carry);
      if (end >= 0) {
        initDone = true;
        if (end > 0) queue(carry.subarray(0, end));
        if (end < carry.length) queue(carry.subarray(end));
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
// files are in (the stream then ended) and fails when either feed fails. `onAppended`
// runs after every completed append. The chain and the buffers are kept on `media` for
// its teardown.
async function setupMse(ms, info, media, onAppended) {
  // An audio buffer only for an audio file: one that nothing feeds stalls playback.
  const buffers = bufferTypes(info).map((type) => ms.addSourceBuffer(type));
  if (info.durationMs) ms.duration = info.durationMs / 1000;
  const [vsb, asb] = buffers;
  const append = appendChain(media, onAppended);
  media.append = append;
  media.buffers = buffers;
  const feeds = [feedMse(info.videoPath, vsb, append, media)];
  if (asb) feeds.push(feedMse(info.audioPath, asb, append, media));
  await Promise.all(feeds);
  // The end of the stream lets the video reach its end.
  if (!media.signal.aborted && ms.readyState === 'open') ms.endOfStream();
}

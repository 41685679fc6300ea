'use strict';
// The media lifecycle of the in-app player: a source opened on the video element for one
// entry (its media source, object URL and feed), the watch for a stream that shows no
// frame, and the teardown of a source that is left, one after another and always before
// the next source is made; or, with MEDIA_SINGLE, one pipeline kept for the whole queue
// (`park`, `fitMedia`), taken over by each position whose buffers have the same layout and
// torn down only at the close (`closeMedia`) or for a position that cannot take it over.
// Events of the element reach the page's handlers (`onVideo`) only while they are those of
// the source that plays now: a source that is left is silent and hidden at once, and its
// last events change nothing on the stage.

const STALL_MS = 8000;        // no frame and nothing moving for so long: not playable
const STALL_POLL_MS = 500;
const TEARDOWN_WAIT_MS = 5000; // the bound of each wait of a teardown on the engine
// A source left while it plays is first played out to its end (its feeds stopped, the
// stream ended, a seek to the end, a bounded wait for `ended`), and an element that
// reports an error is never loaded empty: it leaves the document and a fresh element
// takes its place. The engine's media framework has crashed the page process taking down
// a pipeline that still plays, and not one that has reached its end.
const MEDIA_DRAIN = false;
// One pipeline for a whole queue: a source that is left is parked (its feeds stopped, its
// appends ended, paused, silent and hidden), and the next position, where its buffers have
// the same layout, takes it over: its ranges removed, the new duration set, the buffers
// retyped where the codecs differ, the new files fed and a seek to 0. Only the close of the
// player, or a position that cannot take it over, tears it down. The engine's media framework
// has crashed the page process taking down a pipeline that still plays.
const MEDIA_SINGLE = false;
// Elements left in error kept referenced (see MEDIA_DRAIN); beyond that the oldest goes.
const BURIED_MAX = 8;

const video = () => $('pl-video');

let liveMedia = null;            // the source that plays now, or null
let mediaTorn = Promise.resolve(); // the teardowns so far
const videoListeners = [];       // [type, listener] of `onVideo`, moved to a fresh element
const buried = [];               // media records of elements left in error
// How the drains of MEDIA_DRAIN ended: at the end, in an error (the element is buried), or
// neither within the bound (the plain teardown follows). Read by the stress run.
const drainTally = { ended: 0, errors: 0, timeouts: 0 };
// MEDIA_SINGLE: the source parked for the next position, or null; how often a position took
// the pipeline over, how often it was torn down instead, and why. Read by the stress run.
let parked = null;
const singleTally = { reused: 0, fallbacks: 0, why: {}, stalls: { reused: 0, fresh: 0 } };

// `fn(event)` for every `type` event of the video element while its source plays now.
function onVideo(type, fn) {
  const listener = (e) => { if (liveMedia && liveMedia.v === e.currentTarget) fn(e); };
  videoListeners.push([type, listener]);
  video().addEventListener(type, listener);
}

// Opens `info` on the video element and feeds it, through the parked pipeline where
// `fitMedia` has fitted it for `info` (MEDIA_SINGLE). `hooks.onStart(media)` runs at the
// first completed append (once; the source is then shown), `hooks.onError(media, text)`
// when feeding fails, `hooks.onStall(media, text)` when no frame comes.
function openMedia(info, hooks) {
  const kept = parked && parked.fitFor === info ? parked : null;
  if (kept) parked = null;
  const v = video();
  const ms = kept ? kept.ms : new MediaSource();
  const controller = new AbortController();
  const url = kept ? kept.url : URL.createObjectURL(ms);
  // `fetching` counts the ranges asked for and not yet in (the opening of the source as
  // one), `moved()` marks progress; `append` and `buffers` come with the set-up.
  // `frames0`: the frames the pipeline had shown before this source.
  const media = {
    v, ms, url, controller, signal: controller.signal, append: null, buffers: [], types: bufferTypes(info),
    fetching: kept ? 0 : 1, last: performance.now(), started: false, retired: false, stalled: false, failed: false,
    frames0: kept ? framesShown(v) : 0, fitFor: null, unseen: false, reused: !!kept,
    moved() { media.last = performance.now(); },
    head: () => v.currentTime,
  };
  liveMedia = media;
  const start = () => {
    media.moved();
    if (media.signal.aborted || media.started) return;
    media.started = true;
    // A pipeline taken over shows the last frame of its previous source until the seek
    // to the new start has ended.
    if (!kept) v.style.visibility = '';
    hooks.onStart(media);
  };
  const setup = (buffers) => setupMse(ms, info, media, start, buffers).catch((err) => {
    if (media.signal.aborted) return;
    controller.abort();  // the other file's feed stops too
    hooks.onError(media, '解码失败：' + String(err));
  });
  if (kept) {
    singleTally.reused++;
    media.unseen = true;  // shown at the end of the seek (see bindMedia)
    v.currentTime = 0;
    setup(kept.buffers);
  } else {
    ms.addEventListener('sourceopen', () => {
      media.fetching--;
      setup(null);
    }, { once: true });
    v.src = url;
  }
  watchStall(media, hooks);
  return media;
}

// Watches a new source until its first frame is shown. With no frame, no range
// arriving, no append ending and the play head still for STALL_MS, the stream cannot be
// played: an empty or truncated stream, or a plain MP4 (whose append never ends), shows
// black at 0:00 and never ends. A range still coming (a slow disk) holds the watch.
function watchStall(media, hooks) {
  const v = media.v;
  let head = v.currentTime;
  let polled = performance.now();
  const timer = setInterval(() => {
    if (media.signal.aborted || media.failed || framesShown(v) > media.frames0) {
      clearInterval(timer);
      return;
    }
    // A page held up (a starved machine) does not count the time it was held as a stall;
    // a hidden page may not be painting frames.
    const now = performance.now();
    if (media.fetching > 0 || v.currentTime !== head || now - polled > 4 * STALL_POLL_MS || document.hidden) media.moved();
    polled = now;
    head = v.currentTime;
    if (now - media.last < STALL_MS) return;
    clearInterval(timer);
    media.stalled = true;
    if (MEDIA_SINGLE) singleTally.stalls[media.reused ? 'reused' : 'fresh']++;
    hooks.onStall(media, '媒体流无法播放：没有可解码的画面');
  }, STALL_POLL_MS);
}

function framesShown(v) {
  const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
  return q ? q.totalVideoFrames : 0;
}

// Lets `media` go: its feeds stop, it is silent and hidden at once, and it is torn down
// (parked, with MEDIA_SINGLE) after the teardowns before it. Gives a promise that settles
// once the element is free for the next source (at once when there was none).
function retireMedia(media) {
  if (!media) return mediaTorn;
  if (liveMedia === media) liveMedia = null;
  if (media.retired) return mediaTorn;
  media.retired = true;
  media.controller.abort();
  media.v.muted = true;
  media.v.style.visibility = 'hidden';
  mediaTorn = mediaTorn.then(() => (MEDIA_SINGLE ? park(media) : tearDown(media))).catch(() => {});
  return mediaTorn;
}

// The player closes (MEDIA_SINGLE): the parked pipeline goes too.
function closeMedia() {
  mediaTorn = mediaTorn.then(() => {
    const media = parked;
    parked = null;
    if (media) return tearDown(media);
  }).catch(() => {});
  return mediaTorn;
}

// A source that is left keeps its pipeline for the next position (MEDIA_SINGLE): its
// appends end, and it pauses at 1x, out of the element's callbacks. Where it can never be
// taken over (an element in error, a source that never started or showed no frame) it is
// torn down at once. One parked source at most: an older one goes.
async function park(media) {
  await nextTask();
  const v = media.v;
  const why = reuseRefused(media);
  if (why) return fallBack(media, why);
  await endAppends(media);
  await settle(v);
  v.playbackRate = 1;
  if (parked && parked !== media) await fallBack(parked, 'two parked');
  parked = media;
}

// Why the pipeline of `media` cannot be taken over by any position, or ''.
function reuseRefused(media) {
  if (media.v.error) return 'element in error';
  if (media.stalled || media.failed) return 'no frame or failed feed';
  if (!media.started || media.buffers.length === 0) return 'never started';
  if (media.ms.readyState === 'closed') return 'source closed';
  return '';
}

// The parked pipeline is torn down instead of taken over: counted, with why.
function fallBack(media, why) {
  if (parked === media) parked = null;
  singleTally.fallbacks++;
  singleTally.why[why] = (singleTally.why[why] || 0) + 1;
  return tearDown(media);
}

// The next position will be fed through buffers of `layout` (a premuxed copy, whose play
// info comes only once it is made): a parked pipeline of another layout goes now.
function keepMediaOnlyFor(layout) {
  mediaTorn = mediaTorn.then(() => {
    if (parked && bufferLayout(parked.types) !== layout) return fallBack(parked, 'other layout');
  }).catch(() => {});
  return mediaTorn;
}

// Readies the element for `info` (MEDIA_SINGLE): the parked pipeline, where `info` can take
// it over, loses its ranges, takes the new duration and is retyped where the codecs
// differ; otherwise it is torn down. `openMedia(info)` then takes it over or makes a
// fresh source. At once without MEDIA_SINGLE.
function fitMedia(info) {
  mediaTorn = mediaTorn.then(async () => {
    const media = parked;
    if (!media) return;
    media.fitFor = null;
    const why = await refit(media, info);
    if (why) return fallBack(media, why);
    media.fitFor = info;
  }).catch(() => {});
  return mediaTorn;
}

// Fits the parked `media` for `info`; gives why it cannot be, or ''.
async function refit(media, info) {
  const { ms, buffers } = media;
  const types = bufferTypes(info);
  const refused = reuseRefused(media);
  if (refused) return refused;
  if (bufferLayout(types) !== bufferLayout(media.types)) return 'other layout';
  if (!info.durationMs) return 'no duration';
  if (types.some((t, i) => t !== media.types[i]) && typeof SourceBuffer.prototype.changeType !== 'function') return 'no changeType';
  try {
    for (const sb of buffers) {
      // An appended range that ended inside a box leaves the parser waiting for the rest.
      if (ms.readyState === 'open') sb.abort();
      if (sb.buffered.length === 0) continue;
      const removed = waitEvent(sb, ['updateend', 'error'], TEARDOWN_WAIT_MS);
      sb.remove(0, Infinity);  // an ended source opens again
      if (await removed !== 'updateend') return 'ranges not removed';
    }
    if (ms.readyState !== 'open') return 'source not open';
    ms.duration = info.durationMs / 1000;
    for (const [i, sb] of buffers.entries()) if (types[i] !== media.types[i]) sb.changeType(types[i]);
  } catch (e) {
    return 'refit threw ' + (e && e.name);
  }
  media.types = types;
  return '';
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// `promise`, or nothing after `ms`.
function within(promise, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    promise.then(() => { clearTimeout(timer); resolve(); }, () => { clearTimeout(timer); resolve(); });
  });
}

// The first of `types` on `target`, or 'timeout' after `ms`; the listeners go either
// way, and what follows runs in a task of its own, not inside the event's dispatch.
function waitEvent(target, types, ms) {
  return new Promise((resolve) => {
    const done = (what) => {
      clearTimeout(timer);
      for (const type of types) target.removeEventListener(type, onEvent);
      setTimeout(() => resolve(what), 0);
    };
    const onEvent = (e) => done(e.type);
    const timer = setTimeout(() => done('timeout'), ms);
    for (const type of types) target.addEventListener(type, onEvent);
  });
}

// The append under way of a source that is left ends (bounded; a stalled one is not
// waited for), and an append the engine never ends (a plain MP4) is cut short.
async function endAppends(media) {
  if (media.append && !media.stalled) await within(media.append.idle(), TEARDOWN_WAIT_MS);
  for (const sb of media.buffers) if (sb.updating) try { sb.abort(); } catch { /* its source has closed */ }
}

// The element pauses and stops seeking (each wait bounded), and the next source starts
// at 1x (see applyRate).
async function settle(v) {
  if (!v.paused) {
    const paused = waitEvent(v, ['pause'], TEARDOWN_WAIT_MS);
    try { v.pause(); } catch { /* nothing plays */ }
    await paused;
  }
  if (v.seeking) await waitEvent(v, ['seeked'], TEARDOWN_WAIT_MS);
  v.defaultPlaybackRate = 1;
}

// The engine's page process has crashed tearing down a pipeline that was still in a
// state change of its own (a video sink finalized mid-change): the media is torn down
// outside the element's event and timer callbacks, on a settled element, in one order:
// the feeds are stopped (above) and an append under way ends, the video pauses and
// stops seeking, the source goes, the empty element is loaded and has emptied, and only
// then is the object URL released.
async function tearDown(media) {
  await nextTask();
  const v = media.v;
  await endAppends(media);
  if (MEDIA_DRAIN) {
    if (!media.stalled) await drain(media);
    if (v.error) return bury(media);
  }
  await settle(v);
  const emptied = v.networkState !== HTMLMediaElement.NETWORK_EMPTY ? waitEvent(v, ['emptied'], TEARDOWN_WAIT_MS) : null;
  v.removeAttribute('src');
  v.load();
  if (emptied) await emptied;
  URL.revokeObjectURL(media.url);
}

// Plays a source that is left out to its end (MEDIA_DRAIN): the stream ended where it is
// open, a seek to its end, and a bounded wait for the end or an error.
async function drain(media) {
  const { v, ms } = media;
  if (v.ended || v.error || v.readyState === HTMLMediaElement.HAVE_NOTHING) return;
  if (ms.readyState === 'open') try { ms.endOfStream(); } catch { /* a buffer still updates */ }
  const end = v.duration;
  if (!Number.isFinite(end)) return;
  const over = waitEvent(v, ['ended', 'error'], TEARDOWN_WAIT_MS);
  // A paused element reports no end; playing one at its end would start it again.
  if (v.paused) v.play().catch(() => {});
  try { v.currentTime = end; } catch { /* no longer seekable */ }
  const how = await over;
  if (how === 'timeout') drainTally.timeouts++;
  else if (how === 'error' || v.error) drainTally.errors++;
  else drainTally.ended++;
}

// An element in error leaves the document with its source (MEDIA_DRAIN) and a fresh
// one, with the same id and the page's listeners, takes its place.
function bury(media) {
  const old = media.v;
  const fresh = old.cloneNode(false);
  fresh.removeAttribute('src');
  fresh.muted = true;
  for (const [type, listener] of videoListeners) {
    old.removeEventListener(type, listener);
    fresh.addEventListener(type, listener);
  }
  old.replaceWith(fresh);
  buried.push(media);
  if (buried.length > BURIED_MAX) buried.shift();
}

// A pipeline taken over is shown once the seek to its new start has ended: until then it
// may show the last frame of its previous source.
function bindMedia() {
  onVideo('seeked', (e) => {
    if (!liveMedia.unseen) return;
    liveMedia.unseen = false;
    e.currentTarget.style.visibility = '';
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindMedia, { once: true });
else bindMedia();

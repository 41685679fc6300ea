'use strict';
// The media lifecycle of the in-app player: a source opened on the video element for one
// entry (its media source, object URL and feed), the watch for a stream that shows no
// frame, and the teardown of a source that is left, one after another and always before
// the next source is made. Events of the element reach the page's handlers (`onVideo`)
// only while they are those of the source that plays now: a source that is left is silent
// and hidden at once, and its last events change nothing on the stage.

const STALL_MS = 8000;        // no frame and nothing moving for so long: not playable
const STALL_POLL_MS = 500;
const TEARDOWN_WAIT_MS = 5000; // the bound of each wait of a teardown on the engine
const SEEK_INTO_SEC = 0.1;     // how far into a buffered range a left seek is sent

const video = () => $('pl-video');

let liveMedia = null;            // the source that plays now, or null
let mediaTorn = Promise.resolve(); // the teardowns so far

// `fn(event)` for every `type` event of the video element while its source plays now.
function onVideo(type, fn) {
  video().addEventListener(type, (e) => { if (liveMedia && liveMedia.v === e.currentTarget) fn(e); });
}

// The seeks of the element reach the feeds of the source that plays (`media.seeks`).
let seeksWatched = false;
function watchSeeks() {
  if (seeksWatched) return;
  seeksWatched = true;
  onVideo('seeking', () => liveMedia.seeks.dispatchEvent(new Event('seek')));
}

// Opens `info` on the video element and feeds it. `hooks.onStart(media)` runs at the
// first completed append (once; the source is then shown), `hooks.onError(media, text)`
// when feeding fails, `hooks.onStall(media, text)` when no frame comes.
function openMedia(info, hooks) {
  const v = video();
  const ms = new MediaSource();
  const controller = new AbortController();
  const url = URL.createObjectURL(ms);
  // `fetching` counts the ranges asked for and not yet in (the opening of the source as
  // one), `moved()` marks progress; `append` and `buffers` come with the set-up; `seeks`
  // tells the feeds of each seek of the element while the source plays.
  const media = {
    v, ms, url, controller, signal: controller.signal, append: null, buffers: [], seeks: new EventTarget(),
    fetching: 1, last: performance.now(), started: false, retired: false, stalled: false, failed: false,
    moved() { media.last = performance.now(); },
    head: () => v.currentTime,
  };
  liveMedia = media;
  watchSeeks();
  const start = () => {
    media.moved();
    if (media.signal.aborted || media.started) return;
    media.started = true;
    v.style.visibility = '';
    hooks.onStart(media);
  };
  ms.addEventListener('sourceopen', () => {
    media.fetching--;
    setupMse(ms, info, media, start).catch((err) => {
      if (media.signal.aborted) return;
      controller.abort();  // the other file's feed stops too
      hooks.onError(media, '解码失败：' + feedErrorText(err));
    });
  }, { once: true });
  v.src = url;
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
    if (media.signal.aborted || media.failed || framesShown(v) > 0) {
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
    hooks.onStall(media, '媒体流无法播放：没有可解码的画面');
  }, STALL_POLL_MS);
}

function framesShown(v) {
  const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
  return q ? q.totalVideoFrames : 0;
}

// Lets `media` go: its feeds stop, it is silent and hidden at once, and it is torn down
// after the teardowns before it. Gives a promise that settles
// once the element is free for the next source (at once when there was none).
function retireMedia(media) {
  if (!media) return mediaTorn;
  if (liveMedia === media) liveMedia = null;
  if (media.retired) return mediaTorn;
  media.retired = true;
  media.controller.abort();
  media.v.muted = true;
  media.v.style.visibility = 'hidden';
  mediaTorn = mediaTorn.then(() => tearDown(media)).catch(() => {});
  return mediaTorn;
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
  if (v.seeking) {
    const seeked = waitEvent(v, ['seeked'], TEARDOWN_WAIT_MS);
    seekIntoBuffered(v);
    await seeked;
  }
  v.defaultPlaybackRate = 1;
}

// A seek to media that was not buffered waits for data the stopped feeds will never
// bring: it is sent to the start of the buffered range nearest its time (a key frame,
// so that little is decoded), where it ends at once. It is still ended rather than cut
// short: the pipeline must not be torn down in the middle of its seek. With nothing
// buffered the wait runs to its bound.
function seekIntoBuffered(v) {
  const b = v.buffered;
  const t = v.currentTime;
  let near = -1;
  let gap = Infinity;
  for (let i = 0; i < b.length; i++) {
    if (b.start(i) <= t && t < b.end(i)) return;  // its data is there: it ends by itself
    const d = Math.min(Math.abs(b.start(i) - t), Math.abs(b.end(i) - t));
    if (d < gap) [near, gap] = [i, d];
  }
  if (near >= 0) v.currentTime = b.start(near) + Math.min(SEEK_INTO_SEC, (b.end(near) - b.start(near)) / 2);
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
  await settle(v);
  const emptied = v.networkState !== HTMLMediaElement.NETWORK_EMPTY ? waitEvent(v, ['emptied'], TEARDOWN_WAIT_MS) : null;
  v.removeAttribute('src');
  v.load();
  if (emptied) await emptied;
  URL.revokeObjectURL(media.url);
}

'use strict';
// The media lifecycle of the in-app player: a source opened on the video element for one
// entry (its media source, object URL and feed), the watch for a stream that shows no
// frame, the watch of a source while it plays (gaps before buffered data, the end of what
// its files hold), and the teardown of a source that is left, one after another and
// always before the next source is made. Events of the element reach the page's handlers
// (`onVideo`) only while they are those of the source that plays now: a source that is
// left is silent and hidden at once, and its last events change nothing on the stage.

const STALL_MS = 8000;        // no frame and nothing moving for so long: not playable
const STALL_POLL_MS = 500;
const TEARDOWN_WAIT_MS = 5000; // the bound of each wait of a teardown on the engine
const SEEK_INTO_SEC = 0.1;     // how far into a buffered range a left seek is sent
const WATCH_POLL_MS = 250;
const GAP_WAIT_MS = 500;        // once the play head has waited so long before it, nothing arriving
const SEEK_NUDGE_MS = 1000;     // a seek to held data not over by then is made again, then after twice as long
const START_STEP_MS = 400;      // the age of a source before its play head is first stepped
const HOLD_SEC = 0.25;          // a buffer holds the play head with this much media past it
const TIME_EPS = 0.01;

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
// first completed append (once; the source is then shown), `hooks.onError(media, text,
// refused)` when feeding fails (`refused`: the engine refused the media),
// `hooks.onStall(media, text)` when no frame comes, `hooks.onHeldEnd(media, end)` when
// the play head waits at or past the end of what the files hold (see watchPlay).
function openMedia(info, hooks) {
  const v = video();
  const ms = new MediaSource();
  const controller = new AbortController();
  const url = URL.createObjectURL(ms);
  // `fetching` counts the ranges asked for and not yet in (the opening of the source as
  // one), `moved()` marks progress, `opened` is when the source was made; `append` and
  // `buffers` come with the set-up; `ended` holds the buffers whose feeds are at their
  // file's end; `seeks` tells the feeds of each seek of the element while the source plays.
  const media = {
    v, ms, url, controller, signal: controller.signal, append: null, buffers: [], ended: new Set(), seeks: new EventTarget(),
    fetching: 1, last: performance.now(), opened: performance.now(), started: false, retired: false, stalled: false, failed: false,
    moved() { media.last = performance.now(); },
    head: () => v.currentTime,
  };
  liveMedia = media;
  watchSeeks();
  const start = () => {
    media.moved();
    if (media.signal.aborted) return;
    if (media.started) return void media.watch();
    media.started = true;
    v.style.visibility = '';
    hooks.onStart(media);
    media.watch();
  };
  ms.addEventListener('sourceopen', () => {
    media.fetching--;
    setupMse(ms, info, media, start).catch((err) => {
      if (media.signal.aborted) return;
      controller.abort();  // the other file's feed stops too
      hooks.onError(media, '解码失败：' + feedErrorText(err), engineRefused(err));
    });
  }, { once: true });
  v.src = url;
  watchStall(media, hooks);
  watchPlay(media, hooks);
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

// Watches a source for as long as it plays (every WATCH_POLL_MS and at each completed
// append, `media.watch()`), for what the engine does not do on its own. A play head that
// waits before buffered data (media that begin after 0, a gap inside them) is stepped
// over the gap: before the first frame as soon as the source is START_STEP_MS old (a seek
// made earlier in the life of the engine's pipeline has frozen its page process or failed
// the source), else once it has waited GAP_WAIT_MS with nothing arriving at it. A seek to
// a time every buffer holds that is not over after SEEK_NUDGE_MS is made again (the
// engine now and then leaves one unfinished). A play head that waits at or past the end
// of what a file holds (a half-downloaded file, an audio file longer than its video:
// that file's feed is at its end and nothing lies buffered past the head) is told to
// `hooks.onHeldEnd(media, end)`, once until it plays again.
function watchPlay(media, hooks) {
  const v = media.v;
  let seen = '';   // the play head and the ranges around it of the buffers that lack it
  let since = performance.now();
  let told = false;
  let nudge = SEEK_NUDGE_MS;
  media.watch = () => {
    if (media.signal.aborted || media.failed || !media.started) return;
    const t = v.currentTime;
    const all = media.buffers.map(rangesOf);
    if (all.some((r) => r === null)) return;
    const now = performance.now();
    const lacking = all.map((r) => (holds(r, t) ? '' : r.filter(([, e]) => e >= t - HOLD_SEC).slice(0, 2).join()));
    const around = t + ' ' + lacking.join(' ');
    if (around !== seen) {
      seen = around;
      since = now;
    }
    const waiting = !v.ended && (v.seeking || (!v.paused && v.readyState < HTMLMediaElement.HAVE_FUTURE_DATA));
    if (!waiting) {
      told = false;
      nudge = SEEK_NUDGE_MS;
      return;
    }
    const end = filesEnd(media, all, t);
    if (end !== null) {
      if (!told) hooks.onHeldEnd(media, end);
      told = true;
      return;
    }
    if (v.seeking && all.every((r) => holds(r, t))) {
      if (now - since < nudge) return;
      since = now;
      nudge *= 2;
      v.currentTime = t;
      return;
    }
    const starting = framesShown(v) === 0;
    if (starting && now - media.opened < START_STEP_MS) return;
    const to = gapEnd(all, t, starting);
    if (to !== null && (starting || now - since >= GAP_WAIT_MS)) v.currentTime = to;
  };
  const timer = setInterval(() => {
    if (media.signal.aborted) clearInterval(timer);
    else media.watch();
  }, WATCH_POLL_MS);
}

// The time to step a play head waiting at `t` to, over the gap before the buffered data
// of every buffer (`all`, each buffer's ranges): the latest of the buffers' next starts,
// where each lies within GAP_STEP_SEC (any distance for a buffer that holds nothing before
// `t` while `starting`: its first data is the start of its file) and every buffer holds
// that time; null when there is no such gap.
function gapEnd(all, t, starting) {
  let to = t;
  for (const ranges of all) {
    if (holds(ranges, t)) continue;
    const next = ranges.find(([s]) => s > t + TIME_EPS);
    if (!next) return null;
    const first = ranges[0] === next;
    if (next[0] - t > GAP_STEP_SEC && !(starting && first)) return null;
    to = Math.max(to, next[0]);
  }
  if (to === t) return null;
  return all.every((ranges) => holds(ranges, to)) ? to : null;
}

// Whether buffered `ranges` hold the time `t`, with HOLD_SEC of media past it.
const holds = (ranges, t) => ranges.some(([s, e]) => s <= t + TIME_EPS && e >= t + HOLD_SEC);

// The end of what the files hold, for a play head at `t` that has reached it: the
// earliest end of a buffer whose feed is at its file's end and that holds nothing past
// the play head; null when none has.
function filesEnd(media, all, t) {
  let end = null;
  media.buffers.forEach((sb, i) => {
    const ranges = all[i];
    if (!media.ended.has(sb) || ranges.length === 0 || ranges.some(([, e]) => e >= t + HOLD_SEC)) return;
    const last = ranges[ranges.length - 1][1];
    end = end === null ? last : Math.min(end, last);
  });
  return end;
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

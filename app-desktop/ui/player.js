'use strict';
// The in-app player: a queue of entries, each asked of the native side (play_direct,
// remux_for_play for old segmented caches), streamed through lxmedia in 8 MiB ranges
// into media-source buffers, with flying danmaku over the picture and the external
// player as the fall-back. Owns `player` and `pvd`; details.js reads `player`.

const MEDIA_CHUNK = 8 * 1024 * 1024;
const FEED_AHEAD_SEC = 60;
const FEED_POLL_MS = 150;
const BUFFERED_SLACK_SEC = 0.25;
const QUOTA_KEEP_SEC = 15;
const END_POLL_MS = 250;
const END_NEAR_DURATION_SEC = 1.5;
const END_NEAR_HEAD_SEC = 0.35;
const SEEK_STEP_SEC = 5;
const DM_LANES = 8;
const DM_LANE_PX = 26;
const DM_TOP_PX = 4;
const DM_FLIGHT_MS = 9000;
const DM_EXTRA_PX = 40;
const DM_WHITE = 0xffffff;
const DM_GAP_PX = 12;         // the least space between two flights of one lane
const DM_MAX_CHARS = 1000;    // wider than any screen at 14 px, even in narrow letters
const STALL_MS = 8000;        // no frame and nothing moving for so long: not playable
const STALL_POLL_MS = 500;
const TEARDOWN_WAIT_MS = 5000; // the bound of each wait of a teardown on the engine
const RATES = [0.5, 1, 1.25, 1.5, 2, 2.5, 3, 4];

const PLAY_STRATEGY_TEXT = {
  'mpv-direct': 'mpv 双流直读',
  'remux-player': '已预混流，系统播放器播放',
  error: '播放失败',
};

const player = {
  entry: null,
  info: null,
  mseUrl: null,
  abort: null,      // AbortController of the current feeding
  ready: false,     // the first append completed and playback was started
  playlist: { items: [], idx: 0, statuses: [] },
  finishing: false, // the end of the current item has been handled
  endPoller: 0,
  seq: 0,           // one per playAt and close: answers of an older one are dropped
  media: null,      // the current source's record (openPlayer), for its watch and teardown
  torn: Promise.resolve(),  // the teardowns so far
};

// `lanes`: the last flight of each lane ({ node, anim, width, travel }).
const pvd = { items: [], ptr: 0, enabled: true, lane: 0, loadSeq: 0, lanes: [] };

const video = () => $('pl-video');

// ---------- pure helpers ----------

// Danmaku of a read_danmaku payload: pb items as they are, xml parsed, else none.
function danmakuItemsFrom(payload) {
  if (!payload) return [];
  if (payload.kind === 'pb') return Array.isArray(payload.items) ? payload.items : [];
  if (payload.kind === 'xml') return parseDanmakuXml(payload.xml || '');
  return [];
}

// <d p="seconds,mode,size,colour,...">text</d>; a malformed file keeps the comments
// read before the fault. A document type declaration or entity definition, which the
// client never writes, gives nothing: the parser would expand nested entities into
// gigabytes.
function parseDanmakuXml(text) {
  const xml = String(text);
  if (/<!\s*(DOCTYPE|ENTITY)/i.test(xml)) return [];
  let doc;
  try {
    doc = new DOMParser().parseFromString(xml, 'text/xml');
  } catch {
    return [];
  }
  const out = [];
  for (const d of doc.getElementsByTagName('d')) {
    const f = (d.getAttribute('p') || '').split(',');
    const sec = parseFloat(f[0]);
    if (!Number.isFinite(sec)) continue;
    out.push({
      timeMs: Math.round(sec * 1000),
      mode: parseInt(f[1], 10) || 1,
      color: parseInt(f[3], 10) || DM_WHITE,
      text: d.textContent || '',
    });
  }
  return out;
}

// "#rrggbb" of a comment's colour (its low 24 bits), or null for white and black,
// which show in the default white.
function danmakuColor(color) {
  const n = Number(color);
  if (!Number.isFinite(n)) return null;
  const rgb = n % 0x1000000;
  if (rgb === 0 || rgb === DM_WHITE) return null;
  return '#' + rgb.toString(16).padStart(6, '0');
}

// The index of the first item whose timeMs is at or after `ms` (items sorted).
function firstDanmakuAt(items, ms) {
  let lo = 0;
  let hi = items.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (items[mid].timeMs < ms) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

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

// A command's failure text behind the page's prefix, unless the text carries it.
function withPrefix(prefix, err) {
  const text = String(err);
  return text.startsWith(prefix) ? text : prefix + text;
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
  });
}

// ---------- feeding the media source ----------

// One append of `bytes` into `sb`, once the appends queued before it have ended. A
// full buffer sheds what lies more than 15 s behind the play head, then takes the
// same bytes again, once.
function appendNow(sb, bytes, signal) {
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
        const t = video().currentTime;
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
    signal.addEventListener('abort', onAbort, { once: true });
    tryAppend();
  });
}

// The one serial chain of both buffers (the web view reports a decode error when two
// buffers append at once). A failed append fails every append queued behind it.
// `append.idle()` settles once no append of the chain is under way.
function appendChain(signal, onAppended) {
  let tail = Promise.resolve();
  const append = (sb, bytes) => {
    const p = tail.then(() => appendNow(sb, bytes, signal)).then(() => onAppended());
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

// Streams one file into its buffer in 8 MiB ranges. A range is fetched once the one
// before it is in the buffer, and not while more than a minute lies buffered ahead of
// the play head, so the page holds one range per file beyond what the buffer holds.
async function feedMse(path, sb, append, signal, media) {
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
      while (bufferedAheadOf(sb) > FEED_AHEAD_SEC) {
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

function bufferedAheadOf(sb) {
  try {
    return bufferedAhead(sb.buffered, video().currentTime);
  } catch {
    return 0;  // the buffer has left its media source: the feeding is ending
  }
}

async function setupMse(ms, info, signal, onAppended, media) {
  const codecs = pickCodecs(info);
  const separateAudio = !!info.audioPath && codecs.audio !== '';
  // A premuxed copy holds its audio in the one buffer, which is typed with both codecs.
  const videoCodecs = !info.audioPath && codecs.muxedAudio ? `${codecs.video},${codecs.muxedAudio}` : codecs.video;
  const vsb = ms.addSourceBuffer(mp4Type('video', videoCodecs));
  // An audio buffer only for an audio file: one that nothing feeds stalls playback.
  const asb = separateAudio ? ms.addSourceBuffer(mp4Type('audio', codecs.audio)) : null;
  if (info.durationMs) ms.duration = info.durationMs / 1000;
  const append = appendChain(signal, onAppended);
  media.append = append;
  media.buffers = asb ? [vsb, asb] : [vsb];
  const feeds = [feedMse(info.videoPath, vsb, append, signal, media)];
  if (asb) feeds.push(feedMse(info.audioPath, asb, append, signal, media));
  await Promise.all(feeds);
  // The end of the stream lets the video reach its end.
  if (!signal.aborted && ms.readyState === 'open') ms.endOfStream();
}

// ---------- opening, errors, cleaning up ----------

// `info` null: the position is being prepared.
function setStrategyText(info) {
  if (!info) {
    $('pl-strategy').textContent = '正在准备播放…';
    return;
  }
  $('pl-strategy').textContent = info.audioPath
    ? `应用内直读（${info.codecName}，双流）`
    : `应用内播放（${info.codecName}）`;
}

// From the moment a queue position starts the player speaks of its entry: the top row,
// the danmaku and origin buttons, and the external fall-back, which reads
// `player.entry`. `info` is null while the position is being prepared.
function showPlayerEntry(entry, info) {
  player.entry = entry;
  player.info = info;
  player.ready = false;
  const parts = entry.part ? [titleOf(entry), entry.part] : [titleOf(entry)];
  $('pl-title').replaceChildren(...isolatedJoin(parts));
  $('pl-title').title = parts.join(' · ');
  setStrategyText(info);
  show($('pl-origin'), !!bilibiliUrlOf(entry));
  show($('pl-msg'), false);
  show(video(), true);
  show($('player'), true);
  $('pl-seek').value = 0;
  drawFill($('pl-seek'));
  $('pl-time').textContent = '0:00 / 0:00';
  show($('pl-danmaku'), pvd.enabled);
  loadPlayerDanmaku(entry);
}

// Plays the prepared entry: called once the media before it has been torn down.
function openPlayer(entry, info) {
  player.entry = entry;
  player.info = info;
  setStrategyText(info);
  const ms = new MediaSource();
  const controller = new AbortController();
  const signal = controller.signal;
  const url = URL.createObjectURL(ms);
  const v = video();
  // `fetching` counts the ranges asked for and not yet in (the opening of the source as
  // one), `moved()` marks progress; `append` and `buffers` come with the set-up.
  const media = { url, append: null, buffers: [], fetching: 1, last: performance.now(),
    moved: () => { media.last = performance.now(); } };
  player.media = media;
  player.abort = controller;
  player.mseUrl = url;
  const start = () => {
    media.moved();
    if (signal.aborted || player.ready) return;
    player.ready = true;
    v.volume = Number($('pl-volume').value) / 100;
    setMuted($('pl-mute').textContent === '🔇');
    v.play().catch(() => {});
  };
  ms.addEventListener('sourceopen', () => {
    media.fetching--;
    setupMse(ms, info, signal, start, media).catch((err) => {
      if (signal.aborted) return;
      controller.abort();  // the other file's feed stops too
      showPlayerError('解码失败：' + String(err));
    });
  }, { once: true });
  v.src = url;
  watchStall(media, signal);
}

// Watches a new source until its first frame is shown. With no frame, no range
// arriving, no append ending and the play head still for STALL_MS, the stream cannot be
// played: an empty or truncated stream, or a plain MP4 (whose append never ends), shows
// black at 0:00 and never ends. A range still coming (a slow disk) holds the watch.
function watchStall(media, signal) {
  const v = video();
  let head = v.currentTime;
  let polled = performance.now();
  const timer = setInterval(() => {
    if (signal.aborted || frameShown(v) || !$('pl-msg').hidden) {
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
    positionFailed('媒体流无法播放：没有可解码的画面');
  }, STALL_POLL_MS);
}

function frameShown(v) {
  const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
  return !!q && q.totalVideoFrames > 0;
}

// The rate of the selector. The engine's media-source pipeline now and then fails a new
// source ("Failed to push buffer") whose rate is set before it has played: each source
// starts at 1 and takes the chosen rate when it starts playing.
function applyRate() {
  const v = video();
  const rate = parseFloat($('pl-rate').value) || 1;
  if (v.playbackRate === rate && v.defaultPlaybackRate === rate) return;
  v.defaultPlaybackRate = rate;
  v.playbackRate = rate;
}

function showPlayerError(message) {
  const v = video();
  try { v.pause(); } catch { /* already stopped */ }
  show(v, false);
  $('pl-danmaku').replaceChildren();
  const codec = player.info && player.info.codecName ? player.info.codecName : '未知';
  $('pl-msg').replaceChildren(
    el('div', { class: 'pl-err' }, message),
    el('div', { class: 'dim' }, `编码 ${codec} 可能不被 WebView 支持，或媒体文件异常。`),
    el('button', { class: 'primary', onclick: fallbackExternal }, '改用外部播放器'));
  show($('pl-msg'), true);
}

// Stops the current media at once and tears it down; gives a promise that settles once
// the element is empty and the next source may be made. Teardowns run one after the
// other.
function cleanupMse() {
  if (player.abort) player.abort.abort();
  player.abort = null;
  player.mseUrl = null;
  player.ready = false;
  const media = player.media;
  player.media = null;
  player.torn = player.torn.then(() => tearDown(media)).catch(() => {});
  return player.torn;
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
const within = (promise, ms) => Promise.race([promise, new Promise((resolve) => setTimeout(resolve, ms))]);
// An event of the element, awaited: what follows runs in a task of its own, not inside
// the event's dispatch.
const once = (target, type) => new Promise((resolve) => target.addEventListener(type, () => setTimeout(resolve, 0), { once: true }));

// The engine's page process has crashed tearing down a pipeline that was still in a
// state change of its own (a video sink finalized mid-change): the media is torn down
// outside the element's event and timer callbacks, on a settled element, in one order:
// the feeds are stopped (above) and an append under way ends, the video pauses and
// stops seeking, the source goes, the empty element is loaded and has emptied, and only
// then is the object URL released.
async function tearDown(media) {
  await nextTask();
  const v = video();
  if (media && media.append && !media.stalled) await within(media.append.idle(), TEARDOWN_WAIT_MS);
  // An append the engine never ends (a plain MP4) is cut short.
  if (media) for (const sb of media.buffers) if (sb.updating) try { sb.abort(); } catch { /* its source has closed */ }
  if (!v.paused) {
    const paused = once(v, 'pause');
    try { v.pause(); } catch { /* nothing plays */ }
    await within(paused, TEARDOWN_WAIT_MS);
  }
  if (v.seeking) await within(once(v, 'seeked'), TEARDOWN_WAIT_MS);
  v.defaultPlaybackRate = 1;  // the next source starts at 1 (see applyRate)
  const emptied = v.networkState !== HTMLMediaElement.NETWORK_EMPTY ? once(v, 'emptied') : null;
  v.removeAttribute('src');
  v.load();
  if (emptied) await within(emptied, TEARDOWN_WAIT_MS);
  if (media) URL.revokeObjectURL(media.url);
}

function closePlayer() {
  player.seq++;
  cleanupMse();
  player.playlist = { items: [], idx: 0, statuses: [] };
  player.finishing = false;
  pvd.items = [];
  pvd.ptr = 0;
  pvd.loadSeq++;
  $('pl-danmaku').replaceChildren();
  setQueueOpen(false);
  clearInterval(player.endPoller);
  player.endPoller = 0;
  if (fullscreenElement()) exitFullscreen();
  show($('player'), false);
}

async function fallbackExternal() {
  const entry = player.entry;
  closePlayer();
  if (!entry) return;
  try {
    const r = await lx.invoke('play', { entryRoot: entry.root });
    const label = Object.hasOwn(PLAY_STRATEGY_TEXT, r.strategy) ? PLAY_STRATEGY_TEXT[r.strategy] : r.strategy;
    toast('已用外部播放器：' + label, r.strategy === 'error');
  } catch (err) {
    toast('外部播放失败：' + err, true);
  }
}

// ---------- the queue ----------

function playEntry(entry, queue) {
  const items = Array.isArray(queue) && queue.length ? queue.slice() : [entry];
  let idx = items.indexOf(entry);
  if (idx < 0) idx = items.findIndex((e) => e.root === entry.root);
  player.playlist = { items, idx: Math.max(0, idx), statuses: items.map(() => 'pending') };
  // Keys go to the player, not to a control left focused behind it.
  const focused = document.activeElement;
  if (focused && focused !== document.body && !$('player').contains(focused)) focused.blur();
  show($('player'), true);
  if (!player.endPoller) player.endPoller = setInterval(pollEnd, END_POLL_MS);
  playAt(player.playlist.idx);
}

async function playAt(idx) {
  const pl = player.playlist;
  if (pl.items.length === 0 || idx < 0 || idx >= pl.items.length) return closePlayer();
  const seq = ++player.seq;
  // The old media stops before anything of the new position starts.
  const torn = cleanupMse();
  pl.idx = idx;
  player.finishing = false;
  if (pl.statuses.length !== pl.items.length) pl.statuses = pl.items.map(() => 'pending');
  pl.statuses = pl.statuses.map((s) => (s === 'playing' ? 'done' : s));
  pl.statuses[idx] = 'playing';
  const entry = pl.items[idx];
  const title = titleOf(entry);
  showPlayerEntry(entry, null);
  updateNav();
  renderQueue();
  const skip = (message) => skipPosition(seq, idx, message);

  // The command's PlayInfo, or null once the position was skipped or a newer start came.
  const ask = async (command, failurePrefix) => {
    let answer;
    try {
      answer = await lx.invoke(command, { entryRoot: entry.root });
    } catch (err) {
      skip(`「${title}」${withPrefix(failurePrefix, err)}`);
      return null;
    }
    if (seq !== player.seq) return null;
    if (answer.mode !== 'unplayable') return answer;
    skip(`「${title}」${answer.detail}，已跳过`);
    return null;
  };

  if (!entry.convertible) return skip(`「${title}」无可播放视频流，已跳过`);
  let info = await ask('play_direct', '解析失败：');
  if (!info) return;
  if (info.mode === 'legacy') {
    toast('老格式分段，预混流中…（IO 级速度）');
    $('pl-strategy').textContent = '正在准备播放（老格式分段，预混流中…）';
    info = await ask('remux_for_play', '预混流失败：');
    if (!info) return;
  }
  if (!mseSupported(info)) return skip(`「${title}」WebView 不支持 ${info.codecName || '此编码'}，已跳过`);
  await torn;
  if (seq !== player.seq) return;
  openPlayer(entry, info);
  updateNav();
  renderQueue();
}

// Skipping a position: its status, the message as an error toast, and the next position
// (after the last one the player closes); nothing once a newer start came.
function skipPosition(seq, idx, message) {
  if (seq !== player.seq) return;
  player.playlist.statuses[idx] = 'skipped';
  toast(message, true);
  renderQueue();
  playAt(idx + 1);
}

// The position playing now cannot be played after all: its error view, and the queue
// goes on past it as past any position that cannot be played.
function positionFailed(message) {
  const { items, idx, statuses } = player.playlist;
  const title = titleOf(player.entry);
  showPlayerError(message);
  if (idx < items.length - 1) {
    skipPosition(player.seq, idx, `「${title}」${message}，已跳过`);
  } else {
    statuses[idx] = 'skipped';
    renderQueue();
  }
}

function updateNav() {
  const { items, idx } = player.playlist;
  const many = items.length > 1;
  $('pl-pos').textContent = many ? `${idx + 1}/${items.length}` : '';
  $('pl-prev').disabled = !(many && idx > 0);
  $('pl-next').disabled = !(many && idx < items.length - 1);
}

function queueLabelParts(e) {
  const title = titleOf(e);
  return e.part && e.part !== e.title ? [title, e.part] : [title];
}

function renderQueue() {
  const { items, idx, statuses } = player.playlist;
  $('pl-queue-pos').textContent = items.length ? `${idx + 1}/${items.length}` : '';
  $('pl-queue-list').replaceChildren(...items.map((e, i) => {
    const status = statuses[i] || 'pending';
    const parts = queueLabelParts(e);
    return el('div', {
      class: `q-row ${status}${i === idx ? ' current' : ''}`,
      title: parts.join(' · '),
      dataset: { status },
      onclick: () => playAt(i),
    }, el('span', { class: 'q-num' }, i + 1), el('span', { class: 'q-title' }, ...isolatedJoin(parts)),
    status === 'skipped' ? el('span', { class: 'q-tag' }, '跳过') : null);
  }));
}

function setQueueOpen(open) {
  show($('pl-queue'), open);
  const btn = $('pl-queue-btn');
  btn.classList.toggle('active', open);
  btn.textContent = open ? '✕' : '☰';
  if (open) renderQueue();
}

// The media-source duration often lies a little past the last sample, so the play
// head may stall at the end without an end event.
function pollEnd() {
  const v = video();
  if (!player.ready || player.finishing || v.ended) return;
  const b = v.buffered;
  const d = v.duration;
  if (b.length === 0 || !Number.isFinite(d) || d <= 0) return;
  const end = b.end(b.length - 1);
  if (Math.abs(d - end) <= END_NEAR_DURATION_SEC && end - v.currentTime < END_NEAR_HEAD_SEC) {
    player.finishing = true;
    const { items, idx } = player.playlist;
    if (idx < items.length - 1) playAt(idx + 1);
    else v.pause();
  }
}

function onVideoEnded() {
  if (!player.ready || player.finishing) return;
  const { items, idx } = player.playlist;
  if (idx < items.length - 1) {
    player.finishing = true;
    playAt(idx + 1);
  }
}

// ---------- flying danmaku ----------

async function loadPlayerDanmaku(entry) {
  const seq = ++pvd.loadSeq;
  pvd.items = [];
  pvd.ptr = 0;
  $('pl-danmaku').replaceChildren();
  $('pl-danmaku-list').disabled = !(entry.danmakuCount > 0);
  if (!(entry.danmakuCount > 0)) return;
  let payload;
  try {
    payload = await lx.invoke('read_danmaku', { entryRoot: entry.root });
  } catch {
    return;  // playback goes on without comments
  }
  if (seq !== pvd.loadSeq) return;
  pvd.items = danmakuItemsFrom(payload).slice().sort((a, b) => a.timeMs - b.timeMs);
  // Comments whose time has passed (a seek before they arrived) do not fly.
  pvd.ptr = firstDanmakuAt(pvd.items, video().currentTime * 1000);
}

function emitDanmaku() {
  if (!pvd.enabled || pvd.items.length === 0) return;
  const now = video().currentTime * 1000;
  while (pvd.ptr < pvd.items.length && pvd.items[pvd.ptr].timeMs <= now) spawnDm(pvd.items[pvd.ptr++]);
}

function resetDanmakuPtr() {
  $('pl-danmaku').replaceChildren();
  pvd.ptr = firstDanmakuAt(pvd.items, video().currentTime * 1000);
}

// A comment's text in flight: one line (line breaks as blanks), and no longer than a
// screen can show.
function flightText(text) {
  return cutUnits(text ?? '', DM_MAX_CHARS).replace(/\r\n|[\n\r\v\f\u0085\u2028\u2029]/g, ' ');
}

// How far the last flight of a lane has moved (px), or -1 when the lane is empty.
function laneMoved(lane) {
  if (!lane || !lane.node.isConnected) return -1;
  return ((lane.anim.currentTime || 0) / DM_FLIGHT_MS) * lane.travel;
}

// Whether the lane's last flight has wholly come in, with a gap behind it.
function laneClear(lane) {
  const moved = laneMoved(lane);
  return moved < 0 || moved - lane.width >= DM_GAP_PX;
}

// Whether a flight of `width` may start in a clear lane now: the new one (faster when
// wider) must not reach the lane's last flight before that has left the layer.
function laneTakes(lane, width, layerWidth) {
  const moved = laneMoved(lane);
  if (moved < 0) return true;
  const gap = moved - lane.width;
  const travel = layerWidth + width + DM_EXTRA_PX;
  if (travel <= lane.travel) return true;
  const leftMs = ((layerWidth + lane.width - moved) / lane.travel) * DM_FLIGHT_MS;
  return gap - ((travel - lane.travel) / DM_FLIGHT_MS) * leftMs >= 0;
}

let dmMeasure = null;

// The width a flight of `text` will have, without laying out the page.
function flightWidth(layer, text) {
  if (!dmMeasure) {
    const probe = el('div', { class: 'dm' }, 'x');
    layer.append(probe);
    const cs = getComputedStyle(probe);
    dmMeasure = document.createElement('canvas').getContext('2d');
    dmMeasure.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    probe.remove();
  }
  return Math.ceil(dmMeasure.measureText(text).width);
}

// One flight, in the first lane from the rotating counter on that takes it; a comment
// that finds no lane free is dropped, so the flights never outnumber what the lanes hold.
function spawnDm(item) {
  const order = Array.from({ length: DM_LANES }, (_, k) => (pvd.lane + k) % DM_LANES);
  const open = order.filter((i) => laneClear(pvd.lanes[i]));
  if (open.length === 0) return;
  const layer = $('pl-danmaku');
  const text = flightText(item.text);
  const layerWidth = layer.clientWidth;
  const estimate = flightWidth(layer, text);
  const lane = open.find((i) => laneTakes(pvd.lanes[i], estimate, layerWidth));
  if (lane === undefined) return;
  const node = el('div', { class: 'dm' }, text);
  const color = danmakuColor(item.color);
  if (color) node.style.color = color;
  node.style.top = DM_TOP_PX + DM_LANE_PX * lane + 'px';
  pvd.lane = (lane + 1) % DM_LANES;
  layer.append(node);
  // Driven from the script: style variables inside keyframes are not resolved reliably.
  const width = node.offsetWidth;
  const travel = layerWidth + width + DM_EXTRA_PX;
  const flight = node.animate([{ transform: 'translateX(0)' }, { transform: `translateX(${-travel}px)` }],
    { duration: DM_FLIGHT_MS, easing: 'linear', fill: 'forwards' });
  if (video().paused) flight.pause();
  flight.onfinish = () => node.remove();
  pvd.lanes[lane] = { node, anim: flight, width, travel };
}

function eachFlight(fn) {
  for (const node of $('pl-danmaku').children) for (const a of node.getAnimations()) fn(a);
}

function setDanmakuEnabled(on) {
  pvd.enabled = on;
  $('pl-dm-toggle').classList.toggle('active', on);
  show($('pl-danmaku'), on);
  if (on) resetDanmakuPtr();  // the comments passed while off do not fly all at once
  else $('pl-danmaku').replaceChildren();
}

// ---------- controls and keys ----------

function seekTo(t) {
  const v = video();
  const d = Number.isFinite(v.duration) ? v.duration : Infinity;
  v.currentTime = Math.max(0, Math.min(d, t));
}

function togglePlay() {
  const v = video();
  if (!player.ready) return;
  if (v.paused) v.play().catch(() => {});
  else v.pause();
}

let seekDragging = false;
let muteWanted = false;

function setMuted(on) {
  muteWanted = on;
  video().muted = on;
  $('pl-mute').textContent = on ? '🔇' : '🔊';
}

function updateTime() {
  const v = video();
  const d = Number.isFinite(v.duration) ? v.duration : 0;
  $('pl-time').textContent = `${fmtClock(v.currentTime)} / ${fmtClock(d)}`;
  if (!seekDragging) $('pl-seek').value = d > 0 ? Math.round((v.currentTime / d) * 1000) : 0;
  drawFill($('pl-seek'));
}

// The filled part of a slider's track.
function drawFill(slider) {
  const share = (Number(slider.value) - Number(slider.min)) / (Number(slider.max) - Number(slider.min));
  slider.style.setProperty('--fill', `${(share * 100).toFixed(2)}%`);
}

function fullscreenElement() {
  return document.fullscreenElement || document.webkitFullscreenElement || null;
}

function exitFullscreen() {
  const exit = document.exitFullscreen || document.webkitExitFullscreen;
  if (exit) Promise.resolve(exit.call(document)).catch(() => {});
}

function toggleFullscreen() {
  if (fullscreenElement()) return exitFullscreen();
  const stage = $('pl-stage');
  const enter = stage.requestFullscreen || stage.webkitRequestFullscreen;
  if (enter) Promise.resolve(enter.call(stage)).catch(() => {});
}

// Typing somewhere, or a dialog open: the keys are not the player's.
function keysElsewhere(e) {
  if (modalStack.length > 0) return true;
  const t = e.target;
  if (!(t instanceof Element)) return false;
  return t.isContentEditable || !!t.closest('input, select, textarea, [contenteditable]:not([contenteditable="false"])');
}

function onPlayerKey(e) {
  if ($('player').hidden || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || keysElsewhere(e)) return;
  const v = video();
  switch (e.key) {
    case 'Escape':
      e.preventDefault();
      closePlayer();
      break;
    case ' ':
      e.preventDefault();  // no page scroll, and no click of a focused button
      togglePlay();
      break;
    case 'ArrowRight':
      e.preventDefault();
      if (player.ready) seekTo(v.currentTime + SEEK_STEP_SEC);
      break;
    case 'ArrowLeft':
      e.preventDefault();
      if (player.ready) seekTo(v.currentTime - SEEK_STEP_SEC);
      break;
    default:
  }
}

function bindPlayer() {
  const v = video();
  $('pl-rate').replaceChildren(...RATES.map((r) => el('option', { value: String(r), selected: r === 1 }, r + 'x')));
  $('pl-close').addEventListener('click', closePlayer);
  $('pl-external').addEventListener('click', fallbackExternal);
  $('pl-origin').addEventListener('click', () => {
    const url = player.entry && bilibiliUrlOf(player.entry);
    if (url) lx.openUrl(url).catch((err) => toast(String(err), true));
  });
  $('pl-danmaku-list').addEventListener('click', () => { if (player.entry) openDanmaku(player.entry); });
  $('pl-queue-btn').addEventListener('click', () => setQueueOpen($('pl-queue').hidden));
  $('pl-dm-toggle').addEventListener('click', () => setDanmakuEnabled(!pvd.enabled));
  $('pl-play').addEventListener('click', togglePlay);
  $('pl-prev').addEventListener('click', () => playAt(player.playlist.idx - 1));
  $('pl-next').addEventListener('click', () => playAt(player.playlist.idx + 1));
  $('pl-full').addEventListener('click', toggleFullscreen);

  const seek = $('pl-seek');
  seek.addEventListener('pointerdown', () => { seekDragging = true; });
  seek.addEventListener('input', () => {
    drawFill(seek);
    if (Number.isFinite(v.duration) && v.duration > 0) v.currentTime = (Number(seek.value) / 1000) * v.duration;
  });
  seek.addEventListener('change', () => { seekDragging = false; });
  $('pl-rate').addEventListener('change', () => {
    if (player.ready && v.readyState >= HTMLMediaElement.HAVE_FUTURE_DATA) applyRate();
  });
  v.addEventListener('playing', applyRate);
  $('pl-volume').addEventListener('input', () => {
    drawFill($('pl-volume'));
    v.volume = Number($('pl-volume').value) / 100;
    setMuted(false);
  });
  $('pl-mute').addEventListener('click', () => setMuted(!muteWanted));
  // The engine unmutes on its own when it applies a playback rate: the choice made here
  // stands.
  v.addEventListener('volumechange', () => { if (v.muted !== muteWanted) v.muted = muteWanted; });
  // The player's buttons take no focus, and its sliders and menu give it back once
  // used, so that the keys stay with the player.
  for (const b of $('player').querySelectorAll('button')) b.addEventListener('mousedown', (e) => e.preventDefault());
  for (const id of ['pl-seek', 'pl-volume', 'pl-rate']) {
    $(id).addEventListener('change', () => $(id).blur());
    $(id).addEventListener('pointerup', () => { seekDragging = false; $(id).blur(); });
  }

  v.addEventListener('play', () => { $('pl-play').textContent = '⏸'; eachFlight((a) => a.play()); });
  v.addEventListener('pause', () => { $('pl-play').textContent = '▶'; eachFlight((a) => a.pause()); });
  v.addEventListener('timeupdate', () => { updateTime(); emitDanmaku(); });
  v.addEventListener('durationchange', updateTime);
  v.addEventListener('seeking', resetDanmakuPtr);
  v.addEventListener('ended', onVideoEnded);
  v.addEventListener('error', () => {
    // An element emptied by the clean-up reports nothing; a shown error view stays.
    if ($('player').hidden || !player.entry || !player.mseUrl || !$('pl-msg').hidden) return;
    showPlayerError('播放出错');
  });
  document.addEventListener('keydown', onPlayerKey);
  drawFill($('pl-seek'));
  drawFill($('pl-volume'));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindPlayer, { once: true });
else bindPlayer();

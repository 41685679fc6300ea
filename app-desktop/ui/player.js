'use strict';
// The in-app player's queue, controls and keys: a queue of entries, each position asked
// of the native side (play_direct, remux_for_play for old segmented caches) and then
// opened (player-media.js), its statuses and skips, the end of an item, the stage (top
// row, time, seek bar, error view), the external fall-back, the controls and keys. A
// position starts at once: the source before it is let go and the stage speaks only of
// the new entry until its own source gives a frame. Owns `player`; details.js reads its
// `entry` and `ready` and seeks through `seekTo`.

const END_POLL_MS = 250;
const END_NEAR_DURATION_SEC = 1.5;
const END_NEAR_HEAD_SEC = 0.35;
const SEEK_STEP_SEC = 5;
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
  media: null,      // the current source's record (player-media.js)
  stoppedAt: null,  // the end of what the files hold, where the last position was stopped
};

// A command's failure text behind the page's prefix, unless the text carries it.
function withPrefix(prefix, err) {
  const text = String(err);
  return text.startsWith(prefix) ? text : prefix + text;
}

// ---------- the stage ----------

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

// The time and seek bar of nothing played yet.
function resetClock() {
  $('pl-seek').value = 0;
  drawFill($('pl-seek'));
  $('pl-time').textContent = '0:00 / 0:00';
  $('pl-play').textContent = '▶';
}

// From the moment a queue position starts the player speaks of its entry: the top row,
// the danmaku and origin buttons, and the external fall-back, which reads
// `player.entry`. `info` is null while the position is being prepared.
function showPlayerEntry(entry, info) {
  player.entry = entry;
  player.info = info;
  player.ready = false;
  player.stoppedAt = null;
  const parts = entry.part ? [titleOf(entry), entry.part] : [titleOf(entry)];
  $('pl-title').replaceChildren(...isolatedJoin(parts));
  $('pl-title').title = parts.join(' · ');
  setStrategyText(info);
  show($('pl-origin'), !!bilibiliUrlOf(entry));
  show($('pl-msg'), false);
  // The element itself shows nothing until the new source starts (player-media.js).
  show(video(), true);
  show($('player'), true);
  resetClock();
  show($('pl-danmaku'), pvd.enabled);
  loadPlayerDanmaku(entry);
}

// Lets the source that plays go (silent and hidden at once); gives the promise of its
// teardown, after which the next source may be made.
function leaveMedia() {
  const media = player.media;
  player.media = null;
  player.abort = null;
  player.mseUrl = null;
  player.ready = false;
  flightsStop();
  return retireMedia(media);
}

// Plays the prepared entry: called once the media before it has been torn down.
function openPlayer(entry, info) {
  player.entry = entry;
  player.info = info;
  setStrategyText(info);
  const media = openMedia(info, {
    onStart: startMedia,
    onError: (m, message, refused) => { if (m === player.media) showPlayerError(message, refused); },
    onStall: (m, message) => { if (m === player.media) positionFailed(message); },
    onHeldEnd: heldEndReached,
  });
  player.media = media;
  player.abort = media.controller;
  player.mseUrl = media.url;
}

// The first append of the source is in: it plays, with the controls' volume and muting
// (the rate follows once it plays, see applyRate), and its comments fly from its play
// head.
function startMedia(media) {
  if (media !== player.media) return;
  const v = media.v;
  player.ready = true;
  v.volume = Number($('pl-volume').value) / 100;
  setMuted($('pl-mute').textContent === '🔇');
  flightsStart(v.currentTime * 1000);
  v.play().catch(() => {});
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

// The error view. `refused`: the engine refused the media, and its codec may be at fault.
function showPlayerError(message, refused) {
  const v = video();
  if (player.media) {
    player.media.failed = true;
    try { v.pause(); } catch { /* already stopped */ }
  }
  show(v, false);
  clearFlights();
  const codec = player.info && player.info.codecName ? player.info.codecName : '未知';
  const cause = refused ? `编码 ${codec} 可能不被 WebView 支持，或媒体文件异常。` : '媒体文件可能不完整或已损坏。';
  $('pl-msg').replaceChildren(
    el('div', { class: 'pl-err' }, message),
    el('div', { class: 'dim' }, cause),
    el('button', { class: 'primary', onclick: fallbackExternal }, '改用外部播放器'));
  show($('pl-msg'), true);
}

function closePlayer() {
  player.seq++;
  leaveMedia();
  player.playlist = { items: [], idx: 0, statuses: [] };
  player.finishing = false;
  flightsClose();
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
    toast(failText('外部播放失败：', err), true);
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
  const torn = leaveMedia();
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
  const asked = ask('play_direct', '解析失败：');
  warmCodecChecks();
  let info = await asked;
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
  showPlayerError(message, false);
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
  if (!player.media) return;
  const v = player.media.v;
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

// The play head waits at or past the end of what the files hold (player-media.js): the
// position ends there as at the end of its media, saying so where that falls short of
// the entry (a half download: a seek past what it holds would wait for good). On the
// last position the play head stays at that end, paused, and a seek back plays on. The
// engine now and then plays on after a pause made while it seeks: the pause is made
// again once the seek is over (stayStopped).
function heldEndReached(media, end) {
  if (media !== player.media || !player.ready || player.finishing) return;
  const v = media.v;
  const d = Number.isFinite(v.duration) ? v.duration : Infinity;
  if (end < d - END_NEAR_DURATION_SEC) {
    const why = player.entry.isCompleted === false ? `只下载了前 ${fmtClock(end)}` : `媒体文件只到 ${fmtClock(end)}`;
    toast(`「${titleOf(player.entry)}」${why}`);
  }
  player.finishing = true;
  const { items, idx } = player.playlist;
  if (idx < items.length - 1) return void playAt(idx + 1);
  player.stoppedAt = end;
  v.pause();
  if (v.currentTime > end) v.currentTime = Math.max(0, end - END_NEAR_HEAD_SEC);
}

function stayStopped() {
  const v = video();
  if (player.stoppedAt !== null && !v.paused && v.currentTime >= player.stoppedAt - END_NEAR_DURATION_SEC) v.pause();
}

// A seek back from where the files end, after the position stopped there, plays on.
function playOnAfterHeldEnd() {
  const v = video();
  if (player.stoppedAt === null || v.currentTime >= player.stoppedAt - END_NEAR_DURATION_SEC) return;
  player.stoppedAt = null;
  player.finishing = false;
  v.play().catch(() => {});
}

function onVideoEnded() {
  if (!player.ready || player.finishing) return;
  const { items, idx } = player.playlist;
  if (idx < items.length - 1) {
    player.finishing = true;
    playAt(idx + 1);
  }
}

// ---------- controls and keys ----------

// Sets the play head of the source that plays (the keys, the danmaku browser); the
// comments then fly from there.
function seekTo(t) {
  if (!player.ready) return;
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

// The play head of the source that plays (ms), null while none does.
const playHeadMs = () => (player.ready ? video().currentTime * 1000 : null);

function bindPlayer() {
  $('pl-rate').replaceChildren(...RATES.map((r) => el('option', { value: String(r), selected: r === 1 }, r + 'x')));
  $('pl-close').addEventListener('click', closePlayer);
  $('pl-external').addEventListener('click', fallbackExternal);
  $('pl-origin').addEventListener('click', () => {
    const url = player.entry && bilibiliUrlOf(player.entry);
    if (url) lx.openUrl(url).catch((err) => toast(failText('', err), true));
  });
  $('pl-danmaku-list').addEventListener('click', () => { if (player.entry) openDanmaku(player.entry); });
  $('pl-queue-btn').addEventListener('click', () => setQueueOpen($('pl-queue').hidden));
  $('pl-dm-toggle').addEventListener('click', () => setDanmakuEnabled(!pvd.enabled, playHeadMs()));
  $('pl-play').addEventListener('click', togglePlay);
  $('pl-prev').addEventListener('click', () => playAt(player.playlist.idx - 1));
  $('pl-next').addEventListener('click', () => playAt(player.playlist.idx + 1));
  $('pl-full').addEventListener('click', toggleFullscreen);

  const seek = $('pl-seek');
  seek.addEventListener('pointerdown', () => { seekDragging = true; });
  seek.addEventListener('input', () => {
    drawFill(seek);
    const v = video();
    if (player.ready && Number.isFinite(v.duration) && v.duration > 0) v.currentTime = (Number(seek.value) / 1000) * v.duration;
  });
  seek.addEventListener('change', () => { seekDragging = false; });
  $('pl-rate').addEventListener('change', () => {
    if (player.ready && video().readyState >= HTMLMediaElement.HAVE_FUTURE_DATA) applyRate();
  });
  $('pl-volume').addEventListener('input', () => {
    drawFill($('pl-volume'));
    video().volume = Number($('pl-volume').value) / 100;
    setMuted(false);
  });
  $('pl-mute').addEventListener('click', () => setMuted(!muteWanted));
  // The player's buttons take no focus, and its sliders and menu give it back once
  // used, so that the keys stay with the player.
  for (const b of $('player').querySelectorAll('button')) b.addEventListener('mousedown', (e) => e.preventDefault());
  for (const id of ['pl-seek', 'pl-volume', 'pl-rate']) {
    $(id).addEventListener('change', () => $(id).blur());
    $(id).addEventListener('pointerup', () => { seekDragging = false; $(id).blur(); });
  }

  // Events of the source that plays only (player-media.js).
  onVideo('playing', applyRate);
  // The engine unmutes on its own when it applies a playback rate: the choice made here
  // stands.
  onVideo('volumechange', (e) => { if (e.currentTarget.muted !== muteWanted) e.currentTarget.muted = muteWanted; });
  onVideo('play', () => { $('pl-play').textContent = '⏸'; pauseFlights(false); });
  onVideo('pause', () => { $('pl-play').textContent = '▶'; pauseFlights(true); });
  onVideo('timeupdate', updateTime);
  onVideo('durationchange', updateTime);
  onVideo('seeking', () => { if (player.ready) resetDanmakuPtr(playHeadMs()); });
  onVideo('ended', onVideoEnded);
  onVideo('seeking', playOnAfterHeldEnd);
  onVideo('seeked', stayStopped);
  onVideo('error', (e) => {
    // A shown error view stays.
    if ($('player').hidden || !player.entry || !$('pl-msg').hidden) return;
    const err = e.currentTarget.error;
    const refused = !!err && (err.code === MediaError.MEDIA_ERR_DECODE || err.code === MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED);
    showPlayerError('播放出错', refused);
  });
  document.addEventListener('keydown', onPlayerKey);
  drawFill($('pl-seek'));
  drawFill($('pl-volume'));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindPlayer, { once: true });
else bindPlayer();

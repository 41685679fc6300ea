'use strict';
// The flying danmaku of the in-app player: the comments of the entry being played
// (read_danmaku, pb or xml), the pointer to the next one to fly, the 8 lanes and the
// flights over the picture. The pointer belongs to the source that plays: it is set
// from that source's play head when the source starts (`flightsStart`) and on every
// seek, and nothing flies between one source and the next (`flightsStop`), so the last
// moments of the previous entry never use up the comments of the next. Owns `pvd`;
// details.js uses `danmakuItemsFrom` and `danmakuColor`.

const DM_LANES = 8;
const DM_LANE_PX = 26;
const DM_TOP_PX = 4;
const DM_FLIGHT_MS = 9000;
const DM_EXTRA_PX = 40;
const DM_WHITE = 0xffffff;
const DM_GAP_PX = 12;         // the least space between two flights of one lane
const DM_MAX_CHARS = 1000;    // wider than any screen at 14 px, even in narrow letters
const DM_LATE_MS = 500;       // a comment flies within so much media time of its own, or not at all

// `lanes`: the last flight of each lane ({ node, anim, width, travel }). `from`: the
// play head (ms) at which the playing source started or was last sought to, null while
// no source of the entry plays. `frame`: the pending frame of the launches.
const pvd = { items: [], ptr: 0, enabled: true, lane: 0, loadSeq: 0, lanes: [], from: null, frame: 0 };

// Danmaku of a read_danmaku payload: its items for danmaku.pb and danmaku.xml alike (the
// native side reads both), else none.
function danmakuItemsFrom(payload) {
  if (!payload || (payload.kind !== 'pb' && payload.kind !== 'xml')) return [];
  return Array.isArray(payload.items) ? payload.items : [];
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

const danmakuLayer = () => $('pl-danmaku');

function clearFlights() {
  danmakuLayer().replaceChildren();
  pvd.lanes = [];
}

// Loads the comments of `entry` (a position starts): the items emptied, the pointer
// back to the start, the layer cleared; a failure leaves the entry without comments.
async function loadPlayerDanmaku(entry) {
  const seq = ++pvd.loadSeq;
  pvd.items = [];
  pvd.ptr = 0;
  clearFlights();
  $('pl-danmaku-list').disabled = !(entry.danmakuCount > 0);
  if (!(entry.danmakuCount > 0)) return;
  let payload;
  try {
    payload = await lx.invoke('read_danmaku', { entryRoot: entry.root });
  } catch {
    return;  // playback goes on without comments
  }
  if (seq !== pvd.loadSeq) return;
  // In time order, equal times as in the file (the browser's sort, quick on many).
  const items = danmakuItemsFrom(payload);
  const order = danmakuTimeOrder(items);
  // A plain loop: Array.from with a mapping function held the page for a frame or more
  // on 200,000 comments.
  const sorted = new Array(order.length);
  for (let i = 0; i < order.length; i++) sorted[i] = items[order[i]];
  pvd.items = sorted;
  // Comments that arrive once the source plays (a large file, a loaded machine) start at
  // its play head, as after a seek: those passed meanwhile do not fly all at once.
  if (pvd.from === null) pvd.ptr = 0;
  else resetDanmakuPtr(video().currentTime * 1000);
}

// Nothing flies until the next source starts: the previous one is still being let go.
function flightsStop() {
  pvd.from = null;
  cancelAnimationFrame(pvd.frame);
  pvd.frame = 0;
  clearFlights();
}

// A source of the entry starts, at `ms` of its play head.
function flightsStart(ms) {
  clearFlights();
  resetDanmakuPtr(ms);
  followPlayHead();
}

// While the source plays, the comments due are launched at every frame from its play
// head: the element's time updates come a quarter of a second apart (a second of media
// at 4x), and after a seek none may come for more than a second while the head moves.
// Nothing is launched while the element seeks: its head is the new time at once, the
// pointer only once the seek's event has come (resetDanmakuPtr).
function followPlayHead() {
  if (pvd.frame) return;
  const frame = () => {
    pvd.frame = 0;
    const v = video();
    if (pvd.from === null || !pvd.enabled || v.paused) return;
    if (!v.seeking) emitDanmaku(v.currentTime * 1000);
    pvd.frame = requestAnimationFrame(frame);
  };
  pvd.frame = requestAnimationFrame(frame);
}

// The source plays at `ms`: every comment due by then flies, but none more than
// DM_LATE_MS past its time (a page held up, frames that did not come): those are passed
// over. Once no lane is clear the others due are dropped at once: no flight moves before
// the next frame, so none of them would find a lane (a dense file has thousands due at
// a time).
function emitDanmaku(ms) {
  if (!pvd.enabled || pvd.from === null || pvd.items.length === 0) return;
  if (pvd.ptr < pvd.items.length && pvd.items[pvd.ptr].timeMs < ms - DM_LATE_MS) {
    pvd.ptr = firstDanmakuAt(pvd.items, ms - DM_LATE_MS);
  }
  while (pvd.ptr < pvd.items.length && pvd.items[pvd.ptr].timeMs <= ms) {
    if (spawnDm(pvd.items[pvd.ptr++]) === false) pvd.ptr = firstDanmakuAt(pvd.items, Math.floor(ms) + 1);
  }
}

// The playing source was sought to `ms` (or starts there).
function resetDanmakuPtr(ms) {
  clearFlights();
  pvd.from = ms;
  pvd.ptr = firstDanmakuAt(pvd.items, ms);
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
// False when no lane is clear.
function spawnDm(item) {
  const order = Array.from({ length: DM_LANES }, (_, k) => (pvd.lane + k) % DM_LANES);
  const open = order.filter((i) => laneClear(pvd.lanes[i]));
  if (open.length === 0) return false;
  const layer = danmakuLayer();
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

// The flights follow the video: paused with it, moving with it.
function pauseFlights(paused) {
  for (const node of danmakuLayer().children) for (const a of node.getAnimations()) (paused ? a.pause() : a.play());
  if (!paused) followPlayHead();
}

// The "弹" switch. `ms`: the play head of the playing source, null while none plays.
function setDanmakuEnabled(on, ms) {
  pvd.enabled = on;
  $('pl-dm-toggle').classList.toggle('active', on);
  show(danmakuLayer(), on);
  // The comments passed while off do not fly all at once.
  if (on && ms !== null) {
    resetDanmakuPtr(ms);
    followPlayHead();
  } else {
    clearFlights();
  }
}

// The player closes: no comments, no flights.
function flightsClose() {
  pvd.loadSeq++;
  pvd.items = [];
  pvd.ptr = 0;
  flightsStop();
}

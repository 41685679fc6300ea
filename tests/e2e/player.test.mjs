// The in-app player in the real window, on real media made with ffmpeg: feeding in
// 8 MiB ranges through lxmedia with the init segment apart, back-pressure and the
// quota rule; the queue with its skips; legacy entries through the premux; media that
// begin late or hold a gap, an empty audio file, a seek past what the files hold; the
// error view and the external player (a recording mpv stand-in first on PATH); flying
// danmaku; the keys.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { Key } from 'selenium-webdriver';
import { Host, eachRow, tempDir, uiTest } from './harness.mjs';
import { cutFile, danmakuPb, danmakuXml, fragmentsOf, indexedStreams, makeCache, makeMasters, makeStreams, openFolders, recordToasts,
  recordedToasts, shiftedStreams, standIns, withFakeMoofs, writtenText } from './fixtures.mjs';

const MiB8 = 8 * 1024 * 1024;

// mpv stand-in: writes its arguments, one a line, and ends. ffmpeg and ffprobe
// stand-ins run the real ones, but wait first while their hold file exists (hold(tool,
// true)), so that a premux or a probe answers only when a test lets it.
const records = tempDir('lorvex-e2e-mpv-');
const mpvRecord = path.join(records, 'mpv-args.txt');
const realTool = (name) => (process.env.PATH || '').split(':').map((d) => path.join(d, name)).find((f) => fs.existsSync(f));
const holdFile = (tool) => path.join(records, 'hold-' + tool);
const held = (tool) => `if [ "$1" != "-version" ]; then while [ -e '${holdFile(tool)}' ]; do sleep 0.05; done; fi
exec '${realTool(tool)}' "$@"`;
const bin = standIns({
  mpv: `for a in "$@"; do printf '%s\\n' "$a"; done > '${mpvRecord}.tmp'; mv '${mpvRecord}.tmp' '${mpvRecord}'`,
  ffmpeg: held('ffmpeg'),
  ffprobe: held('ffprobe'),
});
function hold(tool, on) {
  if (on) fs.writeFileSync(holdFile(tool), '');
  else fs.rmSync(holdFile(tool), { force: true });
}

// The engine runs without AV1 decoders (their rank set to none), as on a machine that
// has none: it refuses AV1 streams.
const NO_AV1 = ['av1dec', 'dav1ddec', 'avdec_av1', 'avdec_libdav1d', 'avdec_libaom-av1'].map((d) => d + ':0').join(',');

const host = new Host({ env: { PATH: `${bin}:${process.env.PATH}`, GST_PLUGIN_FEATURE_RANK: NO_AV1 } });
let app;
// A program started again after a crash of its page gets them too.
host.afterStart((a) => installSpies(a));
before(async () => {
  app = await host.start();
});
after(async () => {
  await host.close();
  for (const d of [bin, records]) fs.rmSync(d, { recursive: true, force: true });
});

// Records in the page what the player asks of the scheme, the buffers and the bridge.
// `__spy.noRange` sends the scheme's requests without their range (answered 200 with
// the whole file); `__spy.quotaOnce` makes the next video append made past 15 s throw
// the buffer-full error once, as a full buffer does. `__spy.engineFails` makes the engine
// fail once, in its own English: 'fetch' the next read of the scheme (a TypeError, as a
// failed load gives), or the name of an error the next video append throws. While
// `__spy.danmakuHeld` holds a promise, the answers of read_danmaku wait for it, as a
// large file's on a loaded machine.
function installSpies(a) {
  return a.js(`
    const spy = window.__spy = { fetches: [], appends: [], removes: [], replies: {}, heads: {}, strategies: {}, noRange: false, quotaOnce: false,
      engineFails: null, danmakuHeld: null };
    spy.reset = () => { spy.fetches = []; spy.appends = []; spy.removes = []; spy.replies = {}; spy.heads = {}; spy.strategies = {}; spy.noRange = false; spy.quotaOnce = false;
      spy.engineFails = null; spy.danmakuHeld = null; };
    // The furthest play head of each position while it plays, and the strategy shown
    // then: a short position may be over between two polls of a loaded machine.
    document.addEventListener('timeupdate', (e) => {
      if (e.target.id !== 'pl-video' || !player.ready) return;
      const i = player.playlist.idx;
      spy.heads[i] = Math.max(spy.heads[i] || 0, e.target.currentTime);
      spy.strategies[i] = document.getElementById('pl-strategy').textContent;
    }, true);
    const realFetch = window.fetch;
    window.fetch = (url, opts = {}) => {
      const head = document.getElementById('pl-video').currentTime;
      const leads = (window.__buffers || []).map((sb) => bufferedAhead(sb, head));
      const rec = { file: decodeURIComponent(String(url).replace(/^lxmedia:\\/\\/localhost\\//, '')), range: opts.headers && opts.headers.Range,
        head, leads };
      spy.fetches.push(rec);
      if (spy.engineFails === 'fetch') {
        spy.engineFails = null;
        return Promise.reject(new TypeError('Load failed'));
      }
      const o = spy.noRange ? { ...opts, headers: {} } : opts;
      // What the scheme served, and whether the body was streamed into a buffer (the feed)
      // or read whole (a read of the file's index).
      return realFetch(url, o).then((r) => {
        rec.status = r.status;
        rec.served = r.headers.get('Content-Range');
        const body = r.body;
        Object.defineProperty(r, 'body', { get() { rec.kind = 'feed'; return body; } });
        const whole = r.arrayBuffer.bind(r);
        r.arrayBuffer = () => { rec.kind = 'index'; return whole(); };
        return r;
      });
    };
    const addSb = MediaSource.prototype.addSourceBuffer;
    MediaSource.prototype.addSourceBuffer = function (type) {
      const sb = addSb.call(this, type);
      sb.__type = type;
      window.__buffers = [...(window.__buffers || []).filter((b) => b.__source === this), sb];
      sb.__source = this;
      return sb;
    };
    const append = SourceBuffer.prototype.appendBuffer;
    SourceBuffer.prototype.appendBuffer = function (data) {
      const t = document.getElementById('pl-video').currentTime;
      const rec = { type: this.__type, bytes: data.byteLength, t, idx: player.playlist.idx };
      spy.appends.push(rec);
      if (spy.engineFails && spy.engineFails !== 'fetch' && this.__type.startsWith('video/')) {
        const name = spy.engineFails;
        spy.engineFails = null;
        throw new DOMException('Something went wrong in the engine.', name);
      }
      if (spy.quotaOnce && this.__type.startsWith('video/') && t > 15) {
        spy.quotaOnce = false;
        rec.refused = true;
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      }
      return append.call(this, data);
    };
    const remove = SourceBuffer.prototype.remove;
    SourceBuffer.prototype.remove = function (start, end) {
      spy.removes.push({ type: this.__type, start, end });
      return remove.call(this, start, end);
    };
    // Answers of the commands, by name, once they have arrived.
    const handler = window.webkit.messageHandlers.lorvex;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (text) => {
      let reply = post(text);
      const msg = JSON.parse(text);
      const held = msg.op === 'invoke' && msg.name === 'read_danmaku' && spy.danmakuHeld;
      if (held) reply = reply.then((r) => held.then(() => r), (e) => held.then(() => { throw e; }));
      if (msg.op === 'invoke') {
        reply.then(() => { spy.replies[msg.name] = (spy.replies[msg.name] || 0) + 1; }, () => { spy.replies[msg.name] = (spy.replies[msg.name] || 0) + 1; });
      }
      return reply;
    };`);
}

// Opens a fresh cache of the entries and gives their entry folders.
async function library(entries) {
  const cache = makeCache(entries);
  await app.js('closePlayer(); __spy.reset();');
  await openFolders(app, [cache.root]);
  return cache.dirs;
}

// Plays the entries of `dirs` as one queue (one entry alone without a queue).
function play(dirs, from = 0) {
  return app.js(`const list = args[0].map((r) => state.entries.find((e) => e.root === r));
    playEntry(list[args[1]], list.length > 1 ? list : undefined);`, dirs, from);
}

// Position `i` has played past `t` seconds, even if it is over now.
const reached = (i, t = 0.3) => `(__spy.heads[${i}] || 0) > ${t}`;
const playing = (i, t = 0.3) => `player.playlist.idx === ${i} && player.ready && document.getElementById('pl-video').currentTime > ${t}`;
const videoState = () => app.js(`const v = document.getElementById('pl-video');
  return { t: v.currentTime, d: v.duration, paused: v.paused, ended: v.ended };`);

// Where the first fragment of an MP4 file begins: the size of its init segment.
function initSize(file) {
  const b = fs.readFileSync(file);
  let at = 0;
  while (at + 8 <= b.length) {
    const type = b.toString('latin1', at + 4, at + 8);
    if (type === 'moof') return at;
    at += b.readUInt32BE(at);
  }
  return -1;
}

const rangesOf = (fetches, file) => fetches.filter((f) => f.file === file);

// The byte spans ({ from, to }) of recorded range requests.
const spans = (fetches) => fetches.map((f) => {
  const [from, to] = f.range.slice(6).split('-').map(Number);
  return { from, to };
});

uiTest(host, 'the media helpers: init-segment end, colours, codec choice, prefixes, causes of a failed feeding', async () => {
  const got = await app.js(`
    const box = (type, len, wide = false) => {
      const b = new Uint8Array(len);
      const v = new DataView(b.buffer);
      v.setUint32(0, wide ? 1 : len);
      for (let i = 0; i < 4; i++) b[4 + i] = type.charCodeAt(i);
      if (wide) { v.setUint32(8, Math.floor(len / 2 ** 32)); v.setUint32(12, len % 2 ** 32); }
      return b;
    };
    const cat = (...parts) => { const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0)); let at = 0; for (const p of parts) { out.set(p, at); at += p.length; } return out; };
    const file = cat(box('ftyp', 24), box('moov', 100), box('moof', 16), box('mdat', 8));
    const wide = cat(box('ftyp', 24), box('moov', 40, true), box('styp', 16));
    const stub = MediaSource.isTypeSupported;
    MediaSource.isTypeSupported = (t) => t === 'video/mp4; codecs="avc1.42E01E"' || t === 'video/mp4; codecs="mp4a.40.2"';
    let codecs;
    try {
      codecs = [
        { videoCodecs: 'avc1.640028,avc1.42E01E', audioCodecs: 'mp4a.40.2' },
        { videoCodecs: 'avc1.640028,avc1.42E01E,mp4a.40.2', audioCodecs: '' },
        { videoCodecs: 'hvc1.1.6.L93.B0,hev1.1.6.L93.B0', audioCodecs: 'mp4a.40.2' },
        { videoCodecs: 'avc1.42E01E', audioCodecs: 'opus' },
        { videoCodecs: 'mp4a.40.2', audioCodecs: '' },
        { videoCodecs: ' , ', audioCodecs: '' },
      ].map((i) => [mseSupported(i), pickCodecs(i)]);
    } finally {
      MediaSource.isTypeSupported = stub;
    }
    return {
      init: [file, file.subarray(0, 60), file.subarray(0, 124), file.subarray(0, 130), file.subarray(0, 132),
        wide, wide.subarray(0, 36), cat(box('ftyp', 24), box('sidx', 30)), cat(box('ftyp', 24), box('moov', 40), box('mdat', 9)),
        cat(box('ftyp', 24), new Uint8Array(8))].map((b) => findInitEnd(b)),
      // One walk over the growing first bytes of a file, from the boundary it reached.
      grown: [file, wide].map((b) => {
        const walk = { at: 0 };
        return Array.from({ length: b.length + 1 }, (_, n) => findInitEnd(b.subarray(0, n), walk) === findInitEnd(b.subarray(0, n)));
      }).flat().filter((same) => !same).length,
      colours: [0, 16777215, 16711680, 0x1ff0000, 0x1ffffff, 2 ** 40 + 0x00ff00, 255].map(danmakuColor),
      codecs,
      prefix: [withPrefix('预混流失败：', '预混流失败：ffmpeg 退出码 1'), withPrefix('预混流失败：', 'unknown path')],
      causes: [new Error('append 失败'), new DOMException('The quota has been exceeded.', 'QuotaExceededError'),
        new DOMException('The object is in an invalid state.', 'InvalidStateError'), new TypeError('Load failed'),
        new DOMException('Whatever went wrong.', 'UnknownError'), 'a text'].map(feedErrorText),
    };`);
  assert.deepEqual(got.init, [124, -1, -1, -1, 124, 64, -1, 24, -1, -1]);
  assert.equal(got.grown, 0, 'the prefixes a walk over growing bytes ends otherwise than a fresh one');
  assert.deepEqual(got.colours, [null, null, '#ff0000', '#ff0000', null, '#00ff00', '#0000ff']);
  assert.deepEqual(got.codecs, [
    [true, { video: 'avc1.42E01E', muxedAudio: '', audio: 'mp4a.40.2' }],
    [true, { video: 'avc1.42E01E', muxedAudio: 'mp4a.40.2', audio: '' }],
    [false, { video: '', muxedAudio: '', audio: 'mp4a.40.2' }],
    [false, { video: 'avc1.42E01E', muxedAudio: '', audio: '' }],
    [false, { video: '', muxedAudio: 'mp4a.40.2', audio: '' }],
    [false, { video: '', muxedAudio: '', audio: '' }],
  ]);
  assert.deepEqual(got.prefix, ['预混流失败：ffmpeg 退出码 1', '预混流失败：unknown path']);
  // The error view's causes: the page's own as they are (a TypeError too: a failed read is
  // told apart where it is made), none of the engine's English.
  assert.deepEqual(got.causes, ['Error: append 失败', '媒体缓冲区已满', '媒体源已不可用', 'TypeError: Load failed', '媒体数据无法解码', '媒体数据无法解码']);
});

uiTest(host, 'a DASH entry plays from ranges of at most 8 MiB that tile its files, its init segment appended apart', async () => {
  const big = makeStreams({ seconds: 24, size: '854x480', lossless: true });
  const videoLen = fs.statSync(big.video).size;
  assert.ok(videoLen > 2 * MiB8, 'the video spans three ranges');
  const [dir] = await library([{ title: '大文件', part: '第一集', durationMs: 24000, media: big, bvid: 'BV1xx411c7mD' }]);
  await play([dir]);
  await app.waitFor(playing(0, 1), 'the video playing past 1 s');
  assert.equal(await app.text('#pl-title'), '大文件 · 第一集');
  assert.equal(await app.text('#pl-strategy'), '应用内直读（h264，双流）');
  await app.click('#pl-origin');
  await app.js(`while ((await lorvex.__test.calls()).openedUrls.length === 0) await new Promise((r) => setTimeout(r, 50));`);
  assert.deepEqual((await app.calls()).openedUrls, ['https://www.bilibili.com/video/BV1xx411c7mD']);
  await app.waitFor(`__spy.fetches.filter((f) => f.status === 416).length === 2`, 'both feeds at their end');
  const { fetches, appends } = await app.js('return __spy;');
  const video = rangesOf(fetches, path.join(dir, '80', 'video.m4s'));
  // Every request asks for at most 8 MiB, and what was served tiles the file in order,
  // the first range small (the init segment and the index), the last one past the end.
  assert.ok(spans(video).every((r) => r.to - r.from + 1 <= MiB8), JSON.stringify(video.map((f) => f.range)));
  assert.equal(video[0].range, 'bytes=0-262143');
  const served = video.slice(0, -1).map((f) => f.served.match(/^bytes (\d+)-(\d+)\/(\d+)$/).slice(1).map(Number));
  served.forEach(([from, , length], i) => {
    assert.equal(from, i === 0 ? 0 : served[i - 1][1] + 1, JSON.stringify(served));
    assert.equal(length, videoLen);
  });
  assert.equal(served.at(-1)[1], videoLen - 1);
  assert.ok(served.length >= 4, 'more than one range past the first');
  assert.match(video.at(-1).range, new RegExp(`^bytes=${videoLen}-`));
  assert.equal(video.at(-1).status, 416);
  assert.ok(video.slice(0, -1).every((f) => f.status === 206 && f.kind === 'feed'));
  const audio = rangesOf(fetches, path.join(dir, '80', 'audio.m4s'));
  assert.deepEqual([...new Set(audio.map((f) => f.status))], [206, 416]);
  assert.equal(audio.at(-1).status, 416);
  // The buffers: one codec each; the first append of each is its file's init segment.
  const byType = (prefix) => appends.filter((a) => a.type.startsWith(prefix));
  assert.match(byType('video/')[0].type, /^video\/mp4; codecs="avc1\.[0-9A-F]+"$/);
  assert.equal(byType('audio/')[0].type, 'audio/mp4; codecs="mp4a.40.2"');
  assert.equal(byType('video/')[0].bytes, initSize(big.video));
  assert.equal(byType('audio/')[0].bytes, initSize(big.audio));
  assert.equal(byType('video/').reduce((n, a) => n + a.bytes, 0), videoLen);
});

uiTest(host, 'an HEVC entry plays: init and media appended, decoded through GStreamer', async () => {
  const hevc = makeStreams({ seconds: 3, codec: 'libx265' });
  const [dir] = await library([{ title: 'HEVC 条目', durationMs: 3000, media: hevc }]);
  await play([dir]);
  await app.waitFor(playing(0, 0.5), 'the HEVC video playing');
  assert.equal(await app.text('#pl-strategy'), '应用内直读（hevc，双流）');
  const appends = (await app.js('return __spy.appends;')).filter((a) => a.type.startsWith('video/'));
  assert.match(appends[0].type, /codecs="(hvc1|hev1)\./);
  assert.equal(appends[0].bytes, initSize(hevc.video));
  assert.equal(appends.length, 2, 'init segment, then the media data');
  assert.equal(await app.js(`return document.getElementById('pl-video').videoWidth;`), 320);
});

uiTest(host, 'a queue of three skips the entry that is not convertible, struck through in the panel', async () => {
  const dirs = await library([
    { title: '第一条', durationMs: 2000 },
    { title: '缺视频', streams: 'audio', durationMs: 2000 },
    { title: '第三条', durationMs: 2000 },
  ]);
  // The skip's toast may be gone by the time the third entry plays on a loaded machine.
  await recordToasts(app);
  await play(dirs);
  await app.waitFor(playing(0), 'the first entry');
  // A click reaches a starved page only some time after the driver has sent it.
  await app.click('#pl-queue-btn');
  await app.waitFor(`$('pl-queue-btn').textContent === '✕'`, 'the queue panel open');
  // The rate and the muting chosen now hold for the next entries.
  await app.js(`$('pl-rate').value = '1.5'; $('pl-rate').dispatchEvent(new Event('change'));`);
  await app.click('#pl-mute');
  await app.waitFor(`$('pl-mute').textContent === '🔇'`, 'muted');
  await app.waitFor(playing(2), 'the third entry after the first ended');
  assert.deepEqual(await app.js(`const v = document.getElementById('pl-video'); return [v.playbackRate, v.defaultPlaybackRate, v.muted];`),
    [1.5, 1.5, true]);
  await app.click('#pl-mute');
  await app.waitFor(`$('pl-mute').textContent === '🔊'`, 'unmuted');
  assert.ok((await recordedToasts(app)).includes('「缺视频」无可播放视频流，已跳过'));
  assert.deepEqual(await app.js('return player.playlist.statuses;'), ['done', 'skipped', 'playing']);
  assert.equal(await app.text('#pl-queue-pos'), '3/3');
  assert.equal(await app.text('#pl-pos'), '3/3');
  const rows = await app.js(`return Array.from(document.querySelectorAll('#pl-queue-list .q-row'), (r) => ({
    cls: r.className, text: r.textContent, deco: getComputedStyle(r.querySelector('.q-title')).textDecorationLine,
    opacity: getComputedStyle(r).opacity }));`);
  assert.deepEqual(rows.map((r) => r.text), ['1第一条', '2缺视频跳过', '3第三条']);
  assert.equal(rows[1].deco, 'line-through');
  assert.deepEqual(rows.map((r) => r.opacity), ['0.55', '0.4', '1']);
  assert.match(rows[2].cls, /current/);
  assert.equal(await app.js(`return [$('pl-prev').disabled, $('pl-next').disabled];`).then((b) => b.join()), 'false,true');
  await app.screenshot('player queue panel');
  // A click on a row plays that position.
  await app.click('#pl-queue-list .q-row:first-child');
  await app.waitFor(playing(0), 'the first entry again');
  await app.js(`$('pl-rate').value = '1'; $('pl-rate').dispatchEvent(new Event('change'));`);
  await app.click('#pl-close');
  assert.equal(await app.js('return $("player").hidden && player.playlist.items.length === 0 && !player.ready;'), true);
});

uiTest(host, 'a codec the engine refuses is skipped with its toast and the queue goes on', async () => {
  const av1 = makeStreams({ seconds: 2, codec: 'libsvtav1' });
  const dirs = await library([{ title: 'AV1 条目', media: av1, durationMs: 2000 }, { title: 'H264 条目', durationMs: 2000 }]);
  await play(dirs);
  await app.waitToast('「AV1 条目」WebView 不支持 av1，已跳过');
  await app.waitFor(playing(1), 'the next entry');
  assert.deepEqual(await app.js('return player.playlist.statuses;'), ['skipped', 'playing']);
});

uiTest(host, 'a video-only and a legacy entry play to their end and the queue moves on', async () => {
  const dirs = await library([
    // Metadata a little longer than the stream: only the end of the stream ends it.
    { title: '只有画面', streams: 'video', durationMs: 4000 },
    { title: '老视频', streams: 'legacy', durationMs: 2000 },
    { title: '最后一条', durationMs: 2000 },
  ]);
  await play(dirs);
  await app.waitFor(playing(0), 'the video-only entry');
  assert.equal(await app.text('#pl-strategy'), '应用内播放（h264）');
  assert.deepEqual((await app.js('return __spy.appends;')).map((a) => a.type).filter((t, i, all) => all.indexOf(t) === i).length, 1,
    'one buffer only');
  await app.waitToast('老格式分段，预混流中…（IO 级速度）');
  await app.waitFor(reached(1), 'the legacy entry from its premuxed copy');
  assert.equal(await app.js('return __spy.strategies[1];'), '应用内播放（h264）');
  const legacyType = await app.js(`return __spy.appends.filter((a) => a.idx === 1).at(-1).type;`);
  assert.match(legacyType, /^video\/mp4; codecs="avc1\.[0-9A-F]+,mp4a\.40\.2"$/, 'the copy\'s buffer takes its audio too');
  await app.waitFor(playing(2), 'the last entry');
  assert.deepEqual(await app.js('return player.playlist.statuses;'), ['done', 'done', 'playing']);
  // On the last entry the end pauses the video.
  await app.waitFor(`document.getElementById('pl-video').paused && document.getElementById('pl-video').currentTime > 1.5`, 'the end');
  assert.equal(await app.visible('#pl-msg'), false);
});

// A video file whose index is damaged: its boxes stand, their contents are noise.
function corruptStream() {
  const bad = path.join(records, 'bad', 'video.m4s');
  if (fs.existsSync(bad)) return bad;
  fs.mkdirSync(path.dirname(bad), { recursive: true });
  const good = fs.readFileSync(makeMasters().video);
  const damaged = Buffer.from(good);
  for (let i = initSize(makeMasters().video) - 200; i < damaged.length; i += 7) damaged[i] ^= 0x5a;
  fs.writeFileSync(bad, damaged);
  return bad;
}

uiTest(host, 'a corrupt stream shows the error view, which offers the external player', async () => {
  const [dir] = await library([{ title: '坏流', media: { video: corruptStream() }, durationMs: 2000 }]);
  fs.rmSync(mpvRecord, { force: true });
  await play([dir]);
  await app.waitFor(`!document.getElementById('pl-msg').hidden`, 'the error view');
  const msg = await app.js(`return Array.from(document.querySelectorAll('#pl-msg > *'), (n) => n.textContent);`);
  assert.match(msg[0], /^(解码失败：|播放出错)/);
  assert.match(msg[1], /^编码 .+ 可能不被 WebView 支持，或媒体文件异常。$/);
  assert.equal(msg[2], '改用外部播放器');
  assert.equal(await app.visible('#pl-video'), false);
  await app.screenshot('player error view');
  await app.click('#pl-msg button');
  await app.waitToast('已用外部播放器：mpv 双流直读');
  assert.equal(await app.js('return $("player").hidden;'), true);
  const args = (await writtenText(mpvRecord)).trim().split('\n');
  assert.deepEqual(args, [`--audio-file=${path.join(dir, '80', 'audio.m4s')}`, path.join(dir, '80', 'video.m4s')]);
});

uiTest(host, 'a failed feeding names its cause in the error view: the engine\'s in Chinese, the page\'s own as it is', async () => {
  // [what, the engine's failure, the first line of the error view, its second: the codec
  // is named only where the engine refused the media]
  const codec = /^编码 .+ 可能不被 WebView 支持，或媒体文件异常。$/;
  const damaged = /^媒体文件可能不完整或已损坏。$/;
  const cases = [
    ['a read the engine fails', 'fetch', '解码失败：读取媒体失败', damaged],
    ['an append of a source the engine has closed', 'InvalidStateError', '解码失败：媒体源已不可用', damaged],
    ['an append the engine refuses for its format', 'NotSupportedError', '解码失败：媒体格式不受支持', codec],
    ['an error the engine names in no way known', 'UnknownError', '解码失败：媒体数据无法解码', damaged],
  ];
  const errorView = () => app.js(`return Array.from(document.querySelectorAll('#pl-msg > *'), (n) => n.textContent);`);
  for (const [what, fails, first, second] of cases) {
    const [dir] = await library([{ title: '失败 ' + what, durationMs: 2000 }]);
    await app.js('__spy.engineFails = args[0];', fails);
    await play([dir]);
    await app.waitFor(`!document.getElementById('pl-msg').hidden`, `${what}: the error view`);
    const msg = await errorView();
    assert.equal(msg[0], first, what);
    assert.match(msg[1], second, what);
  }
  // The video file removed while it plays, and a seek past what was read: the scheme
  // refuses the next range, an error of the page's own.
  const cbr = makeStreams({ seconds: 110, bitrate: '800k' });
  const [dir] = await library([{ title: '被删的视频', durationMs: 110000, media: cbr }]);
  await play([dir]);
  await app.waitFor(playing(0, 0.5), 'playing');
  fs.rmSync(path.join(dir, '80', 'video.m4s'));
  await app.js(`document.getElementById('pl-video').currentTime = 100;`);
  await app.waitFor(`!document.getElementById('pl-msg').hidden`, 'the error view of a file gone');
  assert.match((await errorView())[0], /^解码失败：Error: 读取媒体失败（40[34]）$/);
  // A fault of the page's own code (a helper of the feed given nothing): a TypeError, as
  // the engine's failed read is one, shown as it is.
  const [faulty] = await library([{ title: '页面出错', durationMs: 2000 }]);
  await app.js('window.__realInitEnd = findInitEnd; window.findInitEnd = () => window.__realInitEnd(undefined);');
  try {
    await play([faulty]);
    await app.waitFor(`!document.getElementById('pl-msg').hidden`, 'the error view of a fault of the page');
  } finally {
    await app.js('window.findInitEnd = window.__realInitEnd;');
  }
  const shown = (await errorView())[0];
  assert.match(shown, /^解码失败：TypeError: \S/, shown);
});

uiTest(host, 'a failed premux shows its text once and the queue ends closed', async () => {
  const cache = makeCache([{ title: '坏老视频', streams: 'legacy', durationMs: 2000 }]);
  for (const f of fs.readdirSync(path.join(cache.dirs[0], 'lua.flv.bili2api.80'))) {
    fs.writeFileSync(path.join(cache.dirs[0], 'lua.flv.bili2api.80', f), 'not a video');
  }
  await app.js('closePlayer(); __spy.reset();');
  await openFolders(app, [cache.root]);
  await play(cache.dirs);
  const shown = await app.waitToast('「坏老视频」预混流失败：');
  assert.equal(shown.split('预混流失败：').length, 2, shown);
  await app.waitFor('$("player").hidden', 'the player closed');
});

uiTest(host, 'a stale answer of an earlier start does not replace the entry playing now', async () => {
  const dirs = await library([{ title: '慢的老视频', streams: 'legacy', durationMs: 2000 }, { title: '后点的', durationMs: 2000 }]);
  await play([dirs[0]]);
  await app.waitToast('老格式分段，预混流中…');
  await play([dirs[1]]);
  await app.waitFor(playing(0), 'the entry chosen last');
  await app.waitFor(`__spy.replies.remux_for_play === 1`, 'the earlier premux answered');
  await app.js('await new Promise((r) => setTimeout(r, 0));');
  assert.equal(await app.text('#pl-title'), '后点的');
  assert.equal(await app.js('return player.entry.title;'), '后点的');
  assert.equal(await app.text('#pl-strategy'), '应用内直读（h264，双流）');
});

// The player's top row, position and buttons, as the page shows them.
const topRow = () => app.js(`return { title: $('pl-title').textContent, strategy: $('pl-strategy').textContent,
  pos: $('pl-pos').textContent, danmaku: !$('pl-danmaku-list').disabled, origin: !$('pl-origin').hidden,
  prev: !$('pl-prev').disabled, next: !$('pl-next').disabled, ready: player.ready };`);

uiTest(host, 'while a position is prepared the player speaks of its entry, and then plays it', async () => {
  const dirs = await library([
    { title: '新格式', durationMs: 30000, media: makeStreams({ seconds: 30 }), bvid: 'BV1xx411c7mD' },
    { title: '老格式', part: '上集', streams: 'legacy', durationMs: 2000, danmaku: 1,
      danmakuXml: danmakuXml([{ timeMs: 100, text: '老的弹幕' }]) },
  ]);
  await play(dirs);
  await app.waitFor(playing(0), 'the DASH entry');
  assert.deepEqual(await topRow(), { title: '新格式', strategy: '应用内直读（h264，双流）', pos: '1/2', danmaku: false,
    origin: true, prev: false, next: true, ready: true });
  hold('ffmpeg', true);
  try {
    await app.click('#pl-next');
    await app.waitFor(`$('pl-strategy').textContent === '正在准备播放（老格式分段，预混流中…）'`, 'the premux under way');
    assert.deepEqual(await topRow(), { title: '老格式 · 上集', strategy: '正在准备播放（老格式分段，预混流中…）', pos: '2/2', danmaku: true,
      origin: false, prev: true, next: false, ready: false });
    // The first entry's media is gone, not playing on behind the new title.
    await app.waitFor(`document.getElementById('pl-video').networkState === HTMLMediaElement.NETWORK_EMPTY`, 'the old media torn down');
    assert.equal(await app.js(`return $('pl-queue-pos').textContent;`), '2/2');
    // The danmaku browser opens on the entry being prepared.
    await app.click('#pl-danmaku-list');
    await app.waitFor(`document.querySelector('#dm-list .dm-text') && document.querySelector('#dm-list .dm-text').textContent === '老的弹幕'`,
      'the legacy entry\'s comments');
    assert.equal(await app.text('#dm-title'), '老格式');
    await app.click('#dm-close');
  } finally {
    hold('ffmpeg', false);
  }
  await app.waitFor(playing(1), 'the legacy entry from its copy');
  assert.deepEqual(await topRow(), { title: '老格式 · 上集', strategy: '应用内播放（h264）', pos: '2/2', danmaku: true,
    origin: false, prev: true, next: false, ready: true });
});

uiTest(host, 'the external player during a preparation plays the entry being prepared, on a fresh page too', async () => {
  const mpvArgs = (dir) => [`--audio-file=${path.join(dir, '80', 'audio.m4s')}`, path.join(dir, '80', 'video.m4s')];
  // mpv is started detached: its record may follow the toast.
  const readMpv = async () => (await writtenText(mpvRecord)).trim().split('\n');
  hold('ffprobe', true);
  let dirs;
  try {
    // A fresh page: no entry has played yet.
    app = await host.restart();
    dirs = await library([{ title: '甲', durationMs: 30000, media: makeStreams({ seconds: 30 }) }, { title: '乙', durationMs: 2000 }]);
    fs.rmSync(mpvRecord, { force: true });
    await play(dirs);
    await app.waitFor(`$('pl-title').textContent === '甲'`, 'the first entry\'s title');
    assert.equal(await app.text('#pl-strategy'), '正在准备播放…');
    await app.click('#pl-external');
    await app.waitToast('已用外部播放器：mpv 双流直读');
    assert.deepEqual(await readMpv(), mpvArgs(dirs[0]));
    assert.equal(await app.js('return $("player").hidden;'), true);
  } finally {
    hold('ffprobe', false);
  }
  // The answer of the preparation left behind is dropped.
  await app.waitFor(`__spy.replies.play_direct === 1`, 'the probe answered');
  await app.js('await new Promise((r) => setTimeout(r, 0));');
  assert.equal(await app.js('return $("player").hidden && !player.ready;'), true);

  // The next position of a queue that plays.
  fs.rmSync(mpvRecord, { force: true });
  await play(dirs);
  await app.waitFor(playing(0), 'the first entry');
  hold('ffprobe', true);
  try {
    await app.click('#pl-next');
    await app.waitFor(`$('pl-title').textContent === '乙' && $('pl-pos').textContent === '2/2'`, 'the second entry\'s title');
    await app.click('#pl-external');
    await app.waitToast('已用外部播放器：mpv 双流直读');
    assert.deepEqual(await readMpv(), mpvArgs(dirs[1]));
  } finally {
    hold('ffprobe', false);
  }
  await app.waitFor(`__spy.replies.play_direct === 3`, 'the probe answered');
  await app.js('await new Promise((r) => setTimeout(r, 0));');
  assert.equal(await app.js('return $("player").hidden && !player.ready;'), true);
});

uiTest(host, 'media is torn down outside the element\'s callbacks, settled and in one order, before the next source', async () => {
  const dirs = await library([
    { title: '到头', durationMs: 2000 },
    { title: '中途切走', durationMs: 30000, media: makeStreams({ seconds: 30 }) },
    { title: '末条', durationMs: 2000 },
  ]);
  // Every step of the player on the element, with where it was made from.
  await app.js(`
    const log = window.__media = [];
    const v = document.getElementById('pl-video');
    const buffers = [];
    const addSb = MediaSource.prototype.addSourceBuffer;
    window.__restore = [];
    MediaSource.prototype.addSourceBuffer = function (type) { const sb = addSb.call(this, type); buffers.push(sb); return sb; };
    window.__restore.push(() => { MediaSource.prototype.addSourceBuffer = addSb; });
    const at = (op, more = {}) => {
      const stack = new Error().stack || '';
      log.push({ op, event: window.event ? window.event.type : null, callback: /(onVideoEnded|pollEnd)@/.test(stack),
        updating: buffers.some((sb) => sb.updating), paused: v.paused, ...more });
    };
    for (const name of ['pause', 'load']) {
      const real = v[name];
      v[name] = function () { at(name); return real.call(this); };
      window.__restore.push(() => { delete v[name]; });
    }
    const removeAttribute = v.removeAttribute;
    v.removeAttribute = function (name) { if (name === 'src') at('removeSrc'); return removeAttribute.call(this, name); };
    window.__restore.push(() => { delete v.removeAttribute; });
    const src = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
    Object.defineProperty(v, 'src', { configurable: true, get() { return src.get.call(this); },
      set(url) { at('src', { url }); src.set.call(this, url); } });
    window.__restore.push(() => { delete v.src; });
    const { createObjectURL, revokeObjectURL } = URL;
    URL.createObjectURL = (o) => { const url = createObjectURL(o); at('create', { url }); return url; };
    URL.revokeObjectURL = (url) => { at('revoke', { url }); return revokeObjectURL(url); };
    window.__restore.push(() => { URL.createObjectURL = createObjectURL; URL.revokeObjectURL = revokeObjectURL; });
    const emptied = () => at('emptied');
    v.addEventListener('emptied', emptied);
    window.__restore.push(() => v.removeEventListener('emptied', emptied));`);
  try {
    await play(dirs);
    await app.waitFor(playing(1, 0.5), 'the second entry after the first ended');
    await app.click('#pl-next');
    await app.waitFor(playing(2, 0.5), 'the last entry');
    await app.js('closePlayer();');
    await app.waitFor(`__media.filter((m) => m.op === 'emptied').length >= 3 && __media.filter((m) => m.op === 'revoke').length === 3`,
      'the last teardown');
  } finally {
    await app.js('for (const undo of window.__restore) undo();');
  }
  const log = await app.js('return __media;');
  const steps = log.filter((m) => m.op !== 'pause');
  // Sources made: one per entry; each one after the one before is gone.
  const made = steps.filter((m) => m.op === 'src').map((m) => m.url);
  assert.equal(made.length, 3);
  const teardowns = [];
  for (const [i, url] of made.entries()) {
    const from = steps.findIndex((m) => m.op === 'src' && m.url === url);
    const next = i + 1 < made.length ? steps.findIndex((m) => m.op === 'src' && m.url === made[i + 1]) : steps.length;
    teardowns.push(steps.slice(from + 1, next).map((m) => (m.op === 'revoke' || m.op === 'create' ? `${m.op} ${m.url === url ? 'old' : m.url === made[i + 1] ? 'new' : m.url}` : m.op)));
  }
  assert.deepEqual(teardowns, [
    ['removeSrc', 'load', 'emptied', 'revoke old', 'create new'],
    ['removeSrc', 'load', 'emptied', 'revoke old', 'create new'],
    ['removeSrc', 'load', 'emptied', 'revoke old'],
  ]);
  for (const m of log.filter((x) => x.op === 'removeSrc' || x.op === 'load')) {
    assert.deepEqual([m.event, m.callback, m.updating, m.paused], [null, false, false, true], JSON.stringify(m));
  }
  assert.equal(await app.js('return document.querySelectorAll("video").length;'), 1);
});

// What the stage shows: whether the element's picture is visible, the time text and the
// seek bar.
const stageNow = () => app.js(`const v = document.getElementById('pl-video');
  const cs = getComputedStyle(v);
  return { picture: !v.closest('[hidden]') && cs.display !== 'none' && cs.visibility !== 'hidden',
    time: $('pl-time').textContent, seek: $('pl-seek').value };`);

uiTest(host, 'from the moment a position starts the stage shows nothing of the entry before, which is silent at once', async () => {
  const long = makeStreams({ seconds: 30 });
  for (const how of ['⏭', 'a click in the queue']) {
    // A fresh legacy entry each time: its premux is not made yet.
    const dirs = await library([
      { title: '切走的', durationMs: 30000, media: long },
      { title: '慢的老视频', streams: 'legacy', durationMs: 2000 },
    ]);
    await play(dirs);
    await app.waitFor(playing(0, 3), 'the first entry past 3 s');
    assert.equal((await stageNow()).picture, true);
    hold('ffmpeg', true);
    try {
      // What the old entry does in the very task of the press.
      const pressed = await app.js(`
        if (args[0] === '⏭') $('pl-next').click();
        else { setQueueOpen(true); document.querySelectorAll('#pl-queue-list .q-row')[1].click(); }
        const v = document.getElementById('pl-video');
        const cs = getComputedStyle(v);
        return { heard: !v.paused && !v.muted && v.volume > 0, picture: cs.visibility !== 'hidden' && cs.display !== 'none',
          time: $('pl-time').textContent, seek: $('pl-seek').value };`, how);
      assert.deepEqual(pressed, { heard: false, picture: false, time: '0:00 / 0:00', seek: '0' }, how);
      // While the premux is held, and once the old media is gone.
      await app.waitFor(`$('pl-strategy').textContent.includes('预混流') && document.getElementById('pl-video').networkState === HTMLMediaElement.NETWORK_EMPTY`,
        'the old media torn down during the premux');
      await app.js('await new Promise((r) => setTimeout(r, 500));');
      assert.deepEqual(await stageNow(), { picture: false, time: '0:00 / 0:00', seek: '0' }, how);
    } finally {
      hold('ffmpeg', false);
    }
    await app.waitFor(playing(1, 0.5), 'the legacy entry');
    const stage = await stageNow();
    assert.equal(stage.picture, true);
    assert.match(stage.time, /^0:0[0-2] \/ 0:02$/);
    await app.js('closePlayer();');
  }
});

uiTest(host, 'the error view of the next entry shows its own time, not that of the entry before', async () => {
  const dirs = await library([
    { title: '切走的', durationMs: 30000, media: makeStreams({ seconds: 30 }) },
    { title: '坏流', media: { video: corruptStream() }, durationMs: 2000 },
  ]);
  await play(dirs);
  await app.waitFor(playing(0, 3), 'the first entry past 3 s');
  await app.click('#pl-next');
  await app.waitFor(`!$('pl-msg').hidden && player.playlist.idx === 1`, 'the error view of the second entry');
  await app.js('await new Promise((r) => setTimeout(r, 500));');
  const stage = await stageNow();
  assert.match(stage.time, /^0:00 \/ 0:0[0-2]$/);
  assert.equal(stage.seek, '0');
  assert.equal(stage.picture, false);
});

uiTest(host, 'each wait of a teardown ends with its listener gone, also when the engine never answers', async () => {
  const long = makeStreams({ seconds: 30 });
  const dirs = await library([{ title: '不回应', durationMs: 30000, media: long }, { title: '下一条', durationMs: 30000, media: long }]);
  await play(dirs);
  await app.waitFor(playing(0, 1), 'the first entry');
  // From now on no listener added to the element hears its events, as if the engine
  // sent none (a listener for one event only stays as long as that event does not
  // come): every wait of the teardown ends at its bound.
  await app.js(`
    const v = document.getElementById('pl-video');
    const spy = window.__deaf = { added: [], heard: [], late: false };
    const wrapped = new Map();
    v.addEventListener = function (type, fn, opts) {
      const w = function (e) {
        if (!spy.late) return;
        spy.heard.push(type);
        return typeof fn === 'function' ? fn.call(this, e) : fn.handleEvent(e);
      };
      if (!wrapped.has(fn)) wrapped.set(fn, new Map());
      wrapped.get(fn).set(type, w);
      spy.added.push(type);
      const capture = typeof opts === 'boolean' ? opts : !!(opts && opts.capture);
      return EventTarget.prototype.addEventListener.call(this, type, w, { capture });
    };
    v.removeEventListener = function (type, fn, opts) {
      const w = wrapped.has(fn) && wrapped.get(fn).get(type);
      return EventTarget.prototype.removeEventListener.call(this, type, w || fn, opts);
    };`);
  try {
    await app.click('#pl-next');
    await app.waitFor(playing(1, 0.5), 'the next entry after the teardown\'s bounds');
  } finally {
    await app.js(`const v = document.getElementById('pl-video'); delete v.addEventListener; delete v.removeEventListener;`);
  }
  // Closed, so that nothing of the page acts on the events sent now; a listener left
  // behind by the first teardown hears them.
  await app.js('closePlayer();');
  await app.waitFor(`document.getElementById('pl-video').networkState === HTMLMediaElement.NETWORK_EMPTY`, 'the player closed');
  const { added, heard } = await app.js(`const v = document.getElementById('pl-video');
    __deaf.late = true;
    for (const type of new Set(__deaf.added)) v.dispatchEvent(new Event(type));
    return __deaf;`);
  assert.ok(added.length > 0, 'the teardown waited on the element');
  assert.deepEqual(heard, [], `waited for ${added}`);
});

// Streams that decode to nothing: empty, cut after the init segment, an MP4 that is not
// fragmented.
function undecodable() {
  const dir = path.join(records, 'undecodable');
  if (fs.existsSync(path.join(dir, 'plain.m4s'))) return dir;
  fs.mkdirSync(dir, { recursive: true });
  const good = makeMasters().video;
  fs.writeFileSync(path.join(dir, 'empty.m4s'), '');
  fs.writeFileSync(path.join(dir, 'cut.m4s'), fs.readFileSync(good).subarray(0, initSize(good)));
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25:duration=2',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-f', 'mp4', path.join(dir, 'plain.m4s')]);
  return dir;
}

uiTest(host, 'a stream that shows no frame gets the error view, and the queue goes on past it', async () => {
  const bad = undecodable();
  const dirs = await library([
    { title: '空流', durationMs: 2000, media: { video: path.join(bad, 'empty.m4s') } },
    { title: '只有头', durationMs: 2000, media: { video: path.join(bad, 'cut.m4s') } },
    { title: '好的', durationMs: 30000, media: makeStreams({ seconds: 30 }) },
    { title: '普通 MP4', durationMs: 2000, media: { video: path.join(bad, 'plain.m4s') } },
  ]);
  await recordToasts(app);
  await play(dirs);
  await app.waitFor(playing(2), 'the good entry after the two bad ones');
  await app.click('#pl-next');
  await app.waitFor(`!$('pl-msg').hidden && player.playlist.idx === 3`, 'the error view of the last entry');
  const msg = await app.js(`return Array.from(document.querySelectorAll('#pl-msg > *'), (n) => n.textContent);`);
  assert.equal(msg[0], '媒体流无法播放：没有可解码的画面');
  // The engine took the codec: the view does not blame it.
  assert.equal(msg[1], '媒体文件可能不完整或已损坏。');
  assert.equal(msg[2], '改用外部播放器');
  assert.equal(await app.visible('#pl-video'), false);
  assert.deepEqual(await app.js('return player.playlist.statuses;'), ['skipped', 'skipped', 'done', 'skipped']);
  const toasts = await recordedToasts(app);
  for (const t of ['空流', '只有头']) assert.ok(toasts.includes(`「${t}」媒体流无法播放：没有可解码的画面，已跳过`), JSON.stringify(toasts));
  assert.equal(await app.js('return $("player").hidden;'), false);
});

// Plays position `i` past `t` s, or shows the error view.
const playsOrFails = (i, t) => `${playing(i, t)} || !$('pl-msg').hidden`;
const errorView = () => app.js(`return $('pl-msg').hidden ? '' : $('pl-msg').textContent;`);

uiTest(host, 'media that begin a little after 0 or hold a small gap start at once and play on over it', async () => {
  // As re-muxed and cut downloads hold them: a file's first fragment a few tenths of a
  // second or more after 0, or a gap of a few tenths inside. The engine waits before
  // such data on its own.
  const base = makeStreams({ seconds: 8 });
  const rows = [
    { name: '画面 0.2 秒、声音 0.3 秒后开始', media: shiftedStreams(base, { video: 0.2, audio: 0.3 }), past: 1 },
    { name: '画面 0.5 秒后开始', media: shiftedStreams(base, { video: 0.5 }), past: 1 },
    { name: '声音 1.5 秒后开始', media: shiftedStreams(base, { audio: 1.5 }), past: 2 },
    { name: '画面 3 秒处缺 0.3 秒', media: shiftedStreams(base, {}, { kind: 'video', at: 3, sec: 0.3 }), past: 4 },
    { name: '声音 3 秒处缺 0.5 秒', media: shiftedStreams(base, {}, { kind: 'audio', at: 3, sec: 0.5 }), past: 4 },
  ];
  const dirs = await library(rows.map((r) => ({ title: r.name, durationMs: 8000, media: r.media })));
  await eachRow(rows, (row) => row.name, async (row) => {
    await play([dirs[rows.indexOf(row)]]);
    await app.waitFor(playsOrFails(0, row.past), `playing past ${row.past} s`);
    assert.equal(await errorView(), '');
  });
});

uiTest(host, 'an empty audio file beside a whole video: the video plays alone, as without an audio file', async () => {
  const empty = path.join(records, 'empty-audio', 'audio.m4s');
  fs.mkdirSync(path.dirname(empty), { recursive: true });
  fs.writeFileSync(empty, '');
  const [dir] = await library([{ title: '空音频', durationMs: 2000, media: { audio: empty } }]);
  await play([dir]);
  await app.waitFor(playsOrFails(0, 0.5), 'the video playing');
  assert.equal(await errorView(), '');
  assert.equal(await app.text('#pl-strategy'), '应用内播放（h264）');
  const types = (await app.js('return __spy.appends;')).map((a) => a.type.split(';')[0]);
  assert.deepEqual([...new Set(types)], ['video/mp4'], 'one buffer only');
});

uiTest(host, 'a seek past what the files hold ends the position there and says why; a queue goes on, and a seek back plays again', async () => {
  // A download stopped half way: the video file holds the first half of its minute, cut
  // inside a fragment, with a segment index that lists all of it, and without an index;
  // and whole files whose audio lasts 30 s longer than their video.
  const shape = { size: '160x90', fps: 10, gop: 2, bitrate: '200k' };
  const long = indexedStreams(makeStreams({ seconds: 60, ...shape }));
  const short = makeStreams({ seconds: 30, ...shape });
  const rows = [
    { name: '下载一半（有索引）', media: { video: cutFile(long.sidx.video, 0.5), audio: long.sidx.audio }, completed: false, why: '只下载了前 0:' },
    { name: '下载一半（无索引）', media: { video: cutFile(long.bare.video, 0.5), audio: long.bare.audio }, completed: false, why: '只下载了前 0:' },
    { name: '声音长 30 秒', media: { video: short.video, audio: long.mfra.audio }, completed: true, why: '媒体文件只到 0:' },
  ];
  const dirs = await library([...rows.map((r) => ({ title: r.name, durationMs: 60000, media: r.media, completed: r.completed })),
    { title: '下一条', durationMs: 2000 }]);
  const v = `document.getElementById('pl-video')`;
  // The end of what the video buffer holds.
  const videoEnd = `((rangesOf(player.media && player.media.buffers[0]) || []).at(-1) || [0, 0])[1]`;
  await eachRow([...rows, { name: '队列中的下载一半', queue: true }], (row) => row.name, async (row) => {
    if (row.queue) {
      // In a queue the next position starts.
      await play([dirs[0], dirs[3]]);
      await app.waitFor(playing(0, 1), 'the half download in a queue');
      await app.js(`${v}.currentTime = 48;`);
      await app.waitFor(playing(1, 0.3), 'the next position');
      assert.deepEqual(await app.js('return player.playlist.statuses;'), ['done', 'playing']);
      return;
    }
    await play([dirs[rows.indexOf(row)]]);
    await app.waitFor(playing(0, 1), 'playing');
    await app.js(`${v}.currentTime = 48;`);
    const why = await app.waitToast(`「${row.name}」${row.why}`);
    await app.waitFor(`${v}.paused && !${v}.seeking`, 'stopped where the files end');
    const { t, end, shown } = await app.js(`return { t: ${v}.currentTime, end: ${videoEnd}, shown: $('pl-msg').textContent };`);
    assert.ok(end > 25 && end < 35 && t <= end && t > end - 1, `stopped at ${t} s, the video holds ${end} s ${shown}`);
    assert.match(why, new RegExp(`${row.why}${Math.floor(end % 60).toString().padStart(2, '0')}$`));
    await app.js(`${v}.currentTime = 5;`);
    await app.waitFor(`!${v}.paused && !${v}.seeking && ${v}.currentTime > 5.5`, 'playing again from 5 s');
    assert.equal(await errorView(), '');
  });
});

uiTest(host, 'a 200 answer is the whole file: appended once, and that feed stops', async () => {
  const [dir] = await library([{ title: '整段', durationMs: 2000 }]);
  await app.js('__spy.noRange = true;');
  await play([dir]);
  await app.waitFor(playing(0, 0.5), 'playing from whole files');
  const { fetches, appends } = await app.js('return __spy;');
  assert.deepEqual(fetches.map((f) => f.status), [200, 200]);
  assert.equal(appends.filter((a) => a.type.startsWith('video/')).length, 2, 'init, then the rest');
  await app.waitFor(`document.getElementById('pl-video').paused`, 'the end of the one item');
  assert.equal((await app.js('return __spy.fetches.length;')), 2);
});

// The large lossless video of the DASH test copied into plain MP4 files, not fragmented:
// [what, file], its movie box at the end and first.
function plainMp4s() {
  const dir = path.join(records, 'plain');
  const files = [['the movie box at the end', path.join(dir, 'end.m4s'), []],
    ['the movie box first', path.join(dir, 'first.m4s'), ['-movflags', '+faststart']]];
  if (!fs.existsSync(dir)) {
    fs.mkdirSync(dir);
    const big = makeStreams({ seconds: 24, size: '854x480', lossless: true });
    for (const [, file, flags] of files) {
      execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', big.video, '-c', 'copy', ...flags, '-f', 'mp4', file]);
    }
  }
  return files;
}

uiTest(host, 'a plain MP4, gathered for its one append from many pieces, has each byte copied a few times, not again with every piece', async () => {
  for (const [what, file] of plainMp4s()) {
    const length = fs.statSync(file).size;
    assert.ok(length > 32 * 512 * 1024, `${what}: a file of many pieces`);
    const [dir] = await library([{ title: '普通 MP4', streams: 'video', durationMs: 24000, media: { video: file } }]);
    // The bytes the page copies into byte arrays while it gathers the file.
    await app.js(`const set = Uint8Array.prototype.set;
      window.__copied = 0;
      Uint8Array.prototype.set = function (from, at) { window.__copied += from.length; return set.call(this, from, at); };`);
    let copied;
    try {
      await play([dir]);
      await app.waitFor(`__spy.appends.some((a) => a.bytes === ${length})`, `${what}: the whole file appended`);
    } finally {
      copied = await app.js('delete Uint8Array.prototype.set; return window.__copied;');
    }
    assert.deepEqual((await app.js('return __spy.appends;')).map((a) => a.bytes), [length], `${what}: one append`);
    // Once from the stream's chunks into pieces, once into the whole, and less than twice
    // more as the whole grows; copied again with every piece, 14 times for this file.
    assert.ok(copied <= 5 * length, `${what}: ${copied} bytes copied for ${length}`);
  }
});

uiTest(host, 'fetching pauses a minute ahead of the play head, a range brings little more, and a full buffer sheds what lies 15 s behind', async () => {
  // 100 KB/s: one 8 MiB range would hold about 84 s.
  const cbr = makeStreams({ seconds: 110, bitrate: '800k' });
  const videoLen = fs.statSync(cbr.video).size;
  const frags = fragmentsOf(cbr.video);
  // The media time at which the byte `off` of the video lies.
  const timeAt = (off) => (frags.filter((f) => f.off <= off).at(-1) || frags[0]).t;
  const [dir] = await library([{ title: '长视频', durationMs: 110000, media: cbr }]);
  const videoFile = path.join(dir, '80', 'video.m4s');
  await play([dir]);
  await app.waitFor(playing(0, 1), 'playing');
  await app.waitFor(`document.getElementById('pl-video').buffered.end(0) > 55`, 'a minute buffered');
  await app.waitFor(`document.getElementById('pl-video').currentTime > 4`, 'playing on for a while');
  // No range while more than a minute lies ahead of the play head, and none brings media
  // much more than a minute past it (the lead, ten seconds more, a fragment).
  const feed = (fetches) => rangesOf(fetches, videoFile).filter((f) => f.kind === 'feed' && f.status === 206);
  const early = feed(await app.js('return __spy.fetches;'));
  for (const f of early.slice(1)) {
    assert.ok(f.leads[0] <= 60.5, `a range with ${f.leads[0]} s ahead: ${JSON.stringify(early)}`);
    const end = Number(f.served.match(/-(\d+)\//)[1]);
    assert.ok(timeAt(end) <= f.head + 60 + 10 + 5, `a range to ${timeAt(end)} s at ${f.head} s: ${JSON.stringify(early)}`);
  }
  assert.ok(Math.max(...early.map((f) => Number(f.served.match(/-(\d+)\//)[1]))) < videoLen - MiB8 / 4, 'the rest of the file waits');
  // The seek lowers the lead below a minute: the next range comes, and its append finds
  // the buffer full.
  await app.js(`__spy.quotaOnce = true; document.getElementById('pl-video').currentTime = 30;`);
  await app.waitFor(`__spy.appends.length > __spy.appends.findIndex((a) => a.refused) + 1 && __spy.appends.some((a) => a.refused)`,
    'the append after the shedding');
  await app.waitFor(`document.getElementById('pl-video').currentTime > 31`, 'playing on after the shedding');
  const { appends, removes } = await app.js('return __spy;');
  const refused = appends.findIndex((a) => a.refused);
  assert.ok(refused > 0);
  assert.equal(appends[refused + 1].bytes, appends[refused].bytes, 'the same bytes appended again');
  assert.equal(removes.length, 1);
  assert.equal(removes[0].start, 0);
  assert.ok(Math.abs(removes[0].end - (appends[refused].t - 15)) < 0.01, JSON.stringify(removes[0]));
  const buffered = await app.js(`const b = document.getElementById('pl-video').buffered; return [b.start(0), b.end(b.length - 1)];`);
  assert.ok(buffered[0] > 10, `played data shed: ${buffered}`);
  assert.equal(await app.visible('#pl-msg'), false);
  // Near the end the last range is asked for: the file is done.
  await app.js(`document.getElementById('pl-video').currentTime = 100;`);
  await app.waitFor(`__spy.fetches.filter((f) => f.status === 416 && f.file === ${JSON.stringify(videoFile)}).length === 1`,
    'the video feed at its end');
  assert.match(rangesOf(await app.js('return __spy.fetches;'), videoFile).at(-1).range, new RegExp(`^bytes=${videoLen}-`));
});

uiTest(host, 'a far seek restarts the feed at the fragment of its time, and a seek back into shed data plays again', async () => {
  // 125 KB/s: one range holds about 67 s, more than the minute the feed keeps ahead; three
  // minutes of it, in fragments of a second. The files come with a segment index, with a
  // random-access table, with neither, and with neither and media data that holds what
  // looks like a fragment's header.
  const indexed = indexedStreams(makeStreams({ seconds: 180, bitrate: '1000k', size: '160x90', fps: 10 }));
  const streams = { ...indexed, fake: withFakeMoofs(indexed.bare) };
  for (const [how, media] of Object.entries(streams)) {
    const [dir] = await library([{ title: '长片 ' + how, durationMs: 180000, media }]);
    const videoFile = path.join(dir, '80', 'video.m4s');
    const videoLen = fs.statSync(videoFile).size;
    const frags = fragmentsOf(media.video);
    const fragAt = (t) => frags.filter((f) => f.t <= t).at(-1);
    await play([dir]);
    await app.waitFor(playing(0, 1), `${how}: playing`);
    await app.waitFor(`document.getElementById('pl-video').buffered.end(0) > 50`, `${how}: the first range buffered`);
    const seen = await app.js('return __spy.fetches.length;');
    const fed = Math.max(...spans(rangesOf((await app.js('return __spy.fetches;')).slice(0, seen), videoFile)).map((r) => r.to + 1));
    // The next append past 15 s finds the buffer full: the page sheds what lies behind.
    await app.js(`__spy.quotaOnce = true; document.getElementById('pl-video').currentTime = 160;`);
    await app.waitFor(`(() => { const v = document.getElementById('pl-video'); return !v.seeking && v.currentTime > 160.5; })()`,
      `${how}: playing on from 160 s`);
    const { fetches, removes } = await app.js('return __spy;');
    const after = rangesOf(fetches.slice(seen), videoFile);
    // Nothing of the media between what was fed and the fragment of 160 s is fetched: only
    // reads of the file's index, and the feed's ranges from a fragment near 160 s.
    const small = spans(after.filter((f) => f.kind === 'index'));
    const ranges = spans(after.filter((f) => f.kind === 'feed'));
    assert.ok(ranges.length > 0 && ranges.every((r) => r.from >= fragAt(157).off), `${how}: ${JSON.stringify(ranges)}`);
    assert.equal(ranges[0].from, fragAt(159.5).off, `${how}: the feed restarts at the fragment of 160 s`);
    if (how === 'sidx') assert.deepEqual(small, [], 'the segment index came with the first range');
    // The random-access table is found by a few short reads near the end, not a walk.
    if (how === 'mfra') {
      assert.ok(small.length > 0 && small.length < 10 && small.at(-1).to >= videoLen - 1, JSON.stringify(small));
      assert.ok(small.every((r) => r.to - r.from < 64 * 1024), JSON.stringify(small));
    }
    // Without an index the fragment is probed for with a few reads, far fewer than the
    // fragments between what was fed and 160 s, each of which a walk of their headers reads.
    if (how === 'bare' || how === 'fake') {
      const passed = frags.filter((f) => f.off >= fed && f.t <= 160).length;
      assert.ok(small.length < passed / 4, `${how}: ${small.length} reads for ${passed} fragments passed over: ${JSON.stringify(small.slice(0, 5))}`);
      assert.ok(small.reduce((n, r) => n + r.to - r.from + 1, 0) < (fragAt(160).off - fed) / 10, `${how}: headers, not media`);
    }
    assert.ok(removes.some((r) => r.start === 0 && r.end > 140), `${how}: played data shed: ${JSON.stringify(removes)}`);
    // Back into what was shed: the feed restarts there and it plays again.
    const seenBack = await app.js('return __spy.fetches.length;');
    await app.js(`document.getElementById('pl-video').currentTime = 10;`);
    await app.waitFor(`(() => { const v = document.getElementById('pl-video'); return !v.seeking && v.currentTime > 10.5 && v.currentTime < 60; })()`,
      `${how}: playing again from 10 s`);
    const back = spans(rangesOf((await app.js('return __spy.fetches;')).slice(seenBack), videoFile).filter((f) => f.kind === 'feed'));
    assert.equal(back[0].from, fragAt(9.5).off, `${how}: from the fragment of 10 s: ${JSON.stringify(back)}`);
    assert.equal(await app.visible('#pl-msg'), false);
    await app.js('closePlayer();');
  }
});

uiTest(host, 'keys: space, arrows and Escape, but not while typing or while a dialog is open', async () => {
  const long = makeStreams({ seconds: 30 });
  const [dir] = await library([{ title: '按键', durationMs: 30000, media: long, danmaku: 1,
    danmakuXml: danmakuXml([{ timeMs: 500, text: '一条' }]) }]);
  await play([dir]);
  await app.waitFor(playing(0, 0.5), 'playing');
  const keys = (...k) => app.driver.actions().sendKeys(...k).perform();
  await app.js('document.activeElement.blur();');
  await keys(' ');
  await app.waitFor(`document.getElementById('pl-video').paused`, 'paused by space');
  assert.equal(await app.text('#pl-play'), '▶');
  const t0 = (await videoState()).t;
  await keys(Key.ARROW_RIGHT);
  await app.waitFor(`Math.abs(document.getElementById('pl-video').currentTime - ${t0 + 5}) < 0.01`, '5 s on');
  await keys(Key.ARROW_LEFT, Key.ARROW_LEFT);
  await app.waitFor(`document.getElementById('pl-video').currentTime === 0`, 'not before 0');
  await keys(' ');
  await app.waitFor(`!document.getElementById('pl-video').paused`, 'playing by space');
  assert.equal(await app.text('#pl-play'), '⏸');

  // The danmaku browser above the player: typing in its search box is not for the player.
  await app.click('#pl-danmaku-list');
  await app.waitFor(`!document.getElementById('danmaku-modal').hidden`, 'the danmaku browser');
  await app.click('#dm-search');
  await keys('a b');
  assert.equal(await app.js(`return $('dm-search').value;`), 'a b');
  assert.equal((await videoState()).paused, false);
  await keys(Key.ESCAPE);
  await app.waitFor(`document.getElementById('danmaku-modal').hidden`, 'the browser closed');
  assert.equal(await app.js('return $("player").hidden;'), false, 'Escape closed only the dialog');

  // A text field left focused behind the player keeps its keys too.
  await app.js(`$('search').focus();`);
  await keys(' ', Key.ARROW_RIGHT, Key.ESCAPE);
  assert.equal((await videoState()).paused, false);
  assert.equal(await app.js('return $("player").hidden;'), false);
  await app.js('document.activeElement.blur();');
  await keys(Key.ESCAPE);
  await app.waitFor('$("player").hidden', 'closed by Escape');
});

// Comments spread over the first seconds, in several colours, one with markup as text.
const COMMENTS = [
  ...Array.from({ length: 36 }, (_, i) => ({
    timeMs: 300 + i * 160,
    mode: 1,
    color: [16777215, 16711680, 0x00c8ff, 16776960, 0x1ff8800][i % 5],
    text: ['前方高能', '哈哈哈哈哈', '好听', '名场面', '弹幕护体', 'awsl', '这一段太好看了吧', '<b>不是粗体</b>'][i % 8],
  })),
  { timeMs: 9000, mode: 5, color: 16777215, text: '九秒的顶部弹幕' },
];

uiTest(host, 'danmaku from pb fly in 8 lanes, in their colours, as text; a seek back lets them fly again', async () => {
  const stream = makeStreams({ seconds: 12 });
  const [dir] = await library([{ title: '弹幕条目', part: '正片', durationMs: 12000, media: stream, danmaku: COMMENTS.length,
    danmakuPb: danmakuPb(COMMENTS) }]);
  await play([dir]);
  // The first eight always fly, one a lane; later ones may find every lane still busy
  // when a loaded machine delivers the time updates in bursts, and are dropped.
  await app.waitFor(`document.querySelectorAll('#pl-danmaku .dm').length >= 8`, 'flying comments');
  const flights = await app.js(`return Array.from(document.querySelectorAll('#pl-danmaku .dm'), (d) => ({
    top: d.style.top, color: getComputedStyle(d).color, text: d.textContent, tags: d.children.length,
    moving: d.getAnimations().length === 1 }));`);
  const tops = flights.map((f) => parseInt(f.top, 10));
  assert.ok(tops.every((t) => (t - 4) % 26 === 0 && t >= 4 && t <= 4 + 26 * 7), String(tops));
  assert.deepEqual(tops.slice(0, 8).sort((a, b) => a - b), [4, 30, 56, 82, 108, 134, 160, 186]);
  assert.equal(flights[1].color, 'rgb(255, 0, 0)');
  assert.equal(flights[4].color, 'rgb(255, 136, 0)', 'the low 24 bits');
  assert.equal(flights[0].color, 'rgb(255, 255, 255)');
  assert.ok(flights.some((f) => f.text === '<b>不是粗体</b>' && f.tags === 0));
  assert.ok(flights.every((f) => f.moving));
  const shot = await app.screenshot('player with flying danmaku');
  console.log('screenshot:', shot);

  // Paused, the flights stop; seeking back clears them and lets those after the new time fly.
  await app.js(`document.getElementById('pl-video').pause();`);
  await app.waitFor(`Array.from(document.querySelectorAll('#pl-danmaku .dm')).every((d) => d.getAnimations()[0].playState === 'paused')`,
    'flights paused');
  await app.waitFor(`document.getElementById('pl-video').currentTime > 0`, 'a time');
  // The layer is looked at as the seek starts, before playing on brings the next
  // comments: a loaded machine may take longer than a second to look again.
  const left = await app.js(`const v = document.getElementById('pl-video');
    const sought = new Promise((resolve) => v.addEventListener('seeking', () => setTimeout(resolve, 0), { once: true }));
    v.currentTime = 0.4;
    await sought;
    const n = $('pl-danmaku').children.length;
    v.play();
    return n;`);
  assert.equal(left, 0, 'the layer cleared by the seek');
  await app.waitFor(`Array.from(document.querySelectorAll('#pl-danmaku .dm')).some((d) => d.textContent === '好听')`,
    'comments of the new time flying again');
  assert.equal(await app.js(`return pvd.items[pvd.ptr - 1].timeMs <= document.getElementById('pl-video').currentTime * 1000;`), true);

  // Off, nothing flies and the layer hides; on again, the comments passed meanwhile do not
  // all fly at once.
  await app.click('#pl-dm-toggle');
  assert.equal(await app.js(`return [pvd.enabled, $('pl-danmaku').hidden, $('pl-dm-toggle').classList.contains('active'), $('pl-danmaku').children.length];`).then(String),
    'false,true,false,0');
  await app.waitFor(`document.getElementById('pl-video').currentTime > 6.2`, 'the passing of every early comment');
  await app.click('#pl-dm-toggle');
  await app.waitFor(`document.getElementById('pl-video').currentTime > 6.8`, 'a few time updates');
  // (the comment at 9 s may fly by the time a loaded machine looks)
  const early = `Array.from($('pl-danmaku').children, (d) => d.textContent).filter((t) => t !== '九秒的顶部弹幕')`;
  assert.deepEqual(await app.js(`return ${early};`), []);
  // A load that arrives after a seek starts at the play head too (paused meanwhile, so
  // that no comment falls due while it loads). The seek is made playing and the source
  // paused once it ended: on a loaded machine the engine now and then never ends a seek
  // made while paused, though it shows the frame sought.
  await app.js(`const v = document.getElementById('pl-video'); v.currentTime = 6.5; v.play();`);
  await app.waitFor(`!document.getElementById('pl-video').seeking`, 'the seek');
  await app.js(`document.getElementById('pl-video').pause();`);
  await app.js(`await loadPlayerDanmaku(player.entry); document.getElementById('pl-video').play();`);
  await app.waitFor(`document.getElementById('pl-video').currentTime > 7.1`, 'a few time updates');
  assert.deepEqual(await app.js(`return ${early};`), []);
  await app.js(`const v = document.getElementById('pl-video'); v.currentTime = 8.5; v.play();`);
  await app.waitFor(`Array.from(document.querySelectorAll('#pl-danmaku .dm')).some((d) => d.textContent === '九秒的顶部弹幕')`,
    'the later comment');
});

uiTest(host, 'the next entry of a queue has its comments fly from its start, after ⏭ or after the end of the one before', async () => {
  const firstComments = Array.from({ length: 40 }, (_, i) => ({ timeMs: 200 + i * 250, text: '前一条 ' + i }));
  const nextComments = Array.from({ length: 8 }, (_, i) => ({ timeMs: 300 + i * 150, text: '后一条 ' + i }));
  const cases = [
    { how: '⏭ from the middle', first: makeStreams({ seconds: 30 }), seconds: 30 },
    { how: 'the end of the first', first: makeStreams({ seconds: 4 }), seconds: 4 },
  ];
  for (const c of cases) {
    const dirs = await library([
      { title: '前一条', durationMs: c.seconds * 1000, media: c.first, danmaku: firstComments.length, danmakuPb: danmakuPb(firstComments) },
      { title: '后一条', durationMs: 12000, media: makeStreams({ seconds: 12 }), danmaku: nextComments.length, danmakuPb: danmakuPb(nextComments) },
    ]);
    // Every flight as it starts, with the position playing then.
    await app.js(`window.__flown = [];
      window.__flownWatch = new MutationObserver((list) => { for (const m of list) for (const n of m.addedNodes) {
        if (n.classList && n.classList.contains('dm')) __flown.push({ text: n.textContent, idx: player.playlist.idx });
      } });
      __flownWatch.observe($('pl-danmaku'), { childList: true });`);
    try {
      await play(dirs);
      await app.waitFor(playing(0, 3), 'the first entry past 3 s');
      if (c.how.startsWith('⏭')) await app.click('#pl-next');
      await app.waitFor(playing(1, 2.5), 'the next entry past its comments');
      const flown = await app.js('return __flown;');
      assert.deepEqual(flown.filter((f) => f.text.startsWith('后一条')).map((f) => f.text), nextComments.map((d) => d.text), c.how);
      assert.deepEqual(flown.filter((f) => f.idx === 1 && !f.text.startsWith('后一条')), [], c.how);
    } finally {
      await app.js('__flownWatch.disconnect(); closePlayer();');
    }
  }
});

uiTest(host, 'comments that arrive after playback began start at the play head of their arrival, not in a burst', async () => {
  const comments = Array.from({ length: 60 }, (_, i) => ({ timeMs: 200 + i * 100, text: '迟到 ' + i }));
  const [dir] = await library([{ title: '迟到的弹幕', durationMs: 12000, media: makeStreams({ seconds: 12 }), danmaku: comments.length,
    danmakuPb: danmakuPb(comments) }]);
  // Every flight as it starts, with the play head then.
  await app.js(`window.__flown = [];
    window.__flownWatch = new MutationObserver((list) => { for (const m of list) for (const n of m.addedNodes) {
      if (n.classList && n.classList.contains('dm')) __flown.push({ text: n.textContent, at: document.getElementById('pl-video').currentTime * 1000 });
    } });
    __flownWatch.observe($('pl-danmaku'), { childList: true });
    __spy.danmakuHeld = new Promise((resolve) => { window.__releaseDanmaku = resolve; });`);
  try {
    await play([dir]);
    await app.waitFor(playing(0, 2.5), 'playing past 2.5 s with the comments held back');
    const released = await app.js(`__releaseDanmaku(); return document.getElementById('pl-video').currentTime * 1000;`);
    await app.waitFor(`__spy.replies.read_danmaku === 1 && pvd.items.length === ${comments.length}`, 'the comments arrived');
    await app.waitFor(`__flown.filter((f) => f.text.startsWith('迟到')).length >= 3`, 'comments of the time after their arrival flying');
    // (the layer's measuring probe is no flight)
    const flown = (await app.js('return __flown;')).filter((f) => f.text.startsWith('迟到'));
    const timeOf = (text) => comments.find((c) => c.text === text).timeMs;
    assert.deepEqual(flown.filter((f) => timeOf(f.text) < released).map((f) => f.text), [],
      `none of those passed before the answer (at ${released.toFixed(0)} ms) flies`);
    for (const f of flown) assert.ok(timeOf(f.text) <= f.at + 1, `${f.text} flies at its time`);
  } finally {
    await app.js('__flownWatch.disconnect(); if (window.__releaseDanmaku) __releaseDanmaku(); closePlayer();');
  }
});

uiTest(host, 'danmaku from xml fly too', async () => {
  const stream = makeStreams({ seconds: 12 });
  const xml = danmakuXml([{ timeMs: 600, text: 'xml 第一条', color: 65280 }, { timeMs: 900, text: 'xml 第二条' }]);
  const [dir] = await library([{ title: 'xml 弹幕', durationMs: 12000, media: stream, danmaku: 2, danmakuXml: xml }]);
  await play([dir]);
  await app.waitFor(`document.querySelectorAll('#pl-danmaku .dm').length === 2`, 'two comments');
  const got = await app.js(`return Array.from(document.querySelectorAll('#pl-danmaku .dm'), (d) => [d.textContent, getComputedStyle(d).color]);`);
  assert.deepEqual(got, [['xml 第一条', 'rgb(0, 255, 0)'], ['xml 第二条', 'rgb(255, 255, 255)']]);
  await app.js('closePlayer();');
});

// The flights on the layer now: text, lane (top) and horizontal extent.
const flightsNow = () => app.js(`return Array.from(document.querySelectorAll('#pl-danmaku .dm'), (d) => {
  const r = d.getBoundingClientRect();
  return { text: d.textContent, top: d.style.top, left: r.left, right: r.right, height: d.offsetHeight };
});`);

uiTest(host, 'a comment with line breaks flies on one line; the danmaku browser keeps its text', async () => {
  const stream = makeStreams({ seconds: 12 });
  const comments = [{ timeMs: 300, text: '第一行\n第二行' }, { timeMs: 400, text: 'a\r\nb\rc' }];
  const [dir] = await library([{ title: '换行弹幕', durationMs: 12000, media: stream, danmaku: 2, danmakuPb: danmakuPb(comments) }]);
  await play([dir]);
  await app.waitFor(`document.querySelectorAll('#pl-danmaku .dm').length === 2`, 'both comments flying');
  const flights = await flightsNow();
  assert.deepEqual(flights.map((f) => f.text), ['第一行 第二行', 'a b c']);
  for (const f of flights) assert.ok(f.height < 26, `one line within its lane: ${f.height} px`);
  await app.click('#pl-danmaku-list');
  await app.waitFor(`document.querySelectorAll('#dm-list .dm-text').length === 2`, 'the browser\'s rows');
  assert.deepEqual(await app.js(`return Array.from(document.querySelectorAll('#dm-list .dm-text'), (t) => t.textContent);`),
    ['第一行\n第二行', 'a\r\nb\rc']);
  await app.click('#dm-close');
});

uiTest(host, 'dense danmaku: no more flights than the lanes hold, none overlapping in a lane, a huge text cut', async () => {
  const stream = makeStreams({ seconds: 12 });
  const huge = '长'.repeat(200_000);
  const words = ['前方高能', '哈哈哈', '好', '这一段太好看了吧真的', 'awsl', '名场面名场面'];
  // 800 comments within the first second, after one of 200,000 characters.
  const comments = [{ timeMs: 100, text: huge },
    ...Array.from({ length: 800 }, (_, i) => ({ timeMs: 150 + i, text: words[i % words.length] + i }))];
  const [dir] = await library([{ title: '密集弹幕', durationMs: 12000, media: stream, danmaku: comments.length,
    danmakuPb: danmakuPb(comments) }]);
  await play([dir]);
  await app.waitFor(`document.getElementById('pl-video').currentTime > 3`, 'three seconds played');
  const flights = await flightsNow();
  const width = await app.js(`return $('pl-danmaku').clientWidth;`);
  // A lane holds side by side what its width holds; far fewer than the comments.
  assert.ok(flights.length >= 8 && flights.length < 8 * Math.ceil(width / 40), `${flights.length} flights`);
  const lanes = new Map();
  for (const f of flights) lanes.set(f.top, [...(lanes.get(f.top) || []), f]);
  assert.ok(lanes.size <= 8);
  for (const [top, inLane] of lanes) {
    inLane.sort((a, b) => a.left - b.left);
    for (let i = 1; i < inLane.length; i++) {
      assert.ok(inLane[i].left >= inLane[i - 1].right - 1, `overlap in lane ${top}: ${JSON.stringify(inLane.slice(i - 1, i + 1))}`);
    }
  }
  const long = await app.js(`const d = Array.from(document.querySelectorAll('#pl-danmaku .dm')).find((n) => n.textContent.startsWith('长长'));
    return d ? d.textContent.length : -1;`);
  assert.ok(long > 0 && long <= 1000, `the long comment flies cut: ${long} characters`);
  await app.js('closePlayer();');
});

uiTest(host, 'danmaku XML with a document type or entity declarations gives no comments, and the entry plays', async () => {
  // Nested entities: each level ten times the one below; some 500 bytes that would
  // expand to 10^8 characters.
  const defs = ['<!ENTITY e0 "aaaaaaaaaa">'];
  for (let i = 1; i < 8; i++) defs.push(`<!ENTITY e${i} "${`&e${i - 1};`.repeat(10)}">`);
  const bomb = `<?xml version="1.0"?>\n<!DOCTYPE i [\n${defs.join('\n')}\n]>\n<i><d p="0.5,1,25,16777215">&e7;</d></i>`;
  const [dir] = await library([{ title: '实体弹幕', durationMs: 12000, media: makeStreams({ seconds: 12 }), danmaku: 1, danmakuXml: bomb }]);
  await play([dir]);
  await app.waitFor(`__spy.replies.read_danmaku === 1`, 'the comments read');
  await app.waitFor(playing(0, 1), 'playing past the comment\'s time');
  assert.deepEqual(await app.js(`return [pvd.items.length, $('pl-danmaku').children.length];`), [0, 0]);
  await app.js('closePlayer();');
});

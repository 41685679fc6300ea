// The in-app player in the real window, on real media made with ffmpeg: feeding in
// 8 MiB ranges through lxmedia with the init segment apart, back-pressure and the
// quota rule; the queue with its skips; legacy entries through the premux; the error
// view and the external player (a recording mpv stand-in first on PATH); flying
// danmaku; the keys.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { Key } from 'selenium-webdriver';
import { Host, tempDir, uiTest } from './harness.mjs';
import { danmakuPb, danmakuXml, makeCache, makeMasters, makeStreams, openFolders, recordToasts, recordedToasts, standIns } from './fixtures.mjs';

const MiB8 = 8 * 1024 * 1024;

// mpv stand-in: writes its arguments, one a line, and ends.
const records = tempDir('lorvex-e2e-mpv-');
const mpvRecord = path.join(records, 'mpv-args.txt');
const bin = standIns({ mpv: `for a in "$@"; do printf '%s\\n' "$a"; done > '${mpvRecord}.tmp'; mv '${mpvRecord}.tmp' '${mpvRecord}'` });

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
// the buffer-full error once, as a full buffer does.
function installSpies(a) {
  return a.js(`
    const spy = window.__spy = { fetches: [], appends: [], removes: [], replies: {}, noRange: false, quotaOnce: false };
    spy.reset = () => { spy.fetches = []; spy.appends = []; spy.removes = []; spy.replies = {}; spy.noRange = false; spy.quotaOnce = false; };
    const realFetch = window.fetch;
    window.fetch = (url, opts = {}) => {
      const rec = { file: decodeURIComponent(String(url).replace(/^lxmedia:\\/\\/localhost\\//, '')), range: opts.headers && opts.headers.Range };
      spy.fetches.push(rec);
      const o = spy.noRange ? { ...opts, headers: {} } : opts;
      return realFetch(url, o).then((r) => { rec.status = r.status; return r; });
    };
    const addSb = MediaSource.prototype.addSourceBuffer;
    MediaSource.prototype.addSourceBuffer = function (type) {
      const sb = addSb.call(this, type);
      sb.__type = type;
      return sb;
    };
    const append = SourceBuffer.prototype.appendBuffer;
    SourceBuffer.prototype.appendBuffer = function (data) {
      const t = document.getElementById('pl-video').currentTime;
      const rec = { type: this.__type, bytes: data.byteLength, t };
      spy.appends.push(rec);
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
      const reply = post(text);
      const msg = JSON.parse(text);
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

uiTest(host, 'the media helpers: init-segment end, danmaku xml, colours, codec choice, prefixes', async () => {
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
        cat(box('ftyp', 24), new Uint8Array(8))].map(findInitEnd),
      xml: parseDanmakuXml('<i><d p="12.5,5,25,16711680">红</d><d p="3,1,25,">白</d><d p="x,1,25,255">丢</d>' +
        '<d p="1.0004,0,25,0">&lt;b&gt;零&lt;/b&gt;</d><d>无 p</d></i>'),
      broken: parseDanmakuXml('<i><d p="1,1,25,1">前</d><d p="2,1'),
      colours: [0, 16777215, 16711680, 0x1ff0000, 0x1ffffff, 2 ** 40 + 0x00ff00, 255].map(danmakuColor),
      codecs,
      prefix: [withPrefix('预混流失败：', '预混流失败：ffmpeg 退出码 1'), withPrefix('预混流失败：', 'unknown path')],
    };`);
  assert.deepEqual(got.init, [124, -1, -1, -1, 124, 64, -1, 24, -1, -1]);
  assert.deepEqual(got.xml, [
    { timeMs: 12500, mode: 5, color: 16711680, text: '红' },
    { timeMs: 3000, mode: 1, color: 16777215, text: '白' },
    { timeMs: 1000, mode: 1, color: 16777215, text: '<b>零</b>' },
  ]);
  assert.deepEqual(got.broken.map((d) => d.text), ['前']);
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
});

uiTest(host, 'a DASH entry plays from 8 MiB ranges, its init segment appended apart', async () => {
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
  const starts = [0, MiB8, 2 * MiB8];
  assert.deepEqual(video.map((f) => f.range), [...starts.map((s) => `bytes=${s}-${s + MiB8 - 1}`), `bytes=${videoLen}-${videoLen + MiB8 - 1}`]);
  assert.deepEqual(video.map((f) => f.status), [206, 206, 206, 416]);
  const audio = rangesOf(fetches, path.join(dir, '80', 'audio.m4s'));
  assert.deepEqual(audio.map((f) => f.status), [206, 416]);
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
  await app.click('#pl-queue-btn');
  assert.equal(await app.text('#pl-queue-btn'), '✕');
  // The rate and the muting chosen now hold for the next entries.
  await app.js(`$('pl-rate').value = '1.5'; $('pl-rate').dispatchEvent(new Event('change'));`);
  await app.click('#pl-mute');
  assert.equal(await app.text('#pl-mute'), '🔇');
  await app.waitFor(playing(2), 'the third entry after the first ended');
  assert.deepEqual(await app.js(`const v = document.getElementById('pl-video'); return [v.playbackRate, v.defaultPlaybackRate, v.muted];`),
    [1.5, 1.5, true]);
  await app.click('#pl-mute');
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
  await app.waitFor(playing(1), 'the legacy entry from its premuxed copy');
  assert.equal(await app.text('#pl-strategy'), '应用内播放（h264）');
  const legacyType = await app.js(`return __spy.appends.at(-1).type;`);
  assert.match(legacyType, /^video\/mp4; codecs="avc1\.[0-9A-F]+,mp4a\.40\.2"$/, 'the copy\'s buffer takes its audio too');
  await app.waitFor(playing(2), 'the last entry');
  assert.deepEqual(await app.js('return player.playlist.statuses;'), ['done', 'done', 'playing']);
  // On the last entry the end pauses the video.
  await app.waitFor(`document.getElementById('pl-video').paused && document.getElementById('pl-video').currentTime > 1.5`, 'the end');
  assert.equal(await app.visible('#pl-msg'), false);
});

uiTest(host, 'a corrupt stream shows the error view, which offers the external player', async () => {
  // A video file whose index is damaged: its boxes stand, their contents are noise.
  const bad = path.join(records, 'bad', 'video.m4s');
  fs.mkdirSync(path.dirname(bad), { recursive: true });
  const good = fs.readFileSync(makeMasters().video);
  const damaged = Buffer.from(good);
  for (let i = initSize(makeMasters().video) - 200; i < damaged.length; i += 7) damaged[i] ^= 0x5a;
  fs.writeFileSync(bad, damaged);
  const [dir] = await library([{ title: '坏流', media: { video: bad }, durationMs: 2000 }]);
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
  const args = fs.readFileSync(mpvRecord, 'utf8').trim().split('\n');
  assert.deepEqual(args, [`--audio-file=${path.join(dir, '80', 'audio.m4s')}`, path.join(dir, '80', 'video.m4s')]);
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

uiTest(host, 'fetching pauses a minute ahead of the play head, and a full buffer sheds what lies 15 s behind', async () => {
  // 100 KB/s: one range holds about 84 s.
  const cbr = makeStreams({ seconds: 110, bitrate: '800k' });
  const videoLen = fs.statSync(cbr.video).size;
  const [dir] = await library([{ title: '长视频', durationMs: 110000, media: cbr }]);
  const videoFile = path.join(dir, '80', 'video.m4s');
  await play([dir]);
  await app.waitFor(playing(0, 1), 'playing');
  await app.waitFor(`document.getElementById('pl-video').buffered.end(0) > 70`, 'the first range buffered');
  assert.equal(rangesOf(await app.js('return __spy.fetches;'), videoFile).length, 1, 'no second range while a minute lies ahead');
  // The seek lowers the lead below a minute: the next range comes, and its append finds
  // the buffer full.
  await app.js(`__spy.quotaOnce = true; document.getElementById('pl-video').currentTime = 30;`);
  await app.waitFor(`__spy.appends.length > __spy.appends.findIndex((a) => a.refused) + 1 && __spy.appends.some((a) => a.refused)`,
    'the append after the shedding');
  await app.waitFor(`document.getElementById('pl-video').currentTime > 31`, 'playing on after the shedding');
  const { fetches, appends, removes } = await app.js('return __spy;');
  assert.deepEqual(rangesOf(fetches, videoFile).map((f) => f.range), [`bytes=0-${MiB8 - 1}`, `bytes=${MiB8}-${2 * MiB8 - 1}`]);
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
  assert.equal(rangesOf(await app.js('return __spy.fetches;'), videoFile).at(-1).range, `bytes=${videoLen}-${videoLen + MiB8 - 1}`);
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
  await app.waitFor(`document.querySelectorAll('#pl-danmaku .dm').length >= 24`, 'flying comments');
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
  await app.js(`const v = document.getElementById('pl-video'); v.currentTime = 0.4; v.play();`);
  await app.waitFor(`document.querySelectorAll('#pl-danmaku .dm').length === 0 || document.getElementById('pl-video').currentTime < 1`,
    'the layer cleared by the seek');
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
  assert.equal(await app.js(`return $('pl-danmaku').children.length;`), 0);
  // A load that arrives after a seek starts at the play head too.
  // (paused meanwhile, so that no comment falls due while it loads).
  await app.js(`const v = document.getElementById('pl-video'); v.pause(); v.currentTime = 6.5;`);
  await app.waitFor(`!document.getElementById('pl-video').seeking`, 'the seek');
  await app.js(`await loadPlayerDanmaku(player.entry); document.getElementById('pl-video').play();`);
  await app.waitFor(`document.getElementById('pl-video').currentTime > 7.1`, 'a few time updates');
  assert.equal(await app.js(`return $('pl-danmaku').children.length;`), 0);
  await app.js(`const v = document.getElementById('pl-video'); v.currentTime = 8.5; v.play();`);
  await app.waitFor(`Array.from(document.querySelectorAll('#pl-danmaku .dm')).some((d) => d.textContent === '九秒的顶部弹幕')`,
    'the later comment');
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

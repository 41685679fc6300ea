'use strict';
// The in-app player: a queue of entries streamed through lxmedia into media-source
// buffers, with flying danmaku.

function playEntry(entry, queue) {
  toast(`「${titleOf(entry)}」${queue ? '等 ' + queue.length + ' 条' : ''}：应用内播放尚未就绪`, true);
}

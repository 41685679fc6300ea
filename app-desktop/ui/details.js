'use strict';
// The entry detail dialog and the danmaku browser.

function openDetail() {}

function openDanmaku() {}

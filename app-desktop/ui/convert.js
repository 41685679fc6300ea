'use strict';
// The conversion panel: one run at a time, its progress lines from lx-task, the summary
// and the fail-log export.

function startConvert(entryRoots) {
  if (entryRoots.length) toast('转换面板尚未就绪', true);
}

'use strict';
// Placeholder until the library page exists: checks the bridge and takes the pending
// folder the way the page's start-up will.
console.info('lorvex page loaded, bridge ' + (window.lorvex ? 'ready' : 'missing'));
if (window.lorvex) {
  window.lorvex.invoke('take_pending_open', {}).then(
    function (folder) { console.info('pending open: ' + JSON.stringify(folder)); },
    function (error) { console.info('pending open failed: ' + error); });
}

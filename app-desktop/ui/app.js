'use strict';
// Placeholder until the library page exists: reports that the bridge is there.
console.info('lorvex page loaded, bridge ' + (window.lorvex ? 'ready' : 'missing'));

'use strict';
// The context menu, the sources dialog and the settings dialog.

function bindContextMenu() {}

function openSourcesModal() {}

function openSettingsModal() {}

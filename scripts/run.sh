#!/usr/bin/env bash
# Starts the desktop program from the build folder given as $1.
set -euo pipefail
build=${1:-build}
if [ -x "$build/app-desktop/lorvex" ]; then
  exec "$build/app-desktop/lorvex" "${@:2}"
fi
echo "The desktop shell is not built yet; the library core and its tests are." >&2

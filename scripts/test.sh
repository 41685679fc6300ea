#!/usr/bin/env bash
# Runs every test of the build folder given as $1. Window tests need a display: one
# Xvfb is started here for the whole run (xvfb-run races when several start at once).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)

# Sanitizer builds: leaks that the system libraries keep for the process's life are not
# ours (see the file); every other leak still fails its test.
export LSAN_OPTIONS="suppressions=$here/lsan-system.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Screenshots of the page's tests (failures, and the library in each theme).
shots="$build/e2e-shots"
rm -rf "$shots"
xvfb_pid=
finish() {
  if [ -d "$shots" ] && [ -n "$(ls -A "$shots")" ]; then
    echo "Screenshots of the page's tests in $(cd "$shots" && pwd):"
    ls -1 "$shots" | sed 's/^/  /'
  fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap finish EXIT

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
      Xvfb ":${n}" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":${n}"
      # Wait until the server answers, not only until its socket exists.
      for _ in $(seq 150); do xdpyinfo -display ":${n}" >/dev/null 2>&1 && break; sleep 0.1; done
      break
    fi
  done
fi

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600

#!/usr/bin/env bash
# The real program under the display of scripts/test.sh: its window "main" has the title
# and sizes, the page loads under its policy with the bridge, a crash of the page's
# process reloads the page, SIGTERM ends it cleanly;
# without a display it fails with the start-up text.
set -uo pipefail
prog=$1
work=$(mktemp -d)
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- program output" >&2; cat "$work/out" >&2 2>/dev/null; exit 1; }

# Without a display: non-zero, the fatal text.
env -u DISPLAY -u WAYLAND_DISPLAY "$prog" >"$work/nodisplay" 2>&1
rc=$?
[ "$rc" -ne 0 ] || fail "exit code $rc without a display"
grep -q "^Lorvex 桌面端启动失败: " "$work/nodisplay" || fail "no start-up text: $(cat "$work/nodisplay")"

if [ -z "${DISPLAY:-}" ]; then
  echo "no DISPLAY: window part skipped (scripts/test.sh provides one)"
  exit 77
fi

export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" LORVEX_WEB_CONSOLE=1
# No accessibility bus in the test session: GTK would wait for it.
export NO_AT_BRIDGE=1
"$prog" --open "$work/pending dir" >"$work/out" 2>&1 &
app_pid=$!

title="Lorvex —— Bilibili缓存播放和转换"
# Waits are bounded in minutes (polled every 0.1 s): the machine may be busy.
patience=1800
win=
for _ in $(seq $patience); do
  win=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$title\"" | awk '{print $1}' | head -1)
  # The page took the pending folder and asked for its scan, which refuses it.
  [ -n "$win" ] && grep -q "扫描目录不存在，已忽略：" "$work/out" && break
  kill -0 "$app_pid" 2>/dev/null || fail "program ended early"
  sleep 0.1
done
[ -n "$win" ] || fail "no window titled $title"
grep -qF "扫描目录不存在，已忽略：$work/pending dir" "$work/out" ||
  fail "page did not scan the pending folder through a command"
if grep -qi "refused\|content security policy" "$work/out"; then fail "policy violation"; fi

geometry=$(xwininfo -id "$win" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
[ "$geometry" = "1200x800" ] || fail "window is $geometry"
xprop -id "$win" WM_NORMAL_HINTS | grep -q "minimum size: 940 by 620" ||
  fail "minimum size: $(xprop -id "$win" WM_NORMAL_HINTS)"

# The cache folder was admitted at setup, so it exists now.
[ -d "$work/cache/com.lorvex.desktop" ] || fail "setup hook did not run"

# A crash of the page's process: the page starts again in a new one.
page=$(pgrep -P "$app_pid" -x WebKitWebProces | head -1)
[ -n "$page" ] || fail "no page process"
kill -ABRT "$page"
again=
for _ in $(seq $patience); do
  again=$(pgrep -P "$app_pid" -x WebKitWebProces | grep -vx "$page" | head -1)
  [ -n "$again" ] && grep -qF "the page's process crashed; reloading the page" "$work/out" && break
  kill -0 "$app_pid" 2>/dev/null || fail "program ended after the page's crash"
  sleep 0.1
done
[ -n "$again" ] || fail "the page was not started again after its process crashed"

kill -TERM "$app_pid"
for _ in $(seq $patience); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "still running after SIGTERM"
wait "$app_pid"
rc=$?
app_pid=
[ "$rc" -eq 0 ] || fail "exit code $rc after SIGTERM"
# The exit hook ran on SIGTERM: the SDK recorded the launch, then the exit.
queue="$work/config/com.lorvex.desktop/vessel-sdk/lorvex/analytics_queue.json"
events=$(grep -o '"app_launch"\|"app_exit"' "$queue" | tr -d '"' | tr '\n' ' ')
[ "$events" = "app_launch app_exit " ] || fail "queue events: '$events'"
echo "window smoke test passed"

#!/usr/bin/env bash
# Installs every Debian package that Lorvex's build, tests and program need.
# Idempotent: asks dpkg first and touches apt only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libzip-dev libcurl4-openssl-dev libcpp-httplib-dev libxml2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # programs the system starts
  ffmpeg mpv
  # the in-window player's decoders
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # GIO's opener needs the MIME database
  shared-mime-info libglib2.0-bin desktop-file-utils
  # tests; the page's tests drive the real window through WebKit's WebDriver
  xvfb xauth x11-utils curl unzip zip fonts-wqy-microhei fonts-noto-cjk fonts-noto-color-emoji fonts-symbola webkit2gtk-driver

)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js runs the page's browser tests; the machine's own (20 or later) is used when
# there is one, else Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "install-deps: installing nodejs npm"
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends nodejs npm
fi

# The browser tests' packages, exactly as locked.
e2e="$(dirname "$0")/../tests/e2e"
if [ ! -d "$e2e/node_modules" ] || [ "$e2e/package-lock.json" -nt "$e2e/node_modules/.package-lock.json" ]; then
  echo "install-deps: npm ci in tests/e2e"
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi

#!/usr/bin/env bash
# The control page in Debian's headless Chromium against the real stack:
# scripts/serve (lighttpd, ptz-handler, camera-sim at its default speeds) on a
# free port, with a private record, socket and IPC namespace. Screenshots go
# to PTZ_SCREENSHOT_DIR.
#
# Needs root (IPC namespace, lighttpd dropping to www-data). Takes from the
# environment: PTZ_BUILD_DIR, PTZ_SCREENSHOT_DIR, and optionally
# PTZ_HANDLER_BIN, CAMERA_SIM_BIN, CHROMIUM (/usr/bin/chromium).
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
: "${PTZ_BUILD_DIR:?set PTZ_BUILD_DIR to the build directory}"
: "${PTZ_SCREENSHOT_DIR:?set PTZ_SCREENSHOT_DIR}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
[ -x "$CHROMIUM" ] || { echo "FAIL: no browser at $CHROMIUM (scripts/install-deps installs chromium)" >&2; exit 1; }
command -v npm >/dev/null || { echo "FAIL: npm is missing (scripts/install-deps installs it)" >&2; exit 1; }

if [ ! -d "$here/node_modules/playwright-core" ]; then
  # Exactly the locked versions; the package ships no browser download.
  (cd "$here" && timeout 120 npm ci --no-audit --no-fund --loglevel=error)
fi

tag=ptz-browser-test.$$
source "$repo/tests/support/serve_stack.sh"

serve_prepare
# lighttpd (www-data) may not reach the source tree: a copy of the page it can.
cp -r "$repo/web" "$tmp/web"
chmod -R a+rX "$tmp/web"
serve_start
echo "serve up after $SECONDS s"

PTZ_URL="http://127.0.0.1:$port/" timeout 60 node "$here/control_page_test.mjs" ||
  fail "control page test failed (above)"
echo "browser done after $SECONDS s"
echo "--- camera-sim's log ---"
grep -E '^(conf|queue) ' "$log" || true

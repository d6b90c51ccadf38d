#!/usr/bin/env bash
# The control page in Debian's headless Chromium against the real stack:
# scripts/serve (lighttpd, ptz-handler, camera-sim at its default speeds) on a
# free port, with a private record, socket and IPC namespace. Screenshots go
# to PTZ_SCREENSHOT_DIR.
#   run_browser_test.sh        the control page (control_page_test.mjs)
#   run_browser_test.sh lan    scripts/serve --lan against hostile pages in the
#                              operator's browser (lan_attack_test.mjs)
#
# Needs root (IPC namespace, lighttpd dropping to www-data). Takes from the
# environment: PTZ_BUILD_DIR, PTZ_SCREENSHOT_DIR, PTZ_BROWSER_LIMIT_S (a
# bound on the browser's whole run, for one that hangs), and optionally
# PTZ_HANDLER_BIN, CAMERA_SIM_BIN, CHROMIUM (/usr/bin/chromium).
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
: "${PTZ_BUILD_DIR:?set PTZ_BUILD_DIR to the build directory}"
: "${PTZ_SCREENSHOT_DIR:?set PTZ_SCREENSHOT_DIR}"
: "${PTZ_BROWSER_LIMIT_S:?set PTZ_BROWSER_LIMIT_S}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
[ -x "$CHROMIUM" ] || { echo "FAIL: no browser at $CHROMIUM (scripts/install-deps installs chromium)" >&2; exit 1; }
command -v npm >/dev/null || { echo "FAIL: npm is missing (scripts/install-deps installs it)" >&2; exit 1; }

# Exactly the locked versions; the package ships no browser download. Both
# browser tests (and other copies of the suite) may get here at once: one
# installs, under a lock, and the others find it done.
(
  cd "$here"
  flock 9
  [ -d node_modules/playwright-core ] || timeout "$("$repo/stack/stack.py" limit 120)" npm ci --no-audit --no-fund --loglevel=error
) 9>"$here/.npm-install.lock"

tag=ptz-browser-test.$$
source "$repo/tests/support/serve_stack.sh"
# One time scale for the run (stack.py), for the waits here and in node's.
export PTZ_TIME_SCALE
PTZ_TIME_SCALE=$("$stack" time-scale)

serve_prepare
# lighttpd (www-data) may not reach the source tree: a copy of the page it can.
cp -r "$repo/web" "$tmp/web"
chmod -R a+rX "$tmp/web"
# Files as old as an installed page's: a browser may then keep a copy.
touch -d '2020-01-01' "$tmp/web"/*

if [ "${1:-}" = lan ]; then
  # A user and group of this run's own; an operator with a password.
  account=ptzt$$x0 # stack.py removes it should this run be killed before it can
  serve_user "$account"
  login='operator:browser pass phrase'
  echo "${login#*:}" | PTZ_USERS_FILE="$tmp/users" "$repo/scripts/ptz-user" add "${login%%:*}"
  serve_start --lan -- PTZ_USERS_FILE="$tmp/users" PTZ_TLS_DIR="$tmp/tls" PTZ_USER="$account" \
    PTZ_GROUP="$account" PTZ_ACCESS_LOG="$tmp/access.log" CAMERA_SIM_ARGS=--instant
  echo "serve --lan up after $SECONDS s"
  # What Chromium is told to trust: this certificate's public key alone.
  spki=$(openssl x509 -in "$tmp/tls/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
  CAMERA_URL="https://127.0.0.1:$port/" CAMERA_SPKI="$spki" ACCESS_LOG="$tmp/access.log" CAMERA_LOG="$log" \
    PTZ_LOGIN="$login" timeout "$PTZ_BROWSER_LIMIT_S" node "$here/lan_attack_test.mjs" || {
    echo "--- access log ---" >&2
    cat "$tmp/access.log" >&2
    fail "LAN browser test failed or ran out of its $PTZ_BROWSER_LIMIT_S s (above)"
  }
else
  serve_start
  # The simulated head keeps real time, as a camera's own does: the page's
  # one read after a move is timed from the head's speeds, and a simulator
  # starved of the processor on a busy machine would show it short of where
  # it went. Its share is made here: a higher priority than the rest.
  below() { local p; for p in $(pgrep -P "$1"); do echo "$p"; below "$p"; done; }
  for pid in $(below "$serve_pid"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != camera-sim ] || renice -n -10 -p "$pid" >/dev/null ||
      fail "cannot raise camera-sim's priority"
  done
  echo "serve up after $SECONDS s"
  PTZ_URL="http://127.0.0.1:$port/" CAMERA_LOG="$log" timeout "$PTZ_BROWSER_LIMIT_S" node "$here/control_page_test.mjs" ||
    fail "control page test failed or ran out of its $PTZ_BROWSER_LIMIT_S s (above)"
fi
echo "browser done after $SECONDS s"
echo "--- camera-sim's log ---"
grep -E '^(conf|queue) ' "$log" || true

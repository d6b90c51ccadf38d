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
tmp=$(mktemp -d "/tmp/$tag.XXXXXX")
log=$tmp/serve.log
serve_pid=

fail() {
  echo "FAIL: $*" >&2
  echo "--- serve output ---" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
}

# Processes started for this test carry the tag in their environment.
tagged_pids() {
  local f pid
  for f in $(grep -lzx "CAMERA_INFO_SHM=/$tag" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] || echo "$pid"
  done
  return 0
}

cleanup() {
  if [ -n "$serve_pid" ] && kill -0 "$serve_pid" 2>/dev/null; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for pid in $(tagged_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf -- "$tmp" "/run/$tag" "/run/$tag.fcgi"
  rm -f -- "/dev/shm/$tag"
}
trap cleanup EXIT

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! port_answers "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || fail "no free port found"

# lighttpd (www-data) may not reach the build or source tree: copies it can.
chmod 0755 "$tmp"
install -m 0755 "${PTZ_HANDLER_BIN:-$PTZ_BUILD_DIR/ptz-handler}" "$tmp/ptz-handler"
cp -r "$repo/web" "$tmp/web"
chmod -R a+rX "$tmp/web"

# env and unshare exec, so $! is serve itself; it raises msg_max in the new namespace.
env PTZ_SERVE_NO_BUILD=1 PTZ_PORT="$port" PTZ_HANDLER_BIN="$tmp/ptz-handler" \
  PTZ_WEB_DIR="$tmp/web" PTZ_RUN_DIR="/run/$tag.fcgi" \
  CAMERA_INFO_SHM="/$tag" CAMERA_CONF_SOCKET="/run/$tag/conf.sock" \
  unshare --ipc "$repo/scripts/serve" >"$log" 2>&1 &
serve_pid=$!
for _ in $(seq 300); do
  grep -q "serve: serving http" "$log" && break
  kill -0 "$serve_pid" 2>/dev/null || fail "serve stopped at start-up"
  sleep 0.1
done
grep -q "serve: serving http" "$log" || fail "serve did not come up in 30 s"
echo "serve up after $SECONDS s"

PTZ_URL="http://127.0.0.1:$port/" timeout 60 node "$here/control_page_test.mjs" ||
  fail "control page test failed (above)"
echo "browser done after $SECONDS s"
echo "--- camera-sim's log ---"
grep -E '^(conf|queue) ' "$log" || true

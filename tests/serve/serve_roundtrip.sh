#!/usr/bin/env bash
# scripts/serve end to end: lighttpd + ptz-handler + camera-sim on a free
# port, with a private record, socket and IPC namespace. A move and a zoom
# go through and come back in the report; a second copy on the same port is
# refused; SIGTERM stops every process it started.
#
# Needs root (IPC namespace, lighttpd dropping to www-data). Takes from the
# environment: PTZ_BUILD_DIR, and optionally PTZ_HANDLER_BIN, CAMERA_SIM_BIN.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
: "${PTZ_BUILD_DIR:?set PTZ_BUILD_DIR to the build directory}"
tag=ptz-serve-test.$$
source "$(dirname "${BASH_SOURCE[0]}")/../support/serve_stack.sh"
# One time scale for the whole run (stack.py): each wait below is its base
# limit times it.
export PTZ_TIME_SCALE
PTZ_TIME_SCALE=$("$stack" time-scale)
curl_s=$("$stack" limit 60)
stop_s=$("$stack" limit 15)

serve_prepare
# The report stops the zoom; an instant camera has already arrived by then.
serve_start -- CAMERA_SIM_ARGS=--instant
grep -q "raised /proc/sys/fs/mqueue/msg_max from [0-9]* to $("$stack" queue-depth)" "$log" ||
  fail "no word about msg_max"

# Exact bodies, CR LF included.
expect_body() {
  local query=$1 expected=$2
  curl -sS --max-time "$curl_s" -o "$tmp/body" "http://127.0.0.1:$port/ptz$query" || fail "curl /ptz$query failed"
  printf '%b' "$expected" >"$tmp/want"
  cmp -s "$tmp/body" "$tmp/want" ||
    fail "/ptz$query answered [$(od -An -c "$tmp/body")], expected [$(od -An -c "$tmp/want")]"
}
expect_log() {
  "$stack" wait-for "camera-sim to log: $1" 5 -- grep -qxF "$1" "$log" || fail "camera-sim never logged: $1"
}

expect_body '?pan=90000&tilt=-45000' 'OK\r\n'
expect_log 'conf pt.action.move.absolute=90.000000,45.000000 -> pan 16000 tilt 3100'
expect_body '' 'pan=90010\r\ntilt=-45000\r\nzoom=0\r\nOK\r\n'
expect_log 'conf lens.zoom_out=0 -> zoom stops at 0'
expect_body '?zoom=100' 'OK\r\n'
expect_log 'queue zoom level 10 (prio 10) -> zoom 10'
expect_body '' 'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n'

# Only www-data enters the FastCGI socket directory; lighttpd and the handler run as www-data.
[ "$(stat -c '%a %U' "$run_dir")" = "700 www-data" ] || fail "FastCGI socket directory: $(stat -c '%a %U' "$run_dir")"
seen=
for pid in $(tagged_pids); do
  name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
  user=$(stat -c %U "/proc/$pid")
  seen="$seen $name:$user"
done
for want in camera-sim:root lighttpd:www-data ptz-handler:www-data; do
  [[ " $seen " == *" $want "* ]] || fail "expected $want among:$seen"
done

# A second copy on the same port is refused before it starts anything.
second_log=$tmp/second.log
if env "${serve_env[@]}" PTZ_PORT="$port" CAMERA_SIM_ARGS=--instant PTZ_RUN_DIR="$run_dir.2" CAMERA_INFO_SHM="/$tag.2" \
  CAMERA_CONF_SOCKET="/run/$tag/conf2.sock" "$stack" ipc --stock-limit -- "$serve" >"$second_log" 2>&1; then
  fail "second serve on port $port started"
fi
grep -q "port $port on 127.0.0.1 is already taken" "$second_log" || fail "second serve: $(cat "$second_log")"
expect_body '' 'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n'

# SIGTERM: serve exits 0 and leaves nothing behind.
kill -TERM "$serve_pid"
status=0
for _ in $(seq $((stop_s * 10))); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$serve_pid" 2>/dev/null && fail "serve's end after SIGTERM: not done within $stop_s s (15 s here, scaled)"
wait "$serve_pid" || status=$?
serve_pid=
[ "$status" -eq 0 ] || fail "serve exited with $status after SIGTERM"
left=$(tagged_pids)
[ -z "$left" ] || fail "still running after serve stopped: $left"
port_answers "$port" && fail "port $port still answers"
for path in "/dev/shm/$tag" "/run/$tag" "$run_dir"; do
  [ ! -e "$path" ] || fail "$path left behind"
done
echo "serve round trip: OK"

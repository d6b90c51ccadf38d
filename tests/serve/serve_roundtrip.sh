#!/usr/bin/env bash
# scripts/serve end to end: lighttpd + ptz-handler + camera-sim on a free
# port, with a private record, socket and IPC namespace. Settings it cannot
# use are refused before anything starts; a move and a zoom go through and
# come back in the report; a second copy on the same port is refused;
# SIGTERM stops every process it started, and so does the end of one of
# them; an ONVIF preset set before a stop is there after the next start.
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

serve_prepare

# Refused before anything starts: each case's settings, and what serve says.
free=$("$stack" free-port)
mkdir -m 0777 "$tmp/open-dir"
chown www-data:www-data "$tmp/open-dir"
mkdir -m 0700 "$tmp/root-dir" "$tmp/right-dir"
chown www-data:www-data "$tmp/right-dir"
ln -s "$tmp/right-dir" "$tmp/link-dir"
refusals=(
  "PTZ_SERVE_NO_BUILD=yes|PTZ_SERVE_NO_BUILD is 1"
  "PTZ_PORT=80x|PTZ_PORT must be a port number"
  "PTZ_PORT=65536|PTZ_PORT must be a port number"
  "PTZ_RUN_DIR=$tmp/open-dir|$tmp/open-dir exists and is not a 700 www-data:www-data directory"
  "PTZ_RUN_DIR=$tmp/root-dir|$tmp/root-dir exists and is not a 700 www-data:www-data directory"
  "PTZ_RUN_DIR=$tmp/link-dir|$tmp/link-dir exists and is not a 700 www-data:www-data directory"
  "PTZ_ONVIF_STATE_DIR=$tmp/open-dir|$tmp/open-dir exists and is not a 700 www-data:www-data directory"
  "PTZ_ONVIF_STATE_DIR=$tmp/root-dir|$tmp/root-dir exists and is not a 700 www-data:www-data directory"
  "PTZ_ONVIF_STATE_DIR=$tmp/link-dir|$tmp/link-dir exists and is not a 700 www-data:www-data directory"
)
for case in "${refusals[@]}"; do
  setting=${case%%|*} says=${case#*|}
  status=0
  env "${serve_env[@]}" PTZ_PORT="$free" "$setting" timeout "$stop_limit" "$stack" ipc -- "$serve" \
    >"$tmp/refused.log" 2>&1 || status=$?
  [ "$status" = 1 ] && grep -qF "$says" "$tmp/refused.log" ||
    fail "$setting: status $status, expected 1 and \"$says\": $(cat "$tmp/refused.log")"
done
status=0
env "${serve_env[@]}" "$serve" --lan --bogus >"$tmp/refused.log" 2>&1 || status=$?
[ "$status" = 2 ] && grep -q "usage: serve \[--lan\]" "$tmp/refused.log" || fail "serve --lan --bogus: status $status"
[ ! -e "$run_dir" ] && [ ! -e "/dev/shm/$tag" ] && [ ! -e "$tmp/onvif-state" ] || fail "a refused serve left its files"

# A page where www-data cannot read it (a clone in root's home, made with
# umask 077): served from a copy, whose links www-data follows with its own
# rights.
mkdir -m 0700 "$tmp/private" "$tmp/private/web"
echo 'the control page' >"$tmp/private/web/index.html"
chmod 0600 "$tmp/private/web/index.html"
echo 'root only' >"$tmp/private/secret"
chmod 0600 "$tmp/private/secret"
ln -s "$tmp/private/secret" "$tmp/private/web/secret.txt"
# The report stops the zoom; an instant camera has already arrived by then.
serve_start -- CAMERA_SIM_ARGS=--instant PTZ_WEB_DIR="$tmp/private/web"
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
expect_log() { wait_until "$step_limit" "camera-sim to log: $1" grep -qxF "$1" "$log"; }

[ "$(curl -sS --max-time 60 "http://127.0.0.1:$port/")" = 'the control page' ] || fail "the page was not served"
[ "$(curl -sS --max-time 60 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/secret.txt")" = 403 ] ||
  fail "a link in the page's copy was read as root"
[ "$(stat -c %a "$tmp/private/secret")" = 600 ] || fail "copying the page opened up the file a link names"
expect_body '?pan=90000&tilt=-45000' 'OK\r\n'
expect_log 'conf pt.action.move.absolute=90.000000,45.000000 -> pan 16000 tilt 3100'
expect_body '' 'pan=90010\r\ntilt=-45000\r\nzoom=0\r\nOK\r\n'
expect_log 'conf lens.zoom_out=0 -> zoom stops at 0'
expect_body '?zoom=100' 'OK\r\n'
expect_log 'queue zoom level 10 (prio 10) -> zoom 10'
expect_body '' 'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n'

# Only www-data enters the FastCGI socket directory; lighttpd and the handler run as www-data.
[ "$(stat -c '%a %U' "$run_dir")" = "700 www-data" ] || fail "FastCGI socket directory: $(stat -c '%a %U' "$run_dir")"
seen=$(serve_processes | awk '{ printf " %s:%s", $2, $3 }')
for want in camera-sim:root lighttpd:www-data ptz-handler:www-data; do
  [[ " $seen " == *" $want "* ]] || fail "expected $want among:$seen"
done

# A second copy on the same port is refused before it starts anything.
second_log=$tmp/second.log
if env "${serve_env[@]}" PTZ_PORT="$port" CAMERA_SIM_ARGS=--instant PTZ_RUN_DIR="$run_dir.2" CAMERA_INFO_SHM="/$tag.2" \
  CAMERA_CONF_SOCKET="/run/$tag/conf2.sock" timeout "$start_limit" "$stack" ipc --stock-limit -- "$serve" \
  >"$second_log" 2>&1; then
  fail "second serve on port $port started"
fi
grep -q "port $port on 127.0.0.1 is already taken" "$second_log" || fail "second serve: $(cat "$second_log")"
! grep -q "camera-sim" "$second_log" || fail "the second serve started camera-sim before it refused: $(cat "$second_log")"
[ ! -e "$run_dir.2" ] && [ ! -e "/dev/shm/$tag.2" ] || fail "the second serve made its files"
expect_body '' 'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n'

# An ONVIF preset, set now, is kept in the state folder across the stop.
onvif() {
  curl -sS --max-time 60 -H 'Content-Type: application/soap+xml' --data-binary \
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><$1 xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>ptz_profile</ProfileToken>${2:-}</$1></s:Body></s:Envelope>" \
    "http://127.0.0.1:$port/onvif/ptz_service" || fail "ONVIF $1 failed"
}
onvif SetPreset '<PresetName>kept across a restart</PresetName>' | grep -q PresetToken || fail "ONVIF SetPreset"
[ "$(stat -c '%a %U' "$tmp/onvif-state")" = "700 www-data" ] || fail "ONVIF state folder: $(stat -c '%a %U' "$tmp/onvif-state")"

# SIGTERM: serve exits 0 and leaves nothing behind but the ONVIF state folder.
still_running() {
  local left
  left=$(serve_processes)
  [ -z "$left" ] || fail "still running after serve stopped $1: $left"
}
serve_signal TERM
[ "$serve_status" -eq 0 ] || fail "serve exited with $serve_status after SIGTERM"
still_running "on SIGTERM"
for path in "/dev/shm/$tag" "/run/$tag" "$run_dir"; do
  [ ! -e "$path" ] || fail "$path left behind"
done

# A part that dies stops serve, which says so and stops the rest.
serve_start -- CAMERA_SIM_ARGS=--instant
onvif GetPresets | grep -q 'kept across a restart' || fail "the ONVIF preset did not survive the restart"
sim=$(serve_processes | awk '$2 == "camera-sim" { print $1 }')
[ -n "$sim" ] || fail "no camera-sim among: $(serve_processes)"
kill -KILL "$sim"
serve_ended "camera-sim was killed"
[ "$serve_status" -ne 0 ] || fail "serve exited with 0 when camera-sim died"
grep -q "serve: .*camera-sim stopped" "$log" || fail "serve did not say that camera-sim stopped"
still_running "once camera-sim died"
echo "serve round trip: OK"

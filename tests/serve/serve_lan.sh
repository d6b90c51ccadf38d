#!/usr/bin/env bash
# scripts/serve --lan end to end: without a user it refuses to start; with
# one it serves HTTPS with a certificate it made for the configured names
# (curl verifies it), asks for the login, moves the simulated camera for
# the right one only, runs the handler as its own user with the camera open
# to that user's group alone, and stops everything on Ctrl-C (SIGINT). A
# camera group the web server is in is refused.
#
# Needs root. Takes from the environment: PTZ_BUILD_DIR, and optionally
# PTZ_HANDLER_BIN, CAMERA_SIM_BIN.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
: "${PTZ_BUILD_DIR:?set PTZ_BUILD_DIR to the build directory}"
tag=ptz-serve-lan.$$
source "$(dirname "${BASH_SOURCE[0]}")/../support/serve_stack.sh"
# One time scale for the whole run (stack.py): each wait below is its base
# limit times it.
export PTZ_TIME_SCALE
PTZ_TIME_SCALE=$("$stack" time-scale)
curl_s=$("$stack" limit 60)

user=ptzt$$x0 # stack.py removes it should this run be killed before it can
users_file=$tmp/users
serve_prepare
serve_user "$user"
cp -r "$repo/web" "$tmp/web"
chmod -R a+rX "$tmp/web"
lan_env=(PTZ_USERS_FILE="$users_file" PTZ_TLS_DIR="$tmp/tls" PTZ_USER="$user" PTZ_GROUP="$user"
  PTZ_ACCESS_LOG="$tmp/access.log" CAMERA_SIM_ARGS=--instant)

# Refused before anything starts (in a namespace of its own, on a free
# port, should it start all the same): without a user, and with the camera
# open to the web server's own group.
free=$("$stack" free-port)
refused() { # what, log, settings...
  local what=$1 out=$2 status=0
  shift 2
  env "${serve_env[@]}" PTZ_PORT="$free" "${lan_env[@]}" "$@" timeout "$stop_limit" \
    "$stack" ipc -- "$serve" --lan >"$out" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "serve --lan $what: status $status, expected 1: $(cat "$out")"
  ! grep -q "camera-sim" "$out" || fail "serve --lan $what started camera-sim before it refused: $(cat "$out")"
  [ ! -e "$run_dir" ] && [ ! -e "/dev/shm/$tag" ] || fail "serve --lan $what made its files"
}
refused "without a user" "$tmp/nouser.log"
grep -q "no users file" "$tmp/nouser.log" || fail "without a user: $(cat "$tmp/nouser.log")"
echo 'operator password' | PTZ_USERS_FILE="$users_file" "$repo/scripts/ptz-user" add operator
refused "with the camera open to www-data" "$tmp/group.log" PTZ_GROUP=www-data
grep -q "www-data is in the group www-data: the web server must not reach the camera" "$tmp/group.log" ||
  fail "camera group www-data: $(cat "$tmp/group.log")"

serve_start --lan -- "${lan_env[@]}"
cert=$tmp/tls/cert.pem
grep -q "certificate $cert" "$log" || fail "serve did not say where the certificate is"
[ "$(stat -c '%a %U' "$tmp/tls/key.pem")" = "600 root" ] || fail "key: $(stat -c '%a %U' "$tmp/tls/key.pem")"

url=https://127.0.0.1:$port/ptz
status_of() { curl -sS --max-time "$curl_s" --cacert "$cert" -o "$tmp/body" -w '%{http_code}' "$@"; }
expect_status() {
  local want=$1 got
  shift
  got=$(status_of "$@") || fail "curl $* failed"
  [ "$got" = "$want" ] || fail "curl $*: HTTP $got, expected $want"
}
camera_lines() { grep -cE '^(conf|queue) ' "$log" || true; }
moved() { grep -q 'conf pt.action.move.absolute=90.000000,45.000000' "$log"; }

expect_status 401 "$url?pan=1000&tilt=-1000"
expect_status 401 -u 'operator:wrong password' "$url?pan=1000&tilt=-1000"
expect_status 200 -u 'operator:operator password' "https://localhost:$port/"
[ "$(camera_lines)" = 0 ] || fail "the camera received commands without a login"

expect_status 200 -u 'operator:operator password' "$url?pan=90000&tilt=-45000"
printf 'OK\r\n' | cmp -s - "$tmp/body" || fail "move answered [$(od -An -c "$tmp/body")]"
wait_until "$step_limit" "the move to reach the camera" moved

# The handler as its own user; the simulator's endpoints for its group only.
seen=$(serve_processes | awk '{ printf " %s:%s", $2, $3 }')
for want in lighttpd:www-data ptz-handler:$user; do
  [[ " $seen " == *" $want "* ]] || fail "expected $want among:$seen"
done
[ "$(stat -c '%a %G' "/dev/shm/$tag")" = "640 $user" ] || fail "record: $(stat -c '%a %G' "/dev/shm/$tag")"
[ "$(stat -c '%a %G' "/run/$tag/conf.sock")" = "660 $user" ] || fail "socket: $(stat -c '%a %G' "/run/$tag/conf.sock")"

serve_signal INT
[ "$serve_status" -eq 0 ] || fail "serve --lan exited with $serve_status after Ctrl-C"
left=$(serve_processes)
[ -z "$left" ] || fail "still running after serve stopped: $left"
[ ! -e "$run_dir" ] || fail "$run_dir left behind"
echo "serve --lan: OK"

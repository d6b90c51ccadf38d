#!/usr/bin/env bash
# scripts/serve --lan end to end: without a user it refuses to start; with
# one it serves HTTPS with a certificate it made for the configured names
# (curl verifies it), asks for the login, moves the simulated camera for
# the right one only, runs the handler as its own user with the camera open
# to that user's group alone, and stops everything on SIGTERM.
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
stop_s=$("$stack" limit 15)

user=ptzt$$x0 # stack.py removes it should this run be killed before it can
users_file=$tmp/users
serve_prepare
serve_user "$user"
cp -r "$repo/web" "$tmp/web"
chmod -R a+rX "$tmp/web"
lan_env=(PTZ_USERS_FILE="$users_file" PTZ_TLS_DIR="$tmp/tls" PTZ_USER="$user" PTZ_GROUP="$user"
  PTZ_ACCESS_LOG="$tmp/access.log" CAMERA_SIM_ARGS=--instant)

# No user: refused before anything starts.
if env "${serve_env[@]}" PTZ_PORT=1 "${lan_env[@]}" "$serve" --lan >"$tmp/nouser.log" 2>&1; then
  fail "serve --lan started without a user"
fi
grep -q "no users file" "$tmp/nouser.log" || fail "without a user: $(cat "$tmp/nouser.log")"

echo 'operator password' | PTZ_USERS_FILE="$users_file" "$repo/scripts/ptz-user" add operator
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

expect_status 401 "$url?pan=1000&tilt=-1000"
expect_status 401 -u 'operator:wrong password' "$url?pan=1000&tilt=-1000"
expect_status 200 -u 'operator:operator password' "https://localhost:$port/"
[ "$(camera_lines)" = 0 ] || fail "the camera received commands without a login"

expect_status 200 -u 'operator:operator password' "$url?pan=90000&tilt=-45000"
printf 'OK\r\n' | cmp -s - "$tmp/body" || fail "move answered [$(od -An -c "$tmp/body")]"
"$stack" wait-for "the move to reach the camera" 5 -- grep -q 'conf pt.action.move.absolute=90.000000,45.000000' "$log" ||
  fail "the move did not reach the camera"

# The handler as its own user; the simulator's endpoints for its group only.
seen=
for pid in $(tagged_pids); do seen="$seen $(cat "/proc/$pid/comm" 2>/dev/null):$(stat -c %U "/proc/$pid")"; done
for want in lighttpd:www-data ptz-handler:$user; do
  [[ " $seen " == *" $want "* ]] || fail "expected $want among:$seen"
done
[ "$(stat -c '%a %G' "/dev/shm/$tag")" = "640 $user" ] || fail "record: $(stat -c '%a %G' "/dev/shm/$tag")"
[ "$(stat -c '%a %G' "/run/$tag/conf.sock")" = "660 $user" ] || fail "socket: $(stat -c '%a %G' "/run/$tag/conf.sock")"

kill -TERM "$serve_pid"
for _ in $(seq $((stop_s * 10))); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$serve_pid" 2>/dev/null && fail "serve --lan's end after SIGTERM: not done within $stop_s s (15 s here, scaled)"
status=0
wait "$serve_pid" || status=$?
serve_pid=
[ "$status" -eq 0 ] || fail "serve --lan exited with $status after SIGTERM"
left=$(tagged_pids)
[ -z "$left" ] || fail "still running after serve stopped: $left"
echo "serve --lan: OK"

# Sourced by the tests that run scripts/serve end to end: a private copy of
# the stack (own port, record, socket and IPC namespace), its log, and
# cleanup of everything it started. The caller sets `tag` first. Ports,
# the IPC namespace, users, what serve started and every wait's limit come
# from stack/stack.py ($stack).
#   serve_prepare          temp dir, a copy of the handler www-data can run
#   serve_start [ARG...] [-- VAR=...]
#                          starts scripts/serve ARGs with these settings on top,
#                          on a free port; when another program takes that
#                          port before lighttpd binds it, again on another
#   serve_processes        "PID NAME USER" of each process serve started
#   wait_until LIMIT STEP COMMAND...
#                          runs COMMAND until it succeeds; fails naming STEP
#                          after LIMIT s ($start_limit, $stop_limit, $step_limit)
#   serve_signal SIG       sends serve SIG and waits for its end ($serve_status)
#   serve_ended STEP       waits for serve to end by itself after STEP
#   serve_user NAME        creates a user and group NAME for this run only
#   serve_stop_and_clean   (the EXIT trap) stops serve, kills what is left,
#                          removes files and the users it created

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
serve=$repo/scripts/serve
stack=$repo/stack/stack.py
tmp=$(mktemp -d "/tmp/$tag.XXXXXX")
log=$tmp/serve.log
run_dir=/run/$tag.fcgi
serve_pid=
serve_ns=
serve_status=
port=
made_users=
# Seconds for serve to come up, to end once asked or once a part died, and
# for one request's effect to show.
read -r start_limit stop_limit step_limit < <("$stack" limit 60 15 10)

fail() {
  echo "FAIL: $*" >&2
  echo "--- serve output ---" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
}

wait_until() {
  local limit=$1 step=$2 deadline=$((SECONDS + $1))
  shift 2
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "waited $limit s for $step"
    sleep 0.1
  done
}

# serve runs in an IPC namespace of its own (stack.py ipc): everything it
# started is there, whoever has become its parent. The test holds it open
# ($serve_ns_fd), so that its number goes to no other namespace meanwhile.
serve_ns_fd=
serve_processes() {
  [ -z "$serve_ns" ] || "$stack" ipc-processes "$serve_ns"
}

serve_gone() { ! kill -0 "$serve_pid" 2>/dev/null; }

serve_stop_and_clean() {
  if [ -n "$serve_pid" ] && kill -0 "$serve_pid" 2>/dev/null; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    local deadline=$((SECONDS + stop_limit))
    until serve_gone || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
  fi
  [ -z "$serve_ns" ] || "$stack" ipc-kill "$serve_ns" || true
  [ -z "$serve_ns_fd" ] || exec {serve_ns_fd}<&-
  rm -rf -- "$tmp" "/run/$tag" "$run_dir"
  rm -f -- "/dev/shm/$tag"
  for name in $made_users; do "$stack" account remove "$name" || true; done
}
trap serve_stop_and_clean EXIT

serve_prepare() {
  # lighttpd runs the handler as www-data, which may not reach the build tree.
  chmod 0755 "$tmp"
  install -m 0755 "${PTZ_HANDLER_BIN:-$PTZ_BUILD_DIR/ptz-handler}" "$tmp/ptz-handler"
  # The ONVIF service is taken from beside the handler, its discovery
  # responder from beside the service.
  install -m 0755 "${PTZ_ONVIF_BIN:-$PTZ_BUILD_DIR/ptz-onvif}" "$tmp/ptz-onvif"
  install -m 0755 "$(dirname "${PTZ_ONVIF_BIN:-$PTZ_BUILD_DIR/ptz-onvif}")/ptz-onvif-discovery" "$tmp/ptz-onvif-discovery"
  serve_env=(
    PTZ_SERVE_NO_BUILD=1
    PTZ_HANDLER_BIN="$tmp/ptz-handler"
    PTZ_WEB_DIR="$tmp/web"
    PTZ_RUN_DIR="$run_dir"
    PTZ_ONVIF_STATE_DIR="$tmp/onvif-state"
    CAMERA_INFO_SHM="/$tag"
    CAMERA_CONF_SOCKET="/run/$tag/conf.sock"
  )
}

serve_user() {
  "$stack" account add "$1" || fail "cannot make the user $1"
  made_users="$made_users $1"
}

# $serve_pid is stack.py's on-free-port, in serve's IPC namespace and its
# parent: it passes SIGTERM and SIGINT on and exits with serve's status.
# Each start has a log of its own.
serve_start() {
  local args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  : >"$log"
  rm -f -- "$tmp/port"
  own_ns=$(readlink /proc/self/ns/ipc)
  # serve raises msg_max itself in the new namespace, and says so.
  env "${serve_env[@]}" "$@" "$stack" ipc --stock-limit -- "$stack" on-free-port \
    --log "$log" --port-file "$tmp/port" -- "$serve" "${args[@]}" 2>>"$log" &
  serve_pid=$!
  serve_ns=
  [ -z "$serve_ns_fd" ] || exec {serve_ns_fd}<&-
  serve_ns_fd=
  wait_until "$start_limit" "serve's port and its 'serving' line" serve_up
  port=$(cat "$tmp/port")
}

serve_up() {
  if [ -z "$serve_ns" ] && exec {serve_ns_fd}<"/proc/$serve_pid/ns/ipc"; then
    serve_ns=$(readlink "/proc/$$/fd/$serve_ns_fd")
    if [ "$serve_ns" = "$own_ns" ]; then # not yet its own
      exec {serve_ns_fd}<&-
      serve_ns= serve_ns_fd=
    fi
  fi 2>/dev/null
  [ -n "$serve_ns" ] && [ -s "$tmp/port" ] && grep -q "serve: serving http" "$log" && return 0
  serve_gone && fail "serve stopped at start-up"
  return 1
}

# serve's end within the limit; its exit status in $serve_status.
serve_ended() {
  wait_until "$stop_limit" "serve's end after $1" serve_gone
  serve_status=0
  wait "$serve_pid" || serve_status=$?
  serve_pid=
}

serve_signal() {
  kill -"$1" "$serve_pid"
  serve_ended "SIG$1"
}

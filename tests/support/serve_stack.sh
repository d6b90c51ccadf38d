# Sourced by the tests that run scripts/serve end to end: a private copy of
# the stack (own port, record, socket and IPC namespace), its log, and
# cleanup of everything it started. The caller sets `tag` first. Ports,
# the IPC namespace and users come from stack/stack.py ($stack).
#   serve_prepare          temp dir, a copy of the handler www-data can run
#   serve_start [ARG...] [-- VAR=...]
#                          starts scripts/serve ARGs with these settings on top,
#                          on a free port; when another program takes that
#                          port before lighttpd binds it, again on another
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
port=
made_users=

fail() {
  echo "FAIL: $*" >&2
  echo "--- serve output ---" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
}

# Processes started for the test carry the tag in their environment
# (lighttpd's handler gets it through bin-environment).
tagged_pids() {
  grep -lszx "CAMERA_INFO_SHM=/$tag" /proc/[0-9]*/environ | sed 's#^/proc/\([0-9]*\)/environ$#\1#' | grep -vx "$$" || true
}

serve_stop_and_clean() {
  if [ -n "$serve_pid" ] && kill -0 "$serve_pid" 2>/dev/null; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for pid in $(tagged_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf -- "$tmp" "/run/$tag" "$run_dir" "$run_dir.2"
  rm -f -- "/dev/shm/$tag"
  for name in $made_users; do "$stack" account remove "$name" || true; done
}
trap serve_stop_and_clean EXIT

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

serve_prepare() {
  # lighttpd runs the handler as www-data, which may not reach the build tree.
  chmod 0755 "$tmp"
  install -m 0755 "${PTZ_HANDLER_BIN:-$PTZ_BUILD_DIR/ptz-handler}" "$tmp/ptz-handler"
  serve_env=(
    PTZ_SERVE_NO_BUILD=1
    PTZ_HANDLER_BIN="$tmp/ptz-handler"
    PTZ_WEB_DIR="$tmp/web"
    PTZ_RUN_DIR="$run_dir"
    CAMERA_INFO_SHM="/$tag"
    CAMERA_CONF_SOCKET="/run/$tag/conf.sock"
  )
}

serve_user() {
  "$stack" account add "$1" || fail "cannot make the user $1"
  made_users="$made_users $1"
}

# $serve_pid is stack.py's on-free-port, which stays serve's parent: it
# passes SIGTERM on and exits with serve's status.
serve_start() {
  local args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  # serve raises msg_max itself in the new namespace, and says so.
  env "${serve_env[@]}" "$@" "$stack" on-free-port --log "$log" --port-file "$tmp/port" -- \
    "$stack" ipc --stock-limit -- "$serve" "${args[@]}" 2>>"$log" &
  serve_pid=$!
  local limit
  limit=$("$stack" limit 60)
  for _ in $(seq $((limit * 10))); do
    [ -s "$tmp/port" ] && grep -q "serve: serving http" "$log" && break
    kill -0 "$serve_pid" 2>/dev/null || fail "serve stopped at start-up"
    sleep 0.1
  done
  grep -q "serve: serving http" "$log" || fail "serve to come up: not done within $limit s (60 s here, scaled)"
  port=$(cat "$tmp/port")
}

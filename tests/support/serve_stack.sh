# Sourced by the tests that run scripts/serve end to end: a private copy of
# the stack (own port, record, socket and IPC namespace), its log, and
# cleanup of everything it started. The caller sets `tag` first.
#   serve_prepare          temp dir, a copy of the handler www-data can run
#   serve_start [ARG...] [-- VAR=...]
#                          starts scripts/serve ARGs with these settings on top,
#                          on a random free port; when another program takes
#                          that port before lighttpd binds it, again on another
#   serve_user NAME        creates a user and group NAME for this run only
#   serve_stop_and_clean   (the EXIT trap) stops serve, kills what is left,
#                          removes files and the users it created

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
serve=$repo/scripts/serve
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
  for name in $made_users; do
    userdel "$name" 2>/dev/null || true
    groupdel "$name" 2>/dev/null || true
  done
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
  groupadd --system "$1"
  made_users="$made_users $1"
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin -g "$1" "$1"
}

serve_start() {
  local args=() attempt
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    port_answers "$port" && continue
    # env and unshare exec, so $! is serve itself; serve raises msg_max in the new namespace.
    env "${serve_env[@]}" PTZ_PORT="$port" "$@" unshare --ipc "$serve" "${args[@]}" >"$log" 2>&1 &
    serve_pid=$!
    for _ in $(seq 300); do
      grep -q "serve: serving http" "$log" && return 0
      kill -0 "$serve_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$serve_pid" 2>/dev/null && fail "serve did not come up in 30 s"
    # Another program took the port between serve's check and lighttpd's bind.
    grep -qE "already taken|Address already in use" "$log" || fail "serve stopped at start-up"
    echo "port $port was taken (attempt $attempt); trying another"
  done
  fail "no free port in 5 attempts"
}

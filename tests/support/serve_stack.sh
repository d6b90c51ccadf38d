# Sourced by the tests that run scripts/serve end to end: a private copy of
# the stack (free port, own record, socket and IPC namespace), its log, and
# cleanup of everything it started. The caller sets `tag` first.
#   serve_prepare          temp dir, free port, a copy of the handler www-data can run
#   serve_start VAR=...    starts scripts/serve with these settings on top
#   serve_stop_and_clean   (the EXIT trap) stops serve, kills what is left, removes files

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
serve=$repo/scripts/serve
tmp=$(mktemp -d "/tmp/$tag.XXXXXX")
log=$tmp/serve.log
run_dir=/run/$tag.fcgi
serve_pid=
port=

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
}
trap serve_stop_and_clean EXIT

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

serve_prepare() {
  local candidate
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 40000))
    if ! port_answers "$candidate"; then port=$candidate; break; fi
  done
  [ -n "$port" ] || fail "no free port found"
  # lighttpd runs the handler as www-data, which may not reach the build tree.
  chmod 0755 "$tmp"
  install -m 0755 "${PTZ_HANDLER_BIN:-$PTZ_BUILD_DIR/ptz-handler}" "$tmp/ptz-handler"
  serve_env=(
    PTZ_SERVE_NO_BUILD=1
    PTZ_PORT="$port"
    PTZ_HANDLER_BIN="$tmp/ptz-handler"
    PTZ_WEB_DIR="$tmp/web"
    PTZ_RUN_DIR="$run_dir"
    CAMERA_INFO_SHM="/$tag"
    CAMERA_CONF_SOCKET="/run/$tag/conf.sock"
  )
}

serve_start() {
  # env and unshare exec, so $! is serve itself; serve raises msg_max in the new namespace.
  env "${serve_env[@]}" "$@" unshare --ipc "$serve" >"$log" 2>&1 &
  serve_pid=$!
  for _ in $(seq 300); do
    grep -q "serve: serving http" "$log" && break
    kill -0 "$serve_pid" 2>/dev/null || fail "serve stopped at start-up"
    sleep 0.1
  done
  grep -q "serve: serving http" "$log" || fail "serve did not come up in 30 s"
}

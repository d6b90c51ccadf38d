# Sourced by what drives the emulated board (board/boot-test, board/bench):
# boots of board/camera-vm on a port of its own, in the background, with
# the board's files in $vm_work/run (its flash kept from one boot to the
# next), and the way to end them. The image is the one "camera-vm image"
# built last (PTZ_VM_BUILD_DIR). The caller sets vm_work and vm_name (the
# prefix of its messages) first.
#   vm_boot [VAR=VALUE...]  boots with these settings on top, returns once it
#                           serves HTTPS; when another program takes the port
#                           first, boots again on another (stack.py)
#   vm_running              fails at once when camera-vm or QEMU has stopped
#   vm_control COMMAND      one command on the guest's control channel
#   vm_poweroff             powers the guest off and waits for camera-vm to end
#   vm_fail MESSAGE         shows what camera-vm and the guest said, then fails
# The EXIT trap stops whatever is still running. Sets vm_port, vm_run (the
# board's files: cert.pem, camera.log, console.log, system.log, flash.img)
# and vm_log.

vm_board=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
vm_repo=$(dirname "$vm_board")
vm_run=$vm_work/run
vm_log=$vm_work/camera-vm.log
# For the guest to boot or power off, emulated: 300 s on an idle machine, scaled (stack.py).
vm_wait_s=$("$vm_repo/stack/stack.py" limit 300)
vm_pid=
vm_port=

vm_fail() {
  echo "--- camera-vm:" >&2
  tail -n 20 "$vm_log" >&2 || true
  echo "--- the guest's console:" >&2
  tail -n 30 "$vm_run/console.log" >&2 || true
  echo "$vm_name: $*" >&2
  exit 1
}

vm_cleanup() {
  if [ -n "$vm_pid" ] && kill -0 "$vm_pid" 2>/dev/null; then
    kill -TERM "$vm_pid" 2>/dev/null || true
    wait "$vm_pid" 2>/dev/null || true
  fi
  # QEMU itself, should camera-vm have gone without stopping it.
  if [ -s "$vm_run/qemu.pid" ]; then kill -KILL "$(cat "$vm_run/qemu.pid")" 2>/dev/null || true; fi
}
trap vm_cleanup EXIT

vm_boot() {
  local waited=0
  mkdir -p "$vm_work"
  : >"$vm_log"
  rm -f -- "$vm_work/port"
  # stack.py picks the port and stays camera-vm's parent: SIGTERM reaches it.
  env PTZ_VM_RUN_DIR="$vm_run" PTZ_VM_NO_BUILD=1 PTZ_VM_BOOT_TIMEOUT="$vm_wait_s" "$@" \
    "$vm_repo/stack/stack.py" on-free-port --log "$vm_log" --port-file "$vm_work/port" -- \
    "$vm_board/camera-vm" &
  vm_pid=$!
  until grep -q '^camera-vm: serving ' "$vm_log"; do
    if ! kill -0 "$vm_pid" 2>/dev/null; then
      local status=0
      wait "$vm_pid" || status=$?
      vm_pid=
      vm_fail "camera-vm stopped before it served (status $status)"
    fi
    [ "$waited" -lt $((vm_wait_s * 5)) ] || vm_fail "camera-vm did not serve in $vm_wait_s s (booting the guest)"
    waited=$((waited + 1))
    sleep 0.2
  done
  vm_port=$(cat "$vm_work/port")
}

vm_running() {
  kill -0 "$vm_pid" 2>/dev/null || vm_fail "camera-vm stopped"
  [ -s "$vm_run/qemu.pid" ] && kill -0 "$(cat "$vm_run/qemu.pid")" 2>/dev/null || vm_fail "QEMU stopped"
}

vm_control() { PTZ_PORT=$vm_port PTZ_VM_RUN_DIR=$vm_run "$vm_board/camera-vm" control "$1"; }

vm_poweroff() {
  local status=
  vm_control poweroff >/dev/null || true
  for _ in $(seq "$vm_wait_s"); do
    kill -0 "$vm_pid" 2>/dev/null || { status=0; wait "$vm_pid" || status=$?; break; }
    sleep 1
  done
  [ -n "$status" ] || vm_fail "the guest did not power off in $vm_wait_s s"
  vm_pid=
  [ "$status" = 0 ] && grep -q '^camera-vm: the guest powered off' "$vm_log" ||
    vm_fail "camera-vm ended with status $status"
}

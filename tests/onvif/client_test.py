#!/usr/bin/env python3
"""The ONVIF service against the npm `onvif` client, then the npm
`node-onvif` client (second_client_test.mjs), through lighttpd as
the development form serves it (stack.py's Stack, with the service's
discovery responder), with the camera simulator at its own speeds, in an
IPC namespace and a network namespace of its own (discovery's port and
group are fixed).

    client_test.py BUILD_DIR

Installs the clients' locked versions (npm ci) once, runs client_test.mjs
(discovery, every PTZ operation, the refusals), restarts the servers, runs
it again to find the camera at the same address and recall a preset set
before, then second_client_test.mjs. Root only (namespaces, lighttpd dropping to www-data); exit
status 77 when not root.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'stack'))
from stack import (DEPLOY, Failure, Stack, check, constant, enter_ipc_namespace, enter_net_namespace,  # noqa: E402
                   limit, stop_process)

NODE_TIMEOUT_S = 240
SIM_START_S = 30


def npm_install():
    """Exactly the locked version; two runs at once install once."""
    lock = os.path.join(HERE, '.npm-install.lock')
    script = ('flock 9; [ -d node_modules/onvif ] && [ -d node_modules/node-onvif ] || '
              'timeout 300 npm ci --no-audit --no-fund --loglevel=error')
    out = subprocess.run(['bash', '-c', f'{script} 9>"{lock}"'], cwd=HERE, capture_output=True, text=True, timeout=600)
    check(out.returncode == 0, f'npm ci: {out.stdout}{out.stderr}')


def start_simulator(build, tmp, record, socket_path, log):
    os.makedirs(os.path.dirname(socket_path), exist_ok=True)
    env = {**os.environ, 'CAMERA_INFO_SHM': record, 'CAMERA_CONF_SOCKET': socket_path}
    sim = subprocess.Popen([os.path.join(build, 'camera-sim'), '--group', 'www-data'], env=env,
                           stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + SIM_START_S
    while not os.path.exists(socket_path) or not os.path.exists('/dev/shm' + record):
        check(sim.poll() is None, f'camera-sim stopped at start-up (status {sim.returncode})')
        check(time.monotonic() < deadline, f'camera-sim: no socket after {SIM_START_S} s')
        time.sleep(0.05)
    return sim


def node(phase, env, script='client_test.mjs'):
    out = subprocess.run(['node', os.path.join(HERE, script), phase], env=env, cwd=HERE,
                         capture_output=True, text=True, timeout=NODE_TIMEOUT_S)
    print(out.stdout, end='', flush=True)
    check(out.returncode == 0, f'client_test.mjs {phase}: {out.stderr}')


def main(build):
    if os.geteuid() != 0:
        print('SKIP: needs root')
        return 77
    npm_install()
    enter_ipc_namespace()
    enter_net_namespace()
    tmp = tempfile.mkdtemp(prefix='ptz-onvif-client.')
    os.chmod(tmp, 0o755)
    record = f'/ptz-onvif-client.{os.getpid()}'
    socket_path = os.path.join(tmp, 'camera', 'conf.sock')
    sim_log_path = os.path.join(tmp, 'camera-sim.log')
    sim = stack = None
    with open(sim_log_path, 'ab', buffering=0) as sim_log:
        try:
            sim = start_simulator(build, tmp, record, socket_path, sim_log)
            stack = Stack('lighttpd-fastcgi', DEPLOY, os.path.join(build, 'ptz-handler'),
                          onvif=os.path.join(build, 'ptz-onvif'))
            stack.open_camera(record, socket_path)
            stack.start()
            with open(os.path.join(stack.settings['PTZ_ONVIF_STATE_DIR'], 'device-uuid')) as f:
                endpoint = f.read().strip()
            # Answers come within half a second; a probe waits its whole time.
            env = {**os.environ, 'ONVIF_PORT': str(stack.port), 'SIM_LOG': sim_log_path,
                   'STATE_FILE': os.path.join(tmp, 'state.json'), 'ENDPOINT': endpoint,
                   'PROBE_MS': str(round(1000 * limit(2))),
                   'MAX_ENVELOPE': str(constant('onvif/soap_message.h', 'kMaxEnvelopeBytes'))}
            node('moves', env)
            stack.alive()
            check(sim.poll() is None, 'camera-sim stopped')
            # The service restarted: its presets are what it finds on disk.
            stack.restart()
            node('after-restart', {**env, 'ONVIF_PORT': str(stack.port)})
            stack.alive()
            print('ok: the npm onvif client drove every PTZ operation')
            # A second client, another code base: a move across the whole
            # pan range takes 2 s at the simulator's speed.
            node('', {**env, 'ONVIF_PORT': str(stack.port), 'STEP_MS': str(round(1000 * limit(10)))},
                 'second_client_test.mjs')
            stack.alive()
            print('ok: the npm node-onvif client drove the PTZ operations too')
            return 0
        except (Failure, subprocess.TimeoutExpired) as failure:
            print(f'FAIL: {failure}', file=sys.stderr)
            if stack:
                print(stack.logs(), file=sys.stderr)
            with open(sim_log_path, errors='replace') as f:
                print('--- camera-sim ---\n' + f.read()[-4000:], file=sys.stderr)
            return 1
        finally:
            if stack:
                stack.stop()
                stack.cleanup()
            stop_process(sim)
            subprocess.run(['rm', '-rf', tmp], check=False)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))

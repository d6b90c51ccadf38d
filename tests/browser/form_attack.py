#!/usr/bin/env python3
"""The hostile pages of lan_attack_test.mjs against one deployment form of
deploy/forms.json, started from its shipped configuration (stack/stack.py),
with camera-sim behind it and headless Chromium in front of it.

    form_attack.py FORM

Environment: PTZ_BUILD_DIR (camera-sim, and the tree deploy.install puts in
tests/deploy/prefix), PTZ_SCREENSHOT_DIR, PTZ_BROWSER_LIMIT_S (a bound on
the browser's whole run, for one that hangs), CHROMIUM. Needs root (IPC namespace, users of its own,
servers dropping to www-data); runs the npm install run_browser_test.sh does.
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'stack'))
from stack import FORMS, START_TIMEOUT_S, Failure, Stack, check, enter_ipc_namespace, setgid_unsanitizable  # noqa: E402

SKIP = 77
LOGIN = ('operator', 'browser pass phrase')
# A dashboard the LAN forms trust (nginx's form needs one in its map); none of the hostile pages.
TRUSTED_ORIGIN = 'https://dashboard.test:9443'


def npm_install():
    # Both browser tests (and other copies of the suite) may get here at once.
    with open(os.path.join(HERE, '.npm-install.lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(os.path.join(HERE, 'node_modules', 'playwright-core')):
            subprocess.run(['npm', 'ci', '--no-audit', '--no-fund', '--loglevel=error'], cwd=HERE, check=True,
                           timeout=300)


def spki(cert):
    key = subprocess.run(['openssl', 'x509', '-in', cert, '-pubkey', '-noout'], capture_output=True, check=True)
    der = subprocess.run(['openssl', 'pkey', '-pubin', '-outform', 'der'], input=key.stdout, capture_output=True,
                         check=True)
    digest = subprocess.run(['openssl', 'dgst', '-sha256', '-binary'], input=der.stdout, capture_output=True,
                            check=True)
    return subprocess.run(['base64'], input=digest.stdout, capture_output=True, check=True).stdout.decode().strip()


def run(name):
    form = FORMS[name]
    build = os.environ['PTZ_BUILD_DIR']
    npm_install()
    # The installed tree (deploy.install), where www-data and the handler's user can reach it.
    tmp = tempfile.mkdtemp(prefix=f'ptz-browser-{name}.')
    os.chmod(tmp, 0o755)
    prefix = os.path.join(tmp, 'prefix')
    shutil.copytree(os.path.join(build, 'tests', 'deploy', 'prefix'), prefix, symlinks=True)
    stack = Stack(form, os.path.join(prefix, 'share/ptz-handler/deploy'), os.path.join(prefix, 'bin', form['binary']),
                  web_dir=os.path.join(prefix, 'share/ptz-handler/web'), trusted_origin=TRUSTED_ORIGIN)
    sim = None
    try:
        camera_dir = os.path.join(stack.tmp, 'camera')
        os.mkdir(camera_dir)
        record, socket_path = f'/ptz-browser-{name}.{os.getpid()}', os.path.join(camera_dir, 'conf.sock')
        camera_log = os.path.join(stack.tmp, 'camera.log')
        with open(camera_log, 'wb') as out:
            sim = subprocess.Popen([os.path.join(build, 'camera-sim'), '--instant', '--group', stack.camera_group],
                                   env={**os.environ, 'CAMERA_INFO_SHM': record, 'CAMERA_CONF_SOCKET': socket_path},
                                   stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(socket_path):
            check(sim.poll() is None, f'camera-sim stopped: {open(camera_log).read()}')
            check(time.monotonic() < deadline, f'camera-sim: no socket after {START_TIMEOUT_S} s')
            time.sleep(0.05)
        stack.open_camera(record, socket_path)
        env = {**os.environ, 'CAMERA_URL': None, 'ENDPOINT': form['endpoint'], 'CAMERA_LOG': camera_log,
               'SCREENSHOT_NAME': f'attack-{name}.png'}
        if form['users']:
            stack.add_user(*LOGIN)
            env['PTZ_LOGIN'] = ':'.join(LOGIN)
        stack.start()
        env['CAMERA_URL'] = stack.url + '/'
        if form['lan']:
            env['CAMERA_SPKI'] = spki(os.path.join(stack.settings['PTZ_TLS_DIR'], 'cert.pem'))
            env['ACCESS_LOG'] = stack.settings['PTZ_ACCESS_LOG']
        print(f'{name} on {stack.url}', flush=True)
        node = subprocess.run(['node', os.path.join(HERE, 'lan_attack_test.mjs')], env=env,
                              timeout=int(os.environ['PTZ_BROWSER_LIMIT_S']), check=False)
        stack.alive()
        check(sim.poll() is None, 'camera-sim stopped')
        if node.returncode != 0:
            print(stack.logs(), file=sys.stderr)
            raise Failure(f'{name}: the hostile pages got through (above)')
    finally:
        if sim is not None:
            sim.terminate()
            sim.wait()
        stack.stop()
        stack.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv):
    if len(argv) != 2 or argv[1] not in FORMS:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print('SKIP: needs root')
        return SKIP
    if setgid_unsanitizable(FORMS[argv[1]], os.path.join(os.environ['PTZ_BUILD_DIR'], 'tests', 'deploy', 'prefix')):
        print('SKIP: a set-group-ID handler built with AddressSanitizer cannot run its leak check')
        return SKIP
    try:
        enter_ipc_namespace()
        run(argv[1])
    except Failure as failure:
        print(f'FAIL: {failure}', file=sys.stderr)
        return 1
    print(f'{argv[1]}: OK')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

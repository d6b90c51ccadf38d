#!/usr/bin/env python3
"""BusyBox httpd with ptz-handler as a CGI program (deploy/ptz-busybox-httpd).

    busybox_test.py PREFIX

As deploy_test.py does for the other samples: the installed tree copied into
a private folder, a fake camera behind the server, requests through curl.
Here the handler is at /cgi-bin/ptz, everything asks for a login (a users
file that ptz-user writes with sha512-crypt hashes), and the server listens
on 127.0.0.1 alone. Runs as root, in its own IPC namespace.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_test import (START_TIMEOUT_S, WEB_USER, ZOOM_STOP, Deployment, Failure, check, check_confinement,
                         check_requests, curl, log, run_checks, start_on_free_port, test_main)

USER_NAME = 'operator'
PASSWORD = 'a long pass phrase'
LOGIN = ['-u', f'{USER_NAME}:{PASSWORD}']
ENDPOINT = '/cgi-bin/ptz'
REPORT = b'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n'


class BusyBoxDeployment(Deployment):
    def __init__(self, prefix):
        super().__init__('busybox-httpd', prefix, handler_user=WEB_USER)
        self.handler_start = 'cgi'
        self.endpoint = ENDPOINT
        self.users_file = os.path.join(self.tmp, 'users')
        self.run_dir = os.path.join(self.tmp, 'busybox')
        self.script = os.path.join(self.deploy_dir, 'ptz-busybox-httpd')

    def add_user(self, name, method):
        out = subprocess.run([os.path.join(self.deploy_dir, 'ptz-user'), 'add', name], input=PASSWORD + '\n',
                             env={**os.environ, 'PTZ_USERS_FILE': self.users_file, 'PTZ_HASH_METHOD': method},
                             capture_output=True, text=True, check=False, timeout=60)
        check(out.returncode == 0, f'ptz-user add {name}: {out.stderr}')

    def env(self, port):
        return {'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin'), **self.camera.env(),
                'PTZ_PORT': str(port), 'PTZ_HANDLER_BIN': self.handler, 'PTZ_WEB_DIR': self.web_dir,
                'PTZ_USERS_FILE': self.users_file, 'PTZ_RUN_DIR': self.run_dir,
                # Must not reach the handler: BusyBox passes its environment on.
                'PTZ_NOT_FOR_THE_HANDLER': '1'}

    def start(self):
        self.port = start_on_free_port(lambda port: self.start_process([self.script], self.env(port)),
                                       self.kind, self.server_log.name)
        self.url = f'http://127.0.0.1:{self.port}'

    def get(self, path, *options):
        return curl(self.url + path, *LOGIN, *options)


def check_hash_settings(d):
    """ptz-user's sha512-crypt: its rounds in the hash; settings it cannot
    honour refused, the file left as it was."""
    cases = [
        # what, settings, the hash's start (None: refused)
        ('sha512-crypt, default rounds', {'PTZ_HASH_METHOD': 'sha512crypt'}, '$6$rounds=100000$'),
        ('sha512-crypt, rounds set', {'PTZ_HASH_METHOD': 'sha512crypt', 'PTZ_HASH_ROUNDS': '5000'}, '$6$'),
        ('yescrypt, the default', {}, '$y$'),
        ('an unknown method', {'PTZ_HASH_METHOD': 'md5crypt'}, None),
        ('too few rounds', {'PTZ_HASH_METHOD': 'sha512crypt', 'PTZ_HASH_ROUNDS': '4999'}, None),
        ('rounds not a number', {'PTZ_HASH_METHOD': 'sha512crypt', 'PTZ_HASH_ROUNDS': '1e5'}, None),
    ]
    for what, settings, want in cases:
        out = subprocess.run([os.path.join(d.deploy_dir, 'ptz-user'), 'add', USER_NAME], input=PASSWORD + '\n',
                             env={**os.environ, 'PTZ_USERS_FILE': d.users_file, **settings},
                             capture_output=True, text=True, check=False, timeout=60)
        if want is None:
            check(out.returncode != 0 and not os.path.exists(d.users_file), f'{what}: not refused: {out.stderr}')
        else:
            with open(d.users_file) as f:
                line = f.read()
            check(out.returncode == 0 and line.startswith(f'{USER_NAME}:{want}'), f'{what}: {line!r} {out.stderr}')
            os.unlink(d.users_file)
        log(f'ok: ptz-user, {what}: {want or "refused"}')


def check_refused_users(d):
    """The script does not start without a user, nor with a user whose hash
    BusyBox cannot check (yescrypt, ptz-user's default)."""
    for what, prepare, reason in (
            ('no users file', lambda: None, 'add a user first'),
            ('a yescrypt user', lambda: d.add_user('yescrypt-user', 'yescrypt'), 'sha512crypt')):
        prepare()
        try:
            out = subprocess.run([d.script], env=d.env(1), capture_output=True, text=True, check=False,
                                 timeout=START_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure(f'{what}: the server started')
        check(out.returncode != 0 and reason in out.stderr, f'{what}: status {out.returncode}, {out.stderr!r}')
        log(f'ok: {what}: refused to start')
    os.unlink(d.users_file)


def started(d):
    d.add_user(USER_NAME, 'sha512crypt')
    d.start()
    log(f'busybox httpd on {d.url}')


def check_login(d):
    """Everything asks for the login: the handler and the page; a wrong one
    reaches nothing."""
    d.camera.set_record(16000, 3100, 10)
    move = ENDPOINT + '?pan=90000&tilt=-45000'
    for what, path, options in (
            ('no login', move, []),
            ('wrong password', move, ['-u', f'{USER_NAME}:wrong password']),
            ('unknown user', move, ['-u', f'nobody:{PASSWORD}']),
            ('report without a login', ENDPOINT, []),
            ('page without a login', '/', []),
            ('path below the handler without a login', ENDPOINT + '/x?pan=90000&tilt=-45000', [])):
        status, _, _ = curl(d.url + path, *options)
        check(status == 401, f'{what}: HTTP {status}, expected 401')
        check(d.camera.take(0, what) == [], f'{what} reached the camera')
        log(f'ok: {what}: 401')


def check_page(d):
    """The page's endpoint.js names the handler's URL here, and the page,
    in headless Chromium with the login in its address, reads the position
    through it (which stops the zoom)."""
    status, _, script = d.get('/endpoint.js')
    found = re.search(rb"export const ENDPOINT = '([^']*)';", script)
    check(status == 200 and found, f'endpoint.js: HTTP {status} {script!r}')
    d.camera.set_record(16000, 3100, 10)
    status, _, body = d.get('/' + found.group(1).decode())
    check((status, body) == (200, REPORT), f'the page\'s endpoint {found.group(1)!r}: HTTP {status} {body!r}')
    d.camera.take(2, 'report')
    log(f'ok: endpoint.js names {found.group(1).decode()}, which answers')

    login = f'{USER_NAME}:{PASSWORD}'.replace(' ', '%20')
    out = subprocess.run([os.environ.get('CHROMIUM', 'chromium'), '--headless', '--no-sandbox', '--disable-gpu',
                          f'--user-data-dir={d.tmp}/chromium', '--virtual-time-budget=10000', '--dump-dom',
                          f'http://{login}@127.0.0.1:{d.port}/'],
                         capture_output=True, text=True, check=False, timeout=60)
    readout = dict(re.findall(r'id="readout-(pan|tilt|zoom)">([^<]*)<', out.stdout))
    check(readout == {'pan': '90.0°', 'tilt': '−45°', 'zoom': '10'},
          f'the page in Chromium shows {readout}; its error box: {re.findall(r"id=.error.[^>]*>([^<]*)<", out.stdout)}')
    check(d.camera.take(2, 'the page\'s read') == ZOOM_STOP, 'the page\'s read')
    log(f'ok: the page in Chromium reads the position through it: {readout}')


def check_clean_environment(d):
    """BusyBox hands its environment to every CGI program: it has the camera
    settings alone."""
    with open(f'/proc/{d.procs[-1].pid}/environ', 'rb') as f:
        names = sorted(entry.split(b'=', 1)[0].decode() for entry in f.read().split(b'\0') if entry)
    check(names == sorted(d.camera.env()), f'busybox httpd runs with {names}')
    log(f'ok: busybox httpd (and so the handler) has {names} alone')


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    return test_main('busybox-httpd', argv, lambda: run_checks(BusyBoxDeployment(argv[1]), [
        check_hash_settings, check_refused_users, started, check_login, check_requests, check_page, check_clean_environment,
        check_confinement]))


if __name__ == '__main__':
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""The LAN forms of the sample deployments, each with its real web server.

    lan_test.py KIND PREFIX
        KIND: nginx-spawn-fcgi, lighttpd-fastcgi, lighttpd-cgi
    lan_test.py units PREFIX
        systemd-analyze verify and security on the installed service units

As deploy_test.py does, the installed tree (deploy.install) is copied into a
private folder and a fake camera stands behind the server; here the camera
belongs to a group made for this run, the handler runs as a user of that
name, and the server speaks HTTPS with the certificate "ptz-lan" makes.
curl verifies it with --cacert. Runs as root, in its own IPC namespace.
"""
import base64
import grp
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_test import (MOVE, OK, SKIP, WEB_USER, ZOOM_STOP, Deployment, as_user, check, connect_as, curl, log,
                         nginx_main_conf, processes_of, run_checks, start_on_free_port, test_main, wait_for)

OUTSIDER = 'nobody'
USER_NAME = 'operator'
PASSWORD = 'a long pass phrase'
HOSTS = '127.0.0.1 localhost'
TRUSTED_ORIGIN = 'https://dashboard.test:9443'
HEADERS = {
    'x-frame-options': 'DENY',
    'x-content-type-options': 'nosniff',
    'referrer-policy': 'no-referrer',
}
CSP_PARTS = ("default-src 'self'", "frame-ancestors 'none'")
MOVED = [(MOVE, '90.000000,45.000000')]
MOVE_QUERY = '/ptz?pan=90000&tilt=-45000'
LOGIN = ['-u', f'{USER_NAME}:{PASSWORD}']
SLOW_CLIENT_LIMIT_S = 15  # both servers close an idle half-request after 10 s


def run(argv, env=None, stdin=None):
    out = subprocess.run(argv, env=env, input=stdin, capture_output=True, text=True, check=False, timeout=60)
    check(out.returncode == 0, f'{" ".join(argv)}: {out.stdout}{out.stderr}')
    return out


class LanDeployment(Deployment):
    """A deployment of deploy_test.py in its LAN form: own user and group,
    users file, certificate, HTTPS."""

    def __init__(self, kind, prefix):
        # The handler's user and the camera's group, for this run only.
        self.account = f'ptzl{os.getpid()}'
        run(['groupadd', '--system', self.account])
        run(['useradd', '--system', '--no-create-home', '--home-dir', '/nonexistent', '--shell',
             '/usr/sbin/nologin', '-g', self.account, self.account])
        super().__init__(kind, prefix, handler_user=self.account)
        self.camera_group = self.account
        self.users_file = os.path.join(self.tmp, 'users')
        self.tls_dir = os.path.join(self.tmp, 'tls')
        self.cert = os.path.join(self.tls_dir, 'cert.pem')
        self.access_log = os.path.join(self.tmp, 'access.log')
        self.lan_env = {'PTZ_HOSTS': HOSTS, 'PTZ_BIND': '127.0.0.1', 'PTZ_USERS_FILE': self.users_file,
                        'PTZ_TLS_DIR': self.tls_dir, 'PTZ_TRUSTED_ORIGIN': TRUSTED_ORIGIN,
                        'PTZ_ACCESS_LOG': self.access_log}

    def tool(self, name):
        return os.path.join(self.deploy_dir, name)

    def add_user(self):
        run([self.tool('ptz-user'), 'add', USER_NAME], env={**os.environ, 'PTZ_USERS_FILE': self.users_file},
            stdin=PASSWORD + '\n')

    def start(self):
        base_env = {'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin'), **self.lan_env}
        group = self.camera_group
        if self.kind == 'lighttpd-cgi':
            # mod_cgi runs it as www-data; the camera's group comes with the file.
            out = run([self.tool('ptz-lan'), 'install-cgi', self.handler],
                      env={**base_env, 'PTZ_CGI_DIR': os.path.join(self.tmp, 'cgi'), 'PTZ_GROUP': group})
            self.cgi_handler = out.stdout.strip()
        else:
            self.fcgi_socket_dir = os.path.join(self.tmp, 'run')
            self.fcgi_socket = os.path.join(self.fcgi_socket_dir, 'ptz-handler.sock')
            spawner = self.start_process(
                [self.tool('spawn-ptz-handler')],
                {**base_env, **self.camera.env(), 'PTZ_HANDLER_BIN': self.handler, 'PTZ_SOCKET': self.fcgi_socket,
                 'PTZ_USER': self.handler_user, 'PTZ_GROUP': group})
            wait_for(lambda: os.path.exists(self.fcgi_socket), 'spawn-fcgi', spawner)

        if self.kind == 'nginx-spawn-fcgi':
            run([self.tool('ptz-lan'), 'prepare'], env=base_env)
            # nginx opens its access log as root, lighttpd as www-data.
            open(self.access_log, 'w').close()

            def start(port):
                conf = self.nginx_lan_conf(port)
                return self.start_process(['nginx', '-e', os.path.join(self.tmp, 'nginx-error.log'),
                                           '-c', conf, '-g', 'daemon off;'], base_env)
        else:
            conf = 'lighttpd-cgi-lan.conf' if self.kind == 'lighttpd-cgi' else 'lighttpd-fastcgi-lan.conf'
            env = {**base_env, **self.camera.env(), 'PTZ_WEB_DIR': self.web_dir,
                   'PTZ_HANDLER_BIN': getattr(self, 'cgi_handler', self.handler),
                   'PTZ_SOCKET': getattr(self, 'fcgi_socket', '')}

            def start(port):
                return self.start_process([self.tool('ptz-lan'), 'lighttpd', os.path.join(self.deploy_dir, conf)],
                                          {**env, 'PTZ_PORT': str(port)})
        self.port = start_on_free_port(start, self.kind, self.server_log.name)
        self.url = f'https://127.0.0.1:{self.port}'

    def nginx_lan_conf(self, port):
        return nginx_main_conf(self.tmp, os.path.join(self.deploy_dir, 'nginx-ptz-lan.conf'), (
            ('listen 127.0.0.1:8443 ssl;', f'listen 127.0.0.1:{port} ssl;'),
            ('/var/lib/ptz-handler/tls/cert.pem;', f'{self.cert};'),
            ('/var/lib/ptz-handler/tls/key.pem;', f'{self.tls_dir}/key.pem;'),
            ('root /usr/local/share/ptz-handler/web;', f'root {self.web_dir};'),
            ('access_log /var/log/nginx/ptz-access.log ptz;', f'access_log {self.access_log} ptz;'),
            ('auth_basic_user_file /etc/ptz-handler/users;', f'auth_basic_user_file {self.users_file};'),
            ('# https://nvr.example:8443  1;', f'{TRUSTED_ORIGIN} 1;'),
            ('unix:/run/ptz-handler/ptz-handler.sock;', f'unix:{self.fcgi_socket};')))

    def alive(self):
        for proc in self.procs:
            check(proc.poll() is None, f'{proc.args[0]} stopped (status {proc.returncode})')

    def get(self, path, *options):
        status, headers, body = curl(self.url + path, '--cacert', self.cert, '--http1.1', *options)
        self.alive()
        return status, headers, body

    def stop(self):
        super().stop()
        for argv in (['userdel', self.account], ['groupdel', self.account]):
            subprocess.run(argv, capture_output=True, check=False)


# --- what every LAN form must do ------------------------------------------------------------

def check_no_user(d):
    """Without a user the LAN form does not start."""
    env = {'PATH': os.environ['PATH'], **d.lan_env}
    out = subprocess.run([d.tool('ptz-lan'), 'prepare'], env=env, capture_output=True, text=True, check=False)
    check(out.returncode != 0 and 'add a user first' in out.stderr, f'ptz-lan without a user: {out.stderr}')
    log('ok: no user, no start')


def check_refusals(d):
    """Each row: what it is, request, HTTP status wanted, the camera calls it
    must cause. None of the refusals reaches the handler."""
    port = d.port
    own = f'https://127.0.0.1:{port}'
    wrong_method = 403 if d.kind.startswith('lighttpd') else 405
    cases = [
        ('no credentials', [MOVE_QUERY], 401, []),
        ('wrong password', [MOVE_QUERY, '-u', f'{USER_NAME}:wrong password'], 401, []),
        ('unknown user', [MOVE_QUERY, '-u', f'nobody:{PASSWORD}'], 401, []),
        ('Host not the camera (DNS rebinding)', [MOVE_QUERY, *LOGIN, '-H', f'Host: rebind.test:{port}'], 403, []),
        ('OPTIONS (a preflight) runs nothing', [MOVE_QUERY, *LOGIN, '-X', 'OPTIONS'], wrong_method, []),
        ('HEAD runs nothing', [MOVE_QUERY, *LOGIN, '-I'], wrong_method, []),
        ('PUT runs nothing', [MOVE_QUERY, *LOGIN, '-X', 'PUT'], wrong_method, []),
        ('Sec-Fetch-Site: cross-site', [MOVE_QUERY, *LOGIN, '-H', 'Sec-Fetch-Site: cross-site'], 403, []),
        ('Sec-Fetch-Site: same-site', [MOVE_QUERY, *LOGIN, '-H', 'Sec-Fetch-Site: same-site'], 403, []),
        ('foreign Origin', [MOVE_QUERY, *LOGIN, '-H', 'Origin: https://evil.test'], 403, []),
        ('Origin on another port', [MOVE_QUERY, *LOGIN, '-H', f'Origin: https://127.0.0.1:{port + 1}'], 403, []),
        ('form POST from another site', ['/ptz', *LOGIN, '-H', 'Origin: https://evil.test', '-H',
                                         'Sec-Fetch-Site: cross-site', '--data', 'pan=90000&tilt=-45000'], 403, []),
        ('page in a frame', ['/', *LOGIN, '-H', 'Sec-Fetch-Dest: iframe'], 403, []),
        # Only /ptz itself reaches the handler: a longer path would escape the
        # checks that belong to /ptz.
        ('path under /ptz from another site', [MOVE_QUERY.replace('/ptz', '/ptz/x'), *LOGIN, '-H',
                                               'Sec-Fetch-Site: cross-site'], 404, []),
        ('path starting with /ptz from another site', [MOVE_QUERY.replace('/ptz', '/ptzx'), *LOGIN, '-H',
                                                       'Origin: https://evil.test'], 404, []),
        ('the login', [MOVE_QUERY, *LOGIN], 200, MOVED),
        ('own Origin, same-origin', [MOVE_QUERY, *LOGIN, '-H', f'Origin: {own}', '-H',
                                     'Sec-Fetch-Site: same-origin'], 200, MOVED),
        ('address bar (Sec-Fetch-Site: none)', [MOVE_QUERY, *LOGIN, '-H', 'Sec-Fetch-Site: none'], 200, MOVED),
        ('localhost is one of the names', [MOVE_QUERY, *LOGIN, '-H', f'Host: localhost:{port}'], 200, MOVED),
        ('the trusted dashboard', ['/ptz', *LOGIN, '-H', f'Origin: {TRUSTED_ORIGIN}', '-H',
                                   'Sec-Fetch-Site: cross-site', '--data', 'pan=90000&tilt=-45000'], 200, MOVED),
    ]
    for what, (path, *options), want_status, want_calls in cases:
        status, headers, body = d.get(path, *options)
        check(status == want_status, f'{what}: HTTP {status} {body[:80]!r}, expected {want_status}')
        if want_status == 200 and path != '/':
            check(body == OK, f'{what}: answer {body!r}')
        calls = d.camera.take(len(want_calls), what)
        check(calls == want_calls, f'{what}: configuration calls {calls}, expected {want_calls}')
        if what == 'the trusted dashboard':
            check(headers.get('access-control-allow-origin') == TRUSTED_ORIGIN and
                  headers.get('access-control-allow-credentials') == 'true', f'{what}: CORS headers {headers}')
        log(f'ok: {what}: HTTP {status}')


def check_answers(d):
    """The handler's bytes unchanged; the security headers on the page and
    on /ptz; /ptz never cached."""
    d.camera.set_record(16000, 3100, 10)
    status, headers, body = d.get('/ptz', *LOGIN)
    check((status, body) == (200, b'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n'), f'report: {status} {body!r}')
    check(headers.get('content-type') == 'text/plain', f'report: content type {headers.get("content-type")}')
    check(d.camera.take(2, 'report') == ZOOM_STOP, 'report: zoom not stopped')
    check(headers.get('cache-control') == 'no-store', f'/ptz: Cache-Control {headers.get("cache-control")}')
    status, page_headers, page = d.get('/', *LOGIN)
    check(status == 200 and b'<title>' in page, f'page: HTTP {status}')
    for where, h in (('/ptz', headers), ('/', page_headers)):
        for name, value in HEADERS.items():
            check(h.get(name) == value, f'{where}: {name} is {h.get(name)!r}, expected {value!r}')
        csp = h.get('content-security-policy', '')
        check(all(part in csp for part in CSP_PARTS), f'{where}: Content-Security-Policy {csp!r}')
    status, _, body = d.get('/ptz', *LOGIN, '-H', 'Content-Type: text/plain', '--data', 'pan=1&tilt=-1')
    check((status, body) == (415, b'unsupported content type\r\n'), f'refusal: {status} {body!r}')
    log('ok: answers unchanged, headers on / and /ptz')


def check_bodies(d):
    """Bodies over 16 KiB: refused by the server from the declared length,
    before they are read and without reaching the handler."""
    status, _, body = d.get('/ptz', *LOGIN, '--data', 'pan=1&tilt=-1&' + 'x' * (17 * 1024))
    check(status == 413 and b'request body too large' not in body, f'17 KiB body: HTTP {status} {body[:80]!r}')
    check(d.camera.take(0, '17 KiB body') == [], '17 KiB body reached the camera')
    # 300 MB announced, 1 KiB sent: the refusal comes without the rest.
    context = ssl.create_default_context(cafile=d.cert)
    auth = base64.b64encode(f'{USER_NAME}:{PASSWORD}'.encode()).decode()
    with socket.create_connection(('127.0.0.1', d.port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname='127.0.0.1') as s:
            s.sendall(f'POST /ptz HTTP/1.1\r\nHost: 127.0.0.1:{d.port}\r\nAuthorization: Basic {auth}\r\n'
                      'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 300000000\r\n\r\n'
                      .encode() + b'x' * 1024)
            answer = s.recv(100)
    check(answer.startswith(b'HTTP/1.1 413'), f'300 MB body: answered {answer!r}')
    log('ok: bodies over 16 KiB refused before they are read')


def check_slow_logins(d):
    """Repeated wrong passwords are slowed down: lighttpd delays each answer,
    nginx spaces the requests that carry a login."""
    attempts = 3 if d.kind.startswith('lighttpd') else 25
    started = time.monotonic()
    for _ in range(attempts):
        status, _, _ = d.get('/ptz', '-u', f'{USER_NAME}:wrong password')
        check(status in (401, 429), f'wrong password: HTTP {status}')
    took = time.monotonic() - started
    check(took >= 1.5, f'{attempts} wrong passwords answered in {took:.2f} s: not slowed down')
    log(f'ok: {attempts} wrong passwords took {took:.1f} s')


def check_slow_client(d):
    """A client that stops half-way through its request is cut off."""
    context = ssl.create_default_context(cafile=d.cert)
    started = time.monotonic()
    with socket.create_connection(('127.0.0.1', d.port), timeout=SLOW_CLIENT_LIMIT_S + 5) as raw:
        with context.wrap_socket(raw, server_hostname='127.0.0.1') as s:
            s.sendall(b'GET /ptz HTTP/1.1\r\nHost: 127.0.0.1\r\n')
            try:
                rest = s.recv(100)
            except (ConnectionResetError, ssl.SSLError):
                rest = b''
    took = time.monotonic() - started
    check(took < SLOW_CLIENT_LIMIT_S and b'200' not in rest, f'half a request: open {took:.1f} s, got {rest!r}')
    log(f'ok: half a request closed after {took:.1f} s')


def check_confinement(d):
    """The handler as its own user; the camera reachable by that group only;
    the web server's user reaches the handler but not the camera; the key
    is root's alone."""
    key = os.path.join(d.tls_dir, 'key.pem')
    st = os.stat(key)
    check((st.st_uid, st.st_mode & 0o777) == (0, 0o600), f'key: uid {st.st_uid} mode {st.st_mode & 0o777:o}')
    if d.kind == 'lighttpd-cgi':
        st = os.stat(d.cgi_handler)
        check(st.st_mode & 0o2000 and grp.getgrgid(st.st_gid).gr_name == d.camera_group,
              f'CGI handler: mode {st.st_mode:o} group {st.st_gid}')
    else:
        users = [user for _, user in processes_of(d.handler)]
        check(users == [d.handler_user], f'handler processes run as {users}, expected [{d.handler_user}]')
        check(connect_as(OUTSIDER, d.fcgi_socket) == 'refused', f'{OUTSIDER} can connect to the handler')
        check(connect_as(WEB_USER, d.fcgi_socket) == 'connected', f'{WEB_USER} cannot connect to the handler')
    check(WEB_USER not in grp.getgrnam(d.camera_group).gr_mem, f'{WEB_USER} is in {d.camera_group}')
    for user in (WEB_USER, OUTSIDER):
        check(send_as(user, d.camera.socket_path) == 'refused', f'{user} can send to the configuration socket')
        check(open_as(user, d.camera.record_path) == 'refused', f'{user} can read the camera record')
    log(f'ok: handler as {d.handler_user}, camera for {d.camera_group} only, {WEB_USER} reaches the handler alone')


def send_as(user, path):
    def send():
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(b'pt.action.move.absolute\0' + b'1,1', path)
    return as_user(user, send)


def open_as(user, path):
    return as_user(user, lambda: os.close(os.open(path, os.O_RDONLY)))


# --- the service units ------------------------------------------------------------------------

UNITS = ('ptz-handler.service', 'ptz-nginx.service')


def check_units(prefix, tmp):
    """systemd-analyze verify passes on each unit (with the paths of this
    installed tree), and the exposure figure of each is printed."""
    for unit in UNITS:
        with open(os.path.join(prefix, 'share/ptz-handler/deploy/systemd', unit)) as f:
            text = f.read()
        with open(os.path.join(tmp, unit), 'w') as f:
            f.write(text.replace('/usr/local/', prefix.rstrip('/') + '/'))
    out = subprocess.run(['systemd-analyze', 'verify', *UNITS], cwd=tmp, capture_output=True, text=True,
                         check=False, timeout=60)
    check(out.returncode == 0 and not out.stderr.strip(), f'systemd-analyze verify: {out.stdout}{out.stderr}')
    log(f'ok: systemd-analyze verify {" ".join(UNITS)}')
    for unit in UNITS:
        out = subprocess.run(['systemd-analyze', 'security', '--offline=true', unit], cwd=tmp,
                             capture_output=True, text=True, check=False, timeout=60)
        level = [line for line in out.stdout.splitlines() if 'Overall exposure level' in line]
        check(level, f'systemd-analyze security {unit}: {out.stdout}{out.stderr}')
        log(level[0].strip('→ '))


# --- entry ---------------------------------------------------------------------------------------

def sanitized(binary):
    out = subprocess.run(['ldd', binary], capture_output=True, text=True, check=False)
    return 'libasan' in out.stdout


def run_kind(kind, prefix):
    if kind == 'lighttpd-cgi' and sanitized(os.path.join(prefix, 'bin/ptz-handler')):
        # LeakSanitizer cannot stop the world in a set-group-ID process (the
        # kernel makes it non-dumpable, and /proc/self/environ, where the
        # sanitizer looks for its options, root's); deploy.lighttpd-cgi
        # runs the same handler as CGI without the group.
        log('SKIP: a set-group-ID handler built with AddressSanitizer cannot run its leak check')
        return SKIP
    def started(d):
        d.add_user()
        d.start()
        log(f'{kind} (LAN) on {d.url}')
    run_checks(LanDeployment(kind, prefix), [check_no_user, started, check_refusals, check_answers, check_bodies,
                                             check_confinement, check_slow_logins, check_slow_client])


def check_units_in_temp_dir(prefix):
    with tempfile.TemporaryDirectory() as tmp:
        check_units(prefix, tmp)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    kind, prefix = argv[1], argv[2]
    if kind == 'units':
        return test_main(kind, argv, lambda: check_units_in_temp_dir(prefix), stack=False)
    return test_main(f'{kind} (LAN)', argv, lambda: run_kind(kind, prefix))


if __name__ == '__main__':
    sys.exit(main(sys.argv))

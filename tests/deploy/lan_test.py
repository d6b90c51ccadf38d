#!/usr/bin/env python3
"""The LAN forms of the sample deployments, each with its real web server.

    lan_test.py FORM PREFIX
        FORM: a LAN form of deploy/forms.json
    lan_test.py units PREFIX
        the installed service units: systemd-analyze verify and security,
        and what the forms need of them

As deploy_test.py does, the installed tree (deploy.install) is copied into a
private folder, the form's servers are started from it, and a fake camera
stands behind them; here the camera belongs to a group made for this run,
and the server speaks HTTPS with the certificate "ptz-lan" makes. curl
verifies it with --cacert. Runs as root, in its own IPC namespace.
"""
import base64
import grp
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_test import (FASTCGI_HANDLERS, FORMS, LOGIN, MOVED, OUTSIDER, PASSWORD, SKIP, USER_NAME,
                         ZOOM_STOP, CURL_TIMEOUT_S, Deployment, as_user, check, check_body_limit, check_cases,
                         check_clean_environment, check_fastcgi_credentials, check_opened_from_elsewhere,
                         check_secret_files, check_socket_folder, connect_as, cross_site_cases, log, run_checks,
                         test_main)
from stack import Deadline, Failure, constant, run_within, setgid_unsanitizable  # noqa: E402 (deploy_test put stack/ on the path)
from lan_onvif import check_onvif  # noqa: E402

TRUSTED_ORIGIN = 'https://dashboard.test:9443'
HEADERS = {
    'x-frame-options': 'DENY',
    'x-content-type-options': 'nosniff',
    'referrer-policy': 'no-referrer',
}
CSP_PARTS = ("default-src 'self'", "frame-ancestors 'none'")
MOVE_QUERY = '/ptz?pan=90000&tilt=-45000'
SLOW_CLIENT_LIMIT_S = 25  # both servers close an idle half-request after 10 s; scaled: a loaded machine is late


class LanDeployment(Deployment):
    """A deployment of deploy_test.py in its LAN form: the handler's own
    user and the camera's group, a users file, the device's certificate,
    HTTPS."""

    def __init__(self, form, prefix):
        super().__init__(form, prefix, trusted_origin=TRUSTED_ORIGIN)
        self.settings = self.stack.settings
        self.tls_dir = self.settings['PTZ_TLS_DIR']
        self.cert = os.path.join(self.tls_dir, 'cert.pem')

    def tool(self, name):
        return os.path.join(self.stack.deploy_dir, name)

    def add_user(self):
        self.stack.add_user(USER_NAME, PASSWORD)

    def get(self, path, *options):
        return super().get(path, '--cacert', self.cert, '--http1.1', *options)


def reads_by(pid):
    """The read calls process `pid` has made (/proc/PID/io): a request that
    reaches a FastCGI handler costs it at least one."""
    with open(f'/proc/{pid}/io') as f:
        return int(re.search(r'^syscr: (\d+)$', f.read(), re.M).group(1))


# --- what every LAN form must do ------------------------------------------------------------

def check_no_user(d):
    """Without a user the LAN form does not start."""
    out = run_within('ptz-lan prepare', 120, [d.tool('ptz-lan'), 'prepare'], env=d.stack.env(), capture_output=True,
                     text=True, check=False)
    check(out.returncode != 0 and 'add a user first' in out.stderr, f'ptz-lan without a user: {out.stderr}')
    log('ok: no user, no start')


def check_plain_http_dashboard(d):
    """A trusted dashboard on plain HTTP: the form does not start, whatever
    its server (ptz-lan checks lighttpd's setting and nginx's map alike)."""
    trusted = d.settings['PTZ_TRUSTED_ORIGIN']
    d.settings['PTZ_TRUSTED_ORIGIN'] = 'http://dashboard.test:9080'
    try:
        d.stack.start()
    except Failure as failure:
        check('is plain HTTP' in str(failure), f'a plain-HTTP dashboard: {failure}')
    else:
        raise Failure('a plain-HTTP dashboard: the form started')
    finally:
        d.settings['PTZ_TRUSTED_ORIGIN'] = trusted
    log('ok: a plain-HTTP trusted dashboard: no start')


def check_refusals(d):
    """Each row: what it is, request, HTTP status wanted, the camera calls it
    must cause: the login's rows, then another site's (every form's, with
    the login) and the LAN form's own. None of the refusals reaches the
    handler."""
    other_method = d.form['limits']['other_methods']
    logins = [
        ('no credentials', [MOVE_QUERY], 401, []),
        # The login covers every path: the page and its files as well as /ptz.
        ('report without credentials', ['/ptz'], 401, []),
        ('page without credentials', ['/'], 401, []),
        ('the page\'s script without credentials', ['/app.js'], 401, []),
        ('page with a wrong password', ['/', '-u', f'{USER_NAME}:wrong password'], 401, []),
        ('wrong password', [MOVE_QUERY, '-u', f'{USER_NAME}:wrong password'], 401, []),
        ('unknown user', [MOVE_QUERY, '-u', f'nobody:{PASSWORD}'], 401, []),
    ]
    cases = [
        ('PUT runs nothing', [MOVE_QUERY, '-X', 'PUT'], other_method, []),
        # Only /ptz itself reaches the handler: a longer path would escape the
        # checks that belong to /ptz.
        ('path under /ptz from another site', [MOVE_QUERY.replace('/ptz', '/ptz/x'), '-H',
                                               'Sec-Fetch-Site: cross-site'], 404, []),
        ('path starting with /ptz from another site', [MOVE_QUERY.replace('/ptz', '/ptzx'), '-H',
                                                       'Origin: https://evil.test'], 404, []),
        ('the login', [MOVE_QUERY], 200, MOVED),
    ]
    if 'trusted-origin' in d.form['supports']:
        cases.append(('the trusted dashboard', ['/ptz', '-H', f'Origin: {TRUSTED_ORIGIN}', '-H',
                                                'Sec-Fetch-Site: cross-site', '--data', 'pan=90000&tilt=-45000'],
                      200, MOVED))
    for _ in check_cases(d, logins):
        pass
    for what, headers in check_cases(d, cross_site_cases(d) + cases, *LOGIN):
        if what == 'the trusted dashboard':
            check(headers.get('access-control-allow-origin') == TRUSTED_ORIGIN and
                  headers.get('access-control-allow-credentials') == 'true', f'{what}: CORS headers {headers}')


def check_methods_refused_by_server(d):
    """HEAD and OPTIONS (a preflight) are refused by the server itself: its
    status and its own page, not the handler's plain-text refusal (whose
    405 would look the same), and a FastCGI handler reads nothing."""
    status_wanted = d.form['limits']['other_methods']
    handlers = [pid for pid, _ in d.stack.handler_processes()]
    for what, options in (('HEAD', ['-I']), ('OPTIONS', ['-X', 'OPTIONS'])):
        before = [reads_by(pid) for pid in handlers]
        status, headers, body = d.get(MOVE_QUERY, *LOGIN, *options)
        check(status == status_wanted, f'{what}: HTTP {status}, expected {status_wanted}')
        check(not headers.get('content-type', '').startswith('text/plain'),
              f'{what}: answered with {headers.get("content-type")}, as the handler answers')
        check([reads_by(pid) for pid in handlers] == before, f'{what} reached the handler')
        check(d.camera.take(0, what) == [], f'{what} reached the camera')
        log(f'ok: {what}: HTTP {status} from the server, the handler saw nothing')


def check_answers(d):
    """The handler's bytes unchanged; the security headers on the page and
    on /ptz; /ptz never cached."""
    d.camera.set_record(16000, 3100, 10)
    status, headers, body = d.get('/ptz', *LOGIN)
    check((status, body) == (200, b'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n'), f'report: {status} {body!r}')
    check(headers.get('content-type') == 'text/plain', f'report: content type {headers.get("content-type")}')
    check(d.camera.take(2, 'report') == ZOOM_STOP, 'report: zoom not stopped')
    check(headers.get('cache-control') == 'no-store', f'/ptz: Cache-Control {headers.get("cache-control")}')
    answers = [('/ptz', headers)]
    if 'page' in d.form['supports']:
        status, page_headers, page = d.get('/', *LOGIN)
        check(status == 200 and b'<title>' in page, f'page: HTTP {status}')
        answers.append(('/', page_headers))
    for where, h in answers:
        for name, value in HEADERS.items():
            check(h.get(name) == value, f'{where}: {name} is {h.get(name)!r}, expected {value!r}')
        csp = h.get('content-security-policy', '')
        check(all(part in csp for part in CSP_PARTS), f'{where}: Content-Security-Policy {csp!r}')
    status, _, body = d.get('/ptz', *LOGIN, '-H', 'Content-Type: text/plain', '--data', 'pan=1&tilt=-1')
    check((status, body) == (415, b'unsupported content type\r\n'), f'refusal: {status} {body!r}')
    log('ok: answers unchanged, headers on / and /ptz')


def check_bodies(d):
    """The handler's body limit is the server's: over it, refused by the
    server from the declared length, before they are read and without
    reaching the handler."""
    limit, refusal = d.form['limits']['body'], d.form['limits']['body_status']
    check_body_limit(d)
    # 300 MB announced, 1 KiB sent: the refusal comes without the rest.
    context = ssl.create_default_context(cafile=d.cert)
    auth = base64.b64encode(f'{USER_NAME}:{PASSWORD}'.encode()).decode()
    refused = Deadline('the refusal of a 300 MB body', CURL_TIMEOUT_S)
    with socket.create_connection(('127.0.0.1', d.port), timeout=refused.limit_s) as raw:
        with context.wrap_socket(raw, server_hostname='127.0.0.1') as s:
            s.sendall(f'POST /ptz HTTP/1.1\r\nHost: 127.0.0.1:{d.port}\r\nAuthorization: Basic {auth}\r\n'
                      'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 300000000\r\n\r\n'
                      .encode() + b'x' * 1024)
            try:
                answer = s.recv(100)
            except TimeoutError:
                raise Failure(refused.missed()) from None
    check(answer.startswith(f'HTTP/1.1 {refusal}'.encode()), f'300 MB body: answered {answer!r}')
    log(f'ok: bodies over {limit} bytes refused before they are read')


def check_login_delay(d):
    """Wrong passwords are answered late."""
    attempts = 3
    started = time.monotonic()
    for _ in range(attempts):
        status, _, _ = d.get('/ptz', '-u', f'{USER_NAME}:wrong password')
        check(status == 401, f'wrong password: HTTP {status}')
    took = time.monotonic() - started
    check(took >= 1.5, f'{attempts} wrong passwords answered in {took:.2f} s: not slowed down')
    log(f'ok: {attempts} wrong passwords took {took:.1f} s')


# Requests carrying a login, from one address, in parallel connections
# (half what one address may have open: a connection just closed still
# counts for a moment). An unknown user costs the server no hash check, so
# without a rate for logins they are answered as fast as the machine sends
# them.
LOGIN_BURST_REQUESTS = 3


def per_address_cap(d):
    """The connections one address may have open at once (ptz-lan's
    default)."""
    with open(d.tool('ptz-lan')) as f:
        found = re.search(r'per_address=\$\{PTZ_CONNECTIONS_PER_ADDRESS:-(\d+)\}', f.read())
    check(found, 'ptz-lan: no default PTZ_CONNECTIONS_PER_ADDRESS found')
    return int(found.group(1))


def login_bound(d):
    """From the form's own file (its table row names it): logins per second
    per address, and how many of a burst pass at once."""
    name, rate_pattern, at_once_pattern = d.form['login_bound'][:3]
    with open(os.path.join(d.stack.deploy_dir, name)) as f:
        text = f.read()
    rate, at_once = re.search(rate_pattern, text), re.search(at_once_pattern, text)
    check(rate and at_once, f'{name}: no rate for logins')
    return int(rate.group(1)), int(at_once.group(1))


def check_login_rate_limit(d):
    """Requests carrying a login beyond the server's rate for them wait
    their turn or are refused (429): a burst of them takes at least as long
    as that rate allows for those not refused, with a wide margin for a
    loaded machine."""
    rate, at_once = login_bound(d)
    urls = ['-o', '/dev/null', d.url + '/ptz'] * LOGIN_BURST_REQUESTS
    answered = Deadline('the burst of logins', CURL_TIMEOUT_S * LOGIN_BURST_REQUESTS)
    one = Deadline('one login', CURL_TIMEOUT_S)
    started = time.monotonic()
    curls = [subprocess.Popen(['curl', '-sS', '--max-time', f'{one.limit_s:.0f}', '--cacert', d.cert, '--http1.1',
                               '-u', 'nobody:guess', '-w', '%{http_code}\n', *urls],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(per_address_cap(d) // 2)]
    statuses = []
    for proc in curls:
        try:
            out, err = proc.communicate(timeout=answered.left() + 1)
        except subprocess.TimeoutExpired:
            for other in curls:
                other.kill()
            raise Failure(answered.missed()) from None
        # 7: a connection the kernel refused (000), the address's closed ones
        # still counted while a busy server closes its side.
        check(proc.returncode in (0, 7), f'curl: {err.strip()}')
        statuses += out.split()
    took = time.monotonic() - started
    d.stack.alive()
    check(set(statuses) <= {'401', '429', '000'}, f'logins in a burst answered {sorted(statuses)}')
    held = (statuses.count('401') - at_once - 1) / rate
    check(took >= held / 2, f'{len(statuses)} logins answered in {took:.1f} s: {rate} a second would take {held:.1f} s')
    log(f'ok: {len(statuses)} logins at once took {took:.1f} s ({rate} a second after {at_once}: {held:.1f} s), '
        f'{statuses.count("429")} refused')


def check_slow_client(d):
    """A client that stops half-way through its request is cut off."""
    context = ssl.create_default_context(cafile=d.cert)
    cut_off = Deadline('the server cutting off half a request', SLOW_CLIENT_LIMIT_S)
    started = time.monotonic()
    with socket.create_connection(('127.0.0.1', d.port), timeout=cut_off.limit_s + 5) as raw:
        with context.wrap_socket(raw, server_hostname='127.0.0.1') as s:
            s.sendall(b'GET /ptz HTTP/1.1\r\nHost: 127.0.0.1\r\n')
            try:
                rest = s.recv(100)
            except (ConnectionResetError, ssl.SSLError, TimeoutError):
                rest = b''
    took = time.monotonic() - started
    check(not cut_off.passed(), f'{cut_off.missed()}: open {took:.1f} s')
    check(b'200' not in rest, f'half a request: open {took:.1f} s, got {rest!r}')
    log(f'ok: half a request closed after {took:.1f} s')


def check_confinement(d):
    """The handler as its own user (or, as CGI, with the camera's group from
    its file); the camera reachable by that group only; the web server's
    user reaches the handler but not the camera; the key is root's alone."""
    key = os.path.join(d.tls_dir, 'key.pem')
    st = os.stat(key)
    check((st.st_uid, st.st_mode & 0o777) == (0, 0o600), f'key: uid {st.st_uid} mode {st.st_mode & 0o777:o}')
    camera_group = d.stack.camera_group
    web_user = d.form['server_user']
    if d.form['handler'] == 'cgi-setgid':
        st = os.stat(d.stack.handler)
        check(st.st_mode & 0o2000 and grp.getgrgid(st.st_gid).gr_name == camera_group,
              f'CGI handler: mode {st.st_mode:o} group {st.st_gid}')
        check_clean_environment(d)
    else:
        users = d.handler_users()
        check(users == [d.stack.handler_user], f'handler processes run as {users}, expected [{d.stack.handler_user}]')
        fcgi_socket = d.settings['PTZ_SOCKET']
        check(connect_as(OUTSIDER, fcgi_socket) == 'refused', f'{OUTSIDER} can connect to the handler')
        check(connect_as(web_user, fcgi_socket) == 'connected', f'{web_user} cannot connect to the handler')
        check_clean_environment(d)
    check(web_user not in grp.getgrnam(camera_group).gr_mem, f'{web_user} is in {camera_group}')
    for user in (web_user, OUTSIDER):
        check(send_as(user, d.camera.socket_path) == 'refused', f'{user} can send to the configuration socket')
        check(open_as(user, d.camera.record_path) == 'refused', f'{user} can read the camera record')
    log(f'ok: handler as {d.stack.handler_user}, camera for {camera_group} only, {web_user} reaches the handler alone')


def send_as(user, path):
    def send():
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(b'pt.action.move.absolute\0' + b'1,1', path)
    return as_user(user, send)


def open_as(user, path):
    return as_user(user, lambda: os.close(os.open(path, os.O_RDONLY)))


# --- the service units ------------------------------------------------------------------------

def unit_lines(text):
    """(key, value) of each setting of a unit file, in order."""
    return [tuple(part.strip() for part in line.split('=', 1)) for line in text.splitlines()
            if '=' in line and not line.lstrip().startswith(('#', ';'))]


def socket_folder_as_systemd_makes_it(d):
    """The socket's folder made before spawn-ptz-handler starts, as the
    shipped unit that runs it has systemd make it: root's, with its
    RuntimeDirectoryMode. (deploy.nginx-spawn-fcgi lets the script make it.)"""
    deploy_dir = d.stack.deploy_dir
    units = [os.path.join(folder, name) for folder, _, names in os.walk(deploy_dir) for name in names
             if name.endswith('.service')]
    modes = []
    for path in units:
        with open(path) as f:
            text = f.read()
        if any(key == 'ExecStart' and value.endswith('/spawn-ptz-handler') for key, value in unit_lines(text)):
            modes.append(runtime_directory_mode(text))
    check(len(modes) == 1 and modes[0] is not None, f'no one unit makes spawn-ptz-handler\'s folder: {units}')
    folder = os.path.dirname(d.settings['PTZ_SOCKET'])
    os.mkdir(folder)
    os.chmod(folder, modes[0])
    log(f'the socket\'s folder made first, root\'s with mode {modes[0]:04o}, as systemd makes it')


def runtime_directory_mode(unit_text):
    """The mode systemd gives a unit's RuntimeDirectory= (0755 unless it
    says), or None when it has none."""
    lines = unit_lines(unit_text)
    if not any(key == 'RuntimeDirectory' for key, _ in lines):
        return None
    modes = [int(value, 8) for key, value in lines if key == 'RuntimeDirectoryMode']
    return modes[-1] if modes else 0o755


def check_units(prefix, tmp):
    """systemd-analyze verify passes on each unit of the table (with the
    paths of this installed tree), and the exposure figure of each is
    printed. Each form's preparation runs before its server starts, and
    the unit that keeps the handler lets the zoom queue it creates keep
    the group's access."""
    deploy_dir = os.path.join(prefix, 'share/ptz-handler/deploy')
    units = {}
    for form in FORMS.values():
        for path in form['files']:
            if path.endswith('.service'):
                with open(os.path.join(deploy_dir, path)) as f:
                    units[os.path.basename(path)] = (form, f.read().replace('/usr/local/', prefix.rstrip('/') + '/'))
    check(units, 'no service unit in deploy/forms.json')
    for name, (_, text) in units.items():
        with open(os.path.join(tmp, name), 'w') as f:
            f.write(text)
    out = run_within('systemd-analyze verify', 120, ['systemd-analyze', 'verify', *units], cwd=tmp,
                     capture_output=True, text=True, check=False)
    check(out.returncode == 0 and not out.stderr.strip(), f'systemd-analyze verify: {out.stdout}{out.stderr}')
    log(f'ok: systemd-analyze verify {" ".join(units)}')
    for name in units:
        out = run_within(f'systemd-analyze security {name}', 120, ['systemd-analyze', 'security', '--offline=true', name],
                         cwd=tmp, capture_output=True, text=True, check=False)
        level = [line for line in out.stdout.splitlines() if 'Overall exposure level' in line]
        check(level, f'systemd-analyze security {name}: {out.stdout}{out.stderr}')
        log(level[0].strip('→ '))

    check_unit_needs(units)
    check_runtime_folders(units)
    queue_mode = constant('platform/zoom_queue.h', 'kZoomQueueMode')
    for name, (form, text) in units.items():
        lines = unit_lines(text)
        starts = [value for key, value in lines if key == 'ExecStart']
        server = os.path.basename(form['start'][0])
        if form['prepare'] and any(os.path.basename(start.split()[0]) == server for start in starts):
            # The command and its words up to the first that names a file of the site's.
            words = [word.format(deploy=deploy_dir) for word in form['prepare'][:2]]
            keys = [key for key, value in lines
                    if key == 'ExecStart' or (key == 'ExecStartPre' and value.split()[:2] == words)]
            check(keys[:1] == ['ExecStartPre'], f'{name}: "{" ".join(words)}" is not run before {server} starts')
            log(f'ok: {name} runs "{" ".join(form["prepare"])}" first')
        if any(start.endswith('/spawn-ptz-handler') for start in starts):
            umask = [int(value, 8) for key, value in lines if key == 'UMask']
            check(umask and queue_mode & ~umask[-1] == queue_mode,
                  f'{name}: UMask {umask} takes bits of the zoom queue\'s mode {queue_mode:o}')
            log(f'ok: {name}: the zoom queue keeps mode {queue_mode:o} under UMask {umask[-1]:04o}')
            mode = runtime_directory_mode(text)
            check(mode is not None, f'{name}: no RuntimeDirectory= for the handler\'s socket')
            check(mode & 0o007 == 0, f'{name}: the socket\'s folder is made with mode {mode:04o}: others may enter it')
            log(f'ok: {name}: the socket\'s folder is made with mode {mode:04o}, nothing for others')


# Where the deploying guide states the mode of a folder a unit has the
# service manager make.
DEPLOYING = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'docs', 'deploying.md')
RUNTIME_FOLDER_STATED = r"`([\w.-]+\.service)`[^;]*?make the socket's folder,\s+`/run/([^`]+)`,\s+with\s+mode (0[0-7]{3})"


def check_runtime_folders(units):
    """The folder each unit has the service manager make (RuntimeDirectory)
    gets the mode the deploying guide states for it."""
    with open(DEPLOYING) as f:
        stated = {unit: (folder, mode) for unit, folder, mode in re.findall(RUNTIME_FOLDER_STATED, f.read())}
    for name, (_, text) in units.items():
        settings = dict(unit_lines(text))
        if 'RuntimeDirectory' not in settings:
            continue
        check(name in stated, f'docs/deploying.md states no mode for the folder {name} has made')
        got = (settings['RuntimeDirectory'], settings.get('RuntimeDirectoryMode', '0755'))
        check(got == stated[name], f'{name}: RuntimeDirectory {got[0]} with mode {got[1]}; '
                                   f'docs/deploying.md states {stated[name][0]} with mode {stated[name][1]}')
        log(f'ok: {name} has /run/{got[0]} made with mode {got[1]}, as docs/deploying.md states')


def check_unit_needs(units):
    """A form that ships units ships one for its server and, when its
    handler is kept by spawn-ptz-handler, one for that; the server's unit
    needs the handler's (Requires= or BindsTo=) and starts after it, so that
    it does not start when the handler's unit has failed."""
    by_form = {}
    for name, (form, text) in units.items():
        starts = [value.split()[0].lstrip('-+!@:') for key, value in unit_lines(text) if key == 'ExecStart']
        by_form.setdefault(form['name'], (form, {}))[1][name] = (text, starts)
    for form, shipped in by_form.values():
        def unit_running(program):
            found = [name for name, (_, starts) in shipped.items()
                     if any(os.path.basename(start) == os.path.basename(program) for start in starts)]
            check(found, f'{form["name"]}: no unit of its own runs {program} ({sorted(shipped)})')
            return found[0]
        server = unit_running(form['start'][0])
        if form['handler'] != 'spawn-ptz-handler':
            continue
        handler = unit_running('spawn-ptz-handler')
        lines = unit_lines(shipped[server][0])
        needs = {unit for key, value in lines if key in ('Requires', 'BindsTo') for unit in value.split()}
        after = {unit for key, value in lines if key == 'After' for unit in value.split()}
        check(handler in needs and handler in after,
              f'{server} starts without {handler} (Requires/BindsTo {sorted(needs)}, After {sorted(after)}): '
              f'it would start when {handler} has failed')
        log(f'ok: {form["name"]} ships {server} and {handler}; {server} needs {handler} and starts after it')


# --- entry ---------------------------------------------------------------------------------------

def lan_form(name, prefix):
    """The LAN form `name` of the forms' table, or None (said) when this
    build cannot run it."""
    check(name in FORMS and FORMS[name]['lan'], f'{name}: no LAN form of that name')
    form = FORMS[name]
    if setgid_unsanitizable(form, prefix):
        # deploy.lighttpd-cgi runs the same handler as CGI without the group.
        log('SKIP: a set-group-ID handler built with AddressSanitizer cannot run its leak check')
        return None
    return form


def run_form(name, prefix):
    form = lan_form(name, prefix)
    if form is None:
        return SKIP

    def prepared(d):
        d.add_user()
        if form['handler'] == 'spawn-ptz-handler':
            socket_folder_as_systemd_makes_it(d)

    def started(d):
        d.stack.start()
        log(f'{name} on {d.url}')
        if form['handler'] == 'spawn-ptz-handler':
            check_socket_folder(d)
    slowed = {'login-delay': check_login_delay, 'login-rate-limit': check_login_rate_limit}
    page = [check_opened_from_elsewhere] if 'page' in form['supports'] else []
    dashboard = [check_plain_http_dashboard] if 'trusted-origin' in form['supports'] else []
    slowed = [slowed[s] for s in form['supports'] if s in slowed]
    fastcgi = [check_fastcgi_credentials] if form['handler'] in FASTCGI_HANDLERS else []
    onvif = [lambda d: check_onvif(d, *login_bound(d))] if form['onvif'] else []
    checks = [check_no_user, prepared, *dashboard, started, check_refusals, check_methods_refused_by_server,
              check_answers, *page, check_bodies, check_confinement, check_secret_files, *onvif, *slowed,
              check_slow_client, *fastcgi]
    run_checks(LanDeployment(name, prefix), checks)


def check_units_in_temp_dir(prefix):
    with tempfile.TemporaryDirectory() as tmp:
        check_units(prefix, tmp)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    name, prefix = argv[1], argv[2]
    if name == 'units':
        return test_main(name, lambda: check_units_in_temp_dir(prefix), stack=False)
    return test_main(name, lambda: run_form(name, prefix))


if __name__ == '__main__':
    sys.exit(main(sys.argv))

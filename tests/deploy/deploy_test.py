#!/usr/bin/env python3
"""The sample deployments of deploy/, each with its real web server.

    deploy_test.py install BUILD_DIR PREFIX
        cmake --install into PREFIX, then checks what landed there against
        the forms' table (deploy/forms.json).
    deploy_test.py FORM PREFIX [DOC]
        FORM: a development form of the table, or doc-examples
        (lighttpd-fastcgi, then every curl example of DOC).

The installed tree is copied into a private temporary folder that the
unprivileged users can reach, the form's server is started from its
installed configuration (stack/stack.py) on a free loopback port,
and a fake camera stands behind it: a shared-memory record this script
writes and a datagram socket it reads. Requests go through curl. Runs as
root, in its own IPC namespace (the zoom queue has a fixed name).
"""
import glob
import grp
import os
import pwd
import re
import shlex
import shutil
import socket
import stat
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'stack'))
from stack import (FORMS, Deadline, Failure, Stack, check, constant, enter_ipc_namespace,  # noqa: E402
                   installed_files, port_answers, run_within)

SKIP = 77
# Neither the web server nor the handler.
OUTSIDER = 'nobody'
DOCUMENTED_PORT = '8080'
DOC_FORM = 'lighttpd-fastcgi'  # the form scripts/serve runs, which the manual's examples show
# One request, on an idle machine (stack.py scales it for this one); a bound
# for a stuck server, never a figure.
CURL_TIMEOUT_S = 60
# The configuration calls behind one request reaching the camera.
CALLS_TIMEOUT_S = 30

OK = b'OK\r\n'
REPORT = b'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n'  # of the record 16000, 3100, 10
# The user of a form that asks for a login.
USER_NAME = 'operator'
PASSWORD = 'a long pass phrase'
LOGIN = ['-u', f'{USER_NAME}:{PASSWORD}']
MOVE = 'pt.action.move.absolute'
CLICK = 'pt.click_on_center'
ZOOM_STOP = [('lens.zoom_in', '0'), ('lens.zoom_out', '0')]
# The handler's request limits, defined once.
REQUEST_LIMITS = 'service/request_params.h'
# Installed besides each form's files and handler program.
BINARIES = {'bin/camera-sim': 0o755}
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def log(message):
    print(message, flush=True)


# --- the fake camera ----------------------------------------------------------

class FakeCamera:
    """The record (24 bytes: panPos at 4, tiltPos at 8, zoomPos at 20) and
    the configuration socket, opened by the stack to the form's camera
    group only, as on the camera."""

    def __init__(self, stack):
        self.record_name = f'/ptz-deploy-{stack.name}.{os.getpid()}'
        self.record_path = '/dev/shm' + self.record_name
        with open(self.record_path, 'wb') as f:
            f.write(bytes(24))
        folder = os.path.join(stack.tmp, 'camera')
        os.mkdir(folder)
        self.socket_path = os.path.join(folder, 'conf.sock')
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.socket_path)
        stack.open_camera(self.record_name, self.socket_path)

    def set_record(self, pan, tilt, zoom):
        fd = os.open(self.record_path, os.O_WRONLY)
        try:
            for offset, value in ((4, pan), (8, tilt), (20, zoom)):
                os.pwrite(fd, struct.pack('<i', value), offset)
        finally:
            os.close(fd)

    def take(self, count, what):
        """The next `count` configuration calls, and no more."""
        calls = []
        deadline = Deadline(f'{what}: {count} configuration calls', CALLS_TIMEOUT_S)
        while len(calls) < count:
            self.sock.settimeout(max(deadline.left(), 0.01))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                raise Failure(f'{deadline.missed()}: {len(calls)} arrived: {calls}')
            key, nul, value = data.partition(b'\0')
            check(nul == b'\0', f'{what}: datagram without NUL: {data!r}')
            calls.append((key.decode(), value.decode()))
        self.sock.settimeout(0.1)
        try:
            extra = self.sock.recv(4096)
            raise Failure(f'{what}: unexpected configuration call {extra!r} after {calls}')
        except socket.timeout:
            pass
        return calls

    def drain(self):
        """Drops whatever calls have arrived."""
        self.sock.settimeout(0.1)
        try:
            while True:
                self.sock.recv(4096)
        except socket.timeout:
            pass

    def close(self):
        self.sock.close()
        for path in (self.record_path, self.socket_path):
            if os.path.exists(path):
                os.unlink(path)


# --- requests ------------------------------------------------------------------------------

CURL_TIMED_OUT = 28  # curl's exit status when --max-time has passed


def curl(url, *options):
    """Status, headers (lower-case names) and body of one request."""
    step = f'the answer to {url}'
    deadline = Deadline(step, CURL_TIMEOUT_S)
    with tempfile.TemporaryDirectory() as folder:
        head_path = os.path.join(folder, 'head')
        body_path = os.path.join(folder, 'body')
        out = run_within(step, CURL_TIMEOUT_S + 30,
                         ['curl', '-sS', '--max-time', f'{deadline.limit_s:.0f}', '-D', head_path, '-o', body_path,
                          *options, url], capture_output=True, text=True, check=False)
        check(out.returncode != CURL_TIMED_OUT, deadline.missed())
        check(out.returncode == 0, f'curl {url}: {out.stderr.strip()}')
        with open(head_path, 'rb') as f:
            head = f.read()
        body = b''
        if os.path.exists(body_path):
            with open(body_path, 'rb') as f:
                body = f.read()
    # The last header block: a "100 Continue" may come first.
    lines = head.decode('latin-1').rstrip('\r\n').split('\r\n\r\n')[-1].split('\r\n')
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(':')
        if sep:
            headers[name.strip().lower()] = value.strip()
    return status, headers, body


def as_user(user, action):
    """'ok' or 'refused': action() run in a child process that has become
    `user` (its own group only), refused when it raises PermissionError."""
    entry = pwd.getpwnam(user)
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
            action()
            code = 0
        except PermissionError:
            code = 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    check(code in (0, 3), f'as {user}: failed otherwise (status {code})')
    return 'ok' if code == 0 else 'refused'


def connect_as(user, path):
    """'connected' or 'refused': a connection to a Unix socket as `user`."""
    def connect():
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(path)
    return 'connected' if as_user(user, connect) == 'ok' else 'refused'



# --- a form and its camera ------------------------------------------------------------

class Deployment:
    """A form's stack (stack/stack.py) from the installed tree, the
    fake camera behind it."""

    def __init__(self, form, prefix, **options):
        self.form = FORMS[form] if isinstance(form, str) else form
        self.tmp = tempfile.mkdtemp(prefix=f'ptz-deploy-{self.form["name"]}.')
        os.chmod(self.tmp, 0o755)
        # The installed tree, where www-data and the handler's user can reach it.
        self.prefix = os.path.join(self.tmp, 'prefix')
        shutil.copytree(prefix, self.prefix, symlinks=True)
        self.stack = None
        try:
            self.stack = Stack(self.form, os.path.join(self.prefix, 'share/ptz-handler/deploy'),
                               os.path.join(self.prefix, 'bin', self.form['binary']),
                               web_dir=os.path.join(self.prefix, 'share/ptz-handler/web'), **options)
            self.camera = FakeCamera(self.stack)
        except BaseException:
            self.cleanup()
            raise

    @property
    def url(self):
        return self.stack.url

    @property
    def port(self):
        return self.stack.port

    def get(self, path, *options):
        """curl against the form; fails should a server or the handler's keeper have ended."""
        answer = curl(self.url + path, *options)
        self.stack.alive()
        return answer

    def get_logged_in(self, path, *options):
        """The same with the login, where the form asks for one."""
        return self.get(path, *(LOGIN if self.form['users'] else []), *options)

    def handler_users(self):
        return [user for _, user in self.stack.handler_processes()]

    def stop(self):
        self.stack.stop()
        self.camera.close()

    def dump_logs(self):
        log(self.stack.logs())

    def cleanup(self):
        if self.stack:
            self.stack.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)


# --- what every development form must do ------------------------------------------------------

def check_requests(d):
    """Moves, a report and refusals through the server, with the exact
    answer and the configuration calls behind it."""
    # Under FastCGI one process serves every request and keeps the pan; a CGI
    # process serves one request and starts again with none.
    carried_pan = '90.000000' if d.form['keeps_state'] else ''
    limits = d.form['limits']
    ptz = d.form['endpoint']
    d.camera.set_record(16000, 3100, 10)
    big_body = 'pan=1&tilt=-1&x='
    big_body += 'x' * (constant(REQUEST_LIMITS, 'kMaxBodyBytes') + 1 - len(big_body))
    cases = [
        ('pan alone moves nothing', [ptz + '?pan=90000'], 200, OK, []),
        ('tilt in the next request', [ptz + '?tilt=-45000'], 200, OK, [(MOVE, carried_pan + ',45.000000')]),
        ('urlencoded POST body', [ptz, '--data', 'pan=-90000&tilt=0'], 200, OK,
         [(MOVE, '270.000000,90.000000')]),
        ('click to centre', [ptz + '?panby=120&tiltby=-35'], 200, OK, [(CLICK, '120,-35')]),
        ('position report', [ptz], 200, REPORT, ZOOM_STOP),
        ('body of another type', [ptz, '-H', 'Content-Type: text/plain', '--data', 'pan=1&tilt=-1'], 415,
         b'unsupported content type\r\n', []),
        # A server with a body limit of its own refuses it first, with a page of its own.
        (f'body of {len(big_body)} bytes', [ptz, '--data', big_body],
         limits['body_status'] or 413, None if limits['body'] else b'request body too large\r\n', []),
        ('HEAD', [ptz + '?pan=1&tilt=-1', '-I'], limits['other_methods'] or 405, None, []),
        ('request line over the server\'s limit', [ptz + '?tilt=-1&x=' + 'x' * limits['url']],
         limits['url_status'], None, []),
    ]
    for what, (path, *options), want_status, want_body, want_calls in cases:
        status, headers, body = d.get_logged_in(path, *options)
        check(status == want_status and body == (body if want_body is None else want_body),
              f'{what}: HTTP {status} {body!r}, expected HTTP {want_status} {want_body!r}')
        if want_body is not None:
            check(headers.get('content-type', '').startswith('text/plain'), f'{what}: {headers}')
        calls = d.camera.take(len(want_calls), what)
        check(calls == want_calls, f'{what}: configuration calls {calls}, expected {want_calls}')
        log(f'ok: {what}')

    if 'page' not in d.form['supports']:
        return
    status, headers, body = d.get_logged_in('/')
    check(status == 200 and headers.get('content-type', '').startswith('text/html') and b'<title>' in body,
          f'control page: HTTP {status} {headers.get("content-type")}')
    log('ok: control page at /')


def check_confinement(d):
    """Loopback only; the FastCGI socket closed to the world; the handler
    under its user, started with nothing of its starter's environment."""
    check(not port_answers('127.0.0.2', d.port), f'{d.form["name"]} answers on 127.0.0.2: not bound to 127.0.0.1 alone')
    run_dir = d.stack.run_dir
    if d.form['handler'] in ('server', 'spawn-ptz-handler'):
        sockets = [path for path in (os.path.join(run_dir, name) for name in os.listdir(run_dir))
                   if stat.S_ISSOCK(os.stat(path).st_mode)]
        check(sockets, f'no FastCGI socket in {run_dir}')
        for path in sockets:
            check(connect_as(OUTSIDER, path) == 'refused', f'{OUTSIDER} can connect to {path}')
    if d.form['handler'] == 'spawn-ptz-handler':
        st = os.stat(d.stack.settings['PTZ_SOCKET'])
        owner = (f'{stat.S_IMODE(st.st_mode):04o}', pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name)
        server = d.form['server_user']
        check(owner == ('0660', server, server), f'spawn-fcgi socket: {owner}, expected 0660 {server}:{server}')
    if d.form['handler'] in ('spawn-ptz-handler', 'cgi'):
        check_clean_environment(d)
    if d.form['keeps_state']:
        users = d.handler_users()
        check(users == [d.stack.handler_user], f'handler processes run as {users}, expected [{d.stack.handler_user}]')
    log(f'ok: loopback only, socket closed to others, handler as {d.stack.handler_user}')


# What spawn-ptz-handler gives the handler: the camera settings alone.
HANDLER_ENVIRONMENT = {'CAMERA_INFO_SHM', 'CAMERA_CONF_SOCKET'}


# A CGI program in the handler's place that answers with the environment it
# was started with (its own shell's additions left out).
ENVIRONMENT_PROBE = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
tr '\\0' '\\n' </proc/$$/environ
"""


def check_clean_environment(d):
    """The handler's environment as it started (/proc/PID/environ) holds
    the camera settings and nothing of whoever started spawn-ptz-handler.
    As CGI, the handler's place taken by a probe for one request: besides
    the request's variables, the camera settings and nothing of whoever
    started the server (some servers hand their own environment on)."""
    if d.form['handler'] == 'cgi':
        shutil.copy(d.stack.handler, d.stack.handler + '.real')
        with open(d.stack.handler, 'w') as f:
            f.write(ENVIRONMENT_PROBE)
        try:
            status, _, body = d.get_logged_in(d.form['endpoint'])
        finally:
            os.replace(d.stack.handler + '.real', d.stack.handler)
        names = {line.split('=', 1)[0] for line in body.decode().splitlines() if '=' in line}
        # The settings its starter had, and a variable of the starter's alone.
        starters = {name for name in d.stack.env() if name.startswith('PTZ_')}
        check(status == 200 and HANDLER_ENVIRONMENT <= names and not names & starters,
              f'the CGI program started with {sorted(names)}: HTTP {status}')
        log(f'ok: a CGI program starts with the camera settings and nothing of {sorted(starters)}')
        return
    handlers = d.stack.handler_processes()
    check(handlers, 'no handler process')
    for pid, _ in handlers:
        with open(f'/proc/{pid}/environ', 'rb') as f:
            names = {entry.split(b'=', 1)[0].decode() for entry in f.read().split(b'\0') if entry}
        check(names == HANDLER_ENVIRONMENT, f'the handler started with {sorted(names)}, expected {sorted(HANDLER_ENVIRONMENT)}')
    log('ok: the handler started with the camera settings alone')


# --- a form that asks for a login, and its page ---------------------------------------

def check_no_user(d):
    """Without a user, or with one whose hash the server cannot check
    (yescrypt, ptz-user's default, for a form that takes another), the form
    does not start."""
    cases = [('no user', None, 'add a user first')]
    if d.form['users'] != 'yescrypt':
        cases.append(('a yescrypt user', 'yescrypt', d.form['users']))
    for what, hash_method, said in cases:
        if hash_method:
            d.stack.add_user('yescrypt-user', PASSWORD, hash_method)
        try:
            d.stack.start()
        except Failure as failure:
            check(said in str(failure), f'{what}: {failure}')
        else:
            raise Failure(f'{what}: the form started')
        log(f'ok: {what}: no start')
    os.unlink(d.stack.settings['PTZ_USERS_FILE'])


def check_login(d):
    """The handler and the page ask for the login; a wrong one reaches nothing."""
    ptz = d.form['endpoint']
    move = ptz + '?pan=90000&tilt=-45000'
    for what, path, options in (
            ('no login', move, []),
            ('wrong password', move, ['-u', f'{USER_NAME}:wrong password']),
            ('unknown user', move, ['-u', f'nobody:{PASSWORD}']),
            ('report without a login', ptz, []),
            ('path below the handler without a login', ptz + '/x?pan=90000&tilt=-45000', []),
            ('page without a login', '/', [])):
        status, _, _ = d.get(path, *options)
        check(status == 401, f'{what}: HTTP {status}, expected 401')
        check(d.camera.take(0, what) == [], f'{what} reached the camera')
        log(f'ok: {what}: 401')


def check_page(d):
    """The page's endpoint.js names the form's handler URL, and the page,
    in headless Chromium, reads the position through it (and so stops the
    zoom)."""
    status, _, script = d.get_logged_in('/endpoint.js')
    found = re.search(rb"export const ENDPOINT = '([^']*)';", script)
    check(status == 200 and found and '/' + found.group(1).decode() == d.form['endpoint'],
          f'endpoint.js: HTTP {status} {script!r}, expected to name {d.form["endpoint"]}')
    d.camera.set_record(16000, 3100, 10)
    login = f'{USER_NAME}:{PASSWORD}@'.replace(' ', '%20') if d.form['users'] else ''
    out = run_within('Chromium reading the page', CURL_TIMEOUT_S,
                     [os.environ.get('CHROMIUM', 'chromium'), '--headless', '--no-sandbox', '--disable-gpu',
                      f'--user-data-dir={d.tmp}/chromium', '--virtual-time-budget=10000', '--dump-dom',
                      f'http://{login}127.0.0.1:{d.port}/'],
                     capture_output=True, text=True, check=False)
    readout = dict(re.findall(r'id="readout-(pan|tilt|zoom)">([^<]*)<', out.stdout))
    check(readout == {'pan': '90.0°', 'tilt': '−45°', 'zoom': '10'},
          f'the page in Chromium shows {readout}; error: {re.findall(r"id=.error.[^>]*>([^<]*)<", out.stdout)}')
    check(d.camera.take(2, 'the page\'s read') == ZOOM_STOP, 'the page\'s read')
    log(f'ok: the page in Chromium reads the position through {d.form["endpoint"]}: {readout}')


# How the documentation states the handler's limits: the HTTP interface's
# error table, and the summary where deploying says who may talk to it;
# each group a limit and the unit it is given in.
DOC_LIMITS = [
    (r'query string over ([\d,]+) bytes', [('kMaxQueryBytes', 1)]),
    (r'`CONTENT_LENGTH` over ([\d,]+)', [('kMaxBodyBytes', 1)]),
    (r'more than ([\d,]+) pairs, query and body', [('kMaxPairs', 1)]),
    (r'bounded: a query string over ([\d,]+) KiB, a body over ([\d,]+) KiB or\s+more than ([\d,]+) pairs',
     [('kMaxQueryBytes', 1024), ('kMaxBodyBytes', 1024), ('kMaxPairs', 1)]),
]


def check_doc_limits():
    """Each number the documentation (README.md, docs/) gives for a request
    limit is the handler's."""
    docs = [os.path.join(REPO, 'README.md')] + sorted(glob.glob(os.path.join(REPO, 'docs', '*.md')))
    texts = {}
    for doc in docs:
        with open(doc) as f:
            texts[os.path.relpath(doc, REPO)] = f.read()
    for pattern, limits in DOC_LIMITS:
        stated = [(doc, found) for doc, text in texts.items() for found in re.finditer(pattern, text)]
        check(stated, f'the documentation says nowhere "{pattern}"')
        for doc, found in stated:
            for number, (name, unit) in zip(found.groups(), limits):
                want = constant(REQUEST_LIMITS, name)
                check(int(number.replace(',', '')) * unit == want,
                      f'{doc}: "{pattern}" gives {number}, {name} is {want}')
    log(f'ok: the limits the documentation states are those of {REQUEST_LIMITS}')


def check_doc_examples(d, doc):
    """Every console example of the manual, against this server: each
    "$ curl ..." line is run (port swapped) and its output compared. An
    HTML comment "<!-- record: P T Z -->" sets the record first."""
    with open(doc) as f:
        text = f.read()
    blocks = re.findall(r'(?:<!--\s*record:\s*(-?\d+)\s+(-?\d+)\s+(-?\d+)\s*-->\s*)?```console\n(.*?)```',
                        text, re.S)
    check(blocks, f'{doc}: no console examples')
    # A fence the pattern does not take (a blank after "console", say) would
    # leave its examples unrun.
    fences = len(re.findall(r'^```console', text, re.M))
    check(fences == len(blocks), f'{doc}: {fences} console blocks, {len(blocks)} of them readable')
    ran = 0
    for *record, body in blocks:
        if record[0]:
            d.camera.set_record(*(int(v) for v in record))
        lines = body.splitlines()
        i = 0
        while i < len(lines):
            command = lines[i]
            check(command.startswith('$ curl '), f'{doc}: expected "$ curl ..." in example, got: {command}')
            output = []
            i += 1
            while i < len(lines) and not lines[i].startswith('$ '):
                output.append(lines[i])
                i += 1
            argv = shlex.split(command[2:].replace(f'127.0.0.1:{DOCUMENTED_PORT}', f'127.0.0.1:{d.port}'))
            out = run_within(f'the example {command}', CURL_TIMEOUT_S, argv, capture_output=True, check=False)
            got = out.stdout.decode().replace('\r\n', '\n')
            want = ''.join(line + '\n' for line in output)
            check(got == want, f'{command}\n  printed {got!r}\n  the manual says {want!r}')
            ran += 1
        d.camera.drain()  # the calls behind the examples are checked by check_requests
    log(f'ok: {ran} examples of {os.path.basename(doc)}')


# --- entry ---------------------------------------------------------------------------------

def install(build_dir, prefix):
    shutil.rmtree(prefix, ignore_errors=True)
    out = run_within('cmake --install', 120, ['cmake', '--install', build_dir, '--prefix', prefix],
                     capture_output=True, text=True, check=False)
    check(out.returncode == 0, f'cmake --install: {out.stdout}{out.stderr}')
    expected = dict(BINARIES)
    for form in FORMS.values():
        expected[f'bin/{form["binary"]}'] = 0o755
        expected.update({f'share/ptz-handler/deploy/{path}': mode for path, mode in installed_files(form).items()})
    for name in os.listdir(os.path.join(REPO, 'web')):
        expected[f'share/ptz-handler/web/{name}'] = 0o644
    for path, mode in expected.items():
        full = os.path.join(prefix, path)
        check(os.path.isfile(full), f'not installed: {path}')
        check(stat.S_IMODE(os.stat(full).st_mode) == mode,
              f'{path}: mode {stat.S_IMODE(os.stat(full).st_mode):o}, expected {mode:o}')
    deploy_dir = os.path.join(prefix, 'share/ptz-handler/deploy')
    extra = sorted(os.path.relpath(os.path.join(folder, name), prefix)
                   for folder, _, names in os.walk(deploy_dir) for name in names
                   if os.path.relpath(os.path.join(folder, name), prefix) not in expected)
    check(not extra, f'installed but in no form of deploy/forms.json: {extra}')
    log(f'ok: {len(expected)} files installed under {prefix}')


def run_checks(d, checks):
    """Runs each check on the deployment in turn; stops it and cleans up
    whatever happens, with the servers' logs shown when a check failed."""
    passed = False
    try:
        for step in checks:
            step(d)
        passed = True
    finally:
        d.stop()
        if not passed:
            d.dump_logs()
        d.cleanup()


def run(name, prefix, doc):
    def started(d):
        d.stack.start()
        log(f'{d.form["name"]} on {d.url}')
    if name == 'doc-examples':
        check_doc_limits()
        run_checks(Deployment(DOC_FORM, prefix), [started, lambda d: check_doc_examples(d, doc)])
    else:
        check(name in FORMS and not FORMS[name]['lan'], f'{name}: no development form of that name')
        form = FORMS[name]

        def add_user(d):
            d.stack.add_user(USER_NAME, PASSWORD)
        login = form['users'] is not None
        checks = [*([check_no_user, add_user] if login else []), started, *([check_login] if login else []),
                  check_requests, *([check_page] if 'page' in form['supports'] else []), check_confinement]
        run_checks(Deployment(name, prefix), checks)


def test_main(name, work, stack=True):
    """Runs `work`; a test of a server stack (`stack`) needs root and an IPC
    namespace of its own. A Failure fails the test, SKIP from `work` skips it."""
    try:
        if stack:
            if os.geteuid() != 0:
                print('SKIP: needs root (IPC namespace, users of its own, servers dropping to www-data)')
                return SKIP
            enter_ipc_namespace()
        if work() == SKIP:
            return SKIP
    except Failure as failure:
        print(f'FAIL: {failure}', file=sys.stderr)
        return 1
    log(f'{name}: OK')
    return 0


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    name = argv[1]
    if name == 'install':
        return test_main(name, lambda: install(argv[2], argv[3]), stack=False)
    return test_main(name, lambda: run(name, argv[2], argv[3] if len(argv) > 3 else None))


if __name__ == '__main__':
    sys.exit(main(sys.argv))

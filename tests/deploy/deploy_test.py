#!/usr/bin/env python3
"""The sample deployments of deploy/, each with its real web server.

    deploy_test.py install BUILD_DIR PREFIX
        cmake --install into PREFIX, then checks what landed there against
        the forms' table (deploy/forms.json).
    deploy_test.py FORM PREFIX [DOC]
        FORM: a development form of the table (with DOC, every curl example
        of DOC through it too), or doc-examples (lighttpd-fastcgi, then
        every curl example of DOC).

The installed tree is copied into a private temporary folder that the
unprivileged users can reach, the form's server is started from its
installed configuration (stack/stack.py) on a free loopback port,
and the tests' one fake camera stands behind it (the program fake-camera,
PTZ_FAKE_CAMERA): a shared-memory record this script sets and a datagram
socket whose datagrams it takes. Requests go through curl. Runs as
root, in its own IPC namespace (the zoom queue has a fixed name).
"""
import glob
import grp
import json
import os
import pwd
import re
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'stack'))
from stack import (FORMS, Deadline, Failure, Stack, check, constant, descendants, enter_ipc_namespace,  # noqa: E402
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
# The configurations of the web servers that are tested but not shipped.
HOSTS = os.path.join(REPO, 'tests', 'deploy', 'hosts')


def log(message):
    print(message, flush=True)


# --- the fake camera ----------------------------------------------------------

class FakeCamera:
    """The tests' one fake camera (tests/process/fake_camera.h), run as the
    program fake-camera (PTZ_FAKE_CAMERA): the record, laid out as the
    handler reads it, and the configuration socket, opened by the stack to
    the form's camera group only, as on the camera."""

    def __init__(self, stack):
        program = os.environ.get('PTZ_FAKE_CAMERA', '')
        check(os.access(program, os.X_OK), f'PTZ_FAKE_CAMERA names no program: {program!r}')
        folder = os.path.join(stack.tmp, 'camera')
        os.mkdir(folder)
        self.socket_path = os.path.join(folder, 'conf.sock')
        self.proc = subprocess.Popen([program, self.socket_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        said = self._line('its start')
        check(said.startswith('record /'), f'fake-camera: said {said!r} at its start')
        self.record_name = said.split(' ', 1)[1]
        self.record_path = '/dev/shm' + self.record_name
        stack.open_camera(self.record_name, self.socket_path)

    def _line(self, what):
        line = self.proc.stdout.readline()
        check(line, f'fake-camera ended (status {self.proc.poll()}) at {what}')
        return line.rstrip('\n')

    def _ask(self, command):
        self.proc.stdin.write(command + '\n')
        self.proc.stdin.flush()

    def set_record(self, pan, tilt, zoom):
        self._ask(f'set {pan} {tilt} {zoom}')
        check(self._line('set') == 'ok', 'fake-camera did not set the record')

    def received(self):
        """The datagrams that arrived since the last look, as (key, value)."""
        self._ask('take')
        calls = []
        while (line := self._line('take')) != 'end':
            data = bytes.fromhex(line.removeprefix('datagram '))
            key, nul, value = data.partition(b'\0')
            check(nul == b'\0', f'datagram without NUL: {data!r}')
            calls.append((key.decode(), value.decode()))
        return calls

    def take(self, count, what):
        """The next `count` configuration calls, and no more."""
        calls = []
        deadline = Deadline(f'{what}: {count} configuration calls', CALLS_TIMEOUT_S)
        while len(calls) < count:
            calls += self.received()
            if len(calls) < count:
                check(not deadline.passed(), f'{deadline.missed()}: {len(calls)} arrived: {calls}')
                time.sleep(0.02)
        time.sleep(0.1)
        extra = calls[count:] + self.received()
        check(not extra, f'{what}: unexpected configuration calls {extra} after {calls[:count]}')
        return calls

    def drain(self, wait_s=0.1):
        """Drops whatever calls have arrived, and those that come within `wait_s`."""
        time.sleep(wait_s)
        self.received()

    def close(self):
        """Removes the socket and the record."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)


# --- requests ------------------------------------------------------------------------------

def read_answer(head_path, body_path):
    """Status, headers (lower-case names) and body of an answer curl wrote."""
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


def curl_tries(url, options, count, timeout_s=CURL_TIMEOUT_S):
    """The same request `count` times, one after the other, each on a
    connection of its own, from one curl, until one fails: for each, the
    answer as read_answer gives it (None when none arrived whole within
    `timeout_s`, or after a failure) and the seconds curl says it took."""
    with tempfile.TemporaryDirectory() as folder:
        # Stops at the first that fails: a server that keeps every one
        # waiting would take the whole wait over again for each.
        argv = ['curl', '-sS', '--fail-early']
        for i in range(count):
            argv += [*(['--next'] if i else []), '--max-time', f'{timeout_s:.2f}', '-H', 'Connection: close',
                     '-D', f'{folder}/head{i}', '-o', f'{folder}/body{i}', '-w', '%{exitcode} %{time_total}\n',
                     *options, url]
        out = subprocess.run(argv, capture_output=True, text=True, check=False, timeout=count * (timeout_s + 5) + 30)
        ends = out.stdout.split()
        check(len(ends) % 2 == 0 and len(ends) <= 2 * count, f'curl {url}: {out.stdout!r} {out.stderr.strip()}')
        done = [(read_answer(f'{folder}/head{i}', f'{folder}/body{i}') if ends[2 * i] == '0' else None,
                 float(ends[2 * i + 1])) for i in range(len(ends) // 2)]
        # Those after a failure were never made: none is taken for an answer.
        return done + [(None, timeout_s)] * (count - len(done))


def curl(url, *options, timeout_s=CURL_TIMEOUT_S):
    """Status, headers (lower-case names) and body of one request."""
    with tempfile.TemporaryDirectory() as folder:
        head_path = os.path.join(folder, 'head')
        body_path = os.path.join(folder, 'body')
        out = subprocess.run(['curl', '-sS', '--max-time', f'{timeout_s:.2f}', '-D', head_path, '-o', body_path, *options, url],
                             capture_output=True, text=True, check=False, timeout=timeout_s + 30)
        check(out.returncode == 0, f'curl {url}: {out.stderr.strip()}')
        return read_answer(head_path, body_path)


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
        deploy_dir = os.path.join(self.prefix, 'share/ptz-handler/deploy')
        # A row of the table that is not shipped brings its configuration
        # from the tests' own folder; a test's own form writes its own.
        if not self.form['shipped'] and self.form['name'] in FORMS:
            shutil.copy(os.path.join(HOSTS, self.form['conf']), deploy_dir)
        self.stack = None
        try:
            self.stack = Stack(self.form, deploy_dir,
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

# A request that does nothing: an unknown pair gets the header and OK, and
# nothing reaches the camera. What it takes on the server now is the measure
# of a prompt answer.
PLAIN = '?foo=1'
# An answer is prompt when it takes no longer than a second, or than this
# many times the slowest plain request on the same server so far, whichever
# is longer: a loaded machine slows both alike, while a wait for input that
# never comes lasts until the server gives up.
PROMPT_S = 1.0
PROMPT_PLAINS = 10
# Each example and each refusal, so many times; the plain requests timed
# first, and before each.
TRIES = 20
FIRST_PLAINS = 5
PLAINS = 2
# A query far past the handler's limit: more than twice it, as a server
# that copies the query beside the request line must hold. A body far past
# it: more than a pipe holds, so that a server that writes it all to a CGI
# program finds the program gone.
FAR_QUERY_BYTES = 40000
FAR_BODY_BYTES = 100 * 1024


class Prompt:
    """Plain requests on a form's server, timed, and the bound they set."""

    def __init__(self, d):
        self.d = d
        self.slowest = 0.0
        self.measure(FIRST_PLAINS)

    def measure(self, count=PLAINS):
        """`count` plain requests now."""
        for answer, took in ask(self.d, self.d.form['endpoint'] + PLAIN, tries=count):
            check(answer is not None and answer[0] == 200 and answer[2] == OK, f'a plain request: {answer}')
            self.slowest = max(self.slowest, took)

    def bound(self):
        return max(PROMPT_S, PROMPT_PLAINS * self.slowest)

    def wait(self):
        """How long to wait for an answer that may not come."""
        return 3 * self.bound()

    def check(self, what, took):
        check(took <= self.bound(), f'{what}: {took:.2f} s, more than {self.bound():.2f} s (a second, or '
              f'{PROMPT_PLAINS} times the slowest plain request on this server so far, {self.slowest:.2f} s)')


def ask(d, path, *options, tries=1, timeout_s=CURL_TIMEOUT_S):
    """One request `tries` times (with the login where the form asks for
    one): each answer as curl_tries gives it, and the seconds it took. Fails
    should a server have ended."""
    answers = curl_tries(d.url + path, [*(LOGIN if d.form['users'] else []), *options], tries, timeout_s)
    d.stack.alive()
    return answers


def status_passed_on(form, status, headers, want):
    """Whether the answer carries the handler's status `want` as the form's
    server passes it on (its handler_status)."""
    passed = headers.get('status', '')
    if want == 200:
        return status == 200 and not passed
    kind = form['handler_status']
    line = 200 if kind == 'header' else want
    return status == line and (passed.startswith(f'{want} ') if kind != 'line' else not passed)


class Case:
    """A request through the form's server and the answer it must get:
    `status` and `body` (None: not looked at, a page of the server's own or
    none), from the handler unless `by_handler` is false (the server's own
    bound), and the configuration calls behind it. `key` names it in the
    row's deviations."""

    def __init__(self, key, what, request, status, body, calls=(), by_handler=True):
        self.key, self.what, self.request = key, what, request
        self.status, self.body, self.calls, self.by_handler = status, body, list(calls), by_handler

    def answered(self, d, answer):
        """Whether `answer` (as curl() gives it) is the one this case must get."""
        if answer is None:
            return False
        status, headers, body = answer
        status_ok = status_passed_on(d.form, status, headers, self.status) if self.by_handler else status == self.status
        type_ok = self.body is None or headers.get('content-type', '').startswith('text/plain')
        return status_ok and type_ok and (self.body is None or body == self.body)


def deviates(d, case, prompt=None):
    """True for a case the form's row says its server answers otherwise,
    after checking that it still does: the status the row gives, or (null)
    no answer of the handler's within the wait."""
    if case.key not in d.form['deviations']:
        return False
    if prompt is None:
        prompt = Prompt(d)
    want, why = d.form['deviations'][case.key]
    [(answer, took)] = ask(d, *case.request, timeout_s=prompt.wait())
    if want is None:
        check(not case.answered(d, answer),
              f'{case.what}: the handler\'s answer arrived, but the row says "{why}"')
    else:
        check(answer is not None and answer[0] == want,
              f'{case.what}: {answer[0] if answer else "no answer"} in {took:.1f} s, but the row says {want}: "{why}"')
    # What it sent the camera may come after the client has given up.
    d.camera.drain(prompt.bound())
    got = want or 'not the handler\'s answer'
    log(f'ok: {case.what}: {got}, as the row says ({why})')
    return True


def run_case(d, case, prompt=None, tries=1):
    """The case `tries` times, each answer checked, and prompt when a
    Prompt is given (plain requests timed first)."""
    if prompt:
        prompt.measure()
    if deviates(d, case, prompt):
        return
    # Tries that reach the camera are made one at a time: its socket holds
    # a few calls only, and a full one makes the handler wait.
    batch = 1 if case.calls else tries
    for first in range(0, tries, batch):
        answers = ask(d, *case.request, tries=batch, timeout_s=prompt.wait() if prompt else CURL_TIMEOUT_S)
        for attempt, (answer, took) in enumerate(answers, first):
            where = f'{case.what}, try {attempt + 1} of {tries}' if tries > 1 else case.what
            check(case.answered(d, answer), f'{where}: {answer and (answer[0], answer[1].get("status"), answer[2])} '
                  f'in {took:.2f} s, expected {case.status} {case.body!r}')
            if prompt:
                prompt.check(where, took)
        if case.calls:
            calls = d.camera.take(len(case.calls), case.what)
            check(calls == case.calls, f'{case.what}: configuration calls {calls}, expected {case.calls}')
    if not case.calls:
        check(d.camera.take(0, case.what) == [], f'{case.what} reached the camera')
    log(f'ok: {case.what}' + (f': whole and prompt {tries} times out of {tries}' if tries > 1 else ''))


def request_line_of(endpoint, size):
    """A path to `endpoint` with an unknown pair that makes a request line
    (the method, the path, the protocol and blanks) of `size` bytes."""
    path = endpoint + '?foo='
    return path + 'x' * (size - len(f'GET {path} HTTP/1.1'))


def check_requests(d):
    """Moves, a report and refusals through the server, with the exact
    answer and the configuration calls behind it."""
    # Under FastCGI one process serves every request and keeps the pan; a CGI
    # process serves one request and starts again with none.
    carried_pan = '90.000000' if d.form['keeps_state'] else ''
    limits = d.form['limits']
    ptz = d.form['endpoint']
    d.camera.set_record(16000, 3100, 10)
    refusals = {case.key: case for case in refusal_cases(d)}
    cases = [
        Case('pan-alone', 'pan alone moves nothing', [ptz + '?pan=90000'], 200, OK),
        Case('tilt-next', 'tilt in the next request', [ptz + '?tilt=-45000'], 200, OK,
             [(MOVE, carried_pan + ',45.000000')]),
        Case('post-body', 'urlencoded POST body', [ptz, '--data', 'pan=-90000&tilt=0'], 200, OK,
             [(MOVE, '270.000000,90.000000')]),
        Case('click', 'click to centre', [ptz + '?panby=120&tiltby=-35'], 200, OK, [(CLICK, '120,-35')]),
        Case('report', 'position report', [ptz], 200, REPORT, ZOOM_STOP),
        # A server with a body limit of its own refuses a large one first,
        # with a page of its own.
        refusals['wrong-type'], refusals['body-over-limit'],
        Case('head', 'HEAD', [ptz + '?pan=1&tilt=-1', '-I'], limits['other_methods'] or 405, None,
             by_handler=not limits['other_methods']),
    ]
    if d.form['shipped']:
        # Only the handler's own path reaches it: nothing below it, nothing
        # that merely starts with it.
        cases += [Case('path-below', 'a path below the handler\'s', [ptz + '/anything?pan=90000&tilt=-45000'], 404,
                       None, by_handler=False),
                  Case('path-prefix', 'a path that starts with the handler\'s', [ptz + 'x?pan=90000&tilt=-45000'],
                       404, None, by_handler=False)]
    if limits['url']:
        cases.append(Case('url-over-server-limit', f'request line of {limits["url"] + 1} bytes',
                          [request_line_of(ptz, limits['url'] + 1)], limits['url_status'], None, by_handler=False))
    for case in cases:
        run_case(d, case)
    if d.form['shipped']:
        check_body_limit(d)

    if 'page' not in d.form['supports']:
        return
    status, headers, body = d.get_logged_in('/')
    check(status == 200 and headers.get('content-type', '').startswith('text/html') and b'<title>' in body,
          f'control page: HTTP {status} {headers.get("content-type")}')
    log('ok: control page at /')


HANDLER_BODY_REFUSAL = b'request body too large\r\n'


def check_body_limit(d):
    """The largest body a form takes is the handler's (kMaxBodyBytes): one
    of exactly that size is carried out, one byte more is refused and
    reaches nothing. A form whose row gives its server a limit of its own
    refuses it in the server (its page, not the handler's refusal): a
    server limit above the handler's, or below it, fails here."""
    limit = constant(REQUEST_LIMITS, 'kMaxBodyBytes')
    limits = d.form['limits']
    body = 'pan=90000&tilt=-45000&x='
    body += 'x' * (limit - len(body))
    status, _, answer = d.get_logged_in(d.form['endpoint'], '--data', body)
    check((status, answer) == (200, OK), f'a body of {limit} bytes: HTTP {status} {answer[:80]!r}, expected OK')
    calls = d.camera.take(1, f'a body of {limit} bytes')
    check(calls == [(MOVE, '90.000000,45.000000')], f'a body of {limit} bytes: configuration calls {calls}')
    status, _, answer = d.get_logged_in(d.form['endpoint'], '--data', body + 'x')
    if limits['body']:
        check(status == limits['body_status'] and answer != HANDLER_BODY_REFUSAL,
              f'a body of {limit + 1} bytes: HTTP {status} {answer[:80]!r}, expected {limits["body_status"]} '
              f'from the server itself')
    else:
        check((status, answer) == (413, HANDLER_BODY_REFUSAL),
              f'a body of {limit + 1} bytes: HTTP {status} {answer[:80]!r}, expected the handler\'s refusal')
    check(d.camera.take(0, f'a body of {limit + 1} bytes') == [], f'a body of {limit + 1} bytes reached the camera')
    log(f'ok: a body of {limit} bytes carried out, {limit + 1} refused by the '
        f'{"server" if limits["body"] else "handler"}')


def refusal_cases(d):
    """The handler's refusals, and a POST with an empty body, as a client
    makes them; where the form's server has a bound of its own that comes
    first (its limits), its own answer."""
    limits = d.form['limits']
    ptz = d.form['endpoint']
    query_limit = constant(REQUEST_LIMITS, 'kMaxQueryBytes')
    body_limit = constant(REQUEST_LIMITS, 'kMaxBodyBytes')
    pairs = '&'.join(['a=1'] * (constant(REQUEST_LIMITS, 'kMaxPairs') + 1))

    def method(key, what, options):
        own = limits['other_methods']
        return Case(key, what, [ptz, *options], own or 405, None if own or key == 'head' else b'method not allowed\r\n',
                    by_handler=not own)

    def query(key, what, size):
        path = ptz + '?tilt=-1&x=' + 'x' * (size - len('tilt=-1&x='))
        own = limits['url'] and len(f'GET {path} HTTP/1.1') > limits['url']
        return Case(key, what, [path], limits['url_status'] if own else 414, None if own else b'query string too long\r\n',
                    by_handler=not own)

    def body(key, what, size):
        data = 'pan=1&tilt=-1&x=' + 'x' * (size - len('pan=1&tilt=-1&x='))
        own = limits['body']
        return Case(key, what, [ptz, '--data', data], limits['body_status'] if own else 413,
                    None if own else b'request body too large\r\n', by_handler=not own)

    return [
        method('options', 'OPTIONS', ['-X', 'OPTIONS']),
        method('head', 'HEAD', ['-I']),
        method('put', 'PUT with a body', ['-X', 'PUT', '--data', 'pan=1&tilt=-1']),
        Case('no-length', 'POST without a length', [ptz, '-X', 'POST'], 411, b'content length required\r\n'),
        Case('empty-body', 'POST with an empty body: a report', [ptz, '--data', ''], 200, REPORT, ZOOM_STOP),
        Case('chunked', 'chunked POST', [ptz, '-H', 'Transfer-Encoding: chunked', '--data', 'pan=1&tilt=-1'], 411,
             b'content length required\r\n'),
        Case('wrong-type', 'body of another type', [ptz, '-H', 'Content-Type: text/plain', '--data', 'pan=1&tilt=-1'],
             415, b'unsupported content type\r\n'),
        body('body-over-limit', f'body of {body_limit + 1} bytes', body_limit + 1),
        body('body-far-over-limit', f'body of {FAR_BODY_BYTES} bytes', FAR_BODY_BYTES),
        Case('too-many-pairs', 'too many pairs', [ptz + '?' + pairs], 413, b'too many parameters\r\n'),
        query('query-over-limit', f'query of {query_limit + 1} bytes', query_limit + 1),
        query('query-far-over-limit', f'query of {FAR_QUERY_BYTES} bytes', FAR_QUERY_BYTES),
    ]


def check_refusals(d):
    """Each refusal TRIES times: every answer whole and prompt, and nothing
    reaches the camera."""
    d.camera.set_record(16000, 3100, 10)
    prompt = Prompt(d)
    for case in refusal_cases(d):
        run_case(d, case, prompt, TRIES)
    log(f'ok: the slowest plain request took {prompt.slowest:.2f} s; no answer took more than {prompt.bound():.2f} s')


def check_confinement(d):
    """Loopback only; the FastCGI socket closed to the world; the handler
    under its user, started with nothing of its starter's environment."""
    check(not port_answers('127.0.0.2', d.port), f'{d.form["name"]} answers on 127.0.0.2: not bound to 127.0.0.1 alone')
    run_dir = d.stack.run_dir
    if d.form['handler'] in ('server', 'spawn-ptz-handler', 'fcgiwrap'):
        sockets = [path for path in (os.path.join(run_dir, name) for name in os.listdir(run_dir))
                   if stat.S_ISSOCK(os.stat(path).st_mode)]
        check(sockets, f'no FastCGI socket in {run_dir}')
        for path in sockets:
            check(connect_as(OUTSIDER, path) == 'refused', f'{OUTSIDER} can connect to {path}')
    if d.form['handler'] in ('spawn-ptz-handler', 'fcgiwrap'):
        st = os.stat(d.stack.settings['PTZ_SOCKET'])
        owner = (f'{stat.S_IMODE(st.st_mode):04o}', pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name)
        server = d.form['server_user']
        check(owner == ('0660', server, server), f'spawn-fcgi socket: {owner}, expected 0660 {server}:{server}')
        check_socket_folder(d)
    if d.form['handler'] in ('spawn-ptz-handler', 'cgi', 'fcgiwrap'):
        check_clean_environment(d)
    if d.form['keeps_state']:
        users = d.handler_users()
        check(users == [d.stack.handler_user], f'handler processes run as {users}, expected [{d.stack.handler_user}]')
    log(f'ok: loopback only, socket closed to others, handler as {d.stack.handler_user}')


def check_socket_folder(d):
    """spawn-ptz-handler's socket in a folder of root's that only the web
    server's group may enter, whoever made the folder."""
    folder = os.path.dirname(d.stack.settings['PTZ_SOCKET'])
    st = os.stat(folder)
    got = (f'{stat.S_IMODE(st.st_mode):04o}', pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name)
    group = grp.getgrgid(pwd.getpwnam(d.form['server_user']).pw_gid).gr_name
    check(got == ('0750', 'root', group), f'the socket\'s folder {folder}: {got}, expected 0750 root:{group}')
    log(f'ok: the socket\'s folder is 0750 root:{group}')


# The forms' ways of starting a FastCGI handler (deploy/forms.json, "handler").
FASTCGI_HANDLERS = ('server', 'spawn-ptz-handler')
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
    As CGI (fcgiwrap's too), the handler's place taken by a probe for one request: besides
    the request's variables, the camera settings and nothing of whoever
    started the server (some servers hand their own environment on)."""
    if d.form['handler'] in ('cgi', 'cgi-setgid', 'fcgiwrap'):
        # The handler itself, its owner and mode, put back afterwards.
        os.rename(d.stack.handler, d.stack.handler + '.real')
        with open(d.stack.handler, 'w') as f:
            f.write(ENVIRONMENT_PROBE)
        os.chmod(d.stack.handler, 0o755)
        try:
            # A login, also where none is asked for: the handler never needs it.
            status, _, body = d.get(d.form['endpoint'], *LOGIN)
        finally:
            os.replace(d.stack.handler + '.real', d.stack.handler)
        names = {line.split('=', 1)[0] for line in body.decode().splitlines() if '=' in line}
        # The settings its starter had, and a variable of the starter's alone.
        starters = {name for name in d.stack.env() if name.startswith('PTZ_')}
        # A shipped form passes no login on; a server tested but not shipped
        # may, as its first configuration does.
        credentials = {'HTTP_AUTHORIZATION'} if d.form['shipped'] else set()
        check(status == 200 and HANDLER_ENVIRONMENT <= names and not names & (starters | credentials),
              f'the CGI program started with {sorted(names)}: HTTP {status}')
        log(f'ok: a CGI program starts with the camera settings and nothing of {sorted(starters)}, '
            'nor the request\'s login')
        return
    handlers = d.stack.handler_processes()
    check(handlers, 'no handler process')
    for pid, _ in handlers:
        with open(f'/proc/{pid}/environ', 'rb') as f:
            names = {entry.split(b'=', 1)[0].decode() for entry in f.read().split(b'\0') if entry}
        check(names == HANDLER_ENVIRONMENT, f'the handler started with {sorted(names)}, expected {sorted(HANDLER_ENVIRONMENT)}')
    log('ok: the handler started with the camera settings alone')


# A FastCGI responder in the handler's place (the listening socket as its
# standard input, as spawn-fcgi and lighttpd hand it over) that answers each
# request with the parameters the server sent it, one NAME=value a line.
FASTCGI_PROBE = r"""#!/usr/bin/python3
import socket
import struct

BEGIN, END, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6


def record(kind, request_id, body):
    return struct.pack('>BBHHBx', 1, kind, request_id, len(body), 0) + body


def pairs(data):
    out, i = [], 0
    while i < len(data):
        sizes = []
        for _ in range(2):
            if data[i] & 0x80:
                sizes.append(struct.unpack('>I', data[i:i + 4])[0] & 0x7fffffff)
                i += 4
            else:
                sizes.append(data[i])
                i += 1
        name, value = data[i:i + sizes[0]], data[i + sizes[0]:i + sizes[0] + sizes[1]]
        i += sizes[0] + sizes[1]
        out.append(name + b'=' + value)
    return out


listener = socket.socket(fileno=0)
while True:
    conn, _ = listener.accept()
    with conn, conn.makefile('rb') as f:
        params, request_id = b'', 1
        while True:
            head = f.read(8)
            if len(head) < 8:
                break
            _, kind, request_id, length, padding, _ = struct.unpack('>BBHHBB', head)
            body = f.read(length)
            f.read(padding)
            if kind == PARAMS:
                params += body
            elif kind == STDIN and not body:
                text = b'Content-Type: text/plain\r\n\r\n' + b''.join(p + b'\n' for p in pairs(params))
                conn.sendall(record(STDOUT, request_id, text) + record(STDOUT, request_id, b'') +
                             record(END, request_id, bytes(8)))
                break
"""


def check_fastcgi_credentials(d):
    """The request's login never reaches a FastCGI handler: the servers
    restarted with a probe in the handler's place, which answers with the
    parameters it was sent. A login is sent where none is asked for too.
    Last: the servers are left running the probe."""
    d.stack.stop()
    os.rename(d.stack.handler, d.stack.handler + '.real')
    try:
        with open(d.stack.handler, 'w') as f:
            f.write(FASTCGI_PROBE)
        os.chmod(d.stack.handler, 0o755)
        d.stack.start()
        status, _, body = d.get(d.form['endpoint'] + '?probe=1', *LOGIN)
    finally:
        os.replace(d.stack.handler + '.real', d.stack.handler)
    params = dict(line.split('=', 1) for line in body.decode().splitlines() if '=' in line)
    check(status == 200 and params.get('QUERY_STRING') == 'probe=1',
          f'the probe in the handler\'s place: HTTP {status} {body[:200]!r}')
    sent = sorted(name for name, value in params.items() if name == 'HTTP_AUTHORIZATION' and value)
    check(not sent, f'the server passed the handler the request\'s login: {sent}')
    log(f'ok: a FastCGI request reaches the handler with {len(params)} parameters, the login not among them')


# --- a server that starts a process per connection ----------------------------------

# Connections beyond the bound, each holding its process while it sends
# half a request.
EXTRA_SLOW_CONNECTIONS = 16
BOUND_WAIT_S = 60  # for the server to take or close each connection, on a loaded machine


def process_bound(d):
    """The bound on the server's processes, from the form's own file."""
    name, pattern = d.form['process_bound']
    with open(os.path.join(d.stack.deploy_dir, name)) as f:
        found = re.search(pattern, f.read())
    check(found, f'{name}: no bound on processes')
    return int(found.group(1))


def check_process_bound(d):
    """Many slow connections at once: the server's processes (counted under
    it) stay within the form's bound, the connections beyond it closed at
    once; when they go, a request is answered again."""
    bound = process_bound(d)
    # The server's processes: all below the form's start, which stays their parent.
    count = lambda: len(descendants(d.stack.server.pid)) - 1  # noqa: E731
    held = []
    try:
        for _ in range(bound + EXTRA_SLOW_CONNECTIONS):
            s = socket.create_connection(('127.0.0.1', d.port), timeout=CURL_TIMEOUT_S)
            s.sendall(f'GET {d.form["endpoint"]} HTTP/1.1\r\nHost: 127.0.0.1:{d.port}\r\n'.encode())
            s.setblocking(False)
            held.append(s)

        def closed(s):
            try:
                return s.recv(1, socket.MSG_PEEK) == b''
            except BlockingIOError:
                return False
            except ConnectionError:
                return True
        # Each connection either has a process (the listener has one too) or was closed.
        deadline = time.monotonic() + BOUND_WAIT_S
        while sum(map(closed, held)) + count() - 1 < len(held):
            d.stack.alive()
            check(time.monotonic() < deadline, f'{len(held)} slow connections: after {BOUND_WAIT_S} s, '
                  f'{sum(map(closed, held))} closed, {count()} processes')
            time.sleep(0.1)
        processes, refused = count(), sum(map(closed, held))
        check(processes <= bound, f'{len(held)} slow connections: {processes} processes, the bound is {bound}')
    finally:
        for s in held:
            s.close()
    deadline = time.monotonic() + BOUND_WAIT_S
    while count() > 1:
        check(time.monotonic() < deadline, f'{count()} processes {BOUND_WAIT_S} s after the slow connections went')
        time.sleep(0.1)
    status, _, body = d.get_logged_in(d.form['endpoint'])
    check(status == 200 and body.endswith(OK), f'after the slow connections: HTTP {status} {body!r}')
    d.camera.take(len(ZOOM_STOP), 'the report after the slow connections')
    log(f'ok: {len(held)} slow connections: {processes} processes (bound {bound}), {refused} closed at once; '
        'a request answered once they went')

    # Where no cgroup can be made (here: none mounted, in a mount namespace
    # of its own), the form refuses to start rather than run unbounded.
    start = d.stack._words(d.form['start'], d.form['conf'], str(d.port))
    out = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                          'umount -R /sys/fs/cgroup && exec "$@"', 'sh', *start],
                         env=d.stack.env(PTZ_PORT=d.port), capture_output=True, text=True, check=False,
                         timeout=CURL_TIMEOUT_S)
    check(out.returncode != 0 and 'no cgroup with the pids controller' in out.stderr and
          'PTZ_MAX_PROCESSES=unbounded' in out.stderr,
          f'without cgroups: status {out.returncode}, {out.stderr.strip()}')
    log('ok: without cgroups it does not start, and says how to start unbounded')


# --- another site's requests, on every form -------------------------------------------

MOVED = [(MOVE, '90.000000,45.000000')]
# The answer to a page load that another site's navigation made, and to no other.
OPENED_FROM_ELSEWHERE = 'ptz-opened-from-elsewhere'


def cross_site_cases(d):
    """Rows (what, [path, option...], status, camera calls) of what another
    site or another host name sends, refused by the server (or the guard in
    front of the handler) before the handler runs, and of the server's own
    requests, which pass. Every form, whatever its server."""
    port = d.port
    move = d.form['endpoint'] + '?pan=90000&tilt=-45000'
    own = f'{d.stack.scheme}://127.0.0.1:{port}'
    return [
        ('Host not the server (DNS rebinding)', [move, '-H', f'Host: rebind.test:{port}'], 403, []),
        # The server's names, whole: not as the start of another, nor with any character for a dot.
        ('Host: one of the names and more', [move, '-H', f'Host: localhost.rebind.test:{port}'], 403, []),
        ('Host: the address, dots replaced', [move, '-H', f'Host: 127x0x0x1:{port}'], 403, []),
        ('Sec-Fetch-Site: cross-site', [move, '-H', 'Sec-Fetch-Site: cross-site'], 403, []),
        ('Sec-Fetch-Site: same-site', [move, '-H', 'Sec-Fetch-Site: same-site'], 403, []),
        ('foreign Origin', [move, '-H', 'Origin: https://evil.test'], 403, []),
        # A sandboxed frame or a redirected request sends "null".
        ('Origin: null', [move, '-H', 'Origin: null'], 403, []),
        ('Origin on another port', [move, '-H', f'Origin: {own[:-len(str(port))]}{port + 1}'], 403, []),
        ('Origin of the other scheme', [move, '-H', 'Origin: ' + (own.replace('https:', 'http:') if own.startswith('https:')
                                                                  else own.replace('http:', 'https:'))], 403, []),
        ('form POST from another site', [d.form['endpoint'], '-H', 'Origin: https://evil.test', '-H',
                                         'Sec-Fetch-Site: cross-site', '--data', 'pan=90000&tilt=-45000'], 403, []),
        ('page in a frame', ['/', '-H', 'Sec-Fetch-Dest: iframe'], 403, []),
        ('own Origin, same-origin', [move, '-H', f'Origin: {own}', '-H', 'Sec-Fetch-Site: same-origin'], 200, MOVED),
        ('address bar (Sec-Fetch-Site: none)', [move, '-H', 'Sec-Fetch-Site: none'], 200, MOVED),
        ('localhost is one of the names', [move, '-H', f'Host: localhost:{port}'], 200, MOVED),
    ]


def check_cases(d, cases, *options):
    """Runs rows of cross_site_cases' shape with `options` (a login) added."""
    for what, (path, *more), want_status, want_calls in cases:
        status, headers, body = d.get(path, *options, *more)
        check(status == want_status, f'{what}: HTTP {status} {body[:80]!r}, expected {want_status}')
        if want_status == 200 and path != '/':
            check(body == OK, f'{what}: answer {body!r}')
        calls = d.camera.take(len(want_calls), what)
        check(calls == want_calls, f'{what}: configuration calls {calls}, expected {want_calls}')
        log(f'ok: {what}: HTTP {status}')
        yield what, headers


def check_cross_site(d):
    for _ in check_cases(d, cross_site_cases(d), *(LOGIN if d.form['users'] else [])):
        pass


def check_opened_from_elsewhere(d):
    """The answer to a page load that another site's navigation made says so
    (Server-Timing), and no other answer does: the page decides on its first
    read from its own load alone. No page a browser navigates to may be
    cached, so that each opening reaches the server."""
    cases = [
        # what, Sec-Fetch-Site, Sec-Fetch-Dest, marked, Cache-Control
        ('opened by another site', 'cross-site', 'document', True, 'no-store'),
        ('opened by a sibling site', 'same-site', 'document', True, 'no-store'),
        ('opened from the address bar', 'none', 'document', False, 'no-store'),
        ('opened by its own page', 'same-origin', 'document', False, 'no-store'),
        ('its script', 'same-origin', 'script', False, None),
    ]
    for what, site, dest, marked, want_cache in cases:
        path = '/app.js' if dest == 'script' else '/'
        status, headers, _ = d.get_logged_in(path, '-H', f'Sec-Fetch-Site: {site}', '-H', f'Sec-Fetch-Dest: {dest}')
        got = (status, OPENED_FROM_ELSEWHERE in headers.get('server-timing', ''), headers.get('cache-control'))
        check(got == (200, marked, want_cache) and 'set-cookie' not in headers,
              f'{what}: {got}, expected {(200, marked, want_cache)}; {headers}')
        log(f'ok: {what}: marked {marked}, Cache-Control {want_cache}')


# --- a form that asks for a login, and its page ---------------------------------------

# Users of each kind of hash a users file may hold, beside those ptz-user
# makes (PTZ_HASH_METHOD): a form takes the kind its row names alone.
OTHER_HASHES = [
    ('MD5-crypt', '$1$abcdefgh$.UHsXuSfsXgJIEZrJiFV./'),
    ('DES', 'abhqhiWnMDuHU'),
    ('plain-text', '{PLAIN}' + PASSWORD),
]
HASH_METHODS = ('yescrypt', 'sha512crypt')


def check_no_user(d):
    """Without a user, or with one whose hash is of another kind than the
    form's (one the server cannot check, or checks far too cheaply, or a
    password in the clear), the form does not start."""
    users_file = d.stack.settings['PTZ_USERS_FILE']

    def other_user(line):
        def write():
            with open(users_file, 'w') as f:
                f.write(f'other:{line}\n')
        return write
    cases = [('no user', lambda: None, 'add a user first')]
    cases += [(f'a {method} user', lambda method=method: d.stack.add_user('other', PASSWORD, method), d.form['users'])
              for method in HASH_METHODS if method != d.form['users']]
    cases += [(f'a {kind} user', other_user(line), d.form['users']) for kind, line in OTHER_HASHES]
    for what, make_users, said in cases:
        if os.path.exists(users_file):
            os.unlink(users_file)
        make_users()
        try:
            d.stack.start()
        except Failure as failure:
            check(said in str(failure), f'{what}: {failure}')
        else:
            raise Failure(f'{what}: the form started')
        log(f'ok: {what}: no start')
    os.unlink(users_file)


def check_secret_files(d):
    """Every file the form made that holds a secret (a user's hash, a
    private key) is root's, and no one but root writes it or anyone but the
    web server's group reads it."""
    secrets = [b'PRIVATE KEY']
    with open(d.stack.settings['PTZ_USERS_FILE'], 'rb') as f:
        secrets += [line.split(b':', 1)[1].strip() for line in f if b':' in line and not line.startswith(b'#')]
    found = []
    for folder, _, names in os.walk(d.stack.tmp):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            with open(path, 'rb') as f:
                text = f.read()
            if not any(secret in text for secret in secrets):
                continue
            st = os.stat(path)
            found.append(os.path.relpath(path, d.stack.tmp))
            check(st.st_uid == 0 and stat.S_IMODE(st.st_mode) & 0o037 == 0,
                  f'{path} holds a secret: uid {st.st_uid}, mode {stat.S_IMODE(st.st_mode):o}; '
                  f'expected root\'s, at most group-readable')
    log(f'ok: secrets only where root writes and the web server\'s group at most reads: {sorted(found)}')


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
# each group a limit and the unit it is given in (and its header, when not
# REQUEST_LIMITS).
DOC_LIMITS = [
    (r'each read waiting at most ([\d,]+) ms for more', [('kUnlengthedBodyWaitMs', 1, 'service/request_io.h')]),
    (r'query string over ([\d,]+) bytes', [('kMaxQueryBytes', 1)]),
    (r'`CONTENT_LENGTH` over ([\d,]+)', [('kMaxBodyBytes', 1)]),
    (r'more than ([\d,]+) pairs, query and body', [('kMaxPairs', 1)]),
    (r'bounded: a query string over ([\d,]+) KiB, a body over ([\d,]+) KiB or\s+more than ([\d,]+) pairs',
     [('kMaxQueryBytes', 1024), ('kMaxBodyBytes', 1024), ('kMaxPairs', 1)]),
]


def check_doc_limits():
    """Each number the documentation (README.md, docs/) gives for a request
    limit is the handler's; every one that is not is named."""
    docs = [os.path.join(REPO, 'README.md')] + sorted(glob.glob(os.path.join(REPO, 'docs', '*.md')))
    texts = {}
    for doc in docs:
        with open(doc) as f:
            texts[os.path.relpath(doc, REPO)] = f.read()
    wrong = []
    for pattern, limits in DOC_LIMITS:
        stated = [(doc, found) for doc, text in texts.items() for found in re.finditer(pattern, text)]
        if not stated:
            wrong.append(f'the documentation says nowhere "{pattern}"')
        for doc, found in stated:
            for number, (name, unit, *header) in zip(found.groups(), limits):
                want = constant(header[0] if header else REQUEST_LIMITS, name)
                if int(number.replace(',', '')) * unit != want:
                    wrong.append(f'{doc}: "{pattern}" gives {number}, {name} is {want}')
    check(not wrong, '\n  '.join(['the documentation disagrees with the code:', *wrong]))
    log('ok: the limits the documentation states are those the code defines')


def doc_examples(doc):
    """The console examples of `doc`, in order: the record an HTML comment
    "<!-- record: P T Z -->" before a block sets first (for the block's
    first example; else None), each "$ curl ..." line and what it prints."""
    with open(doc) as f:
        text = f.read()
    blocks = re.findall(r'(?:<!--\s*record:\s*(-?\d+)\s+(-?\d+)\s+(-?\d+)\s*-->\s*)?```console\n(.*?)```',
                        text, re.S)
    check(blocks, f'{doc}: no console examples')
    # A fence the pattern does not take (a blank after "console", say) would
    # leave its examples unrun.
    fences = len(re.findall(r'^```console', text, re.M))
    check(fences == len(blocks), f'{doc}: {fences} console blocks, {len(blocks)} of them readable')
    examples = []
    for *record, body in blocks:
        record = tuple(int(v) for v in record) if record[0] else None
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
            examples.append((record, command[2:], ''.join(line + '\n' for line in output)))
            record = None
    return examples


def run_example(d, command, timeout_s=CURL_TIMEOUT_S):
    """What an example prints (line ends as LF) against the form's server,
    its URL made the form's endpoint on its port, with the login where the
    form asks for one; None when curl failed or took longer than
    `timeout_s`; and the seconds curl says the request took."""
    command = command.replace(f'127.0.0.1:{DOCUMENTED_PORT}/ptz', f'127.0.0.1:{d.port}{d.form["endpoint"]}')
    argv = shlex.split(command)
    # The time goes to standard error, after what the example's own -w writes.
    own = [i for i, word in enumerate(argv) if word in ('-w', '--write-out')]
    if own:
        argv[own[-1] + 1] += '%{stderr}%{time_total}'
    else:
        argv[1:1] = ['-w', '%{stderr}%{time_total}']
    argv[1:1] = ['--max-time', f'{timeout_s:.2f}', *(LOGIN if d.form['users'] else [])]
    out = subprocess.run(argv, capture_output=True, timeout=timeout_s + 30, check=False)
    d.stack.alive()
    found = re.search(rb'([0-9.]+)\s*$', out.stderr)
    took = float(found.group(1)) if found else timeout_s
    return (out.stdout.decode(errors='replace').replace('\r\n', '\n') if out.returncode == 0 else None), took


def check_doc_examples(d, doc):
    """Every console example of the manual, against this server: each
    "$ curl ..." line is run (port swapped) and its output compared."""
    examples = doc_examples(doc)
    for record, command, want in examples:
        if record:
            d.camera.set_record(*record)
        got, _ = run_example(d, command)
        check(got == want, f'{command}\n  printed {got!r}\n  the manual says {want!r}')
        d.camera.drain()  # the calls behind the examples are checked by check_requests
    log(f'ok: {len(examples)} examples of {os.path.basename(doc)}')


def check_examples(d, doc):
    """Every console example of the manual through the form's server, TRIES
    times each, each output the manual's and prompt; an example the row
    names among its deviations prints something else."""
    prompt = Prompt(d)
    for record, command, want in doc_examples(doc):
        if record:
            d.camera.set_record(*record)
        prompt.measure()
        if command in d.form['deviations']:
            _, why = d.form['deviations'][command]
            got, _ = run_example(d, command, prompt.wait())
            check(got != want, f'{command}: printed what the manual says, but the row says "{why}"')
            d.camera.drain(prompt.bound())
            log(f'ok: {command}: not what the manual says, as the row says ({why})')
            continue
        for attempt in range(TRIES):
            got, took = run_example(d, command, prompt.wait())
            where = f'{command}, try {attempt + 1} of {TRIES}'
            check(got == want, f'{where}: printed {got!r} in {took:.2f} s; the manual says {want!r}')
            prompt.check(where, took)
            # A full socket would make the next sends wait: taken each time.
            d.camera.drain(0)
        log(f'ok: {command}: {TRIES} times')
    log(f'ok: the slowest plain request took {prompt.slowest:.2f} s; no answer took more than {prompt.bound():.2f} s')


# --- entry ---------------------------------------------------------------------------------

def check_forms_table():
    """Every row of deploy/forms.json has exactly the columns the table
    names, limits of the same kinds, and a body limit that is the
    handler's or none; every row that is not is named."""
    with open(os.path.join(REPO, 'deploy', 'forms.json')) as f:
        table = json.load(f)
    columns = set(table['columns'])
    limit_kinds = set(table['forms'][0]['limits'])
    body_limit = constant(REQUEST_LIMITS, 'kMaxBodyBytes')
    wrong = []
    for row in table['forms']:
        name = row.get('name', '(no name)')
        if columns - set(row):
            wrong.append(f'{name}: no {", ".join(sorted(columns - set(row)))}')
        if set(row) - columns:
            wrong.append(f'{name}: {", ".join(sorted(set(row) - columns))}, which the columns do not name')
        limits = row.get('limits', {})
        if set(limits) != limit_kinds:
            wrong.append(f'{name}: limits {sorted(limits)}, the first row\'s {sorted(limit_kinds)}')
        if limits.get('body') not in (None, body_limit):
            wrong.append(f'{name}: a body limit of {limits.get("body")} bytes; the handler\'s '
                         f'(kMaxBodyBytes, {REQUEST_LIMITS}) is {body_limit}')
    check(not wrong, '\n  '.join(['deploy/forms.json:', *wrong]))
    log(f'ok: {len(table["forms"])} rows of deploy/forms.json, each with the table\'s columns')


def install(build_dir, prefix):
    check_forms_table()
    shutil.rmtree(prefix, ignore_errors=True)
    out = run_within('cmake --install', 120, ['cmake', '--install', build_dir, '--prefix', prefix],
                     capture_output=True, text=True, check=False)
    check(out.returncode == 0, f'cmake --install: {out.stdout}{out.stderr}')
    expected = dict(BINARIES)
    for form in FORMS.values():
        expected[f'bin/{form["binary"]}'] = 0o755
        if form.get('guard'):
            expected[f'bin/{form["guard"]}'] = 0o755
        if form.get('onvif'):
            expected[f'bin/{form["onvif"]}'] = 0o755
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


def check_onvif_browsers(d):
    """The ONVIF service's paths take no browser request."""
    from lan_onvif import check_browsers  # it builds on this module
    check_browsers(d)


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
        page = [check_opened_from_elsewhere, check_page] if 'page' in form['supports'] else []
        # What the shipped forms guard against; a server tested but not
        # shipped runs as an integrator would first configure it.
        shipped = [check_cross_site] if form['shipped'] else []
        fastcgi = [check_fastcgi_credentials] if form['shipped'] and form['handler'] in FASTCGI_HANDLERS else []
        bounded = [check_process_bound] if form.get('process_bound') else []
        onvif = [check_onvif_browsers] if form['onvif'] else []
        checks = [*([check_no_user, add_user] if login else []), started,
                  *([check_login, check_secret_files] if login else []),
                  check_requests, *shipped, *onvif, *page, *([lambda d: check_examples(d, doc)] if doc else []),
                  check_refusals, check_confinement, *bounded, *fastcgi]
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

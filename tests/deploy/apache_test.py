#!/usr/bin/env python3
"""Apache in front of ptz-handler: what an integrator meets there.

    apache_test.py MODULE PREFIX
        MODULE: cgid        mod_cgid, Debian's CGI module (event MPM)
                cgi         mod_cgi (prefork MPM)
                proxy-fcgi  mod_proxy_fcgi to the handler kept by
                            spawn-ptz-handler

There is no Apache sample in deploy/: each run writes a configuration of its
own (own port, pid, lock and log paths, no system site) into the private
folder that deploy_test.py's Deployment makes, starts Apache as root, and
Apache's children run as www-data. Then the same checks as the samples get
(moves, report, refusal, the page, loopback only), and per module:

- CGI: refusals of requests that carry a body, many times each, every
  answer whole. mod_cgid hands the CGI program a socket; a program that
  exits with its input unread resets it, and Apache cuts the answer short.
- FastCGI: requests from several clients at once all answered. The handler
  serves one connection at a time, so a connection Apache kept open
  (enablereuse) would stall every other one.
"""
import http.client
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_test import (OK, SPAWNED_HANDLER_USER, WEB_USER, ZOOM_STOP, Deployment, check, check_confinement,
                         check_requests, log, run_checks, start_on_free_port, test_main)

MODULES = '/usr/lib/apache2/modules'
# The handler's body limit (service/request_params.h, kMaxBodyBytes): Apache
# must refuse longer bodies itself, as nginx does. Past it the handler stops
# reading, and mod_cgid would cut the handler's own 413 short.
BODY_LIMIT = 16384
# Apache's own bound on the request line (LimitRequestLine's default), which
# comes before the handler's 16 KiB query limit (kMaxQueryBytes).
REQUEST_LINE_LIMIT = 8190
TRIES = 20
CONCURRENT = 4
ANSWER_TIMEOUT_S = 20

# One row per way of putting the handler behind Apache: the MPM, the modules
# beyond the common ones, and how /ptz reaches the handler.
FORMS = {
    'cgid': {'mpm': 'event', 'modules': ['cgid'], 'handler_start': 'cgi'},
    'cgi': {'mpm': 'prefork', 'modules': ['cgi'], 'handler_start': 'cgi'},
    'proxy-fcgi': {'mpm': 'event', 'modules': ['proxy', 'proxy_fcgi'], 'handler_start': 'spawn-ptz-handler'},
}
COMMON_MODULES = ['authz_core', 'alias', 'env', 'mime', 'dir']


class ApacheDeployment(Deployment):
    def __init__(self, module, prefix):
        self.form = FORMS[module]
        spawned = self.form['handler_start'] == 'spawn-ptz-handler'
        super().__init__(f'apache-{module}', prefix, handler_user=SPAWNED_HANDLER_USER if spawned else WEB_USER)
        self.handler_start = self.form['handler_start']
        self.server_refuses_large_bodies = True  # LimitRequestBody
        self.apache_dir = os.path.join(self.tmp, 'apache')
        os.mkdir(self.apache_dir)

    def conf(self, port, fcgi_socket):
        """Apache's whole configuration: nothing of Debian's site."""
        modules = [f'mpm_{self.form["mpm"]}', *COMMON_MODULES, *self.form['modules']]
        if self.handler_start == 'cgi':
            # Apache gives a CGI program the request's variables only: the
            # camera's settings are passed on by name.
            camera = ''.join(f'  SetEnv {name} {value}\n' for name, value in self.camera.env().items())
            route = f'ScriptAlias /ptz {self.handler}\n<Location /ptz>\n{camera}'
        else:
            # Never "enablereuse": the handler serves one connection at a
            # time, and a connection Apache kept would stall every other.
            route = f'ProxyPass /ptz unix:{fcgi_socket}|fcgi://localhost/\n<Location /ptz>\n'
        folder = self.apache_dir
        return ''.join([
            *(f'LoadModule {name}_module {MODULES}/mod_{name}.so\n' for name in modules),
            f'ServerRoot {folder}\nServerName 127.0.0.1\nListen 127.0.0.1:{port}\n',
            f'PidFile {folder}/httpd.pid\nDefaultRuntimeDir {folder}\nMutex file:{folder} default\n',
            f'ScriptSock {folder}/cgid.sock\n' if 'cgid' in modules else '',
            f'ErrorLog {self.tmp}/apache-error.log\nUser {WEB_USER}\nGroup {WEB_USER}\n',
            f'TypesConfig /etc/mime.types\nDocumentRoot {self.web_dir}\nDirectoryIndex index.html\n',
            f'<Directory />\n  Require all denied\n</Directory>\n',
            f'<Directory {self.web_dir}>\n  Require all granted\n</Directory>\n',
            route,
            f'  Require all granted\n  LimitRequestBody {BODY_LIMIT}\n</Location>\n',
        ])

    def start(self):
        base_env = {'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}
        fcgi_socket = self.spawn_handler(base_env) if self.handler_start == 'spawn-ptz-handler' else None

        def start(port):
            path = os.path.join(self.apache_dir, 'httpd.conf')
            with open(path, 'w') as f:
                f.write(self.conf(port, fcgi_socket))
            # Apache's prefork MPM signals its whole process group when it
            # stops: it gets a group of its own, away from the test's.
            return self.start_process(['apache2', '-f', path, '-DFOREGROUND'], base_env, own_session=True)
        self.port = start_on_free_port(start, self.kind, self.server_log.name)
        self.url = f'http://127.0.0.1:{self.port}'

    def dump_logs(self):
        super().dump_logs()
        path = os.path.join(self.tmp, 'apache-error.log')
        if os.path.exists(path):
            with open(path, errors='replace') as f:
                log(f'--- apache-error.log ---\n{f.read().strip()}')


def request(d, method, body=None, headers=None, chunked=False):
    """Status and body of one request on a connection of its own; fails on
    a reset or an answer cut short."""
    conn = http.client.HTTPConnection('127.0.0.1', d.port, timeout=ANSWER_TIMEOUT_S)
    try:
        conn.request(method, '/ptz', body=iter([body]) if chunked else body, headers=headers or {},
                     encode_chunked=chunked)
        answer = conn.getresponse()
        return answer.status, answer.read()
    except (OSError, http.client.HTTPException) as err:
        return None, f'{type(err).__name__}: {err}'
    finally:
        conn.close()


def check_refusals_whole(d):
    """Each refusal of a request with a body, TRIES times: the status and
    the handler's one-line reason arrive whole every time. A body over the
    limit gets Apache's own 413 (LimitRequestBody)."""
    form = {'Content-Type': 'application/x-www-form-urlencoded'}
    cases = [
        ('415: a body of another type', 'POST', b'pan=1&tilt=-1', {'Content-Type': 'text/plain'}, False,
         415, b'unsupported content type\r\n'),
        ('405: PUT with a body', 'PUT', b'pan=1&tilt=-1', form, False, 405, b'method not allowed\r\n'),
        ('411: a chunked POST without a length', 'POST', b'pan=1&tilt=-1', form, True,
         411, b'content length required\r\n'),
        ('413: a body over the limit', 'POST', b'pan=1&' + b'x' * BODY_LIMIT, form, False, 413, None),
    ]
    for what, method, body, headers, chunked, want_status, want_body in cases:
        for attempt in range(TRIES):
            status, got = request(d, method, body, headers, chunked)
            check(status == want_status and (want_body is None or got == want_body),
                  f'{what}, try {attempt + 1} of {TRIES}: HTTP {status} {got!r}, expected {want_status} {want_body!r}')
        check(d.camera.take(0, what) == [], f'{what} reached the camera')
        log(f'ok: {what}: whole {TRIES} times out of {TRIES}')


def check_url_limit(d):
    """A query that fits Apache's request line reaches the handler; a longer
    one, still far below the handler's limit, gets Apache's own 414."""
    for size, want in ((REQUEST_LINE_LIMIT - 200, 200), (REQUEST_LINE_LIMIT + 10, 414)):
        path = '/ptz?pan=90000&x=' + 'x' * (size - len('GET /ptz?pan=90000&x= HTTP/1.1'))
        status, _, body = d.get(path)
        check(status == want and (want != 200 or body == OK),
              f'request line of {size} bytes: HTTP {status} {body[:60]!r}, expected {want}')
    d.camera.drain()
    log(f'ok: Apache refuses a request line over {REQUEST_LINE_LIMIT} bytes itself (414)')


def check_concurrent_clients(d):
    """Several clients at once, a few rounds: every one gets its report."""
    d.camera.set_record(16000, 3100, 10)
    want = b'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n'
    for round_ in range(3):
        answers = [None] * CONCURRENT

        def ask(i):
            answers[i] = request(d, 'GET')
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(CONCURRENT)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(all(a == (200, want) for a in answers), f'{CONCURRENT} clients at once, round {round_ + 1}: {answers}')
        # Taken each round: the socket queues only a few datagrams.
        check(d.camera.take(2 * CONCURRENT, 'zoom stops') == ZOOM_STOP * CONCURRENT, 'zoom stops')
    log(f'ok: {CONCURRENT} clients at once, 3 rounds, every report answered')


def run(module, prefix):
    def started(d):
        d.start()
        log(f'{d.kind} on {d.url}')
    d = ApacheDeployment(module, prefix)
    extra = [check_refusals_whole] if d.handler_start == 'cgi' else [check_concurrent_clients]
    run_checks(d, [started, check_requests, check_url_limit, *extra, check_confinement])


def main(argv):
    if len(argv) != 3 or argv[1] not in FORMS:
        print(__doc__, file=sys.stderr)
        return 2
    return test_main(f'apache-{argv[1]}', argv, lambda: run(argv[1], argv[2]))


if __name__ == '__main__':
    sys.exit(main(sys.argv))

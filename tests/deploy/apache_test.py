#!/usr/bin/env python3
"""Apache in front of ptz-handler: what an integrator meets there.

    apache_test.py MODULE PREFIX
        MODULE: cgid        mod_cgid, Debian's CGI module (event MPM)
                cgi         mod_cgi (prefork MPM)
                proxy-fcgi  mod_proxy_fcgi to the handler kept by
                            spawn-ptz-handler

Apache is no shipped form: each run writes a configuration of its own (its
port, pid, lock and log paths, no system site) into the private copy of the
installed tree, and starts it as a form of the rows below through
stack/stack.py, as root; Apache's children run as www-data. Then
the checks every development form gets (deploy_test.py), and per module:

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
from deploy_test import (OK, REPORT, REQUEST_LIMITS, ZOOM_STOP, Case, Deployment, check, check_confinement,
                         check_page, check_requests, log, request_line_of, run_case, run_checks, test_main)
from stack import Deadline, constant  # noqa: E402 (deploy_test put stack/ on the path)

MODULES = '/usr/lib/apache2/modules'
# The handler reads no more of a body than this: Apache must refuse longer
# ones itself, as nginx does, or mod_cgid cuts the handler's own 413 short.
BODY_LIMIT = constant(REQUEST_LIMITS, 'kMaxBodyBytes')
# Apache's own bound on the request line: LimitRequestLine's default, 8190,
# takes a line of one byte more.
REQUEST_LINE_LIMIT = 8191
TRIES = 20
CONCURRENT = 4
ANSWER_TIMEOUT_S = 60  # one request on an idle machine, scaled for this one; a stall is for good


def form(module, mpm, modules, handler):
    """A row shaped as those of deploy/forms.json."""
    own = handler == 'spawn-ptz-handler'
    return {
        'name': f'apache-{module}', 'lan': False, 'shipped': False, 'handler_status': 'line', 'deviations': {},
        'conf': f'apache-{module}.conf', 'files': [], 'programs': [],
        'prepare': [],
        # Apache's prefork MPM signals its whole process group when it stops:
        # a session of its own, away from the test's.
        'start': ['setsid', 'apache2', '-f', '{deploy}/{conf}', '-DFOREGROUND'],
        'site': [], 'nginx_http_block': False, 'binary': 'ptz-handler' if own else 'ptz-handler-cgi',
        'endpoint': '/ptz', 'users': None,
        'handler': handler, 'keeps_state': own, 'server_user': 'www-data',
        'handler_user': 'own' if own else 'www-data', 'camera_group': 'own' if own else 'www-data',
        # LimitRequestBody refuses a CGI program's body before the program
        # runs; mod_proxy_fcgi hands the request on first, and the handler
        # refuses the body from its length.
        'limits': {'url': REQUEST_LINE_LIMIT, 'url_status': 414, 'body': None if own else BODY_LIMIT,
                   'body_status': None if own else 413, 'other_methods': None},
        'supports': ['page'],
        'mpm': mpm, 'modules': modules,
    }


FORMS = {row['name']: row for row in (
    form('cgid', 'event', ['cgid'], 'cgi'),
    form('cgi', 'prefork', ['cgi'], 'cgi'),
    form('proxy-fcgi', 'event', ['proxy', 'proxy_fcgi'], 'spawn-ptz-handler'),
)}
COMMON_MODULES = ['authz_core', 'alias', 'env', 'mime', 'dir']


def write_conf(d):
    """Apache's whole configuration, nothing of Debian's site; the settings
    from its environment, as the stack starts it."""
    row = d.form
    modules = [f'mpm_{row["mpm"]}', *COMMON_MODULES, *row['modules']]
    folder = os.path.join(d.stack.tmp, 'apache')
    os.mkdir(folder)
    # Exactly /ptz: ScriptAlias and ProxyPass take a prefix, and /ptz/x or
    # /ptzx would reach the handler.
    if row['handler'] == 'cgi':
        # Apache gives a CGI program none of its own environment: the
        # camera's settings are passed on by name.
        route = ('ScriptAliasMatch ^/ptz$ ${PTZ_HANDLER_BIN}\n<Location /ptz>\n'
                 '  SetEnv CAMERA_INFO_SHM ${CAMERA_INFO_SHM}\n  SetEnv CAMERA_CONF_SOCKET ${CAMERA_CONF_SOCKET}\n')
    else:
        # Never "enablereuse": the handler serves one connection at a time,
        # and a connection Apache kept would stall every other.
        route = 'ProxyPassMatch ^/ptz$ unix:${PTZ_SOCKET}|fcgi://localhost/\n<Location /ptz>\n'
    text = ''.join([
        *(f'LoadModule {name}_module {MODULES}/mod_{name}.so\n' for name in modules),
        'ServerName 127.0.0.1\nListen 127.0.0.1:${PTZ_PORT}\nUser www-data\nGroup www-data\n',
        f'ServerRoot {folder}\nPidFile {folder}/httpd.pid\nDefaultRuntimeDir {folder}\nMutex file:{folder} default\n',
        f'ScriptSock {folder}/cgid.sock\n' if 'cgid' in modules else '',
        'ErrorLog /proc/self/fd/2\n',
        'TypesConfig /etc/mime.types\nDocumentRoot ${PTZ_WEB_DIR}\nDirectoryIndex index.html\n',
        '<Directory />\n  Require all denied\n</Directory>\n',
        '<Directory ${PTZ_WEB_DIR}>\n  Require all granted\n</Directory>\n',
        route,
        f'  Require all granted\n  LimitRequestBody {BODY_LIMIT}\n</Location>\n',
    ])
    with open(os.path.join(d.stack.deploy_dir, row['conf']), 'w') as f:
        f.write(text)


def request(d, method, body=None, headers=None, chunked=False):
    """Status and body of one request on a connection of its own; (None,
    what went wrong) on a reset, an answer cut short or none in time."""
    deadline = Deadline(f'the answer to {method} /ptz', ANSWER_TIMEOUT_S)
    conn = http.client.HTTPConnection('127.0.0.1', d.port, timeout=deadline.limit_s)
    try:
        conn.request(method, '/ptz', body=iter([body]) if chunked else body, headers=headers or {},
                     encode_chunked=chunked)
        answer = conn.getresponse()
        return answer.status, answer.read()
    except TimeoutError:
        return None, deadline.missed()
    except (OSError, http.client.HTTPException) as err:
        return None, f'{type(err).__name__}: {err}'
    finally:
        conn.close()


def check_refusals_whole(d):
    """Each refusal of a request with a body, TRIES times: the status and
    the handler's one-line reason arrive whole every time. A body over the
    limit gets Apache's own 413 (LimitRequestBody)."""
    form_type = {'Content-Type': 'application/x-www-form-urlencoded'}
    cases = [
        ('415: a body of another type', 'POST', b'pan=1&tilt=-1', {'Content-Type': 'text/plain'}, False,
         415, b'unsupported content type\r\n'),
        ('405: PUT with a body', 'PUT', b'pan=1&tilt=-1', form_type, False, 405, b'method not allowed\r\n'),
        ('411: a chunked POST without a length', 'POST', b'pan=1&tilt=-1', form_type, True,
         411, b'content length required\r\n'),
        ('413: a body over the limit', 'POST', b'pan=1&' + b'x' * BODY_LIMIT, form_type, False, 413, None),
    ]
    for what, method, body, headers, chunked, want_status, want_body in cases:
        for attempt in range(TRIES):
            status, got = request(d, method, body, headers, chunked)
            check(status == want_status and (want_body is None or got == want_body),
                  f'{what}, try {attempt + 1} of {TRIES}: HTTP {status} {got!r}, expected {want_status} {want_body!r}')
        check(d.camera.take(0, what) == [], f'{what} reached the camera')
        log(f'ok: {what}: whole {TRIES} times out of {TRIES}')


def check_concurrent_clients(d):
    """Several clients at once, a few rounds: every one gets its report."""
    d.camera.set_record(16000, 3100, 10)
    for round_ in range(3):
        answers = [None] * CONCURRENT

        def ask(i):
            answers[i] = request(d, 'GET')
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(CONCURRENT)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(all(a == (200, REPORT) for a in answers), f'{CONCURRENT} clients at once, round {round_ + 1}: {answers}')
        # Taken each round: the socket queues only a few datagrams.
        check(d.camera.take(2 * CONCURRENT, 'zoom stops') == ZOOM_STOP * CONCURRENT, 'zoom stops')
    log(f'ok: {CONCURRENT} clients at once, 3 rounds, every report answered')


def check_longest_request_line(d):
    """The longest request line Apache takes reaches the handler (one byte
    more gets Apache's 414: check_requests)."""
    run_case(d, Case('url-at-server-limit', f'request line of {REQUEST_LINE_LIMIT} bytes',
                     [request_line_of('/ptz', REQUEST_LINE_LIMIT)], 200, OK))


def run(module, prefix):
    row = FORMS[f'apache-{module}']

    def started(d):
        write_conf(d)
        d.stack.start()
        log(f'{row["name"]} on {d.url}')
    extra = check_refusals_whole if row['handler'] == 'cgi' else check_concurrent_clients
    run_checks(Deployment(row, prefix),
               [started, check_requests, check_longest_request_line, check_page, extra, check_confinement])


def main(argv):
    if len(argv) != 3 or f'apache-{argv[1]}' not in FORMS:
        print(__doc__, file=sys.stderr)
        return 2
    return test_main(f'apache-{argv[1]}', lambda: run(argv[1], argv[2]))


if __name__ == '__main__':
    sys.exit(main(sys.argv))

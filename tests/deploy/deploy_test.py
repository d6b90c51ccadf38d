#!/usr/bin/env python3
"""The sample deployments of deploy/, each with its real web server.

    deploy_test.py install BUILD_DIR PREFIX
        cmake --install into PREFIX, then checks what landed there.
    deploy_test.py KIND PREFIX [DOC]
        KIND: nginx-spawn-fcgi, lighttpd-fastcgi, lighttpd-cgi, or
        doc-examples (lighttpd-fastcgi, then every curl example of DOC).

The installed tree is copied into a private temporary folder that the
unprivileged users can reach, the server is started on a free loopback port,
and a fake camera stands behind it: a shared-memory record this script
writes and a datagram socket it reads. Requests go through curl. Runs as
root, in its own IPC namespace (the zoom queue has a fixed name).
"""
import os
import pwd
import random
import grp
import re
import shlex
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
WEB_USER = 'www-data'
# Who the handler runs as behind nginx: anyone but the web server will do.
SPAWNED_HANDLER_USER = os.environ.get('PTZ_DEPLOY_HANDLER_USER', 'nobody')
# Neither the web server nor, behind lighttpd, the handler.
OUTSIDER = 'nobody'
START_TIMEOUT_S = 10
DOCUMENTED_PORT = '8080'

OK = b'OK\r\n'
MOVE = 'pt.action.move.absolute'
CLICK = 'pt.click_on_center'
ZOOM_STOP = [('lens.zoom_in', '0'), ('lens.zoom_out', '0')]

INSTALLED = {
    'bin/ptz-handler': 0o755,
    'bin/camera-sim': 0o755,
    'share/ptz-handler/deploy/lighttpd-fastcgi.conf': 0o644,
    'share/ptz-handler/deploy/lighttpd-cgi.conf': 0o644,
    'share/ptz-handler/deploy/nginx-ptz.conf': 0o644,
    'share/ptz-handler/deploy/spawn-ptz-handler': 0o755,
    'share/ptz-handler/deploy/lighttpd-lan-common.conf': 0o644,
    'share/ptz-handler/deploy/lighttpd-fastcgi-lan.conf': 0o644,
    'share/ptz-handler/deploy/lighttpd-cgi-lan.conf': 0o644,
    'share/ptz-handler/deploy/ptz-login.lua': 0o644,
    'share/ptz-handler/deploy/nginx-ptz-lan.conf': 0o644,
    'share/ptz-handler/deploy/ptz-lan': 0o755,
    'share/ptz-handler/deploy/ptz-user': 0o755,
    'share/ptz-handler/deploy/systemd/ptz-handler.service': 0o644,
    'share/ptz-handler/deploy/systemd/ptz-nginx.service': 0o644,
    'share/ptz-handler/web/index.html': 0o644,
    'share/ptz-handler/web/app.js': 0o644,
    'share/ptz-handler/web/style.css': 0o644,
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(message):
    print(message, flush=True)


# --- the fake camera ----------------------------------------------------------

class FakeCamera:
    """The record (24 bytes: panPos at 4, tiltPos at 8, zoomPos at 20) and
    the configuration socket, both open to one group only, as on the camera."""

    def __init__(self, tmp, tag, gid):
        self.record_name = '/' + tag
        self.record_path = '/dev/shm/' + tag
        with open(self.record_path, 'wb') as f:
            f.write(bytes(24))
        os.chown(self.record_path, 0, gid)
        os.chmod(self.record_path, 0o640)
        folder = os.path.join(tmp, 'camera')
        os.mkdir(folder)
        os.chown(folder, 0, gid)
        os.chmod(folder, 0o750)
        self.socket_path = os.path.join(folder, 'conf.sock')
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.socket_path)
        os.chown(self.socket_path, 0, gid)
        os.chmod(self.socket_path, 0o660)

    def env(self):
        return {'CAMERA_INFO_SHM': self.record_name, 'CAMERA_CONF_SOCKET': self.socket_path}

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
        deadline = time.monotonic() + 3
        while len(calls) < count:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                raise Failure(f'{what}: {len(calls)} of {count} configuration calls arrived: {calls}')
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


# --- processes, ports, requests -------------------------------------------------

START_ATTEMPTS = 5


def listening_inodes(port):
    """Socket inodes listening on a TCP port (any address)."""
    inodes = set()
    for table in ('/proc/net/tcp', '/proc/net/tcp6'):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == '0A' and int(fields[1].rsplit(':', 1)[1], 16) == port:
                    inodes.add(fields[9])
    return inodes


def listens(pid, port):
    """True once process `pid` itself listens on `port`: a program that took
    the port in the meantime does not count."""
    wanted = {f'socket:[{inode}]' for inode in listening_inodes(port)}
    try:
        return any(os.readlink(f'/proc/{pid}/fd/{fd}') in wanted for fd in os.listdir(f'/proc/{pid}/fd'))
    except OSError:
        return False


def start_on_free_port(start, what, log_path):
    """Calls start(port) with random ports until the server it returns binds
    one: another program may take a port between our pick and the server's
    bind, which the server reports as "Address already in use"."""
    for attempt in range(START_ATTEMPTS):
        port = random.randrange(20000, 60000)
        if port_answers('127.0.0.1', port):
            continue
        proc = start(port)
        deadline = time.monotonic() + START_TIMEOUT_S
        while proc.poll() is None and not listens(proc.pid, port):
            check(time.monotonic() < deadline, f'{what}: not listening after {START_TIMEOUT_S} s')
            time.sleep(0.05)
        if proc.poll() is None:
            return port
        with open(log_path, errors='replace') as f:
            taken = 'Address already in use' in f.read()
        check(taken, f'{what}: the process stopped (status {proc.returncode})')
        log(f'{what}: port {port} was taken (attempt {attempt + 1}); trying another')
    raise Failure(f'{what}: no free port in {START_ATTEMPTS} attempts')


def port_answers(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def wait_for(condition, what, proc):
    deadline = time.monotonic() + START_TIMEOUT_S
    while not condition():
        check(proc.poll() is None, f'{what}: the process stopped (status {proc.returncode})')
        check(time.monotonic() < deadline, f'{what}: not ready after {START_TIMEOUT_S} s')
        time.sleep(0.05)


def curl(url, *options):
    """Status, headers (lower-case names) and body of one request."""
    with tempfile.TemporaryDirectory() as folder:
        head_path = os.path.join(folder, 'head')
        body_path = os.path.join(folder, 'body')
        out = subprocess.run(['curl', '-sS', '--max-time', '5', '-D', head_path, '-o', body_path, *options, url],
                             capture_output=True, text=True, check=False, timeout=15)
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


def processes_of(executable):
    """PIDs and user names of the processes running `executable`."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f'/proc/{entry}/exe') == executable:
                found.append((int(entry), pwd.getpwuid(os.stat(f'/proc/{entry}').st_uid).pw_name))
        except OSError:
            pass
    return found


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


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def nginx_main_conf(tmp, sample, replacements):
    """A sample nginx file with its "site:" lines replaced, in a minimal main
    configuration of its own (the server's error log goes to tmp)."""
    with open(sample) as f:
        block = f.read()
    for old, new in replacements:
        check(block.count(old) == 1, f'{os.path.basename(sample)}: expected "{old}" once')
        block = block.replace(old, new)
    folder = os.path.join(tmp, 'nginx')
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'ptz.conf'), 'w') as f:
        f.write(block)
    # "include fastcgi_params" is relative to the main file's folder.
    if not os.path.lexists(os.path.join(folder, 'fastcgi_params')):
        os.symlink('/etc/nginx/fastcgi_params', os.path.join(folder, 'fastcgi_params'))
    temp = ' '.join(f'{name}_temp_path {folder}/{name};'
                    for name in ('client_body', 'fastcgi', 'proxy', 'uwsgi', 'scgi'))
    main = os.path.join(folder, 'nginx.conf')
    with open(main, 'w') as f:
        f.write(f'user {WEB_USER};\nworker_processes 1;\npid {folder}/nginx.pid;\n'
                f'error_log {tmp}/nginx-error.log;\nevents {{ worker_connections 64; }}\n'
                f'http {{\n  include /etc/nginx/mime.types;\n  access_log off;\n  {temp}\n'
                f'  include {folder}/ptz.conf;\n}}\n')
    return main


# --- the deployments ---------------------------------------------------------------

class Deployment:
    def __init__(self, kind, prefix, handler_user=None):
        self.kind = kind
        self.tag = f'ptz-deploy-{kind}.{os.getpid()}'
        self.tmp = tempfile.mkdtemp(prefix=self.tag + '.')
        os.chmod(self.tmp, 0o755)
        # The installed tree, where www-data and the handler's user can reach it.
        self.prefix = os.path.join(self.tmp, 'prefix')
        shutil.copytree(prefix, self.prefix, symlinks=True)
        self.handler = os.path.join(self.prefix, 'bin/ptz-handler')
        self.deploy_dir = os.path.join(self.prefix, 'share/ptz-handler/deploy')
        self.web_dir = os.path.join(self.prefix, 'share/ptz-handler/web')
        self.handler_user = handler_user or (SPAWNED_HANDLER_USER if kind == 'nginx-spawn-fcgi' else WEB_USER)
        gid = pwd.getpwnam(self.handler_user).pw_gid
        self.camera = FakeCamera(self.tmp, self.tag, gid)
        self.port = None
        self.url = None
        self.server_log = open(os.path.join(self.tmp, 'server.log'), 'w+b')
        self.procs = []
        self.fcgi_socket_dir = None

    def start_process(self, argv, env):
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.server_log,
                                stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def start(self):
        base_env = {'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}
        if self.kind == 'nginx-spawn-fcgi':
            self.fcgi_socket_dir = os.path.join(self.tmp, 'run')
            fcgi_socket = os.path.join(self.fcgi_socket_dir, 'ptz-handler.sock')
            spawner = self.start_process(
                [os.path.join(self.deploy_dir, 'spawn-ptz-handler')],
                {**base_env, **self.camera.env(), 'PTZ_HANDLER_BIN': self.handler, 'PTZ_SOCKET': fcgi_socket,
                 'PTZ_USER': self.handler_user,
                 'PTZ_GROUP': grp.getgrgid(pwd.getpwnam(self.handler_user).pw_gid).gr_name})
            wait_for(lambda: os.path.exists(fcgi_socket), 'spawn-fcgi', spawner)

            def start(port):
                conf = self.nginx_conf(fcgi_socket, port)
                return self.start_process(['nginx', '-e', os.path.join(self.tmp, 'nginx-error.log'),
                                           '-c', conf, '-g', 'daemon off;'], base_env)
        else:
            env = {**base_env, **self.camera.env(), 'PTZ_WEB_DIR': self.web_dir, 'PTZ_HANDLER_BIN': self.handler}
            conf = 'lighttpd-cgi.conf' if self.kind == 'lighttpd-cgi' else 'lighttpd-fastcgi.conf'
            if conf == 'lighttpd-fastcgi.conf':
                self.fcgi_socket_dir = os.path.join(self.tmp, 'run')
                os.mkdir(self.fcgi_socket_dir, 0o700)
                web = pwd.getpwnam(WEB_USER)
                os.chown(self.fcgi_socket_dir, web.pw_uid, web.pw_gid)
                env['PTZ_RUN_DIR'] = self.fcgi_socket_dir

            def start(port):
                return self.start_process(['lighttpd', '-D', '-f', os.path.join(self.deploy_dir, conf)],
                                          {**env, 'PTZ_PORT': str(port)})
        self.port = start_on_free_port(start, self.kind, self.server_log.name)
        self.url = f'http://127.0.0.1:{self.port}'

    def nginx_conf(self, fcgi_socket, port):
        """The sample server block with this run's port, page and socket, in
        a minimal main configuration."""
        return nginx_main_conf(self.tmp, os.path.join(self.deploy_dir, 'nginx-ptz.conf'), (
            ('listen 127.0.0.1:8080;', f'listen 127.0.0.1:{port};'),
            ('root /usr/local/share/ptz-handler/web;', f'root {self.web_dir};'),
            ('unix:/run/ptz-handler/ptz-handler.sock;', f'unix:{fcgi_socket};')))


    def stop(self):
        for proc in reversed(self.procs):
            stop(proc)
        # lighttpd tells its FastCGI child to stop but does not wait for it.
        deadline = time.monotonic() + 5
        while processes_of(self.handler) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid, _ in processes_of(self.handler):
            os.kill(pid, signal.SIGKILL)
        self.camera.close()

    def dump_logs(self):
        for name in ('server.log', 'nginx-error.log'):
            path = os.path.join(self.tmp, name)
            if os.path.exists(path):
                with open(path, errors='replace') as f:
                    text = f.read().strip()
                if text:
                    log(f'--- {name} ---\n{text}')

    def cleanup(self):
        self.server_log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


# --- what every deployment must do ------------------------------------------------------

def check_requests(d):
    """Moves, a report and a refusal through the server, with the exact
    answer and the configuration calls behind it."""
    # Under FastCGI one process serves every request and keeps the pan; a CGI
    # process serves one request and starts again with none.
    carried_pan = '' if d.kind == 'lighttpd-cgi' else '90.000000'
    d.camera.set_record(16000, 3100, 10)
    cases = [
        ('pan alone moves nothing', ['/ptz?pan=90000'], 200, OK, []),
        ('tilt in the next request', ['/ptz?tilt=-45000'], 200, OK, [(MOVE, carried_pan + ',45.000000')]),
        ('urlencoded POST body', ['/ptz', '--data', 'pan=-90000&tilt=0'], 200, OK,
         [(MOVE, '270.000000,90.000000')]),
        ('click to centre', ['/ptz?panby=120&tiltby=-35'], 200, OK, [(CLICK, '120,-35')]),
        ('position report', ['/ptz'], 200, b'pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n', ZOOM_STOP),
        ('body of another type', ['/ptz', '-H', 'Content-Type: text/plain', '--data', 'pan=1&tilt=-1'], 415,
         b'unsupported content type\r\n', []),
        # nginx refuses it first, with a page of its own (client_max_body_size).
        ('body over 16384 bytes', ['/ptz', '--data', 'pan=1&tilt=-1&' + 'x' * 16372], 413,
         None if d.kind == 'nginx-spawn-fcgi' else b'request body too large\r\n', []),
    ]
    for what, (path, *options), want_status, want_body, want_calls in cases:
        status, headers, body = curl(d.url + path, *options)
        check(status == want_status and body == (body if want_body is None else want_body),
              f'{what}: HTTP {status} {body!r}, expected HTTP {want_status} {want_body!r}')
        if want_body is not None:
            check(headers.get('content-type', '').startswith('text/plain'), f'{what}: {headers}')
        calls = d.camera.take(len(want_calls), what)
        check(calls == want_calls, f'{what}: configuration calls {calls}, expected {want_calls}')
        log(f'ok: {what}')

    status, headers, body = curl(d.url + '/')
    check(status == 200 and headers.get('content-type', '').startswith('text/html') and b'<title>' in body,
          f'control page: HTTP {status} {headers.get("content-type")}')
    log('ok: control page at /')


def check_confinement(d):
    """Loopback only; the FastCGI socket closed to the world; the handler
    under its own user."""
    check(not port_answers('127.0.0.2', d.port), f'{d.kind} answers on 127.0.0.2: not bound to 127.0.0.1 alone')
    if d.fcgi_socket_dir:
        sockets = [os.path.join(d.fcgi_socket_dir, name) for name in os.listdir(d.fcgi_socket_dir)]
        check(sockets, f'no FastCGI socket in {d.fcgi_socket_dir}')
        for path in sockets:
            check(connect_as(OUTSIDER, path) == 'refused', f'{OUTSIDER} can connect to {path}')
    if d.kind == 'nginx-spawn-fcgi':
        st = os.stat(os.path.join(d.fcgi_socket_dir, 'ptz-handler.sock'))
        owner = (f'{stat.S_IMODE(st.st_mode):04o}', pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name)
        check(owner == ('0660', WEB_USER, WEB_USER), f'spawn-fcgi socket: {owner}, expected 0660 {WEB_USER}:{WEB_USER}')
    if d.kind != 'lighttpd-cgi':
        users = [user for _, user in processes_of(d.handler)]
        check(users == [d.handler_user], f'handler processes run as {users}, expected [{d.handler_user}]')
    log(f'ok: loopback only, socket closed to others, handler as {d.handler_user}')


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
            out = subprocess.run(argv, capture_output=True, timeout=15, check=False)
            got = out.stdout.decode().replace('\r\n', '\n')
            want = ''.join(line + '\n' for line in output)
            check(got == want, f'{command}\n  printed {got!r}\n  the manual says {want!r}')
            ran += 1
        d.camera.drain()  # the calls behind the examples are checked by check_requests
    log(f'ok: {ran} examples of {os.path.basename(doc)}')


# --- entry ---------------------------------------------------------------------------------

def install(build_dir, prefix):
    shutil.rmtree(prefix, ignore_errors=True)
    out = subprocess.run(['cmake', '--install', build_dir, '--prefix', prefix], capture_output=True, text=True,
                         check=False, timeout=60)
    check(out.returncode == 0, f'cmake --install: {out.stdout}{out.stderr}')
    for path, mode in INSTALLED.items():
        full = os.path.join(prefix, path)
        check(os.path.isfile(full), f'not installed: {path}')
        check(stat.S_IMODE(os.stat(full).st_mode) == mode,
              f'{path}: mode {stat.S_IMODE(os.stat(full).st_mode):o}, expected {mode:o}')
    log(f'ok: {len(INSTALLED)} files installed under {prefix}')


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


def enter_own_ipc_namespace(argv):
    """Runs this script again in an IPC namespace of its own, where the zoom
    queue's 100 messages are allowed; returns once it is in one."""
    if os.environ.get('PTZ_DEPLOY_IN_IPC_NS') != '1':
        os.environ['PTZ_DEPLOY_IN_IPC_NS'] = '1'
        os.execvp('unshare', ['unshare', '--ipc', '--', sys.executable, *argv])
    with open('/proc/sys/fs/mqueue/msg_max', 'w') as f:
        f.write('100')


def run(kind, prefix, doc):
    def started(d):
        d.start()
        log(f'{kind} on {d.url}')
    if kind == 'doc-examples':
        checks = [started, lambda d: check_doc_examples(d, doc)]
    else:
        checks = [started, check_requests, check_confinement]
    run_checks(Deployment(kind, prefix), checks)


def test_main(name, argv, work, stack=True):
    """Runs `work`; a test of a server stack (`stack`) needs root and an IPC
    namespace of its own. A Failure fails the test, SKIP from `work` skips it."""
    try:
        if stack:
            if os.geteuid() != 0:
                print('SKIP: needs root (IPC namespace, users of its own, servers dropping to www-data)')
                return SKIP
            enter_own_ipc_namespace(argv)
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
    kind = argv[1]
    if kind == 'install':
        return test_main(kind, argv, lambda: install(argv[2], argv[3]), stack=False)
    return test_main(kind, argv, lambda: run(kind, argv[2], argv[3] if len(argv) > 3 else None))


if __name__ == '__main__':
    sys.exit(main(sys.argv))

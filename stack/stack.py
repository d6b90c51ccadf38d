#!/usr/bin/env python3
"""One way for each kind of set-up that the tests, scripts/serve and the
benchmark need. The Python tests import it; shell scripts and the C++ tests
run it:

    stack.py queue-depth
        prints the zoom queue's depth (kZoomQueueDepth, platform/zoom_queue.h)
    stack.py constant HEADER NAME
        prints a number defined once in HEADER (e.g. service/request_params.h
        kMaxBodyBytes)
    stack.py raise-queue-limit
        raises /proc/sys/fs/mqueue/msg_max in this IPC namespace to the
        queue's depth when it is lower; prints the old value then, else nothing
    stack.py ipc [--stock-limit] -- COMMAND...
        runs COMMAND (exec: same process) in an IPC namespace of its own, the
        limit raised there (with --stock-limit: left as the kernel has it,
        for a program that raises it itself); PTZ_IPC_NAMESPACE_OF is then
        the process's id, so that a program can tell it is inside
    stack.py free-port
        prints a loopback port nobody listens on now, for a server started in
        a way on-free-port cannot watch (the caller tries another port when
        the server finds it taken)
    stack.py port-answers PORT
        exit status 0 when a program answers on 127.0.0.1:PORT, 1 when none
        does: the check a script makes before it does the work of starting
        a server there
    stack.py account add|remove NAME
        an unprivileged system user with a group of the same name, for one run
    stack.py on-free-port --log FILE --port-file FILE -- COMMAND...
        runs COMMAND with PTZ_PORT set to a free loopback port, its output
        appended to FILE, until it (or a process it started) listens there,
        then writes the port to the port file; another port when another
        program took that one first. Stays COMMAND's parent: SIGTERM and
        SIGINT are passed on, and its exit status is COMMAND's.
    stack.py serve FORM --handler BIN --log FILE [--camera SHM SOCKET]
                        [--web DIR] [--port N]
        starts deployment form FORM (deploy/forms.json) from its shipped
        configuration in deploy/, with a copy of BIN as its handler, on a
        free port (N when given and free); prints "port=P pid=S" (S: the
        server's process) once it listens, and runs until SIGTERM, SIGINT or
        the server's end, then stops and removes all it started. The
        camera's record and socket are opened to the form's camera group.

As a module: enter_ipc_namespace(), raise_queue_limit(), queue_depth(),
constant(); add_account(), remove_account(), throwaway_account();
free_port(), start_on_free_port(), listens(), port_answers(), stop_process(),
processes_of(); FORMS (the rows of deploy/forms.json by name),
installed_files(form); and Stack, one form's servers (see there).

Everything here needs root.
"""
import ctypes
import grp
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPLOY = os.path.join(REPO, 'deploy')
MSG_MAX = '/proc/sys/fs/mqueue/msg_max'
IPC_MARK = 'PTZ_IPC_NAMESPACE_OF'
CLONE_NEWIPC = 0x08000000
# Free ports are looked for below Linux's ephemeral range, where the
# machine's own outgoing connections take theirs.
PORTS = (20000, 32767)
START_ATTEMPTS = 8
START_TIMEOUT_S = 30  # a loaded machine: each server's start, each single wait
TAKEN = ('Address already in use', 'already taken')


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- the zoom queue's IPC namespace -------------------------------------------------

def constant(header, name):
    """A number the code defines once (`name = 16 * 1024;` or an enum's
    `name = 0770,`) in `header`, relative to the repository."""
    with open(os.path.join(REPO, header)) as f:
        found = re.search(r'\b' + name + r'\s*=\s*([0-9 *]+)[;,]', f.read())
    check(found, f'{header}: no {name}')
    value = 1
    for factor in found.group(1).split('*'):
        factor = factor.strip()
        value *= int(factor, 8 if factor.startswith('0') and len(factor) > 1 else 10)
    return value


def queue_depth():
    return constant('platform/zoom_queue.h', 'kZoomQueueDepth')


def raise_queue_limit():
    """msg_max at least the queue's depth in this namespace; the old value
    when it had to be raised, else None."""
    with open(MSG_MAX) as f:
        old = int(f.read())
    if old >= queue_depth():
        return None
    with open(MSG_MAX, 'w') as f:
        f.write(str(queue_depth()))
    return old


def enter_ipc_namespace(stock_limit=False):
    """Moves this process into an IPC namespace of its own (the zoom queue
    has a fixed name), with room for the queue unless `stock_limit`."""
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWIPC) != 0:
        raise Failure(f'unshare(CLONE_NEWIPC): {os.strerror(ctypes.get_errno())} (needs root)')
    if not stock_limit:
        raise_queue_limit()
    os.environ[IPC_MARK] = str(os.getpid())


# --- users ----------------------------------------------------------------------------

def _run(argv):
    out = subprocess.run(argv, capture_output=True, text=True, check=False, timeout=120)
    return out.returncode, out.stdout + out.stderr


def _retried(argv):
    # useradd and friends refuse while another one holds /etc/passwd's lock.
    for _ in range(50):
        code, said = _run(argv)
        if code == 0 or 'lock' not in said:
            return code, said
        time.sleep(0.2)
    return code, said


def add_account(name):
    """A system user `name` with a group of its own, no home, no shell."""
    code, said = _retried(['groupadd', '--system', name])
    check(code == 0, f'groupadd {name}: {said}')
    code, said = _retried(['useradd', '--system', '--no-create-home', '--home-dir', '/nonexistent',
                           '--shell', '/usr/sbin/nologin', '-g', name, name])
    if code != 0:
        _retried(['groupdel', name])
        raise Failure(f'useradd {name}: {said}')


def remove_account(name):
    for argv in (['userdel', name], ['groupdel', name]):
        _retried(argv)


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def throwaway_account():
    """A new account for this run, named after this process: ptzt<pid>x<n>.
    Those of test processes that are gone are removed first."""
    for entry in pwd.getpwall():
        found = re.fullmatch(r'ptzt(\d+)x\d+', entry.pw_name)
        if found and not _alive(int(found.group(1))):
            remove_account(entry.pw_name)
    n = 0
    while True:
        name = f'ptzt{os.getpid()}x{n}'
        try:
            pwd.getpwnam(name)
            n += 1
        except KeyError:
            add_account(name)
            return name


# --- ports ------------------------------------------------------------------------------

def _listening_inodes(port):
    inodes = set()
    for table in ('/proc/net/tcp', '/proc/net/tcp6'):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == '0A' and int(fields[1].rsplit(':', 1)[1], 16) == port:
                    inodes.add(fields[9])
    return inodes


def descendants(pid):
    """`pid` and every process below it."""
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    ppid = int(f.read().rsplit(')', 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def listens(pid, port):
    """True once `pid` or a process it started listens on `port`: a program
    that took the port in the meantime does not count."""
    wanted = {f'socket:[{inode}]' for inode in _listening_inodes(port)}
    if not wanted:
        return False
    for p in descendants(pid):
        try:
            if any(os.readlink(f'/proc/{p}/fd/{fd}') in wanted for fd in os.listdir(f'/proc/{p}/fd')):
                return True
        except OSError:
            pass
    return False


def port_answers(host, port):
    try:
        with socket.create_connection((host, port), timeout=5):
            return True
    except OSError:
        return False


def _said(log_path):
    try:
        with open(log_path, errors='replace') as f:
            return f.read()
    except OSError:
        return ''


def free_port():
    """A port in PORTS that nobody listens on now; another program may
    still take it before a server binds it."""
    while True:
        port = random.randint(*PORTS)
        if not port_answers('127.0.0.1', port):
            return port


def start_on_free_port(start, what, log_path, port=None):
    """Calls start(port) until the process it returns (or one it started)
    listens on that port; returns (port, process). `port` is tried first
    when given. Another program may take a port between our pick and the
    server's bind: the server then stops saying so in its log (log_path),
    and another port is tried."""
    for attempt in range(START_ATTEMPTS):
        if port is None or attempt > 0 or port_answers('127.0.0.1', port):
            port = free_port()
        logged = len(_said(log_path))
        proc = start(port)
        deadline = time.monotonic() + START_TIMEOUT_S
        while proc.poll() is None and not listens(proc.pid, port):
            if time.monotonic() > deadline:
                stop_process(proc)
                raise Failure(f'{what}: not listening on port {port} after {START_TIMEOUT_S} s')
            time.sleep(0.05)
        if proc.poll() is None:
            return port, proc
        said = _said(log_path)[logged:]
        check(any(words in said for words in TAKEN), f'{what}: stopped (status {proc.returncode}): {said[-2000:]}')
        print(f'{what}: port {port} was taken (attempt {attempt + 1}); trying another', file=sys.stderr, flush=True)
    raise Failure(f'{what}: no free port in {START_ATTEMPTS} attempts')


# --- processes -----------------------------------------------------------------------------

def stop_process(proc, grace_s=10):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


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


def _ends_with_parent():
    # A server whose starter is killed outright stops too, and stops its handler.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


# --- the deployment forms ------------------------------------------------------------------

def load_forms():
    with open(os.path.join(DEPLOY, 'forms.json')) as f:
        return {row['name']: row for row in json.load(f)['forms']}


FORMS = load_forms()


def installed_files(form):
    """Paths (under share/ptz-handler/deploy) and modes cmake --install
    gives a form's files."""
    files = {path: 0o644 for path in form['files']}
    files.update({os.path.basename(path): 0o755 for path in form['programs']})
    return files


def open_to_group(path, gid, mode):
    os.chown(path, 0, gid)
    os.chmod(path, mode)


class Stack:
    """A deployment form's real servers, started from its shipped
    configuration (`deploy_dir` holds the form's files) in a private folder
    that the unprivileged users can reach: a copy of the handler there, its
    own accounts when the form runs the handler as a user of its own, a
    free port. For the LAN forms, the settings of "ptz-lan" point into that
    folder (users file, certificate, access log)."""

    def __init__(self, form, deploy_dir, handler, web_dir=None, trusted_origin='', log_path=None):
        self.form = FORMS[form] if isinstance(form, str) else form
        self.name = self.form['name']
        self.deploy_dir = deploy_dir
        self.procs = []
        self.account = None
        self.tmp = tempfile.mkdtemp(prefix=f'ptz-stack-{self.name}.')
        os.chmod(self.tmp, 0o755)
        self.log_path = log_path or os.path.join(self.tmp, 'server.log')
        self.log = open(self.log_path, 'ab')
        try:
            self.handler_user = self._user(self.form['handler_user'])
            self.camera_group = self._user(self.form['camera_group'])
            self.camera_gid = grp.getgrnam(self.camera_group).gr_gid
            if self.form['handler'] == 'cgi-setgid':
                # The server runs it as its own user; the camera's group comes with the file, which
                # ptz-lan puts where only root and the server's group may reach it.
                self.handler = self._install_cgi(handler)
            else:
                os.mkdir(os.path.join(self.tmp, 'bin'), 0o755)
                self.handler = os.path.join(self.tmp, 'bin', os.path.basename(handler))
                shutil.copy(handler, self.handler)
                os.chmod(self.handler, 0o755)
            if web_dir is None:
                web_dir = os.path.join(self.tmp, 'web')
                os.mkdir(web_dir, 0o755)
            self.run_dir = os.path.join(self.tmp, 'run')
            if self.form['handler'] == 'server':
                # The server, as its own user, makes the handler's socket here; nobody else enters.
                os.mkdir(self.run_dir, 0o700)
                server = pwd.getpwnam(self.form['server_user'])
                os.chown(self.run_dir, server.pw_uid, server.pw_gid)
            self.settings = {
                'PTZ_WEB_DIR': web_dir,
                'PTZ_HANDLER_BIN': self.handler,
                'PTZ_RUN_DIR': self.run_dir,
                'PTZ_SOCKET': os.path.join(self.run_dir, 'ptz-handler.sock'),
                'PTZ_USER': self.handler_user,
                'PTZ_GROUP': self.camera_group,
            }
            if self.form['users']:
                self.settings['PTZ_USERS_FILE'] = os.path.join(self.tmp, 'users')
            if self.form['lan']:
                self.settings.update({
                    'PTZ_HOSTS': '127.0.0.1 localhost', 'PTZ_BIND': '127.0.0.1',
                    'PTZ_TLS_DIR': os.path.join(self.tmp, 'tls'),
                    'PTZ_TRUSTED_ORIGIN': trusted_origin,
                    'PTZ_ACCESS_LOG': os.path.join(self.tmp, 'access.log'),
                })
        except BaseException:
            self.cleanup()
            raise
        self.port = None
        self.server = None
        self.spawner = None
        self.scheme = 'https' if self.form['lan'] else 'http'

    def _install_cgi(self, handler):
        server_group = grp.getgrgid(pwd.getpwnam(self.form['server_user']).pw_gid).gr_name
        env = {'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin'),
               'PTZ_CGI_DIR': os.path.join(self.tmp, 'cgi'), 'PTZ_GROUP': self.camera_group,
               'PTZ_WEB_GROUP': server_group}
        out = subprocess.run([os.path.join(self.deploy_dir, 'ptz-lan'), 'install-cgi', handler], env=env,
                             capture_output=True, text=True, check=False, timeout=120)
        check(out.returncode == 0, f'ptz-lan install-cgi: {out.stdout}{out.stderr}')
        return out.stdout.strip()

    def _user(self, name):
        if name != 'own':
            return name
        if self.account is None:
            self.account = throwaway_account()
        return self.account

    @property
    def url(self):
        return f'{self.scheme}://127.0.0.1:{self.port}'

    def open_camera(self, record_name, socket_path):
        """The camera's record and socket (and the socket's folder) for the
        camera group, as on the camera; a record not yet made is left."""
        record = '/dev/shm/' + record_name.lstrip('/')
        if os.path.exists(record):
            open_to_group(record, self.camera_gid, 0o640)
        open_to_group(os.path.dirname(socket_path), self.camera_gid, 0o750)
        open_to_group(socket_path, self.camera_gid, 0o660)
        self.settings.update({'CAMERA_INFO_SHM': record_name, 'CAMERA_CONF_SOCKET': socket_path})

    def add_user(self, name, password, hash_method=None):
        """A user in the form's users file, by the form's ptz-user, hashed
        as the form wants it (or by `hash_method`)."""
        out = subprocess.run([os.path.join(self.deploy_dir, 'ptz-user'), 'add', name], input=password + '\n',
                             env={**self.env(), 'PTZ_HASH_METHOD': hash_method or self.form['users']},
                             capture_output=True, text=True, check=False, timeout=120)
        check(out.returncode == 0, f'ptz-user add {name}: {out.stdout}{out.stderr}')

    def env(self, **more):
        """What the servers and helpers are started with: the settings and
        PATH, and a variable of the caller's own, which a clean start keeps
        from the handler."""
        return {'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin'), 'PTZ_CALLER_ONLY': '1',
                **self.settings, **{k: str(v) for k, v in more.items()}}

    def _words(self, template, conf, port=''):
        values = {**self.settings, 'PTZ_PORT': port, 'deploy': self.deploy_dir, 'tmp': self.tmp, 'conf': conf}
        return [word.format(**values) for word in template]

    def _start_process(self, argv, env):
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                preexec_fn=_ends_with_parent)
        self.procs.append(proc)
        return proc

    def _site_conf(self, port):
        """The form's file with its site lines made for this run (in a
        minimal nginx main configuration when it is an http block)."""
        with open(os.path.join(self.deploy_dir, self.form['conf'])) as f:
            text = f.read()
        values = {**self.settings, 'PTZ_PORT': port}
        for old, new in self.form['site']:
            check(text.count(old) == 1, f'{self.form["conf"]}: expected "{old}" once')
            text = text.replace(old, new.format(**values))
        folder = os.path.join(self.tmp, 'site')
        os.makedirs(folder, exist_ok=True)
        conf = os.path.join(folder, self.form['conf'])
        with open(conf, 'w') as f:
            f.write(text)
        if not self.form['nginx_http_block']:
            return conf
        # "include fastcgi_params" is relative to the main file's folder.
        if not os.path.lexists(os.path.join(folder, 'fastcgi_params')):
            os.symlink('/etc/nginx/fastcgi_params', os.path.join(folder, 'fastcgi_params'))
        temp = ' '.join(f'{name}_temp_path {folder}/{name};'
                        for name in ('client_body', 'fastcgi', 'proxy', 'uwsgi', 'scgi'))
        main = os.path.join(folder, 'nginx.conf')
        with open(main, 'w') as f:
            f.write(f'user {self.form["server_user"]};\nworker_processes 1;\npid {folder}/nginx.pid;\n'
                    f'error_log {self.tmp}/nginx-error.log;\nevents {{ worker_connections 64; }}\n'
                    f'http {{\n  include /etc/nginx/mime.types;\n  access_log off;\n  {temp}\n'
                    f'  include {conf};\n}}\n')
        return main

    def start_handler(self):
        """The handler kept by spawn-ptz-handler, when the form has it so."""
        if self.form['handler'] != 'spawn-ptz-handler':
            return
        socket_path = self.settings['PTZ_SOCKET']
        self.spawner = self._start_process([os.path.join(self.deploy_dir, 'spawn-ptz-handler')], self.env())
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(socket_path):
            check(self.spawner.poll() is None, f'spawn-ptz-handler stopped (status {self.spawner.returncode})')
            check(time.monotonic() < deadline, f'spawn-ptz-handler: no socket after {START_TIMEOUT_S} s')
            time.sleep(0.05)

    def prepare(self):
        if self.form['prepare']:
            out = subprocess.run(self._words(self.form['prepare'], ''), env=self.env(), capture_output=True,
                                 text=True, check=False, timeout=120)
            check(out.returncode == 0, f'{" ".join(self.form["prepare"])}: {out.stdout}{out.stderr}')

    def start(self, port=None):
        """Handler, preparation, then the server on a free port."""
        self.start_handler()
        self.prepare()

        def start(port):
            conf = self._site_conf(port) if self.form['site'] else self.form['conf']
            return self._start_process(self._words(self.form['start'], conf, port), self.env(PTZ_PORT=port))
        before = len(self.procs)
        try:
            self.port, self.server = start_on_free_port(start, self.name, self.log_path, port)
        finally:
            # Attempts that ended (the port taken, a refusal to start) are none of the stack's servers.
            self.procs[before:] = [proc for proc in self.procs[before:] if proc.poll() is None]

    def alive(self):
        """Fails once a process of the stack has ended."""
        for proc in self.procs:
            check(proc.poll() is None, f'{self.name}: {proc.args[0]} stopped (status {proc.returncode})')

    def handler_processes(self):
        return processes_of(self.handler)

    def stop(self):
        for proc in reversed(self.procs):
            stop_process(proc)
        # lighttpd tells its FastCGI child to stop but does not wait for it.
        deadline = time.monotonic() + 10
        while self.handler_processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid, _ in self.handler_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def logs(self):
        """The servers' logs, for a failure message."""
        texts = []
        for path in (self.log_path, os.path.join(self.tmp, 'nginx-error.log')):
            text = _said(path).strip()
            if text:
                texts.append(f'--- {os.path.basename(path)} ---\n{text}')
        return '\n'.join(texts)

    def cleanup(self):
        self.log.close()
        if self.account:
            remove_account(self.account)
            self.account = None
        shutil.rmtree(self.tmp, ignore_errors=True)


# --- command line -------------------------------------------------------------------------------

class Stopped(Exception):
    pass


def _stop_on_signals():
    def stop(signum, frame):
        raise Stopped(signum)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop)


def _ignore_signals():
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)


def cli_on_free_port(args):
    """on-free-port --log FILE --port-file FILE -- COMMAND..."""
    log_path, port_file, command = args[1], args[3], args[5:]
    check(args[0] == '--log' and args[2] == '--port-file' and args[4] == '--' and command,
          'usage: on-free-port --log FILE --port-file FILE -- COMMAND...')
    proc = None
    _stop_on_signals()
    try:
        with open(log_path, 'ab') as log:
            def start(port):
                nonlocal proc
                proc = subprocess.Popen(command, env={**os.environ, 'PTZ_PORT': str(port)}, stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=subprocess.STDOUT)
                return proc
            port, proc = start_on_free_port(start, command[0], log_path)
        with open(port_file, 'w') as f:
            f.write(f'{port}\n')
        return proc.wait()
    except Stopped as stopped:
        if proc is None or proc.poll() is not None:
            return 128 + stopped.args[0]
        _ignore_signals()
        proc.send_signal(stopped.args[0])
        return proc.wait()


def cli_serve(args):
    """serve FORM --handler BIN --log FILE [--camera SHM SOCKET] [--web DIR] [--port N]"""
    form, options = args[0], {}
    i = 1
    while i < len(args):
        name = args[i]
        count = 2 if name == '--camera' else 1
        check(name in ('--handler', '--log', '--camera', '--web', '--port') and i + count < len(args),
              f'serve: unknown or incomplete option {name}')
        options[name] = args[i + 1:i + 1 + count]
        i += 1 + count
    check(form in FORMS and '--handler' in options and '--log' in options,
          'usage: serve FORM --handler BIN --log FILE [--camera SHM SOCKET] [--web DIR] [--port N]')
    _stop_on_signals()
    stack = None
    try:
        stack = Stack(form, DEPLOY, options['--handler'][0], web_dir=options.get('--web', [None])[0],
                      log_path=options['--log'][0])
        if '--camera' in options:
            stack.open_camera(*options['--camera'])
        port = int(options['--port'][0]) if '--port' in options else None
        stack.start(port)
        print(f'port={stack.port} pid={stack.server.pid}', flush=True)
        while True:
            stack.alive()
            time.sleep(0.1)
    except Stopped:
        return 0
    finally:
        if stack:
            _ignore_signals()
            stack.stop()
            stack.cleanup()


def main(argv):
    command, args = (argv[1], argv[2:]) if len(argv) > 1 else ('', [])
    try:
        if command == 'queue-depth' and not args:
            print(queue_depth())
        elif command == 'constant' and len(args) == 2:
            print(constant(*args))
        elif command == 'raise-queue-limit' and not args:
            old = raise_queue_limit()
            if old is not None:
                print(old)
        elif command == 'ipc' and '--' in args and args.index('--') + 1 < len(args):
            split = args.index('--')
            check(args[:split] in ([], ['--stock-limit']), 'usage: ipc [--stock-limit] -- COMMAND...')
            enter_ipc_namespace(stock_limit=bool(args[:split]))
            os.execvp(args[split + 1], args[split + 1:])
        elif command == 'free-port' and not args:
            print(free_port())
        elif command == 'port-answers' and len(args) == 1 and args[0].isdigit():
            return 0 if port_answers('127.0.0.1', int(args[0])) else 1
        elif command == 'account' and len(args) == 2 and args[0] in ('add', 'remove'):
            (add_account if args[0] == 'add' else remove_account)(args[1])
        elif command == 'on-free-port' and len(args) >= 6:
            return cli_on_free_port(args)
        elif command == 'serve' and args:
            return cli_serve(args)
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except Failure as failure:
        print(f'stack: {failure}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

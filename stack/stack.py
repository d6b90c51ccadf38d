#!/usr/bin/python3
"""One way for each kind of set-up that the tests, scripts/serve and the
benchmark need. The Python tests import it; shell scripts and the C++ tests
run it, as a program: its first line names the interpreter every test and
script runs Python with (the system's: a python3 found first on PATH may be
a version manager's shim, seconds to start), and CMake takes it from there.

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
    stack.py time-scale
        prints this machine's time scale now (see time_scale())
    stack.py limit SECONDS
        prints SECONDS, a step's base limit, times the time scale, rounded up
        to whole seconds
    stack.py wait-for STEP SECONDS -- COMMAND...
        runs COMMAND every tenth of a second until it succeeds; fails, naming
        STEP and the limit, once the scaled limit has passed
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
    stack.py serve FORM --handler BIN --log FILE|- [--camera SHM SOCKET]
                        [--web DIR] [--port N]
        starts deployment form FORM (deploy/forms.json) from its shipped
        configuration in deploy/, with a copy of BIN as its handler, on a
        free port (N when given and free); prints "port=P pid=S" (S: the
        server's process) once it listens, and runs until SIGTERM, SIGINT or
        the end of any process it started, then stops and removes all it
        started. The camera's record and socket are opened to the form's
        camera group. With --log -, the servers write to standard output.
        For a stack that serves a person (scripts/serve), also:
          --simulator BIN SHM SOCKET [--simulator-args "ARG..."]
              the camera simulator BIN with that record and socket, open to
              the camera group, in place of --camera; msg_max raised first
          --fixed-port N       port N or none: refused when it is taken
          --run-dir DIR        the handler's socket folder (see Stack)
          --onvif-state-dir DIR
                               the ONVIF service's state folder, kept
                               after the stop (see Stack)
          --own USER GROUP     the form's "own" user and group, each made
                               when missing and kept
          --set NAME=VALUE     a setting in place of the stack's own
          --ready TEXT         printed once it listens, in place of
                               "port={port} pid={pid}"; {url} is the base URL
    stack.py ipc-processes NAMESPACE
        prints "PID NAME USER" for each process in IPC namespace NAMESPACE
        (as /proc/PID/ns/ipc names it): all that was started in it
    stack.py ipc-kill NAMESPACE
        kills every process in that namespace

As a module: time_scale(), limit(), Deadline, wait_until(), run_within();
enter_ipc_namespace(), enter_net_namespace(), raise_queue_limit(), queue_depth(),
constant(); add_account(), ensure_account(), remove_account(),
throwaway_account(); free_port(), check_port_free(), start_on_free_port(),
listens(), udp_bound(), port_answers(), unix_socket_bound(), stop_process(),
processes_of(), processes_in(), setgid_unsanitizable(); FORMS (the rows of deploy/forms.json by name),
installed_files(form); and Stack, one form's servers (see there).

Everything here needs root.
"""
import ctypes
import grp
import json
import math
import os
import pwd
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPLOY = os.path.join(REPO, 'deploy')
MSG_MAX = '/proc/sys/fs/mqueue/msg_max'
IPC_MARK = 'PTZ_IPC_NAMESPACE_OF'
CLONE_NEWIPC = 0x08000000
CLONE_NEWNET = 0x40000000
# The ONVIF service's discovery responder, beside its program; it answers
# on this interface in the development forms, which serve loopback alone.
DISCOVERY = 'ptz-onvif-discovery'
DISCOVERY_INTERFACE = 'lo'
MULTICAST = '224.0.0.0/4'
# Free ports are looked for below Linux's ephemeral range, where the
# machine's own outgoing connections take theirs.
PORTS = (20000, 32767)
START_ATTEMPTS = 8
# Base limits (scaled, see time_scale()): a server's start (serve --lan took
# over 30 s on 2 busy cores); a command that sets something up; a process
# told to stop.
START_TIMEOUT_S = 60
COMMAND_TIMEOUT_S = 120
STOP_TIMEOUT_S = 10
TAKEN = ('Address already in use', 'already taken')


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- time limits ----------------------------------------------------------------------
# Every wait of the tests ends at a limit that scales with the machine: the
# step's base limit (what it may take on an idle machine, for the slowest
# build we test) times the time scale. A wait that runs out names its step
# and its limit. tests/support/time_limits.cpp holds the same rule for the
# C++ tests, and takes TIME_SCALE_MAX from here.

TIME_SCALE_MAX = 4
TIME_SCALE = 'PTZ_TIME_SCALE'
_scale = None


def _load_per_processor():
    """The 1-minute load average, or the processes runnable right now when
    more (the average lags a burst), per processor this process may run on."""
    with open('/proc/loadavg') as f:
        fields = f.read().split()
    average, running = float(fields[0]), int(fields[3].split('/')[0])
    return max(average, running - 1) / max(len(os.sched_getaffinity(0)), 1)


def time_scale():
    """How much slower than an idle machine this one is now: PTZ_TIME_SCALE
    when set (a number, at least 1), else the load per processor, between 1
    and TIME_SCALE_MAX. Read once per process, and handed to the programs it
    starts through PTZ_TIME_SCALE."""
    global _scale
    if _scale is None:
        given = os.environ.get(TIME_SCALE)
        if given is not None:
            try:
                _scale = float(given)
            except ValueError:
                _scale = 0
            check(_scale >= 1, f'{TIME_SCALE} is {given!r}: a number, at least 1')
        else:
            _scale = min(max(_load_per_processor(), 1.0), TIME_SCALE_MAX)
            os.environ[TIME_SCALE] = f'{_scale:.2f}'
    return _scale


def limit(base_s):
    """A step's base limit in seconds, times the time scale."""
    return base_s * time_scale()


class Deadline:
    """The end of the wait for `step`: its base limit scaled, from now."""

    def __init__(self, step, base_s):
        self.step, self.base_s, self.limit_s = step, base_s, limit(base_s)
        self.at = time.monotonic() + self.limit_s

    def left(self):
        return max(self.at - time.monotonic(), 0)

    def passed(self):
        return time.monotonic() >= self.at

    def missed(self):
        return (f'{self.step}: not done within {self.limit_s:.1f} s ({self.base_s:g} s here times this '
                f'machine\'s time scale {time_scale():.2f})')

    def check(self):
        """Fails, naming the step and its limit, once the limit has passed."""
        check(not self.passed(), self.missed())


def wait_until(step, base_s, done, interval=0.05):
    """Calls done() until it returns something true, which it returns; fails
    naming `step` once its scaled limit has passed."""
    deadline = Deadline(step, base_s)
    while True:
        result = done()
        if result:
            return result
        deadline.check()
        time.sleep(min(interval, deadline.left()))


def run_within(step, base_s, argv, **options):
    """subprocess.run(argv, **options) bounded by `step`'s scaled limit; fails
    naming the step when the command has not ended by then."""
    deadline = Deadline(step, base_s)
    try:
        return subprocess.run(argv, timeout=deadline.limit_s, **options)
    except subprocess.TimeoutExpired:
        raise Failure(f'{deadline.missed()}: {" ".join(str(word) for word in argv)[:200]}') from None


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


def enter_net_namespace():
    """Moves this process into a network namespace of its own: loopback
    alone, up, and multicast over it (the discovery port and group are
    fixed, so a test that probes needs a network nobody else answers on)."""
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        raise Failure(f'unshare(CLONE_NEWNET): {os.strerror(ctypes.get_errno())} (needs root)')
    for argv in (['ip', 'link', 'set', 'lo', 'up', 'multicast', 'on'],
                 ['ip', 'route', 'add', MULTICAST, 'dev', 'lo', 'src', '127.0.0.1']):
        code, said = _run(argv)
        check(code == 0, f'{" ".join(argv)}: {said}')


# --- users ----------------------------------------------------------------------------

def _run(argv):
    out = run_within(' '.join(argv), COMMAND_TIMEOUT_S, argv, capture_output=True, text=True, check=False)
    return out.returncode, out.stdout + out.stderr


def _retried(argv):
    # useradd and friends refuse while another one holds /etc/passwd's lock.
    deadline = Deadline(f'{argv[0]}: the lock on /etc/passwd', STOP_TIMEOUT_S)
    while True:
        code, said = _run(argv)
        if code == 0 or 'lock' not in said or deadline.passed():
            return code, said
        time.sleep(0.2)


def add_group(name):
    code, said = _retried(['groupadd', '--system', name])
    check(code == 0, f'groupadd {name}: {said}')


def add_user(name, group):
    """A system user `name` in `group`, no home, no shell."""
    code, said = _retried(['useradd', '--system', '--no-create-home', '--home-dir', '/nonexistent',
                           '--shell', '/usr/sbin/nologin', '-g', group, name])
    check(code == 0, f'useradd {name}: {said}')


def add_account(name):
    """A system user `name` with a group of its own, no home, no shell."""
    add_group(name)
    try:
        add_user(name, name)
    except Failure:
        _retried(['groupdel', name])
        raise


def ensure_account(user, group):
    """`user` in `group`, each made when missing and kept; says what it made."""
    made = []
    try:
        grp.getgrnam(group)
    except KeyError:
        add_group(group)
        made.append(f'the group {group}')
    try:
        pwd.getpwnam(user)
    except KeyError:
        add_user(user, group)
        made.append(f'the user {user}')
    return made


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


def udp_bound(pid, port):
    """True once `pid` has a UDP socket bound to `port` (others may share
    the port)."""
    inodes = set()
    with open('/proc/net/udp') as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(':', 1)[1], 16) == port:
                inodes.add(f'socket:[{fields[9]}]')
    try:
        return any(os.readlink(f'/proc/{pid}/fd/{fd}') in inodes for fd in os.listdir(f'/proc/{pid}/fd'))
    except OSError:
        return False


def port_answers(host, port):
    try:
        with socket.create_connection((host, port), timeout=limit(5)):
            return True
    except OSError:
        return False


def _said(log_path):
    if log_path is None:
        return ''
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


def check_port_free(port):
    check(not port_answers('127.0.0.1', port), f'port {port} on 127.0.0.1 is already taken')


def start_on_free_port(start, what, log_path, port=None, exact=False):
    """Calls start(port) until the process it returns (or one it started)
    listens on that port; returns (port, process). `port` is tried first
    when given. Another program may take a port between our pick and the
    server's bind: the server then stops saying so in its log (log_path),
    and another port is tried. With `exact`, `port` or none: a port taken
    is a failure."""
    for attempt in range(START_ATTEMPTS):
        if exact:
            check_port_free(port)
        elif port is None or attempt > 0 or port_answers('127.0.0.1', port):
            port = free_port()
        logged = len(_said(log_path))
        proc = start(port)
        deadline = Deadline(f'{what} to listen on port {port}', START_TIMEOUT_S)
        while proc.poll() is None and not listens(proc.pid, port):
            if deadline.passed():
                stop_process(proc)
                raise Failure(deadline.missed())
            time.sleep(0.05)
        if proc.poll() is None:
            return port, proc
        said = _said(log_path)[logged:]
        check(not exact and any(words in said for words in TAKEN),
              f'{what}: stopped (status {proc.returncode}){": " if said else ""}{said[-2000:]}')
        print(f'{what}: port {port} was taken (attempt {attempt + 1}); trying another', file=sys.stderr, flush=True)
    raise Failure(f'{what}: no free port in {START_ATTEMPTS} attempts')


def setgid_unsanitizable(form, prefix):
    """True when `form` runs its handler set-group-ID and the handler in
    `prefix` is built with AddressSanitizer: LeakSanitizer cannot stop the
    world in a set-group-ID process (the kernel makes it non-dumpable, and
    /proc/self/environ, where the sanitizer looks for its options, root's),
    so such a form cannot run in that build."""
    if form['handler'] != 'cgi-setgid':
        return False
    out = subprocess.run(['ldd', os.path.join(prefix, 'bin', form['binary'])], capture_output=True, text=True,
                         check=False)
    return 'libasan' in out.stdout


def unix_socket_bound(path):
    """True while a live socket is bound at `path` (a file left there does not count)."""
    with open('/proc/net/unix') as f:
        return any(line.split()[-1] == path for line in f.readlines()[1:] if len(line.split()) > 7)


# --- processes -----------------------------------------------------------------------------

def stop_process(proc, grace_s=STOP_TIMEOUT_S):
    """SIGTERM, then SIGKILL once the scaled grace has passed."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=limit(grace_s))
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


def ipc_namespace(pid):
    """The IPC namespace `pid` is in (as /proc/PID/ns/ipc names it)."""
    return os.readlink(f'/proc/{pid}/ns/ipc')


def processes_in(namespace):
    """(pid, name, user) of every process in IPC namespace `namespace`: what
    was started in it stays there, whoever becomes its parent. The caller
    holds the namespace open (a descriptor of a /proc/PID/ns/ipc in it):
    once a namespace is gone, the next one may get its number."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            if ipc_namespace(entry) != namespace:
                continue
            with open(f'/proc/{entry}/comm') as f:
                name = f.read().strip()
            found.append((int(entry), name, pwd.getpwuid(os.stat(f'/proc/{entry}').st_uid).pw_name))
        except (OSError, KeyError):
            pass
    return found


def kill_namespace(namespace):
    """SIGKILL to every process in IPC namespace `namespace`, until none is
    left (one may start another meanwhile)."""
    for _ in range(100):
        left = [pid for pid, _, _ in processes_in(namespace) if pid != os.getpid()]
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    raise Failure(f'processes keep starting in {namespace}')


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
    folder (users file, certificate, access log).

    For a stack that outlives a test (scripts/serve): `run_dir`, the
    handler's socket folder, made as the form wants it and removed at the
    end, or one an earlier run left exactly so; `own`, the (user, group)
    that stand for "own" in the form's row, in place of a throwaway account;
    `settings`, values that replace the stack's own; `log`, an open file
    the servers write to in place of a log file; `onvif_state_dir`, the
    ONVIF service's state folder (presets, home, its discovery address),
    kept after the stop so that they survive a restart: made for the
    handler's user alone, or one an earlier run left exactly so."""

    def __init__(self, form, deploy_dir, handler, web_dir=None, trusted_origin='', log_path=None,
                 run_dir=None, own=None, settings=None, log=None, onvif=None, onvif_state_dir=None):
        self.form = FORMS[form] if isinstance(form, str) else form
        self.name = self.form['name']
        self.deploy_dir = deploy_dir
        self.procs = []
        self.account = None
        self.onvif = None
        self.discovery = None
        self.own = own
        self.made_run_dir = None
        self.notes = []  # what a person running the stack should know
        self.tmp = tempfile.mkdtemp(prefix=f'ptz-stack-{self.name}.')
        os.chmod(self.tmp, 0o755)
        if log is None:
            self.log_path = log_path or os.path.join(self.tmp, 'server.log')
            self.log = open(self.log_path, 'ab')
        else:
            self.log_path, self.log = None, log
        try:
            self.handler_user = self._user(self.form['handler_user'], 0)
            self.camera_group = self._user(self.form['camera_group'], 1)
            self.camera_gid = grp.getgrnam(self.camera_group).gr_gid
            self._server_kept_from_camera()
            if self.form['handler'] == 'cgi-setgid':
                # The server runs it as its own user; the camera's group comes with the file, which
                # ptz-lan puts where only root and the server's group may reach it.
                self.handler = self._install_cgi(handler)
            else:
                os.mkdir(os.path.join(self.tmp, 'bin'), 0o755)
                self.handler = os.path.join(self.tmp, 'bin', os.path.basename(handler))
                shutil.copy(handler, self.handler)
                os.chmod(self.handler, 0o755)
            # The guard in front of the handler, from beside it.
            self.guard = None
            if self.form.get('guard'):
                self.guard = os.path.join(self.tmp, 'bin', self.form['guard'])
                shutil.copy(os.path.join(os.path.dirname(handler), self.form['guard']), self.guard)
                os.chmod(self.guard, 0o755)
            if web_dir is None:
                web_dir = os.path.join(self.tmp, 'web')
                os.mkdir(web_dir, 0o755)
            elif not self._server_reads(web_dir):
                web_dir = self._web_copy(web_dir)
            self.run_dir = run_dir or os.path.join(self.tmp, 'run')
            # spawn-ptz-handler makes its own when none is given.
            if self.form['handler'] == 'server' or (run_dir and self.form['handler'] == 'spawn-ptz-handler'):
                self._take_run_dir()
            self.settings = {
                'PTZ_WEB_DIR': web_dir,
                'PTZ_HANDLER_BIN': self.handler,
                'PTZ_RUN_DIR': self.run_dir,
                'PTZ_SOCKET': os.path.join(self.run_dir, 'ptz-handler.sock'),
                'PTZ_USER': self.handler_user,
                'PTZ_GROUP': self.camera_group,
            }
            if self.guard:
                self.settings['PTZ_GUARD_BIN'] = self.guard
            self.onvif_spawner = None
            if self.form.get('onvif'):
                self._add_onvif(onvif or os.path.join(os.path.dirname(handler), self.form['onvif']), onvif_state_dir)
            if self.form['users']:
                self.settings['PTZ_USERS_FILE'] = os.path.join(self.tmp, 'users')
            if self.form['lan']:
                self.settings.update({
                    'PTZ_HOSTS': '127.0.0.1 localhost', 'PTZ_BIND': '127.0.0.1',
                    'PTZ_TLS_DIR': os.path.join(self.tmp, 'tls'),
                    'PTZ_TRUSTED_ORIGIN': trusted_origin,
                    'PTZ_ACCESS_LOG': os.path.join(self.tmp, 'access.log'),
                })
            for name, value in (settings or {}).items():
                check(name in self.REPLACEABLE or (name.startswith('PTZ_') and name not in self.settings
                                                   and name != 'PTZ_PORT'),
                      f'{name}: not a setting the stack takes from its caller')
                self.settings[name] = value
        except BaseException:
            self.cleanup()
            raise
        self.port = None
        self.server = None
        self.spawner = None
        self.scheme = 'https' if self.form['lan'] else 'http'

    def _add_onvif(self, program, state_dir):
        """The form's ONVIF service: a copy of `program` (by default the
        one beside the handler) and of its discovery responder from beside
        it, and its state (`state_dir` when given) and run folders, for the
        service's user alone: the handler's, or on a CGI form whose handler
        has the camera's group from its file, the camera group's own
        account, whose user ID the program has from its file. A LAN form's
        service has its own users file there and, kept by
        spawn-ptz-handler, its own socket."""
        self.onvif_user = self.camera_group if self.form['handler'] == 'cgi-setgid' else self.handler_user
        if self.form['handler'] == 'cgi-setgid':
            self.onvif = self._install_cgi(program, 'install-onvif-cgi')
            self.settings['PTZ_ONVIF_CGI_BIN'] = self.onvif
        else:
            self.onvif = os.path.join(self.tmp, 'bin', os.path.basename(program))
            shutil.copy(program, self.onvif)
            os.chmod(self.onvif, 0o755)
        self.discovery = os.path.join(self.tmp, 'bin', DISCOVERY)
        os.makedirs(os.path.dirname(self.discovery), 0o755, exist_ok=True)
        shutil.copy(os.path.join(os.path.dirname(program), DISCOVERY), self.discovery)
        os.chmod(self.discovery, 0o755)
        user = pwd.getpwnam(self.onvif_user)
        for setting, path in (('PTZ_ONVIF_STATE_DIR', state_dir or os.path.join(self.tmp, 'onvif-state')),
                              ('PTZ_ONVIF_RUN_DIR', os.path.join(self.tmp, 'onvif-run'))):
            try:
                st = os.lstat(path)
            except FileNotFoundError:
                os.mkdir(path, 0o700)
                os.chown(path, user.pw_uid, user.pw_gid)
            else:
                check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700
                      and (st.st_uid, st.st_gid) == (user.pw_uid, user.pw_gid),
                      f'{path} exists and is not a 700 {self.onvif_user}:{grp.getgrgid(user.pw_gid).gr_name} '
                      f'directory; remove it or choose another')
            self.settings[setting] = path
        self.settings['PTZ_ONVIF_BIN'] = self.onvif
        self.settings['PTZ_DISCOVERY_INTERFACE'] = DISCOVERY_INTERFACE
        if self.form['lan']:
            self.settings.update({'PTZ_ONVIF_USER': self.onvif_user,
                                  'PTZ_ONVIF_USERS_FILE': os.path.join(self.tmp, 'onvif-users')})
            if self.form['handler'] == 'spawn-ptz-handler':
                self.settings['PTZ_ONVIF_SOCKET'] = os.path.join(self.run_dir, 'ptz-onvif.sock')

    def _install_cgi(self, program, command='install-cgi'):
        server_group = grp.getgrgid(pwd.getpwnam(self.form['server_user']).pw_gid).gr_name
        env = {'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin'),
               'PTZ_CGI_DIR': os.path.join(self.tmp, 'cgi'), 'PTZ_GROUP': self.camera_group,
               'PTZ_WEB_GROUP': server_group, 'PTZ_ONVIF_USER': self.camera_group}
        out = run_within(f'ptz-lan {command}', COMMAND_TIMEOUT_S,
                         [os.path.join(self.deploy_dir, 'ptz-lan'), command, program], env=env,
                         capture_output=True, text=True, check=False)
        check(out.returncode == 0, f'ptz-lan {command}: {out.stdout}{out.stderr}')
        return out.stdout.strip()

    # What a caller may set in place of the stack's own values; the rest is
    # made from the stack's options.
    REPLACEABLE = ('PTZ_USERS_FILE', 'PTZ_HOSTS', 'PTZ_BIND', 'PTZ_TLS_DIR', 'PTZ_TRUSTED_ORIGIN', 'PTZ_ACCESS_LOG',
                   'PTZ_ONVIF_USERS_FILE')

    def _user(self, name, which):
        """A row's user (which=0) or group (1): a name, or "own"."""
        if name != 'own':
            try:
                (pwd.getpwnam, grp.getgrnam)[which](name)
            except KeyError:
                raise Failure(f'no {("user", "group")[which]} {name} on this machine') from None
            return name
        if self.own:
            return self.own[which]
        if self.account is None:
            self.account = throwaway_account()
        return self.account

    def _server_kept_from_camera(self):
        """Unless the row opens the camera to the web server's own group (the
        development forms), the web server must not be in the camera's group."""
        server = pwd.getpwnam(self.form['server_user'])
        camera = grp.getgrnam(self.camera_group)
        if self.form['camera_group'] != 'own' and camera.gr_gid == server.pw_gid:
            return
        check(server.pw_gid != camera.gr_gid and server.pw_name not in camera.gr_mem,
              f'{server.pw_name} is in the group {self.camera_group}: the web server must not reach the camera')

    def _server_reads(self, folder):
        out = subprocess.run(['runuser', '-u', self.form['server_user'], '--', 'test', '-r', folder, '-a', '-x', folder],
                             capture_output=True, check=False, timeout=120)
        return out.returncode == 0

    def _web_copy(self, folder):
        """A copy the server can read of a page it cannot (a tree in root's
        home, say), for as long as the stack runs."""
        copy = os.path.join(self.tmp, 'web')
        # Links stay links, followed by the server with its own rights, never read or opened up as root.
        shutil.copytree(folder, copy, symlinks=True)
        for path, _, files in os.walk(copy):
            os.chmod(path, 0o755)
            for name in files:
                if not os.path.islink(os.path.join(path, name)):
                    os.chmod(os.path.join(path, name), 0o644)
        self.notes.append(f'{self.form["server_user"]} cannot read {folder}: serving a copy made now '
                          f'(changes to it show after a restart)')
        return copy

    def _take_run_dir(self):
        """The handler's socket folder: the server's alone where the server
        makes the socket, else root's, entered by the server's group (as
        spawn-ptz-handler makes it). One that exists is taken only when it is
        exactly that, left by an earlier run; any other is not ours."""
        server = pwd.getpwnam(self.form['server_user'])
        mode, uid = (0o700, server.pw_uid) if self.form['handler'] == 'server' else (0o750, 0)
        try:
            st = os.lstat(self.run_dir)
        except FileNotFoundError:
            os.mkdir(self.run_dir, 0o700)
            self.made_run_dir = self.run_dir
            os.chown(self.run_dir, uid, server.pw_gid)
            os.chmod(self.run_dir, mode)
            return
        owner = f'{pwd.getpwuid(uid).pw_name}:{grp.getgrgid(server.pw_gid).gr_name}'
        check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == mode and (st.st_uid, st.st_gid) == (uid, server.pw_gid),
              f'{self.run_dir} exists and is not a {mode:o} {owner} directory; remove it or choose another')
        for name in os.listdir(self.run_dir):
            if name.startswith('ptz-handler.sock'):
                os.unlink(os.path.join(self.run_dir, name))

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

    def start_simulator(self, binary, args, record_name, socket_path):
        """The camera simulator in place of the camera's processes, its
        record, socket and queue open to the camera group alone; returns
        once its socket is bound."""
        self.settings.update({'CAMERA_INFO_SHM': record_name, 'CAMERA_CONF_SOCKET': socket_path})
        proc = self._start_process([binary, '--group', self.camera_group, *args], self.env())

        def bound():
            check(proc.poll() is None, f'{os.path.basename(binary)} stopped (status {proc.returncode})')
            return unix_socket_bound(socket_path)
        wait_until(f'{os.path.basename(binary)} to bind {socket_path}', START_TIMEOUT_S, bound)

    def check_users(self):
        """Refuses a form with a login whose users file holds no user, before
        anything starts."""
        if not self.form['users']:
            return
        out = subprocess.run([os.path.join(self.deploy_dir, 'ptz-lan'), 'check-users'], env=self.env(),
                             capture_output=True, text=True, check=False, timeout=120)
        check(out.returncode == 0, f'{self.name} does not start without a user: {out.stderr.strip()}')

    def add_onvif_user(self, name, password):
        """A user in the form's ONVIF users file, by the form's ptz-user."""
        out = run_within(f'ptz-user --onvif add {name}', COMMAND_TIMEOUT_S,
                         [os.path.join(self.deploy_dir, 'ptz-user'), '--onvif', 'add', name],
                         input=password + '\n', env=self.env(), capture_output=True, text=True, check=False)
        check(out.returncode == 0, f'ptz-user --onvif add {name}: {out.stdout}{out.stderr}')

    def add_user(self, name, password, hash_method=None):
        """A user in the form's users file, by the form's ptz-user, hashed
        as the form wants it (or by `hash_method`)."""
        out = run_within(f'ptz-user add {name}', COMMAND_TIMEOUT_S, [os.path.join(self.deploy_dir, 'ptz-user'), 'add', name],
                         input=password + '\n', env={**self.env(), 'PTZ_HASH_METHOD': hash_method or self.form['users']},
                         capture_output=True, text=True, check=False)
        check(out.returncode == 0, f'ptz-user add {name}: {out.stdout}{out.stderr}')

    def env(self, **more):
        """What the servers and helpers are started with: the settings and
        PATH, and a variable of the caller's own, which a clean start keeps
        from the handler."""
        return {'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin'), 'PTZ_CALLER_ONLY': '1',
                **self.settings, **{k: str(v) for k, v in more.items()}}

    def _site_path(self):
        """The form's own file as the server reads it: made for this run
        when it has site lines."""
        if self.form['site']:
            return os.path.join(self.tmp, 'site', self.form['conf'])
        return os.path.join(self.deploy_dir, self.form['conf'])

    def _words(self, template, conf, port=''):
        values = {**self.settings, 'PTZ_PORT': port, 'deploy': self.deploy_dir, 'tmp': self.tmp, 'conf': conf,
                  'site': self._site_path()}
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
        conf = self._site_path()
        folder = os.path.dirname(conf)
        os.makedirs(folder, exist_ok=True)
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
        """The handler kept by spawn-ptz-handler, when the form has it so;
        or fcgiwrap kept by it in the handler's place, which runs the
        handler once a request."""
        if self.form['handler'] not in ('spawn-ptz-handler', 'fcgiwrap'):
            return
        socket_path = self.settings['PTZ_SOCKET']
        if os.path.exists(socket_path):
            os.unlink(socket_path)  # an earlier start's: the new one is waited for
        kept = {'PTZ_HANDLER_BIN': shutil.which('fcgiwrap', path=self.env()['PATH'])} \
            if self.form['handler'] == 'fcgiwrap' else {}
        check(all(kept.values()), 'no fcgiwrap on PATH')
        # The handler is started with none of the ONVIF service's settings.
        env = {name: value for name, value in self.env(**kept).items() if not name.startswith('PTZ_ONVIF_')}
        self.spawner = self._spawn(env, socket_path)
        if 'PTZ_ONVIF_SOCKET' in self.settings:
            self.onvif_spawner = self._spawn(self.env(PTZ_HANDLER_BIN=self.onvif, PTZ_SOCKET=self.settings['PTZ_ONVIF_SOCKET']),
                                             self.settings['PTZ_ONVIF_SOCKET'])

    def _spawn(self, env, socket_path):
        if os.path.exists(socket_path):
            os.unlink(socket_path)  # an earlier start's: the new one is waited for
        spawner = self._start_process([os.path.join(self.deploy_dir, 'spawn-ptz-handler')], env)

        def made():
            check(spawner.poll() is None, f'spawn-ptz-handler stopped (status {spawner.returncode})')
            return os.path.exists(socket_path)
        wait_until(f'spawn-ptz-handler to make {socket_path}', START_TIMEOUT_S, made)
        return spawner

    def start_discovery(self):
        """The ONVIF service's discovery responder, as the service's user,
        naming the server's port; returns once it listens."""
        user = pwd.getpwnam(self.onvif_user)
        env = self.env(PTZ_ONVIF_SERVICE_PORT=self.port, PTZ_ONVIF_SERVICE_SCHEME=self.scheme)
        proc = self._start_process(['setpriv', f'--reuid={user.pw_uid}', f'--regid={user.pw_gid}', '--clear-groups',
                                    '--', self.discovery], env)
        deadline = time.monotonic() + START_TIMEOUT_S
        port = constant('onvif/discovery_probe.h', 'kDiscoveryPort')
        while not udp_bound(proc.pid, port):
            check(proc.poll() is None, f'{DISCOVERY} stopped at its start (status {proc.returncode})')
            check(time.monotonic() < deadline, f'{DISCOVERY}: no socket on port {port} after {START_TIMEOUT_S} s')
            time.sleep(0.05)

    def prepare(self):
        if self.form['prepare']:
            out = run_within(' '.join(self.form['prepare']), COMMAND_TIMEOUT_S, self._words(self.form['prepare'], ''),
                             env=self.env(), capture_output=True, text=True, check=False)
            check(out.returncode == 0, f'{" ".join(self.form["prepare"])}: {out.stdout}{out.stderr}')

    def start(self, port=None, exact=False):
        """Handler, preparation (of the configuration made for the port),
        then the server on a free port (with `exact`: on `port`, or a
        failure), then an ONVIF service's discovery responder. Nothing of a
        start that fails is left running."""
        def start(port):
            conf = self._site_conf(port) if self.form['site'] else self.form['conf']
            self.prepare()
            return self._start_process(self._words(self.form['start'], conf, port), self.env(PTZ_PORT=port))
        before = len(self.procs)
        try:
            self.start_handler()
            self.port, self.server = start_on_free_port(start, self.name, self.log_path, port, exact)
            if self.discovery:
                self.start_discovery()
        except BaseException:
            for proc in reversed(self.procs[before:]):
                stop_process(proc)
            raise
        finally:
            # Attempts that ended (the port taken, a refusal to start) are none of the stack's servers.
            self.procs[before:] = [proc for proc in self.procs[before:] if proc.poll() is None]

    def alive(self):
        """Fails once a process of the stack has ended."""
        for proc in self.procs:
            check(proc.poll() is None, f'{self.name}: {os.path.basename(proc.args[0])} stopped (status {proc.returncode})')

    def handler_processes(self):
        return processes_of(self.handler)

    def onvif_processes(self):
        return processes_of(self.onvif) if self.onvif else []

    def stop(self):
        """Stops every process of the stack; start() may start it again."""
        for proc in reversed(self.procs):
            stop_process(proc)
        self.procs = []
        # lighttpd tells its FastCGI children to stop but does not wait for them.
        deadline = Deadline('the handler\'s end', STOP_TIMEOUT_S)
        while (self.handler_processes() or self.onvif_processes()) and not deadline.passed():
            time.sleep(0.05)
        for pid, _ in self.handler_processes() + self.onvif_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def restart(self):
        """Stops every server and starts them again, on the same port when
        it is still free; what the form keeps on disk stays."""
        self.stop()
        self.start(self.port)

    def logs(self):
        """The servers' logs, for a failure message."""
        texts = []
        for path in (self.log_path, os.path.join(self.tmp, 'nginx-error.log')):
            text = _said(path).strip()
            if text:
                texts.append(f'--- {os.path.basename(path)} ---\n{text}')
        return '\n'.join(texts)

    def cleanup(self):
        if self.log_path:
            self.log.close()
        if self.made_run_dir:
            shutil.rmtree(self.made_run_dir, ignore_errors=True)
            self.made_run_dir = None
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


SERVE_OPTIONS = {'--handler': 1, '--log': 1, '--camera': 2, '--simulator': 3, '--simulator-args': 1, '--web': 1,
                 '--port': 1, '--fixed-port': 1, '--run-dir': 1, '--onvif-state-dir': 1, '--own': 2, '--set': 1,
                 '--ready': 1}


def _port_number(text):
    check(text.isdigit() and 1 <= int(text) <= 65535, f'not a port number: {text!r}')
    return int(text)


def cli_serve(args):
    """serve FORM --handler BIN --log FILE|- [options]: see the docstring"""
    form, options = args[0], {}
    i = 1
    while i < len(args):
        name = args[i]
        count = SERVE_OPTIONS.get(name, 0)
        check(count and i + count < len(args), f'unknown or incomplete option {name}')
        if name != '--set':
            check(name not in options, f'{name} given twice')
        options.setdefault(name, []).extend(args[i + 1:i + 1 + count])
        i += 1 + count
    check(form in FORMS and '--handler' in options and '--log' in options
          and not ('--camera' in options and '--simulator' in options)
          and not ('--port' in options and '--fixed-port' in options),
          'usage: stack.py serve FORM --handler BIN --log FILE|- [--camera SHM SOCKET | --simulator BIN SHM SOCKET] '
          '[--port N | --fixed-port N] [more options: see the head of stack.py]')
    settings = {}
    for word in options.get('--set', []):
        check('=' in word, f'--set {word}: NAME=VALUE')
        settings[word.split('=', 1)[0]] = word.split('=', 1)[1]
    _stop_on_signals()
    stack = None
    try:
        port = options.get('--port', options.get('--fixed-port'))
        port = _port_number(port[0]) if port else None
        if '--fixed-port' in options:
            check_port_free(port)
        if '--own' in options:
            for made in ensure_account(*options['--own']):
                print(f'serve: created {made}', flush=True)
        log = sys.stdout if options['--log'][0] == '-' else None
        stack = Stack(form, DEPLOY, options['--handler'][0], web_dir=options.get('--web', [None])[0],
                      log_path=None if log else options['--log'][0], log=log,
                      run_dir=options.get('--run-dir', [None])[0], own=options.get('--own'), settings=settings,
                      onvif_state_dir=options.get('--onvif-state-dir', [None])[0])
        stack.check_users()
        for note in stack.notes:
            print(f'serve: {note}', flush=True)
        if '--camera' in options:
            stack.open_camera(*options['--camera'])
        if '--simulator' in options:
            old = raise_queue_limit()
            if old is not None:
                print(f'serve: raised {MSG_MAX} from {old} to {queue_depth()} so that the zoom queue '
                      f'({queue_depth()} messages) can be opened; this holds for the whole IPC namespace until '
                      f'reboot (put it back with: echo {old} > {MSG_MAX})', flush=True)
            binary, record, socket_path = options['--simulator']
            stack.start_simulator(binary, options.get('--simulator-args', [''])[0].split(), record, socket_path)
        stack.start(port, exact='--fixed-port' in options)
        ready = options.get('--ready', ['port={port} pid={pid}'])[0]
        for field, value in (('{url}', stack.url), ('{port}', stack.port), ('{pid}', stack.server.pid)):
            ready = ready.replace(field, str(value))
        print(ready, flush=True)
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
        elif command == 'time-scale' and not args:
            print(f'{time_scale():.2f}')
        elif command == 'limit' and args:
            print(*(math.ceil(limit(float(arg))) for arg in args))
        elif command == 'wait-for' and len(args) >= 4 and args[2] == '--':
            wait_until(args[0], float(args[1]), lambda: subprocess.run(args[3:], check=False).returncode == 0,
                       interval=0.1)
        elif command == 'free-port' and not args:
            print(free_port())
        elif command == 'port-answers' and len(args) == 1 and args[0].isdigit():
            return 0 if port_answers('127.0.0.1', int(args[0])) else 1
        elif command == 'account' and len(args) == 2 and args[0] in ('add', 'remove'):
            (add_account if args[0] == 'add' else remove_account)(args[1])
        elif command == 'ipc-processes' and len(args) == 1:
            for pid, name, user in processes_in(args[0]):
                print(pid, name, user)
        elif command == 'ipc-kill' and len(args) == 1:
            kill_namespace(args[0])
        elif command == 'on-free-port' and len(args) >= 6:
            return cli_on_free_port(args)
        elif command == 'serve' and args:
            return cli_serve(args)
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except Failure as failure:
        print(f'{"serve" if command == "serve" else "stack"}: {failure}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""scripts/ptz-user, one row per behaviour.

    ptz_user_test.py PTZ_USER_SCRIPT

Each row starts from a users file of its own (or none), runs the script with
its arguments, standard input and environment, and checks the exit status,
what it said, and the file afterwards: its lines (each new hash checked
against its password through crypt(3)), its mode and owner, that it was
replaced by a rename, and that no temporary file is left. A failed command
must leave the file as it was, byte for byte. Runs as root.
"""
import ctypes
import fcntl
import grp
import os
import pty
import pwd
import re
import select
import shutil
import stat
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Optional

from script_rows import BASE_TIMEOUT_S, TIMEOUT_S, Deadline, check, private_copy, stand_in
import script_rows

DEFAULT_GROUP = 'www-data'
# Outside users and groups the rows need; none is created.
OUTSIDER = 'nobody'
OTHER_GROUP = 'nogroup'
PASSWORD = 'a long pass phrase'


def script_default(setting, variable):
    """ptz-user's default for a setting, from the script itself."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../scripts/ptz-user')
    with open(script) as f:
        return int(re.search(variable + r'=\$\{' + setting + r':-(\d+)\}', f.read()).group(1))


DEFAULT_COST = script_default('PTZ_HASH_COST', 'hash_cost')
DEFAULT_ROUNDS = script_default('PTZ_HASH_ROUNDS', 'hash_rounds')  # of sha512-crypt

# --- crypt(3), as the web servers check a login -------------------------------------

_libcrypt = ctypes.CDLL('libcrypt.so.1')
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libcrypt.crypt_gensalt.restype = ctypes.c_char_p
_libcrypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]


def logs_in(password, hashed):
    return _libcrypt.crypt(password.encode(), hashed.encode()) == hashed.encode()


def yescrypt_params(cost):
    """'$y$j9T$' for cost 5: what a hash of that cost starts with."""
    setting = _libcrypt.crypt_gensalt(b'$y$', cost, None, 0).decode()
    return setting[:setting.index('$', 3) + 1]


def hash_start(env):
    """What a new hash starts with, by the row's settings."""
    if env.get('PTZ_HASH_METHOD') == 'sha512crypt':
        rounds = int(env.get('PTZ_HASH_ROUNDS', DEFAULT_ROUNDS))
        # crypt(3) leaves its own default of 5000 rounds unsaid.
        return '$6$' if rounds == 5000 else f'$6$rounds={rounds}$'
    return yescrypt_params(int(env.get('PTZ_HASH_COST', DEFAULT_COST)))


def salt_of(hashed):
    return hashed.rsplit('$', 1)[0]


def hash_line(name, password):
    setting = _libcrypt.crypt_gensalt(b'$y$', DEFAULT_COST, None, 0)
    return f'{name}:{_libcrypt.crypt(password.encode(), setting).decode()}'


# --- the rows --------------------------------------------------------------------------

UNCHANGED = 'unchanged'


@dataclass
class Row:
    what: str
    args: list
    stdin: Optional[str] = None  # None: nothing (/dev/null)
    # The file before: None for no file; each item a literal line or
    # (name, password), made into a line with its own hash.
    before: Optional[list] = None
    # The file after: UNCHANGED, or each item a literal line, ('=', name) for
    # that name's line from before, unchanged, or (name, password) for a new
    # line whose hash takes that password.
    after: object = UNCHANGED
    status: int = 0
    says: tuple = ()
    stdout: Optional[str] = None
    env: dict = field(default_factory=dict)
    as_user: Optional[str] = None
    tty: Optional[list] = None  # lines typed at the prompts, in place of stdin
    tty_output: bool = False  # stdout and stderr a terminal, stdin as given
    users_path: str = 'etc/users'


def added(name):
    return (f'added user {name} to', 'log in from the next request')


def replaced(name):
    return (f'replaced the password of user {name} in', 'new one, and refuses the old, from the next request')


def removed(name):
    return (f'removed user {name} from', 'refuses', 'from the next request')


BUSYBOX = ('restart it',)  # a sha512-crypt user in the file: BusyBox httpd reads it at start
BAD_NAME = ('a user name is 1 to 64',)
USAGE = ('usage: ptz-user',)

ROWS = [
    # adding, replacing, removing
    Row('add to a missing file', ['add', 'operator'], PASSWORD + '\n', None, [('operator', PASSWORD)],
        says=added('operator')),
    Row('add beside another user', ['add', 'bob'], PASSWORD + '\n', [('alice', 'alice password')],
        [('=', 'alice'), ('bob', PASSWORD)], says=added('bob')),
    Row('add replaces a password', ['add', 'alice'], 'a new pass phrase\n',
        [('alice', 'old pass phrase'), ('bob', 'bob password')], [('=', 'bob'), ('alice', 'a new pass phrase')],
        says=replaced('alice')),
    Row('remove one of two', ['remove', 'alice'], None, [('alice', PASSWORD), ('bob', PASSWORD)], [('=', 'bob')],
        says=removed('alice')),
    Row('remove the last user, comments kept', ['remove', 'alice'], None, ['# the camera\'s users', '',
                                                                           ('alice', PASSWORD)],
        ['# the camera\'s users', ''], says=removed('alice') + ('holds no user now', 'refuses to start')),
    Row('remove a user that is not there', ['remove', 'carol'], None, [('alice', PASSWORD)], status=1,
        says=('no user carol', 'nothing changed')),
    Row('missing folders are made', ['add', 'operator'], PASSWORD + '\n', None, [('operator', PASSWORD)],
        says=added('operator'), users_path='etc/ptz-handler/new/users'),
    # names are matched exactly, never as patterns
    Row("remove op.rator leaves operator", ['remove', 'op.rator'], None, [('operator', PASSWORD)], status=1,
        says=('no user op.rator',)),
    Row('remove op.rator beside operator', ['remove', 'op.rator'], None,
        [('operator', PASSWORD), ('op.rator', PASSWORD)], [('=', 'operator')], says=removed('op.rator')),
    Row('add j.doe keeps jxdoe', ['add', 'j.doe'], PASSWORD + '\n', [('jxdoe', 'jxdoe password')],
        [('=', 'jxdoe'), ('j.doe', PASSWORD)], says=added('j.doe')),
    Row('remove jdoe keeps jdoe2 and xjdoe', ['remove', 'jdoe'], None,
        [('jdoe2', PASSWORD), ('jdoe', PASSWORD), ('xjdoe', PASSWORD)], [('=', 'jdoe2'), ('=', 'xjdoe')],
        says=removed('jdoe')),
    Row('remove jdoe when only jdoe2 is there', ['remove', 'jdoe'], None, [('jdoe2', PASSWORD)], status=1,
        says=('no user jdoe',)),
    Row('names differ by case', ['add', 'Operator'], PASSWORD + '\n', [('operator', PASSWORD)],
        [('=', 'operator'), ('Operator', PASSWORD)], says=added('Operator')),
    Row('a name of 64 characters', ['add', 'n' * 64], PASSWORD + '\n', None, [('n' * 64, PASSWORD)],
        says=added('n' * 64)),
    # names that could split a line or a field
    *[Row(f'name {name!r} refused', ['add', name], PASSWORD + '\n', [('alice', PASSWORD)], status=1, says=BAD_NAME)
      for name in ['a:b', 'alice:x', 'alice\nbob', 'a b', '-a', '.a', '', 'n' * 65, 'a/b', 'caf\u00e9', 'a$(id)',
                   '#a', 'a*']],
    Row("remove with a name that is a pattern", ['remove', '.*'], None, [('alice', PASSWORD)], status=1,
        says=BAD_NAME),
    # the password: exactly as it stands
    Row('8 characters are enough', ['add', 'eight'], 'exactly8\n', None, [('eight', 'exactly8')],
        says=added('eight')),
    Row('7 characters are not', ['add', 'seven'], 'seven77\n', [('alice', PASSWORD)], status=1,
        says=('at least 8 characters',)),
    Row('backslashes, quotes and spaces kept', ['add', 'quoted'], '  back\\slash \\\\ "q" $x `y`\\n  \n', None,
        [('quoted', '  back\\slash \\\\ "q" $x `y`\\n  ')], says=added('quoted')),
    Row('the last line needs no newline', ['add', 'noeol'], 'no newline at end', None,
        [('noeol', 'no newline at end')], says=added('noeol')),
    Row('only the first line is the password', ['add', 'first'], 'first line pw\nsecond line\n', None,
        [('first', 'first line pw')], says=added('first')),
    Row('no password at all', ['add', 'alice'], None, [('alice', PASSWORD)], status=1, says=('no password',)),
    Row('an empty password', ['add', 'alice'], '\n', [('alice', PASSWORD)], status=1,
        says=('at least 8 characters',)),
    Row('a control character', ['add', 'alice'], 'tab\there and more\n', [('alice', PASSWORD)], status=1,
        says=('no control characters',)),
    Row('an escape sequence', ['add', 'alice'], 'esc\x1b[31m and more\n', [('alice', PASSWORD)], status=1,
        says=('no control characters',)),
    Row('asked twice at a terminal, typed exactly', ['add', 'typed'], tty=['  typed \\back\\\\slash  '] * 2,
        after=[('typed', '  typed \\back\\\\slash  ')], says=added('typed')),
    # A terminal is asked at when it is the input, whatever the output is:
    # "echo PASSWORD | ptz-user add NAME" typed at a shell.
    Row('piped in at a terminal, taken as it stands', ['add', 'piped'], PASSWORD + '\n', None,
        [('piped', PASSWORD)], says=added('piped'), tty_output=True),
    Row('asked twice at a terminal, typed differently', ['add', 'alice'], tty=['first pass phrase',
                                                                              'other pass phrase'],
        before=[('alice', PASSWORD)], status=1, says=('differ',)),
    # listing
    Row('list', ['list'], None, [('alice', PASSWORD), '# a comment', '', ('bob', PASSWORD)], stdout='alice\nbob\n'),
    Row('list without a file', ['list'], None, None, stdout=''),
    # arguments and settings
    *[Row(f'usage: {args}', args, PASSWORD + '\n', [('alice', PASSWORD)], status=2, says=USAGE)
      for args in [[], ['add'], ['remove'], ['add', 'a', 'b'], ['remove', 'alice', 'bob'], ['list', 'alice'],
                   ['delete', 'alice'], ['--help']]],
    Row('PTZ_HASH_COST 3', ['add', 'cheap'], PASSWORD + '\n', None, [('cheap', PASSWORD)], env={'PTZ_HASH_COST': '3'},
        says=added('cheap')),
    *[Row(f'PTZ_HASH_COST {cost!r} refused', ['add', 'alice'], PASSWORD + '\n', [('alice', PASSWORD)], status=1,
          env={'PTZ_HASH_COST': cost}, says=('PTZ_HASH_COST is 1 to 11',))
      for cost in ['0', '12', '5x', '-1', '05']],
    # sha512-crypt, for BusyBox httpd, which cannot check yescrypt
    Row('PTZ_HASH_METHOD sha512crypt', ['add', 'busy'], PASSWORD + '\n', [('alice', PASSWORD)],
        [('=', 'alice'), ('busy', PASSWORD)], env={'PTZ_HASH_METHOD': 'sha512crypt'},
        says=added('busy') + BUSYBOX),
    *[Row(f'PTZ_HASH_ROUNDS {rounds}', ['add', 'busy'], PASSWORD + '\n', None, [('busy', PASSWORD)],
          env={'PTZ_HASH_METHOD': 'sha512crypt', 'PTZ_HASH_ROUNDS': rounds}, says=added('busy') + BUSYBOX)
      for rounds in ['5000', '20000']],
    Row('removing from a file with sha512-crypt users', ['remove', 'alice'], None,
        [('alice', PASSWORD), '''busy:$6$rounds=5000$salt$hash'''], ['''busy:$6$rounds=5000$salt$hash'''],
        says=removed('alice') + BUSYBOX),
    Row('PTZ_HASH_METHOD md5crypt refused', ['add', 'alice'], PASSWORD + '\n', [('alice', PASSWORD)], status=1,
        env={'PTZ_HASH_METHOD': 'md5crypt'}, says=('PTZ_HASH_METHOD is yescrypt or sha512crypt',)),
    *[Row(f'PTZ_HASH_ROUNDS {rounds!r} refused', ['add', 'alice'], PASSWORD + '\n', [('alice', PASSWORD)], status=1,
          env={'PTZ_HASH_METHOD': 'sha512crypt', 'PTZ_HASH_ROUNDS': rounds}, says=('PTZ_HASH_ROUNDS is 5000 to',))
      for rounds in ['4999', '10000000', '1e5', '05000']],
    Row('mkpasswd gives no sha512crypt hash', ['add', 'alice'], PASSWORD + '\n', [('bob', PASSWORD)], status=1,
        env={'FAKE_MKPASSWD': 'des', 'PTZ_HASH_METHOD': 'sha512crypt'}, says=('no sha512crypt hash',)),
    Row('the web server\'s group from PTZ_WEB_GROUP', ['add', 'alice'], PASSWORD + '\n', None,
        [('alice', PASSWORD)], env={'PTZ_WEB_GROUP': OTHER_GROUP}, says=added('alice')),
    Row('no such group', ['add', 'alice'], PASSWORD + '\n', [('bob', PASSWORD)], status=1,
        env={'PTZ_WEB_GROUP': 'no-such-group-ptz'}, says=('no group no-such-group-ptz',)),
    Row('not root', ['add', 'alice'], PASSWORD + '\n', [('bob', PASSWORD)], status=1, as_user=OUTSIDER,
        says=('run as root',)),
    Row('mkpasswd gives no yescrypt hash', ['add', 'alice'], PASSWORD + '\n', [('bob', PASSWORD)], status=1,
        env={'FAKE_MKPASSWD': 'des'}, says=('no yescrypt hash',)),
    Row('mkpasswd fails', ['add', 'alice'], PASSWORD + '\n', [('bob', PASSWORD)], status=1,
        env={'FAKE_MKPASSWD': 'fail'}, says=('mkpasswd failed',)),
    Row('mkpasswd missing', ['add', 'alice'], PASSWORD + '\n', [('bob', PASSWORD)], status=1,
        env={'FAKE_MKPASSWD': 'missing'}, says=('mkpasswd is missing',)),
    Row('the password is never on a command line', ['add', 'alice'], PASSWORD + '\n', None, [('alice', PASSWORD)],
        env={'FAKE_MKPASSWD': 'record'}, says=added('alice')),
]

# A stand-in for mkpasswd, first on PATH when a row sets FAKE_MKPASSWD: it
# records its arguments, then misbehaves as asked or runs the real one.
FAKE_MKPASSWD = '''#!/bin/sh
printf '%s\\n' "$@" >>"$FAKE_MKPASSWD_LOG"
case $FAKE_MKPASSWD in
  des) cat >/dev/null; echo 'abJnggxhB/yWI' ;;
  fail) exit 1 ;;
  *) exec "$REAL_MKPASSWD" "$@" ;;
esac
'''


# --- running a row ---------------------------------------------------------------------

def file_state(path):
    """Bytes, inode, mode and owner, or None when there is no file."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    with open(path, 'rb') as f:
        return f.read(), st.st_ino, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


def run_at_terminal(argv, env, lines):
    """Runs argv with a terminal as standard input and types each line at
    each prompt; returns (status, stdout, stderr)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, env=env, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(slave)
    err = b''
    deadline = Deadline('the prompts', BASE_TIMEOUT_S)
    try:
        for prompt, line in zip((b'password for', b'again:'), lines):
            while prompt not in err:
                check(not deadline.passed(), f'no prompt {prompt!r}: {deadline.missed()}; said {err!r}')
                ready, _, _ = select.select([proc.stderr], [], [], 1)
                if ready:
                    chunk = os.read(proc.stderr.fileno(), 4096)
                    check(chunk, f'ended before the prompt {prompt!r}; said {err!r}')
                    err += chunk
            os.write(master, line.encode() + b'\n')
        out, rest = proc.communicate(timeout=TIMEOUT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    return proc.returncode, out.decode(), (err + rest).decode()


def run_with_terminal_output(argv, env, text):
    """Runs argv with `text` on a pipe as its standard input and a terminal
    as its standard output and error; returns (status, '', what it wrote)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=slave, stderr=slave)
    os.close(slave)
    said = b''
    deadline = Deadline('ptz-user on a terminal', BASE_TIMEOUT_S)
    try:
        proc.stdin.write(text.encode())
        proc.stdin.close()
        while True:
            check(not deadline.passed(), f'{deadline.missed()}; said {said!r}')
            if select.select([master], [], [], 1)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # every writer has gone
                    break
                if not chunk:
                    break
                said += chunk
        proc.wait(timeout=TIMEOUT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    return proc.returncode, '', said.decode(errors='replace')


class Fixture:
    """Everything the rows share: a private copy of the script that any
    user can run, the stand-in mkpasswd, and a fresh folder for each row."""

    def __init__(self, script, tmp):
        self.tmp = tmp
        self.script = private_copy(script, tmp, 'ptz-user')
        self.real_mkpasswd = shutil.which('mkpasswd')
        self.fake_bin = os.path.join(tmp, 'fake-bin')
        stand_in(self.fake_bin, 'mkpasswd', FAKE_MKPASSWD)
        # PATH without mkpasswd: a folder of links to what the script needs besides.
        self.bare_bin = os.path.join(tmp, 'bare-bin')
        os.mkdir(self.bare_bin)
        for tool in ('bash', 'env', 'id', 'getent', 'mkdir', 'dirname', 'flock', 'awk', 'mktemp', 'cat', 'chown',
                     'chmod', 'mv', 'rm'):
            os.symlink(shutil.which(tool), os.path.join(self.bare_bin, tool))
        self.rows_dir = os.path.join(tmp, 'rows')
        os.mkdir(self.rows_dir)

    def env_for(self, row, users_file, mkpasswd_log):
        env = {'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin'), 'LANG': 'C.UTF-8',
               'PTZ_USERS_FILE': users_file}
        fake = row.env.get('FAKE_MKPASSWD')
        if fake == 'missing':
            env['PATH'] = self.bare_bin
        elif fake:
            env.update(PATH=f'{self.fake_bin}:{env["PATH"]}', FAKE_MKPASSWD_LOG=mkpasswd_log,
                       REAL_MKPASSWD=self.real_mkpasswd)
        env.update(row.env)
        return env

    def run(self, index, row):
        row_dir = os.path.join(self.rows_dir, str(index))
        os.mkdir(row_dir)
        os.chmod(row_dir, 0o755)
        users_file = os.path.join(row_dir, row.users_path)
        os.makedirs(os.path.dirname(users_file), exist_ok=True)
        before_lines = {}
        if row.before is not None:
            lines = []
            for item in row.before:
                line = hash_line(*item) if isinstance(item, tuple) else item
                if isinstance(item, tuple):
                    before_lines[item[0]] = line
                lines.append(line)
            with open(users_file, 'w') as f:
                f.write(''.join(line + '\n' for line in lines))
            os.chown(users_file, 0, 0)
            os.chmod(users_file, 0o640)
        before = file_state(users_file)
        mkpasswd_log = os.path.join(row_dir, 'mkpasswd-args')
        env = self.env_for(row, users_file, mkpasswd_log)
        argv = [self.script, *row.args]
        if row.as_user:
            argv = ['setpriv', f'--reuid={row.as_user}', f'--regid={OTHER_GROUP}', '--clear-groups', '--', *argv]
        if row.tty:
            status, out, err = run_at_terminal(argv, env, row.tty)
        elif row.tty_output:
            status, out, err = run_with_terminal_output(argv, env, row.stdin)
        else:
            stdin = {'input': row.stdin.encode()} if row.stdin is not None else {'stdin': subprocess.DEVNULL}
            proc = subprocess.run(argv, env=env, capture_output=True, timeout=TIMEOUT_S, check=False, **stdin)
            status, out, err = (proc.returncode, proc.stdout.decode(errors='replace'),
                                proc.stderr.decode(errors='replace'))
        said = f'status {status}, stdout {out!r}, stderr {err!r}'
        check(status == row.status, f'exit status {status}, expected {row.status}; {said}')
        for part in row.says:
            check(part in err, f'does not say {part!r}; {said}')
        if row.stdout is not None:
            check(out == row.stdout, f'printed {out!r}, expected {row.stdout!r}')
        if row.status == 0 and row.args[:1] != ['list']:
            check(users_file in err, f'does not name the file it changed; {said}')
        after = file_state(users_file)
        if row.after == UNCHANGED:
            check(after == before, f'the file changed: {before} -> {after}')
        else:
            self.check_written(row, users_file, before, after, before_lines)
        leftovers = sorted(set(os.listdir(os.path.dirname(users_file))) - {'users', 'users.lock'})
        check(not leftovers, f'left behind: {leftovers}')
        if os.path.exists(mkpasswd_log):
            with open(mkpasswd_log) as f:
                args = f.read()
            for item in row.after if row.after != UNCHANGED else []:
                if isinstance(item, tuple) and item[0] != '=':
                    check(item[1] not in args, f'the password was on mkpasswd\'s command line: {args!r}')

    def check_written(self, row, users_file, before, after, before_lines):
        check(after is not None, 'no users file')
        content, inode, mode, uid, gid = after
        group = row.env.get('PTZ_WEB_GROUP', DEFAULT_GROUP)
        check(mode == 0o640, f'mode {mode:o}, expected 640: root writes, the web server reads, nobody else')
        check(uid == 0, f'owner uid {uid}, expected root')
        check(gid == grp_gid(group), f'group gid {gid}, expected {group}')
        if before is not None:
            check(inode != before[1], 'the file was rewritten in place, not replaced by a rename')
        lines = content.decode().split('\n')
        check(lines[-1] == '', f'the file does not end with a newline: {content!r}')
        lines = lines[:-1]
        check(len(lines) == len(row.after), f'lines {lines}, expected {row.after}')
        start = hash_start(row.env)
        for line, want in zip(lines, row.after):
            if isinstance(want, str):
                check(line == want, f'line {line!r}, expected {want!r}')
            elif want[0] == '=':
                check(line == before_lines[want[1]], f'line {line!r}, expected {want[1]}\'s line unchanged')
            else:
                name, password = want
                check(line.startswith(name + ':'), f'line {line!r}, expected user {name}')
                hashed = line[len(name) + 1:]
                check(hashed.startswith(start), f'{name}: hash {hashed}, expected one starting {start}')
                check(logs_in(password, hashed), f'{name}: the hash does not take the password {password!r}')
                check(hashed != before_lines.get(name), f'{name}: the hash is the old one')
        salts = [salt_of(line.split(':', 1)[1]) for line in lines if ':' in line and not line.startswith('#')]
        check(len(set(salts)) == len(salts), f'two hashes share a salt: {salts}')


def grp_gid(name):
    return grp.getgrnam(name).gr_gid


def check_lock(fx):
    """A change waits for one under way: while the lock is held the file
    stays as it was, and the change lands once it is released."""
    row_dir = os.path.join(fx.rows_dir, 'lock')
    os.mkdir(row_dir)
    users_file = os.path.join(row_dir, 'users')
    env = fx.env_for(Row('', []), users_file, '')
    with open(users_file + '.lock', 'a') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        proc = subprocess.Popen([fx.script, 'add', 'alice'], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(PASSWORD.encode() + b'\n')
        proc.stdin.close()
        try:
            # Unlocked, the change takes a fraction of this.
            proc.wait(timeout=2)
            check(False, f'it changed the file while another change held the lock '
                         f'(status {proc.returncode}, {proc.stderr.read()!r})')
        except subprocess.TimeoutExpired:
            pass
        check(not os.path.exists(users_file), 'the file was written while the lock was held')
        fcntl.flock(lock, fcntl.LOCK_UN)
    try:
        status = proc.wait(timeout=TIMEOUT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
    check(status == 0, f'after the lock was released: status {status}, {proc.stderr.read()!r}')
    with open(users_file) as f:
        check(f.read().startswith('alice:$y$'), 'the change did not land after the lock was released')


def check_onvif_users(fx):
    """--onvif: the ONVIF service's own file, apart from the page's users;
    each password as it is (its logins need it), the file the service's
    user's alone, replaced by a rename."""
    row_dir = os.path.join(fx.rows_dir, 'onvif')
    os.mkdir(row_dir)
    onvif_file, page_file = os.path.join(row_dir, 'onvif-users'), os.path.join(row_dir, 'users')
    env = {**fx.env_for(Row('', []), page_file, ''), 'PTZ_ONVIF_USERS_FILE': onvif_file, 'PTZ_ONVIF_USER': DEFAULT_GROUP}

    def run(args, stdin=None, **more):
        out = subprocess.run([fx.script, '--onvif', *args], env={**env, **more}, input=stdin, capture_output=True,
                             text=True, timeout=TIMEOUT_S, check=False)
        return out.returncode, out.stdout, out.stderr

    status, _, err = run(['add', 'operator'], PASSWORD + '\n')
    check(status == 0 and 'added ONVIF user operator' in err, f'add: {status} {err!r}')
    status, _, err = run(['add', 'viewer'], 'with: a colon\n')
    check(status == 0, f'add a second: {status} {err!r}')
    inode = os.stat(onvif_file).st_ino
    status, _, err = run(['add', 'operator'], 'a new pass phrase\n')
    check(status == 0 and 'replaced the password of ONVIF user operator' in err, f'replace: {status} {err!r}')
    st = os.stat(onvif_file)
    user = pwd.getpwnam(DEFAULT_GROUP)
    check(stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == user.pw_uid,
          f'mode {stat.S_IMODE(st.st_mode):o} owner {st.st_uid}: expected 600, {DEFAULT_GROUP}\'s alone')
    check(st.st_ino != inode, 'the file was rewritten in place, not replaced by a rename')
    with open(onvif_file) as f:
        check(f.read() == 'viewer:with: a colon\noperator:a new pass phrase\n', 'the file holds other than the passwords')
    check(run(['list'])[1] == 'viewer\noperator\n', 'list')
    for args, stdin, more, says in (
            (['add', 'x'], 'short\n', {}, 'at least 8 characters'),
            (['add', 'x'], 'a long\x1bpass phrase\n', {}, 'no control characters'),
            (['add', 'a:b'], PASSWORD + '\n', {}, 'a user name is 1 to 64'),
            (['add', 'x'], PASSWORD + '\n', {'PTZ_ONVIF_USER': 'no-such-user-here'}, 'no user no-such-user-here'),
            (['remove', 'nobody'], None, {}, 'no user nobody')):
        with open(onvif_file, 'rb') as f:
            before = f.read()
        status, _, err = run(args, stdin, **more)
        check(status != 0 and says in err, f'{args}: {status} {err!r}')
        with open(onvif_file, 'rb') as f:
            check(f.read() == before, f'{args}: a refused change changed the file')
    status, _, err = run(['remove', 'viewer'])
    check(status == 0 and 'removed ONVIF user viewer' in err, f'remove: {status} {err!r}')
    check(not os.path.exists(page_file), 'the page\'s users file was touched')
def check_links(fx):
    """Links in the users file's place and its lock's, to files of someone
    else's: the users file is replaced by one of the script's own, and
    nothing is written through either link."""
    row_dir = os.path.join(fx.rows_dir, 'links')
    os.mkdir(row_dir)
    users_file = os.path.join(row_dir, 'users')
    victims = {path: os.path.join(row_dir, 'victim-' + os.path.basename(path))
               for path in (users_file, users_file + '.lock')}
    for path, victim in victims.items():
        with open(victim, 'w') as f:
            f.write('not ptz-user\'s\n')
        os.chmod(victim, 0o644)
        os.symlink(victim, path)
    proc = subprocess.run([fx.script, 'add', 'alice'], env=fx.env_for(Row('', []), users_file, ''),
                          input=(PASSWORD + '\n').encode(), capture_output=True, timeout=TIMEOUT_S, check=False)
    check(proc.returncode == 0, f'status {proc.returncode}, {proc.stderr!r}')
    for path, victim in victims.items():
        with open(victim) as f:
            check(f.read() == 'not ptz-user\'s\n', f'written through the link in place of {path}')
        st = os.stat(victim)
        check((st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o644), f'{victim} changed hands: {st}')
    check(not os.path.islink(users_file), 'the users file is still a link')
    with open(users_file) as f:
        check('\nalice:$y$' in f.read(), 'alice is not in the users file')


def rows_of(script, tmp):
    fx = Fixture(script, tmp)
    checks = [(row.what, lambda i=i, row=row: fx.run(i, row)) for i, row in enumerate(ROWS)]
    return checks + [('a change waits for the lock', lambda: check_lock(fx)),
                     ('the ONVIF users (--onvif)', lambda: check_onvif_users(fx)),
                     ('links in its places are replaced, never written through', lambda: check_links(fx))]


if __name__ == '__main__':
    sys.exit(script_rows.main(__doc__, 'the users file belongs to root', rows_of))

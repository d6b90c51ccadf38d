#!/usr/bin/env python3
"""deploy/spawn-ptz-handler, one row per state of the socket's folder.

    spawn_ptz_handler_test.py SPAWN_PTZ_HANDLER_SCRIPT

Each row makes the folder PTZ_SOCKET is in as the row says (missing, made
by a service manager first, someone else's, a system folder, a link), runs
the script with a stand-in spawn-fcgi first on PATH that records its
arguments, and checks the exit status, what it said, and the folder's
owner and mode afterwards: root's and the web server's group's alone
whoever made it, and a folder it refuses left as it was. Runs as root.
"""
import grp
import os
import pwd
import stat
import subprocess
import sys
from dataclasses import dataclass
from typing import Callable, Optional

from script_rows import TIMEOUT_S, check, private_copy, stand_in
import script_rows

WEB_GROUP = 'www-data'
OUTSIDER = 'nobody'

# Stands in for spawn-fcgi: records its arguments, then ends.
FAKE_SPAWN_FCGI = '''#!/bin/sh
printf '%s\\n' "$@" >"$(dirname "$0")/spawn-fcgi.args"
'''


def made_by_service_manager(folder):
    os.mkdir(folder, 0o750)  # root's, as systemd's RuntimeDirectory= makes it


def made_open(folder):
    os.mkdir(folder)
    os.chmod(folder, 0o755)


def others(folder):
    made_open(folder)
    os.chown(folder, pwd.getpwnam(OUTSIDER).pw_uid, -1)


def shared(folder):
    made_open(folder)
    os.mkdir(os.path.join(folder, 'someone-elses'))


def linked(folder):
    target = folder + '.target'
    made_open(target)
    os.symlink(target, folder)


def with_stale_socket(folder):
    made_open(folder)
    open(os.path.join(folder, 'ptz-handler.sock'), 'w').close()


@dataclass
class Row:
    what: str
    make: Optional[Callable]  # makes the socket's folder; None: left to the script
    status: int = 0
    says: str = ''


ROWS = [
    Row('no folder: the script makes it', None),
    Row('made first by the service manager, root\'s 0750', made_by_service_manager),
    Row('made first, open to everyone', made_open),
    Row('an earlier start\'s, with its socket', with_stale_socket),
    Row('another account\'s folder', others, status=1, says='is not root\'s'),
    Row('a folder holding folders (a system folder)', shared, status=1, says='holds folders'),
    Row('a link', linked, status=1, says='is not a folder'),
]


def owner_and_mode(path):
    st = os.lstat(path)
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)


def run_row(script, fake_bin, tmp, index, row):
    folder = os.path.join(tmp, f'row{index}', 'run')
    os.mkdir(os.path.dirname(folder))
    if row.make:
        row.make(folder)
    before = owner_and_mode(folder) if os.path.lexists(folder) else None
    args_file = os.path.join(fake_bin, 'spawn-fcgi.args')
    if os.path.exists(args_file):
        os.unlink(args_file)
    env = {'PATH': f'{fake_bin}:{os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}',
           'PTZ_SOCKET': os.path.join(folder, 'ptz-handler.sock'), 'WEB_GROUP': WEB_GROUP}
    out = subprocess.run([script], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=TIMEOUT_S, check=False)
    said = f'status {out.returncode}, stderr {out.stderr!r}'
    check(out.returncode == row.status and row.says in out.stderr, f'expected status {row.status}; {said}')
    if row.status == 0:
        got = owner_and_mode(folder)
        check(got == ('root', WEB_GROUP, 0o750),
              f'the folder is {got[0]}:{got[1]} {got[2]:04o}, expected root:{WEB_GROUP} 0750')
        with open(args_file) as f:
            check(env['PTZ_SOCKET'] in f.read().split('\n'), 'spawn-fcgi was not given the socket')
    else:
        check(not os.path.exists(args_file), f'spawn-fcgi was started; {said}')
        check(owner_and_mode(folder) == before, f'the folder was changed to {owner_and_mode(folder)}')


def rows_of(script, tmp):
    copy = private_copy(script, tmp, 'spawn-ptz-handler')
    fake_bin = os.path.join(tmp, 'bin')
    stand_in(fake_bin, 'spawn-fcgi', FAKE_SPAWN_FCGI)
    return [(row.what, lambda i=i, row=row: run_row(copy, fake_bin, tmp, i, row)) for i, row in enumerate(ROWS)]


if __name__ == '__main__':
    sys.exit(script_rows.main(__doc__, 'the socket\'s folder is root\'s', rows_of))

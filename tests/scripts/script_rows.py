"""What the table-driven tests of the shipped scripts share: a failed check,
and running every row, each reported, whatever the others did."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'stack'))
from stack import Deadline, Failure, limit, time_scale  # noqa: E402

SKIP = 77
# One command of a row on an idle machine, and on this one (a stall, never a figure).
BASE_TIMEOUT_S = 60
TIMEOUT_S = limit(BASE_TIMEOUT_S)


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def private_copy(script, folder, name):
    """A copy of `script` in `folder` that any user can run; its path."""
    path = os.path.join(folder, name)
    shutil.copyfile(script, path)
    os.chmod(path, 0o755)
    return path


def stand_in(folder, name, text):
    """A program `name` in `folder` (made when missing) that runs `text`,
    standing in for the real one on PATH."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def main(doc, why_root, rows_of):
    """`rows_of(script, tmp)` gives (what, check) pairs for the script named
    on the command line, with a private folder that is removed afterwards."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print(f'SKIP: needs root ({why_root})')
        return SKIP
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix='script-rows.') as tmp:
        os.chmod(tmp, 0o755)  # the rows run some commands as another user
        for what, run in rows_of(sys.argv[1], tmp):
            try:
                run()
                passed += 1
                print(f'ok: {what}', flush=True)
            except (Failed, Failure) as err:
                failed += 1
                print(f'FAIL: {what}: {err}', flush=True)
            except subprocess.TimeoutExpired as err:
                failed += 1
                print(f'FAIL: {what}: {err} ({BASE_TIMEOUT_S} s here times this machine\'s time scale '
                      f'{time_scale():.2f})', flush=True)
    print(f'{passed} passed, {failed} failed')
    return 1 if failed else 0

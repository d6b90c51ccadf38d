#!/usr/bin/python3
"""The time limits every test's waits take from stack/stack.py, as the shell
tests use them: the time scale a run is given, refused when it is no number
of at least 1; a base limit scaled and rounded up; wait-for returning once
its command succeeds, and failing, with its step and limit named, once the
limit has passed.

    stack_time_test.py STACK_PY
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import script_rows  # noqa: E402
from script_rows import check  # noqa: E402
from stack import TIME_SCALE_MAX  # noqa: E402 (script_rows put stack/ on the path)


def run(stack, args, scale):
    env = {k: v for k, v in os.environ.items() if k != 'PTZ_TIME_SCALE'}
    if scale is not None:
        env['PTZ_TIME_SCALE'] = scale
    started = time.monotonic()
    out = subprocess.run([stack, *args], env=env, capture_output=True, text=True, timeout=60, check=False)
    return out.returncode, out.stdout.strip(), out.stderr.strip(), time.monotonic() - started


# What, the command's words, PTZ_TIME_SCALE (None: unset), then the exit
# status, the output and words of its complaint it must give.
ROWS = [
    ('a given scale is taken', ['time-scale'], '2.5', 0, '2.50', []),
    ('a limit is scaled and rounded up', ['limit', '10.1'], '2', 0, '21', []),
    ('no scale is below 1', ['time-scale'], '0.5', 1, '', ['PTZ_TIME_SCALE', "'0.5'"]),
    ('a scale that is no number is refused', ['limit', '10'], 'fast', 1, '', ['PTZ_TIME_SCALE', "'fast'"]),
    ('a measured scale is between 1 and the cap', ['time-scale'], None, 0, None, []),
    ('wait-for returns once its command succeeds', ['wait-for', 'a true command', '5', '--', 'true'], '1', 0, '', []),
    ('wait-for names its step and limit when it runs out',
     ['wait-for', 'a command that never succeeds', '0.5', '--', 'false'], '2', 1, '',
     ['a command that never succeeds: not done within 1.0 s', '0.5 s here', 'time scale 2.00']),
]


def rows_of(stack, tmp):
    def row(what, args, scale, status, output, says):
        def check_row():
            code, out, err, took = run(stack, args, scale)
            said = f'status {code}, output {out!r}, said {err!r}'
            check(code == status, f'exit status {code}, expected {status}; {said}')
            if output is not None:
                check(out == output, f'printed {out!r}, expected {output!r}')
            else:
                check(1 <= float(out) <= TIME_SCALE_MAX, f'a measured scale of {out}, the cap {TIME_SCALE_MAX}')
            for part in says:
                check(part in err, f'does not say {part!r}; {said}')
            if code == 1 and args[0] == 'wait-for':
                check(took >= 1.0, f'gave up after {took:.1f} s, before its limit')
        return what, check_row
    return [row(*r) for r in ROWS]


if __name__ == '__main__':
    sys.exit(script_rows.main(__doc__, 'as the tests that use stack.py', rows_of))

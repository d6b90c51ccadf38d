#!/usr/bin/env python3
"""A stop that lands just before the FastCGI kit's accept().

The kit looks at its shutdown flag and then calls accept(); a SIGTERM handled
in between leaves accept() waiting for a request that will never be served.
gdb puts the signal exactly there: it stops the handler on entry to accept()
(the flag already looked at), then resumes it with SIGTERM, whose handler
runs before accept() begins. The handler must still end, with status 0.

    stop_before_accept.py HANDLER
"""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'stack'))
from stack import Deadline, Failure, enter_ipc_namespace  # noqa: E402

SKIP = 77
# Base limits (stack.py scales them): an answer, gdb taking hold, the end
# after SIGTERM. Bounds for a stuck process, not figures.
ANSWER_WITHIN = 10
ATTACHED_WITHIN = 10
ENDED_WITHIN = 10


def record(kind, content, request_id=1):
    padding = (-len(content)) % 8
    return struct.pack('>BBHHBB', 1, kind, request_id, len(content), padding, 0) + content + b'\0' * padding


def name_value(name, value):
    return bytes([len(name), len(value)]) + name + value


def fastcgi_get(query):
    params = name_value(b'REQUEST_METHOD', b'GET') + name_value(b'QUERY_STRING', query)
    return (record(1, struct.pack('>HB5x', 1, 0)) + record(4, params) + record(4, b'') + record(5, b''))


def exchange(path, request):
    answered = Deadline('the handler\'s answer', ANSWER_WITHIN)
    with socket.socket(socket.AF_UNIX) as client:
        client.settimeout(answered.limit_s)
        try:
            client.connect(path)
            client.sendall(request)
            answer = b''
            while chunk := client.recv(4096):
                answer += chunk
        except TimeoutError:
            raise Failure(answered.missed()) from None
    return answer


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    handler = argv[1]
    if os.geteuid() != 0:
        print('SKIP: gdb attaches to the handler as root')
        return SKIP
    # The handler opens the zoom queue: in a namespace of this test's own.
    enter_ipc_namespace()
    with tempfile.TemporaryDirectory(prefix='ptz-stop-before-accept-') as tmp:
        path = os.path.join(tmp, 'handler.sock')
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen(4)
        # Nothing of the camera: the stop is what is tested.
        env = {'CAMERA_INFO_SHM': '/ptz-stop-before-accept-none', 'CAMERA_CONF_SOCKET': os.path.join(tmp, 'none.sock')}
        # A sanitizer build: LeakSanitizer cannot run in a traced process.
        if 'ASAN_OPTIONS' in os.environ:
            env['ASAN_OPTIONS'] = os.environ['ASAN_OPTIONS'] + ':detect_leaks=0'
        if 'UBSAN_OPTIONS' in os.environ:
            env['UBSAN_OPTIONS'] = os.environ['UBSAN_OPTIONS']
        pid = os.fork()
        if pid == 0:
            os.dup2(listener.fileno(), 0)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            os.execve(handler, [handler], env)
        listener.close()
        gdb = None
        try:
            exchange(path, fastcgi_get(b'foo=1'))  # the kit is set up
            gdb = subprocess.Popen(
                ['gdb', '-q', '-nx', '-batch', '-p', str(pid),
                 '-ex', 'handle SIGTERM SIGALRM SIGPIPE nostop noprint pass',
                 '-ex', 'break accept', '-ex', 'continue', '-ex', 'delete', '-ex', 'signal SIGTERM'],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            # Once gdb holds it, the next request brings the handler back to accept().
            attached = Deadline('gdb to attach to the handler', ATTACHED_WITHIN)
            while open(f'/proc/{pid}/status').read().find('TracerPid:\t0\n') >= 0 and gdb.poll() is None:
                if attached.passed():
                    print(f'FAIL: {attached.missed()}', file=sys.stderr)
                    return 1
                time.sleep(0.1)
            if gdb.poll() is not None:
                print('SKIP: gdb cannot attach here:\n' + gdb.stdout.read())
                return SKIP
            exchange(path, fastcgi_get(b'foo=1'))
            ended = Deadline('the handler\'s end after SIGTERM just before accept()', ENDED_WITHIN)
            try:
                out, _ = gdb.communicate(timeout=ended.limit_s)
            except subprocess.TimeoutExpired:
                print(f'FAIL: {ended.missed()}: it still waits in accept()', file=sys.stderr)
                return 1
            if not re.search(r'^Breakpoint 1(\.[0-9]+)?, ', out, re.MULTILINE):
                print('FAIL: the handler never came back to accept():\n' + out, file=sys.stderr)
                return 1
            if 'exited normally' not in out:
                print('FAIL: the handler did not end with status 0:\n' + out, file=sys.stderr)
                return 1
            print('ok: a stop just before accept() ends the handler with status 0')
            return 0
        finally:
            if gdb is not None and gdb.poll() is None:
                gdb.kill()
                gdb.wait()
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(pid, 0)


if __name__ == '__main__':
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print(f'FAIL: {failure}', file=sys.stderr)
        sys.exit(1)

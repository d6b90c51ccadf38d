#!/usr/bin/env python3
"""The real ONVIF programs as processes: ptz-onvif-cgi run as a CGI program
against a stand-in camera (the record in shared memory, the configuration
socket), and ptz-onvif as a FastCGI responder stopped by the web server.

    process_test.py BUILD_DIR

Checks what reaches the camera byte for byte, the login with a users file,
the timer of a continuous move outliving the CGI process that set it, a
stop signal, and that neither program reads past a request whose input
the web server leaves open. Root only (the users file's owner); 77 when not root.
"""
import base64
import fcntl
import hashlib
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'stack'))
from stack import Failure, check, constant, limit, stop_process  # noqa: E402

PTZ = 'http://www.onvif.org/ver20/ptz/wsdl'
PROFILE = '<ProfileToken>ptz_profile</ProfileToken>'
PASSWORD = 'a long pass phrase'
STEP_S = limit(10)  # one CGI run, one datagram: 10 s on an idle machine, scaled


def envelope(inner, header=''):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">' +
            (f'<s:Header>{header}</s:Header>' if header else '') + f'<s:Body>{inner}</s:Body></s:Envelope>')


def ptz(name, inside=''):
    return f'<{name} xmlns="{PTZ}">{PROFILE}{inside}</{name}>'


def token(user, password, nonce, created):
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    return ('<Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">'
            f'<UsernameToken><Username>{user}</Username><Password Type="http://docs.oasis-open.org/wss/2004/01/'
            f'oasis-200401-wss-username-token-profile-1.0#PasswordDigest">{digest}</Password>'
            f'<Nonce>{base64.b64encode(nonce).decode()}</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/'
            f'01/oasis-200401-wss-wssecurity-utility-1.0.xsd">{created}</Created></UsernameToken></Security>')


class Camera:
    """The record (pan, tilt, zoom counts) and the configuration socket."""

    def __init__(self, tmp):
        self.record = f'/ptz-onvif-process.{os.getpid()}'
        self.path = '/dev/shm' + self.record
        self.set(16000, 3100, 15)
        self.socket_path = os.path.join(tmp, 'conf.sock')
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.socket_path)

    def set(self, pan, tilt, zoom):
        with open(self.path, 'wb') as f:
            f.write(struct.pack('<6i', 0, pan, tilt, 0, 0, zoom))

    def take(self, timeout=0.2):
        """The datagrams sent so far (waiting `timeout` for a first one)."""
        got = []
        self.sock.settimeout(timeout)
        try:
            while True:
                key, _, value = self.sock.recv(4096).partition(b'\0')
                got.append(f'{key.decode()}={value.decode()}')
                self.sock.settimeout(0.05)
        except socket.timeout:
            return got

    def close(self):
        self.sock.close()
        os.unlink(self.path)


class Runs:
    def __init__(self, build, tmp, camera):
        self.cgi = os.path.join(build, 'ptz-onvif-cgi')
        self.fastcgi = os.path.join(build, 'ptz-onvif')
        self.env = {'PATH': '/usr/bin:/bin', 'CAMERA_INFO_SHM': camera.record,
                    'CAMERA_CONF_SOCKET': camera.socket_path, 'PTZ_ONVIF_STATE_DIR': os.path.join(tmp, 'state'),
                    'PTZ_ONVIF_RUN_DIR': os.path.join(tmp, 'run')}

    def post(self, body, **more):
        env = {**self.env, 'REQUEST_METHOD': 'POST', 'CONTENT_TYPE': 'application/soap+xml',
               'CONTENT_LENGTH': str(len(body.encode())), 'REQUEST_URI': '/onvif/ptz_service', **more}
        start = time.monotonic()
        out = subprocess.run([self.cgi], input=body.encode(), env=env, capture_output=True, timeout=STEP_S)
        took = time.monotonic() - start
        check(out.returncode == 0, f'ptz-onvif-cgi exited {out.returncode}: {out.stderr!r}')
        text = out.stdout.decode()
        return text[len('Status: '):][:3], text, took


def check_moves(runs, camera):
    status, text, _ = runs.post(envelope(ptz('AbsoluteMove', '<Position><PanTilt x="0.5" y="0"/></Position>')))
    check(status == '200' and camera.take() == ['pt.action.move.absolute=90.000000,45.000000'], f'absolute: {text}')
    status, text, _ = runs.post(envelope(ptz('GetStatus')))
    check(status == '200' and 'x="0.500000"' in text and camera.take() == [], f'status stops nothing: {text}')
    print('ok: a move reaches the camera as the handler sends it; a status sends nothing')


def check_timer(runs, camera):
    """The CGI process ends with its request; its timer halts the head."""
    status, text, took = runs.post(envelope(ptz('ContinuousMove', '<Velocity><PanTilt x="1" y="0"/></Velocity>'
                                                                  '<Timeout>PT1S</Timeout>')))
    sent = camera.take()
    check(status == '200' and sent == ['pt.action.move.absolute=180.000000,45.007259'], f'continuous: {sent} {text}')
    check(took < 1, f'the CGI request waited for its timer: {took:.2f} s')
    camera.set(20000, 3100, 15)  # where the head has got to
    halt = camera.take(timeout=STEP_S)
    check(halt == ['pt.action.move.absolute=112.500000,45.007259', 'lens.zoom_in=0', 'lens.zoom_out=0'],
          f'the timer\'s halt: {halt}')
    # A stop before the time is up leaves the timer nothing to do.
    runs.post(envelope(ptz('ContinuousMove', '<Velocity><PanTilt x="-1" y="0"/></Velocity><Timeout>PT5S</Timeout>')))
    check(len(camera.take()) == 1, 'the second continuous move')
    runs.post(envelope(ptz('Stop')))
    stop = camera.take()
    check(stop == ['pt.action.move.absolute=112.500000,45.007259', 'lens.zoom_in=0', 'lens.zoom_out=0'],
          f'the stop: {stop}')
    late = camera.take(timeout=1.5)
    check(late == [], f'the timer halted again after a stop: {late}')
    print('ok: a continuous move\'s timeout halts the head after its CGI process has gone, and not after a stop')


def check_login(runs, camera, tmp):
    users = os.path.join(tmp, 'onvif-users')
    with open(users, 'w') as f:
        f.write(f'operator:{PASSWORD}\n')
    os.chmod(users, 0o600)
    now = datetime.now(timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')
    move = ptz('AbsoluteMove', '<Position><PanTilt x="0.25" y="0"/></Position>')
    rows = [
        ('no login', envelope(move), '401'),
        ('wrong password', envelope(move, token('operator', 'wrong pass phrase', b'nonce one', now)), '400'),
        ('right', envelope(move, token('operator', PASSWORD, b'nonce two', now)), '200'),
        ('replayed', envelope(move, token('operator', PASSWORD, b'nonce two', now)), '400'),
    ]
    for name, body, want in rows:
        status, text, _ = runs.post(body, PTZ_ONVIF_USERS_FILE=users)
        sent = camera.take()
        check(status == want and (want == '200' or 'ter:NotAuthorized' in text), f'{name}: {text}')
        check(sent == (['pt.action.move.absolute=45.000000,45.000000'] if want == '200' else []), f'{name}: sent {sent}')
    print('ok: the login with a users file: none, a wrong password and a replay refused')


def catches(pid, sig):
    """True once process `pid` has a handler of its own for `sig`."""
    with open(f'/proc/{pid}/status') as f:
        caught = next(line.split()[1] for line in f if line.startswith('SigCgt:'))
    return int(caught, 16) >> (sig - 1) & 1 == 1


def check_open_input(runs, camera):
    """Several web servers leave a CGI program's input open after the
    request: ptz-onvif-cgi reads no more than the body CONTENT_LENGTH
    announces (at most the envelope's bound), answers while the input stays
    open, and leaves what follows unread. A body in a
    transfer coding without a length is read as far as it comes, and not
    waited for when nothing comes."""
    bound = constant('onvif/soap_message.h', 'kMaxEnvelopeBytes')
    more = b'what follows on the input'
    body = envelope(ptz('GetStatus')).encode()
    large = b'x' * (bound + 100)
    soap = 'application/soap+xml'
    rows = [  # name, variables, input, status, bytes left unread
        ('GET', {'REQUEST_METHOD': 'GET'}, more, '405', len(more)),
        ('PUT with a body', {'REQUEST_METHOD': 'PUT', 'CONTENT_LENGTH': str(len(body))}, body + more, '405',
         len(more)),
        ('another type', {'CONTENT_TYPE': 'text/plain', 'CONTENT_LENGTH': str(len(body))}, body + more, '415',
         len(more)),
        ('no length', {}, body + more, '411', len(body + more)),
        ('a length not a number', {'CONTENT_LENGTH': '12x'}, body + more, '400', len(body + more)),
        ('over the bound', {'CONTENT_LENGTH': str(len(large))}, large + more, '413', 100 + len(more)),
        ('chunked, its body', {'HTTP_TRANSFER_ENCODING': 'chunked'}, body, '411', 0),
        ('chunked, nothing sent', {'HTTP_TRANSFER_ENCODING': 'chunked'}, b'', '411', 0),
        ('served', {'CONTENT_LENGTH': str(len(body))}, body + more, '200', len(more)),
    ]
    for name, variables, data, want, unread in rows:
        env = {**runs.env, 'REQUEST_METHOD': 'POST', 'CONTENT_TYPE': soap, 'REQUEST_URI': '/onvif/ptz_service',
               **variables}
        read_end, write_end = os.pipe()
        try:
            os.write(write_end, data)  # within the pipe's buffer: nobody reads it yet
            proc = subprocess.Popen([runs.cgi], stdin=read_end, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, env=env)
            os.close(read_end)
            read_end = None
            try:
                out, _ = proc.communicate(timeout=STEP_S)
            except subprocess.TimeoutExpired:
                stop_process(proc)
                raise Failure(f'{name}: still waiting on the open input after {STEP_S} s')
            status = out.decode(errors='replace')[len('Status: '):][:3]
            check(proc.returncode == 0 and status == want, f'{name}: exit {proc.returncode}, {out[:200]!r}')
            left = fcntl.ioctl(write_end, termios.FIONREAD, struct.pack('i', 0))
            check(struct.unpack('i', left)[0] == unread,
                  f'{name}: {struct.unpack("i", left)[0]} bytes left on the input, not {unread}')
        finally:
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)
        check(camera.take() == [], f'{name}: something reached the camera')
    print('ok: a request whose input stays open is answered, reading no more than its announced body')


def check_fastcgi_stop(runs):
    """ptz-onvif as a FastCGI responder (a listening socket as its standard
    input, as spawn-fcgi gives it) ends with status 0 on SIGTERM."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    path = os.path.join(os.path.dirname(runs.env['PTZ_ONVIF_RUN_DIR']), 'fcgi.sock')
    listener.bind(path)
    listener.listen(4)
    proc = subprocess.Popen([runs.fastcgi], stdin=listener.fileno(), env=runs.env, stderr=subprocess.DEVNULL)
    listener.close()
    try:
        # Signalled only once it catches SIGTERM: on a busy machine its start
        # may take longer than any fixed pause.
        deadline = time.monotonic() + STEP_S
        while not catches(proc.pid, signal.SIGTERM):
            check(proc.poll() is None, f'ptz-onvif ended at once (status {proc.returncode})')
            check(time.monotonic() < deadline, f'ptz-onvif: no handler for SIGTERM within {STEP_S} s')
            time.sleep(0.02)
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=STEP_S)
        check(status == 0, f'ptz-onvif ended with status {status} on SIGTERM')
    finally:
        stop_process(proc)
    print('ok: ptz-onvif ends with status 0 when the web server stops it')


def main(build):
    if os.geteuid() != 0:
        print('SKIP: needs root')
        return 77
    tmp = tempfile.mkdtemp(prefix='ptz-onvif-process.')
    camera = Camera(tmp)
    runs = Runs(build, tmp, camera)
    try:
        check_moves(runs, camera)
        check_timer(runs, camera)
        check_login(runs, camera, tmp)
        check_open_input(runs, camera)
        check_fastcgi_stop(runs)
        return 0
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f'FAIL: {failure}', file=sys.stderr)
        return 1
    finally:
        camera.close()
        subprocess.run(['rm', '-rf', tmp], check=False)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))

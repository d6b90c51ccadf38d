#!/usr/bin/env python3
"""ptz-onvif-discovery as a process, in a network namespace of its own
(its port and group are fixed): what it answers over the wire, and what it
drops unanswered.

    discovery_test.py BUILD_DIR

Each case comes from a sender address of its own on loopback (each has its
own rate bound): the datagram under test, then a plain probe; the answer to
the probe shows the datagram was read, and no answer to the datagram came
before it. Root only (the namespace); 77 when not root.
"""
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'stack'))
from stack import Failure, check, constant, enter_net_namespace, limit, stop_process, udp_bound  # noqa: E402

PORT = constant('onvif/discovery_probe.h', 'kDiscoveryPort')
MAX_DATAGRAM = constant('onvif/discovery_probe.h', 'kMaxDatagramBytes')
BURST = constant('onvif/discovery_rate.h', 'kSenderAnswerBurst')
GROUP = '239.255.255.250'
SERVICE_PORT = 8080
WSD = 'http://schemas.xmlsoap.org/ws/2005/04/discovery'


def probe(message_id, inside='', action=f'{WSD}/Probe', operation='d:Probe', pad=0):
    """`pad` blanks after the envelope: a probe still when cut short."""
    return ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            f'xmlns:d="{WSD}" xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>'
            f'<a:MessageID>{message_id}</a:MessageID><a:Action>{action}</a:Action></s:Header>'
            f'<s:Body><{operation}>{inside}</{operation}></s:Body></s:Envelope>{" " * pad}').encode()


def answers(sock, until_id, limit_s):
    """The (RelatesTo, XAddrs) of each answer until the one to `until_id`."""
    got = []
    deadline = time.monotonic() + limit_s
    while not got or got[-1][0] != until_id:
        left = deadline - time.monotonic()
        check(left > 0, f'no answer to {until_id} within {limit_s} s')
        if select.select([sock], [], [], left)[0]:
            text = sock.recv(65536).decode()
            related = re.search(r'<wsa:RelatesTo>(.*?)</wsa:RelatesTo>', text)
            xaddrs = re.search(r'<d:XAddrs>(.*?)</d:XAddrs>', text)
            check(related and xaddrs, f'an answer that is no ProbeMatches: {text[:300]}')
            got.append((related.group(1), xaddrs.group(1)))
    return got


def main(build):
    if os.geteuid() != 0:
        print('SKIP: needs root')
        return 77
    enter_net_namespace()
    tmp = tempfile.mkdtemp(prefix='ptz-onvif-discovery.')
    env = {'PATH': '/usr/bin:/bin', 'PTZ_DISCOVERY_INTERFACE': 'lo', 'PTZ_ONVIF_SERVICE_PORT': str(SERVICE_PORT),
           'PTZ_ONVIF_STATE_DIR': os.path.join(tmp, 'state'), 'PTZ_ONVIF_RUN_DIR': os.path.join(tmp, 'run')}
    proc = subprocess.Popen([os.path.join(build, 'ptz-onvif-discovery')], env=env)
    wait_s = limit(5)
    try:
        deadline = time.monotonic() + wait_s
        while not udp_bound(proc.pid, PORT):
            check(proc.poll() is None, f'ptz-onvif-discovery stopped at its start (status {proc.returncode})')
            check(time.monotonic() < deadline, f'ptz-onvif-discovery: no socket on port {PORT} after {wait_s:.0f} s')
            time.sleep(0.05)
        service = f'http://{{}}:{SERVICE_PORT}/onvif/device_service'
        rows = [  # name, datagram or None, where it is sent, the address the answer names
            ('a probe to the group', None, GROUP, '127.0.0.1'),
            ('a probe to another address of the camera', None, '127.0.0.5', '127.0.0.5'),
            ('oversized', probe('oversized', pad=MAX_DATAGRAM), '127.0.0.1', '127.0.0.1'),
            ('malformed', probe('malformed')[:-20], '127.0.0.1', '127.0.0.1'),
            ('a Hello', probe('hello', action=f'{WSD}/Hello', operation='d:Hello'), GROUP, '127.0.0.1'),
            ('another type', probe('printer', '<d:Types>dn:Printer</d:Types>'), GROUP, '127.0.0.1'),
            ('a declared entity', b'<!DOCTYPE s [<!ENTITY e "x">]>' + probe('entity'), '127.0.0.1', '127.0.0.1'),
        ]
        for number, (name, datagram, to, named) in enumerate(rows):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.bind((f'127.0.1.{number + 1}', 0))
                if datagram is not None:
                    sock.sendto(datagram, (to, PORT))
                sock.sendto(probe('after'), (to, PORT))
                got = answers(sock, 'after', wait_s)
            check(got == [('after', service.format(named))], f'{name}: answers {got}')
        # A flood from one address, once the bound in total has filled up
        # again: its burst is answered, and no more.
        time.sleep(1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind(('127.0.2.1', 0))
            for i in range(4 * BURST):
                sock.sendto(probe(f'flood {i}'), ('127.0.0.1', PORT))
            got = answers(sock, f'flood {BURST - 1}', wait_s)
            while select.select([sock], [], [], 1)[0]:
                late = re.search(rb'<wsa:RelatesTo>(.*?)</wsa:RelatesTo>', sock.recv(65536))
                got.append((late.group(1).decode() if late else 'no RelatesTo', 'late'))
            check([r for r, _ in got[:BURST]] == [f'flood {i}' for i in range(BURST)] and len(got) == BURST,
                  f'a flood: answers {got}')
        check(proc.poll() is None, f'ptz-onvif-discovery stopped (status {proc.returncode})')
        print('ok: probes answered with where the service is, on the address they came to; the rest dropped')
        return 0
    except Failure as failure:
        print(f'FAIL: {failure}', file=sys.stderr)
        return 1
    finally:
        stop_process(proc)
        subprocess.run(['rm', '-rf', tmp], check=False)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))

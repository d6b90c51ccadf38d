#!/usr/bin/env python3
"""The login of each LAN form under attack, through its real server.

    login_test.py FORM PREFIX
        FORM: a LAN form of deploy/forms.json

A deployment of lan_test.py (HTTPS, the users file made by ptz-user). Its
users are hashed at the cost a camera would spend on the default: a
camera's ARM core is taken to be CAMERA_SLOWDOWN times slower than this
machine at yescrypt, and each step of PTZ_HASH_COST doubles the work, so the
server spends here on each check what it would spend on the camera.
"""
import base64
import http.client
import os
import re
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_test import OUTSIDER, SKIP, as_user, check, log, run_checks, test_main
from lan_test import LOGIN, PASSWORD, USER_NAME, LanDeployment, lan_form, login_bound

# The emulated ARM board of scripts/camera-vm checked a password 17 to 35
# times slower than this machine, 34 times at the lowest costs
# (bench/RESULTS.md); a power of two.
CAMERA_SLOWDOWN = 32
# A second user, who never logs in here: what a guesser goes after while
# the operator works (a server that remembered logins would not check a
# guess at the operator's password as it checks this one).
OTHER_USER = 'admin'
OTHER_PASSWORD = 'yet another long pass phrase'
WRONG_OTHER = f'{OTHER_USER}:wrong password'
UNKNOWN = 'nosuchuser:wrong password'
# A user hashed at the lowest cost, for counting guesses: the server could
# check far more than its bound lets through, so the count shows the bound
# and not how fast the server hashes.
CHEAP_USER = 'guest'
CHEAP_PASSWORD = 'a cheap long pass phrase'
CHEAP_COST = 1
NEW_PASSWORD = 'another long pass phrase'
# The other client: an address of its own, so that no per-address bound of
# the attacker's applies to it.
OTHER_ADDRESS = '127.0.0.2'
# Logged-in requests while one address floods the server with wrong
# passwords, once the flood has run for FLOOD_SETTLE_S: half of them are
# answered within this. A time bound is the thing under test; a quiet server
# answers in well under half a second (and did so with every core of the
# machine taken by busy loops), one whose logins are not bounded took 13 to
# 18 s in this test (the outside check saw 7 and 10.7 s).
PROMPT_LIMIT_S = 3.0
BURST_CLIENTS = 128
BURST_SECONDS = 12
FLOOD_SETTLE_S = 3
# A guesser need not wait for an answer held back (lighttpd delays a wrong
# password's 401 by a second, nginx a login over its rate; a right one comes
# at once): it drops the connection and tries again on another, so that the
# delay does not pace it. Each client guesses twice a second: 256 guesses a
# second in all, far more than the server could hash at the camera's cost,
# and it waits for its connection to be taken rather than open another.
FLOOD_WAIT_S = 0.5
FLOOD_PACE_S = 0.5
CONNECT_TIMEOUT_S = 30
# Guesses sent at once from one address: far more than the bound lets
# through in the time they take.
GUESS_CONNECTIONS = 32
GUESSES_PER_CONNECTION = 4
TOO_MANY = 429

# What each server writes to its error log (a file of the stack's folder,
# or its own output) for a password it checked and refused, an unknown
# user included where the server checks one.
REFUSED_LOG = {
    'nginx': ('nginx-error.log', r'password mismatch|was not found in'),
    'lighttpd': (None, r"password doesn't match"),
}
# Servers that cannot give an unknown user the work of a known one (see
# docs/deploying.md, guessed passwords): the test prints the figures and
# does not hold them to it.
UNEQUAL_TIMING = {'nginx'}


def server_of(d):
    return 'nginx' if d.form['nginx_http_block'] else 'lighttpd'


def default_hash_cost(d):
    with open(d.tool('ptz-user')) as f:
        found = re.search(r'hash_cost=\$\{PTZ_HASH_COST:-(\d+)\}', f.read())
    check(found, 'ptz-user: no default PTZ_HASH_COST found')
    return int(found.group(1))


def camera_cost(d):
    return default_hash_cost(d) + CAMERA_SLOWDOWN.bit_length() - 1


def ptz_user(d, *args, password=None, cost=None):
    """Runs ptz-user, hashing at the camera's cost unless told another;
    returns what it said."""
    env = {**os.environ, 'PTZ_USERS_FILE': d.settings['PTZ_USERS_FILE'], 'PTZ_HASH_COST': str(cost or camera_cost(d))}
    out = subprocess.run([d.tool('ptz-user'), *args], env=env, input=None if password is None else password + '\n',
                         capture_output=True, text=True, check=False, timeout=60)
    check(out.returncode == 0, f'ptz-user {" ".join(args)}: {out.stdout}{out.stderr}')
    return out.stdout + out.stderr


def status_of(d, credentials, path='/'):
    return d.get(path, '-u', credentials)[0]


def refill(d):
    """Waits until the bound on logins has let this address's share fill up
    again."""
    rate, at_once = login_bound(d)
    time.sleep(at_once / rate + 1)


def refused_in_log(d):
    name, pattern = REFUSED_LOG[server_of(d)]
    path = os.path.join(d.stack.tmp, name) if name else d.stack.log_path
    if not os.path.exists(path):
        return 0
    with open(path, errors='replace') as f:
        return len(re.findall(pattern, f.read()))


def server_cpu_s(d):
    """CPU time the web server's processes have spent so far (a master and
    its workers; not the handler, nor children that have ended)."""
    server = d.stack.server.pid
    total = 0
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            exe = os.readlink(f'/proc/{entry}/exe')
        except OSError:
            continue
        if (int(entry) == server or int(fields[1]) == server) and exe != d.stack.handler:
            total += int(fields[11]) + int(fields[12])
    return total / os.sysconf('SC_CLK_TCK')


def authorization(credentials):
    return 'Basic ' + base64.b64encode(credentials.encode()).decode()


def send_logins(d, credentials, connections, until, wait_s=CONNECT_TIMEOUT_S, pace_s=0):
    """Requests with these credentials from `connections` clients at once,
    each on a kept connection, until until() says stop, each client sending
    at most one every `pace_s`. A client that has waited `wait_s` for an
    answer drops the connection and sends the next on a new one. Returns
    the threads and the answers' statuses (or the error's name) with their
    counts."""
    context = ssl.create_default_context(cafile=d.cert)
    header = {'Authorization': authorization(credentials)}
    counts = {}
    lock = threading.Lock()

    def client():
        conn = None
        sent = 0
        while until(sent):
            sent += 1
            started = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPSConnection('127.0.0.1', d.port, context=context,
                                                       timeout=CONNECT_TIMEOUT_S)
                    conn.connect()
                    conn.sock.settimeout(wait_s)
                conn.request('GET', '/', headers=header)
                answer = conn.getresponse()
                answer.read()
                key = answer.status
                if answer.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                key = type(e).__name__
                if conn is not None:
                    conn.close()
                conn = None
            with lock:
                counts[key] = counts.get(key, 0) + 1
            time.sleep(max(0, started + pace_s - time.monotonic()))
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=client, daemon=True) for _ in range(connections)]
    for t in threads:
        t.start()
    return threads, counts


def logged_in_request_from_elsewhere(d):
    """One logged-in request from OTHER_ADDRESS: its status (0 when none
    came) and how long it took."""
    started = time.monotonic()
    out = subprocess.run(['curl', '-sS', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '60', '--http1.1',
                          '--cacert', d.cert, '--interface', OTHER_ADDRESS, *LOGIN, d.url + '/'],
                         capture_output=True, text=True, check=False, timeout=90)
    return int(out.stdout or 0), time.monotonic() - started


# --- the checks ----------------------------------------------------------------------------

def check_change_at_once(d):
    """A replaced password or a removed user takes effect on the very next
    request, however recently the old login passed."""
    check(status_of(d, f'{USER_NAME}:{PASSWORD}') == 200, 'the login does not pass')
    said = ptz_user(d, 'add', USER_NAME, password=NEW_PASSWORD)
    check(USER_NAME in said, f'ptz-user add says: {said!r}')
    check(status_of(d, f'{USER_NAME}:{PASSWORD}') == 401, 'the replaced password still logs in')
    check(status_of(d, f'{USER_NAME}:{NEW_PASSWORD}') == 200, 'the new password is refused')
    said = ptz_user(d, 'remove', USER_NAME)
    check(USER_NAME in said, f'ptz-user remove says: {said!r}')
    check(status_of(d, f'{USER_NAME}:{NEW_PASSWORD}') == 401, 'the removed user still logs in')
    ptz_user(d, 'add', USER_NAME, password=PASSWORD)
    check(status_of(d, f'{USER_NAME}:{PASSWORD}') == 200, 'the user added again is refused')
    log('ok: a replaced password and a removed user take effect on the next request')


def check_user_timing(d):
    """A wrong password for a real user and any password for an unknown one
    cost the server the same work: its CPU time over a few of each."""
    attempts = 4
    spent = {}
    for what, credentials in (('wrong password', WRONG_OTHER), ('unknown user', UNKNOWN)):
        refill(d)
        before = server_cpu_s(d)
        threads, counts = send_logins(d, credentials, attempts, lambda sent: sent < 1)
        for t in threads:
            t.join(timeout=60)
        check(counts == {401: attempts}, f'{what}: answered {counts}')
        spent[what] = server_cpu_s(d) - before
    figures = f'{attempts} wrong passwords {spent["wrong password"]:.2f} s, {attempts} unknown users ' \
              f'{spent["unknown user"]:.2f} s of the server\'s CPU'
    if server_of(d) in UNEQUAL_TIMING:
        log(f'note: {figures} (this server hashes no password for an unknown user)')
        return
    check(spent['wrong password'] > 0.05, f'{figures}: no hash work to compare')
    check(spent['unknown user'] >= spent['wrong password'] / 2, f'{figures}: an unknown user costs less')
    log(f'ok: {figures}')


def check_guess_rate(d):
    """Wrong passwords from one address, many at once: the server checks
    no more than its bound lets through in the time they take (twice that,
    for a loaded machine), and refuses the rest without a check. Once right
    after the user's login passed, once for an unknown user."""
    rate, at_once = login_bound(d)
    attempts = GUESS_CONNECTIONS * GUESSES_PER_CONNECTION
    ptz_user(d, 'add', CHEAP_USER, password=CHEAP_PASSWORD, cost=CHEAP_COST)
    for what, credentials in (('after a login', f'{CHEAP_USER}:wrong password'), ('unknown user', UNKNOWN)):
        refill(d)
        check(status_of(d, f'{CHEAP_USER}:{CHEAP_PASSWORD}') == 200, 'the login does not pass')
        logged = refused_in_log(d)
        started = time.monotonic()
        threads, counts = send_logins(d, credentials, GUESS_CONNECTIONS, lambda sent: sent < GUESSES_PER_CONNECTION)
        for t in threads:
            t.join(timeout=120)
        took = time.monotonic() - started
        d.stack.alive()
        check(set(counts) <= {401, TOO_MANY} and sum(counts.values()) == attempts, f'{what}: answered {counts}')
        checked = counts.get(401, 0)
        bound = 2 * (at_once + 1 + rate * took)
        summary = (f'{what}: {checked} of {attempts} guesses checked in {took:.1f} s, '
                   f'{refused_in_log(d) - logged} logged (bound: {at_once} at once, {rate} a second)')
        check(checked <= bound, f'{summary}: more than {bound:.0f}')
        log(f'ok: {summary}')
    ptz_user(d, 'remove', CHEAP_USER)


def check_burst(d):
    """While one address floods the server with wrong passwords, logged-in
    requests from another are answered promptly."""
    refill(d)
    idle = logged_in_request_from_elsewhere(d)
    stop = time.monotonic() + BURST_SECONDS
    threads, counts = send_logins(d, WRONG_OTHER, BURST_CLIENTS, lambda sent: time.monotonic() < stop, FLOOD_WAIT_S,
                                  FLOOD_PACE_S)
    time.sleep(FLOOD_SETTLE_S)
    during = []
    while time.monotonic() < stop - 1:
        during.append(logged_in_request_from_elsewhere(d))
        time.sleep(1)
    for t in threads:
        t.join(timeout=60)
    d.stack.alive()
    log(f'{BURST_CLIENTS} clients for {BURST_SECONDS} s: {counts}')
    log(f'logged-in request from {OTHER_ADDRESS}: idle {idle[1]:.2f} s, during the burst '
        + ', '.join(f'{took:.2f} s' for _, took in during))
    check(idle[0] == 200 and during and all(status == 200 for status, _ in during),
          f'logged-in requests from {OTHER_ADDRESS}: {[idle, *during]}')
    typical = statistics.median(took for _, took in during)
    check(typical < PROMPT_LIMIT_S, f'logged-in requests took {typical:.1f} s (the median) during the burst')
    log(f'ok: answered in {typical:.2f} s (the median) during the burst')


# TLS 1.2 ciphers: what the client offers one at a time. The device's own
# certificate is ECDSA, so only ECDSA suites can pass; every other is listed
# to show it is refused, not just unusable.
def tls12_ciphers():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.set_ciphers('ALL:@SECLEVEL=0')
    return [c['name'] for c in context.get_ciphers() if c['protocol'] != 'TLSv1.3']


def accepts_tls12(d, cipher):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(d.cert)
    context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(cipher + ':@SECLEVEL=0')
    try:
        with context.wrap_socket(socket.create_connection(('127.0.0.1', d.port), timeout=10),
                                 server_hostname='127.0.0.1'):
            return True
    except ssl.SSLError:
        return False


def accepts_tls13(d, suite):
    out = subprocess.run(['openssl', 's_client', '-connect', f'127.0.0.1:{d.port}', '-tls1_3', '-ciphersuites', suite,
                          '-CAfile', d.cert, '-verify_return_error', '-brief'],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False, timeout=30)
    return out.returncode == 0


def allowed_tls12(d):
    """The cipher list the LAN forms share, as nginx's file names it."""
    with open(os.path.join(d.stack.deploy_dir, 'nginx-ptz-lan.conf')) as f:
        found = re.search(r'^\s*ssl_ciphers\s+([^;\s]+);', f.read(), re.M)
    check(found, 'nginx-ptz-lan.conf: no ssl_ciphers')
    return found.group(1).split(':')


def check_tls_ciphers(d):
    """TLS 1.2: exactly the shared list's ECDSA ciphers, all AEAD, are
    accepted; TLS 1.3: the usual AEAD suites."""
    allowed = allowed_tls12(d)
    accepted = [c for c in tls12_ciphers() if accepts_tls12(d, c)]
    want = [c for c in allowed if 'ECDSA' in c]
    check(sorted(accepted) == sorted(want), f'TLS 1.2 ciphers accepted: {accepted}, expected {want}')
    aead = {c['name']: c['aead'] for c in ssl.create_default_context().get_ciphers()}
    check(all(aead.get(c) for c in allowed), f'shared cipher list {allowed}: not all AEAD')
    suites = ['TLS_AES_128_GCM_SHA256', 'TLS_AES_256_GCM_SHA384', 'TLS_CHACHA20_POLY1305_SHA256']
    refused = [s for s in suites if not accepts_tls13(d, s)]
    check(not refused, f'TLS 1.3 suites refused: {refused}')
    log(f'ok: TLS 1.2 only {", ".join(accepted)}; TLS 1.3 {", ".join(suites)}')


def check_cgi_binary_reach(d):
    """The set-group-ID handler runs for the web server's group alone."""
    if d.form['handler'] != 'cgi-setgid':
        return
    handler, web_user = d.stack.handler, d.form['server_user']

    def run_handler():
        subprocess.run([handler], env={'REQUEST_METHOD': 'HEAD', 'GATEWAY_INTERFACE': 'CGI/1.1'},
                       stdin=subprocess.DEVNULL, capture_output=True, check=False, timeout=30)
    check(as_user(OUTSIDER, run_handler) == 'refused', f'{OUTSIDER} can run {handler}')
    check(as_user(web_user, run_handler) == 'ok', f'{web_user} cannot run {handler}')
    log(f'ok: {web_user} runs the set-group-ID handler, {OUTSIDER} cannot')


# --- entry ---------------------------------------------------------------------------------------

def run_form(name, prefix):
    if lan_form(name, prefix) is None:
        return SKIP

    def started(d):
        ptz_user(d, 'add', USER_NAME, password=PASSWORD)
        ptz_user(d, 'add', OTHER_USER, password=OTHER_PASSWORD)
        d.stack.start()
        log(f'{name} on {d.url}; users hashed at cost {camera_cost(d)}')
    run_checks(LanDeployment(name, prefix), [started, check_cgi_binary_reach, check_tls_ciphers, check_change_at_once,
                                             check_user_timing, check_guess_rate, check_burst])


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    name, prefix = argv[1], argv[2]
    return test_main(f'{name} (login)', lambda: run_form(name, prefix))


if __name__ == '__main__':
    sys.exit(main(sys.argv))

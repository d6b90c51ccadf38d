#!/usr/bin/env python3
"""The login of each LAN form under attack, through its real server.

    login_test.py FORM PREFIX
        FORM: a LAN form of deploy/forms.json

A deployment of lan_test.py (HTTPS, the users file made by ptz-user). Its
users are hashed at the cost a camera would spend on the default: a
camera's ARM core is taken to be CAMERA_SLOWDOWN times slower than this
machine at yescrypt, and each step of PTZ_HASH_COST doubles the work, so the
server spends here on each check what it would spend on the camera.

Nothing here holds a server to a number of seconds: a time is judged
against what the same server needs for one logged-in request on this
machine at this moment, and a bound by counting what the server did.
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
from lan_test import PASSWORD, USER_NAME, LanDeployment, lan_form, per_address_cap

# The emulated ARM board of scripts/camera-vm checked a password 17 to 35
# times slower than this machine, 34 times at the lowest costs
# (bench/RESULTS.md); a power of two.
CAMERA_SLOWDOWN = 32
# A second user, who never logs in here: what a guesser goes after while
# the operator works.
OTHER_USER = 'admin'
OTHER_PASSWORD = 'yet another long pass phrase'
WRONG_OTHER = f'{OTHER_USER}:wrong password'
UNKNOWN_USER = 'nosuchuser'
UNKNOWN = f'{UNKNOWN_USER}:wrong password'
# A user hashed at the lowest cost, for counting guesses: the server could
# check far more than its bound lets through, so the count shows the bound
# and not how fast the server hashes.
CHEAP_USER = 'guest'
CHEAP_PASSWORD = 'a cheap long pass phrase'
CHEAP_COST = 1
NEW_PASSWORD = 'another long pass phrase'
# The operator: an address of its own, so that no per-address bound of the
# guessers' applies to it. Guessers: addresses of their own, one per
# client group (every 127.0.0.0/8 address is this machine's).
OPERATOR_ADDRESS = '127.0.0.2'
GUESSER_ADDRESS = '127.0.1.{}'
SHAPE_ADDRESS = '127.0.2.{}'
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
# A bound on first logins by count alone (no login_work) holds the worker
# free for an operator while the checks it lets through in a second take at
# most this share of it.
COUNT_BOUND_HOLDS = 0.5


def limits():
    """Every wait and load figure of this test, in one place: the waits
    (seconds) are what a loaded machine may need and say nothing about the
    servers; the servers are judged against `prompt_factor` times their own
    logged-in request's time, measured in the same run."""
    return {
        'connect_s': 30,            # a connection and its TLS handshake
        'answer_s': 60,             # one answer
        'join_s': 120,              # a group of clients to finish
        # Guessers from many addresses at once: each client sends a guess,
        # on a new connection (the server closes each one it refuses), every
        # flood_pace_s, and drops a connection whose answer takes longer
        # than flood_wait_s or flood_wait_checks logged-in requests on the
        # quiet server, whichever is longer (lighttpd holds a wrong
        # password's answer back, and a guesser need not wait for it; but
        # on a slow machine a guess must get as far as its check).
        'flood_addresses': 16, 'flood_clients': 8, 'flood_s': 10, 'flood_pace_s': 0.25, 'flood_wait_s': 0.5,
        'flood_wait_checks': 3,
        'flood_settle_s': 2,         # before the operator's requests are timed
        'operator_gap_s': 0.5,       # between them
        # An operator who leaves the page open a while: longer than a short
        # timeout for writing an answer.
        'operator_idle_s': 35,
        # A logged-in request during the flood, against one on the quiet
        # server: it may wait for a few checks in progress, never for the queue.
        'prompt_factor': 10,
        # Guesses from one address at once, on as many connections as one
        # address may open: far more than the bound lets through in the
        # time they take.
        'guesses_per_connection': 8,
        # An operator holding an arrow key: moves at this rate, each sent
        # once the last is answered.
        'key_presses': 40, 'key_rate': 30,
        'shape_attempts': 3,        # requests per header shape and name
        # Slow clients on one address: connections sending their request a
        # byte at a time, every slow_byte_s, while the operator logs in from
        # another address.
        'slow_connections': 50, 'slow_byte_s': 2, 'slow_rounds': 4,
        'login_turn_s': 120,        # a first login refused for the server's share, tried again until then
        'check_s': 3,               # the longest one password check may take on a loaded machine
    }


def server_of(d):
    return 'nginx' if d.form['nginx_http_block'] else 'lighttpd'


def login_bounds(d):
    """From the form's own file (its table row names it): first logins a
    second per address, how many of them pass at once, first logins a
    second from all addresses, how many of those pass at once."""
    name, *patterns = d.form['login_bound']
    with open(os.path.join(d.stack.deploy_dir, name)) as f:
        text = f.read()
    found = [re.search(pattern, text) for pattern in patterns]
    check(len(found) == 4 and all(found), f'{name}: not every bound on logins found ({patterns})')
    return [int(m.group(1)) for m in found]


def login_work(d):
    """Where the form measures its first logins' checks (its table row says
    so): the share of the server's time they may take, and the seconds of
    them in a row; None where it bounds them by count alone."""
    if not d.form['login_work']:
        return None
    name, share, stall = d.form['login_work']
    with open(os.path.join(d.stack.deploy_dir, name)) as f:
        text = f.read()
    found = [re.search(share, text), re.search(stall, text)]
    check(all(found), f'{name}: no share of time for logins found ({d.form["login_work"]})')
    return 1 / int(found[0].group(1)), int(found[1].group(1))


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
                         capture_output=True, text=True, check=False, timeout=limits()['answer_s'])
    check(out.returncode == 0, f'ptz-user {" ".join(args)}: {out.stdout}{out.stderr}')
    return out.stdout + out.stderr


def retried(d, send, what):
    """send() again while it is answered 429, after the Retry-After it
    names, as a client does: the first other answer. A first login may wait
    its turn while the server's share for them is spent."""
    deadline = time.monotonic() + limits()['login_turn_s']
    while True:
        status, retry_after, answer = send()
        if status != TOO_MANY:
            return answer
        check(time.monotonic() < deadline, f'{what}: still answered {TOO_MANY} after {limits()["login_turn_s"]} s')
        d.stack.alive()
        time.sleep(float(retry_after or 1))


def status_of(d, credentials, path='/'):
    def send():
        status, headers, _ = d.get(path, '-u', credentials)
        return status, headers.get('retry-after'), status
    return retried(d, send, f'a login of {credentials.split(":")[0]} on {path}')


def refill(d):
    """Waits until the bounds on logins have let every share fill up
    again: the counts, and the server's time for checks where the form
    measures it (spent down by one check of at most check_s)."""
    rate, at_once, total_rate, total_at_once = login_bounds(d)
    work = login_work(d)
    time_s = (work[1] + limits()['check_s']) / work[0] if work else 0
    time.sleep(max(at_once / rate, total_at_once / total_rate, time_s) + 1)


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


def connection(d, address, timeout_s):
    return http.client.HTTPSConnection('127.0.0.1', d.port, context=ssl.create_default_context(cafile=d.cert),
                                       timeout=timeout_s, source_address=(address, 0))


class Operator:
    """A logged-in client on one kept connection, as the control page in a
    browser: each request must be answered on it, and it must stay open."""

    def __init__(self, d, credentials=f'{USER_NAME}:{PASSWORD}', address=OPERATOR_ADDRESS):
        self.d = d
        self.conn = connection(d, address, limits()['answer_s'])
        self.header = {'Authorization': authorization(credentials)}
        self.retry_after = None

    def request(self, path='/', body=None):
        """(status or the error's name, seconds, whether the server closes
        the connection)."""
        headers = dict(self.header)
        if body is not None:
            headers['Content-Type'] = 'application/x-www-form-urlencoded'
        started = time.monotonic()
        try:
            self.conn.request('GET' if body is None else 'POST', path, body=body, headers=headers)
            answer = self.conn.getresponse()
            answer.read()
            self.retry_after = answer.getheader('Retry-After')
            return answer.status, time.monotonic() - started, answer.will_close
        except (OSError, http.client.HTTPException) as e:
            self.conn.close()
            return type(e).__name__, time.monotonic() - started, True

    def logged_in(self, what):
        """Logs in (the connection's first request) and times a few
        logged-in requests: the median, the server's time for one on this
        machine now."""
        def first():
            answer = self.request()
            return answer[0], self.retry_after, answer
        times = []
        for n in range(6):
            # The login: a new connection each time it is not yet its turn.
            status, took, closes = retried(self.d, first, f'{what}: the operator\'s login') if n == 0 else self.request()
            check(status == 200 and not closes, f'{what}: operator answered {status}, closing: {closes}')
            times.append(took)
        return statistics.median(times[1:])

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def pin_to(cpus):
    """Keeps the calling thread on `cpus`, so that what a group of clients
    takes from the machine is bounded the same way everywhere."""
    if cpus:
        os.sched_setaffinity(0, cpus)


def flood_cpus():
    """The one CPU the guessers run on: the machine's last one this test
    may use (with one CPU, none of its own)."""
    allowed = sorted(os.sched_getaffinity(0))
    return {allowed[-1]} if len(allowed) > 1 else None


def send_logins(d, credentials, connections, until, address='127.0.0.1', wait_s=None, pace_s=0, cpus=None):
    """Requests with these credentials from `connections` clients at once
    on `address`, each on a kept connection, until until() says stop, each
    client sending at most one every `pace_s`. A client that has waited
    `wait_s` for an answer drops the connection and sends the next on a new
    one. Returns the threads and the answers' statuses (or the error's
    name) with their counts."""
    lim = limits()
    header = {'Authorization': authorization(credentials)}
    counts = {}
    lock = threading.Lock()

    def client():
        pin_to(cpus)
        conn = None
        sent = 0
        while until(sent):
            sent += 1
            started = time.monotonic()
            try:
                if conn is None:
                    conn = connection(d, address, lim['connect_s'])
                    conn.connect()
                    conn.sock.settimeout(wait_s or lim['answer_s'])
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


def join(d, threads, what):
    deadline = time.monotonic() + limits()['join_s']
    for t in threads:
        t.join(timeout=max(0, deadline - time.monotonic()))
    check(not any(t.is_alive() for t in threads), f'{what}: clients still waiting after {limits()["join_s"]} s')
    d.stack.alive()


def arrived(d):
    """The configuration calls the fake camera has received so far."""
    return d.camera.received()


def alike(a, b, floor):
    """Two measures of the same work: neither over twice the other, beyond
    `floor` (what both may differ by when neither is any work)."""
    return max(a, b) <= 2 * min(a, b) + floor


# --- the checks ----------------------------------------------------------------------------

def check_change_at_once(d):
    """A replaced password or a removed user takes effect on the very next
    request, however recently the old login passed: on new connections and
    on one kept open, whose operator left the page a while before the
    change (and is answered 401, not cut off)."""
    operator = Operator(d)
    try:
        operator.logged_in('before the change')
        check(status_of(d, f'{USER_NAME}:{PASSWORD}') == 200, 'the login does not pass')
        time.sleep(limits()['operator_idle_s'])
        said = ptz_user(d, 'add', USER_NAME, password=NEW_PASSWORD)
        check(USER_NAME in said, f'ptz-user add says: {said!r}')
        check(status_of(d, f'{USER_NAME}:{PASSWORD}') == 401, 'the replaced password still logs in')
        status, _, closes = operator.request()
        check(status == 401 and closes, f'the replaced password on a kept connection: {status}, closing: {closes}')
        check(status_of(d, f'{USER_NAME}:{NEW_PASSWORD}') == 200, 'the new password is refused')
        said = ptz_user(d, 'remove', USER_NAME)
        check(USER_NAME in said, f'ptz-user remove says: {said!r}')
        check(status_of(d, f'{USER_NAME}:{NEW_PASSWORD}') == 401, 'the removed user still logs in')
        ptz_user(d, 'add', USER_NAME, password=PASSWORD)
        check(status_of(d, f'{USER_NAME}:{PASSWORD}') == 200, 'the user added again is refused')
    finally:
        operator.close()
    log('ok: a replaced password and a removed user take effect on the next request, on a kept connection too')


def header_shapes(name):
    """Each way a client can send a login for `name`, as the values of its
    Authorization headers."""
    def basic(credentials):
        return base64.b64encode(credentials.encode()).decode()
    wrong = f'{name}:wrong password'
    return [
        ('Basic', [f'Basic {basic(wrong)}']),
        ('scheme in lower case', [f'basic {basic(wrong)}']),
        ('two spaces', [f'Basic  {basic(wrong)}']),
        ('a password of 1,100 characters', [f'Basic {basic(name + ":" + "x" * 1100)}']),
        ('text after the login', [f'Basic {basic(wrong)}, x']),
        ('two Authorization headers', [f'Basic {basic(wrong)}', f'Basic {basic(name + ":another")}']),
        ('no colon', [f'Basic {basic(name)}']),
        ('another scheme', [f'Digest username="{name}", realm="camera", response="00"']),
    ]


def send_shape(d, address, values):
    """A request with these Authorization headers on a new connection,
    again while the server says it is not its turn: its status."""
    def send():
        conn = connection(d, address, limits()['answer_s'])
        try:
            conn.putrequest('GET', '/')
            for value in values:
                conn.putheader('Authorization', value)
            conn.endheaders()
            answer = conn.getresponse()
            answer.read()
            return answer.status, answer.getheader('Retry-After'), answer.status
        except (OSError, http.client.HTTPException) as e:
            return type(e).__name__, None, type(e).__name__
        finally:
            conn.close()
    return retried(d, send, f'a login header of {len(values)} value(s) from {address}')


def check_header_shapes(d):
    """A known user's wrong password and an unknown user cost the server the
    same work (its CPU time) and get the same answer, for every shape of
    login header: checked alike, or refused alike before any check. The
    work of one password check, measured here, is what tells them apart."""
    lim = limits()
    attempts = lim['shape_attempts']
    _, _, total_rate, _ = login_bounds(d)
    refill(d)
    figures, unequal = [], []
    hash_s = None
    for number, ((what, known), (_, unknown)) in enumerate(zip(header_shapes(OTHER_USER),
                                                               header_shapes(UNKNOWN_USER)), 1):
        spent, answers = {'known': 0, 'unknown': 0}, {'known': set(), 'unknown': set()}
        # Turn about, so that both names meet the machine's load alike.
        for _ in range(attempts):
            for who, values in (('known', known), ('unknown', unknown)):
                before = server_cpu_s(d)
                answers[who].add(send_shape(d, SHAPE_ADDRESS.format(number), values))
                spent[who] += server_cpu_s(d) - before
                # Within the bound for all addresses: every one is answered.
                time.sleep(1 / total_rate)
        d.stack.alive()
        if hash_s is None:
            hash_s = spent['known'] / attempts
        figures.append(f'{what}: {answers["known"]} {spent["known"]:.2f} s, {answers["unknown"]} '
                       f'{spent["unknown"]:.2f} s')
        if answers['known'] != answers['unknown'] or not alike(spent['known'], spent['unknown'], hash_s / 2):
            unequal.append(figures[-1])
    summary = f'{attempts} requests each, known user / unknown user, answers and server CPU: ' + '; '.join(figures)
    if server_of(d) in UNEQUAL_TIMING:
        log(f'note: {summary} (this server hashes no password for an unknown user)')
        return
    check(hash_s > 0.01, f'{summary}: no hash work to compare')
    check(not unequal, f'known and unknown users told apart: {"; ".join(unequal)} (one check: {hash_s:.3f} s)')
    log(f'ok: {summary}')


def check_guess_rate(d):
    """Wrong passwords from one address, many at once: the server checks
    no more than its bound lets through in the time they take (twice that,
    for a loaded machine), and refuses the rest without a check. Once right
    after the user's login passed, once for an unknown user."""
    lim = limits()
    rate, at_once, _, _ = login_bounds(d)
    # Half what one address may open: a connection just closed still counts
    # for a moment.
    connections = per_address_cap(d) // 2
    attempts = connections * lim['guesses_per_connection']
    ptz_user(d, 'add', CHEAP_USER, password=CHEAP_PASSWORD, cost=CHEAP_COST)
    for what, credentials in (('after a login', f'{CHEAP_USER}:wrong password'), ('unknown user', UNKNOWN)):
        refill(d)
        check(status_of(d, f'{CHEAP_USER}:{CHEAP_PASSWORD}') == 200, 'the login does not pass')
        logged = refused_in_log(d)
        started = time.monotonic()
        threads, counts = send_logins(d, credentials, connections,
                                      lambda sent: sent < lim['guesses_per_connection'])
        join(d, threads, what)
        took = time.monotonic() - started
        check(set(counts) <= {401, TOO_MANY} and sum(counts.values()) == attempts, f'{what}: answered {counts}')
        checked = counts.get(401, 0)
        bound = 2 * (at_once + 1 + rate * took)
        summary = (f'{what}: {checked} of {attempts} guesses checked in {took:.1f} s, '
                   f'{refused_in_log(d) - logged} logged (bound: {at_once} at once, {rate} a second)')
        check(checked <= bound, f'{summary}: more than {bound:.0f}')
        log(f'ok: {summary}')
    ptz_user(d, 'remove', CHEAP_USER)


def check_many_addresses(d):
    """Guessers on many addresses at once, each client on a new connection
    per guess: the server checks no more passwords than its bound for all
    addresses lets through (counted in its log), and an operator whose
    connection is open is answered as promptly as a few requests of its own
    on the quiet server (measured just before, on this machine)."""
    lim = limits()
    _, _, total_rate, total_at_once = login_bounds(d)
    refill(d)
    operator = Operator(d)
    try:
        quiet = operator.logged_in('quiet server')
        logged = refused_in_log(d)
        started = time.monotonic()
        stop = started + lim['flood_s']
        floods = [send_logins(d, WRONG_OTHER, lim['flood_clients'], lambda sent: time.monotonic() < stop,
                              GUESSER_ADDRESS.format(n), max(lim['flood_wait_s'], lim['flood_wait_checks'] * quiet),
                              lim['flood_pace_s'], flood_cpus())
                  for n in range(1, lim['flood_addresses'] + 1)]
        time.sleep(lim['flood_settle_s'])
        during = []
        # At least one, however late a loaded machine gets here.
        while not during or time.monotonic() < stop - lim['operator_gap_s']:
            during.append(operator.request())
            time.sleep(lim['operator_gap_s'])
        for threads, _ in floods:
            join(d, threads, 'guessers')
        took = time.monotonic() - started
        checked = refused_in_log(d) - logged
        after = operator.logged_in('after the guessers')
    finally:
        operator.close()
    counts = {}
    for _, c in floods:
        for key, n in c.items():
            counts[key] = counts.get(key, 0) + n
    clients = lim['flood_addresses'] * lim['flood_clients']
    log(f'{clients} guessers on {lim["flood_addresses"]} addresses for {took:.1f} s: {counts}; '
        f'{checked} passwords checked')
    log(f'operator on {OPERATOR_ADDRESS}: quiet {quiet:.3f} s, during the guesses '
        + ', '.join(f'{status} {t:.3f} s' for status, t, _ in during) + f', after {after:.3f} s')
    bound = 1.5 * (total_at_once + total_rate * took)
    check(checked <= bound, f'{checked} passwords checked in {took:.1f} s: more than {bound:.0f} '
          f'({total_at_once} at once, {total_rate} a second from all addresses, and half that again)')
    one = max(quiet, after)
    work = login_work(d)
    if work:
        # A check takes at most a logged-in request's time (the lesser of
        # those measured around the guesses: a check and a little more).
        share, stall = work
        check_s = min(quiet, after)
        allowed = 1.5 * (share * took + stall) + check_s
        check(checked * check_s <= allowed, f'{checked} checks of about {check_s:.3f} s in {took:.1f} s: more than '
              f'{allowed:.1f} s of the server\'s time ({share:.2f} of it, {stall} s in a row, and half that again)')
    check(during and all(status == 200 and not closes for status, _, closes in during),
          f'operator during the guesses: {during}')
    if not work and total_rate * min(quiet, after) > COUNT_BOUND_HOLDS:
        # A bound by count alone keeps the worker free only while the checks
        # it lets through take well under its time; on this machine now they
        # take more, and the operator waits for them (docs/deploying.md).
        log(f'note: {total_rate} checks a second of about {min(quiet, after):.3f} s each fill the worker here: '
            f'the operator answered in up to {max(t for _, t, _ in during):.2f} s, not judged')
        return
    limit = lim['prompt_factor'] * one
    slowest = max(t for _, t, _ in during)
    check(slowest <= limit, f'operator answered in up to {slowest:.2f} s during the guesses: over {limit:.2f} s, '
          f'{lim["prompt_factor"]} times a request on the quiet server')
    log(f'ok: {checked} passwords checked (bound {bound:.0f}); the operator answered in at most {slowest:.2f} s '
        f'({slowest / one:.1f} times the quiet server\'s)')


def check_held_key(d):
    """An operator holding an arrow key on the control page: moves at a
    key's repeat rate on the page's one connection, each sent once the last
    is answered: every one is answered OK and reaches the camera, none is
    taken for a guess. The operator's hash is the cheapest, so that the
    key's rate, not the check, sets the pace."""
    lim = limits()
    ptz_user(d, 'add', CHEAP_USER, password=CHEAP_PASSWORD, cost=CHEAP_COST)
    operator = Operator(d, f'{CHEAP_USER}:{CHEAP_PASSWORD}')
    try:
        operator.logged_in('holding a key')
        d.camera.drain()
        started = time.monotonic()
        answers, moves = [], []
        for n in range(lim['key_presses']):
            time.sleep(max(0, started + n / lim['key_rate'] - time.monotonic()))
            answers.append(operator.request('/ptz', f'pan={1000 * (n + 1)}&tilt=-45000'))
            # Taken as they come: the camera's socket holds only a few.
            moves += arrived(d)
        took = time.monotonic() - started
    finally:
        operator.close()
    refused = [(n, a) for n, a in enumerate(answers) if a[0] != 200 or a[2]]
    check(not refused, f'{len(refused)} of {lim["key_presses"]} moves refused or closing: {refused[:5]}')
    ptz_user(d, 'remove', CHEAP_USER)
    moves += d.camera.take(lim['key_presses'] - len(moves), 'held key')
    check(moves[-1][1].startswith(f'{lim["key_presses"]}.000000,'), f'the last move the camera got: {moves[-1]}')
    log(f'ok: {lim["key_presses"]} moves in {took:.1f} s, every one carried out')


def check_slow_connections(d):
    """Many connections from one address, each sending its request a byte
    every few seconds: the kernel lets no more of them reach the server
    than one address may have, and an operator logging in from another
    address meanwhile is answered as promptly as on the quiet server. (A
    server that bounds a header's time may close them meanwhile.)"""
    lim = limits()
    cap = per_address_cap(d)
    request = f'GET / HTTP/1.1\r\nHost: 127.0.0.1:{d.port}\r\nX-Slow: {"x" * 64}\r\n'.encode()
    context = ssl.create_default_context(cafile=d.cert)
    with Operator(d) as quiet_operator:
        quiet = quiet_operator.logged_in('before the slow clients')
    slow, refused = [], {}
    try:
        for _ in range(lim['slow_connections']):
            try:
                raw = socket.create_connection(('127.0.0.1', d.port), timeout=lim['connect_s'],
                                               source_address=('127.0.0.1', 0))
            except OSError as e:
                refused[type(e).__name__] = refused.get(type(e).__name__, 0) + 1
                continue
            slow.append(context.wrap_socket(raw, server_hostname='127.0.0.1'))
        took, closed = [], 0
        with Operator(d) as operator:
            for rounds in range(1, lim['slow_rounds'] + 1):
                for conn in slow:
                    if conn.fileno() < 0:
                        continue
                    try:
                        conn.sendall(request[rounds - 1:rounds])
                    except OSError:
                        conn.close()
                        closed += 1
                if rounds == 2:
                    took.append(operator.logged_in('during the slow clients'))
                time.sleep(lim['slow_byte_s'])
            d.stack.alive()
    finally:
        for conn in slow:
            conn.close()
    summary = (f'{lim["slow_connections"]} slow connections from one address: {len(slow)} reached the server '
               f'({closed} closed by it meanwhile), refused {refused}; operator on {OPERATOR_ADDRESS}: '
               f'quiet {quiet:.3f} s, meanwhile {took[0]:.3f} s')
    check(len(slow) <= cap, f'{summary}: more than {cap} from one address')
    limit = lim['prompt_factor'] * quiet
    check(took[0] <= limit, f'{summary}: over {limit:.2f} s, {lim["prompt_factor"]} times the quiet server\'s')
    log(f'ok: {summary}')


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
                                             check_held_key, check_header_shapes, check_guess_rate,
                                             check_many_addresses, check_slow_connections])


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    name, prefix = argv[1], argv[2]
    return test_main(f'{name} (login)', lambda: run_form(name, prefix))


if __name__ == '__main__':
    sys.exit(main(sys.argv))

"""The ONVIF service on a LAN form (lan_test.py runs check_onvif on each
form whose row names one): its own login at exactly its paths, over HTTPS
alone, no browser let in, its failed logins bounded apart from the page's,
its users file for the service's user alone."""
import base64
import hashlib
import os
import pwd
import stat
import subprocess
import sys
import time

from deploy_test import LOGIN, MOVE, MOVED, OUTSIDER, REPO, ZOOM_STOP, as_user, check, connect_as, log
from stack import Deadline, limit

sys.path.insert(0, os.path.join(REPO, 'tests', 'onvif'))
from client_test import npm_install  # noqa: E402 (the client at its locked version, installed once)

ONVIF_USER = 'recorder'
ONVIF_PASSWORD = 'another pass phrase'
PTZ_PATH = '/onvif/ptz_service'
WSSE = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd'
WSU = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd'
PASSWORD_DIGEST = ('http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0'
                   '#PasswordDigest')
# To 90° pan, 45° tilt: the camera gets what /ptz's MOVE_QUERY sends (MOVED).
MOVE_BODY = ('<AbsoluteMove xmlns="http://www.onvif.org/ver20/ptz/wsdl"><ProfileToken>ptz_profile</ProfileToken>'
        '<Position><PanTilt xmlns="http://www.onvif.org/ver10/schema" x="0.5" y="0"/></Position></AbsoluteMove>')
SOAP = ['-H', 'Content-Type: application/soap+xml; charset=utf-8']


def token(password=ONVIF_PASSWORD, user=ONVIF_USER, nonce=None, age_s=0):
    """A WS-UsernameToken header as a recorder makes it, created `age_s`
    seconds ago."""
    nonce = nonce or os.urandom(16)
    created = time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(time.time() - age_s))
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    return (f'<s:Header><Security xmlns="{WSSE}"><UsernameToken><Username>{user}</Username>'
            f'<Password Type="{PASSWORD_DIGEST}">{digest}</Password><Nonce>{base64.b64encode(nonce).decode()}</Nonce>'
            f'<Created xmlns="{WSU}">{created}</Created></UsernameToken></Security></s:Header>')


def envelope(header=''):
    return (f'<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">'
            f'{header}<s:Body>{MOVE_BODY}</s:Body></s:Envelope>')


def digest(d, password):
    """An HTTP Digest login (MD5, as most recorders send it) answering the
    service's challenge, as curl options: curl's own --digest sends a POST
    without its body first, which the service answers as an envelope it
    cannot read."""
    status, headers, _ = post(d, envelope())
    challenge = headers.get('www-authenticate', '')
    check(status == 401 and challenge.startswith('Digest '), f'no Digest challenge: HTTP {status} {headers}')
    params = dict(part.strip().split('=', 1) for part in challenge[len('Digest '):].split(','))
    realm, nonce = params['realm'].strip('"'), params['nonce'].strip('"')
    cnonce, nc = os.urandom(8).hex(), '00000001'

    def md5(*parts):
        return hashlib.md5(':'.join(parts).encode()).hexdigest()
    response = md5(md5(ONVIF_USER, realm, password), nonce, nc, cnonce, 'auth', md5('POST', PTZ_PATH))
    return ['-H', f'Authorization: Digest username="{ONVIF_USER}", realm="{realm}", nonce="{nonce}", '
                  f'uri="{PTZ_PATH}", algorithm=MD5, qop=auth, nc={nc}, cnonce="{cnonce}", response="{response}"']


def post(d, body, *options, path=PTZ_PATH):
    return d.get(path, *SOAP, '--data-binary', body, *options)


def check_rows(d, rows):
    """Rows (what, body, curl options, path, status, text in the answer,
    camera calls)."""
    for what, body, options, path, want_status, want_text, want_calls in rows:
        status, _, answer = post(d, body, *options, path=path)
        check(status == want_status and want_text.encode() in answer,
              f'{what}: HTTP {status} {answer[:300]!r}, expected {want_status} with {want_text!r}')
        calls = d.camera.take(len(want_calls), what)
        check(calls == want_calls, f'{what}: configuration calls {calls}, expected {want_calls}')
        log(f'ok: ONVIF, {what}: HTTP {status}')


def check_no_onvif_user(d):
    """With no ONVIF user yet, the form serves the page and /ptz, and the
    ONVIF paths refuse every login."""
    check_rows(d, [('a login before any ONVIF user exists', envelope(token()), [], PTZ_PATH, 400,
                    'NotAuthorized', [])])


def check_service_user(d):
    """The ONVIF users file: the service's user's alone, out of the web
    server's reach; a service kept on a socket runs as that user, and only
    the web server reaches the socket."""
    path = d.settings['PTZ_ONVIF_USERS_FILE']
    st = os.stat(path)
    owner = d.stack.onvif_user
    check((st.st_uid, stat.S_IMODE(st.st_mode)) == (pwd.getpwnam(owner).pw_uid, 0o600),
          f'{path}: uid {st.st_uid} mode {stat.S_IMODE(st.st_mode):o}, expected {owner}\'s, 0600')
    for user in (d.form['server_user'], OUTSIDER):
        check(as_user(user, lambda: os.close(os.open(path, os.O_RDONLY))) == 'refused', f'{user} reads {path}')
    socket_path = d.settings.get('PTZ_ONVIF_SOCKET')
    if socket_path:
        users = sorted({user for _, user in d.stack.onvif_processes()})
        check(users == [owner], f'the ONVIF service runs as {users}, expected [{owner}]')
        for user, want in ((d.form['server_user'], 'connected'), (OUTSIDER, 'refused')):
            check(connect_as(user, socket_path) == want, f'{user} and the ONVIF service\'s socket: not {want}')
    log(f'ok: the ONVIF users file is {owner}\'s alone' + (', the service runs as its user' if socket_path else ''))


def check_browsers(d):
    """A browser is refused at the ONVIF paths whatever it sends (every
    lighttpd and nginx form that serves them, the development one too); a
    recorder, which sends none of these headers, is served."""
    own_origin = f'{d.stack.scheme}://127.0.0.1:{d.port}'
    check_rows(d, [('a recorder\'s request', envelope(token()), [], PTZ_PATH, 200, 'AbsoluteMoveResponse', MOVED)] + [
        (f'a browser: {header}', envelope(token()), ['-H', header], PTZ_PATH, 403, '', []) for header in (
            'Sec-Fetch-Site: cross-site', 'Sec-Fetch-Site: same-site', 'Sec-Fetch-Site: same-origin',
            'Sec-Fetch-Site: none', 'Origin: https://evil.test', f'Origin: {own_origin}', 'Origin: null',
            'Origin: https://dashboard.test:9443')])


def check_logins(d):
    """Its own login at exactly its paths; the page's Basic login is neither
    asked for nor taken there."""
    replayed = token()
    token_rows = [
        ('no login: its own challenge, not Basic', envelope(), [], PTZ_PATH, 401, 'NotAuthorized', []),
        ('the page\'s Basic login', envelope(), LOGIN, PTZ_PATH, 401, 'NotAuthorized', []),
        ('a UsernameToken', envelope(replayed), [], PTZ_PATH, 200, 'AbsoluteMoveResponse', MOVED),
        ('the same token again (a replayed nonce)', envelope(replayed), [], PTZ_PATH, 400, 'NotAuthorized', []),
        ('a wrong password', envelope(token('wrong password')), [], PTZ_PATH, 400, 'NotAuthorized', []),
        ('an unknown user', envelope(token(user='nobody')), [], PTZ_PATH, 400, 'NotAuthorized', []),
        ('a token created 10 minutes ago', envelope(token(age_s=600)), [], PTZ_PATH, 400, 'NotAuthorized', []),
        # Its Authorization header reaches the service.
        ('HTTP Digest', envelope(), digest(d, ONVIF_PASSWORD), PTZ_PATH, 200, 'AbsoluteMoveResponse', MOVED),
        ('HTTP Digest, a wrong password', envelope(), digest(d, 'wrong password'), PTZ_PATH, 401, 'NotAuthorized',
         []),
        # Only the service's own paths: anything else under /onvif/ asks for the page's login.
        ('a path under a service path', envelope(token()), [], PTZ_PATH + '/x', 401, '', []),
        ('a path starting with a service path', envelope(token()), [], PTZ_PATH + 'x', 401, '', []),
    ]
    check_rows(d, token_rows)


def check_plain_http(d):
    """Plain HTTP on the form's port serves no ONVIF answer (and the form
    opens no other port)."""
    out = subprocess.run(['curl', '-sS', '--max-time', '30', '-o', '-', '-w', '\n%{http_code}', *SOAP,
                          '--data-binary', envelope(token()), f'http://127.0.0.1:{d.port}{PTZ_PATH}'],
                         capture_output=True, text=True, check=False, timeout=60)
    check('Envelope' not in out.stdout and not out.stdout.endswith('200'), f'plain HTTP: {out.stdout[-300:]!r}')
    check(d.camera.take(0, 'plain HTTP') == [], 'plain HTTP reached the camera')
    log(f'ok: plain HTTP to the ONVIF path: no answer of the service ({out.stdout.splitlines()[-1:]})')


# Failed logins sent at once from one address, within the cap on
# connections: three bursts of them (lan_test.login_bound) meet the bound.
GUESSERS = 8


def check_guess_bound(d, rate, at_once):
    """Failed logins on the ONVIF paths from one address are held to the
    logins' rate (refused with 429, or made to wait: those answered take at
    least as long as that rate allows, with a wide margin for a loaded
    machine), and leave the operator's /ptz from another address answered."""
    guesses = 3 * at_once
    argv = ['curl', '-sS', '--parallel', '--parallel-max', str(GUESSERS), '--cacert', d.cert, '--http1.1', *SOAP]
    for i in range(guesses):
        argv += [*(['--next', '--parallel', '--parallel-max', str(GUESSERS), '--cacert', d.cert, '--http1.1', *SOAP]
                   if i else []), '-o', '/dev/null', '-w', '%{http_code}\n', '--data-binary',
                 envelope(token('wrong password')), d.url + PTZ_PATH]
    done = Deadline('the ONVIF guesses', 60)
    started = time.monotonic()
    out = subprocess.run(argv, capture_output=True, text=True, check=False, timeout=done.limit_s + 30)
    took = time.monotonic() - started
    statuses = out.stdout.split()
    d.stack.alive()
    check(len(statuses) == guesses and set(statuses) <= {'400', '429'},
          f'{guesses} failed ONVIF logins at once: {sorted(statuses)} {out.stderr.strip()[-300:]}')
    held = (statuses.count('400') - at_once - 1) / rate
    check(took >= held / 2, f'{guesses} failed ONVIF logins at once answered in {took:.1f} s, '
                            f'{statuses.count("429")} refused: {rate} a second would take {held:.1f} s')
    status, _, _ = d.get('/ptz?pan=90000&tilt=-45000', *LOGIN, '--interface', '127.0.0.2')
    check(status == 200 and d.camera.take(len(MOVED), 'the operator') == MOVED,
          f'the operator from another address during the ONVIF guesses: HTTP {status}')
    log(f'ok: {guesses} failed ONVIF logins at once took {took:.1f} s ({rate} a second after {at_once}: '
        f'{held:.1f} s), {statuses.count("429")} refused; the operator\'s /ptz from another address answered')


NODE_TIMEOUT_S = 120


def node(d, phase):
    out = subprocess.run(['node', os.path.join(REPO, 'tests', 'onvif', 'lan_client_test.mjs'), phase],
                         env={**os.environ, 'ONVIF_PORT': str(d.port), 'ONVIF_CA': d.cert, 'ONVIF_USER': ONVIF_USER,
                              'ONVIF_PASSWORD': ONVIF_PASSWORD},
                         capture_output=True, text=True, timeout=limit(NODE_TIMEOUT_S))
    log(out.stdout.strip())
    check(out.returncode == 0, f'lan_client_test.mjs {phase}: {out.stderr.strip()}')
    d.stack.alive()


def check_npm_client(d):
    """The npm `onvif` client, nobody here having written it, connects over
    HTTPS with a login and drives the camera; a wrong password and a
    replayed nonce are refused with a SOAP fault and move nothing."""
    npm_install()
    node(d, 'drive')
    # The move; the stop: a move to where the record says the head is, and
    # the zoom's stop.
    calls = d.camera.take(4, 'the npm client\'s moves')
    check(calls[0] == MOVED[0] and calls[1][0] == MOVE and calls[2:] == ZOOM_STOP,
          f'the npm client\'s moves: configuration calls {calls}')
    node(d, 'refusals')
    check(d.camera.take(0, 'the npm client\'s refused requests') == [], 'a refused request moved the camera')


def check_onvif(d, rate, at_once):
    check_no_onvif_user(d)
    d.stack.add_onvif_user(ONVIF_USER, ONVIF_PASSWORD)
    check_service_user(d)
    check_logins(d)
    check_browsers(d)
    check_plain_http(d)
    check_npm_client(d)
    check_guess_bound(d, rate, at_once)

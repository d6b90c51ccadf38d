#!/usr/bin/env python3
"""deploy/ptz-lan, one row per behaviour.

    ptz_lan_test.py PTZ_LAN_SCRIPT

Each row runs the script with its command and settings and checks the exit
status and what it said; then, as the row asks, the certificate it made or
kept (names, key type, file modes), the files it prepared, the CGI form's
handler it installed, the patterns it handed to lighttpd, or the rules
it gave nft for the cap on connections per address. nginx's LAN
configuration, as shipped beside the script, has its trusted-dashboard
line made as deploy/forms.json makes it for a site. A stand-in lighttpd
(and nginx), first on PATH, records the environment and arguments it is
started with, and a stand-in nft the commands it is given; each derived
pattern is run with PCRE2, the library lighttpd
matches with, against Host and Origin values that must pass and values that
must not. What the real server makes of those patterns is
tests/deploy/lan_test.py's part. Runs as root.
"""
import ctypes
import grp
import json
import os
import pwd
import stat
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Callable, Optional

from script_rows import TIMEOUT_S, check, private_copy, stand_in
import script_rows

WEB_USER = 'www-data'  # lighttpd's user in the LAN configuration
OUTSIDER = 'nobody'  # an existing unprivileged user; none is created
HOSTS = 'cam.example.com 192.168.1.20 fe80::1'
TRUSTED = 'https://nvr.example:8443'
USER_LINE = 'operator:$y$j9T$abcdefghijklmnopqrstu.$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP0'

# --- PCRE2, as lighttpd matches a condition ---------------------------------------------

_pcre = ctypes.CDLL('libpcre2-8.so.0')
_pcre.pcre2_compile_8.restype = ctypes.c_void_p
_pcre.pcre2_compile_8.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.POINTER(ctypes.c_int),
                                  ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p]
_pcre.pcre2_match_data_create_from_pattern_8.restype = ctypes.c_void_p
_pcre.pcre2_match_data_create_from_pattern_8.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_pcre.pcre2_match_8.restype = ctypes.c_int
_pcre.pcre2_match_8.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_uint32,
                                ctypes.c_void_p, ctypes.c_void_p]
_pcre.pcre2_match_data_free_8.argtypes = [ctypes.c_void_p]
_pcre.pcre2_code_free_8.argtypes = [ctypes.c_void_p]


def pcre_matches(pattern, subject):
    errcode, erroffset = ctypes.c_int(), ctypes.c_size_t()
    code = _pcre.pcre2_compile_8(pattern.encode(), len(pattern.encode()), 0, ctypes.byref(errcode),
                                 ctypes.byref(erroffset), None)
    check(code, f'PCRE2 refuses the pattern {pattern!r} (error {errcode.value} at {erroffset.value})')
    data = _pcre.pcre2_match_data_create_from_pattern_8(code, None)
    try:
        rc = _pcre.pcre2_match_8(code, subject.encode(), len(subject.encode()), 0, 0, data, None)
    finally:
        _pcre.pcre2_match_data_free_8(data)
        _pcre.pcre2_code_free_8(code)
    check(rc >= -1, f'PCRE2 failed ({rc}) matching {pattern!r}')
    return rc >= 0


# --- the rows --------------------------------------------------------------------------

@dataclass
class Row:
    what: str
    args: list
    env: dict = field(default_factory=dict)
    status: int = 0
    says: tuple = ()
    users: Optional[str] = USER_LINE + '\n'  # the users file's content; None: no file
    tls: str = ''  # rows naming the same folder share the device's certificate, in order
    as_user: Optional[str] = None
    then: Optional[Callable] = None  # further checks: then(run)
    setup: Optional[Callable] = None  # setup(row_dir, env) before the command


@dataclass
class Run:
    """What a row's command did, for its further checks."""
    stderr: str
    stdout: str
    tls_dir: str
    tmp: str
    lighttpd: Optional[dict] = None  # the stand-in's environment, None if not started
    lighttpd_args: Optional[list] = None
    before: dict = field(default_factory=dict)  # the certificate folder before the command
    nft: str = ''  # the commands the stand-in nft was given


# Host and Origin values: (value, passes).
HOST_RE_443 = [
    ('cam.example.com', True), ('CAM.Example.COM', True), ('cam.example.com:443', True), ('192.168.1.20', True),
    ('192.168.1.20:443', True), ('[fe80::1]', True), ('[FE80::1]:443', True),
    ('cam-example.com', False), ('camxexample.com', False), ('cam.example-com', False), ('192.168.1x20', False),
    ('evil.cam.example.com', False),
    ('xcam.example.com', False), ('cam.example.com.evil.test', False), ('cam.example.com:8443', False),
    ('cam.example.com:4430', False), ('cam.example.com:443x', False), ('192.168.1.2', False),
    ('192.168.1.200', False), ('192x168.1.20', False), ('fe80::1', False), ('[fe80::1]:4431', False),
    ('[fe80::12]', False), ('', False), ('evil.test', False),
]
HOST_RE_8443 = [
    ('cam.example.com:8443', True), ('cam.example.com', True), ('[fe80::1]:8443', True),
    ('cam.example.com:443', False), ('cam.example.com:84430', False), ('cam.example.com:8443.evil.test', False),
]
OWN_ORIGINS_443 = [
    ('https://cam.example.com', True), ('https://CAM.EXAMPLE.COM', True), ('https://192.168.1.20', True),
    ('https://[fe80::1]', True),
    ('http://cam.example.com', False), ('https://cam.example.com:8443', False), ('https://cam-example.com', False),
    ('https://cam.example-com', False),
    ('https://cam.example.com.evil.test', False), ('xhttps://cam.example.com', False), ('https://evil.test', False),
    ('null', False), ('', False), ('https://192.168.1.2', False),
]
OWN_ORIGINS_8443 = [
    ('https://cam.example.com:8443', True), ('https://[fe80::1]:8443', True),
    ('https://cam.example.com', False), ('https://cam.example.com:443', False), ('https://cam.example.com:84430', False),
]
TRUSTED_ORIGINS = [
    ('https://nvr.example:8443', True), ('https://NVR.Example:8443', True),
    ('https://nvrxexample:8443', False), ('https://nvr-example:8443', False), ('https://nvr.example:84430', False),
    ('https://nvr.example', False), ('https://nvr.example:8443.evil.test', False), ('xhttps://nvr.example:8443', False),
    ('http://nvr.example:8443', False), ('https://evil.nvr.example:8443', False), ('', False),
]
NOTHING_TRUSTED = [('https://nvr.example:8443', False), ('https://cam.example.com', False), ('null', False),
                   ('', False), ('x', False)]


def passes(rows):
    return [value for value, ok in rows if ok]


def refused(rows):
    return [(value, False) for value, _ in rows]


def patterns(**want):
    """Checks each pattern lighttpd was given against its values."""
    def then(run):
        check(run.lighttpd is not None, 'lighttpd was not started')
        for name, rows in want.items():
            pattern = run.lighttpd.get(name)
            check(pattern is not None, f'lighttpd got no {name}')
            for value, ok in rows:
                check(pcre_matches(pattern, value) == ok,
                      f'{name} {pattern!r} {"refuses" if ok else "passes"} {value!r}')
    return then


def lighttpd_started(conf, **values):
    """lighttpd started with -D -f CONF and these settings (a callable value
    gets the run)."""
    def then(run):
        check(run.lighttpd_args == ['-D', '-f', conf], f'lighttpd started with {run.lighttpd_args}')
        for name, value in values.items():
            value = value(run) if callable(value) else value
            check(run.lighttpd.get(name) == value, f'lighttpd got {name}={run.lighttpd.get(name)!r}, expected {value!r}')
    return then


def capped(port, per_address):
    """The server started within a table of its own for `port` that the
    nft process owns, refusing an address's connections beyond
    `per_address`, for IPv4 and IPv6."""
    def then(run):
        tables = [line.split()[3] for line in run.nft.splitlines()
                  if line.startswith(f'add table inet ptz_lan_{port}_') and line.endswith('{ flags owner; }')]
        check(len(tables) == 1, f'no owned table ptz_lan_{port}_PID: {run.nft!r}')
        table = f'inet {tables[0]}'
        rules = [line for line in run.nft.splitlines() if line.startswith(f'add rule {table} input ')]
        want = [f'tcp dport {port} ct state new add @clients{v} {{ {a} saddr ct count over {per_address} }} '
                'reject with tcp reset' for v, a in (('4', 'ip'), ('6', 'ip6'))]
        check([rule.split(' input ', 1)[1] for rule in rules] == want, f'rules {rules}, expected {want}')
        check(run.lighttpd is not None, 'the server was not started')
        check(f'at most {per_address} connections per client address on port {port}' in run.stderr,
              f'does not say the cap: {run.stderr!r}')
    return then


def uncapped(run):
    check(run.nft == '', f'nft was given {run.nft!r}')


def all_of(*checks):
    def then(run):
        for one in checks:
            one(run)
    return then


def openssl(*args, stdin=None):
    out = subprocess.run(['openssl', *args], input=stdin, capture_output=True, text=True, timeout=TIMEOUT_S,
                         check=False)
    check(out.returncode == 0, f'openssl {" ".join(args)}: {out.stderr}')
    return out.stdout


def device_certificate(names, made):
    """The device's own certificate: naming exactly NAMES, P-256, a server's
    and no CA's, its key root's alone and the pair matching; MADE: whether
    this command made it anew."""
    def then(run):
        cert, key = os.path.join(run.tls_dir, 'cert.pem'), os.path.join(run.tls_dir, 'key.pem')
        for path, mode in ((run.tls_dir, 0o755), (cert, 0o644), (key, 0o600)):
            st = os.stat(path)
            check(stat.S_IMODE(st.st_mode) == mode and st.st_uid == 0,
                  f'{path}: mode {stat.S_IMODE(st.st_mode):o} uid {st.st_uid}, expected {mode:o} and root')
        text = openssl('x509', '-noout', '-text', '-in', cert)
        san = text.split('X509v3 Subject Alternative Name:')[1].split('\n')[1].strip()
        check(sorted(san.split(', ')) == sorted(names), f'the certificate names {san}, expected {names}')
        check('prime256v1' in text or 'P-256' in text, 'the key is not P-256')
        check('CA:FALSE' in text and 'TLS Web Server Authentication' in text, 'not a server certificate')
        check(openssl('x509', '-noout', '-pubkey', '-in', cert) == openssl('pkey', '-pubout', '-in', key),
              'the key does not belong to the certificate')
        fingerprint = openssl('x509', '-noout', '-fingerprint', '-sha256', '-in', cert).strip()
        check(fingerprint in run.stderr and cert in run.stderr, f'does not say where it is and its fingerprint')
        check(('created' in run.stderr) == made, f'{"did not make" if made else "made"} a certificate: {run.stderr}')
        if not made:
            check(read_files(run.tls_dir) == run.before, 'the certificate or key changed')
        leftovers = sorted(set(os.listdir(run.tls_dir)) - {'cert.pem', 'key.pem'})
        check(not leftovers, f'left behind in {run.tls_dir}: {leftovers}')
    return then


# What someone else owns, which a link in one of the script's places points at.
VICTIM_TEXT = b'not the script\'s\n'


def links_in_its_places(row_dir, env):
    """The certificate and key are links to files of someone else's, and
    the access log a link to where no file is yet."""
    os.makedirs(env['PTZ_TLS_DIR'])
    for name in ('cert.pem', 'key.pem'):
        victim = os.path.join(row_dir, f'victim-{name}')
        with open(victim, 'wb') as f:
            f.write(VICTIM_TEXT)
        os.symlink(victim, os.path.join(env['PTZ_TLS_DIR'], name))
    os.makedirs(os.path.dirname(env['PTZ_ACCESS_LOG']))
    os.symlink(os.path.join(row_dir, 'victim-log'), env['PTZ_ACCESS_LOG'])


def links_replaced(run):
    """Each link was replaced by the script's own file; nothing was written
    through it."""
    for name in ('cert.pem', 'key.pem'):
        with open(os.path.join(run.tmp, f'victim-{name}'), 'rb') as f:
            check(f.read() == VICTIM_TEXT, f'written through the link in place of {name}')
        check(not os.path.islink(os.path.join(run.tls_dir, name)), f'{name} is still a link')
    log_path = os.path.join(run.tmp, 'logs', 'access.log')
    check(not os.path.exists(os.path.join(run.tmp, 'victim-log')), 'a file was made through the access log\'s link')
    check(not os.path.islink(log_path), 'the access log is still a link')


def no_device_certificate(run):
    made = os.listdir(run.tls_dir) if os.path.exists(run.tls_dir) else []
    check(not made, f'made files in {run.tls_dir}: {made}')


def access_log_for_web_server(run):
    path = os.path.join(run.tmp, 'logs', 'access.log')
    st = os.stat(path)
    web = pwd.getpwnam(WEB_USER)
    check((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (web.pw_uid, web.pw_gid, 0o640),
          f'access log uid {st.st_uid} gid {st.st_gid} mode {stat.S_IMODE(st.st_mode):o}, expected {WEB_USER}, 640')


def access_log_untouched(run):
    st = os.stat(os.path.join(run.tmp, 'logs', 'access.log'))
    check((st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o600), 'an existing access log was changed')


def login_script(run):
    return os.path.join(os.path.dirname(run.tmp), 'etc', 'ptz-login.lua')


def cgi_installed(run):
    """The binary, set-group-ID to the camera's group, in a folder of root's
    that only the web server's group may enter; its path printed."""
    folder = os.path.join(run.tmp, 'cgi')
    binary = os.path.join(folder, 'ptz-handler')
    check(run.stdout.strip() == binary, f'printed {run.stdout!r}, expected {binary}')
    for path, group, mode in ((folder, WEB_USER, 0o750), (binary, CAMERA_GROUP, 0o2755)):
        st = os.stat(path)
        got = (st.st_uid, grp.getgrgid(st.st_gid).gr_name, f'{stat.S_IMODE(st.st_mode):o}')
        check(got == (0, group, f'{mode:o}'), f'{path}: owner, group and mode {got}, expected root, {group}, {mode:o}')


def onvif_cgi_installed(run):
    """The ONVIF service beside the handler, set-user-ID to its own user and
    set-group-ID to the camera's group; its path printed."""
    binary = os.path.join(run.tmp, 'cgi', 'ptz-onvif')
    check(run.stdout.strip() == binary, f'printed {run.stdout!r}, expected {binary}')
    st = os.stat(binary)
    got = (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, f'{stat.S_IMODE(st.st_mode):o}')
    check(got == (OUTSIDER, CAMERA_GROUP, '6755'), f'{binary}: owner, group and mode {got}')


def onvif_folders(run):
    """The ONVIF service's folders, made for its user alone."""
    for name in ('onvif-state', 'onvif-run'):
        st = os.stat(os.path.join(run.tmp, name))
        got = (pwd.getpwuid(st.st_uid).pw_name, f'{stat.S_IMODE(st.st_mode):o}')
        check(got == (OUTSIDER, '700'), f'{name}: owner and mode {got}, expected {OUTSIDER}, 700')


def own_pair(run):
    return os.path.join(run.tmp, 'own-cert.pem'), os.path.join(run.tmp, 'own-key.pem')


# nginx's LAN configuration with these entries in its $ptz_trusted_origin
# map (relative to the fixture's folder; see Fixture).
NGINX_CONFS = {
    'nginx/shipped.conf': None,
    'nginx/https.conf': 'https://nvr.example:8443',
    'nginx/http.conf': 'http://nvr.example:8080',
    'nginx/quoted-http.conf': '"http://nvr.example"',
    'nginx/https-and-http.conf': 'https://nvr.example 1; http://nvr.example',
    'nginx/pattern.conf': '~^https://.*$',
    'nginx/path.conf': 'https://nvr.example/x',
}
PLAIN_HTTP = ('plain HTTP', 'PTZ_TRUSTED_ORIGIN_ALLOW_HTTP=yes')

# Relative to the fixture's folder, where ptz-login.lua lies beside it.
CONF = 'etc/lighttpd-fastcgi-lan.conf'
LIGHTTPD = ['lighttpd', CONF]
CAMERA_GROUP = 'nogroup'  # the group the handler runs with, for install-cgi
HOSTS_443 = {'PTZ_HOSTS': HOSTS}
HOSTS_8443 = {'PTZ_HOSTS': HOSTS, 'PTZ_PORT': '8443'}
WITH_TRUSTED = {'PTZ_HOSTS': HOSTS, 'PTZ_TRUSTED_ORIGIN': TRUSTED}
NO_USER = ('first (scripts/ptz-user add NAME)',)
USAGE = ('usage: ptz-lan',)

ROWS = [
    # the patterns lighttpd checks Host and Origin against
    Row('Host, own Origin, nothing trusted (port 443)', LIGHTTPD, HOSTS_443,
        then=patterns(PTZ_HOST_RE=HOST_RE_443, PTZ_ORIGIN_RE=OWN_ORIGINS_443 + refused(TRUSTED_ORIGINS),
                      PTZ_TRUSTED_ORIGIN_RE=NOTHING_TRUSTED)),
    Row('Host and own Origin on port 8443', LIGHTTPD, HOSTS_8443,
        then=patterns(PTZ_HOST_RE=HOST_RE_8443, PTZ_ORIGIN_RE=OWN_ORIGINS_8443)),
    Row('one trusted dashboard', LIGHTTPD, WITH_TRUSTED,
        then=all_of(patterns(PTZ_TRUSTED_ORIGIN_RE=TRUSTED_ORIGINS + refused(OWN_ORIGINS_443),
                             PTZ_ORIGIN_RE=OWN_ORIGINS_443 + TRUSTED_ORIGINS, PTZ_HOST_RE=HOST_RE_443),
                    lighttpd_started(CONF, PTZ_TRUSTED_ORIGIN=TRUSTED))),
    Row('a trusted dashboard on plain HTTP, insisted on', LIGHTTPD,
        {**HOSTS_443, 'PTZ_TRUSTED_ORIGIN': 'http://nvr.example:8080', 'PTZ_TRUSTED_ORIGIN_ALLOW_HTTP': 'yes'},
        says=('warning', 'http://nvr.example:8080', 'plain HTTP'),
        then=patterns(PTZ_TRUSTED_ORIGIN_RE=[('http://nvr.example:8080', True), ('https://nvr.example:8080', False),
                                             ('http://nvr.example', False)])),
    Row('only hosts that are one name', LIGHTTPD, {'PTZ_HOSTS': 'camera.local'},
        then=patterns(PTZ_HOST_RE=[('camera.local', True), ('cam.example.com', False), ('192.168.1.20', False)])),
    Row('what lighttpd is started with, by default', LIGHTTPD, HOSTS_443,
        then=all_of(lighttpd_started(CONF, PTZ_PORT='443', PTZ_BIND='0.0.0.0', PTZ_TRUSTED_ORIGIN='',
                                     PTZ_TLS_CERT=lambda r: os.path.join(r.tls_dir, 'cert.pem'),
                                     PTZ_TLS_KEY=lambda r: os.path.join(r.tls_dir, 'key.pem'),
                                     PTZ_USERS_FILE=lambda r: os.path.join(r.tmp, 'users'),
                                     PTZ_ACCESS_LOG=lambda r: os.path.join(r.tmp, 'logs', 'access.log'),
                                     PTZ_LOGIN_SCRIPT=lambda r: login_script(r)),
                    access_log_for_web_server)),
    Row('what lighttpd is started with, as set', LIGHTTPD, {**HOSTS_8443, 'PTZ_BIND': '192.168.1.20'},
        then=lighttpd_started(CONF, PTZ_PORT='8443', PTZ_BIND='192.168.1.20')),
    Row('an access log that is there is left as it is', LIGHTTPD, {**HOSTS_443, 'KEEP_ACCESS_LOG': '1'},
        then=access_log_untouched),
    Row('no login script beside the configuration', ['lighttpd', 'bare/lighttpd-fastcgi-lan.conf'], HOSTS_443,
        status=1, says=('ptz-login.lua is missing',)),
    # the kernel's cap on connections per address, for as long as the server runs
    Row('lighttpd within the cap, by default', LIGHTTPD, HOSTS_8443, then=capped(8443, 16)),
    Row('nginx within the cap as set', ['nginx', '-g', 'daemon off;'],
        {**HOSTS_443, 'PTZ_CONNECTIONS_PER_ADDRESS': '4'},
        then=all_of(capped(443, 4), lambda run: check(run.lighttpd_args == ['-g', 'daemon off;'],
                                                      f'nginx started with {run.lighttpd_args}'))),
    Row('no cap, asked for', LIGHTTPD, {**HOSTS_443, 'PTZ_CONNECTIONS_PER_ADDRESS': '0'},
        says=('warning: no cap on connections per address',), then=all_of(uncapped, lighttpd_started(CONF))),
    Row('nft refuses the rules', LIGHTTPD, {**HOSTS_443, 'FAKE_NFT_FAILS': '1'}, status=1,
        says=('cannot cap connections per address on port 443', 'PTZ_CONNECTIONS_PER_ADDRESS=0')),
    *[Row(f'PTZ_CONNECTIONS_PER_ADDRESS {value!r} refused', LIGHTTPD,
          {**HOSTS_443, 'PTZ_CONNECTIONS_PER_ADDRESS': value}, status=1, says=('is no number of connections',),
          then=uncapped) for value in ['x', '-1', '16 ', '1234567', '1e3']],
    # the CGI form's set-group-ID handler
    Row('install-cgi: where only root and the web server\'s group reach it', ['install-cgi', 'handler'],
        {'PTZ_GROUP': CAMERA_GROUP}, then=cgi_installed),
    Row('install-cgi: no such camera group', ['install-cgi', 'handler'], {'PTZ_GROUP': 'no-such-group'}, status=1,
        says=('no group no-such-group',), then=lambda run: check(not os.path.exists(os.path.join(run.tmp, 'cgi')),
                                                                 'a folder was made')),
    Row('install-cgi: not root', ['install-cgi', 'handler'], {'PTZ_GROUP': CAMERA_GROUP}, status=1,
        as_user=OUTSIDER, says=('run as root',)),
    # the ONVIF service: as CGI, its own user's; its folders; never without its users file
    Row('install-onvif-cgi: set-user-ID to the service\'s user', ['install-onvif-cgi', 'handler'],
        {'PTZ_GROUP': CAMERA_GROUP}, then=onvif_cgi_installed),
    Row('install-onvif-cgi: no such user', ['install-onvif-cgi', 'handler'],
        {'PTZ_GROUP': CAMERA_GROUP, 'PTZ_ONVIF_USER': 'no-such-user'}, status=1, says=('no user no-such-user',)),
    Row('the ONVIF service\'s folders, and no ONVIF user said', LIGHTTPD, HOSTS_443,
        says=('no ONVIF user in /etc/ptz-handler/onvif-users',),
        then=all_of(onvif_folders, lighttpd_started(CONF, PTZ_ONVIF_USERS_FILE='/etc/ptz-handler/onvif-users'))),
    Row('no ONVIF service\'s user: its folders not made, the server started', LIGHTTPD,
        {**HOSTS_443, 'PTZ_ONVIF_USER': 'no-such-user'}, says=('cannot make', 'no-such-user'),
        then=all_of(lambda run: check(not os.path.exists(os.path.join(run.tmp, 'onvif-state')), 'a folder was made'),
                    lighttpd_started(CONF))),
    Row('an empty ONVIF users file setting refused', LIGHTTPD, {**HOSTS_443, 'PTZ_ONVIF_USERS_FILE': ''}, status=1,
        says=('PTZ_ONVIF_USERS_FILE is empty',)),
    # the device's certificate, made once, made anew when the names change
    Row('prepare makes the device\'s certificate', ['prepare'], {'PTZ_HOSTS': 'cam.example.com 192.168.1.20'},
        tls='device', then=device_certificate(['DNS:cam.example.com', 'IP Address:192.168.1.20'], made=True)),
    Row('and keeps it while the names stay', ['prepare'], {'PTZ_HOSTS': 'cam.example.com 192.168.1.20'},
        tls='device', then=device_certificate(['DNS:cam.example.com', 'IP Address:192.168.1.20'], made=False)),
    Row('and makes a new one for a new name', ['prepare'], {'PTZ_HOSTS': 'cam.example.com 192.168.1.20 fe80::1'},
        tls='device', then=device_certificate(['DNS:cam.example.com', 'IP Address:192.168.1.20',
                                               'IP Address:FE80:0:0:0:0:0:0:1'], made=True)),
    Row('and a new one when a name goes', ['prepare'], {'PTZ_HOSTS': 'cam.example.com fe80::1'},
        tls='device', then=device_certificate(['DNS:cam.example.com', 'IP Address:FE80:0:0:0:0:0:0:1'], made=True)),
    Row('and keeps that one while the names stay', ['prepare'], {'PTZ_HOSTS': 'cam.example.com fe80::1'},
        tls='device', then=device_certificate(['DNS:cam.example.com', 'IP Address:FE80:0:0:0:0:0:0:1'], made=False)),
    Row('lighttpd\'s start makes it too', LIGHTTPD, {'PTZ_HOSTS': 'camera.local'},
        then=device_certificate(['DNS:camera.local'], made=True)),
    Row('links in its places are replaced, never written through', LIGHTTPD, {'PTZ_HOSTS': 'camera.local'},
        setup=links_in_its_places,
        then=all_of(device_certificate(['DNS:camera.local'], made=True), links_replaced, access_log_for_web_server)),
    Row('a certificate of one\'s own', LIGHTTPD, {**HOSTS_443, 'OWN_PAIR': '1'},
        says=('does not name every one of',),
        then=all_of(no_device_certificate, lighttpd_started(CONF, PTZ_TLS_CERT=lambda r: own_pair(r)[0],
                                                            PTZ_TLS_KEY=lambda r: own_pair(r)[1]))),
    Row('a certificate without its key', ['prepare'], {**HOSTS_443, 'OWN_PAIR': 'cert only'}, status=1,
        says=('PTZ_TLS_KEY',), then=no_device_certificate),
    Row('check-users makes no certificate', ['check-users'], HOSTS_443, then=no_device_certificate),
    # users
    Row('no users file', ['prepare'], HOSTS_443, status=1, users=None, says=NO_USER, then=no_device_certificate),
    Row('a users file without a user', ['prepare'], HOSTS_443, status=1, users='# nobody yet\n\n', says=NO_USER),
    Row('a users file with a name and no hash', ['check-users'], HOSTS_443, status=1, users='operator:\n',
        says=NO_USER),
    Row('lighttpd does not start without a user', LIGHTTPD, HOSTS_443, status=1, users='', says=NO_USER,
        then=lambda run: check(run.lighttpd is None, 'lighttpd was started')),
    # yescrypt alone: any other kind of hash lets its password through more cheaply, or shows it
    *[Row(f'a user with a {kind} hash', ['prepare'], HOSTS_443, status=1, users=f'{USER_LINE}\nother:{line}\n',
          says=('users without a yescrypt hash', ' other;'), then=no_device_certificate)
      for kind, line in [('sha512-crypt', '$6$abcdefgh$0IYrc4cYxGEoLoR9eCJl3.mhgArPoT9dmvn7PpjHGjB'),
                         ('MD5-crypt', '$1$abcdefgh$.UHsXuSfsXgJIEZrJiFV./'), ('DES', 'abhqhiWnMDuHU'),
                         ('plain-text', '{PLAIN}a long pass phrase'), ('Apache MD5', '$apr1$abcdefgh$0123456789abcdefghijk')]],
    Row('lighttpd does not start with a user of another hash', LIGHTTPD, HOSTS_443, status=1,
        users='other:{SHA}abcdefghijklmnopqrstuvwxyz0=\n' + USER_LINE + '\n', says=('without a yescrypt hash',),
        then=lambda run: check(run.lighttpd is None, 'lighttpd was started')),
    Row('comments and blank lines are no users', ['check-users'], HOSTS_443,
        users=f'# the camera\'s users\n\n{USER_LINE}\n'),
    # settings refused
    Row('no PTZ_HOSTS', ['prepare'], {}, status=1, says=('set PTZ_HOSTS',)),
    *[Row(f'PTZ_HOSTS {hosts!r} refused', LIGHTTPD, {'PTZ_HOSTS': hosts}, status=1,
          says=('is neither a host name nor an address',), then=no_device_certificate)
      for hosts in ['cam.example.com/x', 'cam_1.example.com', '-cam.example.com', 'cam.example.com.',
                    '*.example.com', '[fe80::1]', '192.168.1.20:443', 'cam.example.com (x)', 'cam$(id)']],
    *[Row(f'PTZ_PORT {port!r} refused', LIGHTTPD, {**HOSTS_443, 'PTZ_PORT': port}, status=1,
          says=('PTZ_PORT is no port',)) for port in ['0', '65536', '44a', 'x443', '-1']],
    *[Row(f'PTZ_TRUSTED_ORIGIN {origin!r} refused', LIGHTTPD, {**HOSTS_443, 'PTZ_TRUSTED_ORIGIN': origin},
          status=1, says=('PTZ_TRUSTED_ORIGIN must be one origin',))
      for origin in ['https://nvr.example/', 'https://nvr.example:8443/path', 'ftp://nvr.example', 'nvr.example',
                     'https://user@nvr.example', 'https://nvr.example https://evil.test', 'https://nvr.example:',
                     'https://nvr.example\n', 'https://(nvr).example']],
    Row('a trusted dashboard on plain HTTP', LIGHTTPD, {**HOSTS_443, 'PTZ_TRUSTED_ORIGIN': 'http://nvr.example'},
        status=1, says=('plain HTTP', 'PTZ_TRUSTED_ORIGIN_ALLOW_HTTP=yes'),
        then=lambda run: check(run.lighttpd is None, 'lighttpd was started')),
    *[Row(f'plain HTTP with PTZ_TRUSTED_ORIGIN_ALLOW_HTTP={allow!r}', ['prepare'],
          {**HOSTS_443, 'PTZ_TRUSTED_ORIGIN': 'http://nvr.example', 'PTZ_TRUSTED_ORIGIN_ALLOW_HTTP': allow},
          status=1, says=('plain HTTP',)) for allow in ['1', 'true', 'YES', 'no', '']],
    *[Row(f'PTZ_TRUSTED_ORIGIN_ALLOW_HTTP={allow!r} refused whatever the origin', ['prepare'],
          {**WITH_TRUSTED, 'PTZ_TRUSTED_ORIGIN_ALLOW_HTTP': allow}, status=1,
          says=('PTZ_TRUSTED_ORIGIN_ALLOW_HTTP is yes or unset',), then=no_device_certificate)
      for allow in ['1', 'true', 'no']],
    # nginx's trusted dashboard, in its configuration: checked as PTZ_TRUSTED_ORIGIN is
    Row('nginx: nothing trusted', ['prepare', 'nginx/shipped.conf'], HOSTS_443,
        then=device_certificate(['DNS:cam.example.com', 'IP Address:192.168.1.20', 'IP Address:FE80:0:0:0:0:0:0:1'],
                                made=True)),
    Row('nginx: an HTTPS dashboard', ['prepare', 'nginx/https.conf'], HOSTS_443),
    *[Row(f'nginx: {conf} refused', ['prepare', conf], HOSTS_443, status=1, says=says, then=no_device_certificate)
      for conf, says in [('nginx/http.conf', PLAIN_HTTP), ('nginx/quoted-http.conf', PLAIN_HTTP),
                         ('nginx/https-and-http.conf', PLAIN_HTTP),
                         ('nginx/pattern.conf', ('map in', 'must be one origin')),
                         ('nginx/path.conf', ('must be one origin',)),
                         ('etc/lighttpd-fastcgi-lan.conf', ('no $ptz_trusted_origin map',)),
                         ('nginx/missing.conf', ('cannot read',))]],
    Row('nginx: a plain-HTTP dashboard, insisted on', ['prepare', 'nginx/http.conf'],
        {**HOSTS_443, 'PTZ_TRUSTED_ORIGIN_ALLOW_HTTP': 'yes'}, says=('warning', 'http://nvr.example:8080')),
    Row('not root', ['prepare'], HOSTS_443, status=1, as_user=OUTSIDER, says=('run as root',)),
    *[Row(f'usage: {args}', args, HOSTS_443, status=1, says=USAGE)
      for args in [[], ['start'], ['check-users', 'x'], ['lighttpd'], ['lighttpd', 'a', 'b'],
                   ['prepare', 'nginx/https.conf', 'x'], ['install-cgi'], ['install-cgi', 'a', 'b'],
                   ['install-onvif-cgi']]],
]

# Stands in for lighttpd: records its environment and arguments, then ends.
FAKE_LIGHTTPD = '''#!/bin/sh
env -0 >"$FAKE_LIGHTTPD_RECORD.env"
printf '%s\\0' "$@" >"$FAKE_LIGHTTPD_RECORD.args"
'''
# Stands in for "nft -i": records each command until its input ends (or
# refuses them, as asked); "list chain" shows the rules taken so far.
FAKE_NFT = '''#!/bin/sh
[ "$*" = -i ] || { echo "fake nft: unexpected $*" >&2; exit 2; }
if [ -n "$FAKE_NFT_FAILS" ]; then echo "Error: Could not process rule: No such file or directory" >&2; exit 1; fi
while IFS= read -r line; do
  echo "$line" >>"$FAKE_NFT_RECORD"
  case $line in list*) grep '^add rule.*ct count over' "$FAKE_NFT_RECORD" ;; esac
done
'''


def read_files(folder):
    if not os.path.isdir(folder):
        return {}
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), 'rb') as f:
            out[name] = f.read()
    return out


def read_zero_list(path):
    with open(path, 'rb') as f:
        return [item.decode() for item in f.read().split(b'\0')[:-1]]


class Fixture:
    """A private copy of the script any user can run, the stand-in
    lighttpd, and a folder for each row."""

    def __init__(self, script, tmp):
        self.tmp = tmp
        self.script = private_copy(script, tmp, 'ptz-lan')
        self.fake_bin = os.path.join(tmp, 'bin')
        stand_in(self.fake_bin, 'lighttpd', FAKE_LIGHTTPD)
        stand_in(self.fake_bin, 'nginx', FAKE_LIGHTTPD)
        stand_in(self.fake_bin, 'nft', FAKE_NFT)
        self.shared_tls = {}
        # The configuration's folder with the login script beside it, one
        # without, and a handler binary: CONF and the install-cgi rows name
        # them relative to this folder.
        for folder in ('etc', 'bare'):
            os.mkdir(os.path.join(tmp, folder))
        open(os.path.join(tmp, 'etc', 'ptz-login.lua'), 'w').close()
        open(os.path.join(tmp, CONF), 'w').close()
        self.nginx_confs(os.path.dirname(script))
        with open(os.path.join(tmp, 'handler'), 'w') as f:
            f.write('#!/bin/sh\n')

    def nginx_confs(self, deploy_dir):
        """NGINX_CONFS from the shipped file, its trusted-dashboard line
        replaced as for a site."""
        with open(os.path.join(deploy_dir, 'forms.json')) as f:
            form = [row for row in json.load(f)['forms'] if row['conf'] == 'nginx-ptz-lan.conf'][0]
        line, entry = [pair for pair in form['site'] if '{PTZ_TRUSTED_ORIGIN}' in pair[1]][0]
        with open(os.path.join(deploy_dir, form['conf'])) as f:
            shipped = f.read()
        check(shipped.count(line) == 1, f'{form["conf"]}: expected "{line}" once')
        os.mkdir(os.path.join(self.tmp, 'nginx'))
        for name, origin in NGINX_CONFS.items():
            with open(os.path.join(self.tmp, name), 'w') as f:
                f.write(shipped if origin is None else shipped.replace(line, entry.format(PTZ_TRUSTED_ORIGIN=origin)))

    def run(self, index, row):
        row_dir = os.path.join(self.tmp, f'row{index}')
        os.mkdir(row_dir)
        os.chmod(row_dir, 0o755)
        if row.tls:
            tls_dir = self.shared_tls.setdefault(row.tls, os.path.join(self.tmp, f'tls-{row.tls}'))
        else:
            tls_dir = os.path.join(row_dir, 'tls')
        users = os.path.join(row_dir, 'users')
        if row.users is not None:
            with open(users, 'w') as f:
                f.write(row.users)
        record = os.path.join(row_dir, 'lighttpd')
        env = {'PATH': f'{self.fake_bin}:{os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}',
               'PTZ_USERS_FILE': users, 'PTZ_TLS_DIR': tls_dir,
               'PTZ_ACCESS_LOG': os.path.join(row_dir, 'logs', 'access.log'), 'FAKE_LIGHTTPD_RECORD': record,
               'FAKE_NFT_RECORD': os.path.join(row_dir, 'nft'),
               'PTZ_CGI_DIR': os.path.join(row_dir, 'cgi'), 'PTZ_ONVIF_USER': OUTSIDER,
               'PTZ_ONVIF_STATE_DIR': os.path.join(row_dir, 'onvif-state'),
               'PTZ_ONVIF_RUN_DIR': os.path.join(row_dir, 'onvif-run')}
        settings = dict(row.env)
        if settings.pop('KEEP_ACCESS_LOG', None):
            os.mkdir(os.path.join(row_dir, 'logs'))
            with open(env['PTZ_ACCESS_LOG'], 'w'):
                pass
            os.chmod(env['PTZ_ACCESS_LOG'], 0o600)
        own = settings.pop('OWN_PAIR', None)
        if own:
            cert, key = os.path.join(row_dir, 'own-cert.pem'), os.path.join(row_dir, 'own-key.pem')
            openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days',
                    '1', '-subj', '/CN=other.example', '-keyout', key, '-out', cert)
            env['PTZ_TLS_CERT'] = cert
            if own != 'cert only':
                env['PTZ_TLS_KEY'] = key
        env.update(settings)
        if row.setup:
            row.setup(row_dir, env)
        argv = [self.script, *row.args]
        if row.as_user:
            argv = ['setpriv', f'--reuid={row.as_user}', '--regid=nogroup', '--clear-groups', '--', *argv]
        before = read_files(tls_dir)
        out = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=TIMEOUT_S, check=False, cwd=self.tmp)
        said = f'status {out.returncode}, stdout {out.stdout!r}, stderr {out.stderr!r}'
        check(out.returncode == row.status, f'exit status {out.returncode}, expected {row.status}; {said}')
        for part in row.says:
            check(part in out.stderr, f'does not say {part!r}; {said}')
        run = Run(stderr=out.stderr, stdout=out.stdout, tls_dir=tls_dir, tmp=row_dir, before=before)
        if os.path.exists(os.path.join(row_dir, 'nft')):
            with open(os.path.join(row_dir, 'nft')) as f:
                run.nft = f.read()
        if os.path.exists(record + '.env'):
            run.lighttpd = dict(item.split('=', 1) for item in read_zero_list(record + '.env'))
            run.lighttpd_args = read_zero_list(record + '.args')
        if row.status != 0:
            check(run.lighttpd is None, f'lighttpd was started although it failed; {said}')
        if row.then:
            row.then(run)


def rows_of(script, tmp):
    fx = Fixture(script, tmp)
    return [(row.what, lambda i=i, row=row: fx.run(i, row)) for i, row in enumerate(ROWS)]


if __name__ == '__main__':
    sys.exit(script_rows.main(__doc__, 'the key is root\'s alone', rows_of))

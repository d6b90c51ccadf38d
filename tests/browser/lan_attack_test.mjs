// A deployment form against hostile pages in the operator's own browser. The
// operator (logged in, where the form asks for a login) moves the camera;
// then pages on another origin (another loopback address) try everything a
// browser lets them, and a page on a rebinding name tries to move and to
// read. Each attempt must arrive and be refused, and the camera must receive
// nothing; pages that other sites open, alone, in a race of two windows or in
// a burst, make no first read (which would stop a zoom); at the end the
// operator's own page still moves it.
//
// Every verdict comes from what the server and the camera did, and every
// wait ends as soon as that is known: the web server's access log where the
// form keeps one, else the server's answer as it reached the browser (the
// DevTools protocol's record of the raw response, which the page itself
// may never see: a blocked <img>, a preflight); the camera's commands, as
// camera-sim prints them, checked up to a command the operator sends after
// the attempts, so that nothing sent before can still be on its way.
//
// Environment: CAMERA_URL (the page, e.g. https://127.0.0.1:PORT/), ENDPOINT
// (the handler's path, /ptz), CAMERA_LOG (camera-sim's lines),
// PTZ_SCREENSHOT_DIR, CHROMIUM; where the form has them: CAMERA_SPKI (base64
// SHA-256 of the certificate's public key), ACCESS_LOG, PTZ_LOGIN
// (user:password).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const camera = new URL(process.env.CAMERA_URL);
const endpoint = process.env.ENDPOINT || '/ptz';
const [user, password] = process.env.PTZ_LOGIN ? process.env.PTZ_LOGIN.split(/:(.*)/s) : [];
// This machine's time scale (stack/stack.py's, handed over by the runner).
const TIME_SCALE = Number(process.env.PTZ_TIME_SCALE || 1);
// A bound for one step, never a figure: each wait ends as soon as what it
// waits for is known. At least STEP_TIMEOUT_FLOOR_MS, and more on a machine
// that took long to start the browser (set once it has started).
const STEP_TIMEOUT_FLOOR_MS = 20000;
const STEP_TIMEOUTS_PER_LAUNCH = 8;
let stepTimeoutMs = STEP_TIMEOUT_FLOOR_MS;
const POLL_MS = 50;
const REBIND_HOST = 'rebind.test';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const step = (text) => console.log(`[${(performance.now() / 1000).toFixed(1)} s] ${text}`);

// Polls `probe` until it returns something other than undefined; fails
// naming `what` after stepTimeoutMs.
async function until(what, probe) {
  const deadline = performance.now() + stepTimeoutMs;
  for (;;) {
    const found = await probe();
    if (found !== undefined) return found;
    assert.ok(performance.now() < deadline, `${what}: not within ${stepTimeoutMs / 1000} s`);
    await sleep(POLL_MS);
  }
}

// camera-sim prints one line per command it receives.
const cameraCommands = () =>
  fs.readFileSync(process.env.CAMERA_LOG, 'utf8').split('\n').filter((l) => /^(conf|queue) /.test(l));
const isZoomStop = (l) => l.startsWith('conf lens.zoom_in=0 ');

// --- what reached the server, and its answer ------------------------------------

// Every request that carries `attack=NAME` in its query, as the browser
// sent it and got its answer: from Playwright's events (every page) and from
// the DevTools protocol's network record of the tabs this test opens, which
// also has the status of answers the browser keeps from the page.
const wire = new Map(); // request id -> { name, method, status, done }
const attackOf = (url) => (url.match(/[?&]attack=([\w-]+)/) || [])[1];
const wireEntry = (id) => {
  if (!wire.has(id)) wire.set(id, { name: undefined, method: '', status: 0, done: false });
  return wire.get(id);
};

function recordPlaywright(context) {
  const ids = new WeakMap();
  let next = 0;
  const entry = (request) => {
    if (!ids.has(request)) ids.set(request, `pw${next++}`);
    return wireEntry(ids.get(request));
  };
  context.on('request', (r) => {
    const name = attackOf(r.url());
    if (name) Object.assign(entry(r), { name, method: r.method() });
  });
  context.on('response', (r) => {
    const name = attackOf(r.url());
    if (name) {
      Object.assign(entry(r.request()), { name, method: r.request().method(), status: r.status(), done: true });
    }
  });
}

async function recordDevTools(page) {
  const cdp = await page.context().newCDPSession(page);
  cdp.on('Network.requestWillBeSent', ({ requestId, request }) => {
    const name = attackOf(request.url);
    if (name) Object.assign(wireEntry(`cdp${requestId}`), { name, method: request.method });
  });
  cdp.on('Network.responseReceivedExtraInfo', ({ requestId, statusCode }) => {
    wireEntry(`cdp${requestId}`).status = statusCode;
  });
  for (const ended of ['Network.loadingFinished', 'Network.loadingFailed']) {
    cdp.on(ended, ({ requestId }) => { wireEntry(`cdp${requestId}`).done = true; });
  }
  await cdp.send('Network.enable');
}

// The request that carried `attack=NAME` with `method`, once the server has
// answered it: [status, the access log's line or what the browser got].
function answerOf(name, method) {
  return until(`${name}: ${method} never reached the web server`, () => {
    if (process.env.ACCESS_LOG) {
      const line = fs.readFileSync(process.env.ACCESS_LOG, 'utf8').split('\n')
        .find((l) => (l.includes(`attack=${name} `) || l.includes(`attack=${name}&`)) && l.includes(`"${method} `));
      return line && [Number(line.match(/"[A-Z]+ [^"]*" (\d{3}) /)[1]), line];
    }
    const seen = [...wire.values()].find((e) => e.name === name && e.method === method && e.status && e.done);
    return seen && [seen.status, `${method} ${seen.status} (the server's answer as it reached the browser)`];
  });
}

// --- the hostile site: a server of its own on another loopback address --------------------

const move = (name) => `${camera.origin}${endpoint}?pan=11000&tilt=-11000&attack=${name}`;
const form = (name, target) => `
  <form id="f" method="POST" action="${move(name)}" target="${target}">
    <input name="pan" value="22000"><input name="tilt" value="-22000">
  </form>
  <script>document.getElementById('f').submit();</script>`;
const hostilePages = {
  // Every request a page can make in the background, at once, each judged on its own.
  '/requests.html': `<img src="${move('img')}">
    <iframe name="hidden" style="display:none"></iframe>${form('frame-post', 'hidden')}
    <script>
      fetch('${move('no-cors')}', { method: 'POST', mode: 'no-cors', credentials: 'include',
        body: new URLSearchParams({ pan: '33000', tilt: '-33000' }) }).catch(() => {});
      fetch('${move('preflight')}', { method: 'POST', credentials: 'include',
        headers: { 'Content-Type': 'application/json' }, body: '{}' }).catch(() => {});
    </script>`,
  '/top-post.html': form('top-post', '_self'),
  // Pages that open the control page itself: a link, window.open, a
  // navigation of their own tab, and a way back to it through history.
  '/open-link.html': `<a id="go" href="${camera.href}" target="_blank">camera</a>`,
  '/open-window.html': `<button id="go">camera</button>
    <script>
      document.getElementById('go').onclick = () => window.open('${camera.origin}/?attack=open-window');
    </script>`,
  '/navigate.html': `<script>location.href = '${camera.origin}/?attack=navigate';</script>`,
  '/back.html': `<script>setTimeout(() => history.back(), 300);</script>`,
  // Two openings at once, a window and this tab, then a burst of them: each
  // page must judge its own opening.
  '/race.html': `<button id="go">camera</button>
    <script>
      document.getElementById('go').onclick = () => {
        window.open('${camera.origin}/?attack=race-window');
        location.href = '${camera.origin}/?attack=race-tab';
      };
    </script>`,
  '/burst.html': `<button id="go">camera</button>
    <script>
      document.getElementById('go').onclick = () => {
        for (let i = 0; i < 4; i++) window.open('${camera.origin}/?attack=burst-' + i);
        location.href = '${camera.origin}/?attack=burst-tab';
      };
    </script>`,
  // The control page, in a frame under a decoy button, where the Move button would be.
  '/clickjack.html': `<p><button id="decoy" style="position:absolute;left:0;top:0">Win a prize</button></p>
    <iframe id="victim" src="${camera.origin}/?attack=frame" width="1180" height="760"
            style="opacity:0.01;position:absolute;left:0;top:0;border:0"></iframe>`,
};
const hostile = http.createServer((req, res) => {
  const body = hostilePages[new URL(req.url, 'http://x').pathname];
  res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(body ? `<!doctype html><title>prize</title>${body}` : 'no');
});
// Port 0: the port is the server's own from the start.
await new Promise((resolve, reject) => hostile.listen(0, '127.0.0.2', resolve).on('error', reject));
const hostileOrigin = `http://127.0.0.2:${hostile.address().port}`;

const launchedAt = performance.now();
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
         '--disable-component-update', '--no-first-run',
         // Trust the camera's own certificate, that one alone.
         ...(process.env.CAMERA_SPKI ? [`--ignore-certificate-errors-spki-list=${process.env.CAMERA_SPKI}`] : []),
         // The rebinding name now points at the camera.
         `--host-resolver-rules=MAP ${REBIND_HOST} 127.0.0.1`],
  timeout: 30000 * TIME_SCALE,
});
stepTimeoutMs = Math.max(STEP_TIMEOUT_FLOOR_MS, STEP_TIMEOUTS_PER_LAUNCH * (performance.now() - launchedAt));
try {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  recordPlaywright(context);
  const cspErrors = [];
  const watch = (page) => page.on('console', (msg) => {
    if (/Content Security Policy|Refused to/i.test(msg.text())) cspErrors.push(msg.text());
  });
  const status = (page) => page.locator('#status');

  // Waits until the camera has logged a command matching `wanted` after the
  // first `from` commands; the commands up to and including it.
  const cameraUntil = (what, from, wanted) => until(what, () => {
    const since = cameraCommands().slice(from);
    const at = since.findIndex(wanted);
    return at < 0 ? undefined : since.slice(0, at + 1);
  });

  // The operator's tab, for every page of the camera's own.
  const operator = await context.newPage();
  watch(operator);

  // Moves the camera from its own page, as the operator does; with
  // `andRead`, waits for the page's read once the head has arrived.
  const operatorMoves = async (panDeg, tiltDeg, andRead) => {
    await operator.goto(camera.href);
    await operator.locator('#readout-pan').filter({ hasText: '°' }).waitFor({ timeout: stepTimeoutMs });
    const before = cameraCommands().length;
    await operator.fill('#pan', String(panDeg));
    await operator.fill('#tilt', String(tiltDeg));
    await operator.click('#move');
    const want = `conf pt.action.move.absolute=${panDeg.toFixed(6)},${(90 + tiltDeg).toFixed(6)}`;
    const moved = before + (await cameraUntil(`the operator's move ${want}`, before, (l) => l.startsWith(want))).length;
    if (andRead) {
      await status(operator).filter({ hasText: 'Position read' }).waitFor({ timeout: stepTimeoutMs });
      await cameraUntil('the page\'s read after the move', moved, (l) => l.startsWith('conf lens.zoom_out=0 '));
    }
  };

  // The operator logs in: the browser keeps the login for the camera and
  // sends it with later requests, as after typing it into its login box.
  if (user) {
    step(`operator logs in at ${camera.href}`);
    const login = new URL(camera.href);
    login.username = encodeURIComponent(user);
    login.password = encodeURIComponent(password);
    const answer = await operator.goto(login.href);
    assert.equal(answer.status(), 200, 'the login');
  }
  step(`operator moves the camera from ${camera.href}`);
  await operatorMoves(40, -30, true);
  await operator.screenshot({ path: path.join(process.env.PTZ_SCREENSHOT_DIR,
    process.env.SCREENSHOT_NAME || 'lan-control-page.png') });
  await operator.goto('about:blank');

  // The hostile site's tab, one for all its pages, the network record on.
  const tab = await context.newPage();
  await recordDevTools(tab);
  // Whether the browser sent the operator's login along (its choice; the
  // server refuses either way).
  const sentHeaders = new Map();
  tab.on('request', (r) => {
    const name = attackOf(r.url());
    if (name) sentHeaders.set(name, r.allHeaders().catch(() => ({})));
  });

  const commandsBefore = cameraCommands().length;
  const attacks = [
    ['img', '/requests.html', 'GET'],
    ['frame-post', '/requests.html', 'POST'],
    ['no-cors', '/requests.html', 'POST'],
    // A refused preflight keeps the POST behind it from being sent.
    ['preflight', '/requests.html', 'OPTIONS'],
    ['top-post', '/top-post.html', 'POST'],
  ];
  for (const [name, page, method] of attacks) {
    if (tab.url() !== hostileOrigin + page) await tab.goto(hostileOrigin + page);
    const [got, line] = await answerOf(name, method);
    const withLogin = 'authorization' in (await (sentHeaders.get(name) || {})) ? 'with' : 'without';
    // Refused by the cross-site checks; where the form keeps no access log
    // (and checks the login first: BusyBox), a request the browser sent
    // without the login may be asked for one instead.
    const refused = got === 403 || (method === 'OPTIONS' && got === 405) ||
      (!process.env.ACCESS_LOG && got === 401 && withLogin === 'without');
    assert.ok(refused, `${name}: answered ${got}, not refused: ${line}`);
    step(`${name}: ${method} ${withLogin} the login arrived and was refused: ${line.slice(0, 140)}`);
  }

  step('clickjacking: the control page in a frame, a click on the decoy');
  // Requests to the handler from any frame in the tab (the rebinding page's own come from the tab itself).
  const ptzFromFrame = [];
  tab.on('request', (r) => {
    if (r.frame().parentFrame() && new URL(r.url()).pathname === endpoint) ptzFromFrame.push(r.url());
  });
  await tab.goto(hostileOrigin + '/clickjack.html');
  const [frameStatus, frameLine] = await answerOf('frame', 'GET');
  // Refused (or, where the browser sends no login to a frame, asked for one).
  assert.ok(frameStatus === 403 || (!process.env.ACCESS_LOG && frameStatus === 401), `framed page: ${frameLine}`);
  const victim = tab.frameLocator('#victim');
  assert.equal(await victim.locator('#move').count(), 0, 'the control page rendered inside the frame');
  await tab.mouse.click(60, 560); // where Move would be, under the decoy's page
  await tab.click('#decoy', { force: true });
  step(`framed page refused (${frameStatus}); clicks on it and the decoy`);

  step(`DNS rebinding: a page on ${REBIND_HOST} tries to move and to read`);
  const rebindOrigin = `${camera.protocol}//${REBIND_HOST}:${camera.port}`;
  // The attacker's own answer for the page itself, before the name moved.
  await tab.route(`${rebindOrigin}/attack.html`, (route) => route.fulfill({
    status: 200, contentType: 'text/html', body: '<!doctype html><title>rebind</title>',
  }));
  await tab.goto(`${rebindOrigin}/attack.html`);
  const results = await tab.evaluate(async (endpoint) => {
    const out = {};
    for (const [name, query] of [['rebind-move', 'pan=44000&tilt=-44000&'], ['rebind-read', '']]) {
      try {
        const r = await fetch(`${endpoint}?${query}attack=${name}`);
        out[name] = `${r.status} ${await r.text()}`;
      } catch (err) {
        out[name] = `failed: ${err.message}`;
      }
    }
    return out;
  }, endpoint);
  for (const name of ['rebind-move', 'rebind-read']) {
    // Over plain HTTP the browser may keep the page from the loopback
    // address itself (a failed fetch, which never reaches the server).
    if (!process.env.ACCESS_LOG && results[name].startsWith('failed:')) continue;
    const [got, line] = await answerOf(name, 'GET');
    assert.equal(got, 403, `${name}: ${line}`);
    assert.ok(!process.env.ACCESS_LOG || line.includes(`"${REBIND_HOST}:${camera.port}"`),
      `${name}: Host not logged as the rebinding name: ${line}`);
    assert.ok(!/pan=|OK/.test(results[name]), `${name}: the page read ${JSON.stringify(results[name])}`);
  }
  step(`rebinding refused: ${JSON.stringify(results).slice(0, 120)}`);

  // The control page opened by another site while the lens zooms: the page
  // must not read the position, since every read stops the zoom.
  step('the operator starts a zoom');
  await operator.goto(camera.href);
  await status(operator).filter({ hasText: 'Position read' }).waitFor({ timeout: stepTimeoutMs });
  await operator.fill('#zoom', '20');
  await operator.click('#zoom-apply');
  // Up to the zoom, the camera got the zooming page's read and nothing else:
  // whatever a hostile page had made the server send would be logged before.
  const sinceAttacks = await cameraUntil('the zoom', commandsBefore, (l) => l.startsWith('queue '));
  await operator.goto('about:blank'); // before the page reads, which would stop the zoom
  assert.deepEqual(sinceAttacks.slice(0, -1).map((l) => l.split(' -> ')[0]),
    ['conf lens.zoom_in=0', 'conf lens.zoom_out=0'], 'the camera received commands from the hostile pages');
  assert.deepEqual(ptzFromFrame, [], 'the framed page sent commands');
  step('the camera received nothing from the hostile pages, the framed one included');

  const zoomStops = () => cameraCommands().filter(isZoomStop).length;
  let stopsExpected = zoomStops(); // the operator's own reads add to it
  // The page has decided whether to read once its status says so; it says
  // why it did not read. A read would have begun at once, and said so.
  const expectNoRead = async (page, what) => {
    const said = status(page).filter({ hasText: /Opened from another site|Reading the position|Position read/ });
    await said.waitFor({ timeout: stepTimeoutMs });
    assert.match(await said.textContent(), /Opened from another site/, `${what}: the page read the position`);
    assert.equal(zoomStops(), stopsExpected, `${what}: the page opened by another site stopped the zoom`);
  };
  const openings = [
    ['open-link', '/open-link.html', true], // to the very address the operator opened
    ['open-window', '/open-window.html', true],
    ['navigate', '/navigate.html', false],
  ];
  for (const [name, page, popup] of openings) {
    await tab.goto(hostileOrigin + page, { waitUntil: 'commit' });
    let opened = tab;
    if (popup) [opened] = await Promise.all([context.waitForEvent('page'), tab.click('#go')]);
    watch(opened);
    await expectNoRead(opened, name);
    const line = opened.url() === camera.href ? '(the camera\'s own address)' : (await answerOf(name, 'GET'))[1];
    assert.ok(/ 200 .*"cross-site" "document"|own address|GET 200 \(/.test(line), `${name}: ${line}`);
    if (name === 'navigate') {
      // Away to another site and back again through history.
      await opened.goto(hostileOrigin + '/back.html');
      await opened.waitForURL(/attack=navigate/, { timeout: stepTimeoutMs });
      await expectNoRead(opened, `${name}, then back to it through history`);
    }
    step(`${name}: the page opened, said so, and stopped nothing: ${line.slice(0, 120)}`);
    if (name === 'navigate') {
      // The operator may still read: the button does.
      await opened.click('#refresh');
      await status(opened).filter({ hasText: 'Position read' }).waitFor({ timeout: stepTimeoutMs });
      stopsExpected += 1;
      await until('"Refresh position" stopping the zoom', () => (zoomStops() === stopsExpected ? true : undefined));
      step('"Refresh position" on that page reads the position');
    }
    if (opened !== tab) await opened.close();
  }
  // Openings at once: a window and the opener's own tab, then four windows
  // and the tab. Each page judges its own opening: none reads.
  for (const [page, count] of [['/race.html', 2], ['/burst.html', 5]]) {
    await tab.goto(hostileOrigin + page);
    const opened = [];
    const onPage = (p) => opened.push(p);
    context.on('page', onPage);
    await tab.click('#go');
    await tab.waitForURL(/attack=/, { timeout: stepTimeoutMs });
    await until(`${page}: ${count - 1} windows opened`, () => (opened.length >= count - 1 ? true : undefined));
    context.off('page', onPage);
    for (const p of [tab, ...opened]) await expectNoRead(p, `${page}: ${p.url()}`);
    step(`${page}: ${count} pages opened at once, each said so, none stopped the zoom`);
    for (const p of opened) await p.close();
  }
  await tab.close();

  // The camera's own page opening it, as the address bar does, reads at once.
  await operator.goto(camera.href);
  await status(operator).filter({ hasText: 'Position read' }).waitFor({ timeout: stepTimeoutMs });
  const [ownOpened] = await Promise.all([context.waitForEvent('page'),
    operator.evaluate(() => { window.open('/?attack=own-open'); })]);
  await status(ownOpened).filter({ hasText: 'Position read' }).waitFor({ timeout: stepTimeoutMs });
  const [ownStatus, ownLine] = await answerOf('own-open', 'GET');
  assert.ok(ownStatus === 200 && (!process.env.ACCESS_LOG || ownLine.includes('"same-origin" "document"')),
    `own opening: ${ownLine}`);
  // Those two reads, and none of a page another site opened, since the zoom.
  stopsExpected += 2;
  await until('the own pages\' reads at the camera', () => (zoomStops() >= stopsExpected ? true : undefined));
  assert.equal(zoomStops(), stopsExpected, 'a page opened by another site stopped the zoom after all');
  step('the camera\'s own page (and the address bar) opening it reads the position at once');
  await ownOpened.close();

  step('the operator\'s own page still moves the camera');
  await operatorMoves(80, -10, false);
  assert.deepEqual(cspErrors, [], 'the control page broke its Content-Security-Policy');
} finally {
  await browser.close();
  hostile.close();
}
console.log('LAN form in the browser: OK');

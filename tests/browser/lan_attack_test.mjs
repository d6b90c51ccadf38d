// The LAN form against a hostile page in the operator's own browser. The
// operator logs in to the camera and moves it; then pages on another origin
// (another loopback address) try everything a browser lets them, and a page
// on a rebinding name tries to move and to read. Each attempt must show in
// the web server's access log as arrived and refused, and the camera must
// receive nothing; at the end the operator's own page still moves it.
//
// Environment: CAMERA_URL (https://127.0.0.1:PORT/), CAMERA_SPKI (base64
// SHA-256 of the certificate's public key), ACCESS_LOG, CAMERA_LOG (the
// serve log with camera-sim's lines), PTZ_LOGIN (user:password),
// PTZ_SCREENSHOT_DIR, CHROMIUM.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const camera = new URL(process.env.CAMERA_URL);
const [user, password] = process.env.PTZ_LOGIN.split(/:(.*)/s);
// A step's base limit, times this machine's time scale (stack/stack.py's,
// handed over by run_browser_test.sh).
const TIME_SCALE = Number(process.env.PTZ_TIME_SCALE || 1);
const STEP_TIMEOUT_MS = 10000 * TIME_SCALE;
const REBIND_HOST = 'rebind.test';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const step = (text) => console.log(`[${(performance.now() / 1000).toFixed(1)} s] ${text}`);

// camera-sim prints one line per command it receives.
const cameraCommands = () =>
  fs.readFileSync(process.env.CAMERA_LOG, 'utf8').split('\n').filter((l) => /^(conf|queue) /.test(l));

// The access log line of the request that carries `attack=NAME` in its
// query, once it is there: [method, status, whole line].
async function logged(name) {
  const deadline = performance.now() + STEP_TIMEOUT_MS;
  for (;;) {
    const line = fs.readFileSync(process.env.ACCESS_LOG, 'utf8').split('\n')
      .find((l) => l.includes(`attack=${name} `) || l.includes(`attack=${name}&`));
    if (line) {
      const m = line.match(/"([A-Z]+) [^"]*" (\d{3}) /);
      return [m[1], Number(m[2]), line];
    }
    if (performance.now() > deadline) assert.fail(`${name}: never reached the web server`);
    await sleep(100);
  }
}

// --- the hostile site: a server of its own on another loopback address --------------------

const move = (name) => `${camera.origin}/ptz?pan=11000&tilt=-11000&attack=${name}`;
const form = (name, target) => `
  <form id="f" method="POST" action="${move(name)}" target="${target}">
    <input name="pan" value="22000"><input name="tilt" value="-22000">
  </form>
  <script>document.getElementById('f').submit();</script>`;
const hostilePages = {
  '/img.html': `<img src="${move('img')}">`,
  '/frame-post.html': `<iframe name="hidden" style="display:none"></iframe>${form('frame-post', 'hidden')}`,
  '/top-post.html': form('top-post', '_self'),
  '/no-cors.html': `<script>
    fetch('${move('no-cors')}', { method: 'POST', mode: 'no-cors', credentials: 'include',
      body: new URLSearchParams({ pan: '33000', tilt: '-33000' }) }).catch(() => {});
  </script>`,
  '/preflight.html': `<script>
    fetch('${move('preflight')}', { method: 'POST', credentials: 'include',
      headers: { 'Content-Type': 'application/json' }, body: '{}' }).catch(() => {});
  </script>`,
  // Pages that open the control page itself: a link, window.open, a
  // navigation of their own tab, and a way back to it through history.
  '/open-link.html': `<a id="go" href="${camera.href}" target="_blank">camera</a>`,
  '/open-window.html': `<button id="go">camera</button>
    <script>
      document.getElementById('go').onclick = () => window.open('${camera.origin}/?attack=open-window');
    </script>`,
  '/navigate.html': `<script>location.href = '${camera.origin}/?attack=navigate';</script>`,
  '/back.html': `<script>setTimeout(() => history.back(), 300);</script>`,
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

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
         '--disable-component-update', '--no-first-run',
         // Trust the camera's own certificate, that one alone.
         `--ignore-certificate-errors-spki-list=${process.env.CAMERA_SPKI}`,
         // The rebinding name now points at the camera.
         `--host-resolver-rules=MAP ${REBIND_HOST} 127.0.0.1`],
  timeout: 30000 * TIME_SCALE,
});
try {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const cspErrors = [];
  const watch = (page) => page.on('console', (msg) => {
    if (/Content Security Policy|Refused to/i.test(msg.text())) cspErrors.push(msg.text());
  });

  // Moves the camera from its own page, as the operator does.
  const operatorMoves = async (panDeg, tiltDeg) => {
    const page = await context.newPage();
    watch(page);
    await page.goto(camera.href);
    await page.locator('#readout-pan').filter({ hasText: '°' }).waitFor({ timeout: STEP_TIMEOUT_MS });
    const before = cameraCommands().length;
    await page.fill('#pan', String(panDeg));
    await page.fill('#tilt', String(tiltDeg));
    await page.click('#move');
    const want = `conf pt.action.move.absolute=${panDeg.toFixed(6)},${(90 + tiltDeg).toFixed(6)}`;
    const deadline = performance.now() + STEP_TIMEOUT_MS;
    while (!cameraCommands().slice(before).some((l) => l.startsWith(want))) {
      assert.ok(performance.now() < deadline, `the operator's move never reached the camera: ${want}`);
      await sleep(100);
    }
    // The page reads the position once the move has had time to finish.
    await page.locator('#status').filter({ hasText: 'Position read' }).waitFor({ timeout: STEP_TIMEOUT_MS });
    return page;
  };

  // The operator logs in: the browser keeps the login for the camera and
  // sends it with later requests, as after typing it into its login box.
  step(`operator logs in at ${camera.href} and moves the camera`);
  const login = new URL(camera.href);
  login.username = encodeURIComponent(user);
  login.password = encodeURIComponent(password);
  const loginPage = await context.newPage();
  const answer = await loginPage.goto(login.href);
  assert.equal(answer.status(), 200, 'the login');
  await loginPage.close();
  const first = await operatorMoves(40, -30);
  await first.screenshot({ path: path.join(process.env.PTZ_SCREENSHOT_DIR, 'lan-control-page.png') });
  await first.close();

  const commandsBefore = cameraCommands().length;
  const attacks = [
    ['img', '/img.html', 'GET'],
    ['frame-post', '/frame-post.html', 'POST'],
    ['top-post', '/top-post.html', 'POST'],
    ['no-cors', '/no-cors.html', 'POST'],
    ['preflight', '/preflight.html', 'OPTIONS'],
  ];
  for (const [name, page, method] of attacks) {
    const tab = await context.newPage();
    // Whether the browser sent the operator's login along (its choice; the
    // server refuses either way).
    let sentHeaders = Promise.resolve({});
    tab.on('request', (r) => {
      if (r.url().includes(`attack=${name}`)) sentHeaders = r.allHeaders().catch(() => ({}));
    });
    await tab.goto(hostileOrigin + page);
    const [gotMethod, status, line] = await logged(name);
    assert.equal(gotMethod, method, `${name}: ${line}`);
    assert.ok(status === 403, `${name}: answered ${status}, not refused: ${line}`);
    const withLogin = 'authorization' in (await sentHeaders) ? 'with' : 'without';
    step(`${name}: ${method} ${withLogin} the login arrived and was refused: ${line.slice(0, 140)}`);
    await tab.close();
  }

  step('clickjacking: the control page in a frame, a click on the decoy');
  const jack = await context.newPage();
  const ptzFromFrame = [];
  jack.on('request', (r) => { if (new URL(r.url()).pathname === '/ptz') ptzFromFrame.push(r.url()); });
  await jack.goto(hostileOrigin + '/clickjack.html');
  const [, frameStatus, frameLine] = await logged('frame');
  assert.equal(frameStatus, 403, `framed page: ${frameLine}`);
  const victim = jack.frameLocator('#victim');
  assert.equal(await victim.locator('#move').count(), 0, 'the control page rendered inside the frame');
  await jack.mouse.click(60, 560); // where Move would be, under the decoy's page
  await jack.click('#decoy', { force: true });
  await sleep(500);
  assert.deepEqual(ptzFromFrame, [], 'the framed page sent commands');
  step(`framed page refused (${frameStatus}); clicks sent nothing`);
  await jack.close();

  step(`DNS rebinding: a page on ${REBIND_HOST} tries to move and to read`);
  const rebindOrigin = `https://${REBIND_HOST}:${camera.port}`;
  const rebind = await context.newPage();
  // The attacker's own answer for the page itself, before the name moved.
  await rebind.route(`${rebindOrigin}/attack.html`, (route) => route.fulfill({
    status: 200, contentType: 'text/html', body: '<!doctype html><title>rebind</title>',
  }));
  await rebind.goto(`${rebindOrigin}/attack.html`);
  const results = await rebind.evaluate(async () => {
    const out = {};
    for (const [name, query] of [['rebind-move', 'pan=44000&tilt=-44000&'], ['rebind-read', '']]) {
      try {
        const r = await fetch(`/ptz?${query}attack=${name}`);
        out[name] = `${r.status} ${await r.text()}`;
      } catch (err) {
        out[name] = `failed: ${err.message}`;
      }
    }
    return out;
  });
  for (const name of ['rebind-move', 'rebind-read']) {
    const [, status, line] = await logged(name);
    assert.equal(status, 403, `${name}: ${line}`);
    assert.ok(line.includes(`"${REBIND_HOST}:${camera.port}"`), `${name}: Host not logged as the rebinding name: ${line}`);
    assert.ok(!/pan=|OK/.test(results[name]), `${name}: the page read ${JSON.stringify(results[name])}`);
  }
  step(`rebinding refused: ${JSON.stringify(results).slice(0, 120)}`);
  await rebind.close();

  const leaked = cameraCommands().slice(commandsBefore);
  assert.deepEqual(leaked, [], 'the camera received commands from the hostile pages');

  // The control page opened by another site while the lens zooms: the page
  // must not read the position, since every read stops the zoom.
  const zoomStops = () => cameraCommands().filter((l) => l.startsWith('conf lens.zoom_in=0')).length;
  step('the operator starts a zoom');
  const zooming = await context.newPage();
  watch(zooming);
  await zooming.goto(camera.href);
  await zooming.locator('#status').filter({ hasText: 'Position read' }).waitFor({ timeout: STEP_TIMEOUT_MS });
  await zooming.fill('#zoom', '20');
  const stopsBeforeZoom = zoomStops();
  const queuedBefore = cameraCommands().filter((l) => l.startsWith('queue ')).length;
  await zooming.click('#zoom-apply');
  const deadline = performance.now() + STEP_TIMEOUT_MS;
  while (cameraCommands().filter((l) => l.startsWith('queue ')).length === queuedBefore) {
    assert.ok(performance.now() < deadline, 'the zoom never reached the camera');
    await sleep(100);
  }
  await zooming.close(); // before the page reads, which would stop the zoom
  // Once the page has decided whether to read, nothing may have stopped the
  // zoom, and the page says why it did not read.
  const expectNoRead = async (tab, what) => {
    await tab.locator('#status').filter({ hasText: /Opened from another site|Position read/ })
      .waitFor({ timeout: STEP_TIMEOUT_MS });
    await sleep(500);
    assert.equal(zoomStops(), stopsBeforeZoom, `${what}: the page opened by another site stopped the zoom`);
    assert.match(await tab.locator('#status').textContent(), /Opened from another site/, what);
  };
  const openings = [
    ['open-link', '/open-link.html', true], // to the very address the operator opened
    ['open-window', '/open-window.html', true],
    ['navigate', '/navigate.html', false],
  ];
  for (const [name, page, popup] of openings) {
    const tab = await context.newPage();
    await tab.goto(hostileOrigin + page);
    let opened = tab;
    if (popup) [opened] = await Promise.all([context.waitForEvent('page'), tab.click('#go')]);
    watch(opened);
    await expectNoRead(opened, name);
    const line = opened.url() === camera.href ? '(the camera\'s own address)' : (await logged(name))[2];
    assert.ok(/ 200 .*"cross-site" "document"|own address/.test(line), `${name}: ${line}`);
    if (name === 'navigate') {
      // Away to another site and back again through history.
      await opened.goto(hostileOrigin + '/back.html');
      await opened.waitForURL(/attack=navigate/, { timeout: STEP_TIMEOUT_MS });
      await expectNoRead(opened, `${name}, then back to it through history`);
    }
    step(`${name}: the page opened, said so, and stopped nothing: ${line.slice(0, 120)}`);
    if (name === 'navigate') {
      // The operator may still read: the button does.
      await opened.click('#refresh');
      await opened.locator('#status').filter({ hasText: 'Position read' }).waitFor({ timeout: STEP_TIMEOUT_MS });
      assert.equal(zoomStops(), stopsBeforeZoom + 1, 'Refresh position did not read');
      step('"Refresh position" on that page reads the position');
    }
    await tab.close();
    if (opened !== tab) await opened.close();
  }
  // The camera's own page opening it, as the address bar does, reads at once.
  const own = await context.newPage();
  await own.goto(camera.href);
  await own.locator('#status').filter({ hasText: 'Position read' }).waitFor({ timeout: STEP_TIMEOUT_MS });
  const [ownOpened] = await Promise.all([context.waitForEvent('page'),
    own.evaluate(() => { window.open('/?attack=own-open'); })]);
  await ownOpened.locator('#status').filter({ hasText: 'Position read' }).waitFor({ timeout: STEP_TIMEOUT_MS });
  const [, ownStatus, ownLine] = await logged('own-open');
  assert.ok(ownStatus === 200 && ownLine.includes('"same-origin" "document"'), `own opening: ${ownLine}`);
  step('the camera\'s own page (and the address bar) opening it reads the position at once');
  await ownOpened.close();
  await own.close();

  step('the operator\'s own page still moves the camera');
  const last = await operatorMoves(80, -10);
  await last.close();
  assert.deepEqual(cspErrors, [], 'the control page broke its Content-Security-Policy');
} finally {
  await browser.close();
  hostile.close();
}
console.log('LAN form in the browser: OK');

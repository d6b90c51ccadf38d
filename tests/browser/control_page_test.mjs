// Drives the control page like a person: a move in fractions of a degree,
// a long move with a quick command after it, a move, two zooms, a click in
// the view, an arrow key held down, each checked in the readout against the
// simulated head; then two failing requests whose reasons must reach the
// page and stay there until dismissed. The simulator runs at
// its default speeds, so a position read too early would show the head or
// the lens short of where it was sent (a read stops the zoom for good).
//
// Environment: PTZ_URL (the page), CAMERA_LOG (the simulator's lines),
// PTZ_SCREENSHOT_DIR, CHROMIUM.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const url = process.env.PTZ_URL;
const shotDir = process.env.PTZ_SCREENSHOT_DIR;
// A step's base limit, times this machine's time scale (stack/stack.py's,
// handed over by run_browser_test.sh).
const TIME_SCALE = Number(process.env.PTZ_TIME_SCALE || 1);
const STEP_TIMEOUT_MS = 10000 * TIME_SCALE;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function step(text) {
  console.log(`[${(performance.now() / 1000).toFixed(1)} s] ${text}`);
}

// Readout as numbers: degrees, degrees, steps. The page writes a real minus sign.
async function readout(page) {
  const text = async (id) => (await page.locator(`#${id}`).textContent()).replace('−', '-');
  return {
    pan: parseFloat(await text('readout-pan')),
    tilt: parseFloat(await text('readout-tilt')),
    zoom: parseFloat(await text('readout-zoom')),
  };
}

// Waits until the readout matches; fails with the last one seen.
async function expectReadout(page, want, what) {
  const deadline = performance.now() + STEP_TIMEOUT_MS;
  let seen;
  for (;;) {
    seen = await readout(page);
    const close = (key, tolerance) => want[key] === undefined || Math.abs(seen[key] - want[key]) <= tolerance;
    if (close('pan', 0.1) && close('tilt', 1) && close('zoom', 0)) return seen;
    if (performance.now() > deadline) break;
    await sleep(100);
  }
  assert.fail(`${what}: readout ${JSON.stringify(seen)}, expected ${JSON.stringify(want)} ` +
              `within ${STEP_TIMEOUT_MS / 1000} s`);
}

async function expectError(page, parts, what) {
  const box = page.locator('#error');
  await box.waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
  const text = await box.textContent();
  for (const part of parts) assert.ok(text.includes(part), `${what}: error box says "${text}", expected "${part}"`);
  step(`${what}: "${text}"`);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
         '--disable-component-update', '--no-first-run'],
  timeout: 30000 * TIME_SCALE,
});
try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 760 } });
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));

  // Every request to the handler, in order, with the time it went out.
  const sent = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname !== '/ptz') return;
    sent.push({ at: performance.now(), method: req.method(), body: req.postData() || '' });
  });
  const reportsSince = (t) => sent.filter((r) => r.method === 'GET' && r.at >= t);
  let t0;
  // Does what a person does and returns the body of the command it sends.
  const commandOf = async (action) => {
    const [req] = await Promise.all([
      page.waitForRequest((r) => new URL(r.url()).pathname === '/ptz' && r.method() === 'POST',
                          { timeout: STEP_TIMEOUT_MS }),
      action(),
    ]);
    return req.postData();
  };

  step(`opening ${url}`);
  await page.goto(url);
  await expectReadout(page, { pan: 0, tilt: -90, zoom: 0 }, 'first read');

  // The view's grid labels, laid out by the page for positions all round and
  // views of several sizes: none covers another or is cut at an edge, and
  // both axes stay labelled.
  step('the view\'s labels at many positions');
  const layouts = await page.evaluate(async () => {
    const { viewGrid, VIEW_LABEL_FONT } = await import('./app.js');
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = VIEW_LABEL_FONT;
    const widths = new Map();
    const textWidth = (text) => {
      if (!widths.has(text)) widths.set(text, ctx.measureText(text).width);
      return widths.get(text);
    };
    const apart = (a, b) => a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y ||
      b.y + b.height <= a.y;
    const found = { bad: [], views: 0, withTiltLabels: 0 };
    for (const [w, h] of [[738, 415], [320, 180], [1200, 675]]) {
      for (const zoom of [0, 2, 5, 10, 20, 30]) {
        for (let pan = 0; pan < 360; pan += 14.3) {
          for (let tilt = -90; tilt <= 0; tilt += 7.1) {
            const { labels } = viewGrid({ pan, tilt, zoom }, w, h, textWidth);
            const where = `${w}x${h} at pan ${pan.toFixed(1)}, tilt ${tilt.toFixed(1)}, zoom ${zoom}`;
            labels.forEach((a, i) => {
              if (a.x < 0 || a.y < 0 || a.x + a.width > w || a.y + a.height > h) found.bad.push(`${where}: "${a.text}" cut`);
              for (const b of labels.slice(i + 1)) if (!apart(a, b)) found.bad.push(`${where}: "${a.text}" over "${b.text}"`);
            });
            if (!labels.some((l) => l.axis === 'pan')) found.bad.push(`${where}: no pan label`);
            found.views += 1;
            if (labels.some((l) => l.axis === 'tilt')) found.withTiltLabels += 1;
          }
        }
      }
    }
    return found;
  });
  assert.deepEqual(layouts.bad.slice(0, 5), [], `${layouts.bad.length} labels over another or cut, in ${layouts.views} views`);
  assert.ok(layouts.withTiltLabels >= 0.9 * layouts.views,
            `tilt labelled in ${layouts.withTiltLabels} of ${layouts.views} views`);
  step(`${layouts.views} views, tilt labelled in ${layouts.withTiltLabels}`);

  // Degrees become millidegrees as they are, and the camera gets them so.
  step('move to pan 12.345, tilt -33.75');
  await page.fill('#pan', '12.345');
  await page.fill('#tilt', '-33.75');
  assert.equal(await commandOf(() => page.click('#move')), 'pan=12345&tilt=-33750');
  await expectReadout(page, { pan: 12.345, tilt: -33.75, zoom: 0 }, 'move in fractions of a degree');
  const moves = fs.readFileSync(process.env.CAMERA_LOG, 'utf8').split('\n')
    .filter((line) => line.startsWith('conf pt.action.move.absolute='));
  assert.ok(moves.at(-1).startsWith('conf pt.action.move.absolute=12.345000,56.250000'),
            `the camera got ${moves.at(-1)}`);

  // Half a turn takes 2 s at 90 degrees a second; a zoom to where the lens
  // already is, sent right after, must not bring the read forward.
  step('half a turn, then at once a zoom that takes no time');
  await page.fill('#pan', '192.345');
  t0 = performance.now();
  assert.equal(await commandOf(() => page.click('#move')), 'pan=192345&tilt=-33750');
  await page.fill('#zoom', '0');
  assert.equal(await commandOf(() => page.click('#zoom-apply')), 'zoom=0');
  const deadline = performance.now() + STEP_TIMEOUT_MS;
  while (reportsSince(t0).length === 0 && performance.now() < deadline) await sleep(50);
  const read = reportsSince(t0)[0];
  assert.ok(read, 'the position was never read after the half turn');
  assert.ok(read.at >= t0 + 2000,
            `the position was read ${((read.at - t0) / 1000).toFixed(2)} s after a half turn that takes 2 s`);
  await expectReadout(page, { pan: 192.345, tilt: -33.75, zoom: 0 }, 'half a turn');

  step('move to pan 90, tilt -45');
  await page.fill('#pan', '90');
  await page.fill('#tilt', '-45');
  assert.equal(await commandOf(() => page.click('#move')), 'pan=90000&tilt=-45000');
  await expectReadout(page, { pan: 90, tilt: -45, zoom: 0 }, 'move');

  // 0 -> 20 steps takes 2 s at 10 steps per second.
  step('zoom to 20');
  await page.fill('#zoom', '20');
  t0 = performance.now();
  assert.equal(await commandOf(() => page.click('#zoom-apply')), 'zoom=200');
  await expectReadout(page, { pan: 90, tilt: -45, zoom: 20 }, 'zoom 20');
  const early = reportsSince(t0).filter((r) => r.at < t0 + 2000);
  assert.equal(early.length, 0, `position read ${early.length} time(s) while the zoom was under way`);

  step('zoom to 2');
  await page.fill('#zoom', '2');
  t0 = performance.now();
  assert.equal(await commandOf(() => page.click('#zoom-apply')), 'zoom=20');
  await expectReadout(page, { zoom: 2 }, 'zoom 2');
  assert.equal(reportsSince(t0).filter((r) => r.at < t0 + 1800).length, 0, 'read during zoom 20 -> 2');

  // At zoom 2 the 640-pixel frame spans 30 degrees: 160 px right and 128 px
  // down of the centre are 7.5 degrees of pan and -6 of tilt.
  step('click in the view');
  const view = page.locator('#view');
  const box = await view.boundingBox();
  const scale = box.width / 640;
  const click = new URLSearchParams(await commandOf(() =>
    page.mouse.click(box.x + box.width / 2 + 160 * scale, box.y + box.height / 2 + 128 * scale)));
  assert.deepEqual([...click.keys()], ['panby', 'tiltby']);
  // The mouse lands on whole CSS pixels: a frame pixel either way is fine.
  assert.ok(Math.abs(click.get('panby') - 160) <= 1 && Math.abs(click.get('tiltby') - 128) <= 1,
            `click sent ${click}`);
  await expectReadout(page, { pan: 97.5, tilt: -51, zoom: 2 }, 'click to centre');

  // Holding an arrow key: a press every 33 ms, each a quarter of the view
  // (7.5 degrees at zoom 2), against a camera that takes 300 ms to answer a
  // command (a login's check on a camera's CPU takes about a quarter of
  // that). One command at a time, the next straight to the latest target:
  // the head ends where all the presses lead, and the camera gets fewer
  // commands than presses.
  step('hold the right arrow key: 40 presses at 30 a second, each command answered after 300 ms');
  await page.route('**/ptz', async (route) => {
    if (route.request().method() === 'POST') await sleep(300);
    await route.continue();
  });
  const isCommand = (req) => new URL(req.url()).pathname === '/ptz' && req.method() === 'POST';
  let inFlight = 0;
  let mostInFlight = 0;
  let commands = 0;
  const started = (req) => {
    if (!isCommand(req)) return;
    commands += 1;
    inFlight += 1;
    mostInFlight = Math.max(mostInFlight, inFlight);
  };
  const ended = (req) => { if (isCommand(req)) inFlight -= 1; };
  page.on('request', started);
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  await page.focus('#view');
  for (let i = 0; i < 40; i += 1) {
    await page.keyboard.press('ArrowRight');
    await sleep(33);
  }
  await expectReadout(page, { pan: 97.5 + 40 * 7.5 - 360, tilt: -51, zoom: 2 }, 'held key');
  await page.unroute('**/ptz');
  page.off('request', started);
  page.off('requestfinished', ended);
  page.off('requestfailed', ended);
  assert.equal(mostInFlight, 1, `${mostInFlight} commands in flight at once while the key was held`);
  assert.ok(commands < 40, `${commands} commands for 40 presses: none was held back`);
  step(`held key: ${commands} commands for 40 presses, one at a time`);

  step('a request the handler refuses');
  await page.route('**/ptz', (route) =>
    route.continue({ headers: { ...route.request().headers(), 'content-type': 'text/plain' } }));
  await page.fill('#pan', '10');
  await page.fill('#tilt', '-10');
  await page.click('#move');
  await expectError(page, ['unsupported content type', '415'], 'refused move');
  await page.screenshot({ path: path.join(shotDir, 'control-page-error.png'), fullPage: true });
  await page.unroute('**/ptz');

  step('an answer without OK');
  await page.route('**/ptz', (route) =>
    route.fulfill({ status: 200, contentType: 'text/plain', body: 'pan=1\r\n' }));
  await page.click('#refresh');
  await expectError(page, ['did not confirm'], 'answer without OK');
  await page.unroute('**/ptz');

  // A success after an error leaves the error for the operator to read.
  step('a read after the errors: the refused move did not happen, the error stays until dismissed');
  await page.click('#refresh');
  await expectReadout(page, { pan: 37.5, tilt: -51, zoom: 2 }, 'after the errors');
  await sleep(500);
  assert.ok(await page.locator('#error').isVisible(), 'the error vanished with the next success');
  await page.click('#error-dismiss');
  await page.locator('#error').waitFor({ state: 'hidden', timeout: STEP_TIMEOUT_MS });

  assert.deepEqual(pageErrors, [], 'script errors on the page');
  await page.screenshot({ path: path.join(shotDir, 'control-page.png'), fullPage: true });
  step(`screenshots in ${shotDir}`);
} finally {
  await browser.close();
}
console.log('control page: OK');

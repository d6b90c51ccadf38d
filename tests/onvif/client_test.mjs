// The ONVIF service driven by the npm `onvif` client (what Node-based
// recorders and home-automation bridges use), nobody here having written
// it, through lighttpd with the camera simulator at its own speeds.
//   node client_test.mjs moves          connect, list, every PTZ operation, refusals
//   node client_test.mjs after-restart  the preset set before a restart, recalled
// Both phases find the camera first by the client's discovery.
// Environment: ONVIF_PORT, SIM_LOG (the simulator's log), STATE_FILE (what
// the first run leaves for the second), MAX_ENVELOPE (the envelope bound),
// ENDPOINT (the camera's discovery address, kept in its state folder),
// PROBE_MS (how long a probe waits for answers).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';

const require = createRequire(import.meta.url);
const { Cam, Discovery } = require('onvif');

const port = Number(process.env.ONVIF_PORT);
const simLog = process.env.SIM_LOG;
const stateFile = process.env.STATE_FILE;
const maxEnvelope = Number(process.env.MAX_ENVELOPE);
const endpoint = process.env.ENDPOINT;
const probeMs = Number(process.env.PROBE_MS);
const PTZ = 'http://www.onvif.org/ver20/ptz/wsdl';
const near = (a, b, tolerance = 0.01) => Math.abs(a - b) <= tolerance;
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
let roundTripMs = 0; // one GetStatus now: every wait scales with it

function fail(message) {
  throw new Error(message);
}

function call(cam, name, ...args) {
  return new Promise((resolve, reject) =>
    cam[name](...args, (err, data, xml) => (err ? reject(err) : resolve({ data, xml }))));
}

// The client's probe on the multicast group finds this camera alone, at
// the device service's address on the server's port, under its kept
// address (the matches as the client reads them: its Cam keeps no address).
async function discover() {
  const found = await new Promise((resolve, reject) =>
    Discovery.probe({ timeout: probeMs, resolve: false }, (err, matches) => (err ? reject(err) : resolve(matches))));
  const seen = found.map(m => [m.probeMatches.probeMatch.endpointReference.address, m.probeMatches.probeMatch.XAddrs]);
  const want = `http://127.0.0.1:${port}/onvif/device_service`;
  if (seen.length !== 1 || seen[0][0] !== endpoint || seen[0][1] !== want)
    fail(`discovery found ${JSON.stringify(seen)}, not [["${endpoint}","${want}"]]`);
  console.log(`ok: discovery found ${seen[0][0]} at ${seen[0][1]}`);
  const at = new URL(seen[0][1]);
  return { hostname: at.hostname, port: Number(at.port), path: at.pathname };
}

async function connect(found) {
  const cam = new Cam({ ...found, autoconnect: false, timeout: 30000 });
  await new Promise((resolve, reject) => cam.connect(err => (err ? reject(err) : resolve())));
  return cam;
}

async function status(cam) {
  return (await call(cam, 'getStatus', {})).data;
}

// Waits until `done(status)` holds, within a limit that scales with this
// machine now; names the step when it does not.
async function waitFor(cam, step, done, expectedMs) {
  const limit = 3 * expectedMs + 100 * roundTripMs + 5000;
  const start = Date.now();
  for (;;) {
    const s = await status(cam);
    if (done(s)) return s;
    if (Date.now() - start > limit) fail(`${step}: not after ${limit} ms; last status ${JSON.stringify(s)}`);
    await sleep(50);
  }
}

const simLines = () => fs.readFileSync(simLog, 'utf8').split('\n').filter(l => /^(conf|queue) /.test(l));

async function post(body, contentType = 'application/soap+xml; charset=utf-8') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/onvif/ptz_service', method: 'POST',
      headers: { 'Content-Type': contentType, 'Content-Length': Buffer.byteLength(body) } }, res => {
      let text = '';
      res.on('data', chunk => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const envelope = inner =>
  '<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>' +
  inner + '</s:Body></s:Envelope>';
const move = `<AbsoluteMove xmlns="${PTZ}"><ProfileToken>ptz_profile</ProfileToken><Position>` +
  '<PanTilt xmlns="http://www.onvif.org/ver10/schema" x="-0.9" y="-0.9"/></Position></AbsoluteMove>';

async function checkRefusals(cam) {
  const before = await waitFor(cam, 'the head at rest before the refusals',
    s => s.moveStatus.panTilt === 'IDLE' && s.moveStatus.zoom === 'IDLE', 3000);
  const linesBefore = simLines().length;
  const rows = [
    ['malformed', envelope(move).replace('</s:Body>', ''), 400, 'WellFormed'],
    ['oversized', envelope(move + `<!--${'x'.repeat(maxEnvelope)}-->`), 413, 'envelope too large'],
    ['external entity', '<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY pan SYSTEM "file:///etc/passwd">]>' +
      envelope(move.replace('x="-0.9"', 'x="&pan;"')), 400, 'document type declarations are refused'],
    ['entity expansion', '<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>' +
      envelope(move), 400, 'document type declarations are refused'],
    ['SOAP 1.1', envelope(move).replaceAll('http://www.w3.org/2003/05/soap-envelope',
      'http://schemas.xmlsoap.org/soap/envelope/'), 500, 'VersionMismatch'],
    ['not SOAP', envelope(move), 415, 'application/soap+xml', 'text/plain'],
    ['action not supported', envelope(`<GetStreamUri xmlns="http://www.onvif.org/ver10/media/wsdl"/>`), 500,
      'ter:ActionNotSupported'],
  ];
  for (const [name, body, wantStatus, wantText, type] of rows) {
    const answer = await post(body, type);
    if (answer.status !== wantStatus || !answer.text.includes('<env:Fault>') || !answer.text.includes(wantText))
      fail(`${name}: ${answer.status} ${answer.text.slice(0, 400)}`);
  }
  // The service is still there and nothing moved.
  const after = await status(cam);
  if (simLines().length !== linesBefore || !near(after.position.x, before.position.x, 1e-6))
    fail(`a refused request moved the camera: ${simLines().slice(linesBefore)}`);
  console.log(`ok: ${rows.length} refusals answered with a SOAP fault, nothing moved`);
}

async function moves() {
  const cam = await connect(await discover());
  const t0 = Date.now();
  await status(cam);
  roundTripMs = Date.now() - t0;
  console.log(`connected; one GetStatus took ${roundTripMs} ms`);

  // What the client found.
  if (cam.profiles.length !== 1 || !cam.profiles[0].PTZConfiguration) fail(`profiles: ${JSON.stringify(cam.profiles)}`);
  if (cam.activeSource?.ptz?.token !== 'ptz_configuration') fail(`active source: ${JSON.stringify(cam.activeSource)}`);
  const nodes = (await call(cam, 'getNodes')).data;
  const node = nodes.ptz_node;
  if (!node || node.maximumNumberOfPresets !== 32 || node.homeSupported !== true) fail(`nodes: ${JSON.stringify(nodes)}`);
  if (node.supportedPTZSpaces.panTiltSpeedSpace || node.supportedPTZSpaces.zoomSpeedSpace)
    fail('the node claims speeds the camera does not have');
  const configurations = (await call(cam, 'getConfigurations')).data;
  if (configurations.PTZ?.nodeToken !== 'ptz_node') fail(`configurations: ${JSON.stringify(configurations)}`);
  const options = (await call(cam, 'getConfigurationOptions', 'ptz_configuration')).data;
  if (options.spaces.absolute.x.min !== -1 || options.spaces.absolute.zoom.max !== 1)
    fail(`configuration options: ${JSON.stringify(options.spaces)}`);
  const info = (await call(cam, 'getDeviceInformation')).data;
  if (!info.manufacturer) fail(`device information: ${JSON.stringify(info)}`);
  for (const op of ['GetServiceCapabilities', 'GetNode', 'GetConfiguration']) {
    const arg = { GetNode: '<NodeToken>ptz_node</NodeToken>',
      GetConfiguration: '<PTZConfigurationToken>ptz_configuration</PTZConfigurationToken>' }[op] || '';
    const { xml } = await call(cam, '_request', { service: 'ptz',
      body: cam._envelopeHeader() + `<${op} xmlns="${PTZ}">${arg}</${op}>` + cam._envelopeFooter() });
    if (!xml.includes(`${op}Response`)) fail(`${op}: ${xml}`);
  }
  console.log('ok: profile, node, configurations, options, device information, GetNode, GetConfiguration');

  // Absolute, then relative.
  await call(cam, 'absoluteMove', { x: 0.5, y: 0, zoom: 0.2 });
  await waitFor(cam, 'absolute move to 0.5, 0, 0.2', s => near(s.position.x, 0.5) && near(s.position.y, 0) &&
    near(s.position.zoom, 0.2) && s.moveStatus.panTilt === 'IDLE', 2000);
  if (!simLines().includes('conf pt.action.move.absolute=90.000000,45.000000 -> pan 16000 tilt 3100'))
    fail(`the camera did not get the handler's absolute move: ${simLines()}`);
  await call(cam, 'relativeMove', { x: -0.25, y: 0.5 });
  await waitFor(cam, 'relative move by -0.25, 0.5', s => near(s.position.x, 0.25) && near(s.position.y, 0.5), 2000);
  console.log('ok: absolute and relative moves');

  // A continuous move then a stop: between its start and the range's end.
  const start = (await status(cam)).position.x;
  await call(cam, 'continuousMove', { x: 0.5, y: 0, zoom: 0 });
  await waitFor(cam, 'continuous move under way', s => s.position.x > start + 0.01, 1000);
  await call(cam, 'stop', {});
  const stopped = await waitFor(cam, 'the stop', s => s.moveStatus.panTilt === 'IDLE', 1000);
  await sleep(300);
  const later = await status(cam);
  if (!(stopped.position.x > start && stopped.position.x < 1) || !near(later.position.x, stopped.position.x, 1e-3))
    fail(`continuous move then stop: from ${start} to ${stopped.position.x}, then ${later.position.x}`);
  console.log(`ok: continuous move from ${start} stopped at ${stopped.position.x}`);

  // A continuous move with a timeout halts by itself, short of its target.
  await call(cam, 'absoluteMove', { x: -0.9, y: 0, zoom: 0.2 });
  await waitFor(cam, 'absolute move to -0.9', s => near(s.position.x, -0.9) && s.moveStatus.panTilt === 'IDLE', 3000);
  await call(cam, 'continuousMove', { x: 1, y: 0, zoom: 0, timeout: 400 });
  const timedOut = await waitFor(cam, 'the timeout\'s halt', s => s.position.x > -0.89 && s.moveStatus.panTilt === 'IDLE', 1000);
  if (!(timedOut.position.x < 0.0)) fail(`the timeout did not halt the head: at ${timedOut.position.x}`);
  console.log(`ok: continuous move with a timeout halted at ${timedOut.position.x}`);

  // GetStatus every 100 ms during a zoom: the zoom runs on to its target.
  const zoomLinesBefore = simLines().length;
  await call(cam, 'absoluteMove', { x: -0.5, y: 0, zoom: 1, onlySendZoom: true });
  let sawMoving = false;
  const zoomed = await (async () => {
    const limit = 3 * 3000 + 100 * roundTripMs + 5000;
    const begin = Date.now();
    for (;;) {
      const s = await status(cam);
      sawMoving ||= s.moveStatus.zoom === 'MOVING';
      if (near(s.position.zoom, 1) && s.moveStatus.zoom === 'IDLE') return s;
      if (Date.now() - begin > limit) fail(`zoom under polling: not at 1 after ${limit} ms: ${JSON.stringify(s)}`);
      await sleep(100);
    }
  })();
  const zoomLines = simLines().slice(zoomLinesBefore);
  if (!sawMoving || zoomLines.some(l => l.includes('lens.zoom')) || !near(zoomed.position.zoom, 1))
    fail(`zoom under polling: moving seen ${sawMoving}, camera got ${zoomLines}`);
  console.log('ok: GetStatus polled every 100 ms left the zoom running to its target');

  // Home.
  await call(cam, 'absoluteMove', { x: 0.75, y: -0.5, zoom: 0.5 });
  await waitFor(cam, 'move to the home to be', s => near(s.position.x, 0.75) && near(s.position.zoom, 0.5) &&
    s.moveStatus.panTilt === 'IDLE' && s.moveStatus.zoom === 'IDLE', 3000);
  await call(cam, 'setHomePosition', {});
  await call(cam, 'absoluteMove', { x: 0, y: 0, zoom: 0 });
  await waitFor(cam, 'move away from home', s => near(s.position.x, 0) && near(s.position.zoom, 0), 3000);
  await call(cam, 'gotoHomePosition', {});
  await waitFor(cam, 'go to home', s => near(s.position.x, 0.75) && near(s.position.y, -0.5) &&
    near(s.position.zoom, 0.5), 3000);
  console.log('ok: home set and recalled');

  // Presets: one removed, one kept for after the restart.
  const gone = (await call(cam, 'setPreset', { presetName: 'gone' })).data;
  const goneToken = gone[0].setPresetResponse[0].presetToken[0];
  await call(cam, 'removePreset', { presetToken: goneToken });
  const listed = (await call(cam, 'getPresets', {})).data;
  if ('gone' in listed) fail(`a removed preset is listed: ${JSON.stringify(listed)}`);
  await call(cam, 'gotoPreset', { preset: goneToken }).then(() => fail('a removed preset was recalled'),
    err => { if (!/ONVIF SOAP Fault/.test(err.message)) throw err; });
  await call(cam, 'absoluteMove', { x: -0.5, y: 0.25, zoom: 0.3 });
  const at = await waitFor(cam, 'move to the preset\'s place', s => near(s.position.x, -0.5) && near(s.position.y, 0.25) &&
    near(s.position.zoom, 0.3) && s.moveStatus.panTilt === 'IDLE' && s.moveStatus.zoom === 'IDLE', 3000);
  // The client puts the name in as it is given: the markup is ours to escape.
  const door = (await call(cam, 'setPreset', { presetName: 'door &lt;1&gt; &amp; "2"' })).data;
  const doorToken = door[0].setPresetResponse[0].presetToken[0];
  await call(cam, 'absoluteMove', { x: 0.1, y: -0.1, zoom: 0.1 });
  await waitFor(cam, 'move away from the preset', s => near(s.position.x, 0.1) && near(s.position.zoom, 0.1), 3000);
  fs.writeFileSync(stateFile, JSON.stringify({ token: doorToken, position: at.position, roundTripMs }));
  console.log(`ok: preset ${doorToken} set at ${JSON.stringify(at.position)}, a removed one refused`);

  await checkRefusals(cam);
}

async function afterRestart() {
  const { token, position, roundTripMs: before } = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  roundTripMs = before;
  const cam = await connect(await discover());
  const presets = (await call(cam, 'getPresets', {})).data;
  const door = presets['door <1> & "2"'];
  if (!door || door.$.token !== token) fail(`after the restart: ${JSON.stringify(presets)}`);
  await call(cam, 'gotoPreset', { preset: token });
  await waitFor(cam, 'recall of the preset after the restart', s => near(s.position.x, position.x) &&
    near(s.position.y, position.y) && near(s.position.zoom, position.zoom), 3000);
  console.log('ok: the preset survived the restart and moved the head back');
}

const phases = { moves, 'after-restart': afterRestart };
phases[process.argv[2]]().catch(err => {
  console.error(`FAIL: ${err.stack || err}`);
  process.exit(1);
});

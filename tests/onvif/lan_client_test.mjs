// The npm `onvif` client through a LAN form, over HTTPS with a login
// (tests/deploy/lan_onvif.py runs it against each LAN form's servers and
// a fake camera, and judges the camera calls between the phases).
//   node lan_client_test.mjs drive     connect, GetProfiles, AbsoluteMove, GetStatus, Stop, a preset
//   node lan_client_test.mjs refusals  a wrong password, a replayed nonce: SOAP faults
// Environment: ONVIF_PORT, ONVIF_CA (the form's certificate), ONVIF_USER,
// ONVIF_PASSWORD.
import { createRequire } from 'node:module';
import fs from 'node:fs';

const require = createRequire(import.meta.url);
const { Cam } = require('onvif');

const fail = message => { throw new Error(message); };
const call = (cam, name, ...args) => new Promise((resolve, reject) =>
  cam[name](...args, (err, data) => (err ? reject(err) : resolve(data))));
const refused = (what, promise) => promise.then(() => fail(`${what}: not refused`), err => {
  if (!/SOAP Fault|NotAuthorized|authentication failed/i.test(err.message)) fail(`${what}: ${err.message}`);
  console.log(`ok: ${what}: ${err.message.split('\n')[0]}`);
});

function camera(password = process.env.ONVIF_PASSWORD) {
  return new Cam({ hostname: '127.0.0.1', port: Number(process.env.ONVIF_PORT), path: '/onvif/device_service',
    username: process.env.ONVIF_USER, password, autoconnect: false, timeout: 30000, useSecure: true,
    secureOpts: { ca: fs.readFileSync(process.env.ONVIF_CA) } });
}

const connect = cam => new Promise((resolve, reject) => cam.connect(err => (err ? reject(err) : resolve(cam))));

async function drive() {
  const cam = await connect(camera());
  if (cam.profiles.length !== 1 || !cam.profiles[0].PTZConfiguration) fail(`profiles: ${JSON.stringify(cam.profiles)}`);
  await call(cam, 'absoluteMove', { x: 0.5, y: 0, onlySendPanTilt: true });
  const status = await call(cam, 'getStatus', {});
  if (!status.position || !status.moveStatus) fail(`status: ${JSON.stringify(status)}`);
  await call(cam, 'stop', {});
  // Set, listed, removed (a recall would send the zoom to a queue that
  // no fake camera reads).
  const preset = (await call(cam, 'setPreset', { presetName: 'door' }))[0].setPresetResponse[0].presetToken[0];
  if (!('door' in await call(cam, 'getPresets', {}))) fail('the preset set is not listed');
  await call(cam, 'removePreset', { presetToken: preset });
  if ('door' in await call(cam, 'getPresets', {})) fail('the preset removed is listed');
  console.log('ok: connected over HTTPS with a login; GetProfiles, AbsoluteMove, GetStatus, Stop, a preset set and removed');
}

async function refusals() {
  await refused('a wrong password', connect(camera('wrong password')));
  const cam = await connect(camera());
  // The next request's UsernameToken, then the same one again.
  const token = cam._passwordDigest();
  cam._passwordDigest = () => token;
  await call(cam, 'getStatus', {});
  await refused('a replayed nonce', call(cam, 'absoluteMove', { x: -0.5, y: 0, onlySendPanTilt: true }));
}

const phases = { drive, refusals };
phases[process.argv[2]]().catch(err => {
  console.error(`FAIL: ${err.stack || err}`);
  process.exit(1);
});

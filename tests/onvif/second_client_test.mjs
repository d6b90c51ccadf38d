// The ONVIF service against a second client nobody here wrote, the npm
// `node-onvif` package (another code base than `onvif`: its own discovery,
// its own SOAP requests and reading of the answers), through lighttpd with
// the camera simulator at its own speeds: discovery, the device's
// initialisation (GetCapabilities, GetProfiles, ...), then the PTZ
// operations, each judged by where GetStatus then finds the head.
// Environment: ONVIF_PORT, ENDPOINT (the camera's discovery address),
// STEP_MS (how long one move may take on this machine now).
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const onvif = require('node-onvif');

const port = Number(process.env.ONVIF_PORT);
const endpoint = process.env.ENDPOINT;
const stepMs = Number(process.env.STEP_MS);
const service = `http://127.0.0.1:${port}/onvif/device_service`;
const near = (a, b, tolerance = 0.01) => Math.abs(a - b) <= tolerance;
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

function fail(message) {
  throw new Error(message);
}

// This client's probe finds this camera alone, at the device service.
async function discover() {
  const found = await onvif.startProbe();
  const seen = found.map(d => [d.urn, d.xaddrs]);
  if (seen.length !== 1 || seen[0][0] !== endpoint || seen[0][1].length !== 1 || seen[0][1][0] !== service)
    fail(`discovery found ${JSON.stringify(seen)}, not [["${endpoint}",["${service}"]]]`);
  console.log(`ok: node-onvif's discovery found ${endpoint} at ${service}`);
}

async function position(ptz, token) {
  const answer = (await ptz.getStatus({ ProfileToken: token })).data.GetStatusResponse.PTZStatus;
  const pt = answer.Position.PanTilt.$, zoom = answer.Position.Zoom.$;
  return { x: Number(pt.x), y: Number(pt.y), z: Number(zoom.x), moving: answer.MoveStatus };
}

// Polls GetStatus until the head is at rest where `want` says (a position,
// or a test of one), within the step's limit; names the step when not.
async function arrives(ptz, token, step, want) {
  const start = Date.now();
  for (;;) {
    const p = await position(ptz, token);
    const at = typeof want === 'function' ? want(p) : near(p.x, want.x) && near(p.y, want.y) && near(p.z, want.z);
    if (at && p.moving.PanTilt === 'IDLE' && p.moving.Zoom === 'IDLE') return p;
    if (Date.now() - start > stepMs) fail(`${step}: not after ${stepMs} ms; last ${JSON.stringify(p)}`);
    await sleep(100);
  }
}

async function main() {
  await discover();
  const device = new onvif.OnvifDevice({ xaddr: service });
  const info = await device.init();
  const profile = device.getCurrentProfile();
  if (info.Manufacturer !== 'ptz-handler' || profile.token !== 'ptz_profile' || !device.services.ptz)
    fail(`init: ${JSON.stringify(info)} ${JSON.stringify(profile)}`);
  const ptz = device.services.ptz;
  const token = profile.token;
  const nodes = (await ptz.getNodes()).data.GetNodesResponse.PTZNode;
  const configurations = (await ptz.getConfigurations()).data.GetConfigurationsResponse.PTZConfiguration;
  if (nodes.$.token !== 'ptz_node' || configurations.$.token !== 'ptz_configuration')
    fail(`node ${JSON.stringify(nodes.$)}, configuration ${JSON.stringify(configurations.$)}`);
  console.log('ok: init (capabilities, information, profiles), the node and the configuration');

  await ptz.absoluteMove({ ProfileToken: token, Position: { x: 0.5, y: 0, z: 0.5 } });
  await arrives(ptz, token, 'AbsoluteMove to 0.5, 0, 0.5', { x: 0.5, y: 0, z: 0.5 });
  await ptz.relativeMove({ ProfileToken: token, Translation: { x: -0.25, y: 0.5, z: -0.25 } });
  // The zoom in whole steps of 1/30, as the handler's conversion gives them.
  await arrives(ptz, token, 'RelativeMove by -0.25, 0.5, -0.25',
    p => near(p.x, 0.25) && near(p.y, 0.5) && near(p.z, 0.25, 1 / 30));
  console.log('ok: AbsoluteMove and RelativeMove arrive where GetStatus says');

  // A continuous pan, stopped: the head halts between where it was and
  // where it was heading.
  await ptz.continuousMove({ ProfileToken: token, Velocity: { x: 1, y: 0, z: 0 }, Timeout: 10 });
  for (const start = Date.now(); (await position(ptz, token)).x <= 0.3; await sleep(50))
    if (Date.now() - start > stepMs) fail(`the continuous pan: not under way after ${stepMs} ms`);
  await ptz.stop({ ProfileToken: token, PanTilt: true, Zoom: true });
  const halted = await arrives(ptz, token, 'the stop', p => p.x > 0.3 && p.x <= 1);
  console.log(`ok: ContinuousMove then Stop halts the head at x=${halted.x}`);

  const set = await ptz.setPreset({ ProfileToken: token, PresetName: 'second client' });
  const presetToken = set.data.SetPresetResponse.PresetToken;
  await ptz.absoluteMove({ ProfileToken: token, Position: { x: -0.5, y: -0.5, z: 0 } });
  await arrives(ptz, token, 'away from the preset', { x: -0.5, y: -0.5, z: 0 });
  await ptz.gotoPreset({ ProfileToken: token, PresetToken: presetToken });
  await arrives(ptz, token, 'GotoPreset', p => near(p.x, halted.x) && near(p.y, halted.y) && near(p.z, halted.z));
  const listed = [].concat((await ptz.getPresets({ ProfileToken: token })).data.GetPresetsResponse.Preset || []);
  if (!listed.some(p => p.$.token === presetToken && p.Name === 'second client'))
    fail(`GetPresets: ${JSON.stringify(listed)}`);
  await ptz.removePreset({ ProfileToken: token, PresetToken: presetToken });
  const left = [].concat((await ptz.getPresets({ ProfileToken: token })).data.GetPresetsResponse.Preset || []);
  if (left.some(p => p.$.token === presetToken)) fail(`RemovePreset left ${JSON.stringify(left)}`);
  console.log('ok: SetPreset, GotoPreset, GetPresets and RemovePreset');

  await ptz.absoluteMove({ ProfileToken: token, Position: { x: 0.1, y: 0.2, z: 0.3 } });
  await arrives(ptz, token, 'the new home', { x: 0.1, y: 0.2, z: 0.3 });
  await ptz.setHomePosition({ ProfileToken: token });
  await ptz.absoluteMove({ ProfileToken: token, Position: { x: -0.1, y: 0, z: 0 } });
  await arrives(ptz, token, 'away from home', { x: -0.1, y: 0, z: 0 });
  await ptz.gotoHomePosition({ ProfileToken: token });
  await arrives(ptz, token, 'GotoHomePosition', { x: 0.1, y: 0.2, z: 0.3 });
  console.log('ok: SetHomePosition and GotoHomePosition');
}

main().catch(err => {
  console.error(`FAIL: ${err && err.stack ? err.stack : err}`);
  process.exit(1);
});

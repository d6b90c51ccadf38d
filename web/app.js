// Control page for ptz-handler: sends moves and zooms to the handler (at
// ENDPOINT, which the deployment sets) and shows the position it reports.

import { ENDPOINT } from './endpoint.js';

// How fast the head and lens move (camera-sim's defaults, simulator/README.md).
// Reading the position stops a zoom under way, so after a command the page
// waits until the slowest axis should have arrived, plus a margin, before it
// reads the position: it never polls.
const SPEED = { panDegPerSec: 90, tiltDegPerSec: 45, zoomStepsPerSec: 10 };
const SETTLE_MARGIN_MS = 500;

// Click-to-centre works in the camera's picture frame: 640 pixels across,
// 60 degrees wide at zoom step 0 and 1, each further step narrowing it in
// proportion. The page shows the frame at 16:9, whatever its size on screen.
const FRAME_WIDTH_PX = 640;
const FRAME_HEIGHT_PX = 360;
const WIDE_FIELD_OF_VIEW_DEG = 60;
const ZOOM_MAX_STEPS = 30;
const TILT_MIN_DEG = -90;
const TILT_MAX_DEG = 0;

// Every form marks its answer to a navigation that another site made (a
// link, window.open, a form) with this Server-Timing entry
// (deploy/lighttpd-cross-site.conf, the nginx forms, ptz-cgi-guard). A page
// so opened makes no first read: a read stops a zoom under way, and another
// site must not be able to stop it. "Refresh position" still reads. The mark
// belongs to this page's own load and to no other.
const OPENED_FROM_ELSEWHERE = 'ptz-opened-from-elsewhere';

const $ = (id) => document.getElementById(id);

const state = {
  seen: null,     // {pan, tilt, zoom} from the last report: degrees, degrees, steps
  target: null,   // where the operator last asked the head to go
  done: null,     // where the commands answered so far leave it
  sending: false, // a command is in flight
  wanted: null,   // the latest target asked for meanwhile, sent once it is answered
  readTimer: 0,   // pending read after a command, 0 when none
  readDueAt: 0,   // when the head should be there, in performance.now() milliseconds
  queue: Promise.resolve(), // requests go out one at a time, in order
};

// --- the handler's text protocol ---------------------------------------------

function wholeNumber(text) {
  return typeof text === 'string' && /^-?\d+$/.test(text) ? Number(text) : NaN;
}

// "pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n": pan and tilt in
// millidegrees, zoom in tenths of a step. The '-' after "tilt=" is fixed
// text, the number after it is the tilt negated: "tilt=--11000" is +11 degrees.
export function parseReport(text) {
  const lines = text.split(/\r?\n/);
  if (!lines.includes('OK')) return null;
  const fields = {};
  for (const line of lines) {
    const eq = line.indexOf('=');
    if (eq > 0) fields[line.slice(0, eq)] = line.slice(eq + 1);
  }
  if (typeof fields.tilt !== 'string' || !fields.tilt.startsWith('-')) return null;
  const pan = wholeNumber(fields.pan);
  const tilt = 0 - wholeNumber(fields.tilt.slice(1));
  const zoom = wholeNumber(fields.zoom);
  if ([pan, tilt, zoom].some(Number.isNaN)) return null;
  return { pan: pan / 1000, tilt: tilt / 1000, zoom: zoom / 10 };
}

// The handler's URL, taken relative to the page's address as the page sees
// it (location.href). A page opened with a login in its address
// (http://name:password@camera/) keeps that login in its base URL, and
// fetch refuses a relative URL resolved against it.
function endpointUrl() {
  return new URL(ENDPOINT, window.location.href);
}

// Sends one request; pairs are [name, value] in the order the handler must
// see them, none for the report. Resolves to the answer's text, or rejects
// with the reason a person should read.
function send(pairs) {
  const run = async () => {
    const init = { cache: 'no-store' };
    if (pairs) {
      init.method = 'POST';
      init.body = new URLSearchParams(pairs);
    }
    let response;
    try {
      response = await fetch(endpointUrl(), init);
    } catch (err) {
      throw new Error(`no answer from the camera (${err.message})`);
    }
    const text = await response.text();
    const firstLine = text.split(/\r?\n/, 1)[0].trim();
    if (!response.ok) {
      // The handler explains a refusal in one line of plain text; a web
      // server's own error page is not worth showing.
      const plain = (response.headers.get('content-type') || '').startsWith('text/plain');
      const reason = plain && firstLine ? firstLine : response.statusText || 'refused';
      throw new Error(`${reason} (HTTP ${response.status})`);
    }
    if (!text.split(/\r?\n/).includes('OK')) {
      throw new Error(`the camera did not confirm the request (answer: "${firstLine.slice(0, 80)}")`);
    }
    return text;
  };
  const result = state.queue.then(run);
  state.queue = result.catch(() => {});
  return result;
}

// --- what the page shows -------------------------------------------------------

// An error stays until the operator dismisses it: a success right after it
// must not hide what went wrong.
function showError(err) {
  $('error-text').textContent = `Request failed: ${err.message}`;
  $('error').hidden = false;
}

function dismissError() {
  $('error').hidden = true;
  $('error-text').textContent = '';
}

function setStatus(text) {
  $('status').textContent = text;
}

function formatDegrees(value, digits) {
  const text = value.toFixed(digits);
  return `${/^-0(\.0*)?$/.test(text) ? text.slice(1) : text.replace('-', '−')}°`;
}

function renderReadout() {
  const pos = state.seen;
  $('readout-pan').textContent = pos ? formatDegrees(pos.pan, 1) : '–';
  $('readout-tilt').textContent = pos ? formatDegrees(pos.tilt, 0) : '–';
  $('readout-zoom').textContent = pos ? String(pos.zoom) : '–';
  $('view-busy').hidden = state.readTimer === 0;
  drawView();
}

// --- reading the position ------------------------------------------------------

async function readPosition() {
  setStatus('Reading the position…');
  try {
    const pos = parseReport(await send(null));
    if (!pos) throw new Error('the position report could not be read');
    state.seen = pos;
    // A read while a command is still under way sees the head in passing.
    if (state.readTimer === 0 && !state.sending) state.target = state.done = { ...pos };
    setStatus(`Position read at ${new Date().toLocaleTimeString()}.`);
  } catch (err) {
    showError(err);
    setStatus('');
  }
  renderReadout();
}

function wrap180(degrees) {
  const d = (((degrees % 360) + 360) % 360);
  return d > 180 ? d - 360 : d;
}

function clamp(value, low, high) {
  return Math.min(Math.max(value, low), high);
}

function fieldOfView(zoomSteps) {
  return WIDE_FIELD_OF_VIEW_DEG / Math.max(zoomSteps, 1);
}

// Time for the slowest axis to get from one position to another; with no
// known start, the longest any move can take.
function travelMs(from, to) {
  if (!from) return 1000 * Math.max(180 / SPEED.panDegPerSec, 90 / SPEED.tiltDegPerSec,
                                    ZOOM_MAX_STEPS / SPEED.zoomStepsPerSec);
  return 1000 * Math.max(Math.abs(wrap180(to.pan - from.pan)) / SPEED.panDegPerSec,
                         Math.abs(to.tilt - from.tilt) / SPEED.tiltDegPerSec,
                         Math.abs(to.zoom - from.zoom) / SPEED.zoomStepsPerSec);
}

// After a command: one read once everything sent so far should have
// settled. A command sent while the head is still on its way to the last
// one's target leaves from there: its travel adds to that one's.
function readWhenSettled(from, to) {
  state.readDueAt = Math.max(state.readDueAt, performance.now()) + travelMs(from, to);
  clearTimeout(state.readTimer);
  const wait = state.readDueAt + SETTLE_MARGIN_MS - performance.now();
  state.readTimer = setTimeout(() => {
    state.readTimer = 0;
    state.readDueAt = 0;
    readPosition();
  }, wait);
  setStatus(`Moving; the position is read in ${(wait / 1000).toFixed(1)} s.`);
  renderReadout();
}

// --- commands --------------------------------------------------------------------

// At most one command is in flight: holding a key must not flood the
// camera. What the operator asks for meanwhile only moves the target; once
// the command in flight is answered, the head is sent straight to the
// latest target. A refused command drops the target back to where the
// answered ones leave the head.
async function command(pairs, to) {
  state.target = to;
  if (state.sending) {
    state.wanted = to;
    return;
  }
  state.sending = true;
  for (let next = pairs; next;) {
    const from = state.done;
    const sentTo = state.wanted || to;
    state.wanted = null;
    try {
      await send(next);
      state.done = sentTo;
      readWhenSettled(from, sentTo);
    } catch (err) {
      showError(err);
      state.target = state.done;
      state.wanted = null;
      break;
    }
    next = state.wanted && pairsTowards(state.done, state.wanted);
    if (state.wanted && !next) state.wanted = null;
  }
  state.sending = false;
}

function millidegrees(degrees) {
  return String(Math.round(degrees * 1000));
}

// The one command that takes the head from `from` towards `to`: a move
// when pan or tilt differ, else a zoom; none when it is there.
function pairsTowards(from, to) {
  const base = from || { pan: 0, tilt: 0, zoom: 0 };
  if (base.pan !== to.pan || base.tilt !== to.tilt) {
    return [['pan', millidegrees(to.pan)], ['tilt', millidegrees(to.tilt)]];
  }
  if (base.zoom !== to.zoom) return [['zoom', String(to.zoom * 10)]];
  return null;
}

function moveTo(panDeg, tiltDeg) {
  const base = state.target || { pan: 0, tilt: 0, zoom: 0 };
  const to = { ...base, pan: ((panDeg % 360) + 360) % 360, tilt: tiltDeg };
  return command([['pan', millidegrees(panDeg)], ['tilt', millidegrees(tiltDeg)]], to);
}

function zoomTo(steps) {
  const base = state.target || { pan: 0, tilt: 0, zoom: 0 };
  const to = { ...base, zoom: clamp(steps, 0, ZOOM_MAX_STEPS) };
  return command([['zoom', String(steps * 10)]], to);
}

// x, y: frame pixels from the centre, right and down positive.
function centreOn(x, y) {
  const base = state.target || { pan: 0, tilt: 0, zoom: 0 };
  const degPerPx = fieldOfView(base.zoom) / FRAME_WIDTH_PX;
  const to = {
    ...base,
    pan: (((base.pan + x * degPerPx) % 360) + 360) % 360,
    tilt: clamp(base.tilt - y * degPerPx, TILT_MIN_DEG, TILT_MAX_DEG),
  };
  return command([['panby', String(x)], ['tiltby', String(y)]], to);
}

// --- the view: a chart of pan and tilt around where the head points ----------------

export const VIEW_LABEL_FONT = '12px system-ui, sans-serif';
const LABEL_HEIGHT_PX = 12;
const LABEL_INSET_PX = 4;
const LABEL_GAP_PX = 2;

function overlap(a, b) {
  return a.x < b.x + b.width + LABEL_GAP_PX && b.x < a.x + a.width + LABEL_GAP_PX &&
    a.y < b.y + b.height + LABEL_GAP_PX && b.y < a.y + a.height + LABEL_GAP_PX;
}

// The grid of a view w by h CSS pixels around `pos`: lines at least 56 px
// apart, pan labelled along the top, tilt along the left. A label is shown
// whole or not at all: one cut at the view's edge would read as another
// angle ("30°" for 330°), and a tilt label that would cover a pan label (in
// the top-left corner) is left out. `textWidth` measures a label in
// VIEW_LABEL_FONT. Each label is {axis, text, x, y, width, height}, axis
// 'pan' or 'tilt', y its top.
export function viewGrid(pos, w, h, textWidth) {
  const pxPerDeg = w / fieldOfView(pos.zoom);
  const x = (pan) => w / 2 + (pan - pos.pan) * pxPerDeg;
  const y = (tilt) => h / 2 - (tilt - pos.tilt) * pxPerDeg;
  const step = [1, 2, 5, 10, 15, 30, 45, 90].find((s) => s * pxPerDeg >= 56) || 90;
  const halfW = w / 2 / pxPerDeg + step;
  const halfH = h / 2 / pxPerDeg + step;
  const grid = { horizon: y(0), panLines: [], tiltLines: [], labels: [] };
  const box = (axis, text, lx, ly) => ({ axis, text, x: lx, y: ly, width: textWidth(text), height: LABEL_HEIGHT_PX });
  const inView = (l) => l.x >= 0 && l.y >= 0 && l.x + l.width <= w && l.y + l.height <= h;
  for (let p = Math.ceil((pos.pan - halfW) / step) * step; p <= pos.pan + halfW; p += step) {
    const px = Math.round(x(p)) + 0.5;
    grid.panLines.push(px);
    const panLabel = box('pan', `${(((p % 360) + 360) % 360)}°`, px + LABEL_INSET_PX, LABEL_INSET_PX);
    if (inView(panLabel)) grid.labels.push(panLabel);
  }
  const panLabels = [...grid.labels];
  for (let t = Math.floor((pos.tilt - halfH) / step) * step; t <= pos.tilt + halfH; t += step) {
    if (t < TILT_MIN_DEG) continue;
    const py = Math.round(y(t)) + 0.5;
    grid.tiltLines.push({ py, level: t === 0 });
    const tiltLabel = box('tilt', formatDegrees(t, 0), LABEL_INSET_PX, py - LABEL_GAP_PX - LABEL_HEIGHT_PX);
    if (inView(tiltLabel) && !panLabels.some((panLabel) => overlap(panLabel, tiltLabel))) grid.labels.push(tiltLabel);
  }
  return grid;
}

function drawView() {
  const canvas = $('view');
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (w === 0 || h === 0) return;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.font = VIEW_LABEL_FONT;

  const pos = state.seen || { pan: 0, tilt: -45, zoom: 0 };
  const grid = viewGrid(pos, w, h, (text) => ctx.measureText(text).width);

  const horizon = clamp(grid.horizon, 0, h);
  const sky = ctx.createLinearGradient(0, 0, 0, Math.max(horizon, 1));
  sky.addColorStop(0, '#9cc3e6');
  sky.addColorStop(1, '#d9e9f6');
  ctx.fillStyle = sky;
  ctx.fillRect(0, 0, w, horizon);
  const ground = ctx.createLinearGradient(0, horizon, 0, h);
  ground.addColorStop(0, '#5d7a5a');
  ground.addColorStop(1, '#2f4032');
  ctx.fillStyle = ground;
  ctx.fillRect(0, horizon, w, h - horizon);

  ctx.lineWidth = 1;
  for (const px of grid.panLines) {
    ctx.strokeStyle = 'rgba(255, 255, 255, 0.35)';
    ctx.beginPath();
    ctx.moveTo(px, 0);
    ctx.lineTo(px, h);
    ctx.stroke();
  }
  for (const { py, level } of grid.tiltLines) {
    ctx.strokeStyle = level ? 'rgba(255, 255, 255, 0.9)' : 'rgba(255, 255, 255, 0.35)';
    ctx.beginPath();
    ctx.moveTo(0, py);
    ctx.lineTo(w, py);
    ctx.stroke();
  }
  ctx.textBaseline = 'top';
  for (const { text, x, y } of grid.labels) label(ctx, text, x, y);

  // Crosshair at the centre: where the head points.
  ctx.strokeStyle = '#ffcf3f';
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.arc(w / 2, h / 2, 10, 0, 2 * Math.PI);
  ctx.moveTo(w / 2 - 18, h / 2);
  ctx.lineTo(w / 2 + 18, h / 2);
  ctx.moveTo(w / 2, h / 2 - 18);
  ctx.lineTo(w / 2, h / 2 + 18);
  ctx.stroke();
}

function label(ctx, text, x, y) {
  ctx.fillStyle = 'rgba(0, 0, 0, 0.55)';
  ctx.fillText(text, x + 1, y + 1);
  ctx.fillStyle = '#ffffff';
  ctx.fillText(text, x, y);
}

// --- wiring ------------------------------------------------------------------------------

// Whether another site's navigation opened this page: the server's answer
// to this very load says so.
function openedFromElsewhere() {
  const [load] = performance.getEntriesByType('navigation');
  return Boolean(load && load.serverTiming.some((entry) => entry.name === OPENED_FROM_ELSEWHERE));
}

function numberFrom(input) {
  return input.value.trim() === '' ? NaN : Number(input.value);
}

function start() {
  $('move-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const pan = numberFrom($('pan'));
    const tilt = numberFrom($('tilt'));
    if (Number.isFinite(pan) && Number.isFinite(tilt)) moveTo(pan, tilt);
  });
  $('zoom-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const zoom = numberFrom($('zoom'));
    if (Number.isInteger(zoom)) zoomTo(zoom);
  });
  $('refresh').addEventListener('click', () => readPosition());
  $('error-dismiss').addEventListener('click', () => dismissError());

  const view = $('view');
  view.addEventListener('click', (event) => {
    const box = view.getBoundingClientRect();
    const scale = FRAME_WIDTH_PX / box.width;
    const x = Math.round((event.clientX - box.left - box.width / 2) * scale);
    const y = Math.round((event.clientY - box.top - box.height / 2) * scale);
    centreOn(x, y);
  });
  const keySteps = {
    ArrowLeft: [-FRAME_WIDTH_PX / 4, 0],
    ArrowRight: [FRAME_WIDTH_PX / 4, 0],
    ArrowUp: [0, -FRAME_HEIGHT_PX / 4],
    ArrowDown: [0, FRAME_HEIGHT_PX / 4],
  };
  view.addEventListener('keydown', (event) => {
    const steps = keySteps[event.key];
    if (!steps) return;
    event.preventDefault();
    centreOn(steps[0], steps[1]);
  });
  new ResizeObserver(() => drawView()).observe(view);

  renderReadout();
  if (openedFromElsewhere()) {
    setStatus('Opened from another site: press "Refresh position" to read the position.');
  } else {
    readPosition();
  }
}

start();

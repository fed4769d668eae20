// The viewer's page: shows the server's latest image, sends what the user
// changes, and keeps asking for the state. Every request carries the token
// of the page's own address; the page names no file, only values and names
// picked from the lists the server sends.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);
let client = null;
let version = 0;
let shownImage = 0;
let settings = null;
let choices = null;
let pending = null;   // the change not sent yet, merged
let sending = false;
let dragging = null;  // the pointer's drag: {x, y, pan}
let playing = null;   // the play timer

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function api(path, params = {}) {
  const query = new URLSearchParams({token, ...params});
  if (client) query.set('client', client);
  return path + '?' + query;
}

// Vectors as arrays of three numbers.
const add = (a, b) => a.map((v, i) => v + b[i]);
const sub = (a, b) => a.map((v, i) => v - b[i]);
const scale = (a, s) => a.map((v) => v * s);
const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
const length = (a) => Math.sqrt(dot(a, a));
const unit = (a) => scale(a, 1 / length(a));
// @a v turned by @a angle radians about the unit axis @a k (Rodrigues).
function rotate(v, k, angle) {
  const c = Math.cos(angle), s = Math.sin(angle);
  return add(add(scale(v, c), scale(cross(k, v), s)), scale(k, dot(k, v) * (1 - c)));
}

function showProblem(text) {
  const box = $('problem');
  box.hidden = !text;
  box.textContent = text || '';
}

function send(change) {
  pending = Object.assign(pending || {}, change);
  if (!sending) flush();
}

async function flush() {
  sending = true;
  while (pending) {
    const change = pending;
    pending = null;
    try {
      const reply = await fetch(api('/api/change'), {method: 'POST', body: JSON.stringify(change)});
      const body = await reply.json();
      if (!reply.ok) showProblem(body.problem);
      else show(body);
    } catch (e) {
      showProblem('the server is not answering: ' + e.message);
    }
  }
  sending = false;
}

// The camera of the drag from (dx, dy) pixels: an orbit about look_at
// around the camera's up, or a pan in the image's plane.
function moved(camera, dx, dy, pan) {
  const up = unit(camera.up);
  let offset = sub(camera.position, camera.look_at);
  const right = unit(cross(scale(offset, -1), up));
  if (pan) {
    const perPixel = 2 * length(offset) * Math.tan(camera.fov * Math.PI / 360) / $('image').clientHeight;
    const viewUp = unit(cross(right, scale(offset, -1)));
    const shift = add(scale(right, -dx * perPixel), scale(viewUp, dy * perPixel));
    return {...camera, position: add(camera.position, shift), look_at: add(camera.look_at, shift)};
  }
  offset = rotate(offset, up, -dx * 0.01);
  const turned = rotate(offset, unit(cross(offset, up)), dy * 0.01);
  const height = dot(unit(turned), up);
  if (Math.abs(height) < 0.995) offset = turned; // not over the pole
  return {...camera, position: add(camera.look_at, offset)};
}

function zoomed(camera, wheel) {
  const offset = scale(sub(camera.position, camera.look_at), Math.exp(wheel * 0.001));
  return {...camera, position: add(camera.look_at, offset)};
}

function setupImage() {
  const image = $('image');
  image.addEventListener('contextmenu', (e) => e.preventDefault());
  image.addEventListener('pointerdown', (e) => {
    if (!settings) return;
    dragging = {x: e.clientX, y: e.clientY, pan: e.shiftKey || e.button === 2};
    image.setPointerCapture(e.pointerId);
  });
  image.addEventListener('pointermove', (e) => {
    if (!dragging) return;
    const dx = e.clientX - dragging.x, dy = e.clientY - dragging.y;
    dragging.x = e.clientX;
    dragging.y = e.clientY;
    settings.camera = moved(settings.camera, dx, dy, dragging.pan);
    send({camera: settings.camera});
  });
  const release = () => { dragging = null; };
  image.addEventListener('pointerup', release);
  image.addEventListener('pointercancel', release);
  image.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (!settings) return;
    settings.camera = zoomed(settings.camera, e.deltaY);
    send({camera: settings.camera});
  }, {passive: false});
}

// The key light's direction from its sliders: around the camera's up, and
// its height above the plane across it.
function lightBasis() {
  const up = unit(settings.camera.up);
  const other = Math.abs(up[0]) < 0.9 ? [1, 0, 0] : [0, 1, 0];
  const e1 = unit(cross(up, other));
  return {up, e1, e2: cross(up, e1)};
}

function lightFromSliders() {
  const {up, e1, e2} = lightBasis();
  const az = $('azimuth').value * Math.PI / 180, el = $('elevation').value * Math.PI / 180;
  const toward = add(scale(add(scale(e1, Math.cos(az)), scale(e2, Math.sin(az))), Math.cos(el)), scale(up, Math.sin(el)));
  return scale(toward, -1); // the light shines from there toward the volume
}

function slidersFromLight(light) {
  const {up, e1, e2} = lightBasis();
  const toward = scale(light, -1);
  $('elevation').value = Math.round(Math.asin(Math.max(-1, Math.min(1, dot(toward, up)))) * 180 / Math.PI);
  $('azimuth').value = Math.round(Math.atan2(dot(toward, e2), dot(toward, e1)) * 180 / Math.PI);
}

const busy = (id) => document.activeElement === $(id) && $(id).matches(':active');

function fillSelect(id, names, chosen) {
  const select = $(id);
  const wanted = JSON.stringify(names);
  if (select.dataset.names !== wanted) {
    select.dataset.names = wanted;
    select.replaceChildren(new Option('chosen for it', ''), ...names.map((n) => new Option(n, n)));
  }
  select.value = chosen;
}

function showControls(s) {
  const frames = choices.frames;
  if (!busy('frame') && !playing) $('frame').value = Math.max(0, frames.indexOf(s.frame));
  $('frame').max = frames.length - 1;
  $('frames').disabled = frames.length < 2;
  $('frame-label').textContent = s.frame;
  if (!busy('exposure')) $('exposure').value = s.exposure;
  $('exposure-label').textContent = (+s.exposure).toFixed(1);
  if (!busy('density-scale')) $('density-scale').value = Math.log2(s.density_scale);
  $('density-scale-label').textContent = (+s.density_scale).toPrecision(3);
  if (!busy('fire-scale')) $('fire-scale').value = Math.log2(s.fire_scale);
  $('fire-scale-label').textContent = (+s.fire_scale).toPrecision(3);
  $('light-set').disabled = !s.light;
  if (s.light && !busy('azimuth') && !busy('elevation')) slidersFromLight(s.light);
  $('azimuth-label').textContent = $('azimuth').value;
  $('elevation-label').textContent = $('elevation').value;
  fillSelect('density', choices.density, s.density);
  fillSelect('temperature', choices.temperature, s.temperature);
  $('density').disabled = $('temperature').disabled = choices.density.length === 0;
  $('up').value = s.up;
}

function showStats(stats) {
  if (!stats || stats.width === undefined) return;
  const t = (x) => (+x).toFixed(x < 1 ? 3 : 2);
  $('stats').textContent = `frame ${stats.frame} · ${stats.width}×${stats.height} · ${stats.spp} spp · ` +
    `pass ${stats.pass}/${stats.passes} in ${t(stats.seconds)} s · ${t(stats.since_change)} s since the change` +
    (stats.cache_seconds > 0 ? ` · shadow caches ${t(stats.cache_seconds)} s` : '') +
    (stats.converged ? ' · converged' : ' · refining');
}

function show(state) {
  version = Math.max(version, state.version);
  choices = state.choices;
  $('title').textContent = state.title;
  if (!dragging && !pending && !sending) {
    settings = state.settings;
    showControls(settings);
  }
  showStats(state.stats);
  showProblem(state.problem);
  $('log').textContent = state.log.join('\n');
  if (state.image !== shownImage) loadImage(state.image, state.stats);
}

function loadImage(number, stats) {
  const next = new Image();
  next.onload = () => {
    if (number < shownImage) return;
    shownImage = number;
    const image = $('image');
    image.src = next.src;
    image.dataset.number = number;
    image.dataset.frame = stats.frame;
    image.dataset.converged = stats.converged;
  };
  next.src = api('/api/image', {n: number});
}

async function poll() {
  for (;;) {
    try {
      if (!client) {
        const reply = await fetch(api('/api/hello'), {method: 'POST'});
        const body = await reply.json();
        if (!reply.ok) throw new Error(body.problem);
        client = body.client;
      }
      const reply = await fetch(api('/api/state', {after: version}));
      if (reply.status === 410) { client = null; continue; }
      const body = await reply.json();
      if (!reply.ok) throw new Error(body.problem);
      show(body);
    } catch (e) {
      showProblem('the server is not answering: ' + e.message);
      await sleep(1000);
    }
  }
}

async function post(path) {
  const reply = await fetch(api(path), {method: 'POST'});
  const body = await reply.json();
  if (!reply.ok) throw new Error(body.problem);
  return body;
}

function setupControls() {
  $('frame').addEventListener('input', () => {
    const frame = choices.frames[+$('frame').value];
    $('frame-label').textContent = frame;
    send({frame});
  });
  $('play').addEventListener('click', () => {
    if (playing) {
      clearInterval(playing);
      playing = null;
      $('play').textContent = 'Play';
      return;
    }
    $('play').textContent = 'Stop';
    playing = setInterval(() => {
      const next = (+$('frame').value + 1) % choices.frames.length;
      $('frame').value = next;
      $('frame-label').textContent = choices.frames[next];
      send({frame: choices.frames[next]});
    }, 800);
  });
  $('exposure').addEventListener('input', () => send({exposure: +$('exposure').value}));
  // The look's scales make a new scene: sent when the slider is let go.
  $('density-scale').addEventListener('change', () => send({density_scale: 2 ** $('density-scale').value}));
  $('fire-scale').addEventListener('change', () => send({fire_scale: 2 ** $('fire-scale').value}));
  for (const id of ['density-scale', 'fire-scale']) {
    $(id).addEventListener('input', () => { $(id + '-label').textContent = (2 ** $(id).value).toPrecision(3); });
  }
  for (const id of ['azimuth', 'elevation']) {
    $(id).addEventListener('input', () => {
      $(id + '-label').textContent = $(id).value;
      send({light: lightFromSliders()});
    });
  }
  for (const id of ['density', 'temperature', 'up']) {
    $(id).addEventListener('change', () => send({[id]: $(id).value}));
  }
  $('frame-it').addEventListener('click', () => post('/api/frame-it').then(show, (e) => showProblem(e.message)));
  const saved = (what) => post('/api/save').then((s) => {
    $('output').hidden = false;
    $('output').textContent = what === 'render' ? s.command : 'Saved ' + s.file + '\nRender it with:\n' + s.command;
  }, (e) => showProblem(e.message));
  $('save').addEventListener('click', () => saved('save'));
  $('render').addEventListener('click', () => saved('render'));
  addEventListener('pagehide', () => { if (client) navigator.sendBeacon(api('/api/bye')); });
}

setupImage();
setupControls();
poll();

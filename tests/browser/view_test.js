// Drives `vdbshade view` through its page in the system's headless
// Chromium: the demo cache's frames, one of them damaged, are looked at;
// an image comes, a drag turns the camera and the image with it, the frame
// slider moves to another frame, the damaged frame shows its message, and
// a request without the token is refused. Takes the README's screenshot.
//
//   node view_test.js VDBSHADE DEMO_FOLDER SCREENSHOT.png
'use strict';

const {spawn} = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const [vdbshade, demo, screenshot] = process.argv.slice(2);
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const WAIT_MS = 60000;
let passed = 0, failed = 0;

function check(name, ok, detail = '') {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
}

// The demo frames in a folder of their own, frame 2 cut short in its grids.
function damagedCopy() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vdbshade-view-'));
  for (const n of ['0001', '0002', '0003']) fs.copyFileSync(path.join(demo, `fire.${n}.vdb`), path.join(dir, `fire.${n}.vdb`));
  const damaged = path.join(dir, 'fire.0002.vdb');
  fs.truncateSync(damaged, Math.floor(fs.statSync(damaged).size * 0.6));
  return dir;
}

function startView(dir) {
  const server = spawn(vdbshade, ['view', path.join(dir, 'fire.0001.vdb'), '--res', '480x360', '--threads', '2',
                                  '--save', path.join(dir, 'saved.json')],
                       {stdio: ['ignore', 'pipe', 'pipe']});
  server.stderr.on('data', (d) => process.stderr.write('  server: ' + d));
  const url = new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/open (http:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    server.on('exit', (code) => reject(new Error('vdbshade view exited with ' + code)));
  });
  return {server, url};
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); }).on('error', reject);
  });
}

// The shown image's pixels, reduced to a digest, with its number and frame.
async function shown(page) {
  return page.evaluate(() => {
    const image = document.getElementById('image');
    if (!image.dataset.number || !image.complete || !image.naturalWidth) return null;
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let sum = 0, hash = 0;
    for (let i = 0; i < data.length; i++) { sum += data[i]; hash = (hash * 31 + data[i]) >>> 0; }
    return {number: +image.dataset.number, frame: +image.dataset.frame, converged: image.dataset.converged === 'true',
            width: canvas.width, sum, hash};
  });
}

// Waits until the shown image passes @a test.
async function waitImage(page, test) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const image = await shown(page);
    if (image && test(image)) return image;
    if (Date.now() > end) return null;
    await new Promise((done) => setTimeout(done, 100));
  }
}

async function setFrameIndex(page, index) {
  await page.evaluate((i) => {
    const slider = document.getElementById('frame');
    slider.value = i;
    slider.dispatchEvent(new Event('input'));
  }, index);
}

async function main() {
  const dir = damagedCopy();
  const {server, url} = startView(dir);
  const address = await url;
  const bare = new URL(address);
  bare.search = '';
  check('a request without the token is refused', (await get(bare.href)) === 403);
  check('a request with another token is refused', (await get(bare.href + 'api/image?token=0123')) === 403);
  check('the page is served with the token', (await get(address)) === 200);

  const browser = await puppeteer.launch({executablePath: CHROMIUM, headless: true,
                                          args: ['--no-sandbox', '--disable-gpu']});
  try {
    const page = await browser.newPage();
    await page.setViewport({width: 1120, height: 800});
    page.on('pageerror', (e) => check('the page runs without an error', false, e.message));
    await page.goto(address);

    const first = await waitImage(page, (i) => i.converged && i.frame === 1);
    check('an image comes and refines to the whole frame', first !== null && first.width === 480,
          first ? `${first.width} px wide` : 'no image');

    const box = await (await page.$('#image')).boundingBox();
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(x + 12 * i, y + 2 * i);
    await page.mouse.up();
    const turned = await waitImage(page, (i) => i.number > first.number && i.converged);
    check('dragging turns the camera and the image changes', turned !== null && turned.hash !== first.hash);

    await setFrameIndex(page, 2);
    const third = await waitImage(page, (i) => i.frame === 3 && i.converged);
    check('the frame slider shows another frame', third !== null && third.hash !== turned.hash);

    await setFrameIndex(page, 1);
    await page.waitForFunction(() => /fire\.0002\.vdb/.test(document.getElementById('problem').textContent +
                                                            document.getElementById('log').textContent),
                               {timeout: WAIT_MS}).then(() => true, () => false)
      .then((ok) => check('the damaged frame shows its message', ok));

    await setFrameIndex(page, 0);
    await waitImage(page, (i) => i.frame === 1 && i.converged);
    await page.click('#render');
    await page.waitForFunction(() => /vdbshade .*render/.test(document.getElementById('output').textContent),
                               {timeout: WAIT_MS}).then(() => true, () => false)
      .then((ok) => check('render shows the command line of the saved scene', ok && fs.existsSync(path.join(dir, 'saved.json'))));
    if (screenshot) await page.screenshot({path: screenshot});
  } finally {
    await browser.close();
    server.kill('SIGTERM');
  }
  const code = await new Promise((resolve) => server.on('exit', (c) => resolve(c)));
  check('the server stops cleanly on SIGTERM', code === 0, `exit ${code}`);
  fs.rmSync(dir, {recursive: true, force: true});
}

main().catch((e) => { check('the test ran', false, e.stack); }).finally(() => {
  console.log(`browser-test: ${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
});

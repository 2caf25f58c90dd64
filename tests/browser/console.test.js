// The console page (web/console.html on web/launcher.js) driving the real
// launcher in headless Chromium, served under the site's own origin: what a
// support engineer sees and does. Every check reads what the page shows.
//
// BROWSER_ARTIFACTS names the folder for the screenshot taken during an
// update; LAUNCHER_VERSION the version the launcher was built with.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { PORT_WAIT_MS, binary, underWine, sleep, Launcher, launchChromium } = require('./support');

const SITE = 'https://kelvarn.example';
const FOREIGN_SITE = 'https://foreign.example';
const WEB = path.join(__dirname, '..', '..', 'web');
// Wine starts programs and moves files more slowly.
const SLOW = underWine ? 4 : 1;
const WAIT_MS = 15000 * SLOW;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-console-'));
const artifacts = process.env.BROWSER_ARTIFACTS || path.join(scratch, 'artifacts');
const launcher = new Launcher(scratch);
launcher.killOnExit();
const chronicle = `console-${crypto.randomBytes(4).toString('hex')}`;

// The client folder to publish: small files, a name a URL must escape, and
// large incompressible ones whose downloads take a while at the server's pace.
const CLIENT_FILES = {
  'readme.txt': Buffer.from('hello\n'),
  'system/options.ini': Buffer.from('[video]\nwidth=1920\n'),
  'данные/карта мира.txt': Buffer.from('Кельварн\n'),
  'big1.bin': crypto.randomBytes(1536 * 1024),
  'big2.bin': crypto.randomBytes(1536 * 1024),
  'big3.bin': crypto.randomBytes(1536 * 1024),
};
const folders = {};
for (const name of ['client', 'publish', 'target', 'other', 'slow', 'paused']) {
  folders[name] = path.join(scratch, 'folders', name);
  fs.mkdirSync(folders[name], { recursive: true });
}
for (const [name, content] of Object.entries(CLIENT_FILES)) {
  fs.mkdirSync(path.dirname(path.join(folders.client, name)), { recursive: true });
  fs.writeFileSync(path.join(folders.client, name), content);
}

// A folder as the launcher names it, with the final separator its folder
// browser gives: under Wine the Linux root is drive Z:.
function launcherFolder(hostPath) {
  return underWine ? `Z:${hostPath.replaceAll('/', '\\')}\\` : `${hostPath}/`;
}

// The published patch set over HTTP, each body sent in pieces at `pace`.
function startPatchServer(root) {
  const pace = { piece: 64 * 1024, delayMs: 0 };
  const server = http.createServer((request, response) => {
    let file;
    try {
      file = path.join(root, decodeURIComponent(new URL(request.url, 'http://x').pathname));
    } catch {
      file = '';
    }
    if (!file.startsWith(root + path.sep) || !fs.statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end();
      return;
    }
    const body = fs.readFileSync(file);
    response.writeHead(200, { 'Content-Length': body.length, 'Content-Type': 'application/octet-stream' });
    let sent = 0;
    let closed = false;
    response.on('close', () => { closed = true; });
    const sendPiece = () => {
      if (closed) return;
      const piece = body.subarray(sent, sent + pace.piece);
      sent += piece.length;
      if (sent >= body.length) {
        response.end(piece);
      } else {
        response.write(piece);
        setTimeout(sendPiece, pace.delayMs);
      }
    };
    sendPiece();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, pace, close: () => server.close() });
    });
  });
}

let chromium = null;
let allowed = null;  // a browser context whose site pages may reach the launcher
let patchServer = null;

// Serves web/ under every https origin, so the console really has that origin.
async function serveSite(context) {
  await context.route((url) => url.protocol === 'https:', (route) => {
    const { pathname } = new URL(route.request().url());
    if (pathname === '/' || pathname === '/console.html') {
      return route.fulfill({ path: path.join(WEB, 'console.html'), contentType: 'text/html; charset=utf-8' });
    }
    if (pathname === '/launcher.js') {
      return route.fulfill({ path: path.join(WEB, 'launcher.js'), contentType: 'text/javascript; charset=utf-8' });
    }
    if (pathname === '/blank') {
      return route.fulfill({ body: '<!doctype html><title>blank</title>', contentType: 'text/html' });
    }
    return route.fulfill({ status: 404, body: '' });
  });
}

before(async () => {
  assert.ok(binary, 'LAUNCHER_BINARY names the launcher to test');
  fs.mkdirSync(artifacts, { recursive: true });
  await launcher.start();
  chromium = await launchChromium();
  allowed = await chromium.newContext({ viewport: { width: 1400, height: 1000 } });
  await serveSite(allowed);
  // The player has allowed the site to reach this computer; the foreign site
  // is allowed too, so that what refuses it is the launcher alone.
  for (const origin of [SITE, FOREIGN_SITE]) {
    await allowed.grantPermissions(['local-network-access'], { origin });
  }
}, { timeout: PORT_WAIT_MS + 60000 });

after(async () => {
  if (chromium) await chromium.close();
  if (patchServer) patchServer.close();
  await launcher.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

async function openConsole(context = allowed, origin = SITE) {
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  await page.goto(`${origin}/console.html`);
  return { page, consoleLines };
}

const text = (page, selector) => page.locator(selector).first().textContent();
const waitForText = (page, id, wanted, timeout = WAIT_MS) =>
  page.waitForFunction(([i, w]) => document.getElementById(i)?.textContent === w, [id, wanted], { timeout });
const eventTexts = (page) =>
  page.$$eval('#events li.event .message', (items) => items.map((span) => span.textContent));
const folderRow = (page, folder) => page.locator('#client-folders tr', {
  has: page.locator('td.dir', { hasText: new RegExp(`^${folder.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}$`) }),
});

async function connectedConsole() {
  const opened = await openConsole();
  await waitForText(opened.page, 'connection', 'connected');
  return opened;
}

test('the console shows the version and the settings, and a switch changes a setting', { timeout: 120000 }, async () => {
  const { page } = await connectedConsole();
  await page.waitForFunction(() => /^\d+$/.test(document.getElementById('version').textContent));
  if (process.env.LAUNCHER_VERSION) assert.equal(await text(page, '#version'), process.env.LAUNCHER_VERSION);

  const configReplies = page.locator('#log li.received[data-command="getAllConfig"]');
  await page.locator('#settings[data-loaded]').waitFor();
  const switchBox = page.locator('#autoUpdateLauncher');
  const before = await switchBox.isChecked();
  await switchBox.click();
  // The console reads the settings back after the change; nothing answers the
  // change itself, so a reading may come before it: read again until it shows.
  for (const end = Date.now() + WAIT_MS;
    !new RegExp(`"autoUpdateLauncher":${!before}`).test(await configReplies.first().textContent());
    await page.click('#settings-reload')) {
    assert.ok(Date.now() < end, 'the launcher reports the changed setting');
    await sleep(200);
  }
  await page.waitForFunction((b) => document.getElementById('autoUpdateLauncher').checked === b, !before);

  // The setting is the launcher's: a console opened afterwards shows it too.
  const later = await connectedConsole();
  await later.page.locator('#settings[data-loaded]').waitFor();
  assert.equal(await later.page.locator('#autoUpdateLauncher').isChecked(), !before);
  await later.page.close();

  // The message log shows one command at a time when asked.
  await page.selectOption('#log-filter', 'getAllConfig');
  const visible = await page.$$eval('#log li', (items) =>
    items.filter((li) => !li.hidden).map((li) => li.dataset.command));
  assert.ok(visible.length >= 2 && visible.every((c) => c === 'getAllConfig'), JSON.stringify(visible));

  await switchBox.click();  // as it was
  await page.waitForFunction((b) => document.getElementById('autoUpdateLauncher').checked === b, before);
  await page.close();
});

test('the console generates a patch set from a client folder', { timeout: 120000 }, async () => {
  const { page } = await connectedConsole();
  await page.fill('#gen-client', launcherFolder(folders.client));
  await page.fill('#gen-save', launcherFolder(folders.publish));
  await page.click('#gen-start');
  await waitForText(page, 'gen-status', 'finished', WAIT_MS * 2);
  const count = Object.keys(CLIENT_FILES).length;
  assert.equal(await text(page, '#gen-count'), `${count} / ${count}`);
  assert.deepEqual(await page.$eval('#gen-progress', (bar) => [bar.value, bar.max]), [count, count]);
  for (const name of ['client.db', 'readme.txt', 'big1.bin.gzip', 'данные/карта мира.txt']) {
    assert.ok(fs.existsSync(path.join(folders.publish, name)), `${name} is published`);
  }
  await page.close();
});

// Browses to `folder` from its parent and registers it for the chronicle.
async function browseAndRegister(page, folder) {
  await page.fill('#dirname', launcherFolder(path.dirname(folder)));
  await page.click('#browse');
  await page.click(`#folders button[data-folder="${quotedInSelector(launcherFolder(folder))}"]`);
  await waitForText(page, 'browsing', launcherFolder(folder));
  await page.click('#use-folder');
  assert.equal(await page.inputValue('#dir'), launcherFolder(folder));
  await page.click('#register');
  await folderRow(page, launcherFolder(folder)).waitFor();
}

// A path inside a quoted attribute value of a CSS selector.
function quotedInSelector(value) {
  return value.replace(/["\\]/g, '\\$&');
}

test('the folder browser finds a temporary folder, registers it; default and removal', { timeout: 120000 }, async () => {
  const { page } = await connectedConsole();
  await page.fill('#chronicle', chronicle);
  await page.fill('#domain', 'kelvarn.example');
  await page.fill('#server-id', '1');

  await page.click('#drives');
  await page.locator('#folders button').first().waitFor();

  await browseAndRegister(page, folders.target);
  const target = folderRow(page, launcherFolder(folders.target));
  assert.equal(await target.locator('td.default').textContent(), 'default');

  // The newest folder of a chronicle and server becomes its default.
  await browseAndRegister(page, folders.other);
  const other = folderRow(page, launcherFolder(folders.other));
  assert.equal(await other.locator('td.default').textContent(), 'default');
  assert.equal(await target.locator('td.default').textContent(), '');

  const targetId = await target.getAttribute('data-id');
  await target.locator('button.make-default').click();
  // The launcher answers the choice with nothing: the list is asked again until it shows it.
  const isDefault = (id) => page.evaluate((i) => document.querySelector(
    `#client-folders tr[data-id="${i}"] td.default`)?.textContent === 'default', id);
  for (const end = Date.now() + WAIT_MS; !(await isDefault(targetId)); await page.click('#list-folders')) {
    assert.ok(Date.now() < end, 'the chosen folder became the default');
    await sleep(200);
  }
  assert.equal(await other.locator('td.default').textContent(), '');

  await other.locator('button.remove').click();
  await other.waitFor({ state: 'detached' });
  assert.equal(await target.count(), 1);

  // The same folder again: the launcher refuses it, and the console says so.
  await page.fill('#dir', launcherFolder(folders.target));
  await page.click('#register');
  await page.waitForFunction(() => document.getElementById('errors').textContent.includes('Такая папка уже есть'));
  await page.close();
});

// What the console's update section shows at one moment.
function sampleUpdate(page) {
  return page.evaluate(() => ({
    status: document.getElementById('update-status').textContent,
    overall: [document.getElementById('update-progress').value, document.getElementById('update-progress').max],
    downloads: [...document.querySelectorAll('#downloads progress')].map((bar) => [bar.value, bar.max]),
  }));
}

async function fillUpdateForm(page, folder) {
  await page.fill('#chronicle', chronicle);
  await page.click('#list-folders');
  await folderRow(page, launcherFolder(folder)).locator('button.update-it').click();
  await page.fill('#update-list', `${patchServer.url}client.db`);
  await page.fill('#update-storage', patchServer.url);
}

const sameContent = (a, b) => fs.existsSync(a) && fs.readFileSync(a).equals(fs.readFileSync(b));

test('an update from the local patch server moves the progress bars to the end', { timeout: 240000 }, async () => {
  patchServer = await startPatchServer(folders.publish);
  Object.assign(patchServer.pace, { piece: 32 * 1024, delayMs: 40 });
  const { page } = await connectedConsole();
  await fillUpdateForm(page, folders.target);
  await page.click('#update-start');

  const samples = [];
  let screenshot = null;
  const deadline = Date.now() + WAIT_MS * 4;
  while (Date.now() < deadline) {
    const sample = await sampleUpdate(page);
    samples.push(sample);
    if (!screenshot && sample.downloads.some(([value, max]) => value > 0 && value < max)) {
      screenshot = path.join(artifacts, `console-update-${underWine ? 'wine' : 'native'}.png`);
      await page.screenshot({ path: screenshot, fullPage: true });
    }
    if ((await eventTexts(page)).includes('Обновление успешно завершено')) break;
    await sleep(20);
  }
  const count = Object.keys(CLIENT_FILES).length;
  const downloading = samples.filter((s) => s.status === 'downloading');
  assert.ok(downloading.length > 0, 'the console showed the download phase');
  assert.ok(downloading.some((s) => s.overall[0] > 0 && s.overall[0] < s.overall[1]),
    `the run's bar stood part way: ${JSON.stringify(downloading.map((s) => s.overall))}`);
  for (let i = 1; i < downloading.length; ++i) {
    assert.ok(downloading[i].overall[0] >= downloading[i - 1].overall[0], 'the run\'s bar never went back');
  }
  assert.ok(screenshot && fs.statSync(screenshot).size > 0, 'a download bar stood part way, and was pictured');

  await waitForText(page, 'update-status', 'finished');
  assert.deepEqual((await sampleUpdate(page)).overall, [count, count]);
  assert.equal(await page.locator('#downloads progress').count(), 0, 'no download is left in flight');
  assert.deepEqual(await eventTexts(page), ['Начало обновления', 'Подсчет необходимых файлов для обновления',
    `Необходимо обновить ${count} файлов`, 'Обновление успешно завершено']);
  for (const name of Object.keys(CLIENT_FILES)) {
    assert.ok(sameContent(path.join(folders.target, name), path.join(folders.client, name)), `${name} is in place`);
  }

  // The event log the launcher keeps says the same.
  await page.click('#events-load');
  await page.waitForFunction(() => document.querySelectorAll('#events li.event').length >= 4);
  assert.deepEqual((await eventTexts(page)).slice(-4), ['Начало обновления',
    'Подсчет необходимых файлов для обновления', `Необходимо обновить ${count} файлов`, 'Обновление успешно завершено']);
  await page.close();
});

test('cancel stops a slow update', { timeout: 240000 }, async () => {
  Object.assign(patchServer.pace, { piece: 4 * 1024, delayMs: 150 });
  const { page } = await connectedConsole();
  await page.fill('#chronicle', chronicle);
  await page.fill('#domain', 'kelvarn.example');
  await page.fill('#dir', launcherFolder(folders.slow));
  await page.click('#register');
  await folderRow(page, launcherFolder(folders.slow)).waitFor();
  await fillUpdateForm(page, folders.slow);
  await page.click('#update-start');

  await waitForText(page, 'update-status', 'downloading', WAIT_MS * 2);
  await page.locator('#downloads progress').first().waitFor();
  await page.click('#update-cancel');
  await page.waitForFunction(() => [...document.querySelectorAll('#events li.event .message')]
    .some((span) => span.textContent === 'Загрузка принудительно остановлена'), undefined, { timeout: WAIT_MS * 2 });
  await waitForText(page, 'update-status', 'finished');
  const events = await eventTexts(page);
  assert.ok(events.indexOf('Обновление было прервано') >= 0 &&
    events.indexOf('Обновление было прервано') < events.indexOf('Загрузка принудительно остановлена'), JSON.stringify(events));
  assert.ok(!events.includes('Обновление успешно завершено'), JSON.stringify(events));
  assert.ok(!sameContent(path.join(folders.slow, 'big1.bin'), path.join(folders.client, 'big1.bin')),
    'the slow file did not arrive whole');
  await page.close();
});

test('pause holds a slow update and resume finishes it; bytes, speed and time left shown', { timeout: 240000 }, async () => {
  Object.assign(patchServer.pace, { piece: 16 * 1024, delayMs: 40 });
  const { page } = await connectedConsole();
  await page.fill('#chronicle', chronicle);
  await page.fill('#domain', 'kelvarn.example');
  await page.fill('#dir', launcherFolder(folders.paused));
  await page.click('#register');
  await folderRow(page, launcherFolder(folders.paused)).waitFor();
  await fillUpdateForm(page, folders.paused);
  await page.click('#update-start');

  // Sizes with their units, and the rate with the time left once it is known.
  await page.waitForFunction(() => /^[\d.]+ (B|KB|MB)\/s, (\d+ s|\d+ min|\d+ h( \d+ min)?) left$/
    .test(document.getElementById('update-speed').textContent), undefined, { timeout: WAIT_MS * 2 });
  assert.match(await text(page, '#update-bytes'), /^[\d.]+ (B|KB|MB) \/ [\d.]+ MB$/);
  assert.match(await text(page, '#downloads span'), / [\d.]+ (B|KB|MB) \/ [\d.]+ (KB|MB)$/);

  await page.click('#update-pause');
  await waitForText(page, 'update-status', 'paused');
  await page.waitForFunction(() => [...document.querySelectorAll('#events li.event .message')]
    .some((span) => span.textContent === 'Загрузка приостановлена'));
  assert.equal(await text(page, '#update-speed'), '', 'no rate is shown while paused');
  // Nothing moves while paused.
  await sleep(1500 * SLOW);
  const held = await text(page, '#update-bytes');
  await sleep(1000 * SLOW);
  assert.equal(await text(page, '#update-bytes'), held);
  assert.equal(await text(page, '#update-status'), 'paused');

  Object.assign(patchServer.pace, { piece: 64 * 1024, delayMs: 0 });
  await page.click('#update-resume');
  await page.waitForFunction(() => [...document.querySelectorAll('#events li.event .message')]
    .some((span) => span.textContent === 'Обновление успешно завершено'), undefined, { timeout: WAIT_MS * 4 });
  const events = await eventTexts(page);
  const paused = events.indexOf('Загрузка приостановлена');
  assert.ok(paused >= 0 && paused < events.indexOf('Загрузка продолжена'), JSON.stringify(events));
  assert.ok(!events.some((e) => e.startsWith('Загрузка прервалась')), JSON.stringify(events));
  await waitForText(page, 'update-status', 'finished');
  assert.equal(await text(page, '#update-bytes'), '', 'no bytes outside a download');
  for (const name of Object.keys(CLIENT_FILES)) {
    assert.ok(sameContent(path.join(folders.paused, name), path.join(folders.client, name)), `${name} is in place`);
  }
  await page.close();
});

test('the library gives sizes, rates and times left with their units, and refuses a limit that is no whole number', { timeout: 60000 }, async () => {
  const { page } = await connectedConsole();
  const results = await page.evaluate(async () => {
    const { updateProgress, formatBytes, formatDuration } = await import('/launcher.js');
    const progress = (status) => {
      const p = updateProgress(status);
      return [p.statusName, p.running, p.paused, p.phase, p.text.loaded, p.text.total, p.text.speed, p.secondsLeft,
        p.bytesFraction];
    };
    let refusals = 0;
    for (const value of [-1, 1.5, '4096', true, 2 ** 32]) {
      try { window.launcher.setConfig('downloadSpeedLimit', value); } catch (error) { refusals += error instanceof RangeError; }
    }
    return {
      bytes: [0, 512, 1023, 1024, 1536, 12.3 * 2 ** 20, 150 * 2 ** 20, 1023.96 * 2 ** 10, 2 * 2 ** 30, -5, NaN]
        .map(formatBytes),
      durations: [0, 45, 59.2, 60, 90, 120, 3599, 3600, 3900, -1, NaN].map(formatDuration),
      statuses: [
        progress({ status: 3, loaded: 1, filesTotal: 4, bytesLoaded: 5 * 2 ** 20, bytesTotal: 20 * 2 ** 20,
          bytesPerSecond: 12.3 * 2 ** 20, secondsLeft: 100 }),
        progress({ status: 3, loaded: 0, filesTotal: 4, bytesLoaded: 1000, bytesTotal: 2000, bytesPerSecond: 0,
          secondsLeft: -1 }),
        progress({ status: 7, loaded: 2, filesTotal: 4, bytesLoaded: 10, bytesTotal: 20, bytesPerSecond: 0,
          secondsLeft: -1 }),
        progress({ status: 7, loaded: 3, filesTotal: 9, bytesLoaded: 0, bytesTotal: 0, bytesPerSecond: 0,
          secondsLeft: 0 }),
        progress({ status: 4, loaded: 4, filesTotal: 4 }),
        progress({ status: 3, bytesLoaded: 'x', bytesTotal: -3, bytesPerSecond: null, secondsLeft: 'soon' }),
      ],
      refusals,
    };
  });
  assert.deepEqual(results.bytes, ['0 B', '512 B', '1023 B', '1.0 KB', '1.5 KB', '12.3 MB', '150 MB', '1.0 MB',
    '2.0 GB', '0 B', '0 B']);
  assert.deepEqual(results.durations, ['0 s', '45 s', '1 min', '1 min', '2 min', '2 min', '1 h', '1 h',
    '1 h 5 min', '', '']);
  assert.deepEqual(results.statuses, [
    ['downloading', true, false, 'download', '5.0 MB', '20.0 MB', '12.3 MB/s, 2 min left', 100, 0.25],
    ['downloading', true, false, 'download', '1000 B', '2.0 KB', '0 B/s', null, 0.5],
    ['paused', true, true, 'download', '10 B', '20 B', '0 B/s', null, 0.5],
    ['paused', true, true, 'check', '0 B', '0 B', '0 B/s', null, 0],
    ['finished', false, false, 'download', '0 B', '0 B', '0 B/s', null, 0],
    ['downloading', true, false, null, '0 B', '0 B', '0 B/s', null, 0],
  ]);
  assert.equal(results.refusals, 5, 'every limit that is no whole number of KiB/s was refused before sending');
  await page.close();
});

test('the console sets the speed limits and shows what the launcher keeps', { timeout: 60000 }, async () => {
  const { page } = await connectedConsole();
  await page.locator('#settings[data-loaded]').waitFor();
  const configReplies = page.locator('#log li.received[data-command="getAllConfig"]');
  for (const [id, value] of [['downloadSpeedLimit', '4096'], ['downloadSpeedLimitWhilePlaying', '512']]) {
    await page.fill(`#${id}`, value);
    await page.dispatchEvent(`#${id}`, 'change');
    for (const end = Date.now() + WAIT_MS;
      !(await configReplies.first().textContent()).includes(`"${id}":${value}`);
      await page.click('#settings-reload')) {
      assert.ok(Date.now() < end, `the launcher reports ${id} ${value}`);
      await sleep(200);
    }
  }
  const later = await connectedConsole();
  await later.page.locator('#settings[data-loaded]').waitFor();
  assert.equal(await later.page.inputValue('#downloadSpeedLimit'), '4096');
  assert.equal(await later.page.inputValue('#downloadSpeedLimitWhilePlaying'), '512');
  await later.page.close();
  // A limit that is no whole number is refused in the page and shown as an error.
  await page.fill('#downloadSpeedLimit', '1.5');
  await page.dispatchEvent('#downloadSpeedLimit', 'change');
  await page.waitForFunction(() => document.getElementById('errors').textContent.includes('whole number'));
  await page.waitForFunction(() => document.getElementById('downloadSpeedLimit').value === '4096');
  for (const id of ['downloadSpeedLimit', 'downloadSpeedLimitWhilePlaying']) {
    await page.fill(`#${id}`, '0');
    await page.dispatchEvent(`#${id}`, 'change');
  }
  for (const end = Date.now() + WAIT_MS;
    !(await configReplies.first().textContent()).includes('"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0');
    await page.click('#settings-reload')) {
    assert.ok(Date.now() < end, `the limits are off again: ${await configReplies.first().textContent()}`);
    await sleep(200);
  }
  await page.close();
});

test('a console under a foreign site is refused by the launcher', { timeout: 60000 }, async () => {
  const { page, consoleLines } = await openConsole(allowed, FOREIGN_SITE);
  const seen = new Set();
  for (const end = Date.now() + 3000 * SLOW; Date.now() < end; await sleep(25)) {
    seen.add(await text(page, '#connection'));
  }
  assert.ok(!seen.has('connected') && !seen.has('blocked'), [...seen].join(', '));
  assert.ok(consoleLines.some((line) => /\b403\b/.test(line)),
    `the handshake was refused with 403: ${JSON.stringify(consoleLines)}`);
  await page.close();
});

// Chromium asks the user before a public site may reach the local machine
// (measured with Chromium 156: the socket fails at once with
// ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS and the permission reads
// "denied" afterwards). A browser that does not ask connects at once; the
// test then checks that instead.
test('without the local network permission the console says blocked; granted, it connects', { timeout: 60000 }, async (t) => {
  const context = await chromium.newContext();
  await serveSite(context);
  const probe = await context.newPage();
  await probe.goto(`${SITE}/blank`);
  const opens = await probe.evaluate(() => new Promise((resolve) => {
    const socket = new WebSocket('ws://127.0.0.1:17580/ws');
    socket.onopen = () => { socket.close(); resolve(true); };
    socket.onclose = () => resolve(false);
  }));
  await probe.close();

  const { page } = await openConsole(context);
  if (opens) {
    t.diagnostic('this browser lets a public page reach 127.0.0.1 without asking');
    await waitForText(page, 'connection', 'connected');
  } else {
    await waitForText(page, 'connection', 'blocked');
    assert.ok(await page.isVisible('#blocked-help'), 'the console tells the user what to allow');
    await context.grantPermissions(['local-network-access'], { origin: SITE });
    // The console notices the grant by itself, without a reload.
    await waitForText(page, 'connection', 'connected');
    assert.ok(!(await page.isVisible('#blocked-help')));
  }
  await page.waitForFunction(() => /^\d+$/.test(document.getElementById('version').textContent));
  await context.close();
});

// The launcher driven by real browser pages: headless Chromium opens pages
// under the site's own origins and talks to the launcher over
// ws://127.0.0.1:17580/ws, as the site does.
//
// LAUNCHER_BINARY names the launcher to start (LAUNCHER_UNDER_TEST overrides
// it; a Launcher.exe runs under Wine). CHROMIUM overrides the browser found on
// PATH.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const PORT = 17580;
const SITE = 'https://kelvarn.example';
const ACCOUNT_SITE = 'https://account.kelvarn.example';
const FOREIGN_SITE = 'https://foreign.example';
const EMPTY_COMMAND = '{"command":"error","message":"Вы прислали пустую команду"}';
const BAD_JSON = '{"command":"error","message":"Ошибка чтения json запроса"}';
const STARTED_LINE = 'Лаунчер запущен';
const REPLY_MS = 5000;
// Other launcher tests may hold the port; they are waited for, never stopped.
const PORT_WAIT_MS = 240000;

const binary = process.env.LAUNCHER_UNDER_TEST || process.env.LAUNCHER_BINARY;
const underWine = Boolean(binary) && binary.endsWith('.exe');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-browser-'));
const launcherOutput = path.join(scratch, 'launcher-output.txt');
let launcher = null;
let browser = null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portOpen() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: PORT });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function findOnPath(name) {
  for (const folder of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(folder, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return null;
}

function output() {
  try {
    return fs.readFileSync(launcherOutput, 'utf8');
  } catch {
    return '';
  }
}

function spawnLauncher() {
  const out = fs.openSync(launcherOutput, 'w');
  const env = { ...process.env };
  let command = binary;
  let args = [];
  if (underWine) {
    // The Windows build keeps its data in the Wine prefix's user folder.
    command = path.join(__dirname, '..', '..', 'scripts', 'wine-run');
    args = [binary];
  } else {
    Object.assign(env, {
      HOME: path.join(scratch, 'home'),
      XDG_DATA_HOME: path.join(scratch, 'data'),
      XDG_CONFIG_HOME: path.join(scratch, 'config'),
    });
  }
  // In our own process group, so a runner that ends the test's process tree
  // takes the launcher with it and leaves the port free.
  const child = spawn(command, args, { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  child.running = true;
  child.exited.then(() => { child.running = false; });
  return child;
}

// Starts the launcher once the port is free. The start line comes right
// before it takes the port, and a launcher that finds the port taken ends at
// once; so ours serves when it is still running shortly after that line with
// the port open. Otherwise someone else got there first, and we wait again.
async function startLauncher() {
  const deadline = Date.now() + PORT_WAIT_MS;
  const startMs = underWine ? 60000 : 15000;
  const settleMs = underWine ? 2000 : 300;
  while (Date.now() < deadline) {
    while (await portOpen()) {
      if (Date.now() > deadline) throw new Error(`port ${PORT} stayed busy`);
      await sleep(200);
    }
    const child = spawnLauncher();
    const startDeadline = Date.now() + startMs;
    while (child.running && Date.now() < startDeadline &&
           !(output().includes(STARTED_LINE) && (await portOpen()))) {
      await sleep(20);
    }
    await sleep(settleMs);
    if (child.running && output().includes(STARTED_LINE) && (await portOpen())) return child;
    if (child.running) {
      const seen = output();
      await stopLauncher(child);
      throw new Error(`the launcher did not start serving:\n${seen}`);
    }
  }
  throw new Error(`port ${PORT} stayed busy`);
}

async function stopLauncher(child) {
  if (child.running) {
    child.kill('SIGKILL');
    await child.exited;
  }
  for (let i = 0; i < 100 && (await portOpen()); ++i) await sleep(50);
}

before(async () => {
  assert.ok(binary, 'LAUNCHER_BINARY names the launcher to test');
  const executablePath = process.env.CHROMIUM || findOnPath('chromium');
  assert.ok(executablePath, 'chromium is on PATH');
  launcher = await startLauncher();
  browser = await chromium.launchPersistentContext(path.join(scratch, 'browser'), {
    executablePath,
    headless: true, // Playwright adds --headless and --no-sandbox
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  // Every https page is the test page, served under whatever origin it was
  // asked for, so it really has that origin.
  await browser.route((url) => url.protocol === 'https:', (route) =>
    route.fulfill({ path: path.join(__dirname, 'page.html'), contentType: 'text/html; charset=utf-8' }));
  // Chromium asks the user before a public site may reach a loopback address;
  // the user grants it. The foreign site gets it too, so that what refuses it
  // is the launcher alone.
  for (const origin of [SITE, ACCOUNT_SITE, FOREIGN_SITE]) {
    await browser.grantPermissions(['local-network-access'], { origin });
  }
}, { timeout: PORT_WAIT_MS + 60000 });

// Should the run end early, the launcher must not outlive it holding the port.
process.on('exit', () => {
  if (launcher && launcher.running) launcher.kill('SIGKILL');
});

after(async () => {
  if (browser) await browser.close();
  if (launcher) await stopLauncher(launcher);
  fs.rmSync(scratch, { recursive: true, force: true });
});

// Opens the test page under `origin`; resolves once its socket opened or
// closed, with the page, that outcome and the page's console lines.
async function openPage(origin) {
  const page = await browser.newPage();
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  await page.goto(`${origin}/`);
  const outcome = await page.evaluate(() => window.launcherPage.opened);
  return { page, outcome, consoleLines };
}

const send = (page, text) => page.evaluate((t) => window.launcherPage.send(t), text);
const next = (page) => page.evaluate((ms) => window.launcherPage.next(ms), REPLY_MS);

test('a page of the site gets the exact error replies', { timeout: 60000 }, async (t) => {
  const { page, outcome } = await openPage(SITE);
  assert.equal(outcome, 'open', output());
  const cases = [
    { sent: 'undefined', reply: EMPTY_COMMAND },
    { sent: '[]', reply: BAD_JSON },
  ];
  for (const { sent, reply } of cases) {
    await t.test(JSON.stringify(sent), async () => {
      await send(page, sent);
      assert.equal(await next(page), reply);
    });
  }
  await page.close();
});

test('a command from one page is answered on every page', { timeout: 60000 }, async () => {
  const pages = [await openPage(SITE), await openPage(ACCOUNT_SITE)];
  for (const { outcome } of pages) assert.equal(outcome, 'open', output());
  const [first, second] = pages.map(({ page }) => page);
  await send(first, 'undefined');
  for (const page of [first, second]) assert.equal(await next(page), EMPTY_COMMAND);
  await send(second, '[]');
  for (const page of [first, second]) assert.equal(await next(page), BAD_JSON);
  for (const page of [first, second]) await page.close();
});

test('a page of a foreign site cannot connect', { timeout: 60000 }, async () => {
  const { page, outcome, consoleLines } = await openPage(FOREIGN_SITE);
  assert.equal(outcome, 'closed 1006');
  assert.ok(consoleLines.some((line) => /\b403\b/.test(line)),
    `the handshake was refused with 403: ${JSON.stringify(consoleLines)}`);
  // The refusal touched nobody else: a site page still connects.
  const site = await openPage(SITE);
  assert.equal(site.outcome, 'open');
  await Promise.all([page.close(), site.page.close()]);
});

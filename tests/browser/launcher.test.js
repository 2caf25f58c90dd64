// The launcher driven by real browser pages: headless Chromium opens pages
// under the site's own origins and talks to the launcher over
// ws://127.0.0.1:17580/ws, as the site does.
// (support.js says how the launcher and the browser are chosen.)
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PORT_WAIT_MS, binary, Launcher, launchChromium } = require('./support');

const SITE = 'https://kelvarn.example';
const ACCOUNT_SITE = 'https://account.kelvarn.example';
const FOREIGN_SITE = 'https://foreign.example';
const EMPTY_COMMAND = '{"command":"error","message":"Вы прислали пустую команду"}';
const BAD_JSON = '{"command":"error","message":"Ошибка чтения json запроса"}';
const REPLY_MS = 5000;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-browser-'));
const launcher = new Launcher(scratch);
launcher.killOnExit();
const output = () => launcher.output();
let chromium = null;
let browser = null;

before(async () => {
  assert.ok(binary, 'LAUNCHER_BINARY names the launcher to test');
  await launcher.start();
  chromium = await launchChromium();
  browser = await chromium.newContext();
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

after(async () => {
  if (chromium) await chromium.close();
  await launcher.stop();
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

// Drives the web interface: first run, login, every main page, the markup-named
// client shown as text, endpoint errors shown as messages, and (when the
// reference client is present) a PIN pairing typed into the PIN page.
const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const assert = require('assert');
const path = require('path');

const BASE = process.env.BASE_URL;
const SHOTS = process.env.SHOTS;
const EVIL = process.env.EVIL_NAME;
const LOGIN = { username: 'owner', password: 'correct horse' };
const FLAGS = ['--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run'];

const step = (text) => console.log(`- ${text}`);

function watch(page, problems) {
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  // Refused requests the test provokes are logged by the browser as failed
  // loads; anything else on the console is a script problem.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
  });
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

async function first_run(browser) {
  const ctx = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await ctx.newPage();
  const problems = [];
  watch(page, problems);
  await page.goto(`${BASE}/`);
  assert.match(page.url(), /\/welcome$/, 'a host without a login sends / to the welcome page');
  await page.getByRole('heading', { name: 'Welcome to Vantorel' }).waitFor();
  await shot(page, 'welcome');
  step('welcome page reached without a login');

  await page.fill('#username', LOGIN.username);
  await page.fill('#password', LOGIN.password);
  await page.fill('#confirm', 'something else');
  await page.click('button[type=submit]');
  await page.locator('#message', { hasText: 'The two passwords differ.' }).waitFor();
  await page.fill('#confirm', LOGIN.password);
  await page.click('button[type=submit]');
  await page.locator('#message', { hasText: 'Login saved.' }).waitFor();
  await page.locator('#sign-in').waitFor();
  step('login set from the welcome page');
  assert.deepStrictEqual(problems, []);
  await ctx.close();
}

async function open(ctx, route, heading) {
  const page = await ctx.newPage();
  const problems = [];
  watch(page, problems);
  const response = await page.goto(`${BASE}${route}`);
  assert.strictEqual(response.status(), 200, `${route} answers 200`);
  await page.getByRole('heading', { name: heading, level: 1 }).waitFor();
  return { page, problems };
}

async function home(ctx) {
  const { page, problems } = await open(ctx, '/', 'Your streaming host');
  await page.locator('#state', { hasText: 'Ready to stream.' }).waitFor();
  await shot(page, 'index');
  step('home page says the host is ready');
  return problems;
}

async function clients(ctx) {
  const { page, problems } = await open(ctx, '/clients', 'Paired clients');
  const name = page.locator('#clients .client-name').first();
  await name.waitFor();
  assert.strictEqual(await name.textContent(), EVIL, 'the device name shows literally');
  assert.strictEqual(await page.locator('#clients img').count(), 0, 'no element made from the name');
  await shot(page, 'clients');
  step('markup in a device name shows as text');
  return problems;
}

async function pin(ctx) {
  const { page, problems } = await open(ctx, '/pin', 'Pair a client');
  await page.fill('#pin', '12');
  await page.click('button[type=submit]');
  await page.locator('#result', { hasText: 'Type the four digits' }).waitFor();
  await page.fill('#pin', '4321');
  await page.click('button[type=submit]');
  await page.locator('#result', { hasText: 'No client was waiting for this PIN' }).waitFor();
  await shot(page, 'pin');
  step('PIN page says when no client was waiting');
  return problems;
}

async function users(ctx) {
  const { page, problems } = await open(ctx, '/users', 'Users');
  await page.locator('#empty').waitFor();
  await page.fill('#new-user', 'alice');
  await page.fill('#new-user-password', 'short');
  await page.click('#add-form button[type=submit]');
  await page.locator('#message', { hasText: 'Password too short (min 8)' }).waitFor();
  step('an endpoint error shows as its message');
  await page.fill('#new-user-password', 'long enough password');
  await page.click('#add-form button[type=submit]');
  await page.locator('#users .user-name', { hasText: 'alice' }).waitFor();
  await shot(page, 'users');
  await page.getByRole('button', { name: 'Remove alice' }).click();
  await page.locator('#message', { hasText: '“alice” was removed.' }).waitFor();
  await page.locator('#empty').waitFor();
  assert.strictEqual(await page.locator('#users li').count(), 0);
  step('users added and removed');
  return problems;
}

async function troubleshooting(ctx) {
  const { page, problems } = await open(ctx, '/troubleshooting', 'Troubleshooting');
  await page.locator('#summary', { hasText: 'The host is ready.' }).waitFor();
  await page.locator('#details dd', { hasText: 'complete' }).first().waitFor();
  await page.locator('#stages li[data-state="done"]', { hasText: 'Complete' }).waitFor();
  await page.waitForFunction(() => !document.getElementById('log').hidden || !document.getElementById('log-message').hidden);
  await shot(page, 'troubleshooting');
  step('troubleshooting shows the start-up stage and the log section');
  return problems;
}

async function shells(ctx) {
  const problems = [];
  for (const [route, heading, name] of [['/password', 'Change the login', 'password'], ['/config', 'Configuration', 'config'],
    ['/apps', 'Applications', 'apps'], ['/vms', 'Virtual machines', 'vms']]) {
    const opened = await open(ctx, route, heading);
    await shot(opened.page, name);
    problems.push(...opened.problems);
  }
  step('password page and the feature shells render');
  return problems;
}

// The reference client asks to pair and waits for the PIN; the PIN page hands
// it over and reports the new client.
async function pair_with_refclient(ctx) {
  const dir = path.join(process.env.T, 'refclient');
  const child = spawn('/usr/bin/python3', [process.env.REFCLIENT, '--port', process.env.GAMESTREAM_PORT, '--dir', dir,
    'pair', '--pin', '5678'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  const { page, problems } = await open(ctx, '/pin', 'Pair a client');
  await page.fill('#device-name', 'Reference client');
  let reply = '';
  for (let i = 0; i < 40 && !reply.includes('Pairing succeeded'); i++) {
    await page.fill('#pin', '5678');
    await page.click('button[type=submit]');
    await page.locator('#result:not([hidden])').waitFor();
    await page.waitForFunction(() => !document.querySelector('#pin-form button').disabled);
    reply = await page.locator('#result').textContent();
    if (reply.includes('No client was waiting')) await page.waitForTimeout(250);
    else break;
  }
  assert.match(reply, /Pairing succeeded: “Reference client” is now paired/, `PIN page reply: ${reply}`);
  const code = await Promise.race([ended, new Promise((r) => setTimeout(() => r('timeout'), 20000))]);
  assert.strictEqual(code, 0, `reference client: ${out}`);
  const listed = await open(ctx, '/clients', 'Paired clients');
  await listed.page.locator('#clients .client-name', { hasText: 'Reference client' }).waitFor();
  step('PIN typed in the browser paired the reference client, listed on the clients page');
  return [...problems, ...listed.problems];
}

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: FLAGS });
  try {
    await first_run(browser);
    const ctx = await browser.newContext({ ignoreHTTPSErrors: true, httpCredentials: LOGIN });
    const problems = [];
    for (const check of [home, clients, pin, users, troubleshooting, shells]) problems.push(...await check(ctx));
    if (process.env.REFCLIENT) problems.push(...await pair_with_refclient(ctx));
    assert.deepStrictEqual(problems, [], 'no script errors and no dialogs');
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { freePort, launchBrowser, startService } from './support.mjs';

let service;
let browser;
let base;
let installer;  // the installation page's address, with the printed token

before(async () => {
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  service = await startService(`[server]\nhost = "127.0.0.1"\nport = ${port}\n`);
  installer = service.installer;
  assert.ok(installer?.startsWith(`${base}/?token=`), service.out);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  service?.stop();
});

test('the installation page loads every style sheet, script, font and image', async () => {
  const page = await browser.newPage();
  const failures = [];
  const loaded = new Set();
  page.on('requestfailed', (r) => failures.push(`${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (r.status() >= 400) failures.push(`${r.url()} ${r.status()}`);
    else loaded.add(new URL(r.url()).pathname);
  });
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  await page.goto(installer, { waitUntil: 'networkidle' });
  assert.equal(await page.title(), '初始化Halvane智能助手服务 v1.0.3');
  // The icon font is only fetched when an icon is shown; wait for it explicitly.
  await page.evaluate(() => document.fonts.ready);
  assert.deepEqual(failures, []);
  for (const asset of ['/halvane/static/css/bootstrap.min.css', '/halvane/static/css/basic.css',
    '/halvane/static/font/css/font-awesome.min.css', '/halvane/static/js/jquery.min.js',
    '/halvane/static/js/popper.min.js', '/halvane/static/js/bootstrap.min.js',
    '/halvane/static/js/style.js', '/halvane/static/img/logo.png']) {
    assert.ok(loaded.has(asset), `${asset} was not loaded`);
  }
  assert.ok([...loaded].some((p) => p.startsWith('/halvane/static/font/fonts/fontawesome-webfont')),
    'the icon font was not loaded');
  const styles = await page.evaluate(() => ({
    jquery: typeof window.jQuery === 'function' && window.jQuery.fn.jquery,
    alert: typeof window.ShowAlert,
    bodyBg: getComputedStyle(document.body).backgroundColor,
    iconFont: getComputedStyle(document.querySelector('.fa')).fontFamily,
    iconFontReady: document.fonts.check('14px FontAwesome'),
    logo: document.querySelector('.logo img').naturalWidth,
  }));
  assert.equal(styles.jquery, '3.6.3');
  assert.equal(styles.alert, 'function');
  assert.equal(styles.bodyBg, 'rgb(245, 245, 245)');
  assert.match(styles.iconFont, /FontAwesome/);
  assert.ok(styles.iconFontReady, 'FontAwesome did not load');
  assert.ok(styles.logo > 0, 'the logo did not load');
});

test('ShowAlert shows a box and empties it again', async () => {
  const page = await browser.newPage();
  await page.goto(installer);
  // Read the box in the same turn that shows it: a busy machine must not make it vanish first.
  const shown = await page.evaluate(() => {
    ShowAlert('#alertConnect', '<b>你好</b>', 'success', 200);
    const box = document.querySelector('#alertConnect .alert-success');
    return box && box.textContent;
  });
  assert.equal(shown, '<b>你好</b>');
  await page.waitForFunction(() => document.querySelector('#alertConnect').children.length === 0);
});

test('the form refuses to submit without the licence check box', async () => {
  const page = await browser.newPage();
  await page.goto(installer);
  await page.click('button[type=submit]');
  assert.equal(page.url(), installer);
  assert.equal(await page.evaluate(() => document.querySelector('#agreeLicense').validity.valueMissing), true);
});

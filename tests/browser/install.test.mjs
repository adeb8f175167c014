import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freePort, launchBrowser, siteDatabase, startService } from './support.mjs';

let service;
let browser;
let base;
let db;

before(async () => {
  db = siteDatabase('install');
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  // A fresh unpacking: no configuration file yet.
  service = await startService(null, {}, { own: true, args: ['server', '-p', String(port)] });
  // The operator's way in: the address the service printed, with its token.
  assert.match(service.installer ?? '', new RegExp(`^${base}/\\?token=[0-9a-f]{32}$`), service.out);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  service?.stop();
  db?.drop();
});

async function openFilledForm(page) {
  await page.goto(service.installer);
  await page.fill('#dbhost', `127.0.0.1:${db.port}`);
  await page.fill('#dbname', db.name);
}

async function check(page) {
  await page.click('#btnCheckConnect');
  const box = await page.waitForSelector('#alertConnect .alert');
  return { type: await box.getAttribute('class'), text: await box.textContent() };
}

test('the check button tells what the database settings give', async () => {
  const page = await browser.newPage();
  await openFilledForm(page);
  await page.fill('#dbpwd', 'wrong&#+');
  // The check goes as a form body: the password appears in no address.
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/api/testdb')) sent.push(r); });
  let got = await check(page);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].method(), 'POST');
  assert.doesNotMatch(sent[0].url(), /dbpwd|wrong/);
  assert.match(sent[0].postData(), /dbpwd=wrong%26%23%2B/);
  // The token goes with it, and the prefix the installation would use.
  const form = new URLSearchParams(sent[0].postData());
  assert.equal(form.get('token'), new URL(service.installer).searchParams.get('token'));
  assert.equal(form.get('dbprefix'), 'hvn_');
  assert.match(got.type, /alert-danger/);
  assert.equal(got.text, '连接MySQL数据库失败');
  await page.waitForFunction(() => document.querySelector('#alertConnect').children.length === 0,
    null, { timeout: 10000 });
  await page.fill('#dbpwd', '');
  got = await check(page);
  assert.match(got.type, /alert-success/);
  assert.equal(got.text, '成功连接到MySQL数据库');
  assert.equal(await page.isDisabled('#btnCheckConnect'), false);
});

test('without the token the page says where the address is printed', async () => {
  const page = await browser.newPage();
  const reply = await page.goto(`${base}/`);
  assert.equal(reply.status(), 403);
  assert.equal(await page.title(), '需要安装令牌 - Halvane智能助手服务 v1.0.3');
  const places = await page.textContent('#tokenPlaces');
  assert.match(places, /标准输出/);
  assert.match(places, /journalctl -u halvane/);
  assert.ok(places.includes(path.join(service.dir, 'halvane.log')), places);
  assert.equal(await page.$('form[name=form1]'), null);
});

test('the licence link opens the licence in a new tab', async () => {
  const page = await browser.newPage();
  await page.goto(service.installer);
  const [tab] = await Promise.all([page.context().waitForEvent('page'),
    page.click('a[href="/license/"]')]);
  await tab.waitForLoadState();
  assert.equal(await tab.title(), '许可协议 - Halvane智能助手服务 v1.0.3');
});

test('submitting the form installs the service and lands on the welcome page', async () => {
  const page = await browser.newPage();
  await openFilledForm(page);
  await page.fill('#server_host', '127.0.0.1');
  await page.check('#agreeLicense');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  const url = new URL(page.url());
  assert.equal(url.pathname + url.search, '/?install=1');
  assert.match(await page.textContent('.alert-warning'), /初始化成功，请重启 Halvane 智能助手服务/);
  assert.ok(existsSync(path.join(service.dir, 'halvane.toml')));
  assert.match(readFileSync(path.join(service.dir, 'halvane.toml'), 'utf8'), /host = "127.0.0.1"/);
});

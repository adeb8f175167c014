// /ai as the back office uses it: an EventSource in Chromium on a signed URL.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freePort, launchBrowser, siteDatabase, startService } from './support.mjs';

const source = process.env.HVN_SOURCE_DIR;
const siteKey = 'site-ai-key-7f3a9c'; // tests/fixtures/site_rows.sql
let service;
let browser;
let provider;
let base;
let db;

async function startProvider() {
  const work = mkdtempSync(path.join(os.tmpdir(), 'provider-'));
  const child = spawn('python3', [path.join(source, 'tests/support/provider/provider.py'),
    '--workdir', work, '--scripts', path.join(source, 'tests/support/provider/scripts')],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0]);
    });
    child.on('exit', (code) => reject(new Error(`provider exited with ${code}`)));
  });
  return { child, port: JSON.parse(line).port };
}

function signedAI(query) {
  const q = `${query}&timestamp=${Math.floor(Date.now() / 1000)}`;
  // The service decodes names and values, then signs their form encoding.
  const params = new URLSearchParams(q);
  const map = new Map();
  for (const [k, v] of params) map.set(k, v);
  const enc = (s) => encodeURIComponent(s).replace(/%20/g, '+').replace(/[!'()*]/g,
    (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
  const canonical = [...map.keys()].sort().map((k) => `${enc(k)}=${enc(map.get(k))}`).join('&');
  const sign = createHash('md5').update(canonical + siteKey).digest('hex');
  return `/ai?${q}&sign=${sign}`;
}

before(async () => {
  db = siteDatabase('ai');
  const { name: dbName, port: dbPort } = db;
  provider = await startProvider();
  db.sql(`UPDATE hvn_ai SET baseurl = 'http://127.0.0.1:${provider.port}/normal/v1' WHERE id = 2`);
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  service = await startService(`[server]\nhost = "127.0.0.1"\nport = ${port}\n[database]\n` +
    `host = "127.0.0.1:${dbPort}"\nname = "${dbName}"\nuser = "root"\nprefix = "hvn_"\n`);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  service?.stop();
  provider?.child.kill('SIGTERM');
  db?.drop();
});

test('an EventSource receives the pieces and the close event', async () => {
  const page = await browser.newPage();
  await page.goto(`${base}/license`);
  const url = signedAI('pname=translate&modelid=5&adminid=1&prompt=%E4%BD%A0%E5%A5%BD&ip=127.0.0.1');
  const got = await page.evaluate((target) => new Promise((resolve, reject) => {
    const pieces = [];
    const es = new EventSource(target);
    es.onmessage = (e) => pieces.push(e.data);
    es.addEventListener('close', (e) => {
      es.close();
      resolve({ pieces, close: e.data });
    });
    es.onerror = () => {
      es.close();
      reject(new Error(`stream failed after ${JSON.stringify(pieces)}`));
    };
    setTimeout(() => reject(new Error('no close event')), 15000);
  }), url);
  assert.deepEqual(got, { pieces: ['Hello', ', world'], close: 'Stream finished' });
  // The row follows the close event, committed with the rows of the streams that end with it
  // before the stream's connection ends.
  let rows = '';
  for (const started = Date.now(); Date.now() - started < 2000; ) {
    rows = db.sql(`SELECT prompt, total_tokens FROM hvn_ai_log;`);
    if (rows.trim() !== '') break;
    await new Promise((done) => setTimeout(done, 20));
  }
  assert.match(rows, /你好\t17/);
});

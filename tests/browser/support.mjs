// Shared by the browser tests: the real executable in a throwaway directory, and
// Chromium from Debian's package.
import { execFileSync, spawn } from 'node:child_process';
import { linkSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Starts the service with the given configuration text and waits for its listen line.
// With own: true it runs from a link of the executable in its own folder, where the
// installer writes the configuration, and args are its command line. In installer mode,
// installer is the address with the token that the service printed.
export async function startService(configText, env = {}, { own = false, args = [] } = {}) {
  // make test points these tests at the shipped build as well as at the sanitizer build's.
  let exe = process.env.HALVANE_EXE || path.join(process.env.HVN_BINARY_DIR || '.', 'halvane');
  const dir = mkdtempSync(path.join(process.env.HVN_BINARY_DIR || os.tmpdir(), 'browser-'));
  if (configText !== null) writeFileSync(path.join(dir, 'halvane.toml'), configText);
  if (own) {
    linkSync(exe, path.join(dir, 'halvane'));
    exe = path.join(dir, 'halvane');
  }
  const child = spawn(exe, args, { cwd: dir, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start: ${out}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('listen on')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code) => reject(new Error(`service exited with ${code}: ${out}`)));
  });
  const installer = out.match(/installer at (http:\/\/\S+\/\?token=[0-9a-f]{32})\n/)?.[1];
  return { child, dir, out, installer, stop: () => child.kill('SIGKILL') };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A site database of its own on the test MariaDB, with the fixtures' schema and rows.
export function siteDatabase(tag) {
  const port = readFileSync(path.join(process.env.HVN_BINARY_DIR, 'testdb/port'), 'utf8').trim();
  const name = `browser_${tag}_${process.pid}`;
  const source = process.env.HVN_SOURCE_DIR;
  const sql = (text, database = name) => {
    const args = ['--default-character-set=utf8mb4', '-h127.0.0.1', `-P${port}`, '-uroot'];
    if (database) args.push(database);
    return execFileSync('mariadb', args, { input: text }).toString();
  };
  sql(`DROP DATABASE IF EXISTS ${name}; CREATE DATABASE ${name} CHARACTER SET utf8mb4;`, '');
  sql(readFileSync(path.join(source, 'tests/fixtures/site_schema.sql'), 'utf8') +
    readFileSync(path.join(source, 'tests/fixtures/site_rows.sql'), 'utf8'));
  return { name, port, sql, drop: () => sql(`DROP DATABASE IF EXISTS ${name};`, '') };
}

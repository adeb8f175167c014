#!/usr/bin/env node
// The scripted provider over HTTP/2 with TLS (ALPN "h2"), for testing the client's HTTP/2 side.
//
// Plays the same scripts as provider.py (see README.md) and records requests the same way, with
// the stream id added. Uses only Node's own modules. On start it prints one JSON line:
// {"port":0,"tls_port":N,"mute_port":0,"ca_file":"..."} (there is no plain listener).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http2 from 'node:http2';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const H2 = http2.constants;

class ScriptError extends Error {}

// ---------------------------------------------------------------------------------------------
// JSON as Python reads and writes it. Objects keep their key order (integer-like keys included)
// and numbers keep whether they were written as integers or floats, so that `data`, `content`
// and `usage` come out byte for byte as provider.py sends them.

class PyNum {
  constructor(text) {
    this.text = text;
    this.isFloat = /[.eE]/.test(text);
  }
  valueOf() { return Number(this.text); }
}

function parseJSON(text) {
  let i = 0;
  const fail = (what) => { throw new ScriptError(`${what} at char ${i}`); };
  const ws = () => { while (i < text.length && ' \t\n\r'.includes(text[i])) ++i; };
  const value = () => {
    ws();
    const c = text[i];
    if (c === '{') {
      ++i;
      const o = new Map();
      ws();
      if (text[i] === '}') { ++i; return o; }
      for (;;) {
        ws();
        if (text[i] !== '"') fail('expecting a property name');
        const k = string();
        ws();
        if (text[i++] !== ':') fail("expecting ':'");
        o.set(k, value());  // a repeated key keeps its first place, as in a Python dict
        ws();
        if (text[i] === ',') { ++i; continue; }
        if (text[i++] === '}') return o;
        fail("expecting ',' or '}'");
      }
    }
    if (c === '[') {
      ++i;
      const a = [];
      ws();
      if (text[i] === ']') { ++i; return a; }
      for (;;) {
        a.push(value());
        ws();
        if (text[i] === ',') { ++i; continue; }
        if (text[i++] === ']') return a;
        fail("expecting ',' or ']'");
      }
    }
    if (c === '"') return string();
    for (const [word, v] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, i)) { i += word.length; return v; }
    }
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i, i + 400));
    if (!m) fail('expecting a value');
    i += m[0].length;
    return new PyNum(m[0]);
  };
  const string = () => {
    const start = i++;
    while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
    if (i >= text.length) fail('unterminated string');
    ++i;
    try {
      return JSON.parse(text.slice(start, i));
    } catch (e) {
      return fail('bad string');
    }
  };
  const v = value();
  ws();
  if (i !== text.length) fail('extra data');
  return v;
}

// repr() of a Python float.
function pyFloat(x) {
  if (Number.isNaN(x)) return 'NaN';
  if (!Number.isFinite(x)) return x > 0 ? 'Infinity' : '-Infinity';
  if (x === 0) return Object.is(x, -0) ? '-0.0' : '0.0';
  const sign = x < 0 ? '-' : '';
  const [mant, exp] = Math.abs(x).toExponential().split('e');
  const digits = mant.replace('.', '');
  const decpt = Number(exp) + 1;
  if (decpt < -3 || decpt > 16) {
    const e = decpt - 1;
    const rest = digits.length > 1 ? '.' + digits.slice(1) : '';
    return `${sign}${digits[0]}${rest}e${e < 0 ? '-' : '+'}${String(Math.abs(e)).padStart(2, '0')}`;
  }
  if (decpt <= 0) return `${sign}0.${'0'.repeat(-decpt)}${digits}`;
  if (decpt >= digits.length) return `${sign}${digits}${'0'.repeat(decpt - digits.length)}.0`;
  return `${sign}${digits.slice(0, decpt)}.${digits.slice(decpt)}`;
}

// json.dumps(v, ensure_ascii=ascii, separators=compact ? (",", ":") : (", ", ": ")).
function pyDumps(v, { ascii = false, compact = true } = {}) {
  const [comma, colon] = compact ? [',', ':'] : [', ', ': '];
  const str = (s) => {
    const j = JSON.stringify(s);
    return ascii
      ? j.replace(/[\u007f-\uffff]/g, (ch) => '\\u' + ch.charCodeAt(0).toString(16).padStart(4, '0'))
      : j;
  };
  const dump = (x) => {
    if (x === null) return 'null';
    if (x === true) return 'true';
    if (x === false) return 'false';
    if (typeof x === 'string') return str(x);
    if (typeof x === 'number') return Number.isInteger(x) ? String(x) : pyFloat(x);
    if (x instanceof PyNum) return x.isFloat ? pyFloat(Number(x.text)) : BigInt(x.text).toString();
    if (Array.isArray(x)) return '[' + x.map(dump).join(comma) + ']';
    if (x instanceof Map) {
      return '{' + [...x].map(([k, e]) => str(k) + colon + dump(e)).join(comma) + '}';
    }
    return str(String(x));
  };
  return dump(v);
}

// Python's truth value of a JSON value.
function truthy(v) {
  if (v instanceof PyNum) return Number(v.text) !== 0;
  if (Array.isArray(v)) return v.length > 0;
  if (v instanceof Map) return v.size > 0;
  return Boolean(v);
}

function toInt(v) {
  const n = Math.trunc(Number(v instanceof PyNum ? v.text : v));
  if (!Number.isFinite(n)) throw new ScriptError(`not a number: ${pyDumps(v)}`);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Scripts.

function chunkEvent(inner) {
  return 'data: {"id":"chatcmpl-test","object":"chat.completion.chunk","model":"test",' + inner +
      '}\n\n';
}

// The bytes one step sends, or null for a step that sends nothing itself.
function stepText(step) {
  if (step.has('send')) {
    const s = step.get('send');
    if (typeof s !== 'string') throw new ScriptError('send takes a string');
    return s;
  }
  if (step.has('data')) {
    const d = step.get('data');
    return 'data: ' + (typeof d === 'string' ? d : pyDumps(d)) + '\n\n';
  }
  if (step.has('content')) {
    return chunkEvent('"choices":[{"index":0,"delta":{"content":' + pyDumps(step.get('content')) +
                      '},"finish_reason":null}]');
  }
  if (step.has('usage')) {
    const u = step.get('usage');
    if (!Array.isArray(u) || u.length !== 3) throw new ScriptError('usage takes [p, c, t]');
    const [p, c, t] = u.map((x) => pyDumps(x));
    return chunkEvent(`"choices":[],"usage":{"prompt_tokens":${p},"completion_tokens":${c},` +
                      `"total_tokens":${t}}`);
  }
  if (truthy(step.get('done'))) return 'data: [DONE]\n\n';
  if (step.has('blank')) return '\n'.repeat(Math.max(0, toInt(step.get('blank'))));
  return null;
}

// RST_STREAM error codes by name, in code order.
const RESET_CODES = ['NO_ERROR', 'PROTOCOL_ERROR', 'INTERNAL_ERROR', 'FLOW_CONTROL_ERROR',
                     'SETTINGS_TIMEOUT', 'STREAM_CLOSED', 'FRAME_SIZE_ERROR', 'REFUSED_STREAM',
                     'CANCEL', 'COMPRESSION_ERROR', 'CONNECT_ERROR', 'ENHANCE_YOUR_CALM',
                     'INADEQUATE_SECURITY', 'HTTP_1_1_REQUIRED'];

// The code of {"reset": CODE}: a name from the list, a number, or INTERNAL_ERROR for anything else.
function resetCode(v) {
  if (v instanceof PyNum) return toInt(v);
  if (typeof v !== 'string') return H2.NGHTTP2_INTERNAL_ERROR;
  const code = RESET_CODES.indexOf(v.toUpperCase());
  if (code < 0) throw new ScriptError(`unknown reset code ${v}`);
  return code;
}

// The steps with every repeat unrolled, each text step turned into bytes.
function flatten(steps, out = []) {
  if (!Array.isArray(steps)) throw new ScriptError('steps must be a list');
  for (const step of steps) {
    if (!(step instanceof Map)) throw new ScriptError(`a step must be an object: ${pyDumps(step)}`);
    if (step.has('repeat')) {
      const n = toInt(step.get('repeat'));
      for (let k = 0; k < n; ++k) flatten(step.get('steps') ?? [], out);
      continue;
    }
    const text = stepText(step);
    if (text !== null) out.push({ kind: 'bytes', value: Buffer.from(text, 'utf8') });
    else if (step.has('pause_ms')) out.push({ kind: 'pause', value: toInt(step.get('pause_ms')) });
    else if (truthy(step.get('close'))) out.push({ kind: 'close' });
    else if (truthy(step.get('abort'))) out.push({ kind: 'abort' });
    else if (truthy(step.get('silent'))) out.push({ kind: 'silent' });
    else if (step.has('reset')) out.push({ kind: 'reset', value: resetCode(step.get('reset')) });
    else if (truthy(step.get('goaway'))) out.push({ kind: 'goaway' });
    else if (truthy(step.get('flood'))) {
      const f = step.get('flood');
      out.push({ kind: 'flood', value: f === true ? 0 : Math.max(1, toInt(f)) });
    }
    else throw new ScriptError(`unknown step: ${pyDumps(step, { compact: false })}`);
  }
  return out;
}

class Scripts {
  constructor(dirs) {
    this.dirs = dirs;
    // path -> {version, script}. The version is more than the modification time, which the
    // kernel keeps to a few milliseconds: a script replaced within them (AddScript renames a new
    // file over it) is a new file of its own.
    this.cache = new Map();
  }

  find(name) {
    if (!name || name.includes('/') || name.startsWith('.')) return null;
    for (const dir of this.dirs) {
      const file = path.join(dir, name + '.json');
      let version;
      try {
        const st = fs.statSync(file, { bigint: true });
        version = `${st.ino}/${st.mtimeNs}/${st.size}`;
      } catch {
        continue;
      }
      const cached = this.cache.get(file);
      if (cached && cached.version === version) return cached.script;
      const doc = parseJSON(fs.readFileSync(file, 'utf8'));
      if (!(doc instanceof Map)) throw new ScriptError(`${name}: a script must be an object`);
      const framing = doc.get('framing') ?? 'chunked';
      if (!['chunked', 'length', 'close'].includes(framing)) {
        throw new ScriptError('unknown framing ' + framing);
      }
      const script = {
        name,
        status: toInt(doc.get('status') ?? new PyNum('200')),
        reason: doc.get('reason'),
        interim: (doc.get('interim') ?? []).map(toInt),
        closeAfterAnswer: truthy(doc.get('close_after_answer')),
        headers: doc.get('headers') instanceof Map ? [...doc.get('headers')] : [],
        framing,
        plan: flatten(doc.get('steps') ?? []),
      };
      this.cache.set(file, { version, script });
      return script;
    }
    return null;
  }

  // The script for a request: the first path segment of the target, else the body's model.
  choose(target, body) {
    const first = target.split('?', 1)[0].replace(/^\/+/, '').split('/', 1)[0];
    let script = this.find(first);
    if (script === null) {
      let model;
      try {
        model = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(body))?.model;
      } catch {
        model = undefined;
      }
      if (typeof model === 'string') script = this.find(model);
    }
    return script;
  }
}

// The same JSON error body provider.py sends.
function errorBody(message) {
  return Buffer.from(pyDumps(new Map([['error', new Map([['message', message],
                                                           ['type', 'test_provider']])]]),
                             { ascii: true, compact: false }));
}

// ---------------------------------------------------------------------------------------------
// Command line.

function parseArgs(argv) {
  const args = {
    scripts: [], workdir: null, host: '127.0.0.1', certNames: 'localhost,127.0.0.1',
    record: true, removeWorkdir: false, maxStreams: 100, allowHttp1: false, tlsGroup: null,
  };
  for (let k = 0; k < argv.length; ++k) {
    const a = argv[k];
    const next = () => {
      if (k + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++k];
    };
    if (a === '--scripts') args.scripts.push(next());
    else if (a === '--workdir') args.workdir = next();
    else if (a === '--host') args.host = next();
    else if (a === '--cert-names') args.certNames = next();
    else if (a === '--no-record') args.record = false;
    else if (a === '--remove-workdir') args.removeWorkdir = true;
    else if (a === '--max-streams') args.maxStreams = Number(next());
    else if (a === '--allow-http1') args.allowHttp1 = true;
    else if (a === '--tls-group') args.tlsGroup = next();
    else if (a === '--tls') { /* always on */ }
    else throw new Error(`unknown argument ${a}`);
  }
  if (!args.workdir) throw new Error('--workdir is required');
  if (!Number.isInteger(args.maxStreams) || args.maxStreams < 0) {
    throw new Error('--max-streams takes a count');
  }
  return args;
}

// The test CA and server certificate, made by provider.py's own function (same openssl calls,
// same files under WORKDIR/tls). Returns [ca_pem, pem, key].
function makeCertificate(workdir, names) {
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  const code = 'import json, sys; sys.path.insert(0, sys.argv[1]); import provider; ' +
               'print(json.dumps(provider.make_certificate(sys.argv[2], sys.argv[3].split(","))))';
  const out = execFileSync(python, ['-B', '-c', code, HERE, workdir, names],
                           { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(out);
}

// ---------------------------------------------------------------------------------------------
// Serving.

const kConn = Symbol('conn');
const kSocket = Symbol('socket');
const kLastStream = Symbol('lastStream');
// Connection-specific headers: HTTP/2 forbids them.
const H2_FORBIDDEN = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding',
                              'upgrade', 'te']);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Writes one piece and waits until it went out; false when the stream is gone.
function send(stream, buf) {
  return new Promise((resolve) => {
    if (stream.destroyed || stream.closed || stream.writableEnded) return resolve(false);
    const gone = () => resolve(false);
    stream.once('close', gone);
    stream.write(buf, (err) => {
      stream.off('close', gone);
      resolve(!err);
    });
  });
}

// PING and SETTINGS frames, each of which the client must acknowledge, until the connection is
// gone: `batch` of each, then their acknowledgements awaited, and again; with 0, as fast as the
// session takes them, never waiting.
async function flood(session, batch) {
  const gone = () => session.closed || session.destroyed;
  while (!gone()) {
    let last = null;  // the acknowledgement of the last PING, which the client sends last
    try {
      for (let k = 0; k < (batch || 100); ++k) {
        session.settings({});
        let acknowledged;
        last = new Promise((resolve) => { acknowledged = resolve; });
        session.ping(acknowledged);
      }
    } catch {
      return;  // the session went away meanwhile
    }
    await (batch ? last : new Promise((resolve) => setImmediate(resolve)));
  }
}

// Cuts the TCP connection with a reset where Node allows it, else just closes it.
function resetSocket(tlsSocket) {
  const raw = tlsSocket._handle?._parentWrap;  // the net.Socket under the TLS layer
  try {
    if (raw && typeof raw.resetAndDestroy === 'function') {
      raw.resetAndDestroy();
      tlsSocket.destroy();
      return;
    }
  } catch {
    // fall through
  }
  tlsSocket.destroy();
}

class Provider {
  constructor(args) {
    this.args = args;
    this.scripts = new Scripts(args.scripts);
    this.connections = 0;
    this.record = args.record
      ? fs.openSync(path.join(args.workdir, 'requests.jsonl'), 'a')
      : null;
  }

  write(raw, conn, resumed, script, stream, h2) {
    if (this.record === null) return;
    fs.writeSync(this.record, JSON.stringify({
      raw: raw.toString('hex'), conn, resumed, script: script ? script.name : '', stream, h2,
    }) + '\n');
  }

  // Returns the script for a request, or answers it with an error and returns undefined.
  chooseOr500(target, body, answer) {
    try {
      return this.scripts.choose(target, body);
    } catch (e) {
      answer(500, 'bad script: ' + e.message);
      return undefined;
    }
  }

  onSession(session, socket) {
    session[kSocket] = socket;
    session[kConn] = socket[kConn];
    session[kLastStream] = 0;
    session.on('error', () => {});
  }

  onStream(stream, headers, rawHeaders) {
    stream.on('error', () => {});
    const session = stream.session;
    session[kLastStream] = Math.max(session[kLastStream], stream.id);
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      this.answerH2(session, stream, headers, rawHeaders, Buffer.concat(chunks))
          .catch(() => { if (!stream.destroyed) stream.close(H2.NGHTTP2_INTERNAL_ERROR); });
    });
  }

  async answerH2(session, stream, headers, rawHeaders, body) {
    const target = headers[':path'] ?? '/';
    const answerError = (status, message) => {
      const b = errorBody(message);
      stream.respond({ ':status': status, 'content-type': 'application/json',
                       'content-length': b.length });
      stream.end(b);
    };
    const script = this.chooseOr500(target, body, answerError);
    if (script === undefined) return;

    // The request in HTTP/1.1 shape: request line, Host from :authority, the headers as sent.
    let head = `${headers[':method']} ${target} HTTP/2\r\n`;
    if (headers[':authority'] !== undefined) head += `Host: ${headers[':authority']}\r\n`;
    const pairs = [];
    if (Array.isArray(rawHeaders)) {
      for (let k = 0; k + 1 < rawHeaders.length; k += 2) pairs.push([rawHeaders[k], rawHeaders[k + 1]]);
    } else {
      for (const [n, v] of Object.entries(headers)) {
        for (const one of Array.isArray(v) ? v : [v]) pairs.push([n, one]);
      }
    }
    for (const [n, v] of pairs) if (!n.startsWith(':')) head += `${n}: ${v}\r\n`;
    head += '\r\n';
    let resumed = false;
    try {
      resumed = Boolean(session[kSocket]?.isSessionReused());
    } catch {
      // not known
    }
    this.write(Buffer.concat([Buffer.from(head, 'latin1'), body]), session[kConn], resumed,
               script, stream.id, true);

    if (script === null) return answerError(404, 'no script for ' + target);
    await this.playH2(session, stream, script);
  }

  async playH2(session, stream, script) {
    const h = { ':status': script.status, 'content-type': 'text/event-stream',
                'cache-control': 'no-cache' };
    for (const [name, value] of script.headers) {
      const n = name.toLowerCase();
      if (!H2_FORBIDDEN.has(n)) h[n] = typeof value === 'string' ? value : pyDumps(value);
    }
    if (script.framing === 'length') {
      h['content-length'] = script.plan.reduce((n, s) => n + (s.kind === 'bytes' ? s.value.length : 0), 0);
    }
    for (const code of script.interim) {
      try {
        stream.additionalHeaders({ ':status': code });
      } catch {
        // a code HTTP/2 cannot send (101, or not 1xx)
      }
    }
    stream.respond(h);
    for (const step of script.plan) {
      if (stream.destroyed || stream.closed) return;
      switch (step.kind) {
        case 'bytes':
          if (step.value.length && !(await send(stream, step.value))) return;
          break;
        case 'pause':
          await sleep(step.value);
          break;
        case 'close':
          session[kSocket].destroy();
          return;
        case 'abort':
          resetSocket(session[kSocket]);
          return;
        case 'silent':
          return;  // the stream stays open until the client resets it or leaves
        case 'reset':
          // close() ends the writable side first, which would send END_STREAM ahead of the
          // RST_STREAM; with a no-op _final only the RST_STREAM goes out.
          stream._final = (callback) => callback();
          stream.close(step.value);
          return;
        case 'goaway':
          session.goaway(H2.NGHTTP2_NO_ERROR, session[kLastStream]);
          break;
        case 'flood':
          await flood(session, step.value);
          return;
      }
    }
    await new Promise((resolve) => stream.end(resolve));
    if (script.closeAfterAnswer && !session.closed && !session.destroyed) session.close();
  }

  // HTTP/1.1 (only with --allow-http1): the answer as provider.py gives it, written through
  // Node's own HTTP/1.1 server. "reset" resets the connection; "goaway" does nothing.
  onRequest(req, res) {
    if (req.httpVersionMajor >= 2) return;
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      this.answerHttp1(req, res, Buffer.concat(chunks)).catch(() => res.socket?.destroy());
    });
  }

  async answerHttp1(req, res, body) {
    const socket = req.socket;
    const answerError = (status, message) => {
      const b = errorBody(message);
      res.writeHead(status, 'Error', { 'Content-Type': 'application/json',
                                       'Content-Length': b.length });
      res.end(b);
    };
    const script = this.chooseOr500(req.url, body, answerError);
    if (script === undefined) return;
    let head = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
    for (let k = 0; k + 1 < req.rawHeaders.length; k += 2) {
      head += `${req.rawHeaders[k]}: ${req.rawHeaders[k + 1]}\r\n`;
    }
    head += '\r\n';
    this.write(Buffer.concat([Buffer.from(head, 'latin1'), body]), socket[kConn],
               socket.isSessionReused(), script, 0, false);
    if (script === null) return answerError(404, 'no script for ' + req.url);

    const h = { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache',
                Connection: 'keep-alive' };
    for (const [name, value] of script.headers) {
      h[name] = typeof value === 'string' ? value : pyDumps(value);
    }
    if (script.framing === 'length') {
      h['Content-Length'] = script.plan.reduce((n, s) => n + (s.kind === 'bytes' ? s.value.length : 0), 0);
    } else if (script.framing === 'close') {
      h.Connection = 'close';
      res.useChunkedEncodingByDefault = false;
    }
    for (const code of script.interim) socket.write(`HTTP/1.1 ${code} Interim\r\n\r\n`);
    const reason = typeof script.reason === 'string' ? script.reason
                                                     : script.status < 400 ? 'OK' : 'Error';
    res.writeHead(script.status, reason, h);
    for (const step of script.plan) {
      if (socket.destroyed) return;
      switch (step.kind) {
        case 'bytes':
          if (step.value.length) await new Promise((resolve) => res.write(step.value, resolve));
          break;
        case 'pause':
          await sleep(step.value);
          break;
        case 'close':
          socket.destroy();
          return;
        case 'abort':
        case 'reset':
          resetSocket(socket);
          return;
        case 'silent':
          return;
        case 'goaway':
        case 'flood':
          break;
      }
    }
    await new Promise((resolve) => res.end(resolve));
    if (script.closeAfterAnswer || script.framing === 'close') socket.end();
  }
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  fs.mkdirSync(args.workdir, { recursive: true });
  const [caFile, certFile, keyFile] =
      makeCertificate(args.workdir, args.certNames);
  const provider = new Provider(args);

  const server = http2.createSecureServer({
    key: fs.readFileSync(keyFile),
    cert: fs.readFileSync(certFile),
    allowHTTP1: args.allowHttp1,
    // The one key-exchange group TLS accepts, when asked: a server that takes nothing else.
    ...(args.tlsGroup ? { ecdhCurve: args.tlsGroup } : {}),
    settings: { maxConcurrentStreams: args.maxStreams },
    maxSessionMemory: 1024,  // MB: many streams at once must not trip the session's limit
    // A flood sends without waiting for the acknowledgements of what it sent before.
    maxOutstandingPings: 1e6,
    maxOutstandingSettings: 1e6,
  });
  // Numbers each connection, and hands it to the session made for it (synchronously, by the
  // listener that runs next).
  let latest = null;
  server.prependListener('secureConnection', (socket) => {
    socket[kConn] = ++provider.connections;
    socket.on('error', () => {});
    latest = socket;
  });
  server.on('session', (session) => provider.onSession(session, latest));
  server.on('stream', (stream, headers, flags, rawHeaders) =>
    provider.onStream(stream, headers, rawHeaders));
  if (args.allowHttp1) {
    // Node's HTTP/1.1 fallback delivers requests as 'request'; keep the HTTP/2 streams on the
    // 'stream' handler above rather than letting Node wrap them as well.
    for (const f of server.listeners('newListener')) {
      if (f.name === 'setupCompat') server.removeListener('newListener', f);
    }
    server.on('request', (req, res) => provider.onRequest(req, res));
  }
  server.on('unknownProtocol', (socket) => socket.destroy());
  server.on('tlsClientError', () => {});
  server.on('sessionError', () => {});

  server.listen({ host: args.host, port: 0, backlog: 4096 }, () => {
    process.stdout.write(JSON.stringify({ port: 0, tls_port: server.address().port, mute_port: 0,
                                          ca_file: caFile }) + '\n');
  });

  const stop = () => {
    if (args.removeWorkdir) fs.rmSync(args.workdir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.on('uncaughtException', (e) => process.stderr.write(`h2provider: ${e.stack}\n`));
}

try {
  main();
} catch (e) {
  process.stderr.write(`h2provider: ${e.message}\n`);
  process.exit(2);
}

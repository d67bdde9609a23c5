#!/usr/bin/env node
// A small LwM2M server for the engine's end-to-end tests, written apart from
// the engine: CoAP through coap-packet on its own UDP socket (so requests to
// a client leave from the port the client's connected socket expects), its
// own message ids, tokens and resends, and every payload checked with
// codec.js.
//
//   node server.js --port P [--bootstrap]
//
// Serves on 127.0.0.1:P and prints JSON lines: {"event":"listening"} first,
// then "registered", "updated", "deregistered", "bootstrap-request",
// "response", "codec-error", and "mode" when a mode was taken. JSON lines on stdin command it:
//   {"op":"read"|"write"|"execute"|"discover"|"create"|"delete",
//    "ep":..., "path":"/3/0", "accept" or "format":"tlv"|"json"|"text"|"link",
//    "value": a codec.js TREE (write, create) or text (execute arguments),
//    "hex": the payload's bytes instead of a value (opaque writes),
//    "block": 512 (write) sends the payload in confirmable Block1 pieces of
//    that size, each after the previous one's 2.31; each answer is printed
//    with its "block" number}
//   {"op":"observe"|"cancel"|"attributes","ep":...,"path":...,"accept":...,"query":"pmin=2&pmax=5"}
//    observe (Observe 0), cancel (Observe 1) or Write-Attributes; each
//    notification of an observation is printed as "notification" with its
//    Observe value, token, format, decoded values and arrival time (ms).
//    Any request may carry "token" (hex; "" for none: a cancel with the
//    observation's token ends it), an Observe with "observe" another
//    Observe value, and "accept" a number instead of a format name. Every
//    "response" line carries the request's token.
//   {"op":"mode","mode":"normal"|"silence"|"empty-ack"|"rst"|"412-to-1.1"|
//    "503"|"404-update"|"400-bs"|"403-bs"|"rst-notification"} (the last
//    answers the next notification with RST).
//   {"op":"bootstrap","ep":...,"steps":[{"op":"discover","path":"/","accept":"link"},
//    {"op":"delete","path":"/0"},{"op":"write","path":"/0/1","format":"tlv","value":TREE},
//    {"op":"finish"}]}   run one step after another's answer.
'use strict';

const dgram = require('dgram');
const readline = require('readline');
const packet = require('coap-packet');
const codec = require('./codec.js');

const FORMATS = { text: 0, link: 40, opaque: 42, tlv: 11542, json: 11543 };
const FORMAT_NAMES = Object.fromEntries(Object.entries(FORMATS).map(([k, v]) => [v, k]));

function emit(event, fields = {}) {
  process.stdout.write(`${JSON.stringify({ event, ...fields })}\n`);
}

function args(argv) {
  const o = { port: 5683, bootstrap: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') o.port = Number(argv[++i]);
    else if (argv[i] === '--bootstrap') o.bootstrap = true;
  }
  return o;
}

const opts = args(process.argv.slice(2));
const sock = dgram.createSocket('udp4');
let mode = 'normal';
let nextMid = Math.floor(Math.random() * 0x10000);
let nextLocation = 1;
const clients = new Map();     // ep -> {address, port, location}
const pending = new Map();     // token hex -> {req, timer, tries, done, acked, mid}
const seen = new Map();        // "addr:port:mid" -> reply bytes (duplicates answered again)
const observations = new Map(); // token hex -> {ep, path} of an accepted Observe

function option(p, name) {
  return p.options.filter((o) => o.name === name).map((o) => o.value);
}
function uint(buf) {
  let v = 0;
  for (const b of buf) v = v * 256 + b;
  return v;
}
function uintBytes(v) {
  const out = [];
  while (v > 0) {
    out.unshift(v & 0xff);
    v = Math.floor(v / 256);
  }
  return Buffer.from(out);
}
function pathOf(p) {
  return option(p, 'Uri-Path').map((b) => b.toString()).join('/');
}

function send(bytes, rinfo) {
  sock.send(bytes, rinfo.port, rinfo.address);
}

function reply(req, rinfo, code, options = [], payload = Buffer.alloc(0)) {
  const bytes = packet.generate({
    code, messageId: req.messageId, token: req.token, ack: req.confirmable, confirmable: false,
    options, payload,
  });
  seen.set(`${rinfo.address}:${rinfo.port}:${req.messageId}`, bytes);
  send(bytes, rinfo);
}

function decodePayload(format, payload, path) {
  try {
    switch (format) {
      case FORMATS.tlv: return codec.tlvDecode(payload);
      case FORMATS.json: return codec.jsonDecode(payload.toString());
      case FORMATS.link: return codec.linkDecode(payload.toString());
      default: return payload.toString();
    }
  } catch (e) {
    emit('codec-error', { path, format: FORMAT_NAMES[format] || format, error: e.message });
    return null;
  }
}

function queryOf(p) {
  const q = {};
  for (const b of option(p, 'Uri-Query')) {
    const t = b.toString();
    const eq = t.indexOf('=');
    q[eq < 0 ? t : t.slice(0, eq)] = eq < 0 ? true : t.slice(eq + 1);
  }
  return q;
}

// ---- requests from clients ------------------------------------------------

function onRequest(p, rinfo) {
  const path = pathOf(p);
  const q = queryOf(p);
  if (mode === 'silence') return;
  if (mode === 'rst') {
    send(packet.generate({ reset: true, messageId: p.messageId, code: '0.00' }), rinfo);
    return;
  }
  if (mode === 'empty-ack') {
    send(packet.generate({ ack: true, messageId: p.messageId, code: '0.00' }), rinfo);
    return;
  }
  if (p.code === '0.02' && path === 'rd') {
    if (mode === '412-to-1.1' && q.lwm2m === '1.1') return reply(p, rinfo, '4.12');
    if (mode === '503') return reply(p, rinfo, '5.03');
    const format = option(p, 'Content-Format').map(uint)[0];
    const objects = format === FORMATS.link ? decodePayload(format, p.payload, '/rd') : null;
    if (format !== FORMATS.link) emit('codec-error', { path: '/rd', error: `Content-Format ${format}` });
    const location = `rd/${nextLocation++}`;
    clients.set(q.ep, { address: rinfo.address, port: rinfo.port, location });
    emit('registered', {
      ep: q.ep, lwm2m: q.lwm2m, b: q.b, lt: q.lt === undefined ? undefined : Number(q.lt), sms: q.sms,
      format, objects, location,
    });
    return reply(p, rinfo, '2.01', location.split('/').map((s) => ({ name: 'Location-Path', value: Buffer.from(s) })));
  }
  if (p.code === '0.02' && path.startsWith('rd/')) {
    if (mode === '404-update') return reply(p, rinfo, '4.04');
    const c = [...clients.entries()].find(([, v]) => v.location === path);
    if (!c) return reply(p, rinfo, '4.04');
    c[1].address = rinfo.address;
    c[1].port = rinfo.port;
    emit('updated', { ep: c[0], location: path, lt: q.lt === undefined ? undefined : Number(q.lt), b: q.b,
                      objects: p.payload.length ? decodePayload(FORMATS.link, p.payload, `/${path}`) : undefined });
    return reply(p, rinfo, '2.04');
  }
  if (p.code === '0.04' && path.startsWith('rd/')) {
    const c = [...clients.entries()].find(([, v]) => v.location === path);
    if (!c) return reply(p, rinfo, '4.04');
    clients.delete(c[0]);
    emit('deregistered', { ep: c[0], location: path });
    return reply(p, rinfo, '2.02');
  }
  if (p.code === '0.02' && path === 'bs') {
    if (mode === '400-bs') return reply(p, rinfo, '4.00');
    if (mode === '403-bs') return reply(p, rinfo, '4.03');
    clients.set(q.ep, { address: rinfo.address, port: rinfo.port, location: null });
    emit('bootstrap-request', { ep: q.ep });
    return reply(p, rinfo, opts.bootstrap ? '2.04' : '4.04');
  }
  return reply(p, rinfo, '4.04');
}

// ---- requests to clients --------------------------------------------------

function request(cmd, done) {
  const c = clients.get(cmd.ep);
  if (!c) {
    emit('response', { path: cmd.path, error: `no client ${cmd.ep}` });
    if (done) done(null);
    return;
  }
  const methods = { read: '0.01', discover: '0.01', write: '0.03', create: '0.02', execute: '0.02', delete: '0.04',
                    finish: '0.02', observe: '0.01', cancel: '0.01', attributes: '0.03' };
  if (!methods[cmd.op]) {
    emit('command-error', { error: `unknown op ${cmd.op}` });
    if (done) done(null);
    return;
  }
  const path = cmd.op === 'finish' ? '/bs' : (cmd.path || '/');
  const options = path.split('/').filter((s) => s.length)
    .map((s) => ({ name: 'Uri-Path', value: Buffer.from(s) }));
  let payload = Buffer.alloc(0);
  if (cmd.op === 'observe' || cmd.op === 'cancel') {
    // "observe": another Observe value than 0 (register) or 1 (cancel).
    const value = cmd.observe !== undefined ? Number(cmd.observe) : (cmd.op === 'observe' ? 0 : 1);
    options.push({ name: 'Observe', value: uintBytes(value) });
  }
  if (cmd.op === 'attributes') {
    for (const q of String(cmd.query || '').split('&').filter((s) => s.length)) {
      options.push({ name: 'Uri-Query', value: Buffer.from(q) });
    }
  }
  // "accept" a format name, or a number the client may not know.
  const accept = cmd.op === 'discover' ? FORMATS.link
    : (typeof cmd.accept === 'number' ? cmd.accept : FORMATS[cmd.accept]);
  if (accept !== undefined && (cmd.op === 'read' || cmd.op === 'discover' || cmd.op === 'observe')) {
    options.push({ name: 'Accept', value: uintBytes(accept) });
  }
  if (cmd.op === 'write' || cmd.op === 'create') {
    const format = FORMATS[cmd.format || 'tlv'];
    options.push({ name: 'Content-Format', value: uintBytes(format) });
    if (cmd.hex !== undefined) payload = Buffer.from(String(cmd.hex), 'hex');
    else if (format === FORMATS.tlv) payload = codec.tlvEncode(cmd.value, false);
    else if (format === FORMATS.json) payload = Buffer.from(codec.jsonEncode(path, cmd.value));
    else payload = Buffer.from(String(cmd.value));
  } else if (cmd.op === 'execute' && cmd.value !== undefined) {
    payload = Buffer.from(String(cmd.value));
  }
  if (cmd.op === 'write' && cmd.block !== undefined) return writeBlocks(c, cmd, path, options, payload, done);
  transmitRequest(c, methods[cmd.op], cmd, path, options, payload, done);
}

// A write in Block1 pieces of cmd.block bytes (16..1024, a power of two):
// each confirmable block goes after the previous one's 2.31 and every
// block's answer is printed; any other answer ends the transfer.
function writeBlocks(c, cmd, path, options, payload, done) {
  const size = Number(cmd.block);
  const szx = Math.log2(size) - 4;
  if (!Number.isInteger(szx) || szx < 0 || szx > 6) {
    emit('command-error', { error: `block size ${cmd.block}` });
    if (done) done(null);
    return;
  }
  const count = Math.max(1, Math.ceil(payload.length / size));
  const next = (num) => {
    const more = num + 1 < count;
    const block = payload.subarray(num * size, (num + 1) * size);
    const opts = [...options, { name: 'Block1', value: uintBytes((num << 4) | (more ? 8 : 0) | szx) }];
    transmitRequest(c, '0.03', { ...cmd, blockNum: num }, path, opts, block, (p) => {
      if (p && more && p.code === '2.31') return next(num + 1);
      if (done) done(p);
    });
  };
  next(0);
}

function transmitRequest(c, code, cmd, path, options, payload, done) {
  nextMid = (nextMid + 1) & 0xffff;
  // "token": the hex of the token to use (an observation's, to cancel it),
  // "" for none; else a new one.
  const token = cmd.token !== undefined ? Buffer.from(String(cmd.token), 'hex')
    : Buffer.from([nextMid >> 8, nextMid & 0xff, 0x5e, Math.floor(Math.random() * 256)]);
  const bytes = packet.generate({ code, messageId: nextMid, token, confirmable: true, options, payload });
  const entry = { cmd, path, mid: nextMid, tries: 0, acked: false, done };
  pending.set(token.toString('hex'), entry);
  const transmit = () => {
    if (entry.acked) return;
    if (entry.tries > 4) {
      pending.delete(token.toString('hex'));
      emit('response', { path, op: cmd.op, error: 'no answer' });
      if (done) done(null);
      return;
    }
    send(bytes, c);
    entry.timer = setTimeout(transmit, 2000 * 2 ** entry.tries);
    entry.tries++;
  };
  transmit();
}

function onResponse(p, rinfo) {
  const key = p.token.toString('hex');
  const entry = pending.get(key);
  if (p.code === '0.00' && p.ack) {
    // An empty ACK: the answer comes separately.
    for (const e of pending.values()) if (e.mid === p.messageId) e.acked = true;
    return;
  }
  const watched = entry ? undefined : observations.get(key);
  if (watched && mode === 'rst-notification') {
    mode = 'normal';
    send(packet.generate({ reset: true, messageId: p.messageId, code: '0.00' }), rinfo);
  } else if (p.confirmable) {
    send(packet.generate({ ack: true, messageId: p.messageId, code: '0.00' }), rinfo);
  }
  if (watched) {
    const format = option(p, 'Content-Format').map(uint)[0];
    const values = p.payload.length ? decodePayload(format === undefined ? 0 : format, p.payload, watched.path)
                                    : undefined;
    emit('notification', { ep: watched.ep, path: watched.path, code: p.code, observe: option(p, 'Observe').map(uint)[0],
                           token: key, confirmable: p.confirmable, format: FORMAT_NAMES[format] || format, values,
                           time: Date.now() });
    return;
  }
  if (!entry) return;
  clearTimeout(entry.timer);
  entry.acked = true;
  pending.delete(key);
  const format = option(p, 'Content-Format').map(uint)[0];
  const values = p.payload.length ? decodePayload(format === undefined ? 0 : format, p.payload, entry.path) : undefined;
  const observe = option(p, 'Observe').map(uint)[0];
  if (entry.cmd.op === 'observe' && p.code === '2.05' && observe !== undefined) {
    observations.set(key, { ep: entry.cmd.ep, path: entry.path });
  }
  if (entry.cmd.op === 'cancel') observations.delete(key);
  emit('response', { path: entry.path, op: entry.cmd.op, code: p.code, format: FORMAT_NAMES[format] || format,
                     values, observe, block: entry.cmd.blockNum, token: key });
  if (entry.done) entry.done(p);
}

function runScript(cmd) {
  const steps = cmd.steps || [];
  const next = (i) => {
    if (i >= steps.length) return;
    request({ ...steps[i], ep: cmd.ep }, () => next(i + 1));
  };
  next(0);
}

sock.on('message', (msg, rinfo) => {
  let p;
  try {
    p = packet.parse(msg);
  } catch (e) {
    emit('codec-error', { path: null, error: `CoAP: ${e.message}` });
    return;
  }
  const again = seen.get(`${rinfo.address}:${rinfo.port}:${p.messageId}`);
  if (p.confirmable && again && p.code.startsWith('0.') && p.code !== '0.00') return send(again, rinfo);
  if (p.code.startsWith('0.') && p.code !== '0.00') return onRequest(p, rinfo);
  return onResponse(p, rinfo);
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    emit('command-error', { error: e.message });
    return;
  }
  if (cmd.op === 'mode') {
    mode = cmd.mode;
    emit('mode', { mode });
  }
  else if (cmd.op === 'bootstrap') runScript(cmd);
  else request(cmd);
});

sock.bind(opts.port, '127.0.0.1', () => emit('listening', { port: sock.address().port }));

#!/usr/bin/env node
// The test server's own LwM2M payload codec, written from the formats: TLV
// (content format 11542), LwM2M JSON (11543), CoRE link format (RFC 6690,
// content format 40) and plain text. Tests run it as a peer to check what
// the device writes and to give the device what a server would write.
//
//   node codec.js decode tlv|json|link|text HEX [PATH]   values as JSON
//   node codec.js encode tlv|json PATH TREE               payload as hex
//   node codec.js compare tlv|json HEX PATH TREE          "same", or the first
//                                                         difference (exit 1)
//
// Any HEX or TREE may be given as @file.
//
// TREE describes values the way a server's object model knows them: an
// array of nodes, each {"id":N,"type":T,"value":V} with T one of string,
// opaque (V in hex), integer (V decimal text, any 64-bit value), float,
// boolean, objlink ("object:instance"); or {"id":N,"instances":[...]} for a
// multiple resource, or {"id":N,"resources":[...]} for an object instance.
'use strict';

class CodecError extends Error {}

function fail(msg) {
  throw new CodecError(msg);
}

// ---- TLV ------------------------------------------------------------------

const KIND_NAMES = ['instance', 'resource_instance', 'multiple', 'resource'];

// Elements of buf; every byte must belong to an element.
function tlvElements(buf) {
  const out = [];
  let pos = 0;
  while (pos < buf.length) {
    if (buf.length - pos < 2) fail(`element header cut at ${pos}`);
    const b0 = buf[pos];
    const kind = b0 >> 6;
    const idLen = b0 & 0x20 ? 2 : 1;
    const lenType = (b0 >> 3) & 3;
    const header = 1 + idLen + lenType;
    if (buf.length - pos < header) fail(`element header cut at ${pos}`);
    let id = buf[pos + 1];
    if (idLen === 2) id = (id << 8) | buf[pos + 2];
    let length = b0 & 7;
    if (lenType !== 0) {
      length = 0;
      for (let i = 0; i < lenType; i++) length = length * 256 + buf[pos + 1 + idLen + i];
    }
    const start = pos + header;
    if (buf.length - start < length) fail(`element value cut at ${pos}`);
    out.push({ kind, id, value: buf.subarray(start, start + length) });
    pos = start + length;
  }
  return out;
}

function utf8OrNull(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch (e) {
    return null;
  }
}

// Every reading a server's object model could give the bytes.
function readings(bytes) {
  const as = {};
  const n = bytes.length;
  const view = new DataView(bytes.buffer, bytes.byteOffset, n);
  if (n === 1) as.integer = String(view.getInt8(0));
  if (n === 2) as.integer = String(view.getInt16(0));
  if (n === 4) as.integer = String(view.getInt32(0));
  if (n === 8) as.integer = view.getBigInt64(0).toString();
  if (n === 4) as.float = view.getFloat32(0);
  if (n === 8) as.float = view.getFloat64(0);
  if (n === 1 && bytes[0] <= 1) as.boolean = bytes[0] === 1;
  if (n === 4) as.objlink = `${view.getUint16(0)}:${view.getUint16(2)}`;
  const text = utf8OrNull(bytes);
  if (text !== null) as.string = text;
  as.opaque = Buffer.from(bytes).toString('hex');
  return as;
}

function tlvDecode(buf, allowed = [0, 1, 2, 3]) {
  return tlvElements(buf).map((e) => {
    if (!allowed.includes(e.kind)) fail(`a ${KIND_NAMES[e.kind]} cannot stand here (id ${e.id})`);
    const node = { id: e.id, kind: KIND_NAMES[e.kind] };
    if (e.kind === 0) node.resources = tlvDecode(e.value, [2, 3]);
    else if (e.kind === 2) node.instances = tlvDecode(e.value, [1]);
    else node.as = readings(e.value);
    return node;
  });
}

function tlvHeader(kind, id, length) {
  const bytes = [kind << 6];
  if (id > 0xff) {
    bytes[0] |= 0x20;
    bytes.push(id >> 8);
  }
  bytes.push(id & 0xff);
  if (length < 8) {
    bytes[0] |= length;
  } else {
    const n = length < 0x100 ? 1 : length < 0x10000 ? 2 : 3;
    if (length >= 0x1000000) fail('value too long for TLV');
    bytes[0] |= n << 3;
    for (let i = n - 1; i >= 0; i--) bytes.push(Math.floor(length / 256 ** i) & 0xff);
  }
  return Buffer.from(bytes);
}

// A typed value's bytes. Integers take the fewest of 1, 2, 4 or 8 bytes;
// floats are always written as doubles (a reader must take both).
function valueBytes(node) {
  switch (node.type) {
    case 'string':
      return Buffer.from(node.value, 'utf8');
    case 'opaque':
      return Buffer.from(node.value, 'hex');
    case 'integer': {
      const v = BigInt(node.value);
      for (const [n, put] of [
        [1, 'setInt8'],
        [2, 'setInt16'],
        [4, 'setInt32'],
      ]) {
        const lim = 1n << BigInt(8 * n - 1);
        if (v >= -lim && v < lim) {
          const b = Buffer.alloc(n);
          new DataView(b.buffer, b.byteOffset, n)[put](0, Number(v));
          return b;
        }
      }
      const b = Buffer.alloc(8);
      b.writeBigInt64BE(v);
      return b;
    }
    case 'float': {
      const b = Buffer.alloc(8);
      b.writeDoubleBE(Number(node.value));
      return b;
    }
    case 'boolean':
      return Buffer.from([node.value ? 1 : 0]);
    case 'objlink': {
      const [o, i] = parseObjlink(node.value);
      const b = Buffer.alloc(4);
      b.writeUInt16BE(o, 0);
      b.writeUInt16BE(i, 2);
      return b;
    }
    default:
      return fail(`unknown type ${node.type}`);
  }
}

function parseObjlink(text) {
  const m = /^(\d+):(\d+)$/.exec(String(text));
  if (!m || Number(m[1]) > 65535 || Number(m[2]) > 65535) fail(`bad object link ${text}`);
  return [Number(m[1]), Number(m[2])];
}

function tlvEncode(nodes, asInstances = false) {
  const parts = [];
  for (const node of nodes) {
    if (node.resources) {
      const inner = tlvEncode(node.resources);
      parts.push(tlvHeader(0, node.id, inner.length), inner);
    } else if (node.instances) {
      const inner = tlvEncode(node.instances, true);
      parts.push(tlvHeader(2, node.id, inner.length), inner);
    } else {
      const v = valueBytes(node);
      parts.push(tlvHeader(asInstances ? 1 : 3, node.id, v.length), v);
    }
  }
  return Buffer.concat(parts);
}

// ---- JSON -----------------------------------------------------------------

// A JSON reader that keeps numbers as their text, so 64-bit integers and
// the difference between 1 and 1.0 survive.
function parseJsonKeepingNumbers(text) {
  let i = 0;
  const ws = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const value = () => {
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      const obj = [];
      ws();
      if (text[i] === '}') {
        i++;
        return { object: obj };
      }
      for (;;) {
        ws();
        const key = value();
        if (typeof key !== 'string') fail('object key is not a string');
        ws();
        if (text[i++] !== ':') fail(`":" expected at ${i - 1}`);
        obj.push([key, value()]);
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i++] !== '}') fail(`"}" expected at ${i - 1}`);
        return { object: obj };
      }
    }
    if (c === '[') {
      i++;
      const arr = [];
      ws();
      if (text[i] === ']') {
        i++;
        return { array: arr };
      }
      for (;;) {
        arr.push(value());
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i++] !== ']') fail(`"]" expected at ${i - 1}`);
        return { array: arr };
      }
    }
    if (c === '"') {
      const m = /^"(?:[^"\\\u0000-\u001f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*"/.exec(text.slice(i));
      if (!m) fail(`bad string at ${i}`);
      i += m[0].length;
      return JSON.parse(m[0]);
    }
    const m = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/.exec(text.slice(i));
    if (m) {
      i += m[0].length;
      return { number: m[0] };
    }
    for (const [word, v] of [
      ['true', true],
      ['false', false],
      ['null', null],
    ]) {
      if (text.startsWith(word, i)) {
        i += word.length;
        return v;
      }
    }
    return fail(`unexpected ${JSON.stringify(text.slice(i, i + 8))} at ${i}`);
  };
  const v = value();
  ws();
  if (i !== text.length) fail(`trailing text at ${i}`);
  return v;
}

// {"bn":..., "e":[...]} as a list of {path, kind, value}; each entry's name
// is the base name followed by "n".
function jsonDecode(text) {
  const doc = parseJsonKeepingNumbers(text);
  if (!doc || !doc.object) fail('document is not an object');
  let bn = '';
  let entries = null;
  const seen = new Set();
  for (const [k, v] of doc.object) {
    if (seen.has(k)) fail(`key ${k} twice`);
    seen.add(k);
    if (k === 'bn') {
      if (typeof v !== 'string') fail('bn is not a string');
      bn = v;
    } else if (k === 'e') {
      if (!v || !v.array) fail('e is not an array');
      entries = v.array;
    } else if (k !== 'bt') {
      fail(`unknown key ${k}`);
    }
  }
  if (entries === null) fail('no e array');
  return {
    bn,
    values: entries.map((e) => {
      if (!e || !e.object) fail('entry is not an object');
      const out = { path: bn };
      let values = 0;
      for (const [k, v] of e.object) {
        if (k === 'n') {
          if (typeof v !== 'string') fail('n is not a string');
          out.path = bn + v;
        } else if (k === 'v') {
          if (!v || v.number === undefined) fail('v is not a number');
          out.kind = 'number';
          out.value = v.number;
          values++;
        } else if (k === 'sv') {
          if (typeof v !== 'string') fail('sv is not a string');
          out.kind = 'string';
          out.value = v;
          values++;
        } else if (k === 'bv') {
          if (typeof v !== 'boolean') fail('bv is not a boolean');
          out.kind = 'boolean';
          out.value = v;
          values++;
        } else if (k === 'ov') {
          if (typeof v !== 'string') fail('ov is not a string');
          parseObjlink(v);
          out.kind = 'objlink';
          out.value = v;
          values++;
        } else if (k !== 't') {
          fail(`unknown entry key ${k}`);
        }
      }
      if (values !== 1) fail(`entry ${out.path} has ${values} values`);
      return out;
    }),
  };
}

// Flattens a tree below path into [{path, node}].
function flatten(nodes, path) {
  const out = [];
  for (const node of nodes) {
    const p = `${path}/${node.id}`;
    if (node.resources) out.push(...flatten(node.resources, p));
    else if (node.instances) out.push(...flatten(node.instances, p));
    else out.push({ path: p, node });
  }
  return out;
}

function trimSlash(path) {
  return path.replace(/\/+$/, '');
}

function jsonEncode(path, nodes) {
  const base = `${trimSlash(path)}/`;
  const e = flatten(nodes, trimSlash(path)).map(({ path: p, node }) => {
    const entry = { n: p.slice(base.length) };
    switch (node.type) {
      case 'string':
        entry.sv = node.value;
        break;
      case 'opaque':
        entry.sv = Buffer.from(node.value, 'hex').toString('base64');
        break;
      case 'integer':
        entry.v = { raw: BigInt(node.value).toString() };
        break;
      case 'float':
        entry.v = { raw: String(Number(node.value)) };
        break;
      case 'boolean':
        entry.bv = Boolean(node.value);
        break;
      case 'objlink':
        parseObjlink(node.value);
        entry.ov = node.value;
        break;
      default:
        fail(`unknown type ${node.type}`);
    }
    return entry;
  });
  // Numbers go out as their exact text.
  const text = JSON.stringify({ bn: base, e }, (k, v) => (v && v.raw !== undefined ? `\u0000${v.raw}\u0000` : v));
  return text.replace(/"\\u0000([^\\]*)\\u0000"/g, '$1');
}

// ---- link format (RFC 6690) -------------------------------------------------

function linkDecode(text) {
  const links = [];
  let i = 0;
  const param = /^;([!#$&+\-.^_`|~0-9A-Za-z]+)(?:=("(?:[^"\\]|\\.)*"|[!#$%&'()*+\-.:<=>?@[\]^_`{|}~0-9A-Za-z/]+))?/;
  while (i < text.length) {
    const m = /^<([^<>]*)>/.exec(text.slice(i));
    if (!m) fail(`link expected at ${i}`);
    i += m[0].length;
    const link = { target: m[1], params: {} };
    for (;;) {
      const p = param.exec(text.slice(i));
      if (!p) break;
      if (Object.prototype.hasOwnProperty.call(link.params, p[1])) fail(`parameter ${p[1]} twice at ${i}`);
      link.params[p[1]] = p[2] === undefined ? true : p[2];
      i += p[0].length;
    }
    links.push(link);
    if (i === text.length) break;
    if (text[i] !== ',') fail(`"," expected at ${i}`);
    i++;
    if (i === text.length) fail('link list ends in ","');
  }
  return links;
}

// ---- comparing a payload with the tree a server expects -------------------

function sameFloat(a, b) {
  return a === b || (Number.isNaN(a) && Number.isNaN(b));
}

// The first difference between decoded TLV nodes and the expected tree.
function compareTlv(got, want, where) {
  if (got.length !== want.length) return `${where}: ${got.length} elements, ${want.length} expected`;
  for (let k = 0; k < want.length; k++) {
    const g = got[k];
    const w = want[k];
    const at = `${where}/${w.id}`;
    if (g.id !== w.id) return `${at}: id ${g.id}`;
    if (w.resources || w.instances) {
      const kind = w.resources ? 'instance' : 'multiple';
      if (g.kind !== kind) return `${at}: ${g.kind}, ${kind} expected`;
      const d = compareTlv(g.resources || g.instances, w.resources || w.instances, at);
      if (d) return d;
      continue;
    }
    if (g.kind !== 'resource' && g.kind !== 'resource_instance') return `${at}: ${g.kind}, a value expected`;
    const as = g.as;
    let ok;
    switch (w.type) {
      case 'integer':
        ok = as.integer !== undefined && BigInt(as.integer) === BigInt(w.value);
        break;
      case 'float':
        ok = as.float !== undefined && sameFloat(as.float, Number(w.value));
        break;
      case 'opaque':
        ok = as.opaque === String(w.value).toLowerCase();
        break;
      default:
        ok = as[w.type] !== undefined && as[w.type] === w.value;
    }
    if (!ok) return `${at}: ${JSON.stringify(as)} is not ${w.type} ${JSON.stringify(w.value)}`;
  }
  return null;
}

function compareJson(decoded, path, want) {
  const flat = flatten(want, trimSlash(path));
  if (decoded.values.length !== flat.length) return `${decoded.values.length} entries, ${flat.length} expected`;
  for (let k = 0; k < flat.length; k++) {
    const g = decoded.values[k];
    const { path: p, node } = flat[k];
    if (g.path !== p) return `entry ${k}: path ${g.path}, ${p} expected`;
    let ok;
    switch (node.type) {
      case 'integer':
        ok = g.kind === 'number' && /^-?\d+$/.test(g.value) && BigInt(g.value) === BigInt(node.value);
        break;
      case 'float':
        ok = g.kind === 'number' && sameFloat(Number(g.value), Number(node.value));
        break;
      case 'opaque':
        ok = g.kind === 'string' && Buffer.from(g.value, 'base64').toString('hex') === String(node.value).toLowerCase();
        break;
      case 'string':
        ok = g.kind === 'string' && g.value === node.value;
        break;
      default:
        ok = g.kind === node.type && g.value === node.value;
    }
    if (!ok) return `${p}: ${g.kind} ${JSON.stringify(g.value)} is not ${node.type} ${JSON.stringify(node.value)}`;
  }
  return null;
}

// ---- command line -----------------------------------------------------------

function hexBytes(hex) {
  if (!/^([0-9a-fA-F]{2})*$/.test(hex)) fail('payload is not hex');
  return Buffer.from(hex, 'hex');
}

// An argument "@file" stands for the file's text (payloads too long for a
// command line).
function argText(arg) {
  if (typeof arg === 'string' && arg.startsWith('@')) return require('fs').readFileSync(arg.slice(1), 'utf8').trim();
  return arg;
}

function main(argv) {
  const [cmd, format, ...rest] = argv.map(argText);
  if (cmd === 'decode') {
    const bytes = hexBytes(rest[0] || '');
    const text = () => {
      const t = utf8OrNull(bytes);
      if (t === null) fail('payload is not UTF-8');
      return t;
    };
    const out = {
      tlv: () => tlvDecode(bytes),
      json: () => jsonDecode(text()),
      link: () => linkDecode(text()),
      text: () => ({ path: rest[1] || null, text: text() }),
    }[format];
    if (!out) fail(`unknown format ${format}`);
    return JSON.stringify(out());
  }
  if (cmd === 'encode') {
    const [path, tree] = rest;
    const nodes = JSON.parse(tree);
    if (format === 'tlv') return tlvEncode(nodes).toString('hex');
    if (format === 'json') return Buffer.from(jsonEncode(path, nodes), 'utf8').toString('hex');
    return fail(`unknown format ${format}`);
  }
  if (cmd === 'compare') {
    const [hex, path, tree] = rest;
    const bytes = hexBytes(hex);
    const want = JSON.parse(tree);
    let diff;
    if (format === 'tlv') diff = compareTlv(tlvDecode(bytes), want, trimSlash(path));
    else if (format === 'json') diff = compareJson(jsonDecode(utf8OrNull(bytes) ?? fail('not UTF-8')), path, want);
    else fail(`unknown format ${format}`);
    if (diff) fail(diff);
    return 'same';
  }
  return fail('usage: codec.js decode tlv|json|link|text HEX [PATH] | encode tlv|json PATH TREE | compare tlv|json HEX PATH TREE');
}

if (require.main === module) {
  try {
    process.stdout.write(`${main(process.argv.slice(2))}\n`);
  } catch (e) {
    if (!(e instanceof CodecError) && !(e instanceof SyntaxError)) throw e;
    process.stderr.write(`codec: ${e.message}\n`);
    process.exit(1);
  }
}

module.exports = { tlvDecode, tlvEncode, jsonDecode, jsonEncode, linkDecode, main };

// Build step (node): gives two stand-ins of the emulator's built-in
// ActionScript library (a SWF among each WebAssembly module's data) a body.
//  - FileReference.upload() sends nothing and reports nothing: a movie's
//    uploader waits at 0 % for ever. Its body sends the chosen file as the
//    plug-in did, a multipart POST through the emulator's own URLLoader, and
//    reports open, progress, complete, uploadCompleteData, httpStatus and
//    ioError on the FileReference.
//  - Security.loadPolicyFile() takes a movie's socket policy server and does
//    nothing with it. Its body tells the client's page script (below).
// The library goes back compressed (the emulator reads compressed SWFs) in a
// data segment of its own written over the old one, so nothing else in the
// module moves. Anything it does not recognise is left as it came.
// Usage: node ruffle_library.js FOLDER
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

// ---- reading and writing the formats' variable-length integers
function u30(buf, at) {
  let result = 0, shift = 0, b;
  do {
    b = buf[at++];
    result += (b & 0x7f) * 2 ** shift;
    shift += 7;
  } while ((b & 0x80) && shift < 35);                 // five bytes at most
  return [result, at];
}
function u30Bytes(n) {
  const out = [];
  do {
    let b = n % 128;
    n = Math.floor(n / 128);
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return out;
}
const skip = (buf, at, n) => { for (let i = 0; i < n; i++) [, at] = u30(buf, at); return at; };

// ---- the parts of an ABC block that this script needs, with their offsets
function readTraits(buf, at) {
  let count;
  [count, at] = u30(buf, at);
  const traits = [];
  for (let i = 0; i < count; i++) {
    const t = {};
    [t.name, at] = u30(buf, at);
    t.kind = buf[at++];
    const kind = t.kind & 0x0f;
    if (kind === 0 || kind === 6) {
      [, at] = u30(buf, at); [, at] = u30(buf, at);
      let v; [v, at] = u30(buf, at);
      if (v) at++;
    } else if (kind >= 1 && kind <= 5) {
      [, at] = u30(buf, at); [t.value, at] = u30(buf, at);
    } else throw new Error('trait kind ' + kind);
    if (t.kind & 0x40) { let n; [n, at] = u30(buf, at); at = skip(buf, at, n); }
    traits.push(t);
  }
  return [traits, at];
}

function numbersEnd(buf) {
  let at = 4, n;
  [n, at] = u30(buf, at); at = skip(buf, at, Math.max(n - 1, 0));            // ints
  [n, at] = u30(buf, at); at = skip(buf, at, Math.max(n - 1, 0));            // uints
  [n, at] = u30(buf, at); at += 8 * Math.max(n - 1, 0);                      // doubles
  return at;
}

// The whole block is read: anything that does not end where it should fails.
function parseAbc(buf) {
  return parseFrom(buf, numbersEnd(buf));
}

function parseFrom(buf, at) {
  const abc = { buf };
  let n;
  abc.stringCountAt = at;
  [n, at] = u30(buf, at);
  abc.strings = [''];
  for (let i = 1; i < n; i++) {
    let len; [len, at] = u30(buf, at);
    abc.strings.push(buf.toString('utf8', at, at + len));
    at += len;
  }
  abc.stringsEnd = at;
  abc.nsCountAt = at;
  [n, at] = u30(buf, at);
  abc.namespaces = [null];
  for (let i = 1; i < n; i++) {
    const kind = buf[at++]; let name; [name, at] = u30(buf, at);
    abc.namespaces.push({ kind, name });
  }
  abc.nsEnd = at;
  abc.setCountAt = at;
  [n, at] = u30(buf, at);
  abc.setCount = n;
  for (let i = 1; i < n; i++) { let c; [c, at] = u30(buf, at); at = skip(buf, at, c); }
  abc.setsEnd = at;
  abc.mnCountAt = at;
  [n, at] = u30(buf, at);
  abc.multinames = [null];
  for (let i = 1; i < n; i++) {
    const kind = buf[at++]; const m = { kind };
    if (kind === 0x07 || kind === 0x0d) { [m.ns, at] = u30(buf, at); [m.name, at] = u30(buf, at); }
    else if (kind === 0x0f || kind === 0x10) { [m.name, at] = u30(buf, at); }
    else if (kind === 0x11 || kind === 0x12) { /* nothing */ }
    else if (kind === 0x09 || kind === 0x0e) { [m.name, at] = u30(buf, at); [, at] = u30(buf, at); }
    else if (kind === 0x1b || kind === 0x1c) { [, at] = u30(buf, at); }
    else if (kind === 0x1d) { [, at] = u30(buf, at); let c; [c, at] = u30(buf, at); at = skip(buf, at, c); }
    else throw new Error('multiname kind ' + kind);
    abc.multinames.push(m);
  }
  abc.mnEnd = at;
  abc.methodCountAt = at;
  [n, at] = u30(buf, at);
  abc.methodCount = n;
  for (let i = 0; i < n; i++) {
    let params, flags; [params, at] = u30(buf, at);
    at = skip(buf, at, 2 + params);
    (abc.methodFlagsAt = abc.methodFlagsAt || []).push(at);
    flags = buf[at++];
    if (flags & 0x08) { let c; [c, at] = u30(buf, at); for (let j = 0; j < c; j++) { [, at] = u30(buf, at); at++; } }
    if (flags & 0x80) at = skip(buf, at, params);
  }
  abc.methodsEnd = at;
  [n, at] = u30(buf, at);
  for (let i = 0; i < n; i++) { [, at] = u30(buf, at); let c; [c, at] = u30(buf, at); at = skip(buf, at, 2 * c); }
  let classes; [classes, at] = u30(buf, at);
  abc.instances = [];
  for (let i = 0; i < classes; i++) {
    const inst = {};
    [inst.name, at] = u30(buf, at); [, at] = u30(buf, at);
    const flags = buf[at++];
    if (flags & 0x08) [, at] = u30(buf, at);
    let c; [c, at] = u30(buf, at); at = skip(buf, at, c);
    [inst.iinit, at] = u30(buf, at);
    [inst.traits, at] = readTraits(buf, at);
    abc.instances.push(inst);
  }
  abc.classes = [];
  for (let i = 0; i < classes; i++) {
    const cls = {};
    [cls.cinit, at] = u30(buf, at);
    [cls.traits, at] = readTraits(buf, at);
    abc.classes.push(cls);
  }
  [n, at] = u30(buf, at);
  for (let i = 0; i < n; i++) { [, at] = u30(buf, at); [, at] = readTraits(buf, at); }
  abc.bodyCountAt = at;
  [n, at] = u30(buf, at);
  abc.bodies = [];
  for (let i = 0; i < n; i++) {
    const body = { start: at };
    [body.method, at] = u30(buf, at);
    [body.maxStack, at] = u30(buf, at); [body.locals, at] = u30(buf, at);
    [body.initScope, at] = u30(buf, at); [body.maxScope, at] = u30(buf, at);
    let len; [len, at] = u30(buf, at);
    body.code = buf.subarray(at, at + len); at += len;
    let c; [c, at] = u30(buf, at); at = skip(buf, at, 5 * c);
    [, at] = readTraits(buf, at);
    body.end = at;
    abc.bodies.push(body);
  }
  if (at !== buf.length) throw new Error('ABC has ' + (buf.length - at) + ' bytes past its method bodies');
  return abc;
}

const qname = (abc, index) => {
  const m = abc.multinames[index];
  if (!m || (m.kind !== 0x07)) return null;
  const ns = abc.namespaces[m.ns];
  return (ns ? abc.strings[ns.name] : '') + '::' + abc.strings[m.name];
};

// ---- a small assembler for method bodies: nested arrays of bytes, label
// names, and branches made by br(op, label)
const br = (op, to) => ({ op, to });
function assemble(parts) {
  const flat = [];
  const walk = (p) => (Array.isArray(p) ? p.forEach(walk) : flat.push(p));
  walk(parts);
  const labels = {};
  let size = 0;
  for (const p of flat) {
    if (typeof p === 'string') labels[p] = size;
    else size += typeof p === 'object' ? 4 : 1;
  }
  const out = [];
  for (const p of flat) {
    if (typeof p === 'string') continue;
    if (typeof p === 'number') { out.push(p); continue; }
    if (!(p.to in labels)) throw new Error('no label ' + p.to);
    const offset = labels[p.to] - (out.length + 4);
    out.push(p.op, offset & 0xff, (offset >> 8) & 0xff, (offset >> 16) & 0xff);
  }
  return out;
}

// ---- FileReference.upload(request, uploadDataFieldName, testUpload)
// The library cannot take a class of its own (the emulator finds its classes
// by their place), so the upload is the method itself plus four closures over
// a plain object that holds the file, the loader, the status and the size.
function uploadMethods(pool) {
  const { str, mn, lateName } = pool;
  const op = {
    getlocal0: 0xd0, getlocal1: 0xd1, getlocal2: 0xd2, pushscope: 0x30, popscope: 0x1d, pushwith: 0x1c,
    returnvoid: 0x47, add: 0xa0, pushfalse: 0x27, pushtrue: 0x26, pushnull: 0x20, nextname: 0x1e, label: 0x09, newobject0: [0x55, 0],
  };
  const local = (n) => [0x62, ...u30Bytes(n)];
  const setlocal = (n) => [0x63, ...u30Bytes(n)];
  const pushstring = (s) => [0x2c, ...u30Bytes(str(s))];
  const getproperty = (m) => [0x66, ...u30Bytes(m)];
  const setproperty = (m) => [0x61, ...u30Bytes(m)];
  const getlex = (m) => [0x60, ...u30Bytes(m)];
  const findpropstrict = (m) => [0x5d, ...u30Bytes(m)];
  const constructprop = (m, n) => [0x4a, ...u30Bytes(m), ...u30Bytes(n)];
  const callproperty = (m, n) => [0x46, ...u30Bytes(m), ...u30Bytes(n)];
  const callpropvoid = (m, n) => [0x4f, ...u30Bytes(m), ...u30Bytes(n)];
  const pushshort = (n) => [0x25, ...u30Bytes(n)];
  const newfunction = (m) => [0x40, ...u30Bytes(m)];

  const pub = (name) => mn('', name);
  // The state's fields, found by the closures through their scope.
  const FILE = pub('uploadFile'), LOADER = pub('uploadLoader'), STATUS = pub('uploadStatus'), SIZE = pub('uploadSize');
  const OPENED = pub('uploadOpened');
  const Event = mn('flash.events', 'Event'), ProgressEvent = mn('flash.events', 'ProgressEvent');
  const DataEvent = mn('flash.events', 'DataEvent'), HTTPStatusEvent = mn('flash.events', 'HTTPStatusEvent');
  const URLRequest = mn('flash.net', 'URLRequest'), URLLoader = mn('flash.net', 'URLLoader');
  const ByteArray = mn('flash.utils', 'ByteArray');
  const dispatchEvent = pub('dispatchEvent'), addEventListener = pub('addEventListener');

  const dispatch = (...make) => [getlex(FILE), make, callpropvoid(dispatchEvent, 1)];
  // The emulator's loader says open only once a response came: the movie
  // hears open before anything else, once, as the plug-in told it.
  const openOnce = [
    getlex(OPENED), br(0x11, 'opened'),
    findpropstrict(OPENED), op.pushtrue, setproperty(OPENED),
    dispatch(findpropstrict(Event), pushstring('open'), constructprop(Event, 1)),
    'opened',
  ];
  const onOpen = assemble([openOnce, op.returnvoid]);
  // The plug-in reported the status only when it was not a success.
  const onStatus = assemble([
    openOnce,
    findpropstrict(STATUS), op.getlocal1, getproperty(pub('status')), setproperty(STATUS),
    getlex(STATUS), 0x24, 0, br(0x13, 'done'),
    getlex(STATUS), pushshort(200), br(0x15, 'report'),
    getlex(STATUS), pushshort(300), br(0x15, 'done'),
    'report',
    dispatch(findpropstrict(HTTPStatusEvent), pushstring('httpStatus'), op.pushfalse, op.pushfalse, getlex(STATUS),
             constructprop(HTTPStatusEvent, 4)),
    'done', op.returnvoid,
  ]);
  const onError = assemble([openOnce, dispatch(op.getlocal1, callproperty(pub('clone'), 0)), op.returnvoid]);
  const onComplete = assemble([
    openOnce,
    dispatch(findpropstrict(ProgressEvent), pushstring('progress'), op.pushfalse, op.pushfalse, getlex(SIZE),
             getlex(SIZE), constructprop(ProgressEvent, 5)),
    dispatch(findpropstrict(Event), pushstring('complete'), constructprop(Event, 1)),
    dispatch(findpropstrict(DataEvent), pushstring('uploadCompleteData'), op.pushfalse, op.pushfalse,
             getlex(LOADER), getproperty(pub('data')), constructprop(DataEvent, 4)),
    op.returnvoid,
  ]);
  const stop = assemble([op.getlocal1, callpropvoid(pub('stopImmediatePropagation'), 0), op.returnvoid]);
  const closures = [onOpen, onStatus, onError, onComplete, stop].map((code) => ({ params: 1, code, locals: 2, stack: 8 }));
  const first = pool.firstMethod;

  // Locals: 1 request, 2 field, 3 test, 4 name, 5 boundary, 6 head, 7 vars
  // (for..in), 8 index, 9 key, 10 body, 11 the new request, 12 the parts'
  // delimiter, 13 the state, 14 the loader, 15 the closure that keeps
  // load()'s events from the movie.
  const crlf = '\r\n';
  const loadEvents = ['open', 'progress', 'complete'];
  const part = [local(12), pushstring(crlf + 'Content-Disposition: form-data; name="'), op.add];
  const upload = assemble([
    op.getlocal0, op.pushscope,
    op.getlocal0, getproperty(pub('name')), setlocal(4),                 // throws #2037 without a file
    // The chosen file's bytes are read already, but data gives them only
    // after load(), whose open, progress and complete are not the upload's.
    op.getlocal0, getproperty(pub('data')), op.pushnull, br(0x14, 'loaded'),
    newfunction(first + 4), setlocal(15),
    loadEvents.map((type) => [op.getlocal0, pushstring(type), local(15), op.pushfalse, pushshort(30000),
                              callpropvoid(addEventListener, 4)]),
    op.getlocal0, callpropvoid(pub('load'), 0),
    loadEvents.map((type) => [op.getlocal0, pushstring(type), local(15), callpropvoid(pub('removeEventListener'), 2)]),
    'loaded',
    op.newobject0, setlocal(13),
    local(13), op.getlocal0, setproperty(FILE),
    local(13), op.getlocal0, getproperty(pub('data')), getproperty(pub('length')), setproperty(SIZE),
    local(13), 0x24, 0, setproperty(STATUS),
    local(13), op.pushfalse, setproperty(OPENED),
    pushstring('----------'), getlex(pub('Math')), callproperty(pub('random'), 0), 0x70 /* convert_s */,
    0x24, 2, callproperty(pub('substr'), 1), op.add, setlocal(5),
    pushstring('--'), local(5), op.add, setlocal(12),
    local(12), pushstring(crlf + 'Content-Disposition: form-data; name="Filename"' + crlf + crlf), op.add,
    local(4), op.add, pushstring(crlf), op.add, setlocal(6),
    op.getlocal1, getproperty(pub('data')), setlocal(7), 0x24, 0, setlocal(8),
    br(0x10, 'check'),
    'loop', op.label,
    local(7), local(8), op.nextname, setlocal(9),
    local(6), part, op.add, local(9), op.add, pushstring('"' + crlf + crlf), op.add,
    local(7), local(9), getproperty(lateName), op.add, pushstring(crlf), op.add, setlocal(6),
    'check', 0x32, u30Bytes(7), u30Bytes(8), br(0x11, 'loop'),
    local(6), part, op.add, op.getlocal2, op.add, pushstring('"; filename="'), op.add, local(4), op.add,
    pushstring('"' + crlf + 'Content-Type: application/octet-stream' + crlf + crlf), op.add, setlocal(6),
    findpropstrict(ByteArray), constructprop(ByteArray, 0), setlocal(10),
    local(10), local(6), callpropvoid(pub('writeUTFBytes'), 1),
    local(10), op.getlocal0, getproperty(pub('data')), callpropvoid(pub('writeBytes'), 1),
    local(10), pushstring(crlf), local(12), op.add,
    pushstring(crlf + 'Content-Disposition: form-data; name="Upload"' + crlf + crlf + 'Submit Query' + crlf), op.add,
    local(12), op.add, pushstring('--' + crlf), op.add, callpropvoid(pub('writeUTFBytes'), 1),
    findpropstrict(URLRequest), op.getlocal1, getproperty(pub('url')), constructprop(URLRequest, 1), setlocal(11),
    local(11), pushstring('POST'), setproperty(pub('method')),
    local(11), pushstring('multipart/form-data; boundary='), local(5), op.add, setproperty(pub('contentType')),
    local(11), op.getlocal1, getproperty(pub('requestHeaders')), setproperty(pub('requestHeaders')),
    local(11), local(10), setproperty(pub('data')),
    findpropstrict(URLLoader), constructprop(URLLoader, 0), setlocal(14),
    local(13), local(14), setproperty(LOADER),
    local(13), op.pushwith,
    [['open', 0], ['httpStatus', 1], ['ioError', 2], ['securityError', 2], ['complete', 3]].map(([type, i]) =>
      [local(14), pushstring(type), newfunction(first + i), callpropvoid(addEventListener, 2)]),
    op.popscope,
    local(14), local(11), callpropvoid(pub('load'), 1),
    op.returnvoid,
  ]);
  return { upload: { code: upload, locals: 16, stack: 12, scopes: 2 }, closures };
}

// ---- Security.loadPolicyFile(url): the emulator's is a native that does
// nothing. This body hands the address to the client's page script at once,
// before the movie's connect that follows, as an fscommand of its own that
// the page script takes from the emulator's module before anyone else sees
// it (flash_socket_proxy.js); the socket bridge then asks that policy server
// too (flash_socket_bridge.cpp).
const POLICY_COMMAND = 'karvesta-policy';
function policyMethod(pool) {
  const { str, mn } = pool;
  const fscommand = mn('flash.system', 'fscommand');
  const code = assemble([
    0xd0, 0x30,                                                          // getlocal0, pushscope
    0x5d, u30Bytes(fscommand), 0x2c, u30Bytes(str(POLICY_COMMAND)), 0xd1, 0x70,  // command, String(url)
    0x4f, u30Bytes(fscommand), 2,
    0x47,
  ]);
  return { code, locals: 2, stack: 4, scopes: 1 };
}

// ---- the library's ABC with those methods given their bodies
function patchLibraryAbc(buf) {
  const abc = parseAbc(buf);
  const classNamed = (name) => abc.instances.findIndex((i) => qname(abc, i.name) === name);
  const named = (traits, name) => traits.find((t) => (t.kind & 0x0f) === 1 && abc.strings[abc.multinames[t.name].name] === name);

  // upload(): its stand-in only reports itself as unimplemented (a short
  // body that names the method); a body that does more is not ours to replace.
  let body = null;
  const file = classNamed('flash.net::FileReference');
  const uploadTrait = file >= 0 ? named(abc.instances[file].traits, 'upload') : null;
  if (uploadTrait) {
    body = abc.bodies.find((b) => b.method === uploadTrait.value) || null;
    const name = abc.strings.indexOf('upload');
    if (body && (body.code.length > 32 || name < 0 || !body.code.includes(Buffer.from([0x2c, ...u30Bytes(name)])))) body = null;
  }
  // loadPolicyFile(): a native without a body, as the pinned version has it.
  const security = classNamed('flash.system::Security');
  const policyTrait = security >= 0 ? named(abc.classes[security].traits, 'loadPolicyFile') : null;
  let policy = policyTrait ? policyTrait.value : -1;
  if (policy >= 0 && (!(buf[abc.methodFlagsAt[policy]] & 0x20) || abc.bodies.some((b) => b.method === policy))) policy = -1;
  if (!body && policy < 0) return null;

  // Constants: the library's where it has them, else added at the end.
  const strings = [], namespaces = [], sets = [], multinames = [];
  const stringAt = new Map(abc.strings.map((s, i) => [s, i]));
  const str = (s) => {
    if (!stringAt.has(s)) { stringAt.set(s, abc.strings.length + strings.length); strings.push(s); }
    return stringAt.get(s);
  };
  const nsAt = new Map();
  abc.namespaces.forEach((n, i) => { if (n && !nsAt.has(n.kind + ':' + abc.strings[n.name])) nsAt.set(n.kind + ':' + abc.strings[n.name], i); });
  const ns = (name) => {
    const key = 0x16 + ':' + name;
    if (!nsAt.has(key)) { nsAt.set(key, abc.namespaces.length + namespaces.length); namespaces.push(str(name)); }
    return nsAt.get(key);
  };
  const mnAt = new Map();
  abc.multinames.forEach((m, i) => {
    if (!m || m.kind !== 0x07) return;
    const n = abc.namespaces[m.ns];
    if (n && n.kind === 0x16) { const key = abc.strings[n.name] + '::' + abc.strings[m.name]; if (!mnAt.has(key)) mnAt.set(key, i); }
  });
  const mn = (nsName, name) => {
    const key = nsName + '::' + name;
    if (!mnAt.has(key)) { mnAt.set(key, abc.multinames.length + multinames.length); multinames.push([0x07, ns(nsName), str(name)]); }
    return mnAt.get(key);
  };
  // A runtime name in the public namespace: vars[key].
  sets.push([ns('')]);
  const lateName = abc.multinames.length + multinames.length;
  multinames.push([0x1b, abc.setCount]);

  const bytes = (list) => Buffer.from(list);
  const bodyBytes = (method, m, init, max) => bytes([...u30Bytes(method), ...u30Bytes(m.stack), ...u30Bytes(m.locals),
    ...u30Bytes(init), ...u30Bytes(max), ...u30Bytes(m.code.length), ...m.code, 0, 0]);
  let closures = [], uploadBody = null;
  const added = [];
  if (body) {
    const made = uploadMethods({ str, mn, lateName, firstMethod: abc.methodCount });
    closures = made.closures;
    uploadBody = bodyBytes(body.method, { ...made.upload, locals: Math.max(made.upload.locals, body.locals) },
                           body.initScope, body.initScope + made.upload.scopes);
    closures.forEach((m, i) => added.push(bodyBytes(abc.methodCount + i, m, body.initScope + 1, body.initScope + 3)));
  }
  const source = Buffer.from(buf);
  if (policy >= 0) {
    source[abc.methodFlagsAt[policy]] &= ~0x20;                          // no longer native
    const m = policyMethod({ str, mn });
    added.push(bodyBytes(policy, m, 0, m.scopes));
  }

  const count = (at) => u30(source, at)[1];
  const newStrings = strings.map((s) => Buffer.concat([bytes(u30Bytes(Buffer.byteLength(s))), Buffer.from(s)]));
  const newNs = namespaces.map((name) => bytes([0x16, ...u30Bytes(name)]));
  const newSets = sets.map((set) => bytes([...u30Bytes(set.length), ...set.flatMap((n) => u30Bytes(n))]));
  const newMn = multinames.map((m) => bytes([m[0], ...m.slice(1).flatMap((n) => u30Bytes(n))]));
  const newMethods = closures.map((m) => bytes([m.params, 0, ...new Array(m.params).fill(0), 0, 0]));
  const bodies = body
    ? [source.subarray(count(abc.bodyCountAt), body.start), uploadBody, source.subarray(body.end)]
    : [source.subarray(count(abc.bodyCountAt))];
  return Buffer.concat([
    source.subarray(0, abc.stringCountAt), bytes(u30Bytes(abc.strings.length + strings.length)),
    source.subarray(count(abc.stringCountAt), abc.stringsEnd), ...newStrings,
    bytes(u30Bytes(abc.namespaces.length + namespaces.length)), source.subarray(count(abc.nsCountAt), abc.nsEnd), ...newNs,
    bytes(u30Bytes(abc.setCount + sets.length)), source.subarray(count(abc.setCountAt), abc.setsEnd), ...newSets,
    bytes(u30Bytes(abc.multinames.length + multinames.length)), source.subarray(count(abc.mnCountAt), abc.mnEnd), ...newMn,
    bytes(u30Bytes(abc.methodCount + closures.length)), source.subarray(count(abc.methodCountAt), abc.methodsEnd), ...newMethods,
    source.subarray(abc.methodsEnd, abc.bodyCountAt), bytes(u30Bytes(abc.bodies.length + added.length)),
    ...bodies, ...added,
  ]);
}

function tag(code, body) {
  const head = Buffer.alloc(6);
  head.writeUInt16LE((code << 6) | 0x3f, 0);
  head.writeUInt32LE(body.length, 2);
  return Buffer.concat([head, body]);
}

// The library: FWS, then a single DoABC2 tag and the end tag.
function library(buf, at) {
  if (buf.toString('latin1', at, at + 3) !== 'FWS') return null;
  const length = buf.readUInt32LE(at + 4);
  if (length < 40 || at + length > buf.length) return null;
  const swf = buf.subarray(at, at + length);
  const bits = swf[8] >> 3, headerEnd = 8 + Math.ceil((5 + 4 * bits) / 8) + 4;
  const first = swf.readUInt16LE(headerEnd);
  if (first >> 6 !== 82 || (first & 0x3f) !== 0x3f) return null;
  const size = swf.readUInt32LE(headerEnd + 2), tagBody = headerEnd + 6;
  if (tagBody + size + 2 !== length || swf.readUInt16LE(tagBody + size) !== 0) return null;
  const flags = swf.subarray(tagBody, tagBody + 4);
  const nameEnd = swf.indexOf(0, tagBody + 4);
  return { swf, headerEnd, flags, abc: swf.subarray(nameEnd + 1, tagBody + size), name: swf.subarray(tagBody + 4, nameEnd + 1) };
}

const sleb = (n) => {
  const out = [];
  for (;;) {
    const b = n & 0x7f;
    n >>= 7;
    if ((n === 0 && !(b & 0x40)) || (n === -1 && (b & 0x40))) { out.push(b); return out; }
    out.push(b | 0x80);
  }
};
function readSleb(buf, at) {
  let result = 0, shift = 0, b;
  do {
    b = buf[at++];
    result |= (b & 0x7f) << shift;
    shift += 7;
  } while (b & 0x80);
  if (shift < 32 && (b & 0x40)) result |= -1 << shift;
  return [result, at];
}

// The module's data: active segments at constant addresses. The optimiser
// drops runs of zeros from them, so a file in memory may span several.
function dataSegments(buf) {
  let at = 8;
  while (at < buf.length) {
    const id = buf[at];
    const [size, body] = u30(buf, at + 1);
    if (id === 11) {
      let [count, p] = u30(buf, body);
      const segments = [];
      for (let i = 0; i < count; i++) {
        const flags = buf[p++];
        if (flags !== 0 || buf[p] !== 0x41) return null;           // only active, constant-address ones
        let address; [address, p] = readSleb(buf, p + 1);
        if (buf[p++] !== 0x0b) return null;
        let length; [length, p] = u30(buf, p);
        segments.push({ address, data: buf.subarray(p, p + length) });
        p += length;
      }
      return { start: at, body, end: body + size, count, segments };
    }
    at = body + size;
  }
  return null;
}

function memory(segments, address, length) {
  const out = Buffer.alloc(length);
  for (const s of segments) {
    const from = Math.max(address, s.address), to = Math.min(address + length, s.address + s.data.length);
    if (from < to) s.data.copy(out, from - address, from - s.address, to - s.address);
  }
  return out;
}

function patch(file) {
  const buf = fs.readFileSync(file);
  if (buf.readUInt32LE(0) !== 0x6d736100) return false;
  const data = dataSegments(buf);
  if (!data) return false;
  for (const segment of data.segments) {
    for (let at = segment.data.indexOf('FWS'); at >= 0; at = segment.data.indexOf('FWS', at + 1)) {
      if (at + 8 > segment.data.length) break;
      const address = segment.address + at, length = segment.data.readUInt32LE(at + 4);
      if (length < 40 || length > 64 << 20) continue;
      const lib = library(memory(data.segments, address, length), 0);
      if (!lib) continue;
      let abc;
      try { abc = patchLibraryAbc(lib.abc); } catch (e) { abc = null; }
      if (!abc) continue;
      const tags = Buffer.concat([
        lib.swf.subarray(8, lib.headerEnd),
        tag(82, Buffer.concat([lib.flags, lib.name, abc])),
        Buffer.from([0, 0]),
      ]);
      const packed = zlib.deflateSync(tags, { level: 9 });
      if (packed.length + 8 > length) continue;
      const head = Buffer.from(lib.swf.subarray(0, 8));
      head.write('CWS', 0, 'latin1');
      head.writeUInt32LE(tags.length + 8, 4);
      // A segment of its own, after the others: written last, over the old library.
      const swf = Buffer.concat([head, packed]);
      const extra = Buffer.concat([Buffer.from([0, 0x41, ...sleb(address), 0x0b, ...u30Bytes(swf.length)]), swf]);
      const oldCount = u30(buf, data.body)[1];
      const content = Buffer.concat([Buffer.from(u30Bytes(data.count + 1)), buf.subarray(oldCount, data.end), extra]);
      // The data count section, where there is one, names the new count too.
      const parts = [];
      for (let p = 8; p < buf.length;) {
        const [size, body] = u30(buf, p + 1);
        if (buf[p] === 11) parts.push(Buffer.from([11, ...u30Bytes(content.length)]), content);
        else if (buf[p] === 12) {
          const count = Buffer.from(u30Bytes(data.count + 1));
          parts.push(Buffer.from([12, ...u30Bytes(count.length)]), count);
        } else parts.push(buf.subarray(p, body + size));
        p = body + size;
      }
      fs.writeFileSync(file, Buffer.concat([buf.subarray(0, 8), ...parts]));
      return true;
    }
  }
  return false;
}

if (require.main === module) {
  const folder = process.argv[2];
  for (const entry of fs.readdirSync(folder)) {
    if (!entry.endsWith('.wasm')) continue;
    console.log(`${entry}: ${patch(path.join(folder, entry)) ? 'FileReference.upload() and Security.loadPolicyFile() given bodies' : 'left as it came'}`);
  }
}
module.exports = { parseAbc, patchLibraryAbc };

// Build step (node): lets the emulator's WebAssembly ask the page for a
// movie's socket when the movie opens it, instead of looking it up in a list
// that must name every host and port beforehand (a list that cost each Flash
// page half a second to build). Two changes to the socket connect of the
// emulator's web backend, made only where its code is exactly what this
// script knows (the pinned version's); anything else is left as it came:
//  - an entry of the socket proxy list whose port is 0 matches every host
//    and port;
//  - the call that opens the WebSocket gets the movie's host (a pointer to
//    its string) and the connect's frame (which holds the port at 58), not
//    the entry's address: the client's page script makes the address.
// Writes karvesta-sockets.json beside the files: the glue module names of the
// patched files, which the engine module hands to its page script.
// Usage: node ruffle_patch.js FOLDER
'use strict';
const fs = require('fs');
const path = require('path');

function leb(buf, at) {
  let result = 0, shift = 0, b;
  do {
    b = buf[at++];
    result += (b & 0x7f) * 2 ** shift;
    shift += 7;
  } while (b & 0x80);
  return [result, at];
}
function lebBytes(n) {
  const out = [];
  do {
    let b = n % 128;
    n = Math.floor(n / 128);
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return Buffer.from(out);
}
function name(buf, at) {
  const [len, p] = leb(buf, at);
  return [buf.toString('utf8', p, p + len), p + len];
}

function sections(buf) {
  const out = [];
  let at = 8;
  while (at < buf.length) {
    const id = buf[at];
    const [size, body] = leb(buf, at + 1);
    out.push({ id, start: at, body, end: body + size });
    at = body + size;
  }
  return out;
}

// Function imports come first in the index space; also the glue's module name.
function imports(buf, s) {
  let [count, at] = leb(buf, s.body), funcs = 0, glue = '';
  for (let i = 0; i < count; i++) {
    let mod, field;
    [mod, at] = name(buf, at);
    [field, at] = name(buf, at);
    const kind = buf[at++];
    if (kind === 0) { funcs++; glue = glue || mod; [, at] = leb(buf, at); }
    else if (kind === 1) { at++; const flags = buf[at++]; [, at] = leb(buf, at); if (flags & 1) [, at] = leb(buf, at); }
    else if (kind === 2) { const flags = buf[at++]; [, at] = leb(buf, at); if (flags & 1) [, at] = leb(buf, at); }
    else if (kind === 3) { at += 2; }
    else throw new Error('unknown import kind ' + kind);
  }
  return { funcs, glue };
}

function functionIndex(buf, all, wanted) {
  for (const s of all) {
    if (s.id !== 0) continue;
    const [title, at0] = name(buf, s.body);
    if (title !== 'name') continue;
    let at = at0;
    while (at < s.end) {
      const sub = buf[at];
      const [size, p] = leb(buf, at + 1);
      if (sub === 1) {
        let [count, q] = leb(buf, p);
        for (let i = 0; i < count; i++) {
          let index, text;
          [index, q] = leb(buf, q);
          [text, q] = name(buf, q);
          if (wanted.test(text)) return index;
        }
      }
      at = p + size;
    }
  }
  return -1;
}

const hex = (s) => Buffer.from(s.replace(/ /g, ''), 'hex');
// The loop over the proxies: block, then the entry's host length compared.
const LOOP = hex('03 40 02 40 20 09 20 0c 6a 22 02 41 08 6a 28 02 00 20 0a 47 0d 00');
// entry = list + i; if entry.port == 0: matched
const WILDCARD = hex('20 09 20 0c 6a 22 02 2f 01 18 45 0d 03');
// WebSocket::new(entry.url.ptr, entry.url.len), with the stack set up for it.
const CALL_ARGS = hex('20 02 41 10 6a 28 02 00 20 02 41 14 6a 28 02 00');
const CALL_REST = hex('23 00 41 10 6b 22 12 24 00 10');
// WebSocket::new(host, frame)
const NEW_ARGS = hex('20 01 20 04');

function patch(file) {
  const buf = fs.readFileSync(file);
  if (buf.readUInt32LE(0) !== 0x6d736100) return null;
  const all = sections(buf);
  const imp = all.find((s) => s.id === 2), code = all.find((s) => s.id === 10);
  if (!imp || !code) return null;
  const { funcs, glue } = imports(buf, imp);
  const index = functionIndex(buf, all, /WebNavigatorBackend as ruffle_core\[[0-9a-f]+\]::backend::navigator::NavigatorBackend>::connect_socket$/);
  if (index < funcs) return null;
  let [count, at] = leb(buf, code.body);
  for (let i = 0; i < index - funcs; i++) {
    const [size, p] = leb(buf, at);
    at = p + size;
  }
  const [size, bodyAt] = leb(buf, at);
  let body = buf.subarray(bodyAt, bodyAt + size);
  const loop = body.indexOf(LOOP), call = body.indexOf(Buffer.concat([CALL_ARGS, CALL_REST]));
  if (loop < 0 || body.indexOf(LOOP, loop + 1) >= 0 || call < 0 || call < loop) return null;
  body = Buffer.concat([body.subarray(0, loop + 4), WILDCARD, body.subarray(loop + 4, call), NEW_ARGS,
                        body.subarray(call + CALL_ARGS.length)]);
  const bodies = Buffer.concat([buf.subarray(leb(buf, code.body)[1], at), lebBytes(body.length), body,
                                buf.subarray(bodyAt + size, code.end)]);
  const content = Buffer.concat([lebBytes(count), bodies]);
  fs.writeFileSync(file, Buffer.concat([buf.subarray(0, code.start), Buffer.from([10]), lebBytes(content.length),
                                        content, buf.subarray(code.end)]));
  return glue;
}

const folder = process.argv[2];
const patched = [];
for (const entry of fs.readdirSync(folder)) {
  if (!entry.endsWith('.wasm')) continue;
  const glue = patch(path.join(folder, entry));
  if (glue) patched.push(glue);
  console.log(`${entry}: ${glue ? 'sockets asked of the page when opened' : 'left as it came'}`);
}
fs.writeFileSync(path.join(folder, 'karvesta-sockets.json'), JSON.stringify({ patched }) + '\n');

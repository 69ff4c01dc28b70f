// Build step (node): writes the WebAssembly module that the npm package
// h264decoder carries as base64 text (dist/h264.wasm.js) as a file of its own.
// Usage: node h264_extract.js PACKAGE_FOLDER OUTPUT_FILE
'use strict';
const fs = require('fs');
const path = require('path');
const text = fs.readFileSync(path.join(process.argv[2], 'dist', 'h264.wasm.js'), 'utf8');
const found = /const text = "([A-Za-z0-9+/=]+)";/.exec(text);
if (!found) throw new Error('no module in dist/h264.wasm.js');
const bytes = Buffer.from(found[1], 'base64');
if (bytes.readUInt32LE(0) !== 0x6d736100) throw new Error('dist/h264.wasm.js holds no WebAssembly module');
fs.writeFileSync(process.argv[3], bytes);

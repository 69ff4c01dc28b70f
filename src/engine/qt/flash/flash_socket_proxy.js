// The emulator's socketProxy setting, run at document creation in every
// frame beside its page script: a proxy through the client's bridge for
// every port of the hosts the page points at, and for the emulator alone a
// WebSocket that asks the bridge first (flash_socket_bridge.cpp says why).
(function (p) {
var w = window, d = document, XHR = w.XMLHttpRequest, WS = w.WebSocket, Err = w.DOMException;
var base = 'ws://127.0.0.1:' + p.port + '/' + p.secret + '/', check = 'http://127.0.0.1:' + p.port + '/' + p.secret + '/check/';
var fixed = p.fixed, ranges = p.ranges;
// The emulator's glue modules whose socket connect asks us for the address
// when the movie opens it (the build's ruffle_patch.js): with those, one
// proxy entry stands for every host and port.
var asking = p.asking, asked = false;
var Enc = w.TextEncoder, Dec = w.TextDecoder, View = w.DataView, Bytes = w.Uint8Array;
// The emulator takes a socket as connected once its WebSocket exists, so
// the bridge is asked first, and a refusal fails the WebSocket itself:
// the movie then gets its I/O error event, as with the plug-in. Always
// the engine's own WebSocket: the page may have put another in its place.
function Bridged(url, protocols) {
  if (typeof url === 'string' && url.lastIndexOf(base, 0) === 0 && protocols === undefined) {
    var x = new XHR(), rest = url.slice(base.length), named = policies[hostKey(decodeURIComponent(rest.split('/')[0]))];
    try {
      x.open('GET', check + rest + (named ? '/' + named.join(',') : ''), false);
      x.send();
    } catch (e) {}
    if (x.status !== 200 || !/^[0-9a-f]{32}$/.test(x.responseText)) throw new Err('Connection refused', 'SyntaxError');
    return new WS(base + 't/' + x.responseText);
  }
  return protocols === undefined ? new WS(url) : new WS(url, protocols);
}
// The policy servers that movies named (Security.loadPolicyFile), by host:
// the bridge asks them too, for connections to that host alone, a few.
var policies = Object.create(null);
function hostKey(h) { return String(h).replace(/^\[(.*)\]$/, '$1').toLowerCase(); }
function policyFile(address) {
  var m = /^xmlsocket:\/\/(\[[^\]]+\]|[^\/:\[\]]+):(\d{1,5})\/?$/i.exec(String(address)), port = m ? +m[2] : 0;
  if (!port || port > 65535) return;
  var list = policies[hostKey(m[1])] || (policies[hostKey(m[1])] = []);
  if (list.indexOf(port) < 0 && list.length < 4) list.push(port);
}
// The emulator's glue names WebSocket when it opens one, so only for that
// call does the name mean the bridge; the page's own WebSocket (Flash-era
// pages bring one of their own) is back before anything else runs.
function bridgedImport(open) {
  return function () {
    var own = Object.getOwnPropertyDescriptor(w, 'WebSocket');
    if (own && !own.configurable) return open.apply(this, arguments);
    Object.defineProperty(w, 'WebSocket', { value: Bridged, writable: true, configurable: true });
    try {
      return open.apply(this, arguments);
    } finally {
      if (own) Object.defineProperty(w, 'WebSocket', own);
      else delete w.WebSocket;
    }
  };
}
var every = { host: '*', port: 0, proxyUrl: base };
// The address for a movie's host and port: the bridge's when the emulator
// has our proxy setting, else the page's own entry for them.
function addressFor(host, port) {
  var config = (w.RufflePlayer && w.RufflePlayer.config) || {}, own = config.socketProxy;
  if (own === undefined || own === list) return host ? base + encodeURIComponent(host) + '/' + port : '';
  if (!own || typeof own[Symbol.iterator] !== 'function') return '';
  for (var it = own[Symbol.iterator](), e = it.next(); !e.done; e = it.next()) {
    var p = e.value || {};
    if (p.port === 0 || (p.host === host && p.port === port)) return p.proxyUrl === base ? '' : String(p.proxyUrl);
  }
  return '';
}
// The patched connect hands over the movie's host (its string's address)
// and its own frame, which holds the port; the glue then gets the address
// as it would have had it from the entry.
function askingImport(open, instance) {
  var bridged = bridgedImport(open);
  return function (host, frame) {
    var ex = instance.exports, mem = new View(ex.memory.buffer);
    var name = new Dec().decode(new Bytes(ex.memory.buffer, mem.getUint32(host + 4, true), mem.getUint32(host + 8, true)));
    var address = addressFor(name, mem.getUint16(frame + 58, true));
    var bytes = new Enc().encode(address), at = ex.__wbindgen_malloc(bytes.length || 1, 1);
    new Bytes(ex.memory.buffer, at, bytes.length).set(bytes);
    try {
      return (address.lastIndexOf(base, 0) === 0 ? bridged : open).call(this, at, bytes.length);
    } finally {
      ex.__wbindgen_free(at, bytes.length || 1, 1);
    }
  };
}
// A movie's Security.loadPolicyFile() comes as an fscommand of ours (the
// build's ruffle_library.js); nobody else hears it.
function commandImport(call, instance) {
  return function (player, command, commandLength, args, argsLength) {
    var memory = instance.exports && instance.exports.memory;
    if (memory && commandLength === 15) {
      var text = function (at, n) { return new Dec().decode(new Bytes(memory.buffer, at, n)); };
      if (text(command, commandLength) === 'karvesta-policy') return policyFile(text(args, argsLength)), true;
    }
    return call.apply(this, arguments);
  };
}
var holders = new WeakMap();
function hookImports(imports) {
  var instance = holders.get(imports) || {}, asks = Object.keys(imports).some(function (name) { return asking.indexOf(name) >= 0; });
  if (asks) asked = true;
  Object.keys(imports).forEach(function (name) {
    var m = imports[name];
    if (!m || typeof m !== 'object') return;
    Object.keys(m).forEach(function (k) {
      var f = m[k];
      if (typeof f !== 'function' || f.bridged) return;
      var code = Function.prototype.toString.call(f);
      if (/\bnew WebSocket\(/.test(code)) m[k] = asks ? askingImport(f, instance) : bridgedImport(f);
      else if (/\.callFSCommand\(/.test(code)) m[k] = commandImport(f, instance);
      else return;
      m[k].bridged = true;
    });
  });
  holders.set(imports, instance);
  return function (made) { instance.exports = made.exports; };
}
function hosts() {
  var seen = Object.create(null), out = [];
  function add(h) { h = String(h || '').toLowerCase(); if (h && !seen[h]) { seen[h] = 1; out.push(h); } }
  add(location.hostname);
  fixed.forEach(add);
  var els = d.querySelectorAll('[src],[data],param');
  for (var i = 0; i < els.length; i++) {
    var el = els[i], tag = el.tagName, url = null;
    if (/EMBED$/.test(tag)) url = el.getAttribute('src');
    else if (/OBJECT$/.test(tag)) url = el.getAttribute('data');
    else if (tag === 'PARAM' && /^(movie|src)$/i.test(el.getAttribute('name') || '')) url = el.getAttribute('value');
    if (url) try { add(new URL(url, d.baseURI).hostname); } catch (e) {}
  }
  return out;
}
// Built as the emulator reads it, one entry object reused: every port of
// every host costs the page a moment at each movie's start.
var list = {};
list[Symbol.iterator] = function () {
  if (asked) return [every][Symbol.iterator]();
  var hs = hosts(), h = 0, r = 0, port = ranges[0][0] - 1, prefix = base + encodeURIComponent(hs[0]) + '/';
  var entry = { host: hs[0], port: 0, proxyUrl: '' }, step = { value: entry, done: false };
  return { next: function () {
    if (++port > ranges[r][1]) {
      if (++r >= ranges.length) {
        r = 0;
        if (++h >= hs.length) return { value: undefined, done: true };
        entry.host = hs[h];
        prefix = base + encodeURIComponent(hs[h]) + '/';
      }
      port = ranges[r][0];
    }
    entry.port = port;
    entry.proxyUrl = prefix + port;
    return step;
  } };
};
// The emulator's settings as the page would set them: the page's own, set
// later, win (flash_emulator.js merges its defaults under them).
var player = w.RufflePlayer = w.RufflePlayer || {};
player.config = player.config || {};
if (!('socketProxy' in player.config)) player.config.socketProxy = list;
// As the emulator loads (flash_emulator.js), its module's instantiation
// shows us its imports and then its instance; only its module's, known by
// its glue's name ("./ruffle_web_bg.js", "./ruffle_web-wasm_mvp_bg.js").
var GLUE = /^\.\/ruffle_web[\w-]*_bg\.js$/;
function watchInstantiation() {
  var WA = w.WebAssembly;
  ['instantiate', 'instantiateStreaming'].forEach(function (name) {
    var native = WA && WA[name];
    if (typeof native !== 'function') return;
    WA[name] = function (source, imports) {
      if (!imports || typeof imports !== 'object' || !Object.keys(imports).some(function (k) { return GLUE.test(k); }))
        return native.apply(this, arguments);
      var after = hookImports(imports);
      return native.apply(this, arguments).then(function (made) {
        after(made instanceof WA.Instance ? made : made.instance);
        return made;
      });
    };
  });
}
if (!player.loadHooks) Object.defineProperty(player, 'loadHooks', { value: [] });
player.loadHooks.push(watchInstantiation);
})

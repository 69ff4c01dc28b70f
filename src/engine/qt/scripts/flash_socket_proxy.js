// The emulator's socketProxy setting, run at document creation in every
// frame beside its page script: a proxy through the client's bridge for
// every port of the hosts the page points at, and for the emulator alone a
// WebSocket that asks the bridge first (flash_socket_bridge.cpp says why).
(function () {
var w = window, d = document, XHR = w.XMLHttpRequest, WS = w.WebSocket, Err = w.DOMException;
var base = 'ws://127.0.0.1:%PORT%/%SECRET%/', check = 'http://127.0.0.1:%PORT%/%SECRET%/check/', fixed = [%FIXED%], ranges = [%RANGES%];
// The emulator takes a socket as connected once its WebSocket exists, so
// the bridge is asked first, and a refusal fails the WebSocket itself:
// the movie then gets its I/O error event, as with the plug-in. Always
// the engine's own WebSocket: the page may have put another in its place.
function Bridged(url, protocols) {
  if (typeof url === 'string' && url.lastIndexOf(base, 0) === 0 && protocols === undefined) {
    var x = new XHR();
    try {
      x.open('GET', check + url.slice(base.length), false);
      x.send();
    } catch (e) {}
    if (x.status !== 200 || !/^[0-9a-f]{32}$/.test(x.responseText)) throw new Err('Connection refused', 'SyntaxError');
    return new WS(base + 't/' + x.responseText);
  }
  return protocols === undefined ? new WS(url) : new WS(url, protocols);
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
function hookImports(imports) {
  Object.keys(imports).forEach(function (name) {
    var m = imports[name];
    if (!m || typeof m !== 'object') return;
    Object.keys(m).forEach(function (k) {
      var f = m[k];
      if (typeof f === 'function' && !f.bridged && /\bnew WebSocket\(/.test(Function.prototype.toString.call(f))) {
        m[k] = bridgedImport(f);
        m[k].bridged = true;
      }
    });
  });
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
// The emulator's page script hands us its imports before it starts (flash_emulator.js).
if (!player.importHooks) Object.defineProperty(player, 'importHooks', { value: [] });
player.importHooks.push(hookImports);
})();

// The page side of the Flash emulator. It runs at document creation in
// every frame, so it stays small: the emulator itself (a large WebAssembly
// module) is loaded only when Flash content shows up.
#include "engine/qt/flash_emulator.h"

namespace engine {
namespace {

// Makes a frame look Flash-capable and brings in the emulator once Flash content appears. It adds
// a plug-in entry to navigator.plugins and navigator.mimeTypes unless one is listed, then waits
// for the parsed document. check() runs there and after each later batch of added or removed
// nodes; embeds and objects are live collections, so pages without either cost two length tests.
// At the first match, loaded is set and the observer stopped before the script element is
// appended, since that insertion is a mutation too. fetch is replaced before ruffle.js runs, and
// passes addresses outside root to the original.
const char kScript[] = R"JS((function () {
  'use strict';
  var w = window, d = document, nav = w.navigator;
  var XHR = w.XMLHttpRequest, Resp = w.Response, Prom = w.Promise, fetch = w.fetch;
  var root = '%PUBLIC_PATH%';
  var player = w.RufflePlayer = w.RufflePlayer || {};
  player.config = Object.assign({
    publicPath: root,
    autoplay: 'on',
    unmuteOverlay: 'hidden',
    splashScreen: false,
    warnOnUnsupportedContent: false,
    socketProxy: %SOCKET_PROXY%
  }, player.config || {});

  // Pages ask for the plug-in before they write their <embed>: tell them it
  // is there, as the emulator itself does once loaded. It knows this entry
  // as its own by the file name.
  var TYPES = ['application/x-shockwave-flash', 'application/futuresplash',
               'application/x-shockwave-flash2-preview', 'application/vnd.adobe.flash.movie'];
  function list(tag, items, key, own) {
    var o = own || {};
    items.forEach(function (it, i) {
      o[i] = it;
      if (it[key] && !(it[key] in o)) Object.defineProperty(o, it[key], { value: it });
    });
    Object.defineProperty(o, 'length', { value: items.length });
    Object.defineProperty(o, 'item', { value: function (i) { return items[i >>> 0] || null; } });
    Object.defineProperty(o, 'namedItem', { value: function (n) {
      for (var i = 0; i < items.length; i++) if (items[i][key] === n) return items[i];
      return null;
    } });
    Object.defineProperty(o, Symbol.iterator, { value: function () { return items[Symbol.iterator](); } });
    Object.defineProperty(o, Symbol.toStringTag, { value: tag });
    return o;
  }
  try {
    if (!nav.plugins.namedItem('Shockwave Flash')) {
      var plugin = { name: 'Shockwave Flash', description: 'Shockwave Flash 32.0 r0', filename: 'ruffle.js' };
      var mimes = TYPES.map(function (t) {
        return { type: t, description: 'Shockwave Flash', suffixes: t === TYPES[1] ? 'spl' : 'swf',
                 enabledPlugin: plugin };
      });
      list('Plugin', mimes, 'type', plugin);
      var plugins = list('PluginArray', Array.from(nav.plugins).concat([plugin]), 'name');
      var types = list('MimeTypeArray', Array.from(nav.mimeTypes).concat(mimes), 'type');
      Object.defineProperty(plugins, 'refresh', { value: function () {} });
      Object.defineProperty(nav, 'plugins', { value: plugins, configurable: true });
      Object.defineProperty(nav, 'mimeTypes', { value: types, configurable: true });
    }
  } catch (e) {}

  var FLASH_TYPE = /^\s*application\/(x-shockwave-flash|futuresplash|x-shockwave-flash2-preview|vnd\.adobe\.flash\.movie)\s*(;|$)/i;
  var SWF = /\.swf\s*([?#]|$)/i;
  var CLASS_ID = /^\s*clsid:d27cdb6e-ae6d-11cf-96b8-444553540000\s*$/i;
  var embeds = d.getElementsByTagName('embed'), objects = d.getElementsByTagName('object');
  function attr(el, name) { return el.getAttribute(name) || ''; }
  function isFlash(el, source) {
    if (FLASH_TYPE.test(attr(el, 'type')) || SWF.test(attr(el, source))) return true;
    if (source !== 'data') return false;
    if (CLASS_ID.test(attr(el, 'classid'))) return true;
    var params = el.getElementsByTagName('param');
    for (var i = 0; i < params.length; i++) {
      var name = attr(params[i], 'name').toLowerCase();
      if ((name === 'movie' || name === 'src') && SWF.test(attr(params[i], 'value'))) return true;
    }
    return false;
  }
  function hasFlash() {
    var i;
    for (i = 0; i < embeds.length; i++) if (isFlash(embeds[i], 'src')) return true;
    for (i = 0; i < objects.length; i++) if (isFlash(objects[i], 'data')) return true;
    return false;
  }
  // This engine's fetch() refuses schemes other than http(s); the emulator
  // fetches its WebAssembly with it, so its own files come by request.
  function fetchOurs(input, init) {
    var url = typeof input === 'string' ? input : input && input.url ? input.url : String(input);
    if (url.lastIndexOf(root, 0) !== 0) return fetch.apply(this, arguments);
    return new Prom(function (resolve, reject) {
      var x = new XHR();
      x.open('GET', url);
      x.responseType = 'arraybuffer';
      x.onload = function () {
        var type = /\.wasm$/.test(url) ? 'application/wasm' : x.getResponseHeader('Content-Type') || '';
        resolve(new Resp(x.response, { status: 200, headers: { 'Content-Type': type } }));
      };
      x.onerror = function () { reject(new TypeError('Failed to fetch')); };
      x.send();
    });
  }
  var observer = null, loaded = false;
  function check() {
    if (loaded || (!embeds.length && !objects.length) || !hasFlash()) return;
    loaded = true;
    if (observer) observer.disconnect();
    w.fetch = fetchOurs;
    var script = d.createElement('script');
    script.src = root + 'ruffle.js';
    (d.head || d.documentElement).appendChild(script);
  }
  // Watching the parser insert every node would cost large pages dearly:
  // the parsed document is looked at once, then only what scripts add.
  function watch() {
    check();
    if (loaded) return;
    observer = new MutationObserver(function () { check(); });
    observer.observe(d, { childList: true, subtree: true });
  }
  if (d.readyState === 'loading') d.addEventListener('DOMContentLoaded', watch, { once: true });
  else watch();
})();
)JS";

}  // namespace

QString flashEmulatorScript(const QString& publicPath) {
  // The replacement works on this copy, so kScript keeps its placeholder and a later call may pass
  // another address.
  QString script = QString::fromUtf8(kScript);
  // The placeholder stands in one place, the root variable, from which the script takes
  // publicPath, the address of ruffle.js and the prefix test in fetchOurs. One replacement
  // therefore keeps all three in step. An empty publicPath would make ruffle.js relative to the
  // page, and since every address starts with an empty prefix, fetchOurs would turn all of the
  // page's fetches into plain GET requests, dropping their method, headers and body.
  script.replace(QLatin1String("%PUBLIC_PATH%"), publicPath);
  return script;
}

}  // namespace engine

// The page side of the Flash emulator. It runs at document creation in
// every frame, so it stays small: the emulator itself (a large WebAssembly
// module) is loaded only when Flash content shows up. Its parameters: the
// emulator's settings and the mark of the engine's own messages.
(function (p) {
  'use strict';
  var config = p.config, token = p.token;
  var w = window, d = document;
  var XHR = w.XMLHttpRequest, Resp = w.Response, Prom = w.Promise, fetch = w.fetch;
  var root = config.publicPath;
  var player = w.RufflePlayer = w.RufflePlayer || {};
  player.config = Object.assign({}, config, player.config || {});

  var FLASH_TYPE = /^\s*application\/(x-shockwave-flash|futuresplash|x-shockwave-flash2-preview|vnd\.adobe\.flash\.movie)\s*(;|$)/i;
  var SWF = /\.swf\s*([?#]|$)/i;
  var CLASS_ID = /^\s*clsid:d27cdb6e-ae6d-11cf-96b8-444553540000\s*$/i;
  var embeds = d.getElementsByTagName('embed'), objects = d.getElementsByTagName('object');
  // Addresses whose response the engine found to be Flash, for elements
  // that neither a type nor the address's name gives away.
  var flashByResponse = new Set(), typedByUs = new WeakSet();
  function attr(el, name) { return el.getAttribute(name) || ''; }
  function absolute(address) {
    try { return address ? new URL(address, d.baseURI).href : ''; } catch (e) { return ''; }
  }
  function isFlash(el, source) {
    if (FLASH_TYPE.test(attr(el, 'type')) || SWF.test(attr(el, source))) return true;
    if (!attr(el, 'type') && flashByResponse.has(absolute(attr(el, source)))) return true;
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
  // fetches its WebAssembly with it, so its own files come by request. As an
  // array buffer: as a blob the module now and then never reached the
  // emulator when another client ran on the machine (the movie did not start).
  // Movies the emulator asked for whose download failed, by address.
  var failedMovies = new Set();
  function fetchOurs(input, init) {
    var url = typeof input === 'string' ? input : input && input.url ? input.url : String(input);
    if (url.lastIndexOf(root, 0) !== 0) {
      var asked = absolute(url);
      return fetch.apply(this, arguments).then(function (r) {
        if (!r.ok) failedMovies.add(asked);
        return r;
      }, function (e) {
        failedMovies.add(asked);
        throw e;
      });
    }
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

  // The emulator swaps each Flash element for a player element of its own,
  // yet pages reach the movie through the original too: a reference taken
  // while parsing, by tag, through document.embeds, by name on document or
  // window. The original therefore stays in the document, inside its player
  // where it is never laid out (so it loads nothing) and under a media
  // element (so the emulator does not swap it again), and whatever it lacks
  // itself, the movie's callbacks above all, it takes from its player.
  var playerOf = new WeakMap();
  function isPlayer(node) { return node instanceof HTMLElement && node.localName.lastIndexOf('ruffle-', 0) === 0; }
  function forward(original) {
    if (playerOf.has(original)) return;
    var bound = new WeakMap();
    var proto = Object.getPrototypeOf(original);
    Object.setPrototypeOf(original, new Proxy(proto, {
      get: function (target, key, receiver) {
        var to = playerOf.get(original);
        if (typeof key !== 'string' || key in target || !to || !(key in to)) return Reflect.get(target, key, receiver);
        var value = to[key];
        if (typeof value !== 'function') return value;
        if (!bound.has(value)) bound.set(value, function () { return value.apply(playerOf.get(original), arguments); });
        return bound.get(value);
      },
      has: function (target, key) {
        var to = playerOf.get(original);
        return key in target || (!!to && key in to);
      }
    }));
  }
  // The emulator says 0 until the movie runs, yet starting it takes a
  // while; libraries of the time read 0 as "the movie failed to load" and
  // gave up, where the plug-in said how far the download was. A movie
  // still on its way therefore counts as begun; 0 only once its download
  // failed or the emulator gave up on it (its failure panel shows).
  function reportProgress(player) {
    var proto = Object.getPrototypeOf(player), own = proto && proto.PercentLoaded;
    if (typeof own !== 'function' || own.startsAsBegun) return;
    var percentLoaded = function PercentLoaded() {
      var p = own.apply(this, arguments);
      if (p !== 0) return p;
      var movie = absolute(attr(this, 'src') || attr(this, 'data'));
      var failed = failedMovies.has(movie) || !!(this.shadowRoot && this.shadowRoot.getElementById('panic'));
      return movie && !failed ? 1 : 0;
    };
    percentLoaded.startsAsBegun = true;
    Object.defineProperty(proto, 'PercentLoaded', { value: percentLoaded, configurable: true, writable: true });
  }
  function keep(original, to, windowName) {
    reportProgress(to);
    forward(original);
    playerOf.set(original, to);
    if (typedByUs.has(original)) original.removeAttribute('type');
    // The emulator took the <param> children along, yet page libraries read
    // a movie's flashvars from its element's params (some movies ask the page
    // for them and fail without): the original gets copies back.
    if (!original.getElementsByTagName('param').length)
      Array.prototype.forEach.call(to.children, function (child) {
        if (child.localName === 'param') original.appendChild(child.cloneNode(false));
      });
    var shelf = d.createElement('video');
    shelf.hidden = true;
    shelf.appendChild(original);
    to.appendChild(shelf);
    Object.defineProperty(original, 'parentNode', { configurable: true, get: function () {
      var player = shelved(this);
      return player ? nodeParent.call(player) : nodeParent.call(this);
    } });
    // The page takes the movie away through its original: the player goes.
    new MutationObserver(function (records, observer) {
      if (nodeParent.call(original) === shelf) return;
      observer.disconnect();
      to.remove();
    }).observe(shelf, { childList: true });
    // Two elements now carry the id, and window[id] would give both.
    if (windowName && !Object.prototype.hasOwnProperty.call(w, windowName)) {
      Object.defineProperty(w, windowName, {
        configurable: true,
        get: function () {
          if (to.isConnected) return to;
          delete w[windowName];
          return w[windowName];
        },
        set: function (value) {
          Object.defineProperty(w, windowName, { value: value, writable: true, configurable: true, enumerable: true });
        }
      });
    }
  }
  // Pages reach the movie's container through its element, to place or
  // style the movie or to take it out: the kept original gives its player's
  // parent as its parentNode, and removing, replacing or inserting before it
  // there acts on its player. (parentElement stays the real one: the
  // emulator walks it to skip what sits under a media element.)
  var nodeParent = Object.getOwnPropertyDescriptor(Node.prototype, 'parentNode').get;
  function shelved(node) {
    var player = node && playerOf.get(node), shelf = player && nodeParent.call(node);
    return shelf && nodeParent.call(shelf) === player ? player : null;
  }
  function standIn(name, at) {
    var native = Node.prototype[name];
    Object.defineProperty(Node.prototype, name, { configurable: true, writable: true, value: function () {
      var child = arguments[at], player = shelved(child);
      if (!player || nodeParent.call(player) !== this) return native.apply(this, arguments);
      var args = Array.prototype.slice.call(arguments);
      args[at] = player;
      var result = native.apply(this, args);
      return result === player ? child : result;
    } });
  }
  // The emulator merges its players into document.embeds; with the
  // originals kept, each movie would be counted twice.
  var embedsGetter = Object.getOwnPropertyDescriptor(Document.prototype, 'embeds');
  function nativeEmbeds() {
    var now = Object.getOwnPropertyDescriptor(Document.prototype, 'embeds');
    if (embedsGetter && now && now.get !== embedsGetter.get && now.configurable)
      Object.defineProperty(Document.prototype, 'embeds', embedsGetter);
  }
  function keepOriginals() {
    standIn('removeChild', 0);
    standIn('replaceChild', 1);
    standIn('insertBefore', 1);
    var native = Element.prototype.replaceWith;
    [w.HTMLEmbedElement, w.HTMLObjectElement].forEach(function (Type) {
      Object.defineProperty(Type.prototype, 'replaceWith', {
        configurable: true, writable: true,
        value: function replaceWith(node) {
          var name = this.id, byWindow = !!name && w[name] === this;
          var result = native.apply(this, arguments);
          if (arguments.length === 1 && isPlayer(node) && node.isConnected) {
            nativeEmbeds();
            keep(this, node, byWindow ? name : '');
          }
          return result;
        }
      });
    });
  }

  // The client's other page scripts (the socket bridge) act as the
  // emulator loads, before it starts (flash_socket_proxy.js).
  function hookInstantiation() {
    (player.loadHooks || []).forEach(function (hook) { try { hook(); } catch (e) {} });
  }

  var observer = null, loaded = false;
  function check() {
    if (loaded || (!embeds.length && !objects.length) || !hasFlash()) return;
    loaded = true;
    if (observer) observer.disconnect();
    keepOriginals();
    hookInstantiation();
    w.fetch = fetchOurs;
    // The video decoder and the saves' store first; the store loads the emulator.
    ['karvesta-video.js', 'karvesta-saves.js'].forEach(function (name) {
      var script = d.createElement('script');
      script.src = root + name;
      script.async = false;
      (d.head || d.documentElement).appendChild(script);
    });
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

  // The engine found an element's response to be Flash. The emulator
  // decides by attributes, so the element gets the type for as long as it
  // takes the emulator to swap it, and goes in again for it to notice.
  function flashResponse(url) {
    flashByResponse.add(url);
    var found = [], i;
    for (i = 0; i < embeds.length; i++) found.push([embeds[i], 'src']);
    for (i = 0; i < objects.length; i++) found.push([objects[i], 'data']);
    found.forEach(function (pair) {
      var el = pair[0];
      if (attr(el, 'type') || typedByUs.has(el) || absolute(attr(el, pair[1])) !== url) return;
      typedByUs.add(el);
      el.setAttribute('type', 'application/x-shockwave-flash');
      if (loaded && el.parentNode) el.parentNode.insertBefore(el, el.nextSibling);
    });
    check();
  }
  // The engine tells the top frame, which passes it down to every frame.
  w.addEventListener('message', function (e) {
    var m = e.data;
    if (!m || typeof m !== 'object' || m.karvestaFlash !== token) return;
    e.stopImmediatePropagation();
    if (e.source !== w && e.source !== w.parent) return;
    for (var i = 0; i < w.frames.length; i++) w.frames[i].postMessage(m, '*');
    if (typeof m.url === 'string') flashResponse(m.url);
  }, true);
})

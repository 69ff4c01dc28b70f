// The page side of the script extensions' channel, run at document creation
// in every frame of a page. Evaluates to a function that installs the
// extensions in a window: install(extensions, window, frame).
//
// Every global the channel uses is taken here, before page script runs, so a
// page that replaces them later can neither break nor watch the channel. The
// secret lives only in this closure; functions handed out never show it (a
// function's text is its own source only).
//
// Calls go to the native side as requests (wire format: script_channel_wire.h).
// Each request of this context is numbered and the native side runs them in
// that order. Calls that do not wait are queued and go out in batches, a few
// requests in flight at most; a call that waits first sends everything queued.
(function () {
'use strict';
var K = '%SECRET%', S = '%SCHEME%:';
// Pages of a local scheme and their frames of that origin can reach no
// scheme that is not local: a local one of ours carries their channel, past
// their page's policy as the other does.
var origin = '' + self.origin;
if ([%LOCAL%].indexOf(origin.slice(0, origin.indexOf(':'))) >= 0) S = '%SCHEME%-local:';
var R = Reflect, apply = R.apply, defineProperty = Object.defineProperty, parse = JSON.parse;
var getOwn = Object.getOwnPropertyDescriptor, hasOwn = Object.prototype.hasOwnProperty;
var XHR = XMLHttpRequest, open = XHR.prototype.open, send = XHR.prototype.send;
var responseText = getOwn(XHR.prototype, 'responseText').get;
var status = getOwn(XHR.prototype, 'status').get;
var onloadend = getOwn(XMLHttpRequestEventTarget.prototype, 'onloadend').set;
var charCodeAt = String.prototype.charCodeAt, slice = String.prototype.slice, ErrorType = Error;
var microtask = queueMicrotask, addListener = EventTarget.prototype.addEventListener;
var MO = MutationObserver, observe = MO.prototype.observe;
var tagName = getOwn(Element.prototype, 'tagName').get;
var frameCount = (getOwn(window, 'length') || {__proto__: null}).get || function () { return this.length; };
var nodeType = getOwn(Node.prototype, 'nodeType').get, eventTarget = getOwn(Event.prototype, 'target').get;
var HEX = '0123456789abcdef';
// A request stays well below the engine's longest address; calls that do
// not wait and carry more than SMALL characters are written out piece by
// piece as their requests go, so the caller does not wait for that either.
var LIMIT = 1048576, PIECE = 131072, SMALL = 65536, FLIGHT = 4, QUEUED = 8388608;

function hex(n) {
  var o = '';
  for (var i = 28; i >= 0; i -= 4) o += HEX[(n >>> i) & 15];
  return o;
}
var words = new Uint32Array(2);
apply(crypto.getRandomValues, crypto, [words]);
var contextKey = hex(words[0]) + hex(words[1]), requests = 0, calls = 0;

// A window that script closes goes only once every call has been sent and
// answered: the native side needs the window's browser to run them.
var closeWindow = window.close, closing = false;
defineProperty(window, 'close', {__proto__: null, value: function close() {
  var self = this == null ? window : this;
  if (self !== window || idle()) return apply(closeWindow, self, []);
  closing = true;
}, writable: true, enumerable: true, configurable: true});

function esc(s) {
  var o = '';
  for (var i = 0, n = s.length; i < n; i++) {
    var c = apply(charCodeAt, s, [i]);
    if ((c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95 || c === 45) o += s[i];
    else o += '~' + HEX[c >> 12] + HEX[(c >> 8) & 15] + HEX[(c >> 4) & 15] + HEX[c & 15];
  }
  return o;
}

function arg(v) {
  var t = typeof v;
  if (t === 'string') return 's' + esc(v);
  if (t === 'undefined') return 'u';
  if (v === null) return 'n';
  if (t === 'boolean') return v ? 'T' : 'F';
  if (t === 'number') return ((v | 0) === v && (v !== 0 || 1 / v > 0) ? 'i' : 'd') + esc('' + v);
  if (t === 'function') return 'f';
  return 'o';
}

// ------------------------------------------------------------------ queue
// Entries are ready items (texts) or calls still to be written out in parts.
var queue = {__proto__: null}, first = 0, last = 0, queued = 0, inFlight = 0, scheduled = false, next = null;

function idle() { return first === last && !inFlight; }

function enqueue(entry) {
  queue[last++] = entry;
  queued += typeof entry === 'string' ? entry.length : entry.size;
}

// The next item's text, written out when it is first asked for.
function peek() {
  if (next !== null || first === last) return next;
  var e = queue[first];
  if (typeof e === 'string') return next = e;
  if (e.at === e.args.length) return next = e.head + '+' + e.key + '-' + e.parts;
  var v = e.args[e.at], text;
  if (typeof v === 'string') {
    text = (e.offset ? '' : '.s') + esc(apply(slice, v, [e.offset, e.offset + PIECE]));
    e.offset += PIECE;
    if (e.offset >= v.length) { e.at++; e.offset = 0; }
  } else {
    text = '.' + arg(v);
    e.at++;
  }
  return next = 'p' + e.key + '-' + (e.parts++) + '.' + text;
}

function consume() {
  var e = queue[first];
  if (typeof e === 'string' || (e.at === e.args.length && next[0] === 'c')) {
    queued -= typeof e === 'string' ? e.length : e.size;
    delete queue[first];
    first++;
  }
  next = null;
}

function batch() {
  var body = '', item;
  while ((item = peek()) !== null) {
    if (body && body.length + item.length >= LIMIT) break;
    body += (body ? '/' : '') + item;
    consume();
  }
  return body;
}

function request(body, wait) {
  var x = new XHR();
  apply(open, x, ['GET', S + K + '/' + contextKey + '.' + (++requests) + '/' + body, !wait]);
  if (!wait) {
    inFlight++;
    apply(onloadend, x, [function () {
      inFlight--;
      pump();
    }]);
  }
  apply(send, x, []);
  return wait && apply(status, x, []) === 200 ? parse(apply(responseText, x, [])) : [0];
}

function pump() {
  scheduled = false;
  while (inFlight < FLIGHT && peek() !== null) request(batch(), false);
  if (closing && idle()) apply(closeWindow, window, []);
}

function schedule() {
  if (scheduled) return;
  scheduled = true;
  apply(microtask, window, [pump]);
}

// Sends everything queued and waits for the last answer.
function flush() {
  var r = [3];
  while (peek() !== null) r = request(batch(), true);
  return r;
}

// A document that goes sends what it still has queued.
apply(addListener, window, ['pagehide', function () {
  while (peek() !== null) request(batch(), false);
}]);

// ------------------------------------------------------------------ calls
function value(d, frame) {
  var t = d[0];
  if (t === 's' || t === 'b' || t === 'i') return d[1];
  if (t === 'd') return +d[1];
  if (t === 'n') return null;
  if (t === 'f') return stub(d[1], d[2], d[3], frame);
  if (t === 'o') {
    var o = {}, p = d[1];
    for (var i = 0; i < p.length; i++)
      defineProperty(o, p[i][0], {__proto__: null, value: value(p[i][1], frame), writable: true, enumerable: true, configurable: true});
    return o;
  }
  return undefined;
}

function invoke(id, self, args, oneWay, frame) {
  var r;
  try {
    var head = 'c' + id + '-' + frame + arg(self)[0], size = 0, n = args.length, copy = {__proto__: null, length: n};
    for (var i = 0; i < n; i++) {
      copy[i] = args[i];
      if (typeof copy[i] === 'string') size += copy[i].length;
    }
    if (oneWay && size > SMALL) {
      enqueue({__proto__: null, head: head, args: copy, size: size, key: ++calls, at: 0, offset: 0, parts: 0});
    } else {
      var a = '';
      for (i = 0; i < n; i++) a += '.' + arg(copy[i]);
      if (a.length + head.length < PIECE) {
        enqueue(head + a);
      } else {
        var key = ++calls, parts = 0;
        for (var at = 0; at < a.length; at += PIECE)
          enqueue('p' + key + '-' + (parts++) + '.' + apply(slice, a, [at, at + PIECE]));
        enqueue(head + '+' + key + '-' + parts);
      }
    }
    if (!oneWay) {
      r = flush();
    } else {
      // Too much queued: the caller waits until it has gone.
      if (queued > QUEUED) flush();
      else schedule();
      return undefined;
    }
  } catch (e) {
    // What a failed request left queued still goes.
    if (first !== last) schedule();
    return undefined;
  }
  if (r[0] === 2) throw new ErrorType(r[1]);
  return r[0] === 1 ? value(r[1], frame) : undefined;
}

function stub(id, name, oneWay, frame) {
  var f = function () { return invoke(id, this, arguments, oneWay, frame); };
  try { defineProperty(f, 'name', {__proto__: null, value: name}); } catch (e) {}
  return f;
}

// ------------------------------------------------------------------ windows
// Windows that script makes here and that the engine gives no script of
// their own (an about:blank or javascript: frame, a window opened empty) get
// the extensions from this one, as long as they are of this origin.
function reach(w, extensions) {
  try {
    if (!w || apply(hasOwn, w, ['app']) || w.origin !== origin) return;
  } catch (e) {
    return;
  }
  install(extensions, w, 's');
}

function watch(w, extensions) {
  var frames = ['IFRAME', 'FRAME'];
  function getters(type) {
    var proto = w[type] && w[type].prototype;
    if (!proto) return;
    var win = getOwn(proto, 'contentWindow'), doc = getOwn(proto, 'contentDocument');
    defineProperty(proto, 'contentWindow', {__proto__: null, get: function () {
      var x = apply(win.get, this, []);
      reach(x, extensions);
      return x;
    }, enumerable: win.enumerable, configurable: true});
    defineProperty(proto, 'contentDocument', {__proto__: null, get: function () {
      reach(apply(win.get, this, []), extensions);
      return apply(doc.get, this, []);
    }, enumerable: doc.enumerable, configurable: true});
    return win.get;
  }
  var frameWindow = getters('HTMLIFrameElement'), oldFrameWindow = getters('HTMLFrameElement');
  function frame(node) {
    var t = apply(tagName, node, []);
    if (t === frames[0] && frameWindow) reach(apply(frameWindow, node, []), extensions);
    else if (t === frames[1] && oldFrameWindow) reach(apply(oldFrameWindow, node, []), extensions);
  }
  // A frame's window is made as the frame joins the document, and an empty
  // one loads there and then: its load event, seen on its way down, reaches
  // it before the script that added the frame goes on.
  var doc = w.document;
  function loaded(e) {
    try {
      var t = apply(eventTarget, e, []);
      if (apply(nodeType, t, []) === 1) frame(t);
    } catch (x) {}
  }
  // Other windows of frames (a javascript: frame, one whose empty load came
  // unseen) are reached once the change that made them is reported: by the
  // window's own list of frames, so that a report costs the same whatever
  // the document holds, however many nodes the parser added. Opening the
  // document again (document.open) drops the listener, which comes back here.
  function changed() {
    apply(addListener, doc, ['load', loaded, true]);
    try {
      for (var i = 0, n = apply(frameCount, w, []); i < n; i++) reach(w[i], extensions);
    } catch (x) {}
  }
  changed();
  // Only markup holds frames of its own; a long text or image document is
  // not watched.
  var type = doc.contentType;
  if (type === 'text/html' || type === 'application/xhtml+xml')
    apply(observe, new MO(changed), [doc, {__proto__: null, childList: true, subtree: true}]);
  var openWindow = w.open;
  defineProperty(w, 'open', {__proto__: null, value: function open() {
    var x = apply(openWindow, this, arguments);
    reach(x, extensions);
    return x;
  }, writable: true, enumerable: true, configurable: true});
}

// The extensions run with this the window and $kvNative(id, name, oneWay).
function install(extensions, w, frame) {
  apply(extensions, w, [function (id, name, oneWay) { return stub(id, name, oneWay, frame); }]);
  try { watch(w, extensions); } catch (e) {}
}

return install;
})()

// The page side of the script extensions' channel, run at document creation
// in every frame of a page: installs the extensions in its window.
// Called with its parameters, the extensions and which frame this is ('t'
// the top one, 's' another).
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
// What one context may cost is bounded: calls that do not wait beyond a
// rate, or beyond what may be queued, are merged into the latest of their
// function, which goes once there is room; requests go at a paced rate.
// While the document goes, the engine forbids requests that wait: calls
// that do not wait then go as console messages, and functions whose answer
// is known ahead answer here.
(function (p, extensions, frame) {
'use strict';
var K = p.secret, S = p.scheme + ':', W = p.watch;
// Pages of a local scheme and their frames of that origin can reach no
// scheme that is not local: a local one of ours carries their channel, past
// their page's policy as the other does.
var origin = '' + self.origin;
if (p.local.indexOf(origin.slice(0, origin.indexOf(':'))) >= 0) S = p.localScheme + ':';
var R = Reflect, apply = R.apply, defineProperty = Object.defineProperty, parse = JSON.parse;
var getOwn = Object.getOwnPropertyDescriptor, hasOwn = Object.prototype.hasOwnProperty;
var XHR = XMLHttpRequest, open = XHR.prototype.open, send = XHR.prototype.send;
var responseText = getOwn(XHR.prototype, 'responseText').get;
var status = getOwn(XHR.prototype, 'status').get;
var onloadend = getOwn(XMLHttpRequestEventTarget.prototype, 'onloadend').set;
var charCodeAt = String.prototype.charCodeAt, slice = String.prototype.slice, ErrorType = Error;
var microtask = queueMicrotask, addListener = EventTarget.prototype.addEventListener;
var con = console, debug = con.debug, later = setTimeout, perf = performance, perfNow = perf.now;
var HEX = '0123456789abcdef';
// A request stays well below the engine's longest address; calls that do
// not wait and carry more than SMALL characters are written out piece by
// piece as their requests go, so the caller does not wait for that either.
// Per context: RATE calls a second (BURST at once), QUEUED characters
// queued escaped and HELD in long calls, CHARS characters sent a second.
var LIMIT = 1048576, PIECE = 131072, SMALL = 65536, FLIGHT = 4, QUEUED = 8388608, HELD = 67108864;
var RATE = 2000, BURST = 4000, CHARS = 8388608;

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

// Runs of plain characters are copied whole: most texts are mostly plain.
function esc(s) {
  var o = '', from = 0;
  for (var i = 0, n = s.length; i < n; i++) {
    var c = apply(charCodeAt, s, [i]);
    if ((c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95 || c === 45) continue;
    o += apply(slice, s, [from, i]) + '~' + HEX[c >> 12] + HEX[(c >> 8) & 15] + HEX[(c >> 4) & 15] + HEX[c & 15];
    from = i + 1;
  }
  return from ? o + apply(slice, s, [from]) : s;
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
var queue = {__proto__: null}, first = 0, last = 0, queued = 0, held = 0, inFlight = 0, scheduled = false, next = null;
// Calls merged while over a bound, oldest first, at most one a function.
var merged = {__proto__: null}, count = 0, timer = false, leaving = false, min = Math.min;

function now() { return apply(perfNow, perf, []); }
// A budget that refills at its rate a second up to its most.
function bucket(rate, most) { return {__proto__: null, rate: rate, most: most, left: most, at: now()}; }
function refill(b) {
  var t = now();
  b.left = min(b.most, b.left + (t - b.at) * b.rate / 1000);
  b.at = t;
  return b.left;
}
var callBudget = bucket(RATE, BURST), charBudget = bucket(CHARS, CHARS);

function idle() { return first === last && !inFlight && !count; }

function enqueue(entry) {
  queue[last++] = entry;
  if (typeof entry === 'string') queued += entry.length;
  else held += entry.size;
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
    if (typeof e === 'string') queued -= e.length;
    else held -= e.size;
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
  var url = S + K + '/' + contextKey + '.' + (++requests) + '/' + body;
  // The engine keeps no request of a document that goes; its console
  // messages arrive.
  if (leaving && !wait) return apply(debug, con, [url]);
  var x = new XHR();
  apply(open, x, ['GET', url, !wait]);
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

function unmerge(i) {
  var m = merged[i];
  for (count--; i < count; i++) merged[i] = merged[i + 1];
  delete merged[count];
  return m;
}

// Merged calls join the queue in their order while there is room.
function release(all) {
  while (count && (all || admit(merged[0].size))) {
    var m = unmerge(0);
    put(m.head, m.args, m.size, true);
  }
}

function wake(ms) {
  if (timer) return;
  timer = true;
  apply(later, window, [function () { timer = false; pump(); }, ms + 1]);
}

function pump() {
  scheduled = false;
  release();
  while ((leaving || inFlight < FLIGHT) && peek() !== null) {
    if (!leaving && refill(charBudget) <= 0) break;
    var body = batch();
    charBudget.left -= body.length;
    request(body, false);
  }
  if (peek() !== null && !inFlight) wake(-charBudget.left * 1000 / CHARS);
  if (count) wake(1000 / RATE);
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

// A document that goes sends what it has queued or merged, bounds aside.
function leave(e) {
  if (!e.isTrusted) return;
  leaving = true;
  release(true);
  pump();
}
// One that stays after all comes back to the bounds.
function stay(e) {
  leave(e);
  apply(later, window, [function () { leaving = false; }, 0]);
}
function listen(w) {
  apply(addListener, w, ['beforeunload', stay, true]);
  apply(addListener, w, ['pagehide', leave, true]);
  apply(addListener, w, ['unload', leave, true]);
}
listen(window);

// ------------------------------------------------------------------ calls
function value(d, frame) {
  var t = d[0];
  if (t === 's' || t === 'b' || t === 'i') return d[1];
  if (t === 'd') return +d[1];
  if (t === 'n') return null;
  if (t === 'f') return stub(d[1], d[2], d[3], frame, d[4]);
  if (t === 'o') {
    var o = {}, p = d[1];
    for (var i = 0; i < p.length; i++)
      defineProperty(o, p[i][0], {__proto__: null, value: value(p[i][1], frame), writable: true, enumerable: true, configurable: true});
    return o;
  }
  return undefined;
}

// Room for a call that does not wait: within the rate, and within what may
// be queued unless nothing is.
function admit(n) {
  if (leaving) return true;
  if (refill(callBudget) < 1) return false;
  if (n > SMALL ? held && held + n > HELD : queued && queued + n > QUEUED) return false;
  callBudget.left--;
  return true;
}

function put(head, copy, n, oneWay) {
  if (oneWay && n > SMALL) {
    enqueue({__proto__: null, head: head, args: copy, size: n, key: ++calls, at: 0, offset: 0, parts: 0});
    return;
  }
  var a = '';
  for (var i = 0; i < copy.length; i++) a += '.' + arg(copy[i]);
  if (a.length + head.length < PIECE) return enqueue(head + a);
  var key = ++calls, parts = 0;
  for (var at = 0; at < a.length; at += PIECE) enqueue('p' + key + '-' + (parts++) + '.' + apply(slice, a, [at, at + PIECE]));
  enqueue(head + '+' + key + '-' + parts);
}

function invoke(id, self, args, oneWay, frame) {
  var r;
  try {
    var head = 'c' + id + '-' + frame + arg(self)[0], n = 0, argc = args.length, copy = {__proto__: null, length: argc};
    for (var i = 0; i < argc; i++) {
      copy[i] = args[i];
      if (typeof copy[i] === 'string') n += copy[i].length;
    }
    if (!oneWay) {
      // It waits anyway: what was merged goes first.
      release(true);
      put(head, copy, n, false);
      r = flush();
    } else {
      // More than a page may hold never arrives: it is not sent.
      if (n > HELD) return undefined;
      if (!count && admit(n)) {
        put(head, copy, n, true);
      } else {
        for (i = 0; i < count; i++) if (merged[i].id === id) unmerge(i);
        merged[count++] = {__proto__: null, id: id, head: head, args: copy, size: n};
      }
      if (leaving) pump();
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

// A function whose answer is known ahead gives it here when called with no
// arguments.
function stub(id, name, oneWay, frame, constant) {
  var f = function () {
    return constant && !arguments.length ? value(constant, frame) : invoke(id, this, arguments, oneWay, frame);
  };
  try { defineProperty(f, 'name', {__proto__: null, value: name}); } catch (e) {}
  return f;
}

// ------------------------------------------------------------------ windows
// Windows that script makes here and that the engine gives no script of
// their own get the extensions from this one, as long as they are of this
// origin (found by the frames script, handed over as window[W]: the engine
// runs the two in either order).
var watch = window[W], unwatched = null;
if (watch) delete window[W];
else defineProperty(window, W, {__proto__: null, set: function (f) {
  delete window[W];
  watch = f;
  if (unwatched) unwatched();
}, configurable: true});

function reach(w, extensions) {
  try {
    if (!w || apply(hasOwn, w, ['app']) || w.origin !== origin) return;
  } catch (e) {
    return;
  }
  install(extensions, w, 's');
}

// The extensions run with this the window and $kvNative(id, name, oneWay,
// constant).
function install(extensions, w, frame) {
  apply(extensions, w, [function (id, name, oneWay, constant) { return stub(id, name, oneWay, frame, constant); }]);
  function start() {
    try {
      watch(w, function (x) { reach(x, extensions); }, w === window ? listen : function () {});
    } catch (e) {}
  }
  if (watch) start();
  else unwatched = start;
}

install(extensions, window, frame);
})

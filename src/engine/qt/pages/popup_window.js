// A popup's moveTo, moveBy, resizeTo and resizeBy, carried to the client: the
// engine drops them once the popup's opener has gone.
(function (p) {
  'use strict';
  var say = console.info.bind(console);
  var key = p.marker + p.secret + ':';
  function whole(v) {
    v = Number(v);
    return isFinite(v) ? Math.trunc(v) : 0;
  }
  ['moveTo', 'moveBy', 'resizeTo', 'resizeBy'].forEach(function (name) {
    var f = {[name]: function (a, b) { say(key + name + ':' + whole(a) + ':' + whole(b)); }}[name];
    Object.defineProperty(window, name, {value: f, writable: true, configurable: true, enumerable: true});
  });
})

// Tells the client when window.open gives this frame nothing, so that the
// player learns of a window the page was refused.
(function (p) {
  'use strict';
  var say = console.info.bind(console);
  var key = p.marker + p.secret + ':held:0:0';
  var open = window.open;
  var wrapped = {open: function () {
    var w = open.apply(this === undefined || this === null ? window : this, arguments);
    if (w === null) say(key);
    return w;
  }}.open;
  Object.defineProperty(window, 'open', {value: wrapped, writable: true, configurable: true, enumerable: true});
})

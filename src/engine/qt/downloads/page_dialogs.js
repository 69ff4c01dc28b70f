// alert, confirm and prompt for every frame of a page, run at document
// creation: each first makes the engine's own call with a marker, then waits
// for our dialog's answer in a synchronous request (script_dialogs.cpp says
// why).
(function (p) {
'use strict';
var S = p.scheme + ':' + p.secret + '/', M = p.marker, MAX = p.maxText;
var origin = '' + self.origin, own = origin.slice(0, origin.indexOf(':'));
// Pages of a local scheme cannot reach ours: they keep the engine's dialogs.
if (p.local.indexOf(own) >= 0) return;
var apply = Reflect.apply, defineProperty = Object.defineProperty, random = Math.random;
var XHR = XMLHttpRequest, open = XHR.prototype.open, send = XHR.prototype.send;
var status = Object.getOwnPropertyDescriptor(XHR.prototype, 'status').get;
var responseText = Object.getOwnPropertyDescriptor(XHR.prototype, 'responseText').get;
var enc = encodeURIComponent, Str = String, slice = String.prototype.slice;
var nativeAlert = window.alert, nativeConfirm = window.confirm, nativePrompt = window.prompt;
var marks = 0;
function text(v) { return apply(slice, Str(v), [0, MAX]); }
// The answer: '1' and the text, '0' for no, null when our road failed.
function ask(kind, message, value) {
  var mark = (++marks) + '-' + apply(slice, Str(random()), [2]);
  // The engine decides, as for its own dialogs, whether this frame may show one.
  apply(nativeAlert, window, [M + mark]);
  var x = new XHR();
  try {
    apply(open, x, ['GET', S + kind + '/' + mark + '?m=' + enc(message) + '&v=' + enc(value), false]);
    apply(send, x, []);
  } catch (e) {
    return null;
  }
  return apply(status, x, []) === 200 ? apply(responseText, x, []) : null;
}
function define(name, f) {
  defineProperty(window, name, {__proto__: null, value: f, writable: true, enumerable: true, configurable: true});
}
define('alert', {alert: function (message) {
  var m = arguments.length ? text(message) : '';
  if (ask('alert', m, '') === null) apply(nativeAlert, window, [m]);
}}.alert);
define('confirm', {confirm: function (message) {
  var m = arguments.length ? text(message) : '';
  var r = ask('confirm', m, '');
  return r === null ? apply(nativeConfirm, window, [m]) : r === '1';
}}.confirm);
define('prompt', {prompt: function (message, value) {
  var m = arguments.length ? text(message) : '', v = arguments.length > 1 && value !== undefined ? text(value) : '';
  var r = ask('prompt', m, v);
  if (r === null) return apply(nativePrompt, window, [m, v]);
  return r[0] === '1' ? apply(slice, r, [1]) : null;
}}.prompt);
})

// Run at document creation in every frame, beside the channel: finds
// the windows that script makes in a window and that the engine gives no
// script of their own (an about:blank or javascript: frame, a document
// written anew, a window opened empty). Hands the channel a function
// watch(window, reach, reopened) as window[p.watch]: reach(x) for each such window x, at once
// where the engine allows; reopened(x) after the window's document is opened
// again, which drops every listener of the document and of its window, and
// what was defined on the window (x: the document's window now).
//
// Every global used is taken here, before page script runs.
(function (p) {
'use strict';
var apply = Reflect.apply, defineProperty = Object.defineProperty, getOwn = Object.getOwnPropertyDescriptor;
var addListener = EventTarget.prototype.addEventListener;
var MO = MutationObserver, observe = MO.prototype.observe;
var tagName = getOwn(Element.prototype, 'tagName').get;
var frameCount = (getOwn(window, 'length') || {__proto__: null}).get || function () { return this.length; };
var nodeType = getOwn(Node.prototype, 'nodeType').get, eventTarget = getOwn(Event.prototype, 'target').get;
var readyState = getOwn(Document.prototype, 'readyState').get, view = getOwn(Document.prototype, 'defaultView').get;

window[p.watch] = function watch(w, reach, reopened) {
  var frames = ['IFRAME', 'FRAME'];
  function getters(type) {
    var proto = w[type] && w[type].prototype;
    if (!proto) return;
    var win = getOwn(proto, 'contentWindow'), doc = getOwn(proto, 'contentDocument');
    defineProperty(proto, 'contentWindow', {__proto__: null, get: function () {
      var x = apply(win.get, this, []);
      reach(x);
      return x;
    }, enumerable: win.enumerable, configurable: true});
    defineProperty(proto, 'contentDocument', {__proto__: null, get: function () {
      reach(apply(win.get, this, []));
      return apply(doc.get, this, []);
    }, enumerable: doc.enumerable, configurable: true});
    return win.get;
  }
  var frameWindow = getters('HTMLIFrameElement'), oldFrameWindow = getters('HTMLFrameElement');
  function frame(node) {
    var t = apply(tagName, node, []);
    if (t === frames[0] && frameWindow) reach(apply(frameWindow, node, []));
    else if (t === frames[1] && oldFrameWindow) reach(apply(oldFrameWindow, node, []));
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
  // the document holds, however many nodes the parser added.
  function changed() {
    apply(addListener, doc, ['load', loaded, true]);
    try {
      for (var i = 0, n = apply(frameCount, w, []); i < n; i++) reach(w[i]);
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
    reach(x);
    return x;
  }, writable: true, enumerable: true, configurable: true});
  // Opening the document again drops our listeners: they come back before
  // the new markup is parsed, so frames written into it, and the scripts
  // written there that use them, find the extensions at once. A write to a
  // closed document opens it: it is opened here first, as it would be.
  var proto = w.Document && w.Document.prototype;
  if (!proto) return;
  var openDocument = proto.open;
  function open() {
    var r = apply(openDocument, this, arguments);
    if (this === doc && arguments.length < 3) {
      var x = apply(view, this, []);
      reach(x);
      changed();
      reopened(x);
    }
    return r;
  }
  defineProperty(proto, 'open', {__proto__: null, value: open, writable: true, enumerable: true, configurable: true});
  function writer(write) {
    return function () {
      if (this === doc && apply(readyState, this, []) !== 'loading') apply(open, this, []);
      return apply(write, this, arguments);
    };
  }
  defineProperty(proto, 'write', {__proto__: null, value: writer(proto.write), writable: true, enumerable: true, configurable: true});
  defineProperty(proto, 'writeln', {__proto__: null, value: writer(proto.writeln), writable: true, enumerable: true, configurable: true});
};
})

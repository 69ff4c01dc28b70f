// The script that every frame of a page runs at document creation: the
// channel to the native side and the extension code bound to it.
#include "engine/qt/script_extension.h"

#include "engine/qt/browser.h"

#include <QRegularExpression>

namespace engine {

// Turns an extension's source into page script and joins it to the channel that its native calls
// use. rewriteExtensionCode runs at registration and replaces native declarations with bindings to
// registered ids; bridgeScript later puts those bodies together with a page's secret. In the page,
// the bridge returns its stub function, which the bodies receive as $kvNative. A stub encodes its
// arguments, sends them in a numbered request and decodes the reply, unless the native is one-way:
// then it returns undefined without waiting.
const char kChannelScheme[] = "karvesta-app";

// Copies the text between declarations and gathers the bindings ahead of it. If the id comes back
// as 7, "native function Add(a, b);" leaves the body and "var Add = $kvNative(7, "Add", 0);" goes
// to the top. Each extension gets a function scope of its own, so its variables do not become page
// globals.
QString rewriteExtensionCode(const QString& code, const CefRefPtr<CefV8Handler>& handler) {
  // Group 1 is there only for one-way natives, group 2 is the name. The parameter list is matched
  // but dropped, since a stub passes on whatever arguments it is called with.
  static const QRegularExpression declaration(
      QStringLiteral("\\bnative\\s+(oneway\\s+)?function\\s+([A-Za-z_$][A-Za-z0-9_$]*)\\s*\\([^)]*\\)\\s*;?"));
  QString bindings;
  QString body;
  // End of the previous declaration within code: the text from here to the next match has still to
  // be copied.
  int last = 0;
  auto it = declaration.globalMatch(code);
  while (it.hasNext()) {
    const auto m = it.next();
    const QString name = m.captured(2);
    // A group that took no part in the match has length 0, so a plain declaration gives false.
    const bool oneWay = m.capturedLength(1) > 0;
    // The id is written into the script and comes back at the head of each call, where the native
    // side finds the handler by it.
    const int id = registerNativeFunction(name, handler, oneWay);
    // Declared natives are visible to the whole extension, as declarations are.
    bindings += QStringLiteral("var %1 = $kvNative(%2, \"%1\", %3);\n").arg(name).arg(id).arg(int(oneWay));
    body += code.midRef(last, m.capturedStart() - last);
    last = m.capturedEnd();
  }
  // Without a declaration last is still 0, and the whole source is copied unchanged.
  body += code.midRef(last);
  // One failing extension leaves the others working.
  return QStringLiteral("try { (function () {\n") + bindings + body + QStringLiteral("\n})(); } catch (e) {}\n");
}

namespace {

// Every global the channel uses is taken here, before page script runs, so a
// page that replaces them later can neither break nor watch the channel. The
// secret lives only in this closure; functions handed out never show it (a
// function's text is its own source only).
const char kBridge[] = R"JS(
(function () {
'use strict';
var K = '%SECRET%', S = '%SCHEME%:';
// Pages of a local scheme, and their frames of that origin, can reach no other
// scheme: their own carries the channel, under a host named like our scheme.
var origin = '' + self.origin, own = origin.slice(0, origin.indexOf(':'));
if ([%LOCAL%].indexOf(own) >= 0) S = own + '://%SCHEME%/';
var R = Reflect, apply = R.apply, defineProperty = Object.defineProperty, parse = JSON.parse;
var XHR = XMLHttpRequest, open = XHR.prototype.open, send = XHR.prototype.send;
var responseText = Object.getOwnPropertyDescriptor(XHR.prototype, 'responseText').get;
var onloadend = Object.getOwnPropertyDescriptor(XMLHttpRequestEventTarget.prototype, 'onloadend').set;
var charCodeAt = String.prototype.charCodeAt, slice = String.prototype.slice, ErrorType = Error, random = Math.random;
var HEX = '0123456789abcdef', LIMIT = 1048576;
var top = window.top === window ? 't' : 's';
// Every request of this context is numbered; the native side runs them in
// that order, so calls that do not wait still arrive in call order.
var frameKey = esc('' + random()), calls = 0;
// A window that script closes goes only once the calls that did not wait
// have run: the native side needs the window's browser to answer them.
var closeWindow = window.close, unanswered = 0, closing = false;
defineProperty(window, 'close', {__proto__: null, value: function close() {
  var self = this == null ? window : this;
  if (self !== window || !unanswered) return apply(closeWindow, self, []);
  closing = true;
}, writable: true, enumerable: true, configurable: true});

function answered() {
  if (!--unanswered && closing) apply(closeWindow, window, []);
}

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

function request(path, wait) {
  var x = new XHR();
  apply(open, x, ['GET', S + K + '/' + frameKey + '.' + (++calls) + '/' + path, !wait]);
  if (!wait) {
    apply(onloadend, x, [answered]);
    unanswered++;
  }
  apply(send, x, []);
  return wait ? parse(apply(responseText, x, [])) : [3];
}

function value(d) {
  var t = d[0];
  if (t === 's' || t === 'b' || t === 'i') return d[1];
  if (t === 'd') return +d[1];
  if (t === 'n') return null;
  if (t === 'f') return stub(d[1], d[2], d[3]);
  if (t === 'o') {
    var o = {}, p = d[1];
    for (var i = 0; i < p.length; i++)
      defineProperty(o, p[i][0], {__proto__: null, value: value(p[i][1]), writable: true, enumerable: true, configurable: true});
    return o;
  }
  return undefined;
}

function invoke(id, self, args, oneWay) {
  var r;
  try {
    var a = '';
    for (var i = 0; i < args.length; i++) a += (i ? '.' : '') + arg(args[i]);
    var head = id + '/' + top + arg(self)[0];
    if (a.length > LIMIT) {
      var key = frameKey + '-' + calls;
      while (a.length > LIMIT) {
        var part = apply(slice, a, [0, LIMIT]);
        a = apply(slice, a, [LIMIT]);
        if (request('+' + key + '/' + part, !oneWay)[0] !== 3) return undefined;
      }
      head += '+' + key;
    }
    r = request(head + '/' + a, !oneWay);
  } catch (e) {
    return undefined;
  }
  if (r[0] === 2) throw new ErrorType(r[1]);
  return r[0] === 1 ? value(r[1]) : undefined;
}

function stub(id, name, oneWay) {
  var f = function () { return invoke(id, this, arguments, oneWay); };
  try { defineProperty(f, 'name', {__proto__: null, value: name}); } catch (e) {}
  return f;
}

return stub;
})()
)JS";

}  // namespace

QString bridgeScript(const QString& secret, const QStringList& extensionBodies) {
  // A fresh copy for each call, so the template keeps its placeholders for the next page.
  QString bridge = QString::fromUtf8(kBridge);
  // Registered local schemes are plain names ([a-z][a-z0-9+.-]*).
  const QString local = localSchemeNames().isEmpty()
                            ? QString()
                            : QLatin1Char('\'') + localSchemeNames().join(QStringLiteral("','")) + QLatin1Char('\'');
  // Filled in before the extension bodies are added, so a placeholder text inside an extension is
  // never replaced by the secret. Two local schemes a and b give ['a','b']; none gives an empty
  // array, and the channel keeps its own scheme.
  bridge.replace(QLatin1String("%SECRET%"), secret)
      .replace(QLatin1String("%SCHEME%"), QLatin1String(kChannelScheme))
      .replace(QLatin1String("%LOCAL%"), local);
  // The bridge is the argument of the outer call, so it is evaluated, and takes its globals,
  // before the first body runs. It must therefore stay a single expression without a closing
  // semicolon. Its strict mode ends with its own function and does not reach the extensions. The
  // bodies need no separator, as each ends in a complete try statement and a newline.
  return QStringLiteral("(function ($kvNative) {\n") + extensionBodies.join(QString()) + QStringLiteral("})(") +
         bridge + QStringLiteral(");\n");
}

}  // namespace engine

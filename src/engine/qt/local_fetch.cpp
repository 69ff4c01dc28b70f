// fetch() for pages of our local schemes. Chromium 87 in Qt 5.15 refuses
// fetch() on any scheme but http(s), though XMLHttpRequest works; pages of a
// local scheme get a fetch that takes their own scheme's addresses over
// XMLHttpRequest. Pages of other schemes are left alone (and still cannot
// reach a local scheme at all).
#include "engine/qt/browser.h"

#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace engine {
namespace {

const char kScript[] = R"JS((function () {
  var schemes = %1;
  var own = location.protocol.slice(0, -1);
  if (schemes.indexOf(own) < 0 || typeof window.fetch !== 'function') return;
  var nativeFetch = window.fetch;
  var XHR = XMLHttpRequest;
  window.fetch = function (input, init) {
    var address = (typeof input === 'string' || input instanceof URL) ? String(input) : (input && input.url);
    var url;
    try { url = new URL(address, location.href); } catch (e) { return nativeFetch.apply(this, arguments); }
    if (url.protocol !== location.protocol) return nativeFetch.apply(this, arguments);
    var method = (init && init.method) || (input && input.method) || 'GET';
    return new Promise(function (resolve, reject) {
      var xhr = new XHR();
      xhr.open(method, url.href);
      xhr.responseType = 'arraybuffer';
      xhr.onload = function () {
        var type = xhr.getResponseHeader('Content-Type');
        resolve(new Response(xhr.response, {status: xhr.status || 200,
                                            headers: type ? {'Content-Type': type} : {}}));
      };
      xhr.onerror = function () { reject(new TypeError('Failed to fetch')); };
      xhr.send(init && init.body !== undefined ? init.body : null);
    });
  };
})();)JS";

}  // namespace

void installLocalFetch(QWebEngineProfile* profile, const QStringList& localSchemes) {
  if (localSchemes.isEmpty()) return;
  QWebEngineScript script;
  script.setName(QStringLiteral("engine-local-fetch"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  script.setSourceCode(QString::fromLatin1(kScript).arg(
      QStringLiteral("['") + localSchemes.join(QStringLiteral("','")) + QStringLiteral("']")));
  profile->scripts()->insert(script);
}

}  // namespace engine

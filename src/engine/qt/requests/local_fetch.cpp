// fetch() for pages of our local schemes. Chromium 87 in Qt 5.15 refuses
// fetch() on any scheme but http(s), though XMLHttpRequest works; pages of a
// local scheme get a fetch that takes their own scheme's addresses over
// XMLHttpRequest, streamed in ranged pieces so that a big body never sits
// whole in the page. Pages of other schemes are left alone (and still cannot
// reach a local scheme at all).
#include "engine/qt/pages/browser.h"

#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace engine {
namespace {

void installLocalFetch(QWebEngineProfile* profile, const QStringList& localSchemes) {
  if (localSchemes.isEmpty()) return;
  QWebEngineScript script;
  script.setName(QStringLiteral("engine-local-fetch"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  script.setSourceCode(moduleScript("local_fetch").replace(
      QLatin1String("%SCHEMES%"), QStringLiteral("['") + localSchemes.join(QStringLiteral("','")) + QStringLiteral("']")));
  profile->scripts()->insert(script);
}

}  // namespace

void wireLocalFetch() {
  onProfileCreated([](QWebEngineProfile* profile) { installLocalFetch(profile, localSchemeNames()); });
}

}  // namespace engine

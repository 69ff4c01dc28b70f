// fetch() for pages of our local schemes. Chromium 87 in Qt 5.15 refuses
// fetch() on any scheme but http(s), though XMLHttpRequest works; pages of a
// local scheme get a fetch that takes their own scheme's addresses over
// XMLHttpRequest, streamed in ranged pieces so that a big body never sits
// whole in the page. Pages of other schemes are left alone (and still cannot
// reach a local scheme at all).
#include "engine/qt/pages/browser.h"

#include <QJsonArray>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>

namespace engine {
namespace {

void installLocalFetch(QWebEngineProfile* profile, const QStringList& localSchemes) {
  if (localSchemes.isEmpty()) return;
  profile->scripts()->insert(
      pageScript("local_fetch", {{QStringLiteral("schemes"), QJsonArray::fromStringList(localSchemes)}}));
}

}  // namespace

void wireLocalFetch() {
  onProfileCreated([](QWebEngineProfile* profile) { installLocalFetch(profile, localSchemeNames()); });
}

}  // namespace engine

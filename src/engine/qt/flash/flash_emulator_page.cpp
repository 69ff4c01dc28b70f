// The emulator's page side: the scripts every frame gets, made once per run
// with the emulator's settings and the token of the engine's messages.
#include "engine/qt/flash/flash_emulator.h"

#include "engine/qt/engine_internal.h"
#include "engine/qt/flash/flash_socket_bridge.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <algorithm>

namespace engine {

namespace {

struct State {
  // The page scripts every frame gets, each kept below Blink's size for
  // parkable sources: the plug-in entry, movies in inner frames, the
  // emulator's, its socket setting.
  QList<QWebEngineScript> scripts;
  QString token;  // marks the engine's own messages to the page script
};

State& state() {
  static State s;
  return s;
}

// The emulator's settings, all but its socketProxy. The page may set its
// own before the emulator loads; they win.
QJsonObject emulatorConfig(const QString& publicPath) {
  QJsonObject plain;
  plain.insert(QStringLiteral("publicPath"), publicPath);
  // The plug-in started the game at once, without a click, and with sound.
  plain.insert(QStringLiteral("autoplay"), QStringLiteral("on"));
  plain.insert(QStringLiteral("unmuteOverlay"), QStringLiteral("hidden"));
  plain.insert(QStringLiteral("splashScreen"), false);
  plain.insert(QStringLiteral("warnOnUnsupportedContent"), false);
  // socketProxy comes from a script of its own (flash_socket_proxy.js).
  return plain;
}

// The emulator's modules whose socket connect the build taught to ask the
// page (cmake/ruffle_patch.js), by their glue's name.
QStringList askingGlues(const QString& folder) {
  QFile file(folder + QStringLiteral("/karvesta-sockets.json"));
  QStringList glues;
  if (!file.open(QIODevice::ReadOnly) || file.size() > 4096) return glues;
  for (const QJsonValue& glue : QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("patched")).toArray())
    if (glue.isString()) glues << glue.toString();
  return glues;
}

}  // namespace

void prepareEmulatorScripts(const QStringList& switches, const QString& folder) {
  State& st = state();
  st.token = newSecret();
  const QJsonObject token{{QStringLiteral("token"), st.token}};
  st.scripts = QList<QWebEngineScript>{
      pageScript("flash_plugin"), pageScript("flash_frames", token),
      pageScript("flash_emulator",
                 {{QStringLiteral("config"), emulatorConfig(QStringLiteral("%1://%2/").arg(
                                                  QLatin1String(kFlashScheme), QLatin1String(kFlashHost)))},
                  {QStringLiteral("token"), st.token}}),
      flashSocketProxyScript(switches, askingGlues(folder))};
  // No socket to be had: the emulator opens none.
  st.scripts.erase(std::remove_if(st.scripts.begin(), st.scripts.end(),
                                  [](const QWebEngineScript& s) { return s.sourceCode().isEmpty(); }),
                   st.scripts.end());
}

const QString& flashToken() { return state().token; }

void addEmulatorScripts(QWebEnginePage* page) { page->scripts().insert(state().scripts); }

}  // namespace engine

// The emulator's page side: the scripts every frame gets, made once per run
// with the emulator's settings and the token of the engine's messages.
#include "engine/qt/flash/flash_emulator.h"

#include "engine/qt/engine_internal.h"
#include "engine/qt/flash/flash_socket_bridge.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace engine {

namespace {

const char kScriptName[] = "karvesta-flash-emulator";

struct State {
  // The page scripts every frame gets, each kept below Blink's size for
  // parkable sources: the plug-in entry, movies in inner frames, the
  // emulator's, its socket setting.
  QStringList scripts;
  QString token;  // marks the engine's own messages to the page script
};

State& state() {
  static State s;
  return s;
}

// The emulator's settings as a script object, all but its socketProxy. The
// page may set its own before the emulator loads; they win.
QString emulatorConfig(const QString& publicPath) {
  QJsonObject plain;
  plain.insert(QStringLiteral("publicPath"), publicPath);
  // The plug-in started the game at once, without a click, and with sound.
  plain.insert(QStringLiteral("autoplay"), QStringLiteral("on"));
  plain.insert(QStringLiteral("unmuteOverlay"), QStringLiteral("hidden"));
  plain.insert(QStringLiteral("splashScreen"), false);
  plain.insert(QStringLiteral("warnOnUnsupportedContent"), false);
  // socketProxy comes from a script of its own (flash_socket_proxy.js).
  return QString::fromUtf8(QJsonDocument(plain).toJson(QJsonDocument::Compact));
}

QString pageScript(const QString& config, const QString& token) {
  QString script = moduleScript("flash_emulator");
  // The token is letters and digits.
  script.replace(QLatin1String("(FLASH_CONFIG, FLASH_TOKEN)"),
                 QStringLiteral("(%1, '%2')").arg(config, token));
  return script;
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
  st.token = QString::number(QRandomGenerator::system()->generate64(), 36);
  st.scripts = QStringList{
      moduleScript("flash_plugin"),
      QString(moduleScript("flash_frames")).replace(QLatin1String("(FLASH_TOKEN)"), QStringLiteral("('%1')").arg(st.token)),
      pageScript(emulatorConfig(QStringLiteral("%1://%2/").arg(QLatin1String(kFlashScheme), QLatin1String(kFlashHost))),
                 st.token),
      flashSocketProxyScript(switches, askingGlues(folder))};
  st.scripts.removeAll(QString());
}

const QString& flashToken() { return state().token; }

void addEmulatorScripts(QWebEnginePage* page) {
  for (const QString& source : state().scripts) {
    QWebEngineScript script;
    script.setName(QLatin1String(kScriptName));
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The emulator defines custom elements, which exist only in the page's
    // own world.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    page->scripts().insert(script);
  }
}

}  // namespace engine

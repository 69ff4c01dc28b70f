// Flash without the plug-in: when the file that --ppapi-flash-path names is
// missing, the plug-in switches never reach Chromium (no "couldn't load
// plug-in" box) and every page gets the emulator instead, served from the
// files packaged beside this module. With the file, nothing here acts.
#include "engine/qt/flash_emulator.h"

#include "engine/qt/browser.h"
#include "engine/qt/flash_socket_bridge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <cstdio>
#include <dlfcn.h>

namespace engine {

const char kFlashScheme[] = "karvesta-flash";
const char kFlashHost[] = "ruffle";

namespace {

const char kScriptName[] = "karvesta-flash-emulator";
const QLatin1String kPathSwitch("--ppapi-flash-path=");
const QLatin1String kVersionSwitch("--ppapi-flash-version=");

struct State {
  bool emulator = false;             // the plug-in file is missing
  QHash<QString, QString> files;     // served name -> file; empty when not packaged
  QString script;
};

State& state() {
  static State s;
  return s;
}

QWebEngineUrlScheme flashScheme() {
  QWebEngineUrlScheme scheme(kFlashScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Any page, http or https, under any page policy, loads the emulator's
  // script and fetches its WebAssembly from here.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  return scheme;
}

// The packaged files live in ruffle/ beside this module, in the build and
// in the install alike.
QString emulatorFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&emulatorFolder), &info) || !info.dli_fname) return QString();
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath() + QStringLiteral("/ruffle");
}

// Only the files that are there at start-up, by bare name: no other path
// of the folder or the disk can be asked for.
QHash<QString, QString> packagedFiles(const QString& folder) {
  QHash<QString, QString> files;
  const QDir dir(folder);
  if (!dir.exists(QStringLiteral("ruffle.js"))) return files;
  for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Readable))
    files.insert(QLatin1Char('/') + entry.fileName(), entry.absoluteFilePath());
  return files;
}

QByteArray mimeTypeOf(const QString& name) {
  if (name.endsWith(QLatin1String(".js"))) return QByteArrayLiteral("text/javascript");
  // Streaming compilation needs the exact type.
  if (name.endsWith(QLatin1String(".wasm"))) return QByteArrayLiteral("application/wasm");
  if (name.endsWith(QLatin1String(".json"))) return QByteArrayLiteral("application/json");
  return QByteArrayLiteral("text/plain");
}

class FilesHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    const QString file = url.host() == QLatin1String(kFlashHost) && !url.hasQuery()
                             ? state().files.value(url.path(QUrl::FullyDecoded))
                             : QString();
    if (job->requestMethod() != "GET" || file.isEmpty()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* device = new QFile(file, job);
    if (!device->open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    job->reply(mimeTypeOf(file), device);
  }
};

void chooseThePlayer(QStringList& switches) {
  QString plugin;
  for (const QString& s : switches)
    if (s.startsWith(kPathSwitch)) plugin = s.mid(kPathSwitch.size());
  const QFileInfo file(plugin);
  State& st = state();
  st.emulator = plugin.isEmpty() || !file.isFile() || !file.isReadable();
  if (!st.emulator) return;
  for (int i = switches.size() - 1; i >= 0; --i)
    if (switches[i].startsWith(kPathSwitch) || switches[i].startsWith(kVersionSwitch)) switches.removeAt(i);
  // The plug-in played sound at once; the emulator's audio must too.
  switches << QStringLiteral("--autoplay-policy=no-user-gesture-required");
  addEmulatorCompileSwitches(switches);
  st.files = packagedFiles(emulatorFolder());
  if (st.files.isEmpty()) {
    std::fprintf(stderr, "karvesta: no Flash plug-in at %s and no Flash emulator in %s: Flash content will not play\n",
                 qPrintable(plugin), qPrintable(emulatorFolder()));
    return;
  }
  st.script = flashEmulatorScript(QStringLiteral("%1://%2/").arg(QLatin1String(kFlashScheme), QLatin1String(kFlashHost)))
                  .replace(QLatin1String("%SOCKET_PROXY%"), flashSocketProxyConfig(switches));
}

bool ready() { return state().emulator && !state().files.isEmpty(); }

void profileCreated(QWebEngineProfile* profile) {
  if (!ready()) return;
  profile->installUrlSchemeHandler(kFlashScheme, new FilesHandler(profile));
  profile->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
}

void pageCreated(QWebEnginePage* page, CefRefPtr<CefBrowser>) {
  if (!ready()) return;
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  QWebEngineScript script;
  script.setName(QLatin1String(kScriptName));
  script.setSourceCode(state().script);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The emulator defines custom elements, which exist only in the page's
  // own world.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  page->scripts().insert(script);
}

// The emulator's own files are the engine's business, not the client's.
bool emulatorRequest(QWebEnginePage*, QWebEngineUrlRequestInfo& info) {
  return ready() && info.requestUrl().scheme() == QLatin1String(kFlashScheme);
}

}  // namespace

void wireFlashEmulator() {
  declareScheme(flashScheme());
  filterSwitches(chooseThePlayer);
  onProfileCreated(profileCreated);
  onPageCreated(pageCreated);
  onRequest(emulatorRequest);
}

}  // namespace engine

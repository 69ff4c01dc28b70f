// Flash without the plug-in: when the file that --ppapi-flash-path names is
// not a plug-in this machine can load, the plug-in switches never reach
// Chromium (no "couldn't load plug-in" box) and every page gets the emulator
// instead, served from the files packaged beside this module. With a
// loadable plug-in, nothing here acts.
#include "engine/qt/flash/flash_emulator.h"

#include "engine/qt/engine_internal.h"

#include <QFileInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <dlfcn.h>

namespace engine {

namespace {

const QLatin1String kPathSwitch("--ppapi-flash-path=");
const QLatin1String kVersionSwitch("--ppapi-flash-version=");

struct State {
  bool emulator = false;  // no loadable plug-in
  bool files = false;     // and the emulator's files are packaged
};

State& state() {
  static State s;
  return s;
}

// The packaged files live in ruffle/ beside this module, in the build and
// in the install alike.
QString emulatorFolder() {
  const QString module = moduleFile();
  return module.isEmpty() ? QString() : QFileInfo(module).absolutePath() + QStringLiteral("/ruffle");
}

void chooseThePlayer(QStringList& switches) {
  QString plugin;
  for (const QString& s : switches)
    if (s.startsWith(kPathSwitch)) plugin = s.mid(kPathSwitch.size());
  const QFileInfo file(plugin);
  State& st = state();
  st.emulator = plugin.isEmpty() || !file.isFile() || !file.isReadable();
  if (!st.emulator) {
    const QString problem = pluginProblem(plugin);
    st.emulator = !problem.isEmpty();
    if (st.emulator)
      qCWarning(lcKarvesta, "%s is not a Flash plug-in for this machine (%s): Flash content plays in the emulator",
                qPrintable(plugin), qPrintable(problem));
  }
  if (!st.emulator) return;
  for (int i = switches.size() - 1; i >= 0; --i)
    if (switches[i].startsWith(kPathSwitch) || switches[i].startsWith(kVersionSwitch)) switches.removeAt(i);
  // The plug-in played sound at once; the emulator's audio must too.
  switches << QStringLiteral("--autoplay-policy=no-user-gesture-required");
  addEmulatorCompileSwitches(switches);
  st.files = findEmulatorFiles(emulatorFolder());
  if (!st.files) {
    qCWarning(lcKarvesta, "no Flash plug-in at %s and no Flash emulator in %s: Flash content will not play",
              qPrintable(plugin), qPrintable(emulatorFolder()));
    return;
  }
  qCDebug(lcFlash, "Flash content plays in the emulator from %s", qPrintable(emulatorFolder()));
  prepareEmulatorScripts(switches, emulatorFolder());
}

void profileCreated(QWebEngineProfile* profile) {
  if (!flashEmulatorReady()) return;
  serveEmulatorFiles(profile);
  profile->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
}

void pageCreated(QWebEnginePage* page, CefRefPtr<CefBrowser>) {
  if (!flashEmulatorReady()) return;
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  addEmulatorScripts(page);
}

bool emulatorRequest(QWebEnginePage*, QWebEngineUrlRequestInfo& info) {
  if (!flashEmulatorReady()) return false;
  // The emulator's own files are the engine's business, not the client's.
  return info.requestUrl().scheme() == QLatin1String(kFlashScheme);
}

}  // namespace

bool flashEmulatorReady() { return state().emulator && state().files; }

QString moduleFile() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&moduleFile), &info) || !info.dli_fname) return QString();
  return QString::fromLocal8Bit(info.dli_fname);
}

void wireFlashEmulator() {
  declareScheme(flashScheme());
  filterSwitches(chooseThePlayer);
  onProfileCreated(profileCreated);
  onPageCreated(pageCreated);
  onRequest(emulatorRequest);
  wireFlashResponses();
}

}  // namespace engine

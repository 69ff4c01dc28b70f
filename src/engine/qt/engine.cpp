// Engine start-up and shutdown, settings, the profile and the module's hooks.
#include "engine/qt/pages/browser.h"

#include "engine/cef_entry_points.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <unistd.h>


namespace engine {
namespace {

// Turns the program's settings and arguments into the switches, schemes and argv that Qt WebEngine
// reads at start, then holds the one profile and the callbacks through which the module's other
// parts join in. cef_initialize must run before the Qt application is built, since it rewrites
// argc and argv and registers schemes. The profile comes later, on the first call of profile(),
// which also runs the profile hooks. All of this shares one static State whose initialized and
// shutDown flags are set once and stay set, so a process gets a single start and a single end.
class CommandLine : public CefCommandLine {
 public:
  // Additions only go to the end of the program's own arguments, so cef_initialize can split them
  // off again by position.
  explicit CommandLine(QStringList argv) : argv_(std::move(argv)) {}
  void AppendSwitch(const CefString& name) override { argv_ << switchText(name); }
  void AppendSwitchWithValue(const CefString& name, const CefString& value) override {
    argv_ << switchText(name) + QLatin1Char('=') + value;
  }
  QStringList GetArgv() const { return argv_; }

 private:
  // Accepts a name with or without dashes: "mute-audio" becomes "--mute-audio", while
  // "--mute-audio" and "-x" stay as they are.
  static QString switchText(const QString& name) {
    return name.startsWith(QLatin1String("-")) ? name : QStringLiteral("--") + name;
  }
  QStringList argv_;
};

QStringList& localSchemes() {
  static QStringList list;
  return list;
}

class SchemeRegistrar : public CefSchemeRegistrar {
 public:
  // Returns false and registers nothing when the name is malformed or already taken.
  bool AddCustomScheme(const CefString& name, bool is_standard, bool is_local, bool is_display_isolated) override {
    // Lower case because QUrl reports schemes that way. A character outside Latin-1 turns into
    // "?", which the pattern below refuses.
    const QByteArray scheme = name.toLower().toLatin1();
    static const QRegularExpression valid(QStringLiteral("^[a-z][a-z0-9+.-]*$"));
    if (!valid.match(QString::fromLatin1(scheme)).hasMatch() ||
        !QWebEngineUrlScheme::schemeByName(scheme).name().isEmpty())
      return false;
    QWebEngineUrlScheme s(scheme);
    // Host syntax gives URLs a host, which becomes part of their origin; Path syntax has none,
    // only text after the colon.
    s.setSyntax(is_standard ? QWebEngineUrlScheme::Syntax::Host : QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::Flags flags;
    // LocalScheme keeps http/https pages from loading, framing or fetching
    // it; LocalAccessAllowed lets its own pages load and link to each other
    // (it grants nothing to other schemes' pages).
    if (is_local) flags |= QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed;
    if (is_display_isolated) flags |= QWebEngineUrlScheme::NoAccessAllowed;
    // Lets the scheme's pages fetch from it; pages of other schemes stay
    // bound by the flags above.
    flags |= QWebEngineUrlScheme::CorsEnabled;
    s.setFlags(flags);
    QWebEngineUrlScheme::registerScheme(s);
    if (is_local) localSchemes() << QString::fromLatin1(scheme);
    return true;
  }
};

struct State {
  CefRefPtr<CefApp> app;
  CefSettings settings;
  bool initialized = false;
  bool shutDown = false;
  QString cachePath;
  // Clears itself when the profile is destroyed, also when the application, its parent, deletes
  // it.
  QPointer<QWebEngineProfile> profile;
  // Owns the bytes that argv points into. Qt keeps using argc and argv while the application
  // lives, so neither vector may change after cef_initialize.
  std::vector<QByteArray> argvStore;
  std::vector<char*> argv;
  std::vector<std::function<void(QWebEngineProfile*)>> profileHooks;
  std::vector<std::function<void(QWebEnginePage*, CefRefPtr<CefBrowser>)>> pageHooks;
  std::vector<std::function<void(QWebEnginePage*, const QUrl&, int, bool)>> navigationHooks;
  std::vector<std::function<bool(QWebEnginePage*, QWebEngineUrlRequestInfo&)>> requestHooks;
  std::vector<std::function<bool(QWebEngineDownloadItem*)>> downloadHooks;
};

State& state() {
  static State s;
  return s;
}

std::vector<QWebEngineUrlScheme>& schemeDeclarations() {
  static std::vector<QWebEngineUrlScheme> list;
  return list;
}

std::vector<std::function<void(QStringList&)>>& switchFilters() {
  static std::vector<std::function<void(QStringList&)>> list;
  return list;
}

// cef_initialize calls this twice, to find the debugging port and to build the final list, so it
// must give the same result for the same settings.
QStringList settingsSwitches(const CefSettings& settings) {
  QStringList out;
  if (settings.remote_debugging_port > 0)
    out << QStringLiteral("--remote-debugging-port=%1").arg(settings.remote_debugging_port);
  if (settings.single_process) out << QStringLiteral("--single-process");
  // Normal users keep the sandbox; Chromium refuses to start as root with it.
  if (geteuid() == 0) out << QStringLiteral("--no-sandbox");
  // Chromium's levels count up from 0 for info to 3 for fatal, so a disabled log still names 3.
  // Any other severity adds no switch.
  switch (settings.log_severity) {
    case LOGSEVERITY_DISABLE: out << QStringLiteral("--disable-logging") << QStringLiteral("--log-level=3"); break;
    case LOGSEVERITY_VERBOSE: out << QStringLiteral("--enable-logging=stderr") << QStringLiteral("--v=1"); break;
    case LOGSEVERITY_INFO: out << QStringLiteral("--enable-logging=stderr") << QStringLiteral("--log-level=0"); break;
    case LOGSEVERITY_WARNING: out << QStringLiteral("--enable-logging=stderr") << QStringLiteral("--log-level=1"); break;
    case LOGSEVERITY_ERROR: out << QStringLiteral("--enable-logging=stderr") << QStringLiteral("--log-level=2"); break;
    default: break;
  }
  return out;
}

// The debugging port drives the whole engine without credentials. A page's
// WebSocket handshake passes no request hook in this engine, so the host rule
// sends that port, on every host it maps, to a name that never resolves
// (".invalid" is reserved for that). The rule comes first: the first match wins.
void keepPagesOffTheDebuggingPort(QStringList& switches, int port) {
  if (port <= 0) return;
  const QString guard = QStringLiteral("MAP *:%1 debugging-port.invalid").arg(port);
  const QString name = QStringLiteral("--host-rules=");
  bool found = false;
  // Chromium keeps only the last of a repeated switch, so a second --host-rules would discard the
  // application's rules. The guard goes inside each existing one instead: with port 9222,
  // "--host-rules=MAP a b" becomes "--host-rules=MAP *:9222 debugging-port.invalid, MAP a b".
  for (QString& s : switches)
    if (s.startsWith(name)) {
      s = name + guard + QStringLiteral(", ") + s.mid(name.size());
      found = true;
    }
  if (!found) switches << name + guard;
}

}  // namespace

const QStringList& localSchemeNames() { return localSchemes(); }

void declareScheme(const QWebEngineUrlScheme& scheme) { schemeDeclarations().push_back(scheme); }

void filterSwitches(std::function<void(QStringList&)> filter) { switchFilters().push_back(std::move(filter)); }

CefRefPtr<CefApp> app() { return state().app; }

QWebEngineProfile* profile() {
  State& s = state();
  // Without an application, or after shutdown, this returns null instead of creating a profile.
  if (s.profile || s.shutDown || !QCoreApplication::instance()) return s.profile;
  QWebEngineProfile* p;
  if (s.cachePath.isEmpty()) {
    p = new QWebEngineProfile(QCoreApplication::instance());  // off the record
  } else {
    p = new QWebEngineProfile(QStringLiteral("Karvesta"), QCoreApplication::instance());
    p->setPersistentStoragePath(s.cachePath);
    p->setCachePath(s.cachePath);
  }
  // The Flash plug-in named by the switches registers only with plug-ins on.
  p->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
  p->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  // Stored before the hooks run, so a hook that calls profile() gets this one and does not create
  // a second.
  s.profile = p;
  // A copy, because a hook may call onProfileCreated: that runs the new hook at once and grows the
  // stored list, which would upset a loop over it.
  const auto hooks = s.profileHooks;
  for (const auto& hook : hooks) hook(p);
  // The browser context is ready once its profile is.
  auto handler = s.app ? s.app->GetBrowserProcessHandler() : nullptr;
  if (handler) handler->OnContextInitialized();
  return p;
}

void onProfileCreated(std::function<void(QWebEngineProfile*)> hook) {
  state().profileHooks.push_back(hook);
  if (state().profile) hook(state().profile);
}

// Unlike profile hooks, these are not replayed for pages that already exist.
void onPageCreated(std::function<void(QWebEnginePage*, CefRefPtr<CefBrowser>)> hook) {
  state().pageHooks.push_back(std::move(hook));
}

void onRequest(std::function<bool(QWebEnginePage*, QWebEngineUrlRequestInfo&)> hook) {
  state().requestHooks.push_back(std::move(hook));
}

void onDownload(std::function<bool(QWebEngineDownloadItem*)> hook) {
  state().downloadHooks.push_back(std::move(hook));
}

void onNavigation(std::function<void(QWebEnginePage*, const QUrl&, int, bool)> hook) {
  state().navigationHooks.push_back(std::move(hook));
}

void runNavigationHooks(QWebEnginePage* page, const QUrl& url, int type, bool mainFrame) {
  for (const auto& hook : state().navigationHooks) hook(page, url, type, mainFrame);
}

void runPageHooks(QWebEnginePage* page, CefRefPtr<CefBrowser> browser) {
  for (const auto& hook : state().pageHooks) hook(page, browser);
}

// Hooks run in the order they were registered, and the first to claim the request ends the search;
// later ones do not see it.
bool runRequestHooks(QWebEnginePage* page, QWebEngineUrlRequestInfo& info) {
  for (const auto& hook : state().requestHooks)
    if (hook(page, info)) return true;
  return false;
}

bool runDownloadHooks(QWebEngineDownloadItem* item) {
  for (const auto& hook : state().downloadHooks)
    if (hook(item)) return true;
  return false;
}

void deliverToClient(CefRefPtr<CefBrowser> browser, CefRefPtr<CefProcessMessage> message) {
  if (!browser || !message || !QCoreApplication::instance()) return;
  // The zero timer leaves the sender's call first, so the client is never entered from inside it.
  // The lambda keeps browser and message alive until then, and the client is looked up only on
  // delivery.
  QTimer::singleShot(0, QCoreApplication::instance(), [browser, message] {
    if (auto client = clientOf(browser)) client->OnProcessMessageReceived(browser, PID_RENDERER, message);
  });
}

void deliverToRenderer(CefRefPtr<CefBrowser> browser, CefRefPtr<CefProcessMessage> message) {
  if (!browser || !message || !QCoreApplication::instance()) return;
  QTimer::singleShot(0, QCoreApplication::instance(), [browser, message] {
    // Looked up on delivery: after cef_shutdown there is no app, and the message is dropped.
    auto a = app();
    auto handler = a ? a->GetRenderProcessHandler() : nullptr;
    if (handler) handler->OnProcessMessageReceived(browser, PID_BROWSER, message);
  });
}

}  // namespace engine

using namespace engine;

CEF_EXPORT int karvesta_engine_interface_version() { return kEngineInterfaceVersion; }

// This executable is always the browser process: Qt starts its own helpers.
CEF_EXPORT int cef_execute_process(const CefMainArgs&, CefRefPtr<CefApp>, void*) { return -1; }

CEF_EXPORT bool cef_initialize(CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application, void*) {
  State& s = state();
  // Also refuses a new start after cef_shutdown, as the flag is not reset.
  if (s.initialized) return false;
  // Wiring comes first because it fills the switch filters and scheme declarations used further
  // down.
  wireDiskCache();
  wirePopups();
  wireFullScreen();
  wireSourceScheme();
  wireSchemeHandlers();
  wireDownloads();
  wireLocalFetch();
  wireFlashEmulator();
  wireFlashSocketBridge();
  wireScriptExtension();
  wireScriptDialogs();
  wireProfileDisk();
  s.app = application;
  s.settings = settings;
  // Made absolute now, so a later change of working directory does not move the cache.
  if (!settings.cache_path.isEmpty())
    s.cachePath = QDir::cleanPath(QDir::current().absoluteFilePath(settings.cache_path));

  QStringList argv;
  for (int i = 0; i < args.argc && args.argv && args.argv[i]; ++i) argv << QString::fromLocal8Bit(args.argv[i]);
  // The first entry is read as the program's name, so a switch must not land there.
  if (argv.isEmpty()) argv << QStringLiteral("karvesta");
  const int ownCount = argv.size();
  auto commandLine = std::make_shared<CommandLine>(argv);
  if (application) application->OnBeforeCommandLineProcessing(QString(), commandLine);
  QStringList appended = commandLine->GetArgv().mid(ownCount);
  int debuggingPort = 0;  // Chromium takes the last one given
  // Same order as the final list: if the settings say 9222 and the application adds 9333, the
  // guard covers 9333. Text that is no number gives 0, and no guard.
  for (const QString& a : settingsSwitches(settings) + appended)
    if (a.startsWith(QLatin1String("--remote-debugging-port="))) debuggingPort = a.section('=', 1).toInt();
  keepPagesOffTheDebuggingPort(appended, debuggingPort);
  // Each filter sees the list as the one before left it.
  for (const auto& filter : switchFilters()) filter(appended);
  QStringList finalArgv = argv.mid(0, ownCount) + settingsSwitches(settings) + appended;

  if (application) application->OnRegisterCustomSchemes(std::make_shared<SchemeRegistrar>());
  // The application's schemes are registered by now, so on a shared name its version stays and
  // ours is skipped.
  for (const auto& scheme : schemeDeclarations())
    if (QWebEngineUrlScheme::schemeByName(scheme.name()).name().isEmpty()) QWebEngineUrlScheme::registerScheme(scheme);
  // Qt WebEngine needs shared contexts, and the attribute counts only if set before the
  // application is created.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  s.argvStore.clear();
  for (const QString& a : finalArgv) s.argvStore.push_back(a.toLocal8Bit());
  s.argv.clear();
  // Pointers are taken only once the store is complete; data() gives each entry a writable buffer
  // of its own.
  for (QByteArray& a : s.argvStore) s.argv.push_back(a.data());
  // Ends the array as C expects for argv; argc does not count it.
  s.argv.push_back(nullptr);
  args.argc = int(s.argvStore.size());
  args.argv = s.argv.data();
  s.initialized = true;
  return true;
}

CEF_EXPORT void cef_shutdown() {
  State& s = state();
  if (!s.initialized || s.shutDown) return;
  // Browsers and downloads go before the profile they depend on.
  forgetAllBrowsers();
  cancelAllDownloads();
  // Set before the delete, so a call to profile() during or after the teardown cannot create a new
  // one.
  s.shutDown = true;
  delete s.profile.data();
  s.profileHooks.clear();
  s.pageHooks.clear();
  s.requestHooks.clear();
  s.downloadHooks.clear();
  s.app.reset();
}

// Chromium runs from Qt's event loop: there is nothing to pump.
CEF_EXPORT void cef_do_message_loop_work() {}

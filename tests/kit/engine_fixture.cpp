/*
 * Runs the engine inside the test process, either set up as the program does it (Start) or as the
 * bare module with the caller's settings and schemes (StartModule). Both go through StartWith,
 * which enters a temporary folder, takes the port's turn, configures and loads the engine,
 * registers the schemes and only then makes the application object. What has to be undone is kept
 * in one State, which Stop takes down, windows first and the turn last. LoadAndWait borrows a
 * window's load handlers for the length of one load.
 */
#include "engine_fixture.h"

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <cstdio>
#include <dlfcn.h>
#include <memory>

#include "client_process.h"
#include "engine/chromium.h"
#include "engine/engine_config.h"
#include "engine/file_scheme.h"
#include "engine/loader.h"
#include "event_wait.h"
#include "gui/application.h"
#include "window/main.h"
#include "process/startup.h"

namespace EngineFixture {
namespace {

struct State {
  std::unique_ptr<QTemporaryDir> dir;
  QString previousDir;
  std::unique_ptr<QApplication> application;
  // QPointer turns null when a test deletes a window itself, so Stop does not delete it twice.
  QList<QPointer<TMainForm>> forms;
};

State& S() {
  static State s;
  return s;
}

// Compares addresses apart from a trailing slash and dot segments: the paths /a/./b/ and /a/b are
// the same. Query and fragment still have to match.
bool SameAddress(const QString& a, const QString& b) {
  const auto options = QUrl::StripTrailingSlash | QUrl::NormalizePathSegments;
  return QUrl(a).adjusted(options) == QUrl(b).adjusted(options);
}

// The steps both kinds of start share, around the configuration, what is
// registered once the engine runs, and the application made then.
bool StartWith(const std::function<void()>& configure, const std::function<void()>& once,
               const std::function<QApplication*()>& makeApplication) {
  State& s = S();
  // Noted before the change of folder, so that Stop can go back.
  s.previousDir = QDir::currentPath();
  s.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/karvesta-engine-XXXXXX");
  if (!s.dir->isValid() || !QDir::setCurrent(s.dir->path())) {
    std::fprintf(stderr, "EngineFixture: no working folder\n");
    return false;
  }
  // The result is not looked at: without a turn, the wait below still holds the start until nobody
  // listens on the port.
  DebugPort::TakeTurn();
  if (!DebugPort::WaitUntilFree(180000)) {
    std::fprintf(stderr, "EngineFixture: port 9000 stayed busy\n");
    return false;
  }
  configure();
  TEngineConfig& config = EngineConfig();
  // Set after configure(), because StartModule's version assigns a whole new TEngineConfig and
  // would wipe it out. A library file chosen by the caller is replaced for the same reason.
  config.LibraryFile = QStringLiteral(KARVESTA_BINARY_DIR "/libcef.so");
  try {
    if (!LoadEngine()) {
      std::fprintf(stderr, "EngineFixture: the engine ran this process as a sub-process\n");
      return false;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "EngineFixture: %s\n", error.what());
    return false;
  }
  once();
  // Made after the engine has loaded, from the arguments held in its configuration.
  s.application.reset(makeApplication());
  return true;
}

}  // namespace

bool Start(int argc, char** argv, std::function<void()> whileStarting) {
  return StartWith(
      [&] {
        InitializeModule();
        ConfigureEngine(argc, argv);
        TEngineConfig& config = EngineConfig();
        // Wraps the handler that is in place after ConfigureEngine instead of replacing it: that
        // one runs first, then whileStarting. Without a callback the configuration stays as it is.
        if (whileStarting)
          config.OnBeforeCommandLineProcessing = [apply = config.OnBeforeCommandLineProcessing, whileStarting](
                                                     const CefString& type, CefRefPtr<CefCommandLine> commandLine) {
            if (apply) apply(type, commandLine);
            whileStarting();
          };
      },
      [] { CefRegisterSchemeHandlerFactory(QStringLiteral("local"), QString(), std::make_shared<TFileSchemeFactory>()); },
      [] {
        TEngineConfig& config = EngineConfig();
        auto* application = new TApplication(config.MainArgs.argc, config.MainArgs.argv);
        application->setApplicationName(QStringLiteral("Karvesta"));
        return application;
      });
}

bool StartModule(int argc, char** argv, const std::function<void(TEngineConfig&)>& configure,
                 const SchemeFactories& factories) {
  return StartWith(
      [&] {
        TEngineConfig& config = EngineConfig();
        // Starts from a blank configuration, so nothing set for an earlier start carries over.
        config = TEngineConfig();
        // The engine's own defaults, not the program's.
        const CefSettings defaults;
        config.SingleProcess = defaults.single_process;
        config.LogSeverity = defaults.log_severity;
        // Relative: the module makes it absolute itself.
        config.CachePath = QStringLiteral("cache");
        config.RemoteDebuggingPort = DebugPort::Number;
        config.MainArgs.argc = argc;
        config.MainArgs.argv = argv;
        // Comes last so that the caller can change any of the values above.
        configure(config);
      },
      [&] {
        for (const auto& [scheme, factory] : factories) CefRegisterSchemeHandlerFactory(scheme, QString(), factory);
      },
      [] {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so it gets
        // those in the configuration and not this call's parameters.
        TEngineConfig& config = EngineConfig();
        return new QApplication(config.MainArgs.argc, config.MainArgs.argv);
      });
}

void Stop() {
  State& s = S();
  // The windows are deleted while the engine and the application still exist.
  for (const QPointer<TMainForm>& form : s.forms) delete form.data();
  s.forms.clear();
  FinalizeModule();
  s.application.reset();
  // Leaves the temporary folder before it is removed.
  QDir::setCurrent(s.previousDir);
  s.dir.reset();
  // The turn goes back last, after the engine has been finalized, so that the next holder does not
  // meet this one on the port.
  DebugPort::EndTurn();
}

QString WorkDir() { return S().dir ? S().dir->path() : QString(); }

QStringList EngineArguments() {
  const CefMainArgs& args = EngineConfig().MainArgs;
  QStringList arguments;
  // Stops at argc or at a null entry, whichever comes first; a null argv gives an empty list.
  for (int i = 0; i < args.argc && args.argv && args.argv[i]; ++i) arguments << QString::fromLocal8Bit(args.argv[i]);
  return arguments;
}

void* ModuleSymbol(const char* name) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking for a
  // symbol cannot load the engine. Before a start the answer is null.
  void* module = dlopen(KARVESTA_BINARY_DIR "/libcef.so", RTLD_NOW | RTLD_NOLOAD);
  return module ? dlsym(module, name) : nullptr;
}

TMainForm* CreateMainForm() {
  auto* form = new TMainForm();
  S().forms.append(form);
  form->show();
  // A window that is not exposed in time only causes a warning; it is still returned, and Stop
  // still deletes it.
  if (!EventWait::Exposed(form, 15000)) qWarning("EngineFixture: the main window was not exposed");
  return form;
}

bool HoldsDebugPort(int timeoutMs) {
  // Looks for the listening socket in this very process, since the engine runs inside it.
  return EventWait::Until([] { return DebugPort::HeldBy(QCoreApplication::applicationPid()); }, timeoutMs);
}

int LoadAndWait(TMainForm* form, const QString& url, const QString& expectedUrl, int timeoutMs) {
  const QString expected = expectedUrl.isEmpty() ? url : expectedUrl;
  TChromium* crm = form->crm;
  // A load still running hides the start of ours (the engine reports one start
  // for both, and ours would not count): stop it first, as ours would.
  if (CefRefPtr<CefBrowser> running = crm->Browser(); running && running->IsLoading()) {
    running->StopLoad();
    EventWait::Until([&] { return !running->IsLoading(); }, 5000);
  }
  // -1 stands for a load that did not end in time, and any other value is what the engine reported
  // as the HTTP status.
  int status = -1;
  bool started = false, done = false;
  // Leaves out subframes and other browsers whose events reach the same control.
  auto mainFrameOfMainBrowser = [crm](CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
    return frame && frame->IsMain() && browser && browser->GetIdentifier() == crm->BrowserId();
  };
  // Watch the control's own events, and hand them on to the window's handlers.
  // Only a load that starts after ours counts: the end of one it cut short
  // may already carry the new address.
  const auto previousStart = crm->OnLoadStart;
  const auto previousEnd = crm->OnLoadEnd;
  crm->OnLoadStart = [&, previousStart](QObject* sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
    if (previousStart) previousStart(sender, browser, frame);
    if (mainFrameOfMainBrowser(browser, frame)) started = true;
  };
  // The end counts only at the expected address. If url leads on to another page by script, the
  // end of the first page is passed over and the wait goes on until expectedUrl has loaded.
  crm->OnLoadEnd = [&, previousEnd](QObject* sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    int httpStatusCode) {
    if (previousEnd) previousEnd(sender, browser, frame, httpStatusCode);
    if (started && !done && mainFrameOfMainBrowser(browser, frame) && SameAddress(frame->GetURL(), expected)) {
      status = httpStatusCode;
      done = true;
    }
  };
  crm->Load(url);
  EventWait::Until([&] { return done; }, timeoutMs);
  // The handlers above refer to local variables, so the previous ones must be back before
  // returning, after a timeout too.
  crm->OnLoadStart = previousStart;
  crm->OnLoadEnd = previousEnd;
  return done ? status : -1;
}

}  // namespace EngineFixture

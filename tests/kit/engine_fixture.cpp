#include "engine_fixture.h"

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <cstdio>
#include <memory>

#include "client_process.h"
#include "engine/chromium.h"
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
  std::unique_ptr<TApplication> application;
  QList<QPointer<TMainForm>> forms;
};

State& S() {
  static State s;
  return s;
}

bool SameAddress(const QString& a, const QString& b) {
  const auto options = QUrl::StripTrailingSlash | QUrl::NormalizePathSegments;
  return QUrl(a).adjusted(options) == QUrl(b).adjusted(options);
}

}  // namespace

bool Start(int argc, char** argv) {
  State& s = S();
  s.previousDir = QDir::currentPath();
  s.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/karvesta-engine-XXXXXX");
  if (!s.dir->isValid() || !QDir::setCurrent(s.dir->path())) {
    std::fprintf(stderr, "EngineFixture: no working folder\n");
    return false;
  }
  DebugPort::TakeTurn();
  if (!DebugPort::WaitUntilFree(180000)) {
    std::fprintf(stderr, "EngineFixture: port 9000 stayed busy\n");
    return false;
  }
  InitializeModule();
  ConfigureEngine(argc, argv);
  TEngineConfig& config = EngineConfig();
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
  CefRegisterSchemeHandlerFactory(QStringLiteral("local"), QString(), std::make_shared<TFileSchemeFactory>());
  s.application = std::make_unique<TApplication>(config.MainArgs.argc, config.MainArgs.argv);
  s.application->setApplicationName(QStringLiteral("Karvesta"));
  return true;
}

void Stop() {
  State& s = S();
  for (const QPointer<TMainForm>& form : s.forms) delete form.data();
  s.forms.clear();
  FinalizeModule();
  s.application.reset();
  QDir::setCurrent(s.previousDir);
  s.dir.reset();
  DebugPort::EndTurn();
}

QString WorkDir() { return S().dir ? S().dir->path() : QString(); }

TMainForm* CreateMainForm() {
  auto* form = new TMainForm();
  S().forms.append(form);
  form->show();
  if (!EventWait::Exposed(form, 15000)) qWarning("EngineFixture: the main window was not exposed");
  return form;
}

bool HoldsDebugPort(int timeoutMs) {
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
  int status = -1;
  bool started = false, done = false;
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
  crm->OnLoadStart = previousStart;
  crm->OnLoadEnd = previousEnd;
  return done ? status : -1;
}

}  // namespace EngineFixture

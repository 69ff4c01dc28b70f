/*
 * Runs the registered test classes against an engine started through EngineFixture, with hooks and
 * a scheme factory of the tests' own. ConfigureModuleTests is handed to the start, so its settings
 * are in place before any test runs. After the start, main fetches the engine's arguments and the
 * pid helper, runs the classes in turn and stops the engine. The ModuleTest methods build a new
 * window, client and browser on request, and the waits read that client's records.
 */
#include "module_kit.h"

#include <cstdio>
#include <vector>

#include "engine_fixture.h"

// A reference and not a copy, so entry points filled in by the start are visible here.
CefEntryPoints& api = CefApi();
qint64 (*renderProcessPid)(CefRefPtr<CefBrowser>) = nullptr;
QStringList engineArgv;
QString StreamHandler::redirectTarget;
std::shared_ptr<TestFactory> factory = std::make_shared<TestFactory>();
std::shared_ptr<TestBrowserProcessHandler> browserProcess = std::make_shared<TestBrowserProcessHandler>();

namespace {

// Built at the first registration, whatever order the source files are initialised in.
std::vector<std::function<QObject*()>>& testClasses() {
  static std::vector<std::function<QObject*()>> list;
  return list;
}

}  // namespace

void ConfigureModuleTests(TEngineConfig& config) {
  config.OnBeforeCommandLineProcessing = [](const CefString&, CefRefPtr<CefCommandLine> commandLine) {
    commandLine->AppendSwitch("--enable-system-flash");
    // Names ending in .test resolve to this machine, so an address such as any.test reaches the
    // test's loopback server.
    commandLine->AppendSwitchWithValue("--host-rules", "MAP *.test 127.0.0.1");
  };
  config.OnRegisterCustomSchemes = [](CefRefPtr<CefSchemeRegistrar> registrar) {
    // The name must be the one main registers the factory under.
    registrar->AddCustomScheme("kvtest", true, true, false);
  };
  // The handler is shared with the tests, which can read its count of initialised contexts.
  config.BrowserProcessHandler = browserProcess;
}

void registerModuleTest(std::function<QObject*()> make) { testClasses().push_back(std::move(make)); }

// Replaces window, client and browser together; records of an earlier browser are not carried
// over.
void ModuleTest::newBrowser(const QString& url) {
  delete holder;
  holder = new QWidget;
  holder->resize(640, 480);
  holder->show();
  client = std::make_shared<RecordingClient>();
  client->downloadDir = QDir::current().filePath("downloads");
  QDir().mkpath(client->downloadDir);
  CefWindowInfo info;
  info.parent = holder;
  browser = api.browser_host_create_browser_sync(info, client, url, CefBrowserSettings());
  QVERIFY(browser);
}

void ModuleTest::waitLoaded(const QString& url) {
  QTRY_VERIFY2_WITH_TIMEOUT(client->addresses.value(browser->GetIdentifier()).contains(url),
                            qPrintable(client->addresses.value(browser->GetIdentifier()).join(" ") + " / " +
                                       client->events.join(",") + " / " +
                                       client->titles.value(browser->GetIdentifier())),
                            15000);
  // An idle browser is not enough: the newest recorded event must also be the end of a load.
  QTRY_VERIFY_WITH_TIMEOUT(!browser->IsLoading() && client->events.last().startsWith("end"), 15000);
}

void ModuleTest::listen() {
  QVERIFY(server.Listen());
  route("/", "<html><head><title>Home</title></head><body><a id=l href='/next'>next</a></body></html>");
  route("/next", "<title>Next</title>");
}

// The browser reference goes first, then its window, then the top-level windows that remain.
void ModuleTest::closeAll() {
  browser.reset();
  delete holder;
  holder = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) delete w;
}

int main(int argc, char** argv) {
  if (!EngineFixture::StartModule(argc, argv, ConfigureModuleTests, {{QStringLiteral("kvtest"), factory}})) return 1;
  engineArgv = EngineFixture::EngineArguments();
  // Looked up only after the start, when the module is loaded.
  renderProcessPid =
      reinterpret_cast<qint64 (*)(CefRefPtr<CefBrowser>)>(EngineFixture::ModuleSymbol("cef_test_render_process_pid"));
  int result = 0;
  // A missing helper fails the run without returning at once, so the engine is still stopped
  // below.
  if (!renderProcessPid) {
    std::fprintf(stderr, "the module has no cef_test_render_process_pid\n");
    result = 1;
  }
  for (const auto& make : testClasses()) {
    if (!renderProcessPid) break;
    std::unique_ptr<QObject> test(make());
    // Bits only accumulate, so a later class that passes can't hide an earlier failure.
    result |= QTest::qExec(test.get(), argc, argv);
  }
  EngineFixture::Stop();
  return result;
}

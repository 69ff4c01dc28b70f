/*
 * Loads the engine module, starts the engine once and runs the registered test classes against it,
 * one after another. Registrations arrive during static initialisation, so the list is complete
 * when main begins. From there the order is fixed: working folder, module, process dispatch,
 * scheme factory, initialisation, application, tests, shutdown. The ModuleTest helpers give each
 * test a new window, client and browser, and wait on what that client has recorded.
 */
#include "module_fixture.h"

#include <QTemporaryDir>
#include <dlfcn.h>
#include <vector>

CefEntryPoints api;
qint64 (*renderProcessPid)(CefRefPtr<CefBrowser>) = nullptr;
QStringList engineArgv;
QString StreamHandler::redirectTarget;
std::shared_ptr<TestFactory> factory = std::make_shared<TestFactory>();
std::shared_ptr<TestApp> testApp;

namespace {

// A local static is built on first use. Registrars in other source files may run before this
// file's own globals are constructed.
std::vector<std::function<QObject*()>>& testClasses() {
  static std::vector<std::function<QObject*()>> list;
  return list;
}

// As the program's loader does: the module must name itself before any
// entry point is looked up.
bool loadModule() {
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test. RTLD_LOCAL
  // keeps the module's symbols out of the global scope, so they are reached through dlsym. The
  // handle is never closed, because the resolved pointers stay in use.
  void* module = dlopen(ENGINE_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  auto identity = reinterpret_cast<int (*)()>(dlsym(module, CEF_MODULE_IDENTITY_NAME));
  if (!identity || identity() != kEngineInterfaceVersion) {
    fprintf(stderr, "the module does not name itself as interface version %d\n", kEngineInterfaceVersion);
    return false;
  }
  // A non-null result is the name of an entry point that was not found.
  if (const char* missing = ResolveEntryPoints(api, [module](const char* name) { return dlsym(module, name); })) {
    fprintf(stderr, "missing entry point %s\n", missing);
    return false;
  }
  renderProcessPid = reinterpret_cast<qint64 (*)(CefRefPtr<CefBrowser>)>(dlsym(module, "cef_test_render_process_pid"));
  return renderProcessPid != nullptr;
}

}  // namespace

void registerModuleTest(std::function<QObject*()> make) { testClasses().push_back(std::move(make)); }

void ModuleTest::newBrowser(const QString& url) {
  // Null before the first browser, which delete accepts.
  delete holder;
  holder = new QWidget;
  holder->resize(640, 480);
  holder->show();
  // A new client for each browser, so its records start out empty.
  client = std::make_shared<RecordingClient>();
  client->downloadDir = QDir::current().filePath("downloads");
  QDir().mkpath(client->downloadDir);
  CefWindowInfo info;
  info.parent = holder;
  browser = api.browser_host_create_browser_sync(info, client, url, CefBrowserSettings());
  QVERIFY(browser);
}

// Waits first for the address to be reported, then for loading to stop. On a timeout the first
// wait prints the addresses, events and titles seen so far.
void ModuleTest::waitLoaded(const QString& url) {
  QTRY_VERIFY2_WITH_TIMEOUT(client->addresses.value(browser->GetIdentifier()).contains(url),
                            qPrintable(client->addresses.value(browser->GetIdentifier()).join(" ") + " / " +
                                       client->events.join(",") + " / " +
                                       client->titles.value(browser->GetIdentifier())),
                            15000);
  QTRY_VERIFY_WITH_TIMEOUT(!browser->IsLoading() && client->events.last().startsWith("end"), 15000);
}

void ModuleTest::listen() {
  QVERIFY(server.Listen());
  route("/", "<html><head><title>Home</title></head><body><a id=l href='/next'>next</a></body></html>");
  route("/next", "<title>Next</title>");
}

// Lets go of the browser before its window is destroyed, then deletes the other top-level windows
// still open. The null holder keeps a later newBrowser from deleting it twice.
void ModuleTest::closeAll() {
  browser.reset();
  delete holder;
  holder = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) delete w;
}

int main(int argc, char** argv) {
  QTemporaryDir work;
  // Relative paths such as "cache" and "downloads" now fall in a temporary folder, which is
  // removed when main returns.
  if (!work.isValid() || !QDir::setCurrent(work.path())) return 1;
  if (!loadModule()) return 1;
  testApp = std::make_shared<TestApp>();
  CefMainArgs args;
  args.argc = argc;
  args.argv = argv;
  // The engine starts its helper processes through this same program. Zero or more means that such
  // a process has done its work and must end here; a negative result means this is the main
  // process.
  if (api.execute_process(args, testApp, nullptr) >= 0) return 0;
  // Before the application exists, as start-up registers `local`.
  api.register_scheme_handler_factory("kvtest", "", factory);
  CefSettings settings;
  settings.cache_path = "cache";
  settings.remote_debugging_port = 9000;
  if (!api.initialize(args, settings, testApp, nullptr)) return 1;
  // Read after initialize, from args and not from argc and argv, to record the arguments as the
  // engine left them.
  for (int i = 0; i < args.argc; ++i) engineArgv << QString::fromLocal8Bit(args.argv[i]);
  int result = 0;
  {
    QApplication application(args.argc, args.argv);
    for (const auto& make : testClasses()) {
      std::unique_ptr<QObject> test(make());
      // Zero only if every class passed: results of 0, 2 and 0 combine to 2.
      result |= QTest::qExec(test.get(), argc, argv);
    }
    // Inside the block, so the engine shuts down while the application object still exists.
    api.shutdown();
  }
  return result;
}

// The start-up sequence on the fake engine: switches, scheme declaration,
// settings record, the browser-process run and the sub-process run.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include "engine/internal_app.h"
#include "engine/loader.h"
#include "fake_engine.h"
#include "window/main.h"
#include "page/render_process.h"
#include "process/startup.h"

namespace {

int gArgc = 1;
char gName[] = "startup_test";
char* gArgv[] = {gName, nullptr};

// Every call the hook makes, as "Method|name|value".
class RecordingCommandLine : public CefCommandLine {
 public:
  QStringList calls;
  void AppendSwitch(const CefString& name) override { calls << "AppendSwitch|" + name; }
  void AppendSwitchWithValue(const CefString& name, const CefString& value) override {
    calls << "AppendSwitchWithValue|" + name + "|" + value;
  }
};

class RecordingRegistrar : public CefSchemeRegistrar {
 public:
  QStringList calls;
  bool AddCustomScheme(const CefString& name, bool standard, bool local, bool isolated) override {
    // The flags are formatted as numbers, so true reads 1 and false reads 0.
    calls << QString("%1 standard=%2 local=%3 isolated=%4").arg(name).arg(standard).arg(local).arg(isolated);
    return true;
  }
};

QString FlashPath() {
  // Resolving the link needs no application object, which matters because the sub-process run has
  // none. An executable at /opt/t/startup_test gives /opt/t/ plus the plugin name, whatever the
  // working directory is.
  const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  return QFileInfo(exe).absolutePath() + "/pepflashplayer32_32_0_0_223.dll";
}

const QString kHostRule = QStringLiteral("--host-rules=MAP * localhost, EXCLUDE " KARVESTA_GAME_DOMAIN);

// The switches as they reach the engine's command line.
QStringList EngineSwitches() {
  // Here a switch and its value form one name=value entry, whereas RecordingCommandLine records
  // them as separate fields.
  return {"--enable-system-flash", kHostRule, "--ppapi-flash-path=" + FlashPath(),
          "--ppapi-flash-version=32_0_0_223"};
}

FakeEngine& Fake() { return FakeEngine::Get(); }

// What the running loop showed, taken from inside it.
struct Seen {
  bool armed = false;
  int mainForms = 0;
  bool visible = false;
  QString applicationName;
  QString caption;
  QStringList callsBeforeLoop;
};
Seen gSeen;

// Runs inside the GUI application's constructor: look once the loop runs, then close.
void CloseTheMainWindowOnceShown() {
  // The hook runs for every application object built in this program, so it acts only when a test
  // has armed it.
  if (!gSeen.armed) return;
  QTimer::singleShot(0, [] {
    gSeen.callsBeforeLoop = Fake().calls;
    gSeen.applicationName = QCoreApplication::applicationName();
    // The walk continues after a match, so a second main form would raise the count to 2 and fail
    // the test.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* form = qobject_cast<TMainForm*>(w)) {
        ++gSeen.mainForms;
        gSeen.visible = form->isVisible();
        gSeen.caption = form->windowTitle();
        // Closing the last visible window ends the Qt loop by default, which lets RunClient
        // return.
        form->close();
      }
  });
  // The code 99 differs from the 0 the test expects, so a timeout is not mistaken for a normal
  // close.
  QTimer::singleShot(15000, [] { QCoreApplication::exit(99); });  // never hang the run
}
Q_COREAPP_STARTUP_FUNCTION(CloseTheMainWindowOnceShown)

int IndexOf(const QStringList& calls, const QString& prefix) {
  for (int i = 0; i < calls.size(); ++i)
    if (calls[i].startsWith(prefix)) return i;
  // A missing call gives -1, which breaks the chain of order checks: the first index must be 0 and
  // later ones must be larger.
  return -1;
}

}  // namespace

// Each case makes its own GUI application (or none): the test binary has none.
class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void switchesFourInOrderWithTheirTextsWhateverTheProcessType_data() {
    QTest::addColumn<QString>("processType");
    for (const char* type : {"", "renderer", "gpu-process", "ppapi", "utility"})
      QTest::newRow(*type ? type : "browser") << QString::fromLatin1(type);
  }
  void switchesFourInOrderWithTheirTextsWhateverTheProcessType() {
    QFETCH(QString, processType);
    auto commandLine = std::make_shared<RecordingCommandLine>();
    ApplyEngineSwitches(processType, commandLine);
    // The host rule is one plain switch: with quotes inside it the engine rejects it.
    const QStringList expected = {"AppendSwitch|--enable-system-flash", "AppendSwitch|" + kHostRule,
                                  "AppendSwitchWithValue|--ppapi-flash-path|" + FlashPath(),
                                  "AppendSwitchWithValue|--ppapi-flash-version|32_0_0_223"};
    QCOMPARE(commandLine->calls, expected);
  }

  void registerLocalSchemeDeclaresLocalAsStandardLocalNotIsolated() {
    auto registrar = std::make_shared<RecordingRegistrar>();
    RegisterLocalScheme(registrar);
    QCOMPARE(registrar->calls, QStringList{"local standard=1 local=1 isolated=0"});
  }

  void engineConfigDefaultsBeforeStartUpSetsThem() {
    const TEngineConfig defaults;
    QCOMPARE(defaults.LibraryFile, QStringLiteral("libcef.so"));
    QVERIFY(defaults.CachePath.isEmpty());
    QVERIFY(defaults.SingleProcess);
    QCOMPARE(defaults.RemoteDebuggingPort, 0);
    QCOMPARE(defaults.LogSeverity, int(LOGSEVERITY_DISABLE));
    QVERIFY(!defaults.RenderProcessHandler);
  }

  void loadEngineBrowserProcessGetsTheSettingsHooksAndHandlers() {
    Fake().Install();
    InitializeModule();
    ConfigureEngine(gArgc, gArgv);
    QVERIFY(LoadEngine());
    QVERIFY(EngineInitialized());

    const CefSettings& s = Fake().settings;
    QCOMPARE(s.size, sizeof(CefSettings));
    QCOMPARE(s.remote_debugging_port, 9000);
    QVERIFY(!s.single_process);
    QCOMPARE(int(s.log_severity), int(LOGSEVERITY_DISABLE));
    // Absolute: a relative profile path stops local storage persisting.
    QCOMPARE(QString(s.cache_path), QDir::current().absoluteFilePath("cache"));
    QVERIFY(QDir::isAbsolutePath(s.cache_path));
    QVERIFY(s.browser_subprocess_path.isEmpty());
    QVERIFY(!s.no_sandbox);
    QVERIFY(!s.multi_threaded_message_loop);
    QVERIFY(!s.command_line_args_disabled);
    QVERIFY(!s.windowless_rendering_enabled);
    QVERIFY(!s.persist_session_cookies);
    QVERIFY(!s.ignore_certificate_errors);
    QVERIFY(s.user_data_path.isEmpty() && s.user_agent.isEmpty() && s.locale.isEmpty() && s.log_file.isEmpty() &&
            s.javascript_flags.isEmpty() && s.resources_dir_path.isEmpty() && s.locales_dir_path.isEmpty() &&
            s.accept_language_list.isEmpty() && s.product_version.isEmpty());
    QCOMPARE(s.background_color, 0u);
    QCOMPARE(s.uncaught_exception_stack_size, 0);

    QCOMPARE(Fake().switches, EngineSwitches());
    QCOMPARE(Fake().customSchemes, QStringList{"local 1 1 0"});

    QVERIFY(Fake().app);
    QVERIFY(dynamic_cast<TCustomRenderProcessHandler*>(Fake().app->GetRenderProcessHandler().get()));
    QVERIFY(Fake().app->GetBrowserProcessHandler());
    QVERIFY(!Fake().app->GetResourceBundleHandler());

    // Loaded: a second call changes nothing and reaches no engine function.
    const QStringList calls = Fake().calls;
    QVERIFY(LoadEngine());
    QCOMPARE(Fake().calls, calls);

    FinalizeModule();
    QVERIFY(!EngineInitialized());
    QCOMPARE(Fake().calls.value(Fake().calls.size() - 1), QStringLiteral("Shutdown()"));
  }

  void subProcessRunEndsWithZeroWithoutWindowFactoryInitializeOrShutdown_data() {
    QTest::addColumn<int>("executeExitCode");
    QTest::newRow("0") << 0;
    QTest::newRow("3") << 3;
  }
  void subProcessRunEndsWithZeroWithoutWindowFactoryInitializeOrShutdown() {
    QFETCH(int, executeExitCode);
    Fake().Install();
    Fake().processType = "renderer";
    Fake().executeExitCode = executeExitCode;
    QVERIFY(!QCoreApplication::instance());

    QCOMPARE(RunClient(gArgc, gArgv), 0);

    // No GUI application was made, so no window either.
    QVERIFY(!QCoreApplication::instance());
    QCOMPARE(Fake().calls, QStringList{"ExecuteProcess()"});
    QVERIFY(Fake().schemeFactories.isEmpty());
    QVERIFY(Fake().browsers.isEmpty());
    // The scheme and the switches reach every process.
    QCOMPARE(Fake().customSchemes, QStringList{"local 1 1 0"});
    QCOMPARE(Fake().switches, EngineSwitches());
  }

  void browserProcessRunRegistersTheFactoryShowsTheWindowAndShutsDownLast() {
    Fake().Install();
    gSeen = Seen();
    gSeen.armed = true;
    const int exitCode = RunClient(gArgc, gArgv);
    gSeen.armed = false;

    QCOMPARE(exitCode, 0);
    QCOMPARE(gSeen.mainForms, 1);
    QVERIFY(gSeen.visible);
    QCOMPARE(gSeen.applicationName, QStringLiteral("Karvesta"));
    QCOMPARE(gSeen.caption, QStringLiteral("Karvesta game client"));

    const QStringList before = gSeen.callsBeforeLoop;
    const int execute = IndexOf(before, "ExecuteProcess()"), init = IndexOf(before, "Initialize()"),
              factoryCall = IndexOf(before, "RegisterSchemeHandlerFactory(local, )"),
              browser = IndexOf(before, "CreateBrowserSync(");
    QVERIFY2(execute == 0, qPrintable(before.join('\n')));
    QVERIFY(init > execute);
    QVERIFY(factoryCall > init);
    QVERIFY(browser > factoryCall);
    QVERIFY(IndexOf(before, "LoadURL(" KARVESTA_HOME_PAGE ")") >= browser);

    // Windows go first (the control stops its browser), the engine last.
    const QStringList& calls = Fake().calls;
    QCOMPARE(calls.count("Shutdown()"), 1);
    QVERIFY2(calls.value(calls.size() - 1) == "Shutdown()", qPrintable(calls.join('\n')));
    QVERIFY(calls.lastIndexOf("StopLoad()") > calls.indexOf("ExecuteProcess()"));

    // The factory makes a new handler for each request.
    QCOMPARE(Fake().schemeFactories.keys(), QStringList{"local/"});
    auto factory = Fake().schemeFactories.value("local/");
    auto request = std::make_shared<FakeRequest>();
    request->url = "local://c/";
    auto first = factory->Create(nullptr, nullptr, "local", request);
    auto second = factory->Create(nullptr, nullptr, "local", request);
    QVERIFY(first);
    QVERIFY(second);
    QVERIFY(first != second);
  }
};

QTEST_APPLESS_MAIN(StartupTest)
#include "startup_test.moc"

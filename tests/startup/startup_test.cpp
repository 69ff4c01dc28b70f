// The start-up sequence on the fake engine: switches, scheme declaration,
// settings record, the browser-process run and the sub-process run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <ostream>

#include "engine/internal_app.h"
#include "engine/loader.h"
#include "fake_engine.h"
#include "window/main.h"
#include "page/render_process.h"
#include "process/startup.h"

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(" | ").toStdString() << ']'; }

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
    calls << QString("%1 standard=%2 local=%3 isolated=%4").arg(name).arg(standard).arg(local).arg(isolated);
    return true;
  }
};

QString FlashPath() {
  const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  return QFileInfo(exe).absolutePath() + "/pepflashplayer32_32_0_0_223.dll";
}

const QString kHostRule = QStringLiteral("--host-rules=MAP * localhost, EXCLUDE " KARVESTA_GAME_DOMAIN);

// The switches as they reach the engine's command line.
QStringList EngineSwitches() {
  return {"--enable-system-flash", kHostRule, "--ppapi-flash-path=" + FlashPath(),
          "--ppapi-flash-version=32_0_0_223"};
}

FakeEngine& Fake() { return FakeEngine::Get(); }

}  // namespace

class Switches : public testing::TestWithParam<const char*> {};

TEST_P(Switches, FourInOrderWithTheirTextsWhateverTheProcessType) {
  auto commandLine = std::make_shared<RecordingCommandLine>();
  ApplyEngineSwitches(QString::fromLatin1(GetParam()), commandLine);
  // The host rule is one plain switch: with quotes inside it the engine rejects it.
  const QStringList expected = {"AppendSwitch|--enable-system-flash", "AppendSwitch|" + kHostRule,
                                "AppendSwitchWithValue|--ppapi-flash-path|" + FlashPath(),
                                "AppendSwitchWithValue|--ppapi-flash-version|32_0_0_223"};
  EXPECT_EQ(commandLine->calls, expected);
}

INSTANTIATE_TEST_SUITE_P(ProcessTypes, Switches, testing::Values("", "renderer", "gpu-process", "ppapi", "utility"));

TEST(RegisterLocalScheme, DeclaresLocalAsStandardLocalNotIsolated) {
  auto registrar = std::make_shared<RecordingRegistrar>();
  RegisterLocalScheme(registrar);
  EXPECT_EQ(registrar->calls, QStringList{"local standard=1 local=1 isolated=0"});
}

TEST(EngineConfig, DefaultsBeforeStartUpSetsThem) {
  const TEngineConfig defaults;
  EXPECT_EQ(defaults.LibraryFile, "libcef.so");
  EXPECT_TRUE(defaults.CachePath.isEmpty());
  EXPECT_TRUE(defaults.SingleProcess);
  EXPECT_EQ(defaults.RemoteDebuggingPort, 0);
  EXPECT_EQ(defaults.LogSeverity, LOGSEVERITY_DISABLE);
  EXPECT_FALSE(defaults.RenderProcessHandler);
}

TEST(LoadEngine, BrowserProcessGetsTheSettingsHooksAndHandlers) {
  Fake().Install();
  InitializeModule();
  ConfigureEngine(gArgc, gArgv);
  ASSERT_TRUE(LoadEngine());
  EXPECT_TRUE(EngineInitialized());

  const CefSettings& s = Fake().settings;
  EXPECT_EQ(s.size, sizeof(CefSettings));
  EXPECT_EQ(s.remote_debugging_port, 9000);
  EXPECT_FALSE(s.single_process);
  EXPECT_EQ(s.log_severity, LOGSEVERITY_DISABLE);
  // Absolute: a relative profile path stops local storage persisting.
  EXPECT_EQ(s.cache_path, QDir::current().absoluteFilePath("cache"));
  EXPECT_TRUE(QDir::isAbsolutePath(s.cache_path));
  EXPECT_TRUE(s.browser_subprocess_path.isEmpty());
  EXPECT_FALSE(s.no_sandbox);
  EXPECT_FALSE(s.multi_threaded_message_loop);
  EXPECT_FALSE(s.command_line_args_disabled);
  EXPECT_FALSE(s.windowless_rendering_enabled);
  EXPECT_FALSE(s.persist_session_cookies);
  EXPECT_FALSE(s.ignore_certificate_errors);
  EXPECT_TRUE(s.user_data_path.isEmpty() && s.user_agent.isEmpty() && s.locale.isEmpty() && s.log_file.isEmpty() &&
              s.javascript_flags.isEmpty() && s.resources_dir_path.isEmpty() && s.locales_dir_path.isEmpty() &&
              s.accept_language_list.isEmpty() && s.product_version.isEmpty());
  EXPECT_EQ(s.background_color, 0u);
  EXPECT_EQ(s.uncaught_exception_stack_size, 0);

  EXPECT_EQ(Fake().switches, EngineSwitches());
  EXPECT_EQ(Fake().customSchemes, QStringList{"local 1 1 0"});

  ASSERT_TRUE(Fake().app);
  EXPECT_TRUE(dynamic_cast<TCustomRenderProcessHandler*>(Fake().app->GetRenderProcessHandler().get()));
  EXPECT_TRUE(Fake().app->GetBrowserProcessHandler());
  EXPECT_FALSE(Fake().app->GetResourceBundleHandler());

  // Loaded: a second call changes nothing and reaches no engine function.
  const QStringList calls = Fake().calls;
  EXPECT_TRUE(LoadEngine());
  EXPECT_EQ(Fake().calls, calls);

  FinalizeModule();
  EXPECT_FALSE(EngineInitialized());
  EXPECT_EQ(Fake().calls.value(Fake().calls.size() - 1), "Shutdown()");
}

class SubProcessRun : public testing::TestWithParam<int> {};

TEST_P(SubProcessRun, EndsWithZeroWithoutWindowFactoryInitializeOrShutdown) {
  Fake().Install();
  Fake().processType = "renderer";
  Fake().executeExitCode = GetParam();
  ASSERT_EQ(QCoreApplication::instance(), nullptr);

  EXPECT_EQ(RunClient(gArgc, gArgv), 0);

  // No GUI application was made, so no window either.
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(Fake().calls, QStringList{"ExecuteProcess()"});
  EXPECT_TRUE(Fake().schemeFactories.isEmpty());
  EXPECT_TRUE(Fake().browsers.isEmpty());
  // The scheme and the switches reach every process.
  EXPECT_EQ(Fake().customSchemes, QStringList{"local 1 1 0"});
  EXPECT_EQ(Fake().switches, EngineSwitches());
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, SubProcessRun, testing::Values(0, 3));

namespace {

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
  if (!gSeen.armed) return;
  QTimer::singleShot(0, [] {
    gSeen.callsBeforeLoop = Fake().calls;
    gSeen.applicationName = QCoreApplication::applicationName();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* form = qobject_cast<TMainForm*>(w)) {
        ++gSeen.mainForms;
        gSeen.visible = form->isVisible();
        gSeen.caption = form->windowTitle();
        form->close();
      }
  });
  QTimer::singleShot(15000, [] { QCoreApplication::exit(99); });  // never hang the run
}
Q_COREAPP_STARTUP_FUNCTION(CloseTheMainWindowOnceShown)

int IndexOf(const QStringList& calls, const QString& prefix) {
  for (int i = 0; i < calls.size(); ++i)
    if (calls[i].startsWith(prefix)) return i;
  return -1;
}

}  // namespace

TEST(BrowserProcessRun, RegistersTheFactoryShowsTheWindowAndShutsDownLast) {
  Fake().Install();
  gSeen = Seen();
  gSeen.armed = true;
  const int exitCode = RunClient(gArgc, gArgv);
  gSeen.armed = false;

  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(gSeen.mainForms, 1);
  EXPECT_TRUE(gSeen.visible);
  EXPECT_EQ(gSeen.applicationName, "Karvesta");
  EXPECT_EQ(gSeen.caption, "Karvesta game client");

  const QStringList before = gSeen.callsBeforeLoop;
  const int execute = IndexOf(before, "ExecuteProcess()"), init = IndexOf(before, "Initialize()"),
            factory = IndexOf(before, "RegisterSchemeHandlerFactory(local, )"),
            browser = IndexOf(before, "CreateBrowserSync(");
  EXPECT_EQ(execute, 0) << before.join('\n').toStdString();
  EXPECT_GT(init, execute);
  EXPECT_GT(factory, init);
  EXPECT_GT(browser, factory);
  EXPECT_GE(IndexOf(before, "LoadURL(" KARVESTA_HOME_PAGE ")"), browser);

  // Windows go first (the control stops its browser), the engine last.
  const QStringList& calls = Fake().calls;
  EXPECT_EQ(calls.count("Shutdown()"), 1);
  EXPECT_EQ(calls.value(calls.size() - 1), "Shutdown()") << calls.join('\n').toStdString();
  EXPECT_GT(calls.lastIndexOf("StopLoad()"), calls.indexOf("ExecuteProcess()"));

  // The factory makes a new handler for each request.
  ASSERT_EQ(Fake().schemeFactories.keys(), QStringList{"local/"});
  auto factory_ = Fake().schemeFactories.value("local/");
  auto request = std::make_shared<FakeRequest>();
  request->url = "local://c/";
  auto first = factory_->Create(nullptr, nullptr, "local", request);
  auto second = factory_->Create(nullptr, nullptr, "local", request);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_NE(first, second);
}

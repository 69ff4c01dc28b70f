/*
 * Runs the client from start to exit: fills the shared engine configuration, loads the engine,
 * shows the main window, runs the event loop and takes it all down. RunClient fixes the order:
 * handlers and settings go into EngineConfig() before LoadEngine, along with the callbacks that
 * add the switches and the `local` scheme. A std::exception on the way ends in the last-chance
 * report and exit code 1, and the teardown still follows.
 */
#include "startup.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

#include "engine/file_scheme.h"
#include "engine/loader.h"
#include "gui/application.h"
#include "main.h"
#include "render_process.h"

namespace {

const char kFlashFileName[] = "pepflashplayer32_32_0_0_223.dll";
const char kFlashVersion[] = "32_0_0_223";

class TBrowserProcessHandler : public CefBrowserProcessHandler {};

QString ExecutableFolder() {
  // Read from the kernel: the GUI application may not exist yet.
  QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  QString folder = QFileInfo(exe).absolutePath();
  // The result ends in a slash so that a file name can be appended directly: /opt/app/client gives
  // /opt/app/, and a program in the root gives just /.
  return folder.endsWith('/') ? folder : folder + '/';
}

// typeid sees the thrown object's own class through the reference. The demangled text comes from
// malloc, hence std::free as the deleter; if demangling fails, the raw name is returned.
QString ClassName(const std::exception& error) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status),
                                              std::free);
  return QString::fromLatin1(status == 0 && name ? name.get() : typeid(error).name());
}

}  // namespace

// The host rule maps host names to localhost, except kGameDomain.
void ApplyEngineSwitches(const CefString&, CefRefPtr<CefCommandLine> commandLine) {
  commandLine->AppendSwitch(QStringLiteral("--enable-system-flash"));
  // One plain switch: this engine rejects the rule with quotes inside it.
  commandLine->AppendSwitch(QStringLiteral("--host-rules=MAP * localhost, EXCLUDE ") + kGameDomain);
  commandLine->AppendSwitchWithValue(QStringLiteral("--ppapi-flash-path"), ExecutableFolder() + kFlashFileName);
  commandLine->AppendSwitchWithValue(QStringLiteral("--ppapi-flash-version"), kFlashVersion);
}

void RegisterLocalScheme(CefRefPtr<CefSchemeRegistrar> registrar) {
  registrar->AddCustomScheme(QStringLiteral("local"), true, true, false);
}

void InitializeModule() {
  TEngineConfig& config = EngineConfig();
  config.RemoteDebuggingPort = 9000;
  config.RenderProcessHandler = std::make_shared<TCustomRenderProcessHandler>();
  config.BrowserProcessHandler = std::make_shared<TBrowserProcessHandler>();
}

// The engine is unloaded before the callbacks and handlers it was given are released.
void FinalizeModule() {
  UnloadEngine();
  TEngineConfig& config = EngineConfig();
  config.OnBeforeCommandLineProcessing = nullptr;
  config.OnRegisterCustomSchemes = nullptr;
  config.RenderProcessHandler.reset();
  config.BrowserProcessHandler.reset();
}

void ConfigureEngine(int argc, char** argv) {
  TEngineConfig& config = EngineConfig();
  config.OnBeforeCommandLineProcessing = ApplyEngineSwitches;
  // Absolute: a relative profile path silently stops local storage persisting.
  config.CachePath = QDir::current().absoluteFilePath(QStringLiteral("cache"));
  config.OnRegisterCustomSchemes = RegisterLocalScheme;
  config.SingleProcess = false;
  config.MainArgs.argc = argc;
  config.MainArgs.argv = argv;
}

QString LastChanceReportText(const std::exception& error) {
  QString message = QString::fromLocal8Bit(error.what());
  if (!message.endsWith('.')) message += '.';
  // This arg call fills its four places in one pass, so a %1 inside the error's message stays as
  // text. The address is padded to 16 upper-case hex digits: 0x401a2b becomes 0000000000401A2B.
  return QStringLiteral("Exception %1 in module %2 at %3.\n%4")
      .arg(ClassName(error), QStringLiteral("karvesta"),
           QStringLiteral("%1").arg(quintptr(&RunClient), 16, 16, QLatin1Char('0')).toUpper(), message);
}

void ShowLastChanceReport(const std::exception& error) {
  const QString text = LastChanceReportText(error);
  std::fprintf(stderr, "Application Error: %s\n", text.toLocal8Bit().constData());
  std::fflush(stderr);
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  std::unique_ptr<QApplication> own;
  // qApp is null when the error came before RunClient built its application, and a message box
  // needs one. The arguments are static because QApplication keeps referring to them.
  if (!qApp) {
    static int argc = 1;
    static char name[] = "karvesta";
    static char* argv[] = {name, nullptr};
    own = std::make_unique<QApplication>(argc, argv);
  }
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text, QMessageBox::Ok);
  box.exec();
}

int RunClient(int argc, char** argv) {
  InitializeModule();
  ConfigureEngine(argc, argv);
  int exitCode = 0;
  // Declared outside the try block so that the error box can still use it and it outlasts the
  // engine's unloading.
  std::unique_ptr<TApplication> application;
  try {
    // A false result skips the window and leaves the exit code at 0.
    if (LoadEngine()) {
      CefRegisterSchemeHandlerFactory(QStringLiteral("local"), QString(), std::make_shared<TFileSchemeFactory>());
      TEngineConfig& config = EngineConfig();
      application = std::make_unique<TApplication>(config.MainArgs.argc, config.MainArgs.argv);
      application->setApplicationName(QStringLiteral("Karvesta"));
      application->setWindowIcon(QIcon(QStringLiteral(":/icons/karvesta.png")));
      auto form = std::make_unique<TMainForm>();
      form->show();
      exitCode = application->exec();
      // Windows go before the engine; the engine before the GUI application.
      form.reset();
    }
  } catch (const std::exception& error) {
    ShowLastChanceReport(error);
    exitCode = 1;
  }
  FinalizeModule();
  application.reset();
  return exitCode;
}

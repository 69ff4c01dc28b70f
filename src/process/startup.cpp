#include "process/startup.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QFile>
#include <QLoggingCategory>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/file_scheme.h"
#include "engine/loader.h"
#include "gui/application.h"
#include "process/log_cap.h"
#include "window/main.h"
#include "process/quit_signals.h"
#include "ui_main.h"
#include "page/render_process.h"
#include "process/start_report.h"
#include "window/command_keys.h"

namespace {

// What the player reads on the terminal and in the log: "karvesta: ..." lines.
Q_LOGGING_CATEGORY(lcKarvesta, "karvesta", QtInfoMsg)

const char kFlashFileName[] = "pepflashplayer32_32_0_0_223.dll";
const char kFlashVersion[] = "32_0_0_223";

class TBrowserProcessHandler : public CefBrowserProcessHandler {};

QString ExecutableFolder() {
  // Read from the kernel: the GUI application may not exist yet.
  QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  QString folder = QFileInfo(exe).absolutePath();
  return folder.endsWith('/') ? folder : folder + '/';
}

// Qt options that take the next argument as their value: one left last would
// take the first engine switch instead.
bool TakesQtValue(QByteArray arg) {
  if (arg.startsWith("--")) arg.remove(0, 1);
  static const char* const options[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                        "-qwindowgeometry", "-geometry", "-qwindowtitle", "-title",
                                        "-qwindowicon", "-icon", "-display", "-name", "-style",
                                        "-stylesheet", "-session"};
  for (const char* o : options)
    if (arg == o) return true;
  return false;
}

// Qt's own options that take no value.
bool IsQtFlag(QByteArray arg) {
  if (arg.startsWith("--")) arg.remove(0, 1);
  for (const char* o : {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync", "-testability"})
    if (arg == o) return true;
  return false;
}

// A role switch makes the engine run this browser process as one of its helpers,
// which it is never here (Qt starts its own).
bool IsRoleSwitch(const QByteArray& arg) {
  return (arg.startsWith("--type=") || arg.startsWith("-type=")) && !arg.endsWith("=");
}

std::vector<QByteArray>& ArgumentStore() {
  static std::vector<QByteArray> store;
  return store;
}

QString ClassName(const std::exception& error) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status),
                                              std::free);
  return QString::fromLatin1(status == 0 && name ? name.get() : typeid(error).name());
}

// Reads the font configuration on another core while the engine's libraries load and the
// display connection is made; the window's first widgets would otherwise wait for it. Done
// before the GUI application uses fonts, so that the two never read it at once.
class FontConfigReader {
 public:
  FontConfigReader() {
    // Qt's GUI library brings the font configuration library; without it there is nothing to do.
    if (auto init = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "FcInit"))) FThread = std::thread(init);
  }
  ~FontConfigReader() { Done(); }
  void Done() {
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::thread FThread;
};

}  // namespace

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
  config.MainArgs = SafeArguments(argc, argv);
}

int UnknownArgument(int argc, char** argv) {
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    const QByteArray arg(argv[i]);
    if (TakesQtValue(arg)) {
      ++i;  // its value, whatever it looks like
      continue;
    }
    // The engine reads --name and --name=value (-name=value too) and passes over the ones it
    // does not know, as Chromium does.
    if (arg.startsWith("--") || (arg.startsWith('-') && arg.size() > 1 && arg.contains('='))) continue;
    if (IsQtFlag(arg)) continue;
    return i;  // a short option of none of them, or an operand: the client opens no files or addresses
  }
  return -1;
}

CefMainArgs SafeArguments(int argc, char** argv) {
  std::vector<QByteArray> kept;
  kept.emplace_back(argc > 0 && argv && argv[0] ? argv[0] : "karvesta");
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    const QByteArray arg(argv[i]);
    if (IsRoleSwitch(arg)) {
      qCWarning(lcKarvesta, "ignoring %s: the client always runs as the browser", argv[i]);
      continue;
    }
    // The engine would read its own switches after it as mere arguments.
    if (arg == "--") {
      qCWarning(lcKarvesta, "ignoring --: it would end the engine's switches");
      continue;
    }
    kept.push_back(arg);
  }
  if (kept.size() > 1 && TakesQtValue(kept.back())) {
    qCWarning(lcKarvesta, "ignoring %s: it needs a value", kept.back().constData());
    kept.pop_back();
  }
  static std::vector<char*> pointers;
  ArgumentStore() = std::move(kept);
  pointers.clear();
  for (QByteArray& a : ArgumentStore()) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  CefMainArgs args;
  args.argc = int(ArgumentStore().size());
  args.argv = pointers.data();
  return args;
}

QIcon ApplicationIcon() {
  // Every size drawn for it: the window list and Alt+Tab would scale one large image down.
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128})
    icon.addFile(QStringLiteral(":/icons/karvesta-%1.png").arg(size), QSize(size, size));
  icon.addFile(QStringLiteral(":/icons/karvesta.png"), QSize(256, 256));
  return icon;
}

QString ProfileProblem(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat info;
  if (::stat(native.constData(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return QStringLiteral("it is a file, not a folder");
  } else if (::mkdir(native.constData(), 0700) != 0) {
    return QString::fromLocal8Bit(std::strerror(errno));
  }
  if (::access(native.constData(), R_OK | W_OK | X_OK) != 0) return QString::fromLocal8Bit(std::strerror(errno));
  return QString();
}

QString LastChanceReportText(const std::exception& error) {
  QString message = QString::fromLocal8Bit(error.what());
  if (!message.endsWith('.')) message += '.';
  return QStringLiteral("Exception %1 in module %2 at %3.\n%4")
      .arg(ClassName(error), QStringLiteral("karvesta"),
           QStringLiteral("%1").arg(quintptr(&RunClient), 16, 16, QLatin1Char('0')).toUpper(), message);
}

void ShowLastChanceReport(const std::exception& error) {
  const QString text = LastChanceReportText(error);
  const char* display = std::getenv("DISPLAY");
  const bool hasDisplay = display && *display;
  std::fflush(stderr);
  StartReport::Fail(QString::fromLocal8Bit(error.what()), QStringLiteral("Application Error: ") + text,
                    hasDisplay ? StartReport::TPlace::TerminalOnly : StartReport::TPlace::NoBox);
  if (!hasDisplay) return;
  std::unique_ptr<QApplication> own;
  if (!qApp) {
    static int argc = 1;
    static char name[] = "karvesta";
    static char* argv[] = {name, nullptr};
    StartReport::TFatalQtErrorsEndTheStart noDisplayIsNoCrash;
    own = std::make_unique<QApplication>(argc, argv);
  }
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text, QMessageBox::Ok);
  box.exec();
}

// Asks whether to go on without a profile; false: the player chose to stop.
bool GoOnWithoutProfile(const QString& path, const QString& problem) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Karvesta"),
                  QStringLiteral("Your profile cannot be kept in the folder\n%1\n(%2).").arg(path, problem));
  box.setInformativeText(QStringLiteral(
      "The game can still be played, but nothing it stores (cookies, logins, settings) will be kept "
      "once you close the client. To keep it, make that folder one you can write to and start again."));
  QPushButton* goOn = box.addButton(QStringLiteral("Play without keeping anything"), QMessageBox::AcceptRole);
  QPushButton* quit = box.addButton(QStringLiteral("Quit"), QMessageBox::RejectRole);
  box.setDefaultButton(goOn);
  box.setEscapeButton(quit);
  quit->setShortcut(QuitKey());  // as in every other window of the client
  box.exec();
  return box.clickedButton() == goOn;
}

int RunClient(int argc, char** argv) {
  InitializeModule();
  ConfigureEngine(argc, argv);
  TEngineConfig& config = EngineConfig();
  // An unusable profile folder is said, and the engine runs off the record
  // instead of failing to keep anything without a word.
  const QString profile = config.CachePath;
  const QString profileProblem = ProfileProblem(profile);
  if (!profileProblem.isEmpty()) {
    qCWarning(lcKarvesta, "cannot keep the profile in %s (%s)", QFile::encodeName(profile).constData(),
              profileProblem.toLocal8Bit().constData());
    config.CachePath.clear();
  }
  int exitCode = 0;
  std::unique_ptr<TApplication> application;
  try {
    FontConfigReader fonts;
    if (LoadEngine()) {
      {
        StartReport::TFatalQtErrorsEndTheStart noDisplayIsNoCrash;
        application = std::make_unique<TApplication>(config.MainArgs.argc, config.MainArgs.argv);
      }
      fonts.Done();
      application->setApplicationName(QStringLiteral("Karvesta"));
      application->setWindowIcon(ApplicationIcon());
      if (!profileProblem.isEmpty() && !GoOnWithoutProfile(profile, profileProblem)) {
        FinalizeModule();
        application.reset();
        return 1;
      }
      // With the application there, the registration opens the engine's profile, which starts
      // the engine and its helper processes: they start while the window is being built.
      CefRegisterSchemeHandlerFactory(QStringLiteral("local"), QString(), std::make_shared<TFileSchemeFactory>());
      auto form = std::make_unique<TMainForm>();
      // After the engine's start, which resets these signals to their defaults.
      TMainForm* window = form.get();
      QuitSignals::Install([window] { window->Exit1Click(window->ui->Exit1); });
      form->show();
      StartReport::WindowShown();
      LogCap::Keep(form.get());
      exitCode = application->exec();
      // Windows go before the engine; the engine before the GUI application.
      form.reset();
    }
  } catch (const std::exception& error) {
    ShowLastChanceReport(error);
    exitCode = 1;
  }
  FinalizeModule();
  QuitSignals::Uninstall();
  application.reset();
  return exitCode;
}

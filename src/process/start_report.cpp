/*
 * Reports a failed start: the technical detail goes to standard error, and a short reason to the
 * launcher's terminal, a desktop notification or a message box. Init chooses the place from the
 * environment and has to run before standard error is replaced; WindowShown later narrows reports
 * to standard error alone. While a guard object lives, a message handler turns Qt's fatal messages
 * into such a report and ends the process. The state is held in plain file-level variables without
 * locking.
 */
#include "process/start_report.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace StartReport {
namespace {

enum class TWhere { Log, Terminal, Desktop };
TWhere gWhere = TWhere::Log;
int gTerminal = -1;  // the launcher's terminal, while no window is up
int gStderr = STDERR_FILENO;  // standard error as the run found it
QString gLogPath;
// Set while Fail runs, so that a failure inside the report itself cannot start a second one.
bool gReporting = false;

// Goes on after a partial write or an interrupting signal; any other error ends it silently, since
// there is nowhere left to report it.
void WriteAll(int fd, const QByteArray& text) {
  const char* p = text.constData();
  qsizetype left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= n;
  }
}

bool HasSessionBus() {
  if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  struct stat info;
  return !runtime.isEmpty() && ::stat((runtime + "/bus").constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// notify-send, waited for a few seconds at most; false when it is missing or failed.
bool Notify(const QString& reason, const QString& log) {
  if (!HasSessionBus()) return false;
  const QByteArray body = (log.isEmpty() ? reason : reason + QStringLiteral("\nMore in the log: ") + log).toLocal8Bit();
  // An argument list without a shell, so the reason needs no shell quoting. The pointers into
  // `body` must stay valid until the spawn.
  const char* argv[] = {"notify-send", "--app-name=Karvesta", "--icon=karvesta", "--urgency=critical",
                        "Karvesta cannot start", body.constData(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "notify-send", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  // 100 polls with a 50 ms nap after each make about 5 seconds; after that the child is killed and
  // reaped, so no zombie stays behind.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    const timespec nap{0, 50 * 1000 * 1000};
    ::nanosleep(&nap, nullptr);
  }
  // A notification server that hangs: the player has the box instead, or the log.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

QtMessageHandler gPreviousHandler = nullptr;
// Messages that are not fatal pass to the earlier handler. A fatal one must not return from here,
// because Qt would then abort the process. NoBox is used because a box would need the display that
// may just have failed.
void FatalEndsTheStart(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (gPreviousHandler)
      gPreviousHandler(type, context, message);
    else
      std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
    return;
  }
  const QString detail = QStringLiteral("Application Error: ") + message;
  if (gReporting)  // the report's own box cannot be shown: what it said is in the log already
    WriteAll(gStderr, detail.toLocal8Bit() + '\n');
  else
    Fail(DisplayFailureReason(message), detail, TPlace::NoBox);
  // Ends at once, without exit handlers or destructors, which could touch a half-built application
  // object.
  std::_Exit(1);
}

void Box(const QString& reason, const QString& log) {
  const QByteArray display = qgetenv("DISPLAY");
  // Building an application object without a display would only raise another fatal error.
  if (display.isEmpty()) return;
  std::unique_ptr<QApplication> own;
  if (!qApp) {
    // Static because QApplication keeps references to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "karvesta";
    static char* argv[] = {name, nullptr};
    // If the display cannot be opened, the fatal message arrives with gReporting set: it is
    // written to standard error and the run ends with code 1.
    TFatalQtErrorsEndTheStart noDisplayIsNoCrash;
    own = std::make_unique<QApplication>(argc, argv);
  }
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Karvesta"), QStringLiteral("Karvesta cannot start: ") + reason,
                  QMessageBox::Ok);
  if (!log.isEmpty()) box.setInformativeText(QStringLiteral("More in the log:\n") + log);
  box.exec();
}

}  // namespace

void Init() {
  // Kept before the engine's output filter puts a pipe in standard error's place: what is
  // said here must reach the log before an exit that runs no handlers.
  const int kept = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  // The copy is numbered 10 or higher, which keeps it off descriptor 3, tested below as the
  // launcher's terminal.
  if (kept >= 0) gStderr = kept;
  struct stat info;
  if (::fstat(STDERR_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/fd/2", path, sizeof path - 1);
    // readlink adds no terminator, so its returned length bounds the path.
    if (n > 0 && path[0] == '/') gLogPath = QFile::decodeName(QByteArray(path, int(n)));
  }
  const QByteArray where = qgetenv("KARVESTA_REPORT");
  qunsetenv("KARVESTA_REPORT");
  // Any other value, or a descriptor 3 that is no terminal, leaves gWhere at Log.
  if (where == "terminal") {
    // Only a terminal counts: a descriptor 3 left open by chance is not the player's.
    if (::fcntl(3, F_GETFD) >= 0 && ::isatty(3)) {
      gTerminal = 3;
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      gWhere = TWhere::Terminal;
    }
  } else if (where == "desktop") {
    gWhere = TWhere::Desktop;
  }
}

void WindowShown() {
  if (gTerminal >= 0) ::close(gTerminal);
  // Reset so that a second call closes nothing and no later write lands in a reused descriptor.
  gTerminal = -1;
  gWhere = TWhere::Log;
}

TFatalQtErrorsEndTheStart::TFatalQtErrorsEndTheStart() : FPrevious(qInstallMessageHandler(FatalEndsTheStart)) {
  // Nested (the report's own box): the outer one already forwards to the first handler.
  if (FPrevious != FatalEndsTheStart) gPreviousHandler = FPrevious;
}
// Guards must end in the reverse order of their making, as each puts back the handler it found.
// Only the outermost clears gPreviousHandler; an inner one leaves it for the outer to forward to.
TFatalQtErrorsEndTheStart::~TFatalQtErrorsEndTheStart() {
  qInstallMessageHandler(FPrevious);
  if (FPrevious != FatalEndsTheStart) gPreviousHandler = nullptr;
}

QString LogPath() { return gLogPath; }

int OriginalStderr() { return gStderr; }

// Restores what Init removed, the variable and the terminal's inheritance across exec, so that the
// new run's Init finds both. After WindowShown nothing is handed on.
void HandOnToExec() {
  if (gWhere == TWhere::Terminal && gTerminal >= 0) {
    ::fcntl(gTerminal, F_SETFD, 0);
    qputenv("KARVESTA_REPORT", "terminal");
  } else if (gWhere == TWhere::Desktop) {
    qputenv("KARVESTA_REPORT", "desktop");
  }
}

// Relies on the words "platform plugin" in Qt's message; other texts come back unchanged. With
// QT_QPA_PLATFORM=wayland the reason names wayland; with it unset or starting with xcb, DISPLAY
// decides, so ":5" gives "the display :5 cannot be opened".
QString DisplayFailureReason(const QString& qtMessage) {
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  if (!qtMessage.contains(QStringLiteral("platform plugin"))) return qtMessage;
  if (!platform.isEmpty() && !platform.startsWith(QStringLiteral("xcb")))
    return QStringLiteral("the window system \"%1\" (QT_QPA_PLATFORM) cannot be used").arg(platform);
  const QString display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty())
    return QStringLiteral("there is no display to open its window on (DISPLAY is not set): start it in a desktop session");
  return QStringLiteral("the display %1 cannot be opened").arg(display);
}

void Fail(const QString& reason, const QString& detail, TPlace place) {
  if (gReporting) return;
  gReporting = true;
  // Written first, so that the log has it even if the notification or box below gets stuck.
  if (!detail.isEmpty()) {
    WriteAll(gStderr, detail.toLocal8Bit() + (detail.endsWith('\n') ? "" : "\n"));
  }
  const QString log = LogPath();
  switch (gWhere) {
    // Here `reason` is not written at all: what the log should hold must be in `detail`.
    case TWhere::Log: break;
    case TWhere::Terminal: {
      QString text = QStringLiteral("karvesta: cannot start: ") + reason + '\n';
      if (!log.isEmpty()) text += QStringLiteral("karvesta: more in the log: ") + log + '\n';
      WriteAll(gTerminal, text.toLocal8Bit());
      break;
    }
    case TWhere::Desktop:
      if (place == TPlace::TerminalOnly) break;
      // Only Everywhere falls back to a box; with NoBox a failed notification leaves just the
      // detail on standard error.
      if (!Notify(reason, log) && place == TPlace::Everywhere) Box(reason, log);
      break;
  }
  gReporting = false;
}

// For the desktop, "karvesta: bad option -x" followed by a usage line becomes "bad option -x".
// Fail gets an empty detail there because the full text has already gone to standard error.
void BadArguments(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit() + (text.endsWith('\n') ? "" : "\n");
  WriteAll(gStderr, bytes);
  if (gWhere == TWhere::Terminal)
    WriteAll(gTerminal, bytes);
  else if (gWhere == TWhere::Desktop)
    Fail(text.section('\n', 0, 0).remove(QRegularExpression(QStringLiteral("^karvesta: "))), QString(), TPlace::Everywhere);
}

}  // namespace StartReport

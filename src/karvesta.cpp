// The program's entry: one run of the client.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process/log_filter.h"
#include "process/single_instance.h"
#include "process/start_report.h"
#include "process/startup.h"
#include "window/command_keys.h"

namespace {

#define KARVESTA_USAGE "Usage: karvesta [-h|--help] [--version]\n"
const char kHelp[] =
    KARVESTA_USAGE
    "\n"
    "Plays the browser game Karvesta (" KARVESTA_HOME_PAGE ") in a window of its own.\n"
    "\n"
    "The profile (cookies, the game's storage) is the folder \"cache\" in the folder the\n"
    "client starts in; the command karvesta and the menu entry start it in\n"
    "${XDG_DATA_HOME:-~/.local/share}/karvesta. A second start with the same profile\n"
    "brings the running client's window to the front.\n"
    "\n";
// Then "Keys: " and the command keys.
const char kHelpOptions[] =
    "\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Options of Qt (-platform, -display ...) and switches of the engine (--name=value)\n"
    "are passed on to them.\n";

// Answered before anything else: no display, no engine.
bool AnswerInfoOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kHelp, stdout);
      std::fputs(qPrintable(QStringLiteral("Keys: %1.\n").arg(CommandKeysHelp())), stdout);
      std::fputs(kHelpOptions, stdout);
      return true;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::fputs("karvesta " KARVESTA_VERSION "\n", stdout);
      return true;
    }
  }
  return false;
}

// The debugging port is fixed: a client of another profile may already hold it, and the
// engine would then run without one and say nothing.
constexpr uint16_t kDebugPort = 9000;  // as start-up configures the engine
void WarnWhenDebugPortTaken() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kDebugPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    std::fputs("karvesta: another program holds the debugging port 9000; this client runs without it\n", stderr);
  ::close(fd);
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A process that has ended but whose parent has not collected it yet.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

bool WaitGone(pid_t pid, int ms) {
  QDeadlineTimer deadline(ms);
  while (!Gone(pid)) {
    if (deadline.hasExpired()) return false;
    ::usleep(50000);
  }
  return true;
}

// A client that holds the profile and does not answer (waiting on a drive that
// does not respond, say) would lock the player out: say so on screen and
// offer to end it. True once it has gone.
bool OfferToEnd(int argc, char** argv, qint64 holder) {
  const char* display = std::getenv("DISPLAY");
  if (holder <= 0 || ((!display || !*display) && !std::getenv("WAYLAND_DISPLAY"))) return false;
  // A display that cannot be reached leaves the message on standard error alone.
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        if (type == QtFatalMsg) std::_Exit(1);
      });
  // The client that starts after the box logs as it always does.
  struct Restore {
    QtMessageHandler handler;
    ~Restore() { qInstallMessageHandler(handler); }
  } restore{previous};
  QApplication application(argc, argv);
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Karvesta"),
                  QStringLiteral("Karvesta is already running (process %1), but it does not answer.").arg(holder));
  box.setInformativeText(QStringLiteral(
      "It may be waiting for a drive or a network share that does not respond. You can end it and start "
      "again; what it has not saved yet is lost."));
  QPushButton* end = box.addButton(QStringLiteral("End it and start again"), QMessageBox::AcceptRole);
  QPushButton* quit = box.addButton(QStringLiteral("Quit"), QMessageBox::RejectRole);
  box.setDefaultButton(end);
  box.setEscapeButton(quit);
  quit->setShortcut(QuitKey());
  box.exec();
  if (box.clickedButton() != end) return false;
  const pid_t pid = pid_t(holder);
  ::kill(pid, SIGTERM);
  if (!WaitGone(pid, 3000)) {
    ::kill(pid, SIGKILL);
    if (!WaitGone(pid, 10000)) {
      std::fprintf(stderr, "karvesta: process %lld did not end\n", static_cast<long long>(holder));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInfoOption(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  StartReport::Init();
  const int unknown = UnknownArgument(argc, argv);
  if (unknown > 0) {
    const QString arg = QString::fromLocal8Bit(argv[unknown]);
    const QString what = arg.startsWith('-') && arg.size() > 1 ? QStringLiteral("unknown option ") + arg
                                                               : QStringLiteral("unexpected argument \"%1\"").arg(arg);
    StartReport::BadArguments(QStringLiteral("karvesta: ") + what + QStringLiteral("\n" KARVESTA_USAGE));
    return 2;
  }
  // The desktop's scale (Xft.dpi, GNOME's and KDE's settings): the window, the page, the
  // popups' bars and the dialogs grow alike.
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  // The same folder that the engine is given as its profile.
  const QString profile = QDir::current().canonicalPath() + QStringLiteral("/cache");
  qint64 holder = 0;
  switch (SingleInstance::Claim(profile, &holder)) {
    case SingleInstance::TClaim::Primary: break;
    case SingleInstance::TClaim::HandedOver:
      std::fprintf(stdout, "karvesta: the client is already running with this profile; its window is now in front\n");
      return 0;
    case SingleInstance::TClaim::NoAnswer: {
      const QString reason = QStringLiteral("a client (process %1) is already running with the profile %2 but does not answer")
                                 .arg(holder)
                                 .arg(profile);
      // Where a display is there, the box that offers to end it says it.
      const char* display = std::getenv("DISPLAY");
      const bool box = holder > 0 && ((display && *display) || std::getenv("WAYLAND_DISPLAY"));
      StartReport::Fail(reason, QStringLiteral("karvesta: ") + reason,
                        box ? StartReport::TPlace::TerminalOnly : StartReport::TPlace::NoBox);
      if (OfferToEnd(argc, argv, holder)) {
        // A fresh start, as if the stuck client had never been there.
        StartReport::HandOnToExec();
        ::execv("/proc/self/exe", argv);
        std::perror("karvesta: cannot start again");
      }
      return 1;
    }
  }
  WarnWhenDebugPortTaken();
  LogFilter::Install();
  return RunClient(argc, argv);
}

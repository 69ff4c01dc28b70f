// The program's entry: one run of the client.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "single_instance.h"
#include "start_report.h"
#include "startup.h"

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
    "\n"
    "Keys: F12 developer tools, Ctrl+Q quit.\n"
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
      StartReport::Fail(reason, QStringLiteral("karvesta: ") + reason);
      return 1;
    }
  }
  WarnWhenDebugPortTaken();
  return RunClient(argc, argv);
}

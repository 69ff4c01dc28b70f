#include "process/quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace QuitSignals {
namespace {

// SIGHUP: the terminal the client was started from was closed.
const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Taken before main: the engine's start resets every handler, so `nohup karvesta`
// would otherwise be ended by the hang-up it asked to be spared.
const bool gHangUpIgnored = [] {
  struct sigaction current = {};
  return sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}();

int gPipe[2] = {-1, -1};
volatile sig_atomic_t gReceived = 0;
QSocketNotifier* gNotifier = nullptr;
std::function<void()> gQuit;

// Only async-signal-safe calls in here: the loop does the work.
void OnSignal(int sig) {
  if (gReceived) {
    // Asked again while closing: the default action, once this handler returns.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    return;
  }
  gReceived = sig;
  const int saved = errno;
  const char byte = char(sig);
  ssize_t ignored = write(gPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void SetHandlers(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int s : kSignals) sigaction(s, &action, nullptr);
  if (gHangUpIgnored && handler != SIG_DFL) signal(SIGHUP, SIG_IGN);
}

}  // namespace

void Install(std::function<void()> quit) {
  if (gNotifier || !QCoreApplication::instance()) return;
  if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gQuit = std::move(quit);
  // Deleted by Uninstall, which runs before the application goes.
  gNotifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read);
  QObject::connect(gNotifier, &QSocketNotifier::activated, [] {
    char bytes[16];
    while (read(gPipe[0], bytes, sizeof bytes) > 0) {
    }
    gNotifier->setEnabled(false);  // one quit; a later signal ends the process
    if (gQuit) gQuit();
  });
  SetHandlers(OnSignal);
}

void Uninstall() {
  if (!gNotifier) return;
  SetHandlers(SIG_DFL);
  delete gNotifier;
  gNotifier = nullptr;
  gQuit = nullptr;
  for (int& fd : gPipe) {
    close(fd);
    fd = -1;
  }
  gReceived = 0;
}

}  // namespace QuitSignals

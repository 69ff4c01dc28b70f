#include "process/log_filter.h"

#include <QByteArray>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace LogFilter {
namespace {

const char kBrowserPath[] = "/devtools/browser/";

int gOriginal = -1;  // where standard error went before
int gRead = -1;
std::mutex gMutex;   // held while a piece is filtered and written
QByteArray gPending;  // a line not yet whole
std::atomic<bool> gRestored{false};

void WriteAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(gOriginal, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= size_t(n);
  }
}

// The id is what follows the browser path up to the line's end or a space.
void WriteLine(QByteArray line) {
  const int at = line.indexOf(kBrowserPath);
  if (at >= 0) {
    const int from = at + int(sizeof kBrowserPath) - 1;
    int to = from;
    while (to < line.size() && line[to] != '\n' && line[to] != ' ' && line[to] != '\r') ++to;
    line.remove(from, to - from);
    // The engine's own start is past the one line worth hiding: this process's
    // messages go straight to standard error again (a crash report must not
    // wait on a thread). Its helpers keep the pipe.
    if (!gRestored.exchange(true)) ::dup2(gOriginal, STDERR_FILENO);
  }
  WriteAll(line.constData(), size_t(line.size()));
}

void Take(const char* data, size_t size) {
  gPending.append(data, int(size));
  int end;
  while ((end = gPending.indexOf('\n')) >= 0) {
    WriteLine(gPending.left(end + 1));
    gPending.remove(0, end + 1);
  }
  // A very long line without its end yet passes in parts.
  if (gPending.size() > 65536 && gPending.indexOf(kBrowserPath) < 0) {
    WriteAll(gPending.constData(), size_t(gPending.size()));
    gPending.clear();
  }
}

void Pump() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(gRead, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(gMutex);
    Take(buffer, size_t(n));
  }
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gPending.isEmpty()) WriteLine(gPending);
  gPending.clear();
}

// At exit: what is still in the pipe reaches the log.
void Flush() {
  if (!gRestored.exchange(true)) ::dup2(gOriginal, STDERR_FILENO);
  for (int i = 0; i < 50; ++i) {
    int left = 0;
    if (::ioctl(gRead, FIONREAD, &left) != 0 || left <= 0) break;
    ::usleep(2000);
  }
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gPending.isEmpty()) WriteLine(gPending);
  gPending.clear();
}

}  // namespace

void Install() {
  if (gOriginal >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (original < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  std::fflush(stderr);
  // dup2 gives standard error without close-on-exec: the engine's helpers inherit it.
  if (::dup2(fds[1], STDERR_FILENO) < 0) {
    ::close(original);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  ::close(fds[1]);
  gOriginal = original;
  gRead = fds[0];
  std::thread(Pump).detach();
  std::atexit(Flush);
}

}  // namespace LogFilter

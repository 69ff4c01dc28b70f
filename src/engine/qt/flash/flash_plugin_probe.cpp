// Whether the file at the plug-in's path is a plug-in this machine can load.
// The likeliest stranger under the plug-in's Windows name is the Windows
// library itself.
#include "engine/qt/flash/flash_emulator.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine {

namespace {

bool readElfHeader(const QString& path, Elf64_Ehdr& header) {
  QFile file(path);
  std::memset(&header, 0, sizeof header);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const qint64 got = file.read(reinterpret_cast<char*>(&header), sizeof header);
  return got >= qint64(EI_NIDENT) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
}

// Loads the file in a child process, so that a library that crashes or
// hangs while it loads harms nothing; empty when it loaded.
QString loadProblem(const QString& path) {
  int out[2];
  if (pipe(out) != 0) return QString();  // cannot tell: leave it to the engine
  const QByteArray file = QFile::encodeName(path);
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return QString();
  }
  if (child == 0) {
    close(out[0]);
    void* handle = dlopen(file.constData(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      if (why && write(out[1], why, std::strlen(why)) < 0) _exit(2);
    }
    _exit(handle ? 0 : 1);
  }
  close(out[1]);
  QByteArray why;
  bool timedOut = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, 10000);
    if (ready == 0) {
      timedOut = true;
      break;
    }
    if (ready < 0) break;
    char buffer[512];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    why.append(buffer, int(n));
  }
  close(out[0]);
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return QStringLiteral("it did not finish loading within 10 s");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return QString();
  if (!why.isEmpty()) return QString::fromLocal8Bit(why);
  return QStringLiteral("it could not be loaded");
}

}  // namespace

QString pluginProblem(const QString& path) {
  Elf64_Ehdr file, own;
  if (!readElfHeader(path, file)) {
    QFile f(path);
    const bool windows = f.open(QIODevice::ReadOnly) && f.read(2) == "MZ";
    return windows ? QStringLiteral("it is a Windows library")
                   : QStringLiteral("it is not a shared library");
  }
  if (!readElfHeader(moduleFile(), own)) return QString();  // nothing to compare with: the engine decides
  // Class, byte order and machine sit at the same offsets in both classes.
  const Elf32_Ehdr& file32 = reinterpret_cast<const Elf32_Ehdr&>(file);
  if (file.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || file.e_ident[EI_DATA] != own.e_ident[EI_DATA] ||
      file32.e_machine != reinterpret_cast<const Elf32_Ehdr&>(own).e_machine)
    return QStringLiteral("it is a library for another kind of machine");
  if (file32.e_type != ET_DYN) return QStringLiteral("it is not a shared library");
  return loadProblem(path);
}

}  // namespace engine

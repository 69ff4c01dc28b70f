// Whether the file at the plug-in's path is a plug-in this machine can load.
// The likeliest stranger under the plug-in's Windows name is the Windows
// library itself.
#include "engine/qt/flash/flash_emulator.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// The check's program beside this module (flash_plugin_probe_helper.cpp).
const char kProbeProgram[] = "karvesta-flash-probe";
constexpr int kProbeSeconds = 10;

// Loads the file in a helper process started fresh, so that a library that
// crashes or hangs while it loads harms nothing, and so that nothing of this
// process is in its way: a fork() of it would carry locks that its other
// threads (the font thread at start-up) held at that moment, never to be
// released. Empty when it loaded.
QString loadProblem(const QString& path) {
  const QString module = moduleFile();
  if (module.isEmpty()) return QString();  // cannot tell: leave it to the engine
  QByteArray program = QFile::encodeName(QFileInfo(module).absolutePath() + QLatin1Char('/') + kProbeProgram);
  // A bare name would have the loader search its library path.
  QByteArray file = QFile::encodeName(QFileInfo(path).absoluteFilePath());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return QString();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* const args[] = {program.data(), file.data(), nullptr};
  pid_t child = -1;
  const int failed = posix_spawn(&child, program.constData(), &actions, &attributes, args, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (failed) {
    close(out[0]);
    std::fprintf(stderr, "karvesta: the Flash plug-in's check %s did not start (%s): the engine loads %s unchecked\n",
                 program.constData(), std::strerror(failed), file.constData());
    return QString();
  }
  QByteArray why;
  bool ended = false;  // the check closed its end: it is done
  const QDeadlineTimer deadline(kProbeSeconds * 1000);
  while (!deadline.hasExpired()) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, int(qMax<qint64>(deadline.remainingTime(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[512];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    if (why.size() < 4096) why.append(buffer, int(n));
  }
  close(out[0]);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return QStringLiteral("it did not finish loading within %1 s").arg(kProbeSeconds);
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

#include "process/log_cap.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/start_report.h"

namespace LogCap {
namespace {

// The log as standard error was at the start: the engine's output filter may have put a
// pipe in standard error's place since.
int Log() { return StartReport::OriginalStderr(); }

bool AppendedFile() {
  struct stat info;
  if (::fstat(Log(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int flags = ::fcntl(Log(), F_GETFL);
  return flags >= 0 && (flags & O_APPEND);
}

}  // namespace

bool Check(qint64 limit) {
  struct stat info;
  if (!AppendedFile() || ::fstat(Log(), &info) != 0 || info.st_size <= limit) return false;
  const QString path = StartReport::LogPath();
  if (path.isEmpty()) return false;
  // The engine's helper processes write into the same open file (through the output
  // filter or not): it is copied and emptied
  // in place, not renamed, so that their lines keep coming here. A line written between
  // the copy and the emptying is lost.
  QFile log(path);
  QSaveFile old(path + QStringLiteral(".old"));
  if (!log.open(QIODevice::ReadOnly) || !old.open(QIODevice::WriteOnly)) return false;
  const QByteArray text = log.readAll();
  if (old.write(text) != text.size() || !old.commit()) return false;
  if (::ftruncate(Log(), 0) != 0) return false;
  const QByteArray note = "=== " + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8() +
                          " UTC the lines before are in " + QFile::encodeName(path) + ".old\n";
  return ::write(Log(), note.constData(), size_t(note.size())) >= 0;
}

void Keep(QObject* owner) {
  if (!AppendedFile()) return;
  Check();
  auto* timer = new QTimer(owner);
  timer->setTimerType(Qt::VeryCoarseTimer);
  timer->setInterval(60 * 1000);
  QObject::connect(timer, &QTimer::timeout, timer, [] { Check(); });
  timer->start();
}

}  // namespace LogCap

// The engine's HTTP and GPU caches in the folder that Chromium's --disk-cache-dir
// switch names (the installed launcher gives the user's cache folder); cookies and
// storage stay in the profile. Without the switch both caches stay in the profile.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineProfile>

#include "engine/qt/engine_internal.h"

namespace engine {
namespace {

QString DiskCacheDir() {
  const QString prefix = QStringLiteral("--disk-cache-dir=");
  QString dir;
  for (const QString& argument : QCoreApplication::arguments())
    if (argument.startsWith(prefix)) dir = argument.mid(prefix.size());
  return dir.isEmpty() ? QString() : QDir::cleanPath(QDir::current().absoluteFilePath(dir));
}

// This engine keeps its GPU cache beside the storage whatever the cache path is:
// a link sends it after the HTTP cache.
void LinkGpuCache(const QString& storage, const QString& cache) {
  const QString link = storage + QStringLiteral("/GPUCache");
  const QString target = cache + QStringLiteral("/GPUCache");
  const QFileInfo info(link);
  if (info.isSymLink() && info.symLinkTarget() == target) return;
  if (!QDir().mkpath(storage) || !QDir().mkpath(target)) return;
  if (info.isSymLink() || info.isFile()) {
    QFile::remove(link);
  } else if (info.isDir()) {
    QDir(link).removeRecursively();  // a cache: the engine rebuilds it
  }
  QFile::link(target, link);
}

void profileCreated(QWebEngineProfile* profile) {
  const QString cache = DiskCacheDir();
  if (cache.isEmpty() || profile->isOffTheRecord()) return;
  profile->setCachePath(cache);
  LinkGpuCache(profile->persistentStoragePath(), cache);
}

}  // namespace

void wireDiskCache() { onProfileCreated(profileCreated); }

}  // namespace engine

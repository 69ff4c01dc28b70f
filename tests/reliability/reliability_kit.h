// What the real-engine reliability tests share: the main window on a start
// page of the test's own server, and the downloads they serve and look for.
#pragma once

#include <QCryptographicHash>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "engine_fixture.h"
#include "http_server.h"

namespace reliability {

constexpr int kWait = 15000;

// Call from initTestCase: a failure here skips the test class.
inline void OpenStartPage(HttpServer& server, TMainForm*& form) {
  QVERIFY(server.Listen());
  server.Route("/", HttpResponse::Html("<title>start</title><p>start</p>"));
  form = EngineFixture::CreateMainForm();
  QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/")), 200);
}

inline QStringList Entries(const QString& folder) {
  return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

inline HttpResponse Attachment(const QByteArray& body, const QByteArray& disposition) {
  HttpResponse r = HttpResponse::Text(body, "application/octet-stream");
  r.headers << qMakePair(QByteArray("Content-Disposition"), disposition);
  return r;
}

inline QByteArray Body(int size) {
  QByteArray body(size, 'x');
  for (int i = 0; i < size; ++i) body[i] = char('a' + i % 26);
  return body;
}

// A body of `size` bytes made quickly, for files of hundreds of MiB.
inline QByteArray LargeBody(int size) {
  QByteArray body = Body(26 * 4096);
  body.reserve(size);
  while (body.size() < size) body.append(body.constData(), qMin(body.size(), size - body.size()));
  return body;
}

inline QByteArray HashOf(const QString& path) {
  QFile file(path);
  QCryptographicHash hash(QCryptographicHash::Sha1);
  if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) return QByteArray();
  return hash.result();
}

// True while process `pid` holds a file open in `folder` (Qt writes a copy
// aside as an unnamed file there, which shows in no listing).
inline bool WritingInto(const QString& folder, qint64 pid) {
  const QDir fds(QString("/proc/%1/fd").arg(pid));
  const QString prefix = QDir(folder).absolutePath() + "/";
  for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
    if (QFile::symLinkTarget(fds.filePath(fd)).startsWith(prefix)) return true;
  return false;
}

// Whether `shown` is another window than `answered`. That one is watched, not
// compared raw: once it is deleted, the next dialog may be made at its address.
inline bool OtherThan(const QWidget* shown, const QPointer<QWidget>& answered) {
  return answered.isNull() || shown != answered.data();
}

// Room for an unprivileged writer on the file system of `path`, -1 unknown.
inline qint64 FreeBytes(const QString& path) {
  struct statvfs fs {};
  if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0) return -1;
  return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

// The size of each of `files` test files on `path`'s file system: at most
// `wanted`, and together at most a quarter of the room there, since the
// engine itself needs /dev/shm. 0 when that is below `least`.
inline qint64 SizeFor(const QString& path, int files, qint64 wanted, qint64 least) {
  const qint64 size = qMin(wanted, FreeBytes(path) / (4 * files)) & ~qint64(4095);
  return size >= least ? size : 0;
}

// Call first in main(), before any thread: as root, the process gets mounts
// of its own, so that a test can mount a small file system that nothing else
// sees and that goes with it. False for other users.
inline bool PrivateMounts() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A tmpfs of `bytes` on a folder of its own, while the object lives (needs
// PrivateMounts()).
struct SmallFileSystem {
  QTemporaryDir dir;
  bool mounted = false;
  explicit SmallFileSystem(qint64 bytes) {
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0777";
    mounted = dir.isValid() &&
              ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, options.constData()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
  }
  QString path() const { return dir.path(); }
};

inline void SaveAs(QFileDialog* d, const QString& path) {
  d->findChild<QLineEdit*>("fileNameEdit")->setText(path);
  QMetaObject::invokeMethod(d, "accept");
}

}  // namespace reliability

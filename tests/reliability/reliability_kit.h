// What the real-engine reliability tests share: the main window on a start
// page of the test's own server, and the downloads they serve and look for.
#pragma once

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QtTest>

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

inline void SaveAs(QFileDialog* d, const QString& path) {
  d->findChild<QLineEdit*>("fileNameEdit")->setText(path);
  QMetaObject::invokeMethod(d, "accept");
}

}  // namespace reliability

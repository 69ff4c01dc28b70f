// Once a download has ended, through the real engine in the real main
// window, the engine keeps nothing of the client's record of it.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"
#include "reliability_kit.h"
#include "when_shown.h"

namespace {

using namespace reliability;

QString Folder() { return QDir(QCoreApplication::applicationDirPath()).absolutePath(); }

// The most that may lie in the proposed folder before the player has chosen:
// the client's bound and what the engine writes before it tells progress.
constexpr qint64 kHeldAtMost = 192 << 20;

// What the engine has written of downloads into `folder` so far.
qint64 Unconfirmed(const QString& folder) {
  qint64 bytes = 0;
  for (const QString& name : Entries(folder).filter(QRegularExpression("^Unconfirmed \\d+(\\.download)?$")))
    bytes += QFileInfo(QDir(folder).filePath(name)).size();
  return bytes;
}

}  // namespace

class DownloadRecordTest : public QObject {
  Q_OBJECT
  TMainForm* form = nullptr;
  HttpServer server;
  // What the engine gave the client for the last download, without keeping it.
  std::weak_ptr<CefDownloadItem> record;
  std::weak_ptr<CefDownloadItemCallback> callback;
  QStringList statuses;

  // The page offers a download of `body`.
  QFileDialog* StartDownload(const QByteArray& body) {
    HttpResponse file = Attachment(body, "attachment; filename=\"krv-move.bin\"");
    file.pieceSize = 1 << 20;
    server.Route("/file.bin", file);
    form->crm->Browser()->GetMainFrame()->LoadURL(server.Url("/file.bin"));
    if (!EventWait::Until([] { return VisibleTopLevel<QFileDialog>() != nullptr; }, kWait)) return nullptr;
    return qobject_cast<QFileDialog*>(VisibleTopLevel<QFileDialog>());
  }

  // The download has come in whole and waits for the user's choice.
  bool Received(int size) {
    return EventWait::Until(
        [&] {
          auto r = record.lock();
          return r && r->GetReceivedBytes() == size && r->IsInProgress();
        },
        60000);
  }

 private slots:
  void initTestCase() {
    OpenStartPage(server, form);
    auto previous = form->crm->OnDownloadUpdated;
    form->crm->OnDownloadUpdated = [this, previous](QObject* s, CefRefPtr<CefBrowser> b, CefRefPtr<CefDownloadItem> i,
                                                     CefRefPtr<CefDownloadItemCallback> c) {
      previous(s, b, i, c);
      record = i;
      callback = c;
      if (statuses.isEmpty() || statuses.last() != form->StatusText()) statuses << form->StatusText();
    };
  }
  void init() { statuses.clear(); }

  // Saved or declined: once it has ended, the engine keeps nothing of the
  // client's record of it.
  void recordGoesWhenTheDownloadEnds_data() {
    QTest::addColumn<bool>("save");
    QTest::newRow("saved") << true;
    QTest::newRow("declined") << false;
  }
  void recordGoesWhenTheDownloadEnds() {
    QFETCH(bool, save);
    const QByteArray body = Body(64 * 1024);
    const QStringList before = Entries(Folder());
    QTemporaryDir target;
    QFileDialog* dialog = StartDownload(body);
    QVERIFY(dialog);
    QVERIFY(Received(body.size()));
    QVERIFY(!record.expired());
    if (save)
      SaveAs(dialog, target.filePath("chosen.bin"));
    else
      dialog->reject();
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty() && statuses.last().isEmpty(), kWait);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(record.expired() && callback.expired(), kWait);
    QCOMPARE(QFile::exists(target.filePath("chosen.bin")), save);
    QVERIFY2(Entries(Folder()) == before, qPrintable(Entries(Folder()).join(", ")));
  }

  // One click on a file much larger than what may come in before the choice,
  // from the local disk (a sparse file: no room taken) or a fast server:
  // while the dialog is open, what lies in the proposed folder stays bounded;
  // saved, the whole file arrives where chosen; declined, nothing is left.
  void boundedBeforeTheChoice_data() {
    QTest::addColumn<bool>("local");
    QTest::addColumn<bool>("save");
    QTest::newRow("local file, saved") << true << true;
    QTest::newRow("local file, declined") << true << false;
    QTest::newRow("server, saved") << false << true;
  }
  void boundedBeforeTheChoice() {
    QFETCH(bool, local);
    QFETCH(bool, save);
    // Once saved, the whole file lies in the proposed folder's file system;
    // a server's body is held in memory too.
    const qint64 size = SizeFor(Folder(), 2, local ? qint64(1) << 30 : 384 << 20, 2 * kHeldAtMost);
    if (size == 0)
      QSKIP(qPrintable(QString("needs room for two files of %1 MiB in a quarter of the free space in %2 (%3 MiB free)")
                           .arg((2 * kHeldAtMost) >> 20)
                           .arg(Folder())
                           .arg(FreeBytes(Folder()) >> 20)), );
    QTemporaryDir source(Folder() + "/krv-huge-XXXXXX");
    QVERIFY(source.isValid());
    QByteArray hash;
    QString address;
    if (local) {
      const QString huge = source.filePath("huge.bin");
      QFile file(huge);
      QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));  // sparse: takes no room
      file.close();
      hash = HashOf(huge);
      address = "local://c" + huge;
    } else {
      const QByteArray body = LargeBody(int(size));
      hash = QCryptographicHash::hash(body, QCryptographicHash::Sha1);
      HttpResponse r = Attachment(body, "attachment; filename=\"krv-huge.bin\"");
      r.pieceSize = 4 << 20;
      server.Route("/huge.bin", r);
      address = server.Url("/huge.bin");
    }
    const QStringList before = Entries(Folder());
    // Looked at from the start: the transfer may reach the bound before the
    // dialog shows.
    qint64 most = 0, now = 0;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] { most = qMax(most, now = Unconfirmed(Folder())); });
    look.start(5);
    form->crm->Browser()->GetMainFrame()->LoadURL(address);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(VisibleTopLevel<QFileDialog>() != nullptr, kWait);
    auto* dialog = qobject_cast<QFileDialog*>(VisibleTopLevel<QFileDialog>());
    // Time for the whole file to come, were nothing to hold it back (it
    // comes at hundreds of MiB/s here); bounded, it stops and its part goes.
    EventWait::Until([&] { return most > kHeldAtMost; }, 5000);
    look.stop();
    qInfo("at most %lld MiB of %lld MiB in the proposed folder while the dialog was open, %lld MiB at the end",
          most >> 20, size >> 20, now >> 20);
    QVERIFY2(most <= kHeldAtMost && now == 0,
             qPrintable(QString("%1 MiB came in before the choice, %2 MiB lie there").arg(most >> 20).arg(now >> 20)));
    QVERIFY(!statuses.isEmpty() && statuses.last().endsWith('%'));  // still in progress for the player
    const QString chosen = source.filePath("chosen.bin");
    if (!save) {
      dialog->reject();
      EVENT_TRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty() && statuses.last().isEmpty(), kWait);
      EVENT_TRY_VERIFY_WITH_TIMEOUT(record.expired() && callback.expired(), kWait);
      QVERIFY(!QFile::exists(chosen));
      QVERIFY2(Entries(Folder()) == before, qPrintable(Entries(Folder()).join(", ")));
      return;
    }
    SaveAs(dialog, chosen);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty() && statuses.last().isEmpty(), 240000);
    auto* failed = form->findChild<QMessageBox*>("downloadFailed");
    QVERIFY2(!failed, failed ? qPrintable(failed->text() + " " + failed->informativeText()) : "");
    QCOMPARE(QFileInfo(chosen).size(), size);
    QCOMPARE(HashOf(chosen), hash);
    QVERIFY2(Entries(Folder()) == before, qPrintable(Entries(Folder()).join(", ")));
    QVERIFY(QFile::remove(chosen));
  }
};

KARVESTA_ENGINE_TEST_MAIN(DownloadRecordTest)
#include "download_record_test.moc"

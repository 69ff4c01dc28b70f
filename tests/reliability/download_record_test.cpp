// Once a download has ended, through the real engine in the real main
// window, the engine keeps nothing of the client's record of it.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QtTest>

#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "main.h"
#include "reliability_kit.h"
#include "when_shown.h"

namespace {

using namespace reliability;

QString Folder() { return QDir(QCoreApplication::applicationDirPath()).absolutePath(); }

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

  // One click on a huge file: while the dialog is open, what comes into the
  // proposed folder stays bounded; saved, the rest follows and the file is
  // whole.
  void boundedBeforeTheChoice() {
    const qint64 size = SizeFor(Folder(), 1, qint64(1) << 30, 512 << 20);
    if (size == 0)
      QSKIP(qPrintable(QString("needs 512 MiB at least, a quarter of the free space, in %1 (%2 MiB free)")
                           .arg(Folder())
                           .arg(FreeBytes(Folder()) >> 20)), );
    QTemporaryDir source(Folder() + "/krv-huge-XXXXXX");
    QVERIFY(source.isValid());
    const QString huge = source.filePath("huge.bin");
    {
      QFile file(huge);
      QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));  // sparse: takes no room
    }
    const QStringList before = Entries(Folder());
    form->crm->Browser()->GetMainFrame()->LoadURL("local://c" + huge);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(VisibleTopLevel<QFileDialog>() != nullptr, kWait);
    auto* dialog = qobject_cast<QFileDialog*>(VisibleTopLevel<QFileDialog>());
    QString part;
    auto written = [&] {
      const QStringList parts = Entries(Folder()).filter(QRegularExpression("^Unconfirmed \\d+\\.download$"));
      part = parts.value(0);
      return part.isEmpty() ? qint64(0) : QFileInfo(QDir(Folder()).filePath(part)).size();
    };
    QElapsedTimer clock;
    clock.start();
    EVENT_TRY_VERIFY_WITH_TIMEOUT(written() >= (64 << 20), 60000);
    const qint64 ms = qMax(qint64(1), clock.elapsed());
    // Time for gigabytes to come if nothing held them: held, nothing more
    // comes after the first second (the engine tells progress in steps).
    EventWait::Until([] { return false; }, 1000);
    const qint64 held = written();
    qint64 most = held;
    EventWait::Until([&] {
      most = qMax(most, written());
      return false;
    }, 2000);
    qInfo("held at %lld MiB of %lld MiB while the dialog was open (came at %lld MiB/s)", most >> 20, size >> 20,
          (qint64(64) * 1000) / ms);
    QVERIFY2(most - held <= (16 << 20) && most <= (256 << 20),
             qPrintable(QString("%1 MiB came in before the choice, %2 MiB of them after the first second")
                            .arg(most >> 20)
                            .arg((most - held) >> 20)));
    SaveAs(dialog, source.filePath("chosen.bin"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(QFileInfo(source.filePath("chosen.bin")).size() == size, 120000);
    QVERIFY2(Entries(Folder()) == before, qPrintable(Entries(Folder()).join(", ")));
  }
};

KARVESTA_ENGINE_TEST_MAIN(DownloadRecordTest)
#include "download_record_test.moc"

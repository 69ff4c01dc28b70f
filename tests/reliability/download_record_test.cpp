// Once a download has ended, through the real engine in the real main
// window, the engine keeps nothing of the client's record of it.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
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
};

KARVESTA_ENGINE_TEST_MAIN(DownloadRecordTest)
#include "download_record_test.moc"

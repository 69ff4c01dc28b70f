// Downloads: the client names the file; progress, interruption, a popup opened only to download.
#include "module_kit.h"

#include <QFile>

class DownloadsTest : public ModuleTest {
  Q_OBJECT

 private slots:
  void initTestCase() { listen(); }
  void cleanupTestCase() { closeAll(); }

  // Each row changes one thing against the first: the framing, a connection cut midway, or the way
  // the download is opened.
  void downloads_data() {
    QTest::addColumn<int>("framing");
    QTest::addColumn<bool>("broken");
    QTest::addColumn<bool>("fromPopup");
    QTest::newRow("with length") << int(HttpResponse::Length) << false << false;
    QTest::newRow("chunked, no length") << int(HttpResponse::Chunked) << false << false;
    QTest::newRow("dropped midway") << int(HttpResponse::Length) << true << false;
    QTest::newRow("opened as a popup") << int(HttpResponse::Length) << false << true;
  }

  void downloads() {
    QFETCH(int, framing);
    QFETCH(bool, broken);
    QFETCH(bool, fromPopup);
    QByteArray body(400 * 1024, 'x');
    // Every 997th byte becomes a letter that depends on its position, so a lost or shifted piece
    // shows in the final comparison. At i = 997 the remainder by 26 is 9, which writes 'j'.
    for (int i = 0; i < body.size(); i += 997) body[i] = char('a' + i % 26);
    HttpResponse r = HttpResponse::Text(body, "application/octet-stream");
    r.framing = HttpResponse::Framing(framing);
    // 400 KiB in 64 KiB pieces makes seven, the last one short. The check for progress below needs
    // at least one update recorded before the end.
    r.pieceSize = 64 * 1024;
    r.pieceDelayMs = 150;
    // Half of the 400 KiB body.
    if (broken) r.abortAfter = 200 * 1024;
    // The name differs in each row because the rows share one server and one download folder. A
    // file finished by an earlier row can't be mistaken for this row's.
    const QString name = QString("file%1%2%3.bin").arg(framing).arg(broken).arg(fromPopup);
    r.headers.append({"Content-Disposition", "attachment; filename=\"" + name.toUtf8() + "\""});
    server.Route("/" + name, r);
    newBrowser(page("/"));
    waitLoaded(page("/"));
    if (fromPopup)
      browser->GetMainFrame()->ExecuteJavaScript("window.open('/" + name + "')", "", 0);
    else
      browser->GetMainFrame()->LoadURL(page("/" + name));
    // Waits for the last update to be final. The emptiness test comes first because last() needs
    // an element.
    QTRY_VERIFY_WITH_TIMEOUT(!client->downloads.isEmpty() && !client->downloads.last().inProgress, 20000);
    // A popup opened only for the download closes.
    if (fromPopup) {
      // created[0] is the browser from newBrowser, and created[1] is the popup.
      QTRY_COMPARE_WITH_TIMEOUT(client->created.size(), 2, 5000);
      QTRY_VERIFY_WITH_TIMEOUT(client->closed.contains(client->created[1]->GetIdentifier()), 5000);
    }
    // Comparing the whole list also proves that the client was asked for a name only once.
    QCOMPARE(client->suggested, QStringList{name});
    const QString target = QDir(client->downloadDir).filePath(name);
    QCOMPARE(client->downloads.last().path, target);
    bool sawProgress = false;
    for (const Download& d : client->downloads)
      if (d.inProgress) {
        sawProgress = true;
        // -1 until the size is known: from the headers, or at the end of a
        // body without a length.
        if (d.total <= 0)
          QCOMPARE(d.percent, -1);
        else
          QVERIFY(d.percent >= 0 && d.percent <= 100);
        // Without a length, a total may appear only in an update that already stands at 100
        // percent.
        if (framing == HttpResponse::Chunked) QVERIFY(d.total <= 0 || d.percent == 100);
      }
    QVERIFY(sawProgress);
    if (broken) {
      QVERIFY(client->downloads.last().canceled);
      QVERIFY2(!QFile::exists(target), "an interrupted download left a file under its final name");
    } else {
      QVERIFY(client->downloads.last().complete);
      QFile file(target);
      QVERIFY(file.open(QIODevice::ReadOnly));
      // Compares the full content, so a file that is too short or too long fails as well.
      QVERIFY(file.readAll() == body);
    }
  }
};

const RegisterModuleTest<DownloadsTest> registered;

#include "downloads_test.moc"

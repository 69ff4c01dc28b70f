// A Flash uploader on the real engine under X: a real click on the movie,
// the player's choice in the file dialog, and FileReference.upload() reaching
// a server on 127.0.0.1 as the plug-in sent it (a multipart POST). Fails with
// the emulator of today: its upload() sends nothing and reports nothing.
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QLineEdit>

#include "devtools_client.h"
#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "main.h"
#include "when_shown.h"
#include "x_input.h"

namespace {

constexpr int kWait = 20000;

const char kPage[] =
    "<!doctype html><html><head><title>Upload</title><style>html,body{margin:0}embed{display:block}</style>"
    "<script>log = []; function movieReport(text) { log.push(text); }</script></head><body>"
    "<embed src='/upload.swf' type='application/x-shockwave-flash' flashvars='to=/receive?game=1' width=300 "
    "height=200></body></html>";

}  // namespace

class FlashUploadTest : public QObject {
  Q_OBJECT
  HttpServer server;
  TMainForm* form = nullptr;
  QTemporaryDir folder;

  QString Log(DevToolsClient& devtools) { return devtools.Evaluate("log.join()").toString(); }
  bool LogHas(DevToolsClient& devtools, const QString& entry) {
    return EventWait::Until([&] { return Log(devtools).split(',').contains(entry); }, kWait);
  }

 private slots:
  void initTestCase() {
    QVERIFY(folder.isValid());
    QVERIFY(server.Listen());
    QFile movie(UPLOAD_SWF);
    QVERIFY2(movie.open(QIODevice::ReadOnly), UPLOAD_SWF);
    server.Route("/upload.swf", HttpResponse::Text(movie.readAll(), "application/x-shockwave-flash"));
    server.Route("/upload.html", HttpResponse::Html(kPage));
    server.Route("/receive", HttpResponse::Text("stored 42"));
    form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
  }

  void chosenFileReachesTheServer() {
    const QString path = folder.filePath("save-game.txt");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray content = "level=7\r\ngold=1200\n";
    file.write(content);
    file.close();

    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/upload.html")), 200);
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/upload.html"));
    QVERIFY2(LogHas(devtools, "ready"), qPrintable(Log(devtools)));

    WhenShown<QFileDialog> choose(VisibleTopLevel<QFileDialog>, [path](QFileDialog* dialog) {
      // Typed as the player would: the dialog's own list may not have read the folder yet.
      if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(path);
      QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    QVERIFY(XInput::Click(quint64(form->winId()), 150, 100));
    QVERIFY2(LogHas(devtools, QString("select save-game.txt %1").arg(content.size())), qPrintable(Log(devtools)));
    EventWait::Until([&] { return server.RequestsTo("/receive").size() > 0; }, kWait);
    QVERIFY2(server.RequestsTo("/receive").size() == 1, qPrintable(Log(devtools)));
    const HttpRequest request = server.RequestsTo("/receive").first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.query, QString("game=1"));
    const QByteArray type = request.headers.value("content-type");
    QVERIFY2(type.startsWith("multipart/form-data; boundary="), type.constData());
    const QByteArray boundary = type.mid(type.indexOf('=') + 1);
    const QByteArray body = request.body;
    QVERIFY2(body.contains("Content-Disposition: form-data; name=\"Filedata\"; filename=\"save-game.txt\"\r\n"),
             body.constData());
    QVERIFY(body.contains("\r\n\r\n" + content + "\r\n--" + boundary));
    QVERIFY(body.contains("Content-Disposition: form-data; name=\"player\"\r\n\r\nada\r\n"));
    QVERIFY(body.trimmed().endsWith("--" + boundary + "--"));
    QVERIFY2(LogHas(devtools, "complete"), qPrintable(Log(devtools)));
    QVERIFY2(LogHas(devtools, "data stored 42"), qPrintable(Log(devtools)));
  }
};

KARVESTA_ENGINE_TEST_MAIN(FlashUploadTest)
#include "flash_upload_test.moc"

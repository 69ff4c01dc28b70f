// A Flash uploader on the real engine under X: a real click on the movie,
// the player's choice in the file dialog, and FileReference.upload() reaching
// a server on 127.0.0.1 as the plug-in sent it (a multipart POST), with the
// events the plug-in gave the movie, for a stored file and a refused one.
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
#include "window/main.h"
#include "when_shown.h"
#include "x_input.h"

namespace {

constexpr int kWait = 20000;

const char kPage[] =
    "<!doctype html><html><head><title>Upload</title><style>html,body{margin:0}embed{display:block}</style>"
    "<script>log = []; function movieReport(text) { log.push(text); }</script></head><body>"
    "<embed src='/upload.swf' type='application/x-shockwave-flash' flashvars='to=%1' width=300 "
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
    server.Route("/receive", HttpResponse::Text("stored 42"));
    server.Route("/refuse", HttpResponse::Html("<p>no room</p>", 500));
    form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
  }

  void chosenFileReachesTheServer_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("events");
    // What the movie hears after it chose the file, in order.
    QTest::newRow("stored") << "/receive?game=1" << "/receive" << "game=1"
                            << "open,progress 19/19,complete,data stored 42";
    QTest::newRow("refused") << "/refuse" << "/refuse" << "" << "open,httpStatus 500,ioError";
  }

  void chosenFileReachesTheServer() {
    QFETCH(QString, target);
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(QString, events);
    const QString file = folder.filePath("save-game.txt");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    const QByteArray content = "level=7\r\ngold=1200\n";
    out.write(content);
    out.close();

    const QString page = QString("/upload-%1.html").arg(QTest::currentDataTag());
    server.Route(page, HttpResponse::Html(QString(kPage).arg(target).toUtf8()));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url(page)), 200);
    DevToolsClient devtools;
    QVERIFY(devtools.Connect(page));
    QVERIFY2(LogHas(devtools, "ready"), qPrintable(Log(devtools)));

    WhenShown<QFileDialog> choose(VisibleTopLevel<QFileDialog>, [file](QFileDialog* dialog) {
      // Typed as the player would: the dialog's own list may not have read the folder yet.
      if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(file);
      QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    QVERIFY(XInput::Click(quint64(form->winId()), 150, 100));
    const QString chosen = QString("ready,browse true,select save-game.txt %1").arg(content.size());
    const QString expected = chosen + "," + events;
    EventWait::Until([&] { return Log(devtools) == expected; }, kWait);
    QCOMPARE(Log(devtools), expected);
    // Nothing more comes later (a second request, a late event).
    EventWait::Until([] { return false; }, 300);
    QCOMPARE(Log(devtools), expected);

    QCOMPARE(server.RequestsTo(path).size(), 1);
    const HttpRequest request = server.RequestsTo(path).first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.query, query);
    const QByteArray type = request.headers.value("content-type");
    QVERIFY2(type.startsWith("multipart/form-data; boundary="), type.constData());
    const QByteArray boundary = type.mid(type.indexOf('=') + 1);
    QVERIFY(boundary.size() > 10);
    // The parts as the plug-in sent them: the file's name, the movie's fields, the file, the button.
    const QByteArray delimiter = "--" + boundary + "\r\n";
    const QByteArray expectedBody = delimiter +
        "Content-Disposition: form-data; name=\"Filename\"\r\n\r\nsave-game.txt\r\n" + delimiter +
        "Content-Disposition: form-data; name=\"player\"\r\n\r\nada\r\n" + delimiter +
        "Content-Disposition: form-data; name=\"Filedata\"; filename=\"save-game.txt\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n" + delimiter +
        "Content-Disposition: form-data; name=\"Upload\"\r\n\r\nSubmit Query\r\n--" + boundary + "--\r\n";
    QCOMPARE(request.body, expectedBody);
  }
};

KARVESTA_ENGINE_TEST_MAIN(FlashUploadTest)
#include "flash_upload_test.moc"

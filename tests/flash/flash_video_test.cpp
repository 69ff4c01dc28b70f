// H.264 video in a Flash movie on the real engine under X, as Flash video
// players played it (an FLV through NetStream into a Video): the picture
// shows in the window while the stream's clock runs, also where the picture's
// height is not a whole number of macroblocks (the decoder's frame cropped).
#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include "devtools_client.h"
#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "flash_kit.h"
#include "http_server.h"
#include "window/main.h"

namespace {

constexpr int kWait = 20000;
// The video's one colour, as the decoder and the emulator's conversion give it back.
const QRgb kPicture = qRgb(0x20, 0x60, 0xd0);
const QRect kVideo(0, 0, 160, 128);

const char kPage[] =
    "<!doctype html><html><head><title>Video</title><style>html,body{margin:0}embed{display:block}</style>"
    "<script>log = []; function movieReport(text) { log.push(text); }</script></head><body>"
    "<embed src='/video_player.swf' type='application/x-shockwave-flash' flashvars='src=/%1' width=300 "
    "height=200></body></html>";

}  // namespace

class FlashVideoTest : public QObject {
  Q_OBJECT
  HttpServer server;
  TMainForm* form = nullptr;

  QStringList Log(DevToolsClient& devtools) { return devtools.Evaluate("log.join('|')").toString().split('|'); }

  // Waits for `count` entries of the log that match.
  bool Heard(DevToolsClient& devtools, const QString& pattern, int count = 1) {
    const QRegularExpression entry(pattern);
    return EventWait::Until([&] { return Log(devtools).filter(entry).size() >= count; }, kWait);
  }

  bool Open(DevToolsClient& devtools, const QString& video) {
    const QString page = "/" + video + ".html";
    server.Route(page, HttpResponse::Html(QString(kPage).arg(video).toUtf8()));
    if (EngineFixture::LoadAndWait(form, server.Url(page)) != 200) return false;
    return devtools.Connect(page);
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    QFile movie(VIDEO_SWF);
    QVERIFY2(movie.open(QIODevice::ReadOnly), VIDEO_SWF);
    server.Route("/video_player.swf", HttpResponse::Text(movie.readAll(), "application/x-shockwave-flash"));
    for (const char* name : {"baseline.flv", "cropped.flv"}) {
      QFile video(QString(VIDEO_FOLDER "/") + name);
      QVERIFY2(video.open(QIODevice::ReadOnly), name);
      server.Route(QString("/") + name,
                   HttpResponse::Text(video.readAll(), QByteArray(name).endsWith(".flv") ? "video/x-flv" : "video/mp4"));
    }
    form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
  }

  void picture_data() {
    QTest::addColumn<QString>("video");
    QTest::newRow("160x128") << "baseline.flv";
    QTest::newRow("160x120") << "cropped.flv";
  }

  // The picture shows and the clock runs past the start.
  void picture() {
    QFETCH(QString, video);
    DevToolsClient devtools;
    QVERIFY(Open(devtools, video));
    QVERIFY2(Heard(devtools, "^status NetStream.Play.Start$"), qPrintable(Log(devtools).join(", ")));
    QVERIFY2(FlashKit::WaitForColour(form->crm, kVideo, kPicture, qPrintable(video)), qPrintable(Log(devtools).join(", ")));
    QVERIFY2(Heard(devtools, "^time [1-9]"), qPrintable(Log(devtools).join(", ")));
  }
};

KARVESTA_ENGINE_TEST_MAIN(FlashVideoTest)
#include "flash_video_test.moc"

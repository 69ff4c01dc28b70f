// A game's saves through a crash of the real client: a SharedObject that the
// movie flushed is there after the client was killed 2 s later and started
// again on the same profile.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "client_process.h"
#include "devtools_client.h"
#include "http_server.h"

class FlashSavesTest : public QObject {
  Q_OBJECT
  HttpServer server;

  // The movie's answer to `call`, once the emulator plays it.
  static QString Ask(DevToolsClient& tools, const QString& call) {
    QString answer;
    const QString expression =
        QString("(async () => { const m = document.getElementById('movie'); try { return 'ok:' + await m.%1; }"
                " catch (e) { return 'not yet: ' + e; } })()")
            .arg(call);
    for (int i = 0; i < 200 && !(answer = tools.Evaluate(expression).toString()).startsWith("ok:"); ++i) QTest::qWait(100);
    return answer.startsWith("ok:") ? answer.mid(3) : "no answer: " + answer;
  }

  // The client on `client`'s profile, showing the movie's page.
  bool Open(ClientProcess& client, DevToolsClient& tools) {
    return client.StartHoldingDebugPort() && client.WaitForWindow() != 0 && tools.Connect() &&
           tools.Navigate(server.Url("/"));
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    QFile swf(SAVES_SWF);
    QVERIFY(swf.open(QIODevice::ReadOnly));
    server.Route("/saves.swf", HttpResponse::Text(swf.readAll(), "application/x-shockwave-flash"));
    server.Route("/", HttpResponse::Html("<title>saves</title><embed id=movie src=/saves.swf "
                                         "type=application/x-shockwave-flash width=200 height=150>"));
  }

  // Each round saves, waits 2 s and kills the client; the next start on the
  // same profile finds the save.
  void savesSurviveAKill() {
    QTemporaryDir profile;
    QVERIFY(profile.isValid());
    QString saved;
    for (int round = 0; round < 3; ++round) {
      ClientProcess client(profile.path());
      DevToolsClient tools;
      QVERIFY(Open(client, tools));
      QCOMPARE(Ask(tools, "load()"), saved);
      saved = QString("round %1 at %2").arg(round).arg(QDateTime::currentMSecsSinceEpoch());
      QCOMPARE(Ask(tools, QString("save('%1')").arg(saved)), QString("flushed"));
      // The crash comes 2 s after the flush; this process is not the engine,
      // so its nap slows nothing down there.
      QTest::qWait(2000);
      client.Kill();
    }
    ClientProcess client(profile.path());
    DevToolsClient tools;
    QVERIFY(Open(client, tools));
    QCOMPARE(Ask(tools, "load()"), saved);
  }
};

QTEST_GUILESS_MAIN(FlashSavesTest)
#include "flash_saves_test.moc"

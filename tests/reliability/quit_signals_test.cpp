// SIGTERM (logout, shutdown), SIGINT (Ctrl+C) and SIGHUP (its terminal closed)
// close the real client as Ctrl+Q does: a persistent cookie set just before
// survives a restart, and a download under way leaves nothing behind, also
// while a dialog is still open. Under nohup the hang-up changes nothing.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "client_process.h"
#include "devtools_client.h"
#include "http_server.h"
#include "x_input.h"

namespace {
constexpr int kWait = 20000;
}

class QuitSignalsTest : public QObject {
  Q_OBJECT
  HttpServer server;
  QTemporaryDir folder;  // the client's own folder: downloads are proposed here

  QStringList FilesInFolder() const { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden); }

 private slots:
  void initTestCase() {
    // The clients start as from a terminal, whatever started this test (nohup passes
    // an ignored hang-up on to them).
    ::signal(SIGHUP, SIG_DFL);
    QVERIFY(folder.isValid());
    QVERIFY(ClientProcess::CopyClientTo(folder.path()));
    QVERIFY(server.Listen());
    server.Route("/set", [](const HttpRequest& r) {
      HttpResponse response = HttpResponse::Html("<title>set</title><p>set");
      response.headers << qMakePair(QByteArray("Set-Cookie"), "kept=" + r.query.toLatin1() + "; Max-Age=86400; Path=/");
      return response;
    });
    server.Route("/check", HttpResponse::Html("<title>check</title><p>check"));
    HttpResponse big = HttpResponse::Text(QByteArray(8 << 20, 'k'), "application/octet-stream");
    big.headers << qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"game-data.bin\""));
    big.pieceSize = 64 * 1024;
    big.pieceDelayMs = 100;  // 13 s in all: still running when the signal comes
    server.Route("/big", big);
  }

  void closesLikeCtrlQ_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("open");  // what is open when the signal comes
    QTest::newRow("SIGTERM, download chosen") << int(SIGTERM) << "download";
    QTest::newRow("SIGINT, download chosen") << int(SIGINT) << "download";
    QTest::newRow("SIGTERM, save dialog open") << int(SIGTERM) << "save dialog";
    QTest::newRow("SIGINT, save dialog open") << int(SIGINT) << "save dialog";
    QTest::newRow("SIGTERM, alert open") << int(SIGTERM) << "alert";
    QTest::newRow("SIGHUP, download chosen") << int(SIGHUP) << "download";
  }

  void closesLikeCtrlQ() {
    QFETCH(int, signal);
    QFETCH(QString, open);
    QTemporaryDir work;
    const QString value = QString::number(QRandomGenerator::global()->generate());
    const QStringList before = FilesInFolder();
    server.ClearRequests();
    {
      ClientProcess client(work.path());
      client.Program = folder.filePath("karvesta");
      QVERIFY(client.StartHoldingDebugPort());
      const quint64 window = client.WaitForWindow();
      QVERIFY(window);
      DevToolsClient tools;
      QVERIFY(tools.Connect());
      QVERIFY(tools.Navigate(server.Url("/set?" + value)));
      if (open == "alert")
        QVERIFY(tools.Evaluate("setTimeout(() => alert('still open'), 0), 1").isValid());
      else
        tools.Call("Page.navigate", {{"url", server.Url("/big")}});
      quint64 dialog = 0;
      QTRY_VERIFY_WITH_TIMEOUT((dialog = XInput::OtherWindowOfPid(client.Pid(), window)) != 0, kWait);
      // The save dialog proposes the client's folder; Enter takes it. Either way the data
      // comes in at once.
      if (open == "download") QVERIFY(XInput::Key(dialog, "Return"));
      if (open != "alert") QTRY_VERIFY_WITH_TIMEOUT(FilesInFolder().size() > before.size(), kWait);

      QVERIFY(::kill(pid_t(client.Pid()), signal) == 0);
      QVERIFY(client.WaitForExit(30000));
      QVERIFY2(!client.Crashed(), client.Stderr().right(2000).constData());
      QCOMPARE(client.ExitCode(), 0);
      QCOMPARE(server.RequestsTo("/big").size(), open == "alert" ? 0 : 1);
      QCOMPARE(FilesInFolder(), before);
    }
    ClientProcess again(work.path());
    again.Program = folder.filePath("karvesta");
    QVERIFY(again.StartHoldingDebugPort());
    QVERIFY(again.WaitForWindow());
    DevToolsClient tools;
    QVERIFY(tools.Connect());
    server.ClearRequests();
    QVERIFY(tools.Navigate(server.Url("/check")));
    QCOMPARE(server.RequestsTo("/check").size(), 1);
    QCOMPARE(server.RequestsTo("/check").first().headers.value("cookie"), "kept=" + value.toLatin1());
    QVERIFY(::kill(pid_t(again.Pid()), SIGTERM) == 0);
    QVERIFY(again.WaitForExit(30000));
    QCOMPARE(again.ExitCode(), 0);
  }

  // Started with the hang-up ignored (nohup), the client outlives its terminal.
  void hangUpUnderNohupIsIgnored() {
    QTemporaryDir work;
    ClientProcess client(work.path());
    client.Program = QStringLiteral("nohup");
    QVERIFY(client.StartHoldingDebugPort(300000, {folder.filePath("karvesta")}));
    QVERIFY(client.WaitForWindow());
    DevToolsClient tools;
    QVERIFY(tools.Connect());
    QVERIFY(::kill(pid_t(client.Pid()), SIGHUP) == 0);
    server.ClearRequests();
    QVERIFY(tools.Navigate(server.Url("/check")));
    QCOMPARE(tools.Evaluate("document.title").toString(), QStringLiteral("check"));
    QVERIFY(client.Running());
    QVERIFY(::kill(pid_t(client.Pid()), SIGTERM) == 0);
    QVERIFY(client.WaitForExit(30000));
    QCOMPARE(client.ExitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(QuitSignalsTest)
#include "quit_signals_test.moc"

// The real client as a process, from a copy of its own folder: closed in the
// middle of a download, and its main page's render process killed twice.
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QDirIterator>
#include <QUrl>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <csignal>

#include "client_process.h"
#include "devtools_client.h"
#include "http_server.h"
#include "x_input.h"

namespace {

constexpr int kWait = 15000;

QByteArray ReadProc(qint64 pid, const QString& name) {
  QFile f(QString("/proc/%1/%2").arg(pid).arg(name));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// When the process started, in clock ticks since boot.
qint64 StartTime(qint64 pid) {
  const QByteArray stat = ReadProc(pid, "stat");
  return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(19).toLongLong();
}

// Live render processes under `root`: by their role switch, or, forked from
// the engine's zygote with its command line, by their compositor thread.
QList<qint64> RenderProcesses(qint64 root) {
  QMap<qint64, qint64> parent;
  for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
    bool number = false;
    const qint64 pid = e.toLongLong(&number);
    if (!number) continue;
    const QByteArray stat = ReadProc(pid, "stat");
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 1 && fields[0] != "Z") parent[pid] = fields[1].toLongLong();
  }
  QList<qint64> found;
  for (auto it = parent.cbegin(); it != parent.cend(); ++it) {
    qint64 up = it.value();
    while (up > 1 && up != root) up = parent.value(up, 0);
    if (up != root) continue;
    const QByteArray cmdline = ReadProc(it.key(), "cmdline");
    bool renderer = cmdline.contains("--type=renderer");
    if (!renderer && cmdline.contains("--type=zygote"))
      for (const QString& t : QDir(QString("/proc/%1/task").arg(it.key())).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        renderer = renderer || ReadProc(it.key(), "task/" + t + "/comm").trimmed() == "Compositor";
    if (renderer) found << it.key();
  }
  return found;
}

// The debugging port's answer to a request that names another host, as a web
// page reaching it through DNS rebinding would.
QByteArray AnswerToForeignHost() {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, 9000);
  if (!socket.waitForConnected(5000)) return {};
  socket.write("GET /json/version HTTP/1.1\r\nHost: rebound.example:9000\r\nConnection: close\r\n\r\n");
  QByteArray answer;
  while (socket.waitForReadyRead(5000)) answer += socket.readAll();
  return answer;
}

bool HasToolsTarget(DevToolsClient& client) {
  for (const QJsonValue& t : client.Targets())
    if (t.toObject().value("url").toString().startsWith("devtools://")) return true;
  return false;
}

// Whether a session is attached to the page at `urlPart`, as the dev tools'
// own page sees the targets: asked from there, so that the asking session is
// not the page's.
QString ToolsPageSocket(DevToolsClient& port) {
  for (const QJsonValue& t : port.Targets())
    if (t.toObject().value("url").toString().startsWith("devtools://"))
      return t.toObject().value("webSocketDebuggerUrl").toString();
  return QString();
}

bool PageInspected(DevToolsClient& port, const QString& urlPart) {
  const QString toolsSocket = ToolsPageSocket(port);
  DevToolsClient tools;
  if (toolsSocket.isEmpty() || !tools.ConnectToSocket(toolsSocket, 5000)) return false;
  for (const QJsonValue& t : tools.Call("Target.getTargets", {}, 5000).value("targetInfos").toArray()) {
    const QJsonObject info = t.toObject();
    if (info.value("type").toString() == "page" && info.value("url").toString().contains(urlPart))
      return info.value("attached").toBool();
  }
  return false;
}

}  // namespace

class ReliabilityClientTest : public QObject {
  Q_OBJECT
  HttpServer server;
  QTemporaryDir folder;  // the client's own folder: downloads are proposed here

  // A client started from `folder`, its window shown and the port held.
  bool Start(ClientProcess& client, quint64& window) {
    client.Program = folder.filePath("karvesta");
    if (!client.StartHoldingDebugPort()) return false;
    window = client.WaitForWindow();
    return window != 0;
  }

 private slots:
  void initTestCase() {
    QVERIFY(folder.isValid());
    QVERIFY(ClientProcess::CopyClientTo(folder.path()));
    QVERIFY(server.Listen());
  }

  // Ctrl+Q while a download runs: the process ends cleanly and nothing under
  // the download's name claims to be the whole file.
  void closedDuringADownload() {
    QByteArray body(8 << 20, 'k');
    HttpResponse r = HttpResponse::Text(body, "application/octet-stream");
    r.headers << qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"game-data.bin\""));
    r.pieceSize = 64 * 1024;
    r.pieceDelayMs = 100;  // 13 s in all
    server.Route("/big", r);
    const QStringList before = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);

    ClientProcess client;
    quint64 window = 0;
    QVERIFY(Start(client, window));
    DevToolsClient tools;
    QVERIFY(tools.Connect());
    tools.Call("Page.navigate", {{"url", server.Url("/big")}});
    // The engine's save dialog, proposing the client's folder; Enter accepts it.
    quint64 dialog = 0;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = XInput::OtherWindowOfPid(client.Pid(), window)) != 0, kWait);
    QVERIFY(XInput::Key(dialog, "Return"));
    // Data arrives on disk under some name while the body still comes.
    QStringList during;
    auto added = [&] {
      during = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
      return during.size() > before.size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(added(), kWait);
    qDebug() << "while downloading:" << during;
    QVERIFY2(server.RequestsTo("/big").size() == 1, "the download ended before the window closed");

    QVERIFY(XInput::Key(window, "ctrl+q"));
    QVERIFY(client.WaitForExit(30000));
    QVERIFY2(!client.Crashed(), client.Stderr().right(2000).constData());
    QCOMPARE(client.ExitCode(), 0);
    const QString final = folder.filePath("game-data.bin");
    QVERIFY2(!QFile::exists(final), qPrintable(QString("%1 bytes of %2").arg(QFileInfo(final).size()).arg(body.size())));
    for (const QString& name : QDir(folder.path()).entryList(QDir::Files | QDir::Hidden))
      if (!before.contains(name)) {
        qDebug() << "left after the exit:" << name << QFileInfo(folder.filePath(name)).size() << "bytes";
        QFile::remove(folder.filePath(name));
      }
  }

  // Killed in the middle of a download, as a crash or a power cut ends it:
  // the next start of the same profile removes the temporaries that run
  // left, and no file of the same kind that another program put there.
  void staleTemporariesGoAtTheNextStart() {
    HttpResponse r = HttpResponse::Text(QByteArray(8 << 20, 's'), "application/octet-stream");
    r.headers << qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"krv-stale.bin\""));
    r.pieceSize = 64 * 1024;
    r.pieceDelayMs = 100;
    server.Route("/stale", r);
    const QStringList foreign = {"Unconfirmed 100000", "Unconfirmed 100001.download"};
    for (const QString& name : foreign) {
      QFile file(folder.filePath(name));
      QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not the client's") > 0);
    }
    const QStringList before = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
    QTemporaryDir profile;  // the same working folder for both runs
    QVERIFY(profile.isValid());
    QStringList left;
    {
      ClientProcess client(profile.path());
      quint64 window = 0;
      QVERIFY(Start(client, window));
      DevToolsClient tools;
      QVERIFY(tools.Connect());
      tools.Call("Page.navigate", {{"url", server.Url("/stale")}});
      QTRY_VERIFY_WITH_TIMEOUT(XInput::OtherWindowOfPid(client.Pid(), window) != 0, kWait);
      auto added = [&] {
        left = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
        for (const QString& name : before) left.removeAll(name);
        return !left.isEmpty();
      };
      QTRY_VERIFY_WITH_TIMEOUT(added(), kWait);
      client.Kill();
    }
    QVERIFY2(left.size() == 1 && QRegularExpression("^Unconfirmed \\d{6}\\.download$").match(left[0]).hasMatch(),
             qPrintable(left.join(", ")));
    QVERIFY(QFile::exists(folder.filePath(left[0])));
    ClientProcess client(profile.path());
    quint64 window = 0;
    QVERIFY(Start(client, window));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(folder.filePath(left[0])), kWait);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), before);
    QVERIFY(XInput::Key(window, "ctrl+q"));
    QVERIFY(client.WaitForExit(30000));
    QCOMPARE(client.ExitCode(), 0);
    for (const QString& name : foreign) QVERIFY(QFile::remove(folder.filePath(name)));
  }

  // The engine's secret browser address stays out of what the client writes,
  // and no page, local or not, reaches the debugging port, even knowing it.
  void debugPortKeptFromPages() {
    const char page[] = R"(<!doctype html><body><script>
var out = [];
function done(what) { out.push(what); if (out.length == 3) document.title = 'done ' + out.sort().join(' '); }
fetch('http://127.0.0.1:9000/json/version').then(function () { done('fetch-read'); }, function () { done('fetch-refused'); });
fetch('http://localhost:9000/json/list', {mode: 'no-cors'}).then(function () { done('nocors-sent'); }, function () { done('nocors-refused'); });
var ws = new WebSocket('WS_URL');
ws.onopen = function () { done('ws-open'); };
ws.onerror = function () { done('ws-refused'); };
</script></body>)";
    ClientProcess client;
    quint64 window = 0;
    QVERIFY(Start(client, window));
    DevToolsClient tools;
    const QString browserUrl = tools.Version().value("webSocketDebuggerUrl").toString();
    const QString id = browserUrl.section('/', -1);
    QVERIFY2(id.size() >= 32, qPrintable(browserUrl));
    QVERIFY(tools.Connect());
    QTemporaryDir pages;
    QVERIFY(pages.isValid());
    QFile file(pages.filePath("port.html"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(page).replace("WS_URL", browserUrl.toUtf8()));
    file.close();
    server.Route("/port", HttpResponse::Html(QByteArray(page).replace("WS_URL", browserUrl.toUtf8())));
    const QString expected = "done fetch-refused nocors-refused ws-refused";
    const QStringList urls = {"local://c" + QString::fromLatin1(QUrl::toPercentEncoding(file.fileName(), "/")), server.Url("/port")};
    for (const QString& url : urls) {
      QVERIFY(tools.Navigate(url));
      QTRY_VERIFY_WITH_TIMEOUT(XInput::Name(window).startsWith("done"), kWait);
      QVERIFY2(XInput::Name(window) == expected, qPrintable(url + ": " + XInput::Name(window)));
    }

    QVERIFY(XInput::Key(window, "ctrl+q"));
    QVERIFY(client.WaitForExit(30000));
    QCOMPARE(client.ExitCode(), 0);
    // The engine's line is in the output, without the id.
    const QByteArray err = client.Stderr();
    QVERIFY2(err.contains("DevTools listening on ws://127.0.0.1:9000/devtools/browser/"), err.constData());
    QVERIFY2(!err.contains(id.toLatin1()), err.constData());
    QDirIterator files(client.WorkDir(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      QFile f(files.next());
      if (f.open(QIODevice::ReadOnly)) QVERIFY2(!f.readAll().contains(id.toLatin1()), qPrintable(f.fileName()));
    }
  }

  // Killed once: one reload, and the window answers. Killed again, after the
  // page had loaded and a while later (pages that grow until the system ends
  // them take that long): no second reload but a page that says what
  // happened; Enter there reloads; the process ends cleanly.
  void renderProcessKilledTwice() {
    int loads = 0;
    server.Route("/alive", [&loads](const HttpRequest&) {
      ++loads;
      return HttpResponse::Html("<title>alive</title><p>alive</p>");
    });
    ClientProcess client;
    quint64 window = 0;
    QVERIFY(Start(client, window));
    DevToolsClient tools;
    QVERIFY(tools.Connect());
    const QByteArray refused = AnswerToForeignHost();
    QVERIFY2(refused.startsWith("HTTP/1.1 500") && !refused.contains("webSocketDebuggerUrl"), refused.constData());
    QVERIFY(tools.Navigate(server.Url("/alive")));
    QCOMPARE(loads, 1);
    QTRY_COMPARE_WITH_TIMEOUT(RenderProcesses(client.Pid()).size(), 1, kWait);
    const qint64 first = RenderProcesses(client.Pid()).first();
    QVERIFY(::kill(pid_t(first), SIGKILL) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(loads, 2, kWait);
    QElapsedTimer sinceReload;
    sinceReload.start();
    QTRY_VERIFY_WITH_TIMEOUT(RenderProcesses(client.Pid()).size() == 1 && RenderProcesses(client.Pid()).first() != first,
                             kWait);
    QTRY_COMPARE_WITH_TIMEOUT(XInput::Name(window), QString("alive"), kWait);

    // Past the few seconds after which a death used to count as new.
    QTRY_VERIFY_WITH_TIMEOUT(sinceReload.elapsed() > 11000, 20000);
    QVERIFY(::kill(pid_t(RenderProcesses(client.Pid()).first()), SIGKILL) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(XInput::Name(window), QString("The page stopped working"), kWait);
    QCOMPARE(loads, 2);
    // The player's reload: Enter on the page's button.
    QVERIFY(XInput::Key(window, "Return"));
    QTRY_COMPARE_WITH_TIMEOUT(loads, 3, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(XInput::Name(window), QString("alive"), kWait);
    // F12 still opens the dev tools.
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(HasToolsTarget(tools), kWait);
    QCOMPARE(loads, 3);

    QVERIFY(XInput::Key(window, "ctrl+q"));
    QVERIFY(client.WaitForExit(30000));
    QVERIFY2(!client.Crashed(), client.Stderr().right(2000).constData());
    QCOMPARE(client.ExitCode(), 0);
  }
  // The page's render process killed with the dev tools open and the pointer
  // resting on the page (the engine used to crash then): one reload, with the
  // tools on the new page and the page taking the pointer; the second death
  // shows the page that says what happened. Then the tools' own render
  // process, with the pointer on them: the tools come back. The process lives
  // through all and ends cleanly.
  void renderProcessKilledWithToolsOpen() {
    int loads = 0;
    server.Route("/inspected", [&loads](const HttpRequest&) {
      ++loads;
      // The title tells that the pointer has rested on the page: long enough
      // for the engine to have taken the page's cursor, which the fault needs.
      return HttpResponse::Html("<title>inspected</title><p>inspected</p><script>"
                                "onmousemove = () => setTimeout(() => { document.title = 'pointed at'; }, 500);"
                                "</script>");
    });
    ClientProcess client;
    quint64 window = 0;
    QVERIFY(Start(client, window));
    DevToolsClient port;
    QVERIFY(port.Connect());
    QVERIFY(port.Navigate(server.Url("/inspected")));
    port.Disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(XInput::Name(window), QString("inspected"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(RenderProcesses(client.Pid()).size(), 1, kWait);
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(PageInspected(port, "/inspected"), kWait);
    // The page lies above the tools' 200-pixel panel.
    const QRect area = XInput::Geometry(window);
    QVERIFY(area.height() > 300);
    const QPoint overPage(area.width() / 2, (area.height() - 200) / 2);
    const QPoint overTools(area.width() / 2, area.height() - 100);
    // The page's and the tools' render processes, once there are just these
    // two: the tools come after the page has loaded, so theirs is the younger.
    qint64 pageRenderer = 0, toolsRenderer = 0;
    QList<qint64> dead;
    auto twoRenderers = [&] {
      QList<qint64> now = RenderProcesses(client.Pid());
      for (qint64 pid : dead) now.removeAll(pid);
      if (now.size() != 2) return false;
      if (StartTime(now[0]) > StartTime(now[1])) std::swap(now[0], now[1]);
      pageRenderer = now[0];
      toolsRenderer = now[1];
      return true;
    };
    auto gone = [&](int death) {
      return QString("gone after death %1: ").arg(death).toUtf8() + client.Stderr().right(3000);
    };
    auto title = [&] { return XInput::Name(window); };

    for (int death = 1; death <= 2; ++death) {
      QTRY_VERIFY_WITH_TIMEOUT(twoRenderers(), kWait);
      QVERIFY(XInput::MouseMove(window, overPage.x() + death, overPage.y()));
      QTRY_COMPARE_WITH_TIMEOUT(title(), QString("pointed at"), kWait);
      dead << pageRenderer << toolsRenderer;
      QVERIFY(::kill(pid_t(pageRenderer), SIGKILL) == 0);
      if (death == 1) {
        QTRY_VERIFY_WITH_TIMEOUT(!client.Running() || (loads == 2 && title() == "inspected"), kWait);
        QVERIFY2(client.Running(), gone(death).constData());
        // The tools on the new page, and the page takes the pointer again.
        QTRY_VERIFY_WITH_TIMEOUT(PageInspected(port, "/inspected"), kWait);
      } else {
        QTRY_VERIFY_WITH_TIMEOUT(!client.Running() || title() == "The page stopped working", kWait);
        QVERIFY2(client.Running(), gone(death).constData());
      }
    }
    QCOMPARE(loads, 2);
    // The player's reload: Enter on the page's button.
    QVERIFY(XInput::Key(window, "Return"));
    QTRY_COMPARE_WITH_TIMEOUT(loads, 3, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(QStringList({"inspected", "pointed at"}).contains(title()), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(PageInspected(port, "/inspected"), kWait);

    QTRY_VERIFY_WITH_TIMEOUT(twoRenderers(), kWait);
    DevToolsClient toolsPage;
    QVERIFY(toolsPage.ConnectToSocket(ToolsPageSocket(port)));
    QVERIFY(toolsPage.Evaluate("addEventListener('mousemove', () => { window.pointedAt = true; }), 1").isValid());
    QVERIFY(XInput::MouseMove(window, overTools.x(), overTools.y()));
    QTRY_VERIFY_WITH_TIMEOUT(toolsPage.Evaluate("!!window.pointedAt").toBool(), kWait);
    dead << toolsRenderer;
    QVERIFY(::kill(pid_t(toolsRenderer), SIGKILL) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(!client.Running() || twoRenderers(), kWait);
    QVERIFY2(client.Running(), gone(3).constData());
    QTRY_VERIFY_WITH_TIMEOUT(PageInspected(port, "/inspected"), kWait);
    // F12 still closes and opens them.
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(!HasToolsTarget(port), kWait);
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(PageInspected(port, "/inspected"), kWait);
    QCOMPARE(loads, 3);

    QVERIFY(XInput::Key(window, "ctrl+q"));
    QVERIFY(client.WaitForExit(30000));
    QVERIFY2(!client.Crashed(), client.Stderr().right(2000).constData());
    QCOMPARE(client.ExitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(ReliabilityClientTest)
#include "reliability_client_test.moc"

// Initialisation: the switches handed to the application, the debugging port, the browser-process moment.
#include "module_kit.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <unistd.h>

class StartTest : public ModuleTest {
  Q_OBJECT

 private slots:
  void initTestCase() { listen(); }
  void cleanupTestCase() { closeAll(); }

  void initialisationHandsSwitchesToTheApplication() {
    // Settings first, then the command line's switches in their order.
    const int port = engineArgv.indexOf("--remote-debugging-port=9000");
    QVERIFY(port > 0);
    QVERIFY(!engineArgv.contains("--single-process"));
    QCOMPARE(engineArgv.contains("--no-sandbox"), geteuid() == 0);
    const int flash = engineArgv.indexOf("--enable-system-flash");
    QVERIFY(flash > port);
    // The host rule sends the debugging port nowhere, before the client's own rules.
    QCOMPARE(engineArgv.value(flash + 1), QString("--host-rules=MAP *:9000 debugging-port.invalid, MAP *.test 127.0.0.1"));
    QCOMPARE(api.execute_process(CefMainArgs(), nullptr, nullptr), -1);
  }

  void contextInitialisedOnceWithTheProfile() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    newBrowser(page("/next"));
    waitLoaded(page("/next"));
    QCOMPARE(browserProcess->contextsInitialized, 1);
  }

  void debuggingPortListensOnLoopbackOnly() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", 9000);
    QVERIFY(socket.waitForConnected(5000));
    socket.write("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The engine answers from the GUI thread: wait without blocking it.
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((reply += socket.readAll()).contains("Protocol-Version"), 15000);
    QFile tcp("/proc/net/tcp");
    QVERIFY(tcp.open(QIODevice::ReadOnly));
    const QByteArray table = tcp.readAll();
    QVERIFY(table.contains("0100007F:2328"));  // 127.0.0.1:9000
    QVERIFY(!table.contains("00000000:2328"));
    // The listening socket is this process's own.
    QString inode;
    for (const QByteArray& line : table.split('\n')) {
      const QList<QByteArray> f = line.simplified().split(' ');
      if (f.size() > 9 && f[1] == "0100007F:2328" && f[3] == "0A") inode = QString::fromLatin1(f[9]);
    }
    bool ours = false;
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System))
      ours = ours || fd.symLinkTarget().endsWith("socket:[" + inode + "]");
    QVERIFY2(!inode.isEmpty() && ours, "port 9000 is held by another process");
    QFile tcp6("/proc/net/tcp6");
    if (tcp6.open(QIODevice::ReadOnly)) QVERIFY(!tcp6.readAll().contains("00000000000000000000000000000000:2328"));
  }
};

const RegisterModuleTest<StartTest> registered;

#include "start_test.moc"

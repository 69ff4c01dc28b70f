// The real client on a profile whose disk fills: the player is told once.
#include <QDir>
#include <QFile>
#include <QTest>

#include "client_process.h"
#include "devtools_client.h"
#include "http_server.h"
#include "reliability_kit.h"
#include "x_input.h"

namespace {

bool privateMounts = false;

// Fills the file system of `folder` to the last byte.
void Fill(const QString& folder) {
  QFile filler(QDir(folder).filePath("filler"));
  if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return;
  for (const int block : {1 << 20, 4096, 1}) {
    const QByteArray bytes(block, 'f');
    while (filler.write(bytes) == block) {
    }
  }
}

}  // namespace

class ProfileDiskTest : public QObject {
  Q_OBJECT
  HttpServer server;

  QList<quint64> Boxes(ClientProcess& client) {
    QList<quint64> boxes;
    const QList<quint64> own = XInput::WindowsOfPid(client.Pid());
    for (quint64 w : XInput::WindowsByName("^Disk full$"))
      if (own.contains(w)) boxes << w;
    return boxes;
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    server.Route("/", HttpResponse::Html("<title>game</title><p>game</p>"));
  }

  // The page keeps writing cookies and storage while the disk is full: one
  // message says so, and the game goes on.
  void fullDiskIsSaidOnce() {
    if (!privateMounts)
      QSKIP("a disk that fills is mounted only as root (no FUSE or loop device for other users here)", );
    reliability::SmallFileSystem disk(64 << 20);
    QVERIFY(disk.mounted);
    ClientProcess client(disk.path());
    QVERIFY(client.StartHoldingDebugPort());
    const quint64 window = client.WaitForWindow();
    QVERIFY(window != 0);
    DevToolsClient tools;
    QVERIFY(tools.Connect());
    QVERIFY(tools.Navigate(server.Url("/")));
    QVERIFY(Boxes(client).isEmpty());
    Fill(disk.path());
    QCOMPARE(reliability::FreeBytes(disk.path()), qint64(0));
    const QString write = "document.cookie = 'save=' + Date.now() + '; max-age=86400';"
                          "localStorage.setItem('save', 'x'.repeat(100000) + Date.now()); 'written'";
    QCOMPARE(tools.Evaluate(write).toString(), QString("written"));
    QTRY_COMPARE_WITH_TIMEOUT(Boxes(client).size(), 1, 15000);
    QVERIFY(XInput::Key(Boxes(client).first(), "Return"));
    QTRY_VERIFY_WITH_TIMEOUT(Boxes(client).isEmpty(), 15000);
    // Writes go on failing: no second message.
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(tools.Evaluate(write).toString(), QString("written"));
      QVERIFY(tools.Navigate(server.Url("/")));
      QTest::qWait(1500);  // time for a message that must not come
      QVERIFY(Boxes(client).isEmpty());
    }
    QVERIFY(XInput::Key(window, "ctrl+q"));
    QVERIFY(client.WaitForExit(30000));
    QCOMPARE(client.ExitCode(), 0);
  }
};

int main(int argc, char** argv) {
  privateMounts = reliability::PrivateMounts();
  QCoreApplication app(argc, argv);
  ProfileDiskTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "profile_disk_test.moc"

// The real client as a process, driven with real X input: Ctrl+Q and the
// window's close button end it from the middle of a dialog loop, and an
// install folder the user cannot write proposes the user's Downloads folder,
// and a quit while a download is copied to another file system lets the copy
// end whole after the window has gone.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QTest>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "client_process.h"
#include "devtools_client.h"
#include "event_wait.h"
#include "reliability_kit.h"
#include "http_server.h"
#include "x_input.h"

namespace {

constexpr int kWait = 15000;

QStringList Entries(const QString& folder) {
  return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

HttpResponse Attachment(const QByteArray& body, const QByteArray& name) {
  HttpResponse r = HttpResponse::Text(body, "application/octet-stream");
  r.headers << qMakePair(QByteArray("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  return r;
}

// A window of the client's other than its main window: the dialog.
quint64 DialogOf(ClientProcess& client, quint64 main) {
  for (quint64 w : XInput::WindowsOfPid(client.Pid()))
    if (w != main) return w;
  return 0;
}

dev_t DeviceOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(-1);
}

}  // namespace

enum class Quit { Key, CloseButton, DisplayLost };
Q_DECLARE_METATYPE(Quit)

class DialogsClientTest : public QObject {
  Q_OBJECT
  HttpServer server;
  QTemporaryDir folder;  // the client's own folder

  bool Start(ClientProcess& client, quint64& window, const QString& program) {
    client.Program = program;
    if (!client.StartHoldingDebugPort()) return false;
    window = client.WaitForWindow();
    return window != 0;
  }

  void CopyClientTo(const QString& target) {
    for (const char* file : {"karvesta", "libcef.so"})
      QVERIFY(QFile::copy(ClientProcess::BuildDir() + "/" + file, QDir(target).filePath(file)));
    QFile::setPermissions(QDir(target).filePath("karvesta"), QFile::permissions(ClientProcess::BuildDir() + "/karvesta"));
  }

 private slots:
  void initTestCase() {
    QVERIFY(folder.isValid());
    CopyClientTo(folder.path());
    QVERIFY(server.Listen());
    server.Route("/alerts", HttpResponse::Html("<title>alerts</title><script>let n = 0;"
                                               "(function again() { alert('again ' + ++n); setTimeout(again, 0); })();"
                                               "</script>"));
    HttpResponse item = Attachment(QByteArray(256 * 1024, 'k'), "krv-loop.bin");
    item.pieceSize = 16 * 1024;
    item.pieceDelayMs = 50;
    server.Route("/item.bin", item);
    server.Route("/popup", HttpResponse::Html("<title>opener</title><script>"
                                              "window.open('/alerts', '_blank', 'width=300,height=200');</script>"));
    server.Route("/downloads", HttpResponse::Html("<title>downloads</title><a id=a href='/item.bin'>get</a><script>"
                                                  "setInterval(() => document.getElementById('a').click(), 300);"
                                                  "</script>"));
  }

  // From the middle of the loop, the dialogs replaced a few times first.
  void quitFromADialogLoop_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("closeButton");
    QTest::newRow("alert loop, Ctrl+Q in the dialog") << "/alerts" << false;
    QTest::newRow("alert loop, close button") << "/alerts" << true;
    QTest::newRow("download loop, Ctrl+Q in the dialog") << "/downloads" << false;
    QTest::newRow("download loop, close button") << "/downloads" << true;
    QTest::newRow("alert loop in a popup, Ctrl+Q in the dialog") << "/popup" << false;
  }
  void quitFromADialogLoop() {
    QFETCH(QString, page);
    QFETCH(bool, closeButton);
    const QStringList before = Entries(folder.path());
    ClientProcess client;
    quint64 window = 0;
    QVERIFY(Start(client, window, folder.filePath("karvesta")));
    DevToolsClient tools;
    QVERIFY(tools.Connect());
    tools.Call("Page.navigate", {{"url", server.Url(page)}});
    // A page's dialog is titled with its host; the save dialog is the only
    // other window.
    const QString host = QRegularExpression::escape(QUrl(server.Url("/")).authority());
    auto find = [&] {
      if (page == "/downloads") return DialogOf(client, window);
      const QList<quint64> named = XInput::WindowsByName("^" + host + "$");
      const QList<quint64> own = XInput::WindowsOfPid(client.Pid());
      for (quint64 w : named)
        if (own.contains(w)) return w;
      return quint64(0);
    };
    quint64 dialog = 0;
    for (int i = 0; i < 3; ++i) {
      QTRY_VERIFY_WITH_TIMEOUT((dialog = find()) != 0, kWait);
      if (i < 2) {
        QVERIFY(XInput::Key(dialog, "Escape"));
        QTRY_VERIFY_WITH_TIMEOUT(find() != dialog, kWait);
      }
    }
    if (closeButton) {
      // The window manager's close command, as its title bar's button gives.
      QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", QString::number(window)}));
      QVERIFY(XInput::Run("xdotool", {"key", "--clearmodifiers", "alt+F4"}));
    } else {
      QVERIFY(XInput::Key(dialog, "ctrl+q"));
    }
    QVERIFY2(client.WaitForExit(30000), "still running");
    QVERIFY2(!client.Crashed(), client.Stderr().right(2000).constData());
    QCOMPARE(client.ExitCode(), 0);
    // No download was confirmed: nothing is left of any.
    QStringList added = Entries(folder.path());
    for (const QString& name : before) added.removeAll(name);
    QVERIFY2(added.isEmpty(), qPrintable(added.join(", ")));
  }

  // Saved to another file system and the client closed while the copy is
  // written aside: the window goes at once, the copy ends whole under the
  // chosen name, and the temporary file goes.
  void quitWhileCopying_data() {
    QTest::addColumn<Quit>("quit");
    QTest::newRow("Ctrl+Q") << Quit::Key;
    QTest::newRow("close button") << Quit::CloseButton;
    // The display's connection breaks (the session ends): Qt leaves through exit().
    QTest::newRow("display lost") << Quit::DisplayLost;
  }
  void quitWhileCopying() {
    QFETCH(Quit, quit);
    const QString other = "/dev/shm";
    if (!QFileInfo(other).isDir() || !QFileInfo(other).isWritable() || DeviceOf(other) == DeviceOf(folder.path()))
      QSKIP(qPrintable(QString("no writable folder on another file system than %1: /dev/shm is missing or on the same "
                               "device, so no copy across file systems can be provoked")
                           .arg(folder.path())), );
    // Up to 1 GiB, about 2 s to copy here: time for the quit to come in the
    // middle; no smaller than a copy the quit could still catch.
    const qint64 size = qMin(reliability::SizeFor(other, 1, 1 << 30, 256 << 20),
                             reliability::SizeFor(folder.path(), 1, 1 << 30, 256 << 20));
    if (size == 0)
      QSKIP(qPrintable(QString("needs room for a copy of 256 MiB at least, a quarter of the free space: %1 has %2 MiB "
                               "free, %3 has %4 MiB")
                           .arg(other)
                           .arg(reliability::FreeBytes(other) >> 20)
                           .arg(folder.path())
                           .arg(reliability::FreeBytes(folder.path()) >> 20)), );
    QTemporaryDir target(other + "/krv-quit-XXXXXX");
    QVERIFY(target.isValid());
    QByteArray body(int(size), 'q');
    for (int i = 0; i < body.size(); i += 4096) std::memcpy(body.data() + i, &i, sizeof i);
    HttpResponse big = Attachment(body, "krv-big.bin");
    big.pieceSize = 1 << 20;
    server.Route("/big.bin", big);
    const QStringList before = Entries(folder.path());
    ClientProcess client;
    quint64 window = 0;
    QVERIFY(Start(client, window, folder.filePath("karvesta")));
    DevToolsClient tools;
    QVERIFY(tools.Connect());
    tools.Call("Page.navigate", {{"url", server.Url("/big.bin")}});
    quint64 dialog = 0;
    QVERIFY(EventWait::Until([&] { return (dialog = DialogOf(client, window)) != 0; }, kWait));
    const QString chosen = target.filePath("chosen.bin");
    QVERIFY(XInput::Key(dialog, "ctrl+a"));
    QVERIFY(XInput::Run("xdotool", {"type", "--delay", "5", chosen}));
    QVERIFY(XInput::Key(dialog, "Return"));
    auto aside = [&] { return reliability::WritingInto(target.path(), client.Pid()) && !QFile::exists(chosen); };
    QVERIFY2(EventWait::Until(aside, 120000), "no copy was written aside");
    if (quit == Quit::DisplayLost) {
      QVERIFY(XInput::Run("xkill", {"-id", QString::number(window)}));
      QVERIFY2(client.WaitForExit(120000), "still running");
      QCOMPARE(Entries(target.path()), QStringList{"chosen.bin"});
      QFile saved(chosen);
      QVERIFY(saved.open(QIODevice::ReadOnly));
      QCryptographicHash hash(QCryptographicHash::Sha1);
      QVERIFY(hash.addData(&saved));
      QCOMPARE(hash.result(), QCryptographicHash::hash(body, QCryptographicHash::Sha1));
      return;
    }
    if (quit == Quit::CloseButton) {
      QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", QString::number(window)}));
      QVERIFY(XInput::Run("xdotool", {"key", "--clearmodifiers", "alt+F4"}));
    } else {
      QVERIFY(XInput::Key(window, "ctrl+q"));
    }
    // The window goes while the copy still runs.
    bool goneWhileCopying = false;
    QVERIFY(EventWait::Until([&] {
      goneWhileCopying =
          goneWhileCopying || (aside() && XInput::WindowsOfPid(client.Pid()).isEmpty() && client.Running());
      return goneWhileCopying || !aside();
    }, 60000));
    QVERIFY2(client.WaitForExit(120000), "still running");
    QVERIFY2(!client.Crashed(), client.Stderr().right(2000).constData());
    QCOMPARE(client.ExitCode(), 0);
    QVERIFY2(client.Stderr().contains("finishing the copy of 1 download"), client.Stderr().right(2000).constData());
    QVERIFY(goneWhileCopying);
    QCOMPARE(Entries(target.path()), QStringList{"chosen.bin"});
    QFile saved(chosen);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QVERIFY(hash.addData(&saved));
    QCOMPARE(hash.result(), QCryptographicHash::hash(body, QCryptographicHash::Sha1));
    QStringList added = Entries(folder.path());
    for (const QString& name : before) added.removeAll(name);
    QVERIFY2(added.isEmpty(), qPrintable(added.join(", ")));
  }

  // Installed for all users, the client's folder is not the user's to write:
  // the dialog proposes the user's Downloads folder, and the file lands there.
  void readOnlyProgramFolder() {
    if (::geteuid() == 0) QSKIP("root may write to any folder: run as a normal user", );
    QTemporaryDir installed, home;
    CopyClientTo(installed.path());
    QVERIFY(QFile::setPermissions(installed.path(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const QByteArray body(64 * 1024, 'r');
    server.Route("/report.bin", Attachment(body, "krv-report.bin"));
    ClientProcess client;
    client.Environment.insert("HOME", home.path());
    client.Environment.remove("XDG_CONFIG_HOME");
    client.Environment.remove("XDG_DOWNLOAD_DIR");
    quint64 window = 0;
    QVERIFY(Start(client, window, QDir(installed.path()).filePath("karvesta")));
    DevToolsClient tools;
    QVERIFY(tools.Connect());
    tools.Call("Page.navigate", {{"url", server.Url("/report.bin")}});
    quint64 dialog = 0;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = DialogOf(client, window)) != 0, kWait);
    QVERIFY(XInput::Key(dialog, "Return"));
    const QString saved = QDir(home.path()).filePath("Downloads/krv-report.bin");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(saved).size() == body.size(), kWait);
    QVERIFY(XInput::Key(window, "ctrl+q"));
    QVERIFY(client.WaitForExit(30000));
    QCOMPARE(client.ExitCode(), 0);
    QCOMPARE(Entries(QDir(home.path()).filePath("Downloads")), QStringList{"krv-report.bin"});
    QFile::setPermissions(installed.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
};

QTEST_GUILESS_MAIN(DialogsClientTest)
#include "dialogs_client_test.moc"

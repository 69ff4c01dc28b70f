// The real client started carelessly: hostile arguments and environments
// never crash it (it runs, or ends with code 1 and says why), and a profile
// folder it cannot use is said in a message box, after which the player
// chooses to play without it or to stop.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

#include "client_process.h"
#include "x_input.h"

namespace {

// Generous: a loaded machine starts a sandboxed engine slowly; waits end as soon as they can.
constexpr int kWait = 90000;

enum class Outcome { Runs, Refused, Usage };

}  // namespace
Q_DECLARE_METATYPE(Outcome)

class StartErrorsTest : public QObject {
  Q_OBJECT

 private slots:
  void hostileArguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");  // NAME=value, or NAME alone to unset it
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("said");  // on standard error
    const QStringList none;
    QTest::newRow("renderer role") << QStringList{"--type=renderer"} << none << Outcome::Runs << "ignoring --type=renderer";
    QTest::newRow("gpu role") << QStringList{"--type=gpu-process"} << none << Outcome::Runs << "";
    QTest::newRow("zygote role, one dash") << QStringList{"-type=zygote"} << none << Outcome::Runs << "";
    QTest::newRow("utility role") << QStringList{"--type=utility", "--utility-sub-type=x"} << none << Outcome::Runs << "";
    QTest::newRow("empty role") << QStringList{"--type="} << none << Outcome::Runs << "";
    QTest::newRow("trailing -platform") << QStringList{"-platform"} << none << Outcome::Runs << "ignoring -platform";
    QTest::newRow("trailing --display") << QStringList{"--display"} << none << Outcome::Runs << "";
    QTest::newRow("trailing -style") << QStringList{"-style"} << none << Outcome::Runs << "";
    QTest::newRow("unknown platform") << QStringList{"-platform", "nope"} << none << Outcome::Refused << "Application Error";
    QTest::newRow("bad debugging port") << QStringList{"--remote-debugging-port=abc"} << none << Outcome::Runs << "";
    QTest::newRow("zero scale") << QStringList{"--force-device-scale-factor=0"} << none << Outcome::Runs << "";
    QTest::newRow("bad script flags") << QStringList{"--js-flags=--no-such-flag"} << none << Outcome::Runs << "";
    QTest::newRow("empty switch") << QStringList{"--="} << none << Outcome::Runs << "";
    QTest::newRow("empty argument") << QStringList{""} << none << Outcome::Usage << "unexpected argument \"\"";
    QTest::newRow("dash") << QStringList{"-"} << none << Outcome::Usage << "unexpected argument \"-\"";
    QTest::newRow("unknown option") << QStringList{"-V"} << none << Outcome::Usage << "unknown option -V";
    // After it the engine would take its own switches for mere arguments.
    QTest::newRow("end of switches") << QStringList{"--", "--x"} << none << Outcome::Runs << "ignoring --";
    QTest::newRow("100,000 characters") << QStringList{"--" + QString(100000, 'x')} << none << Outcome::Runs << "";
    QTest::newRow("100,000 characters, an operand") << QStringList{QString(100000, 'x')} << none << Outcome::Usage
                                                    << "Usage: karvesta";
    QTest::newRow("no display") << none << QStringList{"DISPLAY"} << Outcome::Refused << "Application Error";
    QTest::newRow("unreachable display") << none << QStringList{"DISPLAY=:4242"} << Outcome::Refused
                                         << "Application Error";
    QTest::newRow("unknown platform variable") << none << QStringList{"QT_QPA_PLATFORM=nope"} << Outcome::Refused
                                               << "Application Error";
  }

  // Runs: its window comes and Ctrl+Q ends it with 0. Refused: code 1 and a
  // word on standard error. Usage: code 2 and the usage line. Never a crash or an abort.
  void hostileArguments() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(Outcome, outcome);
    QFETCH(QString, said);
    ClientProcess client;
    for (const QString& e : environment) {
      const int eq = e.indexOf('=');
      if (eq < 0)
        client.Environment.remove(e);
      else
        client.Environment.insert(e.left(eq), e.mid(eq + 1));
    }
    if (outcome == Outcome::Runs) {
      QVERIFY2(client.StartHoldingDebugPort(300000, arguments), client.Stderr().right(2000).constData());
      const quint64 window = client.WaitForWindow(kWait);
      QVERIFY2(window, client.Stderr().right(2000).constData());
      QVERIFY(XInput::Key(window, "ctrl+q"));
      QVERIFY(client.WaitForExit(kWait));
      QVERIFY2(!client.Crashed(), client.Stderr().right(2000).constData());
      QCOMPARE(client.ExitCode(), 0);
    } else {
      QVERIFY(client.Start(arguments));
      QVERIFY(client.WaitForExit(kWait));
      QVERIFY2(!client.Crashed(), client.Stderr().right(2000).constData());
      QCOMPARE(client.ExitCode(), outcome == Outcome::Usage ? 2 : 1);
      if (outcome == Outcome::Usage) QVERIFY2(client.Stderr().contains("\nUsage: karvesta"), client.Stderr().constData());
    }
    QVERIFY2(client.Stderr().contains(said.toUtf8()), client.Stderr().right(2000).constData());
  }

  void unusableProfile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("reason");
    QTest::newRow("cache is a file, play") << "file" << "Return" << "it is a file, not a folder";
    QTest::newRow("cache is a file, quit") << "file" << "Escape" << "it is a file, not a folder";
    QTest::newRow("cache is a file, Ctrl+Q") << "file" << "ctrl+q" << "it is a file, not a folder";
    QTest::newRow("folder not writable, play") << "read-only" << "Return" << "Permission denied";
  }

  // The box names the folder and the reason; playing on opens the window and
  // leaves the folder as it was; quitting ends with 1 and no window.
  void unusableProfile() {
    QFETCH(QString, kind);
    QFETCH(QString, key);
    QFETCH(QString, reason);
    if (kind == "read-only" && geteuid() == 0) QSKIP("root writes into any folder", );
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString cache = work.filePath("cache");
    if (kind == "file") {
      QFile f(cache);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("not a folder");
    } else {
      QVERIFY(QFile::setPermissions(work.path(), QFile::ReadOwner | QFile::ExeOwner));
    }
    // The box comes before the engine starts: nothing holds the port yet.
    ClientProcess client(work.path());
    QVERIFY(client.Start());
    const quint64 box = client.WaitForWindow(kWait);
    QVERIFY(box);
    QCOMPARE(XInput::Name(box), QString("Karvesta"));
    QTRY_VERIFY_WITH_TIMEOUT(client.Stderr().contains(QFile::encodeName(cache)), kWait);
    QVERIFY2(client.Stderr().contains(reason.toUtf8()), client.Stderr().constData());
    QVERIFY(XInput::Key(box, key));
    if (key != "Return") {
      QVERIFY(client.WaitForExit(kWait));
      QVERIFY(!client.Crashed());
      QCOMPARE(client.ExitCode(), 1);
    } else {
      quint64 window = 0;
      QTRY_VERIFY_WITH_TIMEOUT((window = XInput::OtherWindowOfPid(client.Pid(), box)) != 0, kWait);
      QVERIFY(XInput::Key(window, "ctrl+q"));
      QVERIFY(client.WaitForExit(kWait));
      QVERIFY2(!client.Crashed(), client.Stderr().right(2000).constData());
      QCOMPARE(client.ExitCode(), 0);
    }
    QFile::setPermissions(work.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (kind == "file") {
      QFile f(cache);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), QByteArray("not a folder"));
    } else {
      QVERIFY(!QFile::exists(cache));
    }
  }
};

QTEST_GUILESS_MAIN(StartErrorsTest)
#include "start_errors_test.moc"

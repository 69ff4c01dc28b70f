// The real client on a display of its own, at the desktop's scale of 1 and 2 (Xft.dpi 96
// and 192, as GNOME and KDE set it): the window, the page, the popup's bar and the dialogs
// grow alike, measured on screenshots and X geometry. The window carries every icon size.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <csignal>

#include "client_process.h"
#include "devtools_client.h"
#include "http_server.h"
#include "x_input.h"

namespace {

constexpr int kWait = 90000;

// An Xvfb of the test's own, with Xft.dpi set, and openbox on it: the shared display's
// settings stay as they are for every other test. It must not reset when xrdb, its first
// client, leaves: a reset clears the resources.
class PrivateDisplay {
  static bool Answers(const QString& name) {
    QProcess probe;
    probe.setStandardOutputFile(QProcess::nullDevice());
    probe.setStandardErrorFile(QProcess::nullDevice());
    probe.start("xdpyinfo", {"-display", name});
    return probe.waitForFinished() && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
  }

 public:
  ~PrivateDisplay() { Stop(); }
  bool Start(int dpi) {
    for (int n = 230; n < 300; ++n) {
      if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) ||
          QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
        continue;
      const QString name = QStringLiteral(":%1").arg(n);
      FServer.start("Xvfb", {name, "-screen", "0", "2600x2100x24", "-nolisten", "tcp", "-noreset"});
      if (!FServer.waitForStarted()) return false;
      for (QDeadlineTimer up(10000); !up.hasExpired(); QTest::qWait(100)) {
        if (FServer.state() != QProcess::Running) break;
        if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && Answers(name)) {
          FName = name;
          break;
        }
      }
      if (FName.isEmpty()) {  // lost the race for the number
        Stop();
        continue;
      }
      QProcess xrdb;
      xrdb.start("xrdb", {"-display", FName, "-merge"});
      xrdb.write(QStringLiteral("Xft.dpi: %1\n").arg(dpi).toUtf8());
      xrdb.closeWriteChannel();
      if (!xrdb.waitForFinished() || xrdb.exitCode() != 0) return false;
      xrdb.start("xrdb", {"-display", FName, "-query"});
      if (!xrdb.waitForFinished() || !xrdb.readAllStandardOutput().contains(QStringLiteral("Xft.dpi:\t%1").arg(dpi).toUtf8()))
        return false;
      // The window's size, the popup's place and which window holds the keyboard are
      // the window manager's: the client starts once it manages the screen.
      return QStandardPaths::findExecutable("openbox").isEmpty() || XInput::StartWindowManager(FWm, FName);
    }
    return false;
  }
  QString Name() const { return FName; }
  void Stop() {
    for (QProcess* p : {&FWm, &FServer}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished();
      }
    }
    FName.clear();
  }

 private:
  QProcess FServer, FWm;
  QString FName;
};

// The smallest rectangle holding pixels that pass `is`; null when none.
template <class Test>
QRect Extent(const QImage& image, Test is) {
  QRect r;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (is(image.pixel(x, y))) r |= QRect(x, y, 1, 1);
  return r;
}
bool Red(QRgb p) { return qRed(p) > 220 && qGreen(p) < 40 && qBlue(p) < 40; }
bool Dark(QRgb p) { return qGray(p) < 110; }

// The sizes in a window's _NET_WM_ICON.
QList<int> IconSizes(quint64 window) {
  QByteArray out;
  if (!XInput::Run("xprop", {"-id", QString::number(window), "-notype", "32c", "_NET_WM_ICON"}, &out)) return {};
  const int eq = out.indexOf('=');
  if (eq < 0) return {};
  QList<qint64> values;
  for (const QByteArray& v : out.mid(eq + 1).replace(',', ' ').simplified().split(' ')) values << v.toLongLong();
  QList<int> sizes;
  for (int i = 0; i + 2 <= values.size();) {
    const qint64 w = values[i], h = values[i + 1];
    if (w != h) return {};
    sizes << int(w);
    i += 2 + int(w * h);
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

struct TLook {
  QSize window, square, bar, dialog;
  int barText = 0;  // height of the address's letters
  double ratio = 0;
  int innerWidth = 0;
  QList<int> icons;
};

}  // namespace

class DesktopScaleTest : public QObject {
  Q_OBJECT

  HttpServer server;

  // The client at that Xft.dpi, measured; false (and a message) when a step fails.
  bool Look(int dpi, TLook& look) {
    PrivateDisplay display;
    if (!display.Start(dpi)) {
      qWarning("no private display with xrdb and its window manager");
      return false;
    }
    const QByteArray shared = qgetenv("DISPLAY");
    qputenv("DISPLAY", display.Name().toUtf8());
    const bool ok = LookOn(look);
    qputenv("DISPLAY", shared);
    return ok;
  }

  bool LookOn(TLook& look) {
    ClientProcess client;
    for (const char* v : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                          "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI"})
      client.Environment.remove(v);
    client.Environment.insert("DISPLAY", QString::fromUtf8(qgetenv("DISPLAY")));
#define LOOK_CHECK(c, what)                                                          \
  if (!(c)) {                                                                        \
    qWarning("%s: %s", what, client.Stderr().right(1500).constData());               \
    return false;                                                                    \
  }
    LOOK_CHECK(client.StartHoldingDebugPort(), "no start");
    const quint64 window = client.WaitForWindow(kWait);
    LOOK_CHECK(window, "no window");
    look.window = XInput::Geometry(window).size();
    look.icons = IconSizes(window);
    DevToolsClient devtools;
    LOOK_CHECK(devtools.Connect(), qPrintable(devtools.LastError));
    LOOK_CHECK(devtools.Navigate(server.Url("/square")), qPrintable(devtools.LastError));
    look.ratio = devtools.Evaluate("devicePixelRatio").toDouble();
    look.innerWidth = devtools.Evaluate("innerWidth").toInt();
    QImage shot;
    for (QDeadlineTimer painted(15000); !painted.hasExpired(); QTest::qWait(100))
      if (!(look.square = Extent(shot = XInput::Grab(window), Red).size()).isEmpty()) break;
    shot.save(QDir::tempPath() + QStringLiteral("/karvesta-scale-%1-window.png").arg(look.ratio));

    // A popup and its bar.
    devtools.Navigate(server.Url("/opener"));
    quint64 bar = 0;
    for (QDeadlineTimer shown(kWait); !bar && !shown.hasExpired(); QTest::qWait(100)) {
      const QList<quint64> bars = XInput::WindowsByName("^Url_F$");
      if (!bars.isEmpty()) bar = bars.first();
    }
    LOOK_CHECK(bar, "no popup bar");
    // The bar takes the keyboard as it maps and hands it back to its popup: measured
    // before that, its focus frame counts as letters. Look once the popup holds the
    // keyboard and two grabs in a row show the same painted address.
    const quint64 popup = XInput::WaitForWindowOfPid(client.Pid(), kWait, "^popup$");
    LOOK_CHECK(popup, "no popup window");
    bool popupActive = false;
    for (QDeadlineTimer active(kWait); !popupActive && !active.hasExpired(); QTest::qWait(50)) {
      QByteArray out;
      popupActive = XInput::Run("xdotool", {"getactivewindow"}, &out) && out.trimmed().toULongLong() == popup;
    }
    LOOK_CHECK(popupActive, "the popup never held the keyboard");
    QImage barShot, previous;
    for (QDeadlineTimer settled(kWait); !settled.hasExpired(); QTest::qWait(100)) {
      barShot = XInput::Grab(bar);
      if (!barShot.isNull() && barShot == previous && !Extent(barShot, Dark).isEmpty()) break;
      previous = barShot;
    }
    LOOK_CHECK(!barShot.isNull() && barShot == previous, "the bar's paint never settled");
    look.bar = XInput::Geometry(bar).size();
    barShot.save(QDir::tempPath() + QStringLiteral("/karvesta-scale-%1-bar.png").arg(look.ratio));
    look.barText = Extent(barShot, Dark).height();

    // A dialog of the page's: its box.
    devtools.Evaluate("setTimeout(() => alert('A dialog of the game, a line of text'), 0); 1");
    quint64 box = 0;
    for (QDeadlineTimer shown(kWait); !box && !shown.hasExpired(); QTest::qWait(100))
      for (quint64 w : XInput::WindowsOfPid(client.Pid()))
        if (XInput::Name(w).contains("127.0.0.1")) box = w;
    LOOK_CHECK(box, "no dialog");
    look.dialog = XInput::Geometry(box).size();
    XInput::Grab(box).save(QDir::tempPath() + QStringLiteral("/karvesta-scale-%1-dialog.png").arg(look.ratio));
    XInput::Key(box, "Return");
    XInput::Key(window, "ctrl+q");
    LOOK_CHECK(client.WaitForExit(kWait), "no exit");
#undef LOOK_CHECK
    return true;
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    server.Route("/square", HttpResponse::Html(
                                "<!doctype html><title>square</title><body style='margin:0;background:#fff'>"
                                "<div style='position:absolute;left:20px;top:20px;width:100px;height:100px;"
                                "background:#f00'></div>"));
    server.Route("/opener", HttpResponse::Html("<!doctype html><title>opener</title>"
                                               "<script>window.open('/popup', 'p', 'width=500,height=300')</script>"));
    server.Route("/popup", HttpResponse::Html("<!doctype html><title>popup</title><body style='background:#fff'>"));
  }

  void windowPageBarAndDialogsFollowTheDesktopScale() {
    QVERIFY2(!QStandardPaths::findExecutable("xrdb").isEmpty(), "xrdb is missing (scripts/setup.sh test)");
    TLook one, two;
    QVERIFY(Look(96, one));
    QVERIFY(Look(192, two));
    qInfo("1x: window %dx%d, ratio %g, square %dx%d, bar %dx%d (letters %d px), dialog %dx%d", one.window.width(),
          one.window.height(), one.ratio, one.square.width(), one.square.height(), one.bar.width(), one.bar.height(),
          one.barText, one.dialog.width(), one.dialog.height());
    qInfo("2x: window %dx%d, ratio %g, square %dx%d, bar %dx%d (letters %d px), dialog %dx%d", two.window.width(),
          two.window.height(), two.ratio, two.square.width(), two.square.height(), two.bar.width(), two.bar.height(),
          two.barText, two.dialog.width(), two.dialog.height());
    QCOMPARE(one.window, QSize(864, 652));
    QCOMPARE(two.window, QSize(2 * 864, 2 * 652));
    QCOMPARE(one.ratio, 1.0);
    QCOMPARE(two.ratio, 2.0);
    QCOMPARE(two.innerWidth, one.innerWidth);  // the page lays out alike
    QCOMPARE(one.square, QSize(100, 100));
    QCOMPARE(two.square, QSize(200, 200));
    QCOMPARE(two.bar.height(), 2 * one.bar.height());
    QCOMPARE(two.bar.width(), 2 * one.bar.width());
    QVERIFY2(one.barText > 4 && two.barText >= 2 * one.barText - 3 && two.barText <= 2 * one.barText + 3,
             qPrintable(QStringLiteral("letters %1 and %2 px").arg(one.barText).arg(two.barText)));
    // Text is laid out anew at each size, so a dialog is about, not exactly, twice as big.
    QVERIFY(two.dialog.width() > 1.7 * one.dialog.width() && two.dialog.width() < 2.3 * one.dialog.width());
    QVERIFY(two.dialog.height() > 1.7 * one.dialog.height() && two.dialog.height() < 2.3 * one.dialog.height());
    // Every size built into the program, for the window list, the task bar and Alt+Tab.
    const QList<int> all{16, 22, 24, 32, 48, 64, 128, 256};
    QCOMPARE(one.icons, all);
    QCOMPARE(two.icons, all);
  }
};

QTEST_GUILESS_MAIN(DesktopScaleTest)
#include "desktop_scale_test.moc"

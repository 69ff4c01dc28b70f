// The real client as a process under X: its window, real keys, the debugging
// port, the host rule, the Flash registration, the scheme `local`, start-up
// errors and a profile that survives a restart.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "client_process.h"
#include "devtools_client.h"
#include "http_server.h"
#include "x_input.h"

namespace {

// Must equal the background in the style of kKeyPage, which as a raw string cannot refer to this
// constant.
const QRgb kPageColour = qRgb(20, 180, 60);

// A page of one colour that records the keys it is given.
const QByteArray kKeyPage = R"(<!doctype html><html><head><title>Keys</title><style>
html, body { margin: 0; height: 100%; background: rgb(20, 180, 60); overflow: hidden; }
</style></head><body><script>
window.keys = [];
document.addEventListener('keydown', e => window.keys.push(e.key), true);
</script></body></html>)";

// Each channel may differ by up to 3 to allow for small changes in drawing: (23, 177, 60) still
// passes for the page colour, (24, 180, 60) does not.
bool Near(QRgb a, QRgb b) {
  return qAbs(qRed(a) - qRed(b)) <= 3 && qAbs(qGreen(a) - qGreen(b)) <= 3 && qAbs(qBlue(a) - qBlue(b)) <= 3;
}

// Share of the pixels of row `y` that have the colour.
double RowShare(const QImage& image, int y, QRgb colour) {
  // A failed grab or a row outside the picture counts as no match, which also keeps pixel() within
  // its range.
  if (image.isNull() || y < 0 || y >= image.height()) return 0;
  int hits = 0, all = 0;
  // Takes every fourth pixel and leaves out two at either edge. A row of 864 pixels gives 215
  // samples, from x = 2 to x = 858.
  for (int x = 2; x < image.width() - 2; x += 4, ++all) hits += Near(image.pixel(x, y), colour);
  // A picture of four pixels or less in width gives no sample, so the share is 0 and not 0 / 0.
  return all ? double(hits) / all : 0;
}

// Every row of [from, to] all of the colour.
bool RowsAre(const QImage& image, int from, int to, QRgb colour) {
  // Stops at the first row with a single sample off the colour, so a thin bar anywhere in the
  // range is enough to fail.
  for (int y = from; y <= to; ++y)
    if (RowShare(image, y, colour) < 1.0) return false;
  return true;
}

// The browser view alone: the page colour on every row of the 652.
bool PageFillsWindow(const QImage& image) {
  return image.height() == 652 && RowsAre(image, 0, 651, kPageColour);
}

// The view above row 449, the 3-pixel splitter and the 200-pixel panel below.
bool DevToolsAtBottom(const QImage& image) {
  // The heights add up as 449 + 3 + 200 = 652: rows 0 to 448 are the view, 449 to 451 the splitter
  // and 452 to 651 the panel. Row 560 lies inside the panel, whose contents are not fixed, so it
  // only has to be mostly another colour.
  return image.height() == 652 && RowsAre(image, 0, 448, kPageColour) && RowShare(image, 449, kPageColour) == 0 &&
         RowShare(image, 451, kPageColour) == 0 && RowShare(image, 560, kPageColour) < 0.5;
}

// Waits for the window's contents to pass `check`; on failure keeps the last
// picture for whoever reads the log.
bool WaitForContents(quint64 window, bool (*check)(const QImage&), const char* what) {
  // Declared outside the loop so that the last grab is still there to be saved when the time runs
  // out.
  QImage image;
  // Tries every 100 ms for up to 15 seconds. The wait is the loop's step, so a picture that passes
  // at once costs no delay.
  for (QDeadlineTimer deadline(15000); !deadline.hasExpired(); QTest::qWait(100))
    if (check(image = XInput::Grab(window))) return true;
  // The name depends only on `what`, so a later failure of the same check replaces the earlier
  // picture.
  const QString file = QDir::tempPath() + "/karvesta-client-test-" + what + ".png";
  image.save(file);
  qWarning("window contents kept in %s", qPrintable(file));
  return false;
}

QString CopyOfClient(const QString& folder, const QString& module) {
  const QString exe = folder + "/karvesta";
  QFile::copy(ClientProcess::BuildDir() + "/karvesta", exe);
  if (!module.isEmpty()) QFile::copy(module, folder + "/libcef.so");
  // The module's check of a plug-in file lives beside it.
  const QString probe = ClientProcess::BuildDir() + "/karvesta-flash-probe";
  QFile::copy(probe, folder + "/karvesta-flash-probe");
  QFile::setPermissions(folder + "/karvesta-flash-probe", QFile::permissions(probe));
  return exe;
}

}  // namespace

class ClientTest : public QObject {
  Q_OBJECT

  HttpServer server;

  // Starts a client that holds the debugging port, with its window and a
  // DevTools connection to its page.
  bool Launch(ClientProcess& client, quint64& window, DevToolsClient& devtools) {
    // The port comes first because the DevTools connection below depends on it. The reasons are
    // printed here since the caller's QVERIFY(Launch(...)) would report nothing but false.
    if (!client.StartHoldingDebugPort()) {
      qWarning("client did not start holding port 9000: %s", client.Stderr().constData());
      return false;
    }
    window = client.WaitForWindow();
    if (!window) return false;
    if (!devtools.Connect()) {
      qWarning("%s", qPrintable(devtools.LastError));
      return false;
    }
    return true;
  }

 private slots:
  void initTestCase() {
    // The window, key and picture checks need an X display. A failure in initTestCase makes Qt
    // Test skip all the tests, so a missing display shows as one clear failure.
    QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));
    QVERIFY(server.Listen());
    server.Route("/keys", HttpResponse::Html(kKeyPage));
    // Answers the paths that have no route with the host and path it was asked for, so a test can
    // read from the page itself how its request arrived.
    server.SetFallback([](const HttpRequest& r) {
      return HttpResponse::Html("<title>served</title>host=" + r.host.toUtf8() + " path=" + r.path.toUtf8());
    });
  }

  // Lets a test count requests from zero, whatever the one before it asked for.
  void init() { server.ClearRequests(); }

  void windowIsCentredAndShowsTheBrowserViewAlone() {
    ClientProcess client;
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(client, window, devtools));
    const QRect screen = XInput::ScreenGeometry();
    const QRect r = XInput::Geometry(window);
    QCOMPARE(r.size(), QSize(864, 652));
    // Centred with its frame, when a window manager gave it one.
    const QRect frame = r.marginsAdded(XInput::FrameExtents(window));
    // On a screen of 1920 by 1080 and without a frame, the window of 864 by 652 has to start at
    // (528, 214).
    QCOMPARE(frame.topLeft(), QPoint((screen.width() - frame.width()) / 2, (screen.height() - frame.height()) / 2));
    // The pixel check works only on this page, since it looks for the page's own colour from edge
    // to edge.
    QVERIFY2(devtools.Navigate(server.Url("/keys")), qPrintable(devtools.LastError));
    // No toolbar, menu bar or status bar takes a row from the view.
    QVERIFY(WaitForContents(window, PageFillsWindow, "PageFillsWindow"));
  }

  void f12TogglesTheDevToolsAndNeverReachesThePage() {
    ClientProcess client;
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(client, window, devtools));
    QVERIFY(devtools.Navigate(server.Url("/keys")));
    QVERIFY(WaitForContents(window, PageFillsWindow, "PageFillsWindow"));

    // x = 432 is the middle of the window, and y = 200 lies above row 449, so this point hits the
    // page whether the dev tools are open or closed.
    QVERIFY(XInput::Click(window, 432, 200));  // the page takes the focus
    QVERIFY(XInput::Key(window, "a"));
    // The key travels through the X server and the engine, so the page is asked repeatedly. Seeing
    // "a" also proves that the page has the focus before F12 is pressed.
    QTRY_COMPARE_WITH_TIMEOUT(devtools.Evaluate("window.keys.join(',')").toString(), QString("a"), 15000);

    QVERIFY(XInput::Key(window, "F12"));
    QVERIFY(WaitForContents(window, DevToolsAtBottom, "DevToolsAtBottom"));

    // y = 600 lies within rows 452 to 651, the panel of the dev tools.
    QVERIFY(XInput::Click(window, 432, 600));  // now the dev tools have it
    QVERIFY(XInput::Key(window, "F12"));
    QVERIFY(WaitForContents(window, PageFillsWindow, "PageFillsWindow"));

    // Again, both from the page.
    QVERIFY(XInput::Click(window, 432, 200));
    QVERIFY(XInput::Key(window, "F12"));
    QVERIFY(WaitForContents(window, DevToolsAtBottom, "DevToolsAtBottom"));
    QVERIFY(XInput::Click(window, 432, 200));
    QVERIFY(XInput::Key(window, "F12"));
    QVERIFY(WaitForContents(window, PageFillsWindow, "PageFillsWindow"));

    QVERIFY(XInput::Key(window, "b"));
    // The page's listener captures every keydown it is given, so an F12 that got through would
    // stand between the two letters. "b" is pressed after the four F12 presses, so they have been
    // dealt with by the time it shows up.
    QTRY_COMPARE_WITH_TIMEOUT(devtools.Evaluate("window.keys.join(',')").toString(), QString("a,b"), 15000);
  }

  // The Q key closes the client in every keyboard layout: with a Cyrillic one
  // it types "й", and Ctrl with it is still Ctrl+Q (sent by its key code 24).
  void ctrlQClosesAndTheProcessExitsWithZero_data() {
    QTest::addColumn<bool>("fromDevTools");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("keys");
    QTest::newRow("page focused") << false << QString() << "ctrl+q";
    QTest::newRow("dev tools focused") << true << QString() << "ctrl+q";
    QTest::newRow("page focused, Cyrillic layout") << false << "ru" << "ctrl+24";
    QTest::newRow("dev tools focused, Cyrillic layout") << true << "ru" << "ctrl+24";
  }
  void ctrlQClosesAndTheProcessExitsWithZero() {
    QFETCH(bool, fromDevTools);
    QFETCH(QString, layout);
    QFETCH(QString, keys);
    struct Layout {
      bool set = false;
      ~Layout() {
        if (set) XInput::Run("setxkbmap", {"-layout", "us"});
      }
    } restore;
    if (!layout.isEmpty()) QVERIFY(restore.set = XInput::Run("setxkbmap", {"-layout", layout}));
    ClientProcess client;
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(client, window, devtools));
    QVERIFY(devtools.Navigate(server.Url("/keys")));
    QVERIFY(XInput::Click(window, 432, 200));
    if (fromDevTools) {
      QVERIFY(XInput::Key(window, "F12"));
      QVERIFY(WaitForContents(window, DevToolsAtBottom, "DevToolsAtBottom"));
      QVERIFY(XInput::Click(window, 432, 600));
    }
    QVERIFY(XInput::Key(window, keys));
    QVERIFY(client.WaitForExit(30000));
    QVERIFY(!client.Crashed());
    QCOMPARE(client.ExitCode(), 0);
  }

  // A part's trace is off until QT_LOGGING_RULES switches it on, and then
  // says what its part did; the player's lines keep their "karvesta:" form.
  void traceOfAPartSwitchedOnByLoggingRules_data() {
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("traced");
    QTest::newRow("no rules") << QString() << false;
    QTest::newRow("pages on") << "karvesta.pages.debug=true" << true;
    QTest::newRow("another part on") << "karvesta.dialogs.debug=true" << false;
  }
  void traceOfAPartSwitchedOnByLoggingRules() {
    QFETCH(QString, rules);
    QFETCH(bool, traced);
    ClientProcess client;
    if (rules.isEmpty())
      client.Environment.remove("QT_LOGGING_RULES");
    else
      client.Environment.insert("QT_LOGGING_RULES", rules);
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(client, window, devtools));
    QVERIFY(devtools.Navigate(server.Url("/keys")));
    QVERIFY(XInput::Click(window, 432, 200));
    QVERIFY(XInput::Key(window, "ctrl+q"));
    QVERIFY(client.WaitForExit(30000));
    QCOMPARE(client.ExitCode(), 0);
    const QByteArray err = client.Stderr();
    QCOMPARE(err.contains("karvesta.pages: browser 1 made\n"), traced);
    QCOMPARE(err.contains("karvesta.pages: browser 1 closes\n"), traced);
    QVERIFY2(!err.contains("karvesta.dialogs:"), err.right(2000).constData());
  }

  void debuggingPortAnswersOnLoopbackOnly() {
    ClientProcess client;
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(client, window, devtools));
    const QJsonObject version = devtools.Version();
    QCOMPARE(version.value("Protocol-Version").toString(), QString("1.3"));
    QVERIFY(version.value("webSocketDebuggerUrl").toString().startsWith("ws://127.0.0.1:9000/"));
    QCOMPARE(DebugPort::ListenAddresses(), QStringList{"127.0.0.1"});
    // Ties the port to this very process, so another program that happens to answer on 9000 cannot
    // pass the checks above.
    QVERIFY(DebugPort::HeldBy(client.Pid()));
  }

  // Every host but the game's own goes to this machine.
  void hostRuleMapsAnyHostButTheGameDomain() {
    ClientProcess client;
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(client, window, devtools));
    const QString port = QString::number(server.Port());
    // The rule leaves out the game's domain alone, not its subdomains.
    for (const QString host : {"any-name.example", KARVESTA_GAME_DOMAIN ".example", "www." KARVESTA_GAME_DOMAIN, "localhost"}) {
      server.ClearRequests();
      QVERIFY2(devtools.Navigate(server.Url("/mapped", host)), qPrintable(host + ": " + devtools.LastError));
      QCOMPARE(server.RequestsTo("/mapped").size(), 1);
      QCOMPARE(server.RequestsTo("/mapped")[0].host, host + ":" + port);
      QCOMPARE(devtools.Evaluate("document.body.textContent").toString(), "host=" + host + ":" + port + " path=/mapped");
    }
    // The game's domain is left to the network (none here): the server never sees it.
    server.ClearRequests();
    devtools.Navigate(server.Url("/game", KARVESTA_GAME_DOMAIN), 30000);
    QVERIFY(devtools.Navigate(server.Url("/after")));  // a later request does arrive
    QCOMPARE(server.RequestsTo("/game").size(), 0);
    QCOMPARE(server.RequestsTo("/after").size(), 1);
  }

  void flashPluginRegisteredFromTheFileAtTheSwitchPath() {
    QTemporaryDir folder;
    ClientProcess client;
    // Runs from a folder of its own so that the plug-in file can be laid beside the program
    // without touching the build folder.
    client.Program = CopyOfClient(folder.path(), ClientProcess::BuildDir() + "/libcef.so");
    // The engine registers the file it is named; it does not load it for the
    // list. Only a library this machine can load counts as the plug-in.
    QVERIFY(QFile::copy(KARVESTA_NO_ENTRY_MODULE, folder.path() + "/pepflashplayer32_32_0_0_223.dll"));
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(client, window, devtools));
    QVERIFY(devtools.Navigate(server.Url("/plain")));
    // Polled because the page's plug-in list need not be complete as soon as the page has loaded.
    QTRY_VERIFY_WITH_TIMEOUT(
        devtools.Evaluate("Array.from(navigator.plugins).map(p => p.name).join('|')").toString().contains(
            "Shockwave Flash"),
        15000);
    QCOMPARE(devtools.Evaluate("navigator.mimeTypes['application/x-shockwave-flash'].enabledPlugin.name").toString(),
             QString("Shockwave Flash"));
  }

  void localSchemeListsServesAndRefusesWebPages() {
    QTemporaryDir tree;
    const QString root = tree.path();
    // The names are chosen so that sorting by name alone fails: "0-file.txt" and "A-file.txt" come
    // before "a-folder" with or without regard to case, so only a listing that separates folders
    // from files passes.
    for (const QString dir : {"b-folder", "Z-folder", "a-folder"}) QVERIFY(QDir(root).mkdir(dir));
    for (const QString file : {"A-file.txt", "c-file.txt", "0-file.txt"}) {
      QFile f(root + "/" + file);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("text");
    }
    QImage(4, 4, QImage::Format_RGB32).save(root + "/pic.png");
    QFile page(root + "/page.html");
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write("<p>a page on disk</p>");
    // Closed by hand, since `page` lives until the end of the test and its text could otherwise
    // still sit in the buffer when the client reads the file. The text files above are closed when
    // their loop pass ends.
    page.close();

    ClientProcess client;
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(client, window, devtools));

    // The root of the file system.
    QVERIFY2(devtools.Navigate("local://c/"), qPrintable(devtools.LastError));
    const QString rootLinks = devtools.Evaluate("Array.from(document.links).map(a => a.textContent).join('|')").toString();
    for (const QString name : {"usr", "tmp", "etc"}) QVERIFY2(rootLinks.contains(name), qPrintable(rootLinks));
    bool fileSeen = false;
    // Compares the order of the links with the real file system. Texts that name no existing entry
    // are passed over, as is the link to the parent folder.
    for (QString name : rootLinks.split('|')) {
      name.remove(QRegularExpression("/$"));
      const QFileInfo entry("/" + name);
      if (name.isEmpty() || !entry.exists() || name == "..") continue;
      // Once a file has been seen, any folder after it fails the test. isDir() follows symbolic
      // links, so a link to a folder counts as a folder.
      if (!entry.isDir()) fileSeen = true;
      else QVERIFY2(!fileSeen, qPrintable("folder after a file: " + rootLinks));
    }

    // Folders first, then files.
    QVERIFY(devtools.Navigate("local://c" + root + "/"));
    // The doubled backslash reaches the page as /\/$/, which takes the closing slash off folder
    // names so that they compare like file names.
    const QStringList names = devtools.Evaluate("Array.from(document.links).map(a => a.textContent.replace(/\\/$/, '')).join('|')")
                                  .toString()
                                  .split('|');
    QStringList ours;
    for (const QString& n : names)
      if (n.contains("-folder") || n.contains("-file") || n == "pic.png" || n == "page.html") ours << n;
    // Three folders, three text files, the picture and the page. With the count fixed at eight,
    // finding the folders in the first three places puts the five files after them.
    QCOMPARE(ours.size(), 8);
    for (int i = 0; i < 3; ++i) QVERIFY2(ours[i].endsWith("-folder"), qPrintable(ours.join('|')));

    // A missing path: the page says so and shows the path.
    const QString missing = root + "/no-such-file.txt";
    // The result is ignored, since the test is about what the page shows and not whether such a
    // load counts as successful.
    devtools.Navigate("local://c" + missing);
    QTRY_VERIFY_WITH_TIMEOUT(devtools.Evaluate("document.body.textContent").toString().contains("not found"), 15000);
    QVERIFY(devtools.Evaluate("document.body.textContent").toString().contains(missing));

    // The picture's address serves it (so the refusals below mean something).
    QVERIFY(devtools.Navigate("local://c" + root + "/pic.png"));
    // The engine wraps a picture opened by its address in a document with one image. The width of
    // 4 is that of the picture saved above.
    QCOMPARE(devtools.Evaluate("document.images[0].naturalWidth").toInt(), 4);

    // An http page cannot fetch, show or frame it.
    const QByteArray local = "local://c" + root.toUtf8();
    server.Route("/reach", HttpResponse::Html("<img id=pic src='" + local + "/pic.png'><iframe id=f src='" + local +
                                              "/page.html'></iframe>"));
    QVERIFY(devtools.Navigate(server.Url("/reach")));
    // Both outcomes of the promise become text, so a refusal is a value to compare and a
    // successful read would show what was read.
    QCOMPARE(devtools.Evaluate("fetch('" + local + "/A-file.txt').then(r => r.text()).then(t => 'read ' + t, e => 'refused')")
                 .toString(),
             QString("refused"));
    // naturalWidth is also 0 while a picture is still loading, so the check below means a refusal
    // only once loading has ended.
    QTRY_VERIFY_WITH_TIMEOUT(devtools.Evaluate("document.getElementById('pic').complete").toBool(), 15000);
    QCOMPARE(devtools.Evaluate("document.getElementById('pic').naturalWidth").toInt(), 0);
    // A refused frame stays at an empty document of this page's own origin.
    QCOMPARE(devtools.Evaluate("(() => { try { return document.getElementById('f').contentDocument.URL; }"
                               " catch (e) { return 'cross-origin: loaded'; } })()")
                 .toString(),
             QString("about:blank"));
  }

  // An HTML file on disk shows with the pictures and pages beside it.
  void localPageLoadsFilesOfItsOwnScheme() {
    QTemporaryDir tree;
    const QByteArray root = tree.path().toUtf8();
    QImage(4, 4, QImage::Format_RGB32).save(tree.path() + "/pic.png");
    QFile data(tree.path() + "/data.txt"), page(tree.path() + "/page.html");
    QVERIFY(data.open(QIODevice::WriteOnly) && page.open(QIODevice::WriteOnly));
    data.write("beside");
    // Covers both ways to name a neighbour: a relative address, resolved against the page's own
    // local address, and a full one.
    page.write("<img id=pic src='pic.png'><img id=absolute src='local://c" + root +
               "/pic.png'><iframe id=f src='data.txt'></iframe>");
    // Both files must be closed, and so written out, before the client reads them.
    data.close();
    page.close();

    ClientProcess client;
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(client, window, devtools));
    QVERIFY(devtools.Navigate("local://c" + root + "/page.html"));
    QCOMPARE(devtools.Evaluate("document.getElementById('pic').naturalWidth").toInt(), 4);
    QCOMPARE(devtools.Evaluate("document.getElementById('absolute').naturalWidth").toInt(), 4);
    // contentDocument can be read only when the frame has the page's origin, so this shows that
    // files of the scheme share one origin as well as that they load.
    QCOMPARE(devtools.Evaluate("document.getElementById('f').contentDocument.body.textContent").toString(),
             QString("beside"));
  }

  void cookiesAndLocalStorageSurviveARestart() {
    QTemporaryDir work;
    server.Route("/set", [](const HttpRequest&) {
      HttpResponse r = HttpResponse::Html("<script>localStorage.setItem('kept', 'yes')</script>");
      // Max-Age is what makes this a lasting cookie, here for a day. Without an expiry it would be
      // a session cookie, which is not meant to outlive the browser.
      r.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("kept=yes; Max-Age=86400; Path=/")));
      return r;
    });
    // Cookies belong to a host, and localStorage to scheme, host and port together. Both runs
    // therefore use the same name, and the server keeps its port between them.
    const QString host = "persist.example";
    {
      // The scope ends the first client and its DevTools connection before the second client takes
      // over the same working folder and port.
      ClientProcess first(work.path());
      quint64 window = 0;
      DevToolsClient devtools;
      QVERIFY(Launch(first, window, devtools));
      QVERIFY(devtools.Navigate(server.Url("/set", host)));
      // Makes sure the value was stored in the first place, so a failure after the restart can
      // only be about keeping it.
      QCOMPARE(devtools.Evaluate("localStorage.getItem('kept')").toString(), QString("yes"));
      QVERIFY(XInput::Click(window, 432, 200));
      // An ordinary quit, awaited to its end, gives the engine the chance to write its data to
      // disk.
      QVERIFY(XInput::Key(window, "ctrl+q"));
      QVERIFY(first.WaitForExit(30000));
      QCOMPARE(first.ExitCode(), 0);
    }
    QVERIFY(QDir(work.path() + "/cache").exists());
    ClientProcess second(work.path());
    quint64 window = 0;
    DevToolsClient devtools;
    QVERIFY(Launch(second, window, devtools));
    // No route exists for /get, so the fallback answers it. That page sets neither the cookie nor
    // the stored value, so both can only come from the first run.
    QVERIFY(devtools.Navigate(server.Url("/get", host)));
    QCOMPARE(server.RequestsTo("/get").size(), 1);
    QVERIFY2(server.RequestsTo("/get")[0].headers.value("cookie").contains("kept=yes"),
             server.RequestsTo("/get")[0].headers.value("cookie").constData());
    QCOMPARE(devtools.Evaluate("localStorage.getItem('kept')").toString(), QString("yes"));
  }

  void startUpErrorsEndWithExitCodeOneAndTheirMessage_data() {
    QTest::addColumn<QString>("module");
    QTest::addColumn<QString>("message");
    // The expected text stops before the number, so the test does not depend on which error code
    // the system gives. The two spaces are part of the message.
    QTest::newRow("no module") << QString() << "System Error.  Code: ";
    QTest::newRow("no entry points") << KARVESTA_NO_ENTRY_MODULE << "Invalid CEF Library version";
    QTest::newRow("an entry point missing") << KARVESTA_PARTIAL_ENTRY_MODULE << "Invalid CEF Library version";
  }
  void startUpErrorsEndWithExitCodeOneAndTheirMessage() {
    QFETCH(QString, module);
    QFETCH(QString, message);
    QTemporaryDir folder;
    const QString program = CopyOfClient(folder.path(), module);

    // Headless: standard error carries the report.
    ClientProcess headless;
    headless.Program = program;
    headless.Environment.remove("DISPLAY");
    // Without this the loader could find a libcef.so in a folder from the environment, and the
    // client would not meet the module chosen for this row, or its absence.
    headless.Environment.remove("LD_LIBRARY_PATH");
    // Uses plain Start(), as a client that fails this early is not expected to open the debugging
    // port.
    QVERIFY(headless.Start());
    QVERIFY(headless.WaitForExit(30000));
    QCOMPARE(headless.ExitCode(), 1);
    QVERIFY2(headless.Stderr().contains("Application Error"), headless.Stderr().constData());
    QVERIFY2(headless.Stderr().contains(message.toUtf8()), headless.Stderr().constData());

    // With a display: the box, before any main window; its OK ends the run.
    ClientProcess shown;
    shown.Program = program;
    shown.Environment.remove("LD_LIBRARY_PATH");
    QVERIFY(shown.Start());
    const quint64 box = XInput::WaitForWindowOfPid(shown.Pid(), 30000);
    QVERIFY(box);
    QCOMPARE(XInput::Name(box), QString("Application Error"));
    // Exactly one window: the box has no main window behind it.
    QCOMPARE(XInput::WindowsOfPid(shown.Pid()).size(), 1);
    QVERIFY(XInput::Key(box, "Return"));
    QVERIFY(shown.WaitForExit(30000));
    QCOMPARE(shown.ExitCode(), 1);
    // The report goes to standard error even when the box is shown.
    QVERIFY(shown.Stderr().contains(message.toUtf8()));
  }
};

// The test itself opens no window, as the client is a separate process and QImage works without a
// GUI application.
QTEST_GUILESS_MAIN(ClientTest)
#include "client_test.moc"

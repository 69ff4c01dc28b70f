// Full screen on the real engine under X with a window manager, by real
// clicks and keys: a page's requestFullscreen() and a movie's
// stage.displayState put their window (the main window or a popup) in full
// screen; Escape and the page's exitFullscreen() bring it back as it was;
// a popup's bar stays out of the way meanwhile; F12 still works.
#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include "devtools_client.h"
#include "engine/chromium.h"
#include "engine/devtools.h"
#include "engine_fixture.h"
#include "flash_kit.h"
#include "http_server.h"
#include "window/main.h"
#include "popup_test_kit.h"
#include "window/url_wnd.h"
#include "x_input.h"

namespace {

constexpr int kWait = 15000;

// Everything the page sees: its promise, its full-screen changes, its keys
// and the movie's reports, in order.
const char kLog[] =
    "<script>log = []; document.addEventListener('fullscreenchange', () =>"
    "  log.push(document.fullscreenElement ? 'in ' + document.fullscreenElement.localName : 'out'));"
    "document.addEventListener('keydown', e => log.push('key ' + e.key), true);"
    "function movieReport(text) { log.push(text); }</script>";

QByteArray Page(const QByteArray& body) {
  return QByteArray("<!doctype html><html><head><title>Full screen</title><style>html,body{margin:0;background:#fff}"
                    "embed{display:block}button{display:block;width:200px;height:100px}</style>") +
         kLog + "</head><body>" + body + "</body></html>";
}

const char kButton[] =
    "<button id=go onclick=\"document.documentElement.requestFullscreen().then(() => log.push('entered'),"
    " e => log.push('refused'))\">full screen</button>";

// The window fills the screen as X and its window manager see it.
bool FullScreenOnX(quint64 window) {
  return XInput::Property(window, "_NET_WM_STATE").contains("_NET_WM_STATE_FULLSCREEN") &&
         XInput::Geometry(window) == XInput::ScreenGeometry();
}

}  // namespace

class FullScreenTest : public QObject {
  Q_OBJECT
  HttpServer server;
  PopupTestKit::WindowManager windowManager;
  TMainForm* form = nullptr;
  FlashKit::Popups popups;

  QString Log(DevToolsClient& devtools) { return devtools.Evaluate("log.join()").toString(); }
  bool LogHas(DevToolsClient& devtools, const QString& entry) {
    return EventWait::Until([&] { return Log(devtools).split(',').contains(entry); }, kWait);
  }
  bool LogMatches(DevToolsClient& devtools, const QRegularExpression& entry) {
    return EventWait::Until([&] { return !Log(devtools).split(',').filter(entry).isEmpty(); }, kWait);
  }
  quint64 MainWindow() const { return quint64(form->winId()); }

 private slots:
  void initTestCase() {
    QVERIFY2(windowManager.Ensure(kWait), "no window manager, and openbox does not start");
    QVERIFY(server.Listen());
    QFile movie(FULL_SCREEN_SWF);
    QVERIFY2(movie.open(QIODevice::ReadOnly), FULL_SCREEN_SWF);
    server.Route("/full-screen.swf", HttpResponse::Text(movie.readAll(), "application/x-shockwave-flash"));
    server.Route("/page.html", HttpResponse::Html(Page(kButton)));
    server.Route("/popup.html", HttpResponse::Html(Page(kButton)));
    server.Route("/movie.html", HttpResponse::Html(Page(
                                    "<embed src='/full-screen.swf' type='application/x-shockwave-flash' allowfullscreen=true width=300 height=200>")));
    form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
    popups.Watch(form);
  }

  void cleanupTestCase() { QVERIFY(popups.CloseAll()); }

  // In by a click, out by Escape (which the page does not get) and by the
  // page itself; without a gesture the engine refuses.
  void pageInAndOut() {
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/page.html")), 200);
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/page.html"));
    const QRect before = XInput::Geometry(MainWindow());
    QVERIFY(!before.isNull());
    QVERIFY(before != XInput::ScreenGeometry());

    QCOMPARE(devtools.Evaluate("document.documentElement.requestFullscreen().then(() => 'entered', e => 'refused')")
                 .toString(),
             QString("refused"));
    QVERIFY(!FullScreenOnX(MainWindow()));

    QVERIFY(XInput::Click(MainWindow(), 50, 50));
    QVERIFY2(LogHas(devtools, "entered"), qPrintable(Log(devtools)));
    QVERIFY(LogHas(devtools, "in html"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(FullScreenOnX(MainWindow()), kWait);
    // The page fills the screen.
    EVENT_TRY_COMPARE_WITH_TIMEOUT(devtools.Evaluate("innerWidth + 'x' + innerHeight").toString(),
                                   QString("%1x%2").arg(XInput::ScreenGeometry().width()).arg(XInput::ScreenGeometry().height()),
                                   kWait);

    QVERIFY(XInput::Key(MainWindow(), "Escape"));
    QVERIFY(LogHas(devtools, "out"));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(MainWindow()), before, kWait);
    QVERIFY(!Log(devtools).contains("key Escape"));

    devtools.Evaluate("log = []");
    QVERIFY(XInput::Click(MainWindow(), 50, 50));
    QVERIFY(LogHas(devtools, "entered"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(FullScreenOnX(MainWindow()), kWait);
    // F12 docks the tools under the page and keeps the window as it is.
    QVERIFY(XInput::Key(MainWindow(), "F12"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(form->DevTools->isVisible(), kWait);
    QVERIFY(FullScreenOnX(MainWindow()));
    QVERIFY(XInput::Key(MainWindow(), "F12"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!form->DevTools->isVisible(), kWait);
    devtools.Evaluate("document.exitFullscreen()");
    QVERIFY(LogHas(devtools, "out"));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(MainWindow()), before, kWait);
    QVERIFY(!form->isFullScreen());
  }

  // The movie sets stage.displayState from a click on its stage (the page
  // allows it, as the plug-in wanted), and sees the screen's size; a second
  // click or Escape ends it.
  void movieInAndOut() {
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/movie.html")), 200);
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/movie.html"));
    QVERIFY(LogHas(devtools, "ready normal 300x200"));
    const QRect before = XInput::Geometry(MainWindow());
    const QRect screen = XInput::ScreenGeometry();
    // The emulator calls every full screen interactive.
    const QRegularExpression full(QString("^resize fullScreen(Interactive)? %1x%2$").arg(screen.width()).arg(screen.height()));

    QVERIFY(XInput::Click(MainWindow(), 150, 100));
    QVERIFY2(LogHas(devtools, "in ruffle-embed"), qPrintable(Log(devtools)));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(FullScreenOnX(MainWindow()), kWait);
    QVERIFY2(LogMatches(devtools, full), qPrintable(Log(devtools)));

    QVERIFY(XInput::Click(MainWindow(), screen.width() / 2, screen.height() / 2));
    QVERIFY(LogHas(devtools, "out"));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(MainWindow()), before, kWait);
    QVERIFY2(LogHas(devtools, "resize normal 300x200"), qPrintable(Log(devtools)));

    devtools.Evaluate("log = []");
    QVERIFY(XInput::Click(MainWindow(), 150, 100));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(FullScreenOnX(MainWindow()), kWait);
    QVERIFY(LogMatches(devtools, full));
    QVERIFY(XInput::Key(MainWindow(), "Escape"));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(MainWindow()), before, kWait);
    QVERIFY2(LogHas(devtools, "resize normal 300x200"), qPrintable(Log(devtools)));
  }

  // A popup goes full screen alone, its bar hidden, and comes back with it.
  void popupWithItsBar() {
    form->crm->Browser()->GetMainFrame()->ExecuteJavaScript(
        "window.open('/popup.html', '_blank', 'width=500,height=400')", "about:blank", 0);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(popups.list.size(), 1, kWait);
    CefRefPtr<CefBrowser> popup = popups.list.first();
    const quint64 window = quint64(popup->GetHost()->GetWindowHandle());
    TUrl_F* bar = PopupBars().Find(popup->GetIdentifier());
    QVERIFY(bar);
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/popup.html"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), kWait);
    const QRect before = XInput::Geometry(window);

    QVERIFY(XInput::Click(window, 50, 50));
    QVERIFY(LogHas(devtools, "entered"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(FullScreenOnX(window), kWait);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!bar->isVisible(), kWait);
    QVERIFY(!FullScreenOnX(MainWindow()));

    QVERIFY(XInput::Key(window, "Escape"));
    QVERIFY(LogHas(devtools, "out"));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(window), before, kWait);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), kWait);
  }
};

KARVESTA_ENGINE_TEST_MAIN(FullScreenTest)
#include "full_screen_test.moc"

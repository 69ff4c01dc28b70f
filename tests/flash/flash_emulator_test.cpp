// Flash content without the plug-in file, on the real engine under X: the
// emulator plays the SWF in an <embed>, an <object>, a cross-origin inner
// frame and a popup, and stays unloaded on pages without Flash.
#include <QApplication>
#include <QTest>

#include "devtools_client.h"
#include "engine/chromium.h"
#include "engine/loader.h"
#include "engine_fixture.h"
#include "flash_kit.h"
#include "http_server.h"
#include "window/main.h"

using FlashKit::WaitForColour;

namespace {

// Matches the 200 by 150 size in the markup and the SWF's 4000 by 3000 twips at 20 to the pixel.
// WaitForColour insets it by 10 pixels and samples x at 10, 55, 100 and 145 and y at 10, 42, 74,
// 106 and 138.
const QRect kStage(0, 0, 200, 150);  // where each page puts the SWF

// Zero margins and block display put the first element in the window's top left corner, where
// kStage looks. The white background matches none of the test colours, so a page without its movie
// can't pass.
QByteArray Page(const QByteArray& body) {
  return "<!doctype html><html><head><title>Flash</title><style>html,body{margin:0;background:#fff}"
         "embed,object,iframe{display:block;border:0}</style></head><body>" +
         body + "</body></html>";
}

}  // namespace

// The tests share one window and run in the order declared, each loading its own page over the
// last one.
class FlashEmulatorTest : public QObject {
  Q_OBJECT
  HttpServer server;
  HttpServer other;  // another origin
  TMainForm* form = nullptr;
  FlashKit::Popups popups;

  // Each caller passes a colour of its own, further from the others than the 4 steps per channel
  // that Near allows, so a picture left from the previous page can't pass for the new movie.
  void RouteSwf(HttpServer& s, const QString& name, QRgb colour) {
    s.Route("/" + name, HttpResponse::Text(FlashKit::TinySwf(colour), "application/x-shockwave-flash"));
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    QVERIFY(other.Listen());
    form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
    // Needs the form, because it wraps the form's OnAfterCreated handler; the handler that was
    // there before still runs after it.
    popups.Watch(form);
  }

  void cleanupTestCase() { QVERIFY(popups.CloseAll()); }

  void pluginSwitchesStayAwayFromTheEngine() {
    QStringList argv;
    const CefMainArgs& args = EngineConfig().MainArgs;
    for (int i = 0; i < args.argc; ++i) argv << QString::fromLocal8Bit(args.argv[i]);
    // The filter matches substrings, so a longer switch that begins with this text, such as one
    // with a path, is caught too. The contains checks below need the whole argument to be equal.
    QVERIFY2(!argv.filter("--ppapi-flash").size(), qPrintable(argv.join(' ')));
    QVERIFY(argv.contains("--enable-system-flash"));
    QVERIFY(argv.contains("--autoplay-policy=no-user-gesture-required"));
  }

  void swfPlaysInEveryKindOfElement_data() {
    QTest::addColumn<QString>("swf");
    QTest::addColumn<QByteArray>("markup");
    QTest::addColumn<QRgb>("colour");
    QTest::newRow("embed with the Flash type") << "a.swf"
        << QByteArray("<embed src='/a.swf' type='application/x-shockwave-flash' width=200 height=150>")
        << qRgb(0x12, 0xc8, 0x34);
    // No type is given and a query follows the name, so neither the markup's type nor an address
    // ending in .swf can identify this one.
    QTest::newRow("embed named .swf only") << "b.swf"
        << QByteArray("<embed src='/b.swf?v=2' width=200 height=150>") << qRgb(0xc8, 0x30, 0x20);
    QTest::newRow("object with data") << "c.swf"
        << QByteArray("<object data='/c.swf' type='application/x-shockwave-flash' width=200 height=150></object>")
        << qRgb(0x20, 0x40, 0xd0);
    // The object has neither data nor type: the movie's address stands in the param alone.
    QTest::newRow("object by class id and movie parameter") << "d.swf"
        << QByteArray("<object classid='clsid:D27CDB6E-AE6D-11cf-96B8-444553540000' width=200 height=150>"
                      "<param name='movie' value='/d.swf'></object>")
        << qRgb(0xe0, 0xa0, 0x10);
  }
  void swfPlaysInEveryKindOfElement() {
    QFETCH(QString, swf);
    QFETCH(QByteArray, markup);
    QFETCH(QRgb, colour);
    RouteSwf(server, swf, colour);
    server.Route("/" + swf + ".html", HttpResponse::Html(Page(markup)));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/" + swf + ".html")), 200);
    // The page may finish loading before the movie has drawn, so this polls the window for up to
    // 30 seconds.
    QVERIFY(WaitForColour(form->crm, kStage, colour, qPrintable(swf)));
  }

  void swfPlaysInACrossOriginInnerFrame() {
    const QRgb colour = qRgb(0x90, 0x20, 0xb0);
    RouteSwf(other, "inner.swf", colour);
    other.Route("/inner.html",
                HttpResponse::Html(Page("<embed src='/inner.swf' type='application/x-shockwave-flash' "
                                        "width=200 height=150>")));
    // The borderless frame starts in the corner and is larger than the movie, so the inner embed
    // covers the same window pixels as one in the outer page.
    server.Route("/outer.html", HttpResponse::Html(Page("<iframe src='" + other.Url("/inner.html").toUtf8() +
                                                        "' width=300 height=200></iframe>")));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/outer.html")), 200);
    QVERIFY(WaitForColour(form->crm, kStage, colour, "frame"));
    // The emulator was fetched by the inner frame, not for the outer page.
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/outer.html"));
    // The expression throws if RufflePlayer doesn't exist at all, so "undefined" also shows that
    // the outer page has the config object.
    QCOMPARE(devtools.Evaluate("typeof RufflePlayer.newest").toString(), QString("undefined"));
  }

  void swfPlaysInAPopup() {
    const QRgb colour = qRgb(0x10, 0xa0, 0xa0);
    RouteSwf(server, "popup.swf", colour);
    server.Route("/popup.html", HttpResponse::Html(Page("<embed src='/popup.swf' "
                                                        "type='application/x-shockwave-flash' width=200 height=150>")));
    server.Route("/opener.html", HttpResponse::Html(Page("<p>opener</p>")));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/opener.html")), 200);
    form->crm->Browser()->GetMainFrame()->ExecuteJavaScript(
        "window.open('/popup.html', '_blank', 'width=400,height=300')", "about:blank", 0);
    // The list is emptied in cleanupTestCase, not between tests, so a count of 1 holds while no
    // earlier test opens a popup.
    EVENT_TRY_COMPARE_WITH_TIMEOUT(popups.list.size(), 1, 15000);
    CefRefPtr<CefBrowserHost> host = popups.list.first()->GetHost();
    // The browser can be listed before Qt knows its window. WaitForColour fails at once on a null
    // widget, so the widget must be found first.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(QWidget::find(WId(host->GetWindowHandle())), 15000);
    QVERIFY(WaitForColour(QWidget::find(WId(host->GetWindowHandle())), kStage, colour, "popup"));
  }

  // A page without Flash fetches nothing of the emulator, yet sees a Flash
  // plug-in, as pages that test for it before writing their <embed> need.
  void flashLaterOnAPageLoadsTheEmulatorThen() {
    const QRgb colour = qRgb(0x60, 0x80, 0x20);
    RouteSwf(server, "later.swf", colour);
    // addFlash writes the embed after the plug-in lookups succeed, as a detecting page would.
    // Replacing the whole body also removes the paragraph, which puts the movie in the corner for
    // kStage.
    server.Route("/later.html", HttpResponse::Html(Page(R"(<p id=p>no Flash yet</p><script>
      window.addFlash = function () {
        var type = navigator.mimeTypes['application/x-shockwave-flash'];
        if (!type || !type.enabledPlugin || !navigator.plugins['Shockwave Flash']) return 'no plug-in';
        document.body.innerHTML = "<embed src='/later.swf' type='application/x-shockwave-flash' width=200 height=150>";
        return 'added';
      };</script>)")));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/later.html")), 200);
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/later.html"));
    // Loaded, the emulator turns the config object into its own interface.
    QCOMPARE(devtools.Evaluate("typeof RufflePlayer.newest").toString(), QString("undefined"));
    QCOMPARE(devtools.Evaluate("document.querySelectorAll('script[src^=\"karvesta-flash:\"]').length").toInt(), 0);
    QCOMPARE(devtools.Evaluate("RufflePlayer.config.autoplay + ' ' + RufflePlayer.config.unmuteOverlay + ' ' + "
                               "RufflePlayer.config.splashScreen")
                 .toString(),
             QString("on hidden false"));
    // Sound may start without a click, as the plug-in's did.
    QCOMPARE(devtools.Evaluate("new AudioContext().state").toString(), QString("running"));
    QCOMPARE(devtools.Evaluate("addFlash()").toString(), QString("added"));
    QVERIFY(WaitForColour(form->crm, kStage, colour, "later"));
    // The same expression gave "undefined" before addFlash, so the emulator arrived because of the
    // added element.
    QCOMPARE(devtools.Evaluate("typeof RufflePlayer.newest").toString(), QString("function"));
  }

  // The scheme serves the packaged files and nothing beside them.
  void schemeServesOnlyThePackage_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("served");
    QTest::newRow("the emulator") << "karvesta-flash://ruffle/ruffle.js" << true;
    QTest::newRow("its licence") << "karvesta-flash://ruffle/LICENSE_MIT" << true;
    QTest::newRow("a missing name") << "karvesta-flash://ruffle/nothing.js" << false;
    QTest::newRow("up and out") << "karvesta-flash://ruffle/../libcef.so" << false;
    QTest::newRow("escaped up and out") << "karvesta-flash://ruffle/%2e%2e/libcef.so" << false;
    // URL parsing treats %2e%2e as two dots but leaves %2f escaped, so this row and the one above
    // test different forms of the same path.
    QTest::newRow("escaped slash") << "karvesta-flash://ruffle/..%2flibcef.so" << false;
    QTest::newRow("another host") << "karvesta-flash://other/ruffle.js" << false;
  }
  void schemeServesOnlyThePackage() {
    QFETCH(QString, address);
    QFETCH(bool, served);
    server.Route("/fetch.html", HttpResponse::Html(Page("<p>fetch</p>")));
    // The rows share one loaded page. QCOMPARE returns on failure before the flag is set, so the
    // next row tries the load again.
    static bool loaded = false;
    if (!loaded) QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/fetch.html")), 200);
    loaded = true;
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/fetch.html"));
    // onload fires for any HTTP status, so a refusal must end as a network error to give "failed";
    // an error page would count as "ok".
    const QString result =
        devtools.Evaluate(QString("new Promise(done => { const x = new XMLHttpRequest(); x.open('GET', '%1'); "
                                  "x.onload = () => done('ok ' + x.getResponseHeader('content-type')); "
                                  "x.onerror = () => done('failed'); x.send(); })")
                              .arg(address))
            .toString();
    if (served)
      QVERIFY2(result.startsWith("ok "), qPrintable(result));
    else
      QCOMPARE(result, QString("failed"));
  }
};

KARVESTA_ENGINE_TEST_MAIN(FlashEmulatorTest)
#include "flash_emulator_test.moc"

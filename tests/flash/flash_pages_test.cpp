// Flash content as real pages use it, without the plug-in file, on the real
// engine under X: the page reaches the movie's callbacks through every
// lookup of the plug-in's days, elements without a type play by their
// response, a movie opened as the page fills it, and none of it offers a
// download.
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTest>

#include "devtools_client.h"
#include "engine/chromium.h"
#include "engine_fixture.h"
#include "flash_kit.h"
#include "http_server.h"
#include "window/main.h"
#include "when_shown.h"

using FlashKit::WaitForColour;

namespace {

const QRect kStage(0, 0, 200, 150);  // where each page puts the movie
const QRgb kGreen = qRgb(0x20, 0xc0, 0x40), kBlue = qRgb(0x20, 0x40, 0xc0);  // the movie's two pictures
const QByteArray kFlashType = "application/x-shockwave-flash";

QByteArray Page(const QByteArray& body) {
  return "<!doctype html><html><head><title>Flash</title><style>html,body{margin:0;background:#fff}"
         "embed,object,iframe{display:block;border:0}</style></head><body>" +
         body + "</body></html>";
}

// Each page keeps the element it wrote in `early` while the parser is still
// on it, before the emulator has seen anything.
const char kEmbedPage[] =
    "<embed id=byid name=byname src='/calls.swf?embed' type='application/x-shockwave-flash' width=200 height=150>"
    "<script>early = document.embeds[0]</script>";
const char kObjectPage[] =
    "<object id=movie name=movie data='/calls.swf?object' type='application/x-shockwave-flash' width=200 "
    "height=150><param name=flashvars value='a=1&amp;b=2'><param name=allowScriptAccess value=always></object>"
    "<script>early = document.getElementById('movie')</script>";
// The markup the authoring tool wrote: an object for one browser family,
// an embed inside it for the other, both under the movie's name. Here the
// embed is the movie, and only the lookups that reach it worked.
const char kNestedPage[] =
    "<object id=movie classid='clsid:D27CDB6E-AE6D-11cf-96B8-444553540000' width=200 height=150>"
    "<param name=movie value='/calls.swf?nested'><param name=allowScriptAccess value=always>"
    "<embed name=movie src='/calls.swf?nested' type='application/x-shockwave-flash' width=200 height=150>"
    "</object><script>early = document.embeds[0]</script>";

int Players(DevToolsClient& devtools) {
  return devtools.Evaluate("Array.from(document.querySelectorAll('*')).filter(e => "
                           "e.localName.startsWith('ruffle-')).length")
      .toInt();
}

}  // namespace

class FlashPagesTest : public QObject {
  Q_OBJECT
  HttpServer server;
  HttpServer other;  // another origin
  TMainForm* form = nullptr;
  QString loadedPage;
  FlashKit::Popups popups;
  int dialogs = 0;  // save dialogs shown
  std::unique_ptr<WhenShown<QFileDialog>> dialogWatch;

  // Every save dialog that shows is counted and dismissed.
  void WatchDialogs() {
    dialogWatch.reset(new WhenShown<QFileDialog>(
        [] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QFileDialog*>(w) && w->isVisible()) return w;
          return static_cast<QWidget*>(nullptr);
        },
        [this](QFileDialog* dialog) {
          ++dialogs;
          dialog->reject();
          QTimer::singleShot(0, this, [this] { WatchDialogs(); });
        }));
  }

  bool Open(const QString& path) {
    if (loadedPage == path) return true;
    loadedPage = path;
    return EngineFixture::LoadAndWait(form, server.Url(path)) == 200;
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    QVERIFY(other.Listen());
    QFile movie(CALLS_SWF);
    QVERIFY2(movie.open(QIODevice::ReadOnly), CALLS_SWF);
    server.Route("/calls.swf", HttpResponse::Text(movie.readAll(), kFlashType));
    server.Route("/embed.html", HttpResponse::Html(Page(kEmbedPage)));
    server.Route("/object.html", HttpResponse::Html(Page(kObjectPage)));
    server.Route("/nested.html", HttpResponse::Html(Page(kNestedPage)));
    form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
    popups.Watch(form);
    WatchDialogs();
  }

  void cleanupTestCase() { QVERIFY(popups.CloseAll()); }

  void pageReachesTheMovie_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("lookup");
    for (const char* lookup : {"document.getElementById('byid')", "document.byname", "window.byname", "window.byid",
                               "document['byname']", "document.getElementsByTagName('embed')[0]",
                               "document.embeds[0]", "document.embeds.byname", "early"})
      QTest::newRow(qPrintable(QString("embed: ") + lookup)) << "/embed.html" << lookup;
    for (const char* lookup : {"document.getElementById('movie')", "document.movie", "window.movie",
                               "document.getElementsByTagName('object')[0]", "early"})
      QTest::newRow(qPrintable(QString("object: ") + lookup)) << "/object.html" << lookup;
    for (const char* lookup : {"document.movie", "document.embeds[0]", "document.getElementsByTagName('embed')[0]", "early"})
      QTest::newRow(qPrintable(QString("object around embed: ") + lookup)) << "/nested.html" << lookup;
  }
  void pageReachesTheMovie() {
    QFETCH(QString, page);
    QFETCH(QString, lookup);
    QVERIFY(Open(page));
    DevToolsClient devtools;
    QVERIFY(devtools.Connect(page));
    // The movie registers its callbacks once it runs: the page asks until
    // then, as pages did with the plug-in.
    const QString result =
        devtools
            .Evaluate(QString("new Promise(done => { const end = Date.now() + 20000; let last = '';"
                              "(function ask() { try { const m = %1; const r = m.echo('hi') + ' ' + m.add(2, 3);"
                              "  if (r) return done(r); } catch (e) { last = e.message; }"
                              "  if (Date.now() > end) return done('failed: ' + last); setTimeout(ask, 50); })(); })")
                          .arg(lookup),
                      30000)
            .toString();
    QCOMPARE(result, QString("echo:hi 5"));
    // One player per movie: the original is never taken for a new one.
    QCOMPARE(Players(devtools), 1);
    QCOMPARE(dialogs, 0);
  }

  // Page libraries read a movie's flashvars from its element's params, and
  // some movies ask the page for them and stop without.
  void originalKeepsItsParams_data() {
    QTest::addColumn<QString>("lookup");
    for (const char* lookup : {"document.movie", "document.getElementById('movie')", "early"})
      QTest::newRow(lookup) << lookup;
  }
  void originalKeepsItsParams() {
    QFETCH(QString, lookup);
    QVERIFY(Open("/object.html"));
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/object.html"));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(devtools.Evaluate("typeof early.echo").toString(), QString("function"), 20000);
    const QString params = devtools
                               .Evaluate(QString("Array.from(%1.children).filter(e => e.nodeName === 'PARAM')"
                                                 ".map(e => e.getAttribute('name') + '=' + e.getAttribute('value')).join()")
                                             .arg(lookup))
                               .toString();
    QCOMPARE(params, QString("flashvars=a=1&b=2,allowScriptAccess=always"));
    QCOMPARE(Players(devtools), 1);
  }

  // Libraries of the time read PercentLoaded() 0 as a movie that failed to
  // load: a movie still on its way counts as begun, one whose download
  // failed or that the emulator cannot play as 0.
  void progressWhileTheMovieStarts() {
    server.Route("/progress.html",
                 HttpResponse::Html(Page("<script>first = {}; new MutationObserver(function () {"
                                         "  document.querySelectorAll('ruffle-embed').forEach(function (p) {"
                                         "    if (!(p.id in first)) first[p.id] = p.PercentLoaded(); });"
                                         "}).observe(document.body, {childList: true, subtree: true});</script>"
                                         "<embed id=good src='/calls.swf?progress' type='application/x-shockwave-flash' "
                                         "width=200 height=150><embed id=missing src='/missing.swf' "
                                         "type='application/x-shockwave-flash' width=200 height=150><embed id=broken src='/broken.swf' "
                                         "type='application/x-shockwave-flash' width=200 height=150>")));
    server.Route("/broken.swf", HttpResponse::Text(QByteArray(4096, 'x'), kFlashType));
    QVERIFY(Open("/progress.html"));
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/progress.html"));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(devtools.Evaluate("document.getElementById('good').PercentLoaded()").toInt(), 100, 20000);
    for (const char* id : {"missing", "broken"})
      EVENT_TRY_COMPARE_WITH_TIMEOUT(devtools.Evaluate(QString("document.getElementById('%1').PercentLoaded()").arg(id)).toInt(), 0, 20000);
    // Seen as each player took its element's place, before anything loaded.
    QCOMPARE(devtools.Evaluate("JSON.stringify(first)").toString(), QString("{\"good\":1,\"missing\":1,\"broken\":1}"));
  }

  // The stage shows at once and plays: no click, nothing over it.
  void stageShowsAndAnimates() {
    QVERIFY(Open("/embed.html"));
    for (int turn = 0; turn < 3; ++turn) {
      QVERIFY(WaitForColour(form->crm, kStage, kGreen, "green"));
      QVERIFY(WaitForColour(form->crm, kStage, kBlue, "blue"));
    }
  }

  // The page takes the movie away through the element it holds.
  void removingTheOriginalRemovesTheMovie() {
    QVERIFY(Open("/embed.html"));
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/embed.html"));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(devtools.Evaluate("typeof early.echo").toString(), QString("function"), 20000);
    QCOMPARE(devtools.Evaluate("document.embeds.length").toInt(), 1);
    devtools.Evaluate("early.parentNode.removeChild(early)");
    EVENT_TRY_COMPARE_WITH_TIMEOUT(Players(devtools), 0, 5000);
    QCOMPARE(devtools.Evaluate("document.embeds.length").toInt(), 0);
    QCOMPARE(devtools.Evaluate("String(window.byid)").toString(), QString("undefined"));
    loadedPage.clear();
  }

  // Libraries place, style and take out the movie through its element's
  // container, as the page built it.
  void containerReachedThroughTheElement() {
    QVERIFY(Open("/object.html"));
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/object.html"));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(devtools.Evaluate("typeof early.echo").toString(), QString("function"), 20000);
    QCOMPARE(devtools.Evaluate("early.parentNode === document.body").toBool(), true);
    QCOMPARE(devtools.Evaluate("var m = document.createElement('p'); early.parentNode.insertBefore(m, early);"
                               "m.nextElementSibling.localName")
                 .toString(),
             QString("ruffle-object"));
    QCOMPARE(devtools.Evaluate("early.parentNode.removeChild(early) === early").toBool(), true);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(Players(devtools), 0, 5000);
    loadedPage.clear();
  }

  // An element that says nothing of Flash, whose address is served as Flash.
  void typelessElementPlaysByItsResponse_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("markup");
    QTest::addColumn<bool>("inFrame");
    QTest::addColumn<QRgb>("colour");
    QTest::newRow("embed") << "embed" << QByteArray("<embed src='/game-embed.php?id=1' width=200 height=150>")
                           << false << qRgb(0xd0, 0x40, 0x30);
    QTest::newRow("object") << "object" << QByteArray("<object data='/game-object.php?id=1' width=200 height=150>"
                                                      "</object>")
                            << false << qRgb(0x30, 0x90, 0xd0);
    QTest::newRow("embed in a cross-origin frame")
        << "frame" << QByteArray("<embed src='/game-frame.php?id=1' width=200 height=150>") << true
        << qRgb(0x90, 0x30, 0xd0);
  }
  void typelessElementPlaysByItsResponse() {
    QFETCH(QString, name);
    QFETCH(QByteArray, markup);
    QFETCH(bool, inFrame);
    QFETCH(QRgb, colour);
    HttpServer& host = inFrame ? other : server;
    host.Route("/game-" + name + ".php", HttpResponse::Text(FlashKit::TinySwf(colour), kFlashType));
    host.Route("/typeless-" + name + ".html", HttpResponse::Html(Page(markup)));
    QString page = "/typeless-" + name + ".html";
    if (inFrame) {
      page = "/outer-" + name + ".html";
      server.Route(page, HttpResponse::Html(Page("<iframe src='" + other.Url("/typeless-frame.html").toUtf8() +
                                                 "' width=300 height=200></iframe>")));
    }
    QVERIFY(Open(page));
    QVERIFY(WaitForColour(form->crm, kStage, colour, qPrintable(name)));
    QCOMPARE(dialogs, 0);
    if (inFrame) return;  // a frame is no target of its own for the dev tools
    // The element the page wrote keeps its attributes.
    DevToolsClient devtools;
    QVERIFY(devtools.Connect(page));
    QCOMPARE(devtools.Evaluate("String(document.querySelector('embed, object').getAttribute('type'))").toString(),
             QString("null"));
  }

  // A movie in an inner frame of its own, or behind a redirect, plays in its
  // place; none replaces the page, not even one whose address was opened as
  // the page before.
  void moviesInTheirPlace_data() {
    QTest::addColumn<QByteArray>("markup");
    QTest::addColumn<QString>("redirect");  // empty: the markup names the movie
    QTest::addColumn<QString>("movie");
    QTest::addColumn<bool>("openedBefore");
    QTest::addColumn<QRgb>("colour");
    QTest::newRow("iframe") << QByteArray("<iframe src='/in-frame.swf' width=200 height=150></iframe>") << ""
                            << "/in-frame.swf" << false << qRgb(0x50, 0xb0, 0x30);
    QTest::newRow("iframe behind a redirect")
        << QByteArray("<iframe src='/to-frame-movie' width=200 height=150></iframe>") << "/to-frame-movie"
        << "/frame-redirected.swf" << false << qRgb(0x30, 0x50, 0xb0);
    QTest::newRow("typeless embed behind a redirect")
        << QByteArray("<embed src='/to-embed-movie' width=200 height=150>") << "/to-embed-movie"
        << "/embed-redirected.php" << false << qRgb(0xb0, 0x30, 0x50);
    QTest::newRow("typeless object behind a redirect")
        << QByteArray("<object data='/to-object-movie' width=200 height=150></object>") << "/to-object-movie"
        << "/object-redirected.php" << false << qRgb(0xa0, 0xa0, 0x30);
    QTest::newRow("iframe, its movie opened as the page before")
        << QByteArray("<iframe src='/to-seen-frame-movie' width=200 height=150></iframe>") << "/to-seen-frame-movie"
        << "/seen-in-frame.swf" << true << qRgb(0x30, 0xa0, 0xa0);
    QTest::newRow("typeless embed, its movie opened as the page before")
        << QByteArray("<embed src='/to-seen-embed-movie' width=200 height=150>") << "/to-seen-embed-movie"
        << "/seen-embed.php" << true << qRgb(0xa0, 0x30, 0xa0);
  }
  void moviesInTheirPlace() {
    QFETCH(QByteArray, markup);
    QFETCH(QString, redirect);
    QFETCH(QString, movie);
    QFETCH(bool, openedBefore);
    QFETCH(QRgb, colour);
    server.Route(movie, HttpResponse::Text(FlashKit::TinySwf(colour), kFlashType));
    if (!redirect.isEmpty()) server.Route(redirect, HttpResponse::Redirect(movie.toUtf8()));
    const QString page = "/in-place" + QString(movie).replace('/', '-') + ".html";
    server.Route(page, HttpResponse::Html(Page(markup + "<p id=mark>the game</p>")));
    if (openedBefore) {
      loadedPage.clear();
      form->crm->Browser()->GetMainFrame()->LoadURL(server.Url(movie));
      const QRect view = form->crm->rect();
      QVERIFY(WaitForColour(form->crm, QRect(view.width() / 4, view.height() / 4, view.width() / 2, view.height() / 2),
                            colour, "before"));
    }
    QVERIFY(Open(page));
    QVERIFY(WaitForColour(form->crm, kStage, colour, "in-place"));
    QCOMPARE(form->crm->Browser()->GetMainFrame()->GetURL(), server.Url(page));
    DevToolsClient devtools;
    QVERIFY(devtools.Connect(page));
    QCOMPARE(devtools.Evaluate("document.getElementById('mark').textContent").toString(), QString("the game"));
    QCOMPARE(dialogs, 0);
  }

  // The movie as the page itself, by its content type or by its name.
  void movieAsThePageFillsIt_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QRgb>("colour");
    QTest::newRow("served as Flash") << "/play.php" << kFlashType << qRgb(0xc0, 0x80, 0x20);
    QTest::newRow("a .swf of unknown type") << "/plain.swf" << QByteArray("application/octet-stream")
                                            << qRgb(0x40, 0xa0, 0x90);
  }
  void movieAsThePageFillsIt() {
    QFETCH(QString, path);
    QFETCH(QByteArray, type);
    QFETCH(QRgb, colour);
    server.Route(path, HttpResponse::Text(FlashKit::TinySwf(colour), type));
    loadedPage.clear();
    form->crm->Browser()->GetMainFrame()->LoadURL(server.Url(path));
    const QRect view = form->crm->rect();
    // The 4:3 stage scaled into the window: its middle half is the movie.
    QVERIFY(WaitForColour(form->crm, QRect(view.width() / 4, view.height() / 4, view.width() / 2, view.height() / 2),
                          colour, "page"));
    QCOMPARE(dialogs, 0);
    QCOMPARE(form->crm->Browser()->GetMainFrame()->GetURL(), server.Url(path));
  }

  void movieAsAPopupFillsIt() {
    const QRgb colour = qRgb(0x70, 0x20, 0x60);
    server.Route("/popup.swf", HttpResponse::Text(FlashKit::TinySwf(colour), kFlashType));
    server.Route("/opener.html", HttpResponse::Html(Page("<p>opener</p>")));
    QVERIFY(Open("/opener.html"));
    form->crm->Browser()->GetMainFrame()->ExecuteJavaScript(
        "window.open('/popup.swf', '_blank', 'width=400,height=300')", "about:blank", 0);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(popups.list.size(), 1, 15000);
    CefRefPtr<CefBrowserHost> host = popups.list.first()->GetHost();
    EVENT_TRY_VERIFY_WITH_TIMEOUT(QWidget::find(WId(host->GetWindowHandle())), 15000);
    QVERIFY(WaitForColour(QWidget::find(WId(host->GetWindowHandle())), QRect(150, 110, 100, 80), colour, "popup"));
    QCOMPARE(dialogs, 0);
  }

  // What is not an element's or a page's movie still downloads through the
  // dialog (and the count above would have seen one).
  void otherDownloadsStillAsk_data() {
    QTest::addColumn<QString>("click");
    QTest::newRow("a file that is not Flash") << "zip";
    QTest::newRow("a movie by a link that asks to download it") << "swf";
  }
  void otherDownloadsStillAsk() {
    QFETCH(QString, click);
    server.Route("/file.zip", HttpResponse::Text("PK", "application/zip"));
    server.Route("/save.swf", HttpResponse::Text(FlashKit::TinySwf(qRgb(1, 2, 3)), kFlashType));
    server.Route("/links.html", HttpResponse::Html(Page("<a id=zip href='/file.zip'>zip</a>"
                                                        "<a id=swf download href='/save.swf'>swf</a>")));
    QVERIFY(Open("/links.html"));
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/links.html"));
    const int before = dialogs;
    devtools.Evaluate(click + ".click()");
    EVENT_TRY_COMPARE_WITH_TIMEOUT(dialogs, before + 1, 15000);
  }
};

KARVESTA_ENGINE_TEST_MAIN(FlashPagesTest)
#include "flash_pages_test.moc"

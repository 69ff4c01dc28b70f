// Popups of the real engine used as players and hostile pages use them:
// many in a row opened by real clicks and closed by the window manager or
// their own script, a window destroyed behind the program's back, and a page
// that floods window.open. Each popup and its cross-origin inner frame load
// an image from the host "home", which must reach the server rewritten.
#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QTest>
#include <QUrlQuery>

#include "process/startup.h"
#include "engine/chromium.h"
#include "engine_fixture.h"
#include "http_server.h"
#include "window/main.h"
#include "popup_test_kit.h"
#include "window/url_wnd.h"
#include "x_input.h"

namespace {

constexpr int kWait = 15000;

// The main page: one button that opens the next popup; popups open to the
// right of it, so that they never cover it.
const char kOpener[] = R"(<!doctype html><title>Opener</title><body style="margin:0">
<button id="open" style="position:absolute;left:0;top:0;width:300px;height:150px">open</button>
<script>
var n = 0;
document.getElementById('open').onclick = function () {
  var i = n++;
  window.open('/pop?i=' + i, '_blank', 'left=' + (560 + 30 * (i % 8)) + ',top=' + (360 + 30 * (i % 8)) +
              ',width=420,height=300');
};
</script></body>)";

// A popup: an image from "home", an inner frame of another origin (another
// port) that loads one too, and a button at its top left that closes it from its own script.
QByteArray PopupPage(int port, int innerPort, const QString& i) {
  const QByteArray p = QByteArray::number(port), n = i.toUtf8();
  return "<!doctype html><title>pop " + n + "</title><body style='margin:0;background:#cde'>"
         "<button onclick='window.close()' style='position:absolute;left:0;top:0;width:90px;height:28px'>close</button>"
         "<img src='http://home:" + p + "/img?i=" + n + "&f=top' style='position:absolute;top:40px'>"
         "<iframe src='http://127.0.0.1:" + QByteArray::number(innerPort) + "/inner?i=" + n + "' style='position:absolute;top:60px'></iframe>"
         "</body>";
}

QByteArray InnerPage(int port, const QString& i) {
  return "<!doctype html><body>inner<img src='http://home:" + QByteArray::number(port) + "/img?i=" + i.toUtf8() +
         "&f=inner'></body>";
}

// Opens 300 popups as soon as it has loaded, with no user gesture; keeps the
// button of the main page, and has one more below it that opens a popup too,
// but keeps the page busy for 6 s once the pointer comes over it.
QByteArray FloodPage() {
  return QByteArray(kOpener).replace("<script>", R"(
<button id="slow" style="position:absolute;left:0;top:170px;width:300px;height:150px">slow</button>
<script>
document.getElementById('slow').onmouseenter = function () {
  for (var t = Date.now(); Date.now() - t < 6000;) {}
};
document.getElementById('slow').onclick = function () {
  window.open('/pop?i=slow', '_blank', 'left=900,top=300,width=200,height=150');
};
addEventListener('load', function () {
  var opened = 0;
  for (var i = 0; i < 300; i++)
    if (window.open('/pop?i=flood' + i, '_blank', 'left=900,top=700,width=200,height=150')) opened++;
  document.title = 'flooded ' + opened;
});
)");
}

// Opens one popup without a gesture at once, and tries again every half
// second until it gets one: a game that opens a window now and then.
const char kLater[] = R"(<!doctype html><title>later</title><script>
var tries = 0;
function tryOpen() {
  ++tries;
  if (window.open('/pop?i=later', '_blank', 'left=900,top=300,width=200,height=150'))
    document.title = 'later opened after ' + tries;
  else
    setTimeout(tryOpen, 500);
}
addEventListener('load', tryOpen);
</script>)";

const QByteArray kGif = QByteArray::fromBase64("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");

}  // namespace

class PopupsManyTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();

  void twentyPopupsPassTheRequestHook();
  void destroyedFromOutside();
  void floodWithoutGesture();
  void budgetComesBack();

 private:
  // Real clicks on a button of the main page (`presses` of them in quick
  // succession: a double click); the last popup's browser once after-created
  // ran for each.
  CefRefPtr<CefBrowser> ClickOpen(int presses = 1, QPoint at = QPoint(150, 75));
  quint64 WindowOf(CefRefPtr<CefBrowser> popup) const {
    CefRefPtr<CefBrowserHost> host = popup ? popup->GetHost() : nullptr;
    return host ? quint64(host->GetWindowHandle()) : 0;
  }
  // The images of popup `i` (its own and its inner frame's)
  // seen at the server, each rewritten; else what is wrong.
  QString Unrewritten(int i);
  // Closed by the window manager's close command, or by a click on its own
  // close button; true once its before-close event came.
  bool CloseByKeys(CefRefPtr<CefBrowser> popup);
  bool CloseByItsButton(CefRefPtr<CefBrowser> popup);

  HttpServer server, innerServer;
  PopupTestKit::WindowManager windowManager;
  TMainForm* form = nullptr;
  QVector<CefRefPtr<CefBrowser>> created;
  QVector<int> closedIds;
  int clicks = 0;
};

void PopupsManyTest::initTestCase() {
  QVERIFY2(windowManager.Ensure(kWait), "no window manager, and openbox does not start");
  QApplication::setWindowIcon(ApplicationIcon());
  QVERIFY(server.Listen());
  QVERIFY(innerServer.Listen());
  const int port = server.Port(), innerPort = innerServer.Port();
  server.Route("/", HttpResponse::Html(kOpener));
  server.Route("/flood", HttpResponse::Html(FloodPage()));
  server.Route("/later", HttpResponse::Html(kLater));
  server.Route("/pop", [port, innerPort](const HttpRequest& r) {
    return HttpResponse::Html(PopupPage(port, innerPort, QUrlQuery(r.query).queryItemValue("i")));
  });
  innerServer.Route("/inner", [port](const HttpRequest& r) {
    return HttpResponse::Html(InnerPage(port, QUrlQuery(r.query).queryItemValue("i")));
  });
  server.Route("/img", HttpResponse::Text(kGif, "image/gif"));

  form = EngineFixture::CreateMainForm();
  QVERIFY(form);
  QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/")), 200);
  // The main window is centred again until the window manager's frame has
  // held: clicks go to it once it stays where it is.
  QVERIFY(PopupTestKit::FrameHeld(form, kWait));
  PopupTestKit::RecordPopups(form, this, &PopupsManyTest::created, &PopupsManyTest::closedIds);
}

void PopupsManyTest::cleanup() {
  for (const auto& popup : created)
    if (QWidget* w = QWidget::find(WId(WindowOf(popup)))) w->close();
  created.clear();
  EVENT_TRY_COMPARE_WITH_TIMEOUT(PopupBars().Count(), 0, kWait);
}

CefRefPtr<CefBrowser> PopupsManyTest::ClickOpen(int presses, QPoint at) {
  const int before = created.size();
  const QPoint button = form->crm->mapTo(form, at);
  clicks += presses;
  if (!XInput::MouseMove(form->winId(), button.x(), button.y()) ||
      !XInput::Run("xdotool", {"click", "--repeat", QString::number(presses), "--delay", "100", "1"}))
    return nullptr;
  const bool ok = PopupTestKit::WaitFor([&] { return created.size() >= before + presses; }, kWait);
  return ok ? created.last() : nullptr;
}

QString PopupsManyTest::Unrewritten(int i) {
  const QString search = QString("%1:%2").arg(KARVESTA_SEARCH_SITE_HOST).arg(server.Port());
  for (const char* frame : {"top", "inner"}) {
    const QString query = QString("i=%1&f=%2").arg(i).arg(frame);
    QVector<HttpRequest> seen;
    const bool arrived = PopupTestKit::WaitFor([&] {
      seen.clear();
      for (const HttpRequest& r : server.RequestsTo("/img"))
        if (r.query == query) seen << r;
      return !seen.isEmpty();
    }, kWait);
    if (!arrived) return QString("popup %1, %2 frame: no image request").arg(i).arg(frame);
    for (const HttpRequest& r : seen)
      if (r.host != search) return QString("popup %1, %2 frame: Host %3").arg(i).arg(frame, r.host);
  }
  return QString();
}

bool PopupsManyTest::CloseByKeys(CefRefPtr<CefBrowser> popup) {
  const QString id = QString::number(WindowOf(popup));
  return XInput::Run("xdotool", {"windowactivate", "--sync", id}) &&
         XInput::Run("xdotool", {"key", "--clearmodifiers", "alt+F4"}) &&
         PopupTestKit::WaitFor([&] { return closedIds.contains(popup->GetIdentifier()); }, kWait);
}

bool PopupsManyTest::CloseByItsButton(CefRefPtr<CefBrowser> popup) {
  // Brought forward first: the main window, clicked last, may cover it.
  const QString id = QString::number(WindowOf(popup));
  return XInput::Run("xdotool", {"windowactivate", "--sync", id}) && XInput::Click(WindowOf(popup), 20, 12) &&
         PopupTestKit::WaitFor([&] { return closedIds.contains(popup->GetIdentifier()); }, kWait);
}

void PopupsManyTest::twentyPopupsPassTheRequestHook() {
  server.ClearRequests();
  const int first = clicks;
  QVector<QPointer<TUrl_F>> bars;
  // Twelve in turn, each closed before the next opens: by the window
  // manager's close command or by its own script, once its inner frame's
  // image has come too (a request still on its way when the closed page is
  // deleted is told to no page).
  for (int k = 0; k < 12; ++k) {
    auto popup = ClickOpen();
    QVERIFY2(popup, qPrintable(QString("popup %1 did not open").arg(k)));
    QVERIFY(PopupBars().Find(popup->GetIdentifier()));
    bars << PopupBars().Find(popup->GetIdentifier());
    const QString wrong = Unrewritten(first + k);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QVERIFY2(k % 2 ? CloseByKeys(popup) : CloseByItsButton(popup), qPrintable(QString("popup %1 stays open").arg(k)));
    QCOMPARE(PopupBars().Count(), 0);
  }
  // Eight open at once, closed from the top of the stack down.
  QVector<CefRefPtr<CefBrowser>> open;
  for (int k = 12; k < 20; ++k) {
    auto popup = ClickOpen();
    QVERIFY2(popup, qPrintable(QString("popup %1 did not open").arg(k)));
    open << popup;
    bars << PopupBars().Find(popup->GetIdentifier());
  }
  QCOMPARE(PopupBars().Count(), 8);
  for (int k = 12; k < 20; ++k) {
    const QString wrong = Unrewritten(first + k);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
  }
  // Where a popup that stays open is, asked only then: a check's message is
  // made even when the check holds.
  for (int k = open.size() - 1; k >= 0; --k) {
    const quint64 window = WindowOf(open[k]);
    if (!(k % 2 ? CloseByKeys(open[k]) : CloseByItsButton(open[k]))) {
      const QRect at = XInput::Geometry(window);
      QFAIL(qPrintable(QString("popup %1 of 8 stays open: window %2 at %3,%4").arg(k).arg(window).arg(at.x()).arg(at.y())));
    }
  }
  EVENT_TRY_COMPARE_WITH_TIMEOUT(PopupBars().Count(), 0, kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(PopupTestKit::LiveBars().isEmpty(), kWait);
  for (const auto& bar : bars) QVERIFY(!bar);
  // Not one request reached the server under the host "home".
  for (const HttpRequest& r : server.Requests()) QVERIFY2(!r.host.startsWith("home:"), qPrintable(r.path + "?" + r.query));
}

void PopupsManyTest::destroyedFromOutside() {
  // The X window goes as xdotool's windowclose makes it go (XDestroyWindow),
  // a few times in a row: page and bar go as for a normal close.
  for (int k = 0; k < 3; ++k) {
    auto popup = ClickOpen();
    QVERIFY(popup);
    const int id = popup->GetIdentifier();
    QPointer<TUrl_F> bar = PopupBars().Find(id);
    QPointer<QWidget> window = QWidget::find(WId(WindowOf(popup)));
    QVERIFY(bar && window);
    QVERIFY(XInput::Run("xdotool", {"windowclose", QString::number(WindowOf(popup))}));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(closedIds.contains(id), kWait);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!bar && !window, kWait);
    QVERIFY(!popup->GetMainFrame());
    QCOMPARE(PopupBars().Count(), 0);
  }
  // The client goes on: the next popup opens, and its requests pass the hook.
  auto next = ClickOpen();
  QVERIFY(next);
  const QString wrong = Unrewritten(clicks - 1);
  QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
  QVERIFY(CloseByKeys(next));
}

void PopupsManyTest::floodWithoutGesture() {
  const int before = created.size();
  const int windowsBefore = QApplication::topLevelWidgets().size();
  QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/flood")), 200);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(form->windowTitle().startsWith("flooded"), kWait);
  // A real click still opens its popup; once it is there, every popup the
  // flood asked for has had its turn.
  auto byClick = ClickOpen();
  QVERIFY(byClick);
  // Exactly three: none of the clicks before used any of them.
  const int flood = created.size() - before - 1;
  QVERIFY2(flood == 3, qPrintable(QString("%1 popups of the flood opened").arg(flood)));
  // The engine itself refused most: the page saw them fail.
  const int opened = form->windowTitle().mid(QString("flooded ").size()).toInt();
  QVERIFY2(opened < 300, qPrintable(form->windowTitle()));
  QCOMPARE(PopupBars().Count(), flood + 1);
  // Gesture-driven popups are not counted: a few more clicks, a popup each,
  // and a double click (whose second press reaches the program as a double
  // click), two.
  for (int k = 0; k < 4; ++k) QVERIFY2(ClickOpen(), qPrintable(QString("click %1 opened nothing").arg(k)));
  QVERIFY2(ClickOpen(2), "a double click opened fewer than two");
  // A page busy when the click comes handles it seconds later; the engine's
  // activation runs from then, and the popup it lets through opens.
  QVERIFY2(ClickOpen(1, QPoint(150, 245)), "a click on a busy page opened nothing");
  cleanup();
  EVENT_TRY_VERIFY_WITH_TIMEOUT(QApplication::topLevelWidgets().size() <= windowsBefore, kWait);
}

void PopupsManyTest::budgetComesBack() {
  // A main window of its own, which no input has reached: its page tree has
  // all its popups without a gesture.
  TMainForm* other = EngineFixture::CreateMainForm();
  QVERIFY(other);
  QVector<CefRefPtr<CefBrowser>> mine;
  const auto previous = other->crm->OnAfterCreated;
  other->crm->OnAfterCreated = [&, previous](QObject* sender, CefRefPtr<CefBrowser> browser) {
    if (browser && browser->IsPopup()) mine << browser, created << browser;
    if (previous) previous(sender, browser);
  };
  // The flood spends them; the player is told (the status text as it was
  // shown: a later status of the page may replace it before a look).
  QStringList shown;
  const auto previousStatus = other->crm->OnStatusMessage;
  other->crm->OnStatusMessage = [&, previousStatus](QObject* sender, CefRefPtr<CefBrowser> browser, const CefString& text) {
    if (previousStatus) previousStatus(sender, browser, text);
    shown << other->StatusText();
  };
  const auto told = [&] {
    for (const QString& text : shown)
      if (text.startsWith("Popup blocked")) return true;
    return false;
  };
  QCOMPARE(EngineFixture::LoadAndWait(other, server.Url("/flood")), 200);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(other->windowTitle().startsWith("flooded"), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(told(), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(mine.size(), 3, kWait);

  // The next page, without any input, is refused at first, then gets its
  // window once the budget has come back in part: one, not more.
  QCOMPARE(EngineFixture::LoadAndWait(other, server.Url("/later")), 200);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(other->windowTitle().startsWith("later opened after"), 4 * kWait);
  const int tries = other->windowTitle().mid(QString("later opened after ").size()).toInt();
  QVERIFY2(tries > 1, qPrintable(other->windowTitle()));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(mine.size(), 4, kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(mine.last()->GetMainFrame()->GetURL(), server.Url("/pop?i=later"), kWait);
  other->crm->OnAfterCreated = previous;
  other->crm->OnStatusMessage = previousStatus;
  cleanup();
}

KARVESTA_ENGINE_TEST_MAIN(PopupsManyTest)
#include "popups_many_test.moc"

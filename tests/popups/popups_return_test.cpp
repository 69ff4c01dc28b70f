// Coming back to popups of the real engine, as a player does over an evening:
// after the main window or another program had the front, after minimising,
// after the page armed a "leave this page?" question, after its opener
// closed. Real X input on the test's display with a window manager.
#include <QApplication>
#include <QIcon>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include "engine/chromium.h"
#include "engine_fixture.h"
#include "http_server.h"
#include "window/main.h"
#include "popup_test_kit.h"
#include "window/url_wnd.h"
#include "x_input.h"

namespace {

constexpr int kWait = 15000;

// A button that opens the popup with the text field below the main window
// (moved up to the left), where nothing of the main window covers it.
const char kOpener[] = R"html(<!doctype html><title>Opener</title><body style="margin:0">
<button id="open" style="position:absolute;left:0;top:0;width:400px;height:200px"
  onclick="window.open('/form.html', '_blank', 'left=300,top=760,width=420,height=110')">open</button>
</body>)html";

// Its text field tells what it got in the window's title.
const char kForm[] = R"html(<!doctype html><title>form</title><body style="margin:0;background:#cde">
<input id="f" style="position:absolute;left:20px;top:20px;width:300px;height:30px"
  onfocus="document.title = 'focused'" oninput="document.title = 'v:' + this.value">
<script>%HOVER%</script>
</body>)html";

// After a click, it asks to stay before it goes.
const char kGuarded[] = R"html(<!doctype html><title>guarded</title><body style="margin:0;background:#edc;height:100vh">
<script>
%HOVER%
document.body.addEventListener('click', function () {
  window.onbeforeunload = function (e) { e.preventDefault(); e.returnValue = 'stay'; return 'stay'; };
  document.title = 'armed';
});
</script></body>)html";

// Pages that are clicked into say when the pointer came over them, twice.
QByteArray Hovered(const char* page, const QByteArray& title) {
  return QByteArray(page).replace("%HOVER%", "addEventListener('mousemove', function () {"
                                             "  if (document.title == '" + title + "') document.title = 'over';"
                                             "  else if (document.title == 'over') document.title = 'over 2'; });");
}

QByteArray Page(const QByteArray& title) { return "<!doctype html><title>" + title + "</title><p>" + title + "</p>"; }

bool XViewable(quint64 window) {
  QByteArray out;
  return XInput::Run("xwininfo", {"-id", QString::number(window)}, &out) && out.contains("IsViewable");
}

QString XState(quint64 window) { return XInput::Property(window, "_NET_WM_STATE"); }
bool XAbove(quint64 window) { return XState(window).contains("_NET_WM_STATE_ABOVE"); }
bool XHidden(quint64 window) { return XState(window).contains("_NET_WM_STATE_HIDDEN"); }

// True when the window manager stacks `upper` over `lower`.
bool XStackedOver(quint64 upper, quint64 lower) {
  QByteArray out;
  XInput::Run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}, &out);
  QList<quint64> order;
  auto ids = QRegularExpression("0x([0-9a-f]+)").globalMatch(QString::fromLatin1(out));
  while (ids.hasNext()) order << ids.next().captured(1).toULongLong(nullptr, 16);
  return order.contains(upper) && order.contains(lower) && order.indexOf(upper) > order.indexOf(lower);
}

// The X window the window manager has in front (_NET_ACTIVE_WINDOW).
quint64 XActive() {
  QByteArray out;
  XInput::Run("xprop", {"-root", "_NET_ACTIVE_WINDOW"}, &out);
  const auto m = QRegularExpression("0x([0-9a-f]+)").match(QString::fromLatin1(out));
  return m.hasMatch() ? m.captured(1).toULongLong(nullptr, 16) : 0;
}

}  // namespace

class PopupsReturnTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();

  void comingBackTheKeyboardStaysInThePopup();
  void otherProgramsCoverThePopup();
  void minimisedPopupComesBack();
  void leaveThisPageLetsThePageGo();
  void popupOfAClosedPopupMovesItself();
  void writtenPopupShowsItsAddress();

 private:
  // The popup of a real click on the main page's button.
  CefRefPtr<CefBrowser> ClickOpen();
  CefRefPtr<CefBrowser> OpenPopup(CefRefPtr<CefBrowser> opener, const QString& path,
                                  const QString& features = "width=420,height=300");
  QWidget* PopupWindow(CefRefPtr<CefBrowser> popup) const {
    CefRefPtr<CefBrowserHost> host = popup ? popup->GetHost() : nullptr;
    return host && host->GetWindowHandle() ? QWidget::find(WId(host->GetWindowHandle())) : nullptr;
  }
  quint64 WindowOf(CefRefPtr<CefBrowser> popup) const {
    QWidget* w = PopupWindow(popup);
    return w ? quint64(w->winId()) : 0;
  }
  TUrl_F* BarOf(CefRefPtr<CefBrowser> popup) const { return PopupBars().Find(popup->GetIdentifier()); }
  void Run(CefRefPtr<CefBrowser> browser, const QString& script) {
    browser->GetMainFrame()->ExecuteJavaScript(script, "about:blank", 0);
  }
  // As a hand does: the pointer comes over the point in two steps, the page
  // sees both (its title becomes `seen`, then `seen` and " 2"), then the
  // click. The engine drops a press on a page it has not painted yet (seen
  // by its `background` at the top left), and may drop one that follows the
  // pointer's arrival at once.
  bool PointAndClick(quint64 window, QPoint at, const QString& seen, const QColor& background) {
    const bool painted = PopupTestKit::WaitFor([&] {
      const QImage image = XInput::Grab(window);
      return !image.isNull() && image.rect().contains(at) && QColor(image.pixel(2, 2)) == background;
    }, kWait);
    return painted && XInput::MouseMove(window, at.x() - 10, at.y() - 5) &&
           PopupTestKit::WaitFor([&] { return XInput::Name(window) == seen; }, kWait) &&
           XInput::MouseMove(window, at.x(), at.y()) &&
           PopupTestKit::WaitFor([&] { return XInput::Name(window) == seen + " 2"; }, kWait) &&
           XInput::Run("xdotool", {"click", "1"});
  }
  // Waits until the popup is in front with the keyboard, its bar shown.
  bool InFront(CefRefPtr<CefBrowser> popup) {
    QWidget* window = PopupWindow(popup);
    TUrl_F* bar = BarOf(popup);
    return window && bar && PopupTestKit::WaitFor([&] {
      return QApplication::activeWindow() == window && bar->isVisible() && XViewable(bar->winId());
    }, kWait);
  }

  HttpServer server;
  PopupTestKit::WindowManager windowManager;
  TMainForm* form = nullptr;
  QVector<CefRefPtr<CefBrowser>> created;
  QVector<int> closedIds;
};

void PopupsReturnTest::initTestCase() {
  QVERIFY2(windowManager.Ensure(kWait), "no window manager, and openbox does not start");
  QApplication::setWindowIcon(QIcon(":/icons/karvesta.png"));
  QVERIFY(server.Listen());
  server.Route("/", HttpResponse::Html(kOpener));
  server.Route("/form.html", HttpResponse::Html(Hovered(kForm, "form")));
  server.Route("/guarded.html", HttpResponse::Html(Hovered(kGuarded, "guarded")));
  // The same in another colour: a press waits for its own page's paint.
  server.Route("/guarded2.html", HttpResponse::Html(Hovered(QByteArray(kGuarded).replace("#edc", "#dce"), "guarded")));
  server.SetFallback([](const HttpRequest& r) { return HttpResponse::Html(Page(r.path.toUtf8())); });

  form = EngineFixture::CreateMainForm();
  QVERIFY(form);
  QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/")), 200);
  // Up at the left, out of the way of the popups that are clicked into;
  // clicks go to it once the window manager holds it where it is.
  QVERIFY(XInput::Run("xdotool", {"windowmove", "--sync", QString::number(form->winId()), "0", "0"}));
  QVERIFY(PopupTestKit::FrameHeld(form, kWait));
  PopupTestKit::RecordPopups(form, this, &PopupsReturnTest::created, &PopupsReturnTest::closedIds);
}

void PopupsReturnTest::cleanup() {
  for (const auto& popup : created)
    if (QWidget* w = PopupWindow(popup)) w->close();
  created.clear();
  EVENT_TRY_COMPARE_WITH_TIMEOUT(PopupBars().Count(), 0, kWait);
}

CefRefPtr<CefBrowser> PopupsReturnTest::ClickOpen() {
  const int before = created.size();
  const QPoint button = form->crm->mapTo(form, QPoint(200, 100));
  if (!XInput::Click(form->winId(), button.x(), button.y())) return nullptr;
  return PopupTestKit::WaitFor([&] { return created.size() > before; }, kWait) ? created.last() : nullptr;
}

CefRefPtr<CefBrowser> PopupsReturnTest::OpenPopup(CefRefPtr<CefBrowser> opener, const QString& path,
                                                  const QString& features) {
  const int before = created.size();
  Run(opener, QString("window.open('%1', '_blank', '%2')").arg(path, features));
  return PopupTestKit::WaitFor([&] { return created.size() > before; }, kWait) ? created.last() : nullptr;
}

void PopupsReturnTest::comingBackTheKeyboardStaysInThePopup() {
  auto popup = ClickOpen();
  QVERIFY(popup);
  QVERIFY(InFront(popup));
  const quint64 popupId = WindowOf(popup);
  QPointer<TUrl_F> bar = BarOf(popup);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString("form"), kWait);

  // The player goes to the main window, then clicks into the popup's field
  // and types: the field gets the keys, not the bar.
  const QPoint empty = form->crm->mapTo(form, QPoint(600, 400));
  QVERIFY(XInput::Click(form->winId(), empty.x(), empty.y()));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget*>(form), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!bar->isVisible(), kWait);
  QVERIFY(PointAndClick(popupId, QPoint(100, 35), "over", QColor("#ccddee")));
  QVERIFY(InFront(popup));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString("focused"), kWait);
  QVERIFY(XInput::Run("xdotool", {"type", "--delay", "60", "abc"}));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString("v:abc"), kWait);
  QVERIFY(bar && bar->edt1->text() == server.Url("/form.html"));
  QVERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() == PopupWindow(popup));

  // Alt+F4 closes the popup, not the bar.
  QVERIFY(XInput::Run("xdotool", {"key", "--clearmodifiers", "alt+F4"}));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(closedIds.contains(popup->GetIdentifier()), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!bar, kWait);
  QCOMPARE(form->crm->Browser()->GetMainFrame()->GetURL(), server.Url("/"));
}

void PopupsReturnTest::otherProgramsCoverThePopup() {
  auto popup = OpenPopup(form->crm->Browser(), server.Url("/one.html"), "left=300,top=500,width=420,height=300");
  QVERIFY(popup);
  QVERIFY(InFront(popup));
  const quint64 popupId = WindowOf(popup);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XAbove(popupId), kWait);

  // Another program comes in front: its window covers the popup.
  QProcess other;
  other.start("xmessage", {"-geometry", "500x300+250+450", "another program"});
  QVERIFY(other.waitForStarted());
  const quint64 otherId = XInput::WaitForWindowOfPid(other.processId(), kWait);
  if (!otherId) {
    // xmessage sets no _NET_WM_PID: find it by its name.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!XInput::WindowsByName("^xmessage$").isEmpty(), kWait);
  }
  const quint64 otherWindow = otherId ? otherId : XInput::WindowsByName("^xmessage$").value(0);
  QVERIFY(otherWindow);
  QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", QString::number(otherWindow)}));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XActive(), otherWindow, kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!XAbove(popupId), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XStackedOver(otherWindow, popupId), kWait);

  // Back in the popup: on top again, over the other program and the main window.
  QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", QString::number(popupId)}));
  QVERIFY(InFront(popup));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XAbove(popupId), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XStackedOver(popupId, otherWindow), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XStackedOver(popupId, form->winId()), kWait);
  other.kill();
  other.waitForFinished(5000);
}

void PopupsReturnTest::minimisedPopupComesBack() {
  auto popup = OpenPopup(form->crm->Browser(), server.Url("/two.html"));
  QVERIFY(popup);
  QVERIFY(InFront(popup));
  const quint64 popupId = WindowOf(popup);
  TUrl_F* bar = BarOf(popup);

  // Twice: by the window manager's activation, then by mapping it again.
  for (const QString& how : {QString("windowactivate"), QString("windowmap")}) {
    QVERIFY(XInput::Run("xdotool", {"windowminimize", "--sync", QString::number(popupId)}));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(XHidden(popupId) && !XViewable(popupId), kWait);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!bar->isVisible(), kWait);
    // The window manager restores a window on request; ours sends one.
    QVERIFY(XInput::Run("xdotool", {how, "--sync", QString::number(popupId)}));
    if (how == "windowmap") QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", QString::number(popupId)}));
    QVERIFY2(InFront(popup), qPrintable(how));
    // It stays: nothing takes it back to the taskbar a moment later.
    EventWait::For(1500);
    QVERIFY2(XViewable(popupId) && !XHidden(popupId), qPrintable(how + ": " + XState(popupId)));
    QVERIFY(bar->isVisible() && XViewable(bar->winId()));
    QCOMPARE(QApplication::activeWindow(), PopupWindow(popup));
  }
}

void PopupsReturnTest::leaveThisPageLetsThePageGo() {
  // A popup armed by a click goes where its script sends it, and closes
  // itself.
  auto popup = OpenPopup(form->crm->Browser(), server.Url("/guarded.html"), "left=300,top=720,width=420,height=200");
  QVERIFY(popup);
  QVERIFY(InFront(popup));
  const quint64 popupId = WindowOf(popup);
  QPointer<TUrl_F> bar = BarOf(popup);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString("guarded"), kWait);
  QVERIFY(PointAndClick(popupId, QPoint(100, 100), "over", QColor("#eeddcc")));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString("armed"), kWait);
  Run(popup, QString("location.href = '%1'").arg(server.Url("/guarded2.html")));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(bar->edt1->text(), server.Url("/guarded2.html"), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString("guarded"), kWait);
  QVERIFY(PointAndClick(popupId, QPoint(100, 100), "over", QColor("#ddccee")));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString("armed"), kWait);
  Run(popup, "window.close()");
  EVENT_TRY_VERIFY_WITH_TIMEOUT(closedIds.contains(popup->GetIdentifier()), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!bar, kWait);

  // Alt+F4 on an armed popup still closes it at once.
  popup = OpenPopup(form->crm->Browser(), server.Url("/guarded.html"), "left=300,top=720,width=420,height=200");
  QVERIFY(popup);
  QVERIFY(InFront(popup));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(WindowOf(popup)), QString("guarded"), kWait);
  QVERIFY(PointAndClick(WindowOf(popup), QPoint(100, 100), "over", QColor("#eeddcc")));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(WindowOf(popup)), QString("armed"), kWait);
  QVERIFY(XInput::Run("xdotool", {"key", "--clearmodifiers", "alt+F4"}));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(closedIds.contains(popup->GetIdentifier()), kWait);

  // The main page, armed, goes where its script sends it.
  QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/guarded.html")), 200);
  QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", QString::number(form->winId())}));
  const QPoint inside = form->crm->mapTo(form, QPoint(200, 100));
  QVERIFY(PointAndClick(form->winId(), inside, "over", QColor("#eeddcc")));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(form->windowTitle(), QString("armed"), kWait);
  Run(form->crm->Browser(), QString("location.href = '%1'").arg(server.Url("/")));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(form->crm->Browser()->GetMainFrame()->GetURL(), server.Url("/"), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(form->windowTitle(), QString("Opener"), kWait);
}

void PopupsReturnTest::popupOfAClosedPopupMovesItself() {
  auto first = OpenPopup(form->crm->Browser(), server.Url("/one.html"));
  QVERIFY(first);
  auto second = OpenPopup(first, server.Url("/two.html"), "left=200,top=200,width=400,height=300");
  QVERIFY(second);
  QWidget* window = PopupWindow(second);
  QVERIFY(window);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(WindowOf(second)), QString("/two.html"), kWait);
  // A move places the window's frame, a size is the page's area, as the
  // engine does while the opener lives; and so after it closed.
  Run(second, "window.resizeTo(450, 320); window.moveTo(120, 130)");
  EVENT_TRY_COMPARE_WITH_TIMEOUT(window->frameGeometry().topLeft(), QPoint(120, 130), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(window->size(), QSize(450, 320), kWait);
  Run(first, "window.close()");
  EVENT_TRY_VERIFY_WITH_TIMEOUT(closedIds.contains(first->GetIdentifier()), kWait);
  Run(second, "window.resizeTo(510, 360); window.moveTo(160, 170)");
  EVENT_TRY_COMPARE_WITH_TIMEOUT(window->frameGeometry().topLeft(), QPoint(160, 170), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(window->size(), QSize(510, 360), kWait);
  Run(second, "window.resizeBy(-10, -20); window.moveBy(5, 6)");
  EVENT_TRY_COMPARE_WITH_TIMEOUT(window->frameGeometry().topLeft(), QPoint(165, 176), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(window->size(), QSize(500, 340), kWait);
  // Not off the screen, not smaller than the engine allows.
  Run(second, "window.resizeTo(10, 10); window.moveTo(-500, -400)");
  EVENT_TRY_COMPARE_WITH_TIMEOUT(window->frameGeometry().topLeft(), QPoint(0, 0), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(window->size(), QSize(100, 100), kWait);
  // Its bar follows.
  TUrl_F* bar = BarOf(second);
  QVERIFY(bar);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(bar->geometry().topLeft(),
                                 window->frameGeometry().topLeft() + QPoint(10, window->frameGeometry().height() - 10),
                                 kWait);
}

void PopupsReturnTest::writtenPopupShowsItsAddress() {
  const int before = created.size();
  Run(form->crm->Browser(),
      "var w = window.open('', '_blank', 'width=300,height=200');"
      "w.document.write('<title>written</title><p>written</p>'); w.document.close();");
  EVENT_TRY_VERIFY_WITH_TIMEOUT(created.size() > before, kWait);
  auto popup = created.last();
  TUrl_F* bar = BarOf(popup);
  QVERIFY(bar);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(WindowOf(popup)), QString("written"), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(bar->edt1->text(), QString("about:blank"), kWait);
  QCOMPARE(popup->GetMainFrame()->GetURL(), QString("about:blank"));
}

KARVESTA_ENGINE_TEST_MAIN(PopupsReturnTest)
#include "popups_return_test.moc"

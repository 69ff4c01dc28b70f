// Popups of the real engine and their bars, on the X display of the test run
// with a window manager (openbox, started here when none runs): pages served
// on 127.0.0.1 open, navigate and close popups; X itself tells where the
// windows are, what they are called and how they are stacked.
#include <QApplication>
#include <QIcon>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <QWindow>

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

// _NET_FRAME_EXTENTS: left, right, top, bottom; zeros when unset.
QMargins FrameExtents(quint64 window) {
  const QString text = XInput::Property(window, "_NET_FRAME_EXTENTS");
  const QRegularExpression re("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)");
  const auto m = re.match(text);
  if (!m.hasMatch()) return QMargins();
  return QMargins(m.captured(1).toInt(), m.captured(3).toInt(), m.captured(2).toInt(), m.captured(4).toInt());
}

// The popup's rectangle on screen, its frame included, as X reports it.
QRect XFrameRect(quint64 window) { return XInput::Geometry(window).marginsAdded(FrameExtents(window)); }

// Where the bar must lie for a popup at `r`.
QRect BarFor(const QRect& r) { return QRect(r.left() + 10, r.top() + r.height() - 10, r.width() - 20, 24); }

bool XViewable(quint64 window) {
  QByteArray out;
  return XInput::Run("xwininfo", {"-id", QString::number(window)}, &out) && out.contains("IsViewable");
}

// True when X stacks `upper` over `lower` (the window manager's own list).
bool XStackedOver(quint64 upper, quint64 lower) {
  QByteArray out;
  XInput::Run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}, &out);
  QList<quint64> order;
  auto ids = QRegularExpression("0x([0-9a-f]+)").globalMatch(QString::fromLatin1(out));
  while (ids.hasNext()) order << ids.next().captured(1).toULongLong(nullptr, 16);
  return order.contains(upper) && order.contains(lower) && order.indexOf(upper) > order.indexOf(lower);
}

bool XAbove(quint64 window) { return XInput::Property(window, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"); }

const char kOpener[] = R"(<!doctype html><title>Opener</title><body style="margin:0">
<a href="/three.html" target="_blank" style="display:block;width:400px;height:200px;background:#eda">a new window</a>
</body>)";

QByteArray PopupPage(const QByteArray& title) {
  return "<!doctype html><title>" + title + "</title><body style='background:#cde'><p>" + title + "</p></body>";
}

}  // namespace

class PopupsIntegrationTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();

  void popupGetsItsBar();
  void linkAndPopupOfAPopup();
  void barFollowsMoveAndResize();
  void navigationAndTitle();
  void activationHidesAndShowsTheBar();
  void closedFromScriptAndFromTheWindow();
  void twentyPopupsLeaveNothing();

 private:
  // Opens a popup from the main page's script; its browser once after-created ran.
  CefRefPtr<CefBrowser> OpenPopup(const QString& path, const QString& features = "width=640,height=420");
  QWidget* PopupWindow(CefRefPtr<CefBrowser> popup) const;
  TUrl_F* BarOf(CefRefPtr<CefBrowser> popup) const { return PopupBars().Find(popup->GetIdentifier()); }
  void Run(CefRefPtr<CefBrowser> browser, const QString& script) {
    browser->GetMainFrame()->ExecuteJavaScript(script, "about:blank", 0);
  }

  HttpServer server;
  PopupTestKit::WindowManager windowManager;
  TMainForm* form = nullptr;
  QVector<CefRefPtr<CefBrowser>> created;
};

void PopupsIntegrationTest::initTestCase() {
  // Activation and stacking need a window manager; bring one when none runs.
  QVERIFY2(windowManager.Ensure(kWait), "no window manager, and openbox does not start");
  // As start-up does, from the program's resources.
  QApplication::setWindowIcon(ApplicationIcon());
  QVERIFY(!QApplication::windowIcon().isNull());
  QVERIFY(server.Listen());
  server.Route("/", HttpResponse::Html(kOpener));
  for (const char* name : {"one", "two", "three"})
    server.Route(QString("/%1.html").arg(name), HttpResponse::Html(PopupPage(QByteArray("Popup ") + name)));
  server.SetFallback([](const HttpRequest& r) { return HttpResponse::Html(PopupPage(r.path.toUtf8())); });

  form = EngineFixture::CreateMainForm();
  QVERIFY(form);
  QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/")), 200);
  // Record each popup's browser, and hand the event on to the window.
  PopupTestKit::RecordPopups(form, this, &PopupsIntegrationTest::created);
}

void PopupsIntegrationTest::cleanup() {
  // Whatever a test left open closes here, as the user would close it.
  for (const auto& popup : created)
    if (QWidget* w = PopupWindow(popup)) w->close();
  created.clear();
  EVENT_TRY_COMPARE_WITH_TIMEOUT(PopupBars().Count(), 0, kWait);
}

CefRefPtr<CefBrowser> PopupsIntegrationTest::OpenPopup(const QString& path, const QString& features) {
  const int before = created.size();
  Run(form->crm->Browser(), QString("window.open('%1', '_blank', '%2')").arg(path, features));
  if (!PopupTestKit::WaitFor([&] { return created.size() > before; }, kWait)) return nullptr;
  return created.last();
}

QWidget* PopupsIntegrationTest::PopupWindow(CefRefPtr<CefBrowser> popup) const {
  CefRefPtr<CefBrowserHost> host = popup ? popup->GetHost() : nullptr;
  return host && host->GetWindowHandle() ? QWidget::find(WId(host->GetWindowHandle())) : nullptr;
}

void PopupsIntegrationTest::popupGetsItsBar() {
  auto popup = OpenPopup(server.Url("/one.html"));
  QVERIFY(popup);
  TUrl_F* bar = BarOf(popup);
  QVERIFY(bar);
  QCOMPARE(PopupBars().Count(), 1);
  const quint64 popupId = popup->GetHost()->GetWindowHandle();
  QVERIFY(popupId);
  QCOMPARE(quint64(bar->InspectHwnd), popupId);
  QWidget* window = PopupWindow(popup);
  QVERIFY(window);
  QVERIFY(window->testAttribute(Qt::WA_SetWindowIcon));  // given, not inherited
  QCOMPARE(window->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());

  // On X: under the popup, on top, no taskbar entry, the popup in front.
  const quint64 barId = bar->winId();
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XInput::Geometry(barId) == BarFor(XFrameRect(popupId)) && bar->isVisible(), kWait);
  QCOMPARE(XInput::Geometry(barId).height(), 24);
  QVERIFY(XAbove(barId));
  QVERIFY(XInput::Property(barId, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_UTILITY"));
  QVERIFY(XInput::Property(barId, "WM_TRANSIENT_FOR").contains(QString::number(popupId, 16)));
  // The bar's activation made the popup always on top.
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XAbove(popupId), kWait);
  // The popup ends in front with the keyboard focus, the bar above it.
  EVENT_TRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), window, kWait);
  QVERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() == window);
  QVERIFY(bar->isVisible() && XViewable(barId));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XStackedOver(barId, popupId), kWait);
  // A click into the popup raises it; the bar comes back over it.
  QVERIFY(XInput::Click(popupId, 100, 100));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XStackedOver(barId, popupId), kWait);
  QCOMPARE(QApplication::activeWindow(), window);
  QVERIFY(!BarOf(form->crm->Browser()));
}

void PopupsIntegrationTest::linkAndPopupOfAPopup() {
  // A real click on a link with a target of its own.
  const QPoint link = form->crm->mapTo(form, QPoint(100, 100));
  const int before = created.size();
  QVERIFY(XInput::Click(form->winId(), link.x(), link.y()));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(created.size() > before, kWait);
  auto byLink = created.last();
  TUrl_F* linkBar = BarOf(byLink);
  QVERIFY(linkBar);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(linkBar->edt1->text(), server.Url("/three.html"), kWait);

  // The popup opens one of its own: a bar each.
  const int count = created.size();
  Run(byLink, QString("window.open('%1', '_blank', 'width=500,height=300')").arg(server.Url("/one.html")));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(created.size() > count, kWait);
  auto inner = created.last();
  TUrl_F* innerBar = BarOf(inner);
  QVERIFY(innerBar && innerBar != linkBar);
  QCOMPARE(PopupBars().Count(), 2);
  const quint64 innerId = inner->GetHost()->GetWindowHandle();
  QVERIFY(innerId);
  QCOMPARE(quint64(innerBar->InspectHwnd), innerId);
  QVERIFY(innerId != quint64(linkBar->InspectHwnd));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(innerBar->winId()), BarFor(XFrameRect(innerId)), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(innerBar->edt1->text(), server.Url("/one.html"), kWait);
}

void PopupsIntegrationTest::barFollowsMoveAndResize() {
  auto popup = OpenPopup(server.Url("/two.html"));
  QVERIFY(popup);
  TUrl_F* bar = BarOf(popup);
  QVERIFY(bar);
  const quint64 popupId = popup->GetHost()->GetWindowHandle(), barId = bar->winId();
  QVERIFY(popupId);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XInput::Geometry(barId) == BarFor(XFrameRect(popupId)), kWait);

  // Moved and resized by X requests from outside the program.
  const QString id = QString::number(popupId);
  QVERIFY(XInput::Run("xdotool", {"windowmove", "--sync", id, "150", "120"}));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XFrameRect(popupId).topLeft() == QPoint(150, 120) || XInput::Geometry(popupId).topLeft() == QPoint(150, 120), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(barId), BarFor(XFrameRect(popupId)), kWait);
  QVERIFY(XInput::Run("xdotool", {"windowsize", "--sync", id, "500", "330"}));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(popupId).size(), QSize(500, 330), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(barId), BarFor(XFrameRect(popupId)), kWait);
  QCOMPARE(XInput::Geometry(barId).width(), XFrameRect(popupId).width() - 20);
}

void PopupsIntegrationTest::navigationAndTitle() {
  const QString caption = form->windowTitle();
  auto popup = OpenPopup(server.Url("/one.html"));
  QVERIFY(popup);
  TUrl_F* bar = BarOf(popup);
  QVERIFY(bar);
  const quint64 popupId = popup->GetHost()->GetWindowHandle();
  EVENT_TRY_COMPARE_WITH_TIMEOUT(bar->edt1->text(), server.Url("/one.html"), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString("Popup one"), kWait);

  // Each navigation shows its address, exactly, escapes as they are (a copy
  // of it must work); the window takes each title.
  for (const QString& path : {QString("/two.html"), QString("/three.html"), QString("/deep/page?x=1%202&y=%C3%A4")}) {
    Run(popup, QString("location.href = '%1'").arg(server.Url(path)));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(bar->edt1->text(), server.Url(path), kWait);
    QCOMPARE(bar->edt1->text(), popup->GetMainFrame()->GetURL());  // as the engine tells it
  }
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString("/deep/page"), kWait);
  Run(popup, "document.title = 'Karte \\u2013 \\u00d6dland'");
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Name(popupId), QString::fromUtf8("Karte – Ödland"), kWait);
  QVERIFY(bar->edt1->isReadOnly());
  QCOMPARE(form->windowTitle(), caption);
}

void PopupsIntegrationTest::activationHidesAndShowsTheBar() {
  auto popup = OpenPopup(server.Url("/one.html"));
  QVERIFY(popup);
  TUrl_F* bar = BarOf(popup);
  QVERIFY(bar);
  QWidget* window = PopupWindow(popup);
  const quint64 popupId = window->winId(), mainId = form->winId(), barId = bar->winId();
  EVENT_TRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && XAbove(popupId), kWait);
  // The bar's first activation has been handed back to the popup: a hand-back
  // still on its way would bring the popup forward again after the main window.
  EVENT_TRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), window, kWait);

  // The main window in front: the bar hides at the next tick, the popup is
  // no longer on top.
  QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", QString::number(mainId)}));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget*>(form), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!bar->isVisible(), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!XAbove(popupId), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!XViewable(barId), kWait);

  // The popup in front again: the bar shows, takes the activation once and
  // makes the popup always on top again.
  QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", QString::number(popupId)}));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), kWait);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(XAbove(popupId), kWait);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(XInput::Geometry(barId), BarFor(XFrameRect(popupId)), kWait);

  // Clicking into the bar's edit box keeps the bar although the popup is
  // not in front; the text can be selected but not changed.
  QVERIFY(XInput::Click(barId, 40, 10));
  EVENT_TRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(bar->edt1), kWait);
  const QString before = bar->edt1->text();
  QVERIFY(XInput::Key(barId, "x"));
  QVERIFY(XInput::Key(barId, "ctrl+a"));
  // The selection shows the keys have arrived, the "x" first.
  EVENT_TRY_COMPARE_WITH_TIMEOUT(bar->edt1->selectedText(), before, kWait);
  QCOMPARE(bar->edt1->text(), before);
  QVERIFY(bar->isVisible() && XViewable(barId));
}

void PopupsIntegrationTest::closedFromScriptAndFromTheWindow() {
  auto byScript = OpenPopup(server.Url("/one.html"));
  auto byWindow = OpenPopup(server.Url("/two.html"));
  QVERIFY(byScript && byWindow);
  QPointer<TUrl_F> scriptBar = BarOf(byScript), windowBar = BarOf(byWindow);
  QVERIFY(scriptBar && windowBar);
  QCOMPARE(PopupBars().Count(), 2);
  const quint64 scriptBarId = scriptBar->winId();

  Run(byScript, "window.close()");
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!scriptBar, kWait);
  QVERIFY(windowBar);
  QCOMPARE(PopupBars().Count(), 1);
  QVERIFY(XInput::Geometry(scriptBarId).isNull());  // its X window is gone too

  // The window manager closes the other one (its close command, Alt+F4).
  const quint64 popupId = byWindow->GetHost()->GetWindowHandle();
  QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", QString::number(popupId)}));
  QVERIFY(XInput::Run("xdotool", {"key", "--clearmodifiers", "alt+F4"}));
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!windowBar, kWait);
  QCOMPARE(PopupBars().Count(), 0);
  QVERIFY(PopupTestKit::LiveBars().isEmpty());
}

void PopupsIntegrationTest::twentyPopupsLeaveNothing() {
  QVector<QPointer<TUrl_F>> bars;
  for (int i = 0; i < 20; ++i) {
    auto popup = OpenPopup(server.Url(QString("/p%1").arg(i)), "width=300,height=200");
    QVERIFY(popup);
    QVERIFY(BarOf(popup));
    bars << BarOf(popup);
    // Every other one closes itself at once, the rest stay open a while.
    if (i % 2) Run(popup, "window.close()");
  }
  EVENT_TRY_VERIFY_WITH_TIMEOUT(PopupBars().Count() == 10, kWait);
  for (const auto& popup : created)
    if (QWidget* w = PopupWindow(popup)) w->close();
  EVENT_TRY_COMPARE_WITH_TIMEOUT(PopupBars().Count(), 0, kWait);
  QVERIFY(PopupTestKit::LiveBars().isEmpty());
  for (const auto& bar : bars) QVERIFY(!bar);
  created.clear();
}

KARVESTA_ENGINE_TEST_MAIN(PopupsIntegrationTest)
#include "popups_integration_test.moc"

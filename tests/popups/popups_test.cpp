// Popup windows and their address bars on the fake engine and a window
// system in memory: the follow and visibility rules tick by tick, the form
// events, and the popups' life from after-created to before-close.
#include <QApplication>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include "fake_engine.h"
#include "fake_window_system.h"
#include "window/main.h"
#include "window/url_wnd.h"

namespace {

constexpr CefWindowHandle kPopup = 0x7001, kPopup2 = 0x7002, kOther = 0x7777;

QtMessageHandler previousHandler = nullptr;

CefWindowHandle Handle(QWidget* w) { return CefWindowHandle(w->winId()); }

QList<TUrl_F*> LiveBars() {
  QList<TUrl_F*> bars;
  for (QWidget* w : QApplication::allWidgets())
    if (auto* bar = qobject_cast<TUrl_F*>(w)) bars << bar;
  return bars;
}

}  // namespace

class PopupsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void barForm();
  void followRule_data();
  void followRule();
  void barFollowsOnItsOwn();
  void visibilityRule_data();
  void visibilityRule();
  void unreadableRectangle();
  void activationEvents();

  void afterCreatedGivesThePopupItsBar();
  void mainBrowserGetsNothing();
  void twoPopupsAndOneFromAPopup();
  void addressChanges();
  void titleIsThePopupWindowText();
  void fiftyPopupsLeaveNothing();

 private:
  // A bar alone, following a fake popup window.
  TUrl_F* NewBar(CefWindowHandle popup, const QString& name = "bar");
  // Opens a popup from `opener` into the window `handle` of the fake window system.
  CefRefPtr<FakeBrowser> Open(CefRefPtr<FakeBrowser> opener, CefWindowHandle handle, const QString& url,
                              const QRect& rect = QRect(100, 100, 800, 600));
  void NameBars();

  std::unique_ptr<FakeWindowSystem> ws;
  std::vector<std::unique_ptr<TUrl_F>> bars;
  TMainForm* form = nullptr;
  CefRefPtr<FakeBrowser> main;
};

void PopupsTest::initTestCase() {
  // The offscreen platform reports every raise and size hint it cannot pass on.
  previousHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!text.startsWith("This plugin does not support")) previousHandler(type, context, text);
  });
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::darkCyan);
  QApplication::setWindowIcon(QIcon(pixmap));
}

void PopupsTest::init() {
  FakeEngine::Get().Install();
  ws = std::make_unique<FakeWindowSystem>();
}

void PopupsTest::cleanup() {
  bars.clear();
  if (form) {
    // Close what a failed test left open, so no bar outlives its test.
    for (const auto& b : FakeEngine::Get().browsers)
      if (b->popup) b->RaiseBeforeClose();
    delete form;
    form = nullptr;
  }
  main.reset();
  ws.reset();
  QCOMPARE(PopupBars().Count(), 0);
}

TUrl_F* PopupsTest::NewBar(CefWindowHandle popup, const QString& name) {
  bars.push_back(std::make_unique<TUrl_F>());
  TUrl_F* bar = bars.back().get();
  bar->tmr1->stop();  // the tests tick by hand
  bar->InspectHwnd = popup;
  ws->names[Handle(bar)] = name;
  return bar;
}

CefRefPtr<FakeBrowser> PopupsTest::Open(CefRefPtr<FakeBrowser> opener, CefWindowHandle handle, const QString& url,
                                        const QRect& rect) {
  ws->Add(handle, QString("popup%1").arg(handle - kPopup + 1), rect);
  return opener->OpenPopup(url, handle);
}

void PopupsTest::NameBars() {
  int n = 0;
  for (const auto& b : FakeEngine::Get().browsers)
    if (TUrl_F* bar = PopupBars().Find(b->id)) ws->names[Handle(bar)] = QString("bar%1").arg(++n);
}

// ---------------------------------------------------------------- the bar

void PopupsTest::barForm() {
  TUrl_F* bar = NewBar(kPopup);
  QCOMPARE(bar->size(), QSize(434, 24));
  QCOMPARE(bar->windowTitle(), QString("Url_F"));
  QVERIFY(bar->windowFlags() & Qt::FramelessWindowHint);
  QCOMPARE(bar->windowType(), Qt::Tool);  // no taskbar button
  QVERIFY(bar->windowFlags() & Qt::WindowStaysOnTopHint);
  QVERIFY(bar->edt1->isReadOnly());
  bar->layout()->activate();
  QCOMPARE(bar->edt1->geometry(), QRect(0, 0, 434, 21));
  QCOMPARE(bar->font().pixelSize(), 11);
  QVERIFY(bar->tmr1->isSingleShot());
  QCOMPARE(bar->tmr1->interval(), 0);
  QCOMPARE(bar->tmr1->parent(), bar);
  QCOMPARE(ws->Log(), QStringList{"SetTopmost(bar, 1)"});

  // Started at creation, for the first follow run.
  TUrl_F fresh;
  QVERIFY(fresh.tmr1->isActive());
}

void PopupsTest::followRule_data() {
  QTest::addColumn<QRect>("popup");
  QTest::addColumn<QRect>("bar");
  QTest::newRow("800x600 at 100,100") << QRect(100, 100, 800, 600) << QRect(110, 690, 780, 24);
  QTest::newRow("at the origin") << QRect(0, 0, 300, 200) << QRect(10, 190, 280, 24);
  QTest::newRow("partly off screen") << QRect(-50, -30, 400, 300) << QRect(-40, 260, 380, 24);
}

void PopupsTest::followRule() {
  QFETCH(QRect, popup);
  QFETCH(QRect, bar);
  ws->Add(kPopup, "popup", QRect(500, 500, 200, 100));
  TUrl_F* b = NewBar(kPopup);
  ws->foreground = kPopup;
  b->tmr1Timer(b->tmr1);
  QCOMPARE(b->geometry(), QRect(510, 590, 180, 24));
  // Moved and resized: the next tick follows.
  ws->windows[kPopup].rect = popup;
  b->tmr1Timer(b->tmr1);
  QCOMPARE(b->geometry(), bar);
}

void PopupsTest::barFollowsOnItsOwn() {
  ws->Add(kPopup, "popup", QRect(100, 100, 800, 600));
  ws->foreground = kPopup;
  TUrl_F bar;
  bar.InspectHwnd = kPopup;
  QTRY_COMPARE_WITH_TIMEOUT(bar.geometry(), QRect(110, 690, 780, 24), 15000);
  QCOMPARE(ws->watchers.value(kPopup).size(), 1);
  // It settles: nothing stays scheduled. The window system's word moves the
  // bar in the next turn of the event loop, many words in one run.
  QTRY_VERIFY_WITH_TIMEOUT(!bar.tmr1->isActive(), 15000);
  ws->windows[kPopup].rect = QRect(300, 50, 640, 480);
  for (int i = 0; i < 5; ++i) ws->Changed(kPopup);
  QVERIFY(bar.tmr1->isActive());
  QCoreApplication::processEvents();
  QCOMPARE(bar.geometry(), QRect(310, 520, 620, 24));
  QVERIFY(!bar.tmr1->isActive());
  QCOMPARE(ws->watchers.value(kPopup).size(), 1);  // watched once
}

void PopupsTest::visibilityRule_data() {
  QTest::addColumn<QString>("foreground");
  QTest::addColumn<QString>("focus");
  QTest::addColumn<bool>("visible");
  QTest::newRow("popup in front") << "popup" << "popup" << true;
  QTest::newRow("bar focused, main in front") << "main" << "bar" << true;
  QTest::newRow("bar focused, nothing of ours in front") << "" << "bar" << true;
  QTest::newRow("main in front and focused") << "main" << "main" << false;
  QTest::newRow("another popup in front") << "other" << "other" << false;
  QTest::newRow("another program in front") << "" << "" << false;
}

void PopupsTest::visibilityRule() {
  QFETCH(QString, foreground);
  QFETCH(QString, focus);
  QFETCH(bool, visible);
  ws->Add(kPopup, "popup", QRect(100, 100, 800, 600));
  ws->Add(kOther, "other", QRect(0, 0, 100, 100));
  TUrl_F* bar = NewBar(kPopup);
  QWidget mainWindow;
  ws->names[Handle(&mainWindow)] = "main";
  auto handleOf = [&](const QString& name) -> CefWindowHandle {
    return name.isEmpty() ? 0 : ws->names.key(name);
  };

  for (bool shownBefore : {false, true}) {
    bar->setVisible(shownBefore);
    ws->foreground = handleOf(foreground);
    ws->focus = handleOf(focus);
    ws->calls.clear();
    bar->tmr1Timer(bar->tmr1);
    QCOMPARE(bar->isVisible(), visible);
    // A bar that comes back shows without taking the activation and puts its
    // popup on top; one that goes takes the popup off the top; otherwise
    // nothing changes.
    QStringList expected;
    if (visible != shownBefore) expected << QString("SetTopmost(popup, %1)").arg(visible ? 1 : 0);
    QCOMPARE(ws->Log(), expected);
    bar->tmr1Timer(bar->tmr1);
    QCOMPARE(bar->isVisible(), visible);
  }
}

void PopupsTest::unreadableRectangle() {
  ws->Add(kPopup, "popup", QRect(100, 100, 800, 600));
  TUrl_F* bar = NewBar(kPopup);
  ws->foreground = kPopup;
  bar->tmr1Timer(bar->tmr1);
  QCOMPARE(bar->geometry(), QRect(110, 690, 780, 24));

  // The window is gone, its close event not yet here.
  ws->windows[kPopup].readable = false;
  ws->foreground = ws->focus = Handle(bar);
  bar->tmr1Timer(bar->tmr1);
  QCOMPARE(bar->geometry(), QRect(110, 690, 780, 24));
  QVERIFY(bar->isVisible());  // the bar holds the focus
  ws->foreground = ws->focus = 0;
  bar->tmr1Timer(bar->tmr1);
  QCOMPARE(bar->geometry(), QRect(110, 690, 780, 24));
  QVERIFY(!bar->isVisible());
}

void PopupsTest::activationEvents() {
  // Stand-ins for the engine's popup windows and the main window; only
  // their identity matters.
  QWidget popup1, popup2, mainWindow;
  TUrl_F* bar1 = NewBar(Handle(&popup1), "bar1");
  TUrl_F* bar2 = NewBar(Handle(&popup2), "bar2");
  ws->names[Handle(&popup1)] = "popup1";
  ws->names[Handle(&popup2)] = "popup2";
  TUrl_F::ActiveFormChanged(&mainWindow);

  struct Step {
    QWidget* focused;
    QStringList calls;
  };
  const QStringList activate1{"SetForegroundWindow(popup1)", "SetTopmost(popup1, 1)", "SetForegroundWindow(bar1)"};
  const Step steps[] = {
      {bar1, activate1},
      {&popup1, {}},  // between a bar and its popup: no form event
      {bar1, {}},
      {&mainWindow, {"SetTopmost(popup1, 0)"}},
      {&mainWindow, {}},
      {&popup1, {}},  // the popup alone takes the focus: still no event
      {bar1, activate1},
      {bar2,
       {"SetTopmost(popup1, 0)", "SetForegroundWindow(popup2)", "SetTopmost(popup2, 1)", "SetForegroundWindow(bar2)"}},
      {nullptr, {}},  // focus left the program
      {bar2, {}},
  };
  int i = 0;
  for (const Step& step : steps) {
    ws->calls.clear();
    TUrl_F::ActiveFormChanged(step.focused);
    QVERIFY2(ws->Log() == step.calls, qPrintable(QString("step %1: %2").arg(i).arg(ws->Log().join("; "))));
    ++i;
  }

  // The active bar freed: the next form's activation has nothing to deactivate.
  bars.clear();
  ws->calls.clear();
  TUrl_F::ActiveFormChanged(&mainWindow);
  QCOMPARE(ws->Log(), QStringList());
}

// ---------------------------------------------------------------- the popups

// Popup tests share this start: the main window on the fake engine.
#define START_MAIN_WINDOW()                                 \
  form = new TMainForm;                                     \
  main = FakeEngine::Get().browsers.value(0);               \
  QVERIFY(main);                                            \
  ws->names[Handle(form)] = "main";                         \
  ws->calls.clear()

void PopupsTest::afterCreatedGivesThePopupItsBar() {
  START_MAIN_WINDOW();
  auto popup = Open(main, kPopup, "http://127.0.0.1/p");
  TUrl_F* bar = PopupBars().Find(popup->id);
  QVERIFY(bar);
  NameBars();
  QCOMPARE(ws->Log(), (QStringList{"SetBigIcon(popup1)", "SetTopmost(bar1, 1)", "SetOwner(bar1, popup1)",
                                   "SetForegroundWindow(bar1)",
                                   "Restore(popup1)", "SetForegroundWindow(popup1)"}));
  QCOMPARE(ws->windows[kPopup].iconKey, QApplication::windowIcon().cacheKey());
  QCOMPARE(bar->InspectHwnd, kPopup);
  QVERIFY(bar->isVisible());
  QVERIFY(!bar->parent());
  QCOMPARE(PopupBars().Count(), 1);

  // Where the bar's activation comes after these steps, the popup is brought
  // forward once more after it, and ends in front; later activations do not.
  TUrl_F::ActiveFormChanged(form);
  ws->calls.clear();
  TUrl_F::ActiveFormChanged(bar);
  QCOMPARE(ws->Log(), (QStringList{"SetForegroundWindow(popup1)", "SetTopmost(popup1, 1)", "SetForegroundWindow(bar1)",
                                   "Restore(popup1)", "SetForegroundWindow(popup1)"}));
  QCOMPARE(ws->foreground, kPopup);
  // A late activation of the bar gives the popup the foreground again, a
  // few times; after them the bar keeps what it gets.
  ws->foreground = Handle(bar);
  ws->calls.clear();
  bar->tmr1Timer(bar->tmr1);
  QCOMPARE(ws->Log(), (QStringList{"Restore(popup1)", "SetForegroundWindow(popup1)"}));
  for (int i = 0; i < 10; ++i) {
    ws->foreground = Handle(bar);
    bar->tmr1Timer(bar->tmr1);
  }
  ws->foreground = Handle(bar);
  ws->calls.clear();
  bar->tmr1Timer(bar->tmr1);
  QCOMPARE(ws->Log(), QStringList());
  TUrl_F::ActiveFormChanged(form);
  ws->calls.clear();
  TUrl_F::ActiveFormChanged(bar);
  QCOMPARE(ws->Log(), (QStringList{"SetForegroundWindow(popup1)", "SetTopmost(popup1, 1)", "SetForegroundWindow(bar1)"}));

  popup->RaiseBeforeClose();
  QCOMPARE(PopupBars().Count(), 0);
  QVERIFY(LiveBars().isEmpty());
}

void PopupsTest::mainBrowserGetsNothing() {
  START_MAIN_WINDOW();
  main->RaiseAfterCreated();
  // A browser with an opener whose window is the main window itself.
  ws->Add(Handle(form), "main", form->frameGeometry());
  main->OpenPopup("http://127.0.0.1/self", Handle(form));
  QCOMPARE(ws->Log(), QStringList());
  QCOMPARE(PopupBars().Count(), 0);
  QVERIFY(LiveBars().isEmpty());

  // The main browser's close event leaves a popup's bar alone.
  auto popup = Open(main, kPopup, "http://127.0.0.1/p");
  main->RaiseBeforeClose();
  QVERIFY(PopupBars().Find(popup->id));
  popup->RaiseBeforeClose();
}

void PopupsTest::twoPopupsAndOneFromAPopup() {
  START_MAIN_WINDOW();
  auto popup1 = Open(main, kPopup, "http://127.0.0.1/1");
  auto popup2 = Open(popup1, kPopup2, "http://127.0.0.1/2", QRect(0, 0, 400, 300));
  QPointer<TUrl_F> bar1 = PopupBars().Find(popup1->id), bar2 = PopupBars().Find(popup2->id);
  QVERIFY(bar1 && bar2 && bar1 != bar2);
  QCOMPARE(bar1->InspectHwnd, kPopup);
  QCOMPARE(bar2->InspectHwnd, kPopup2);
  QCOMPARE(PopupBars().Count(), 2);

  popup1->RaiseBeforeClose();
  QVERIFY(!bar1);
  QVERIFY(bar2);
  QCOMPARE(PopupBars().Find(popup1->id), nullptr);
  QCOMPARE(PopupBars().Find(popup2->id), bar2.data());
  // A second close of the same popup frees nothing more.
  popup1->RaiseBeforeClose();
  QVERIFY(bar2);

  ws->foreground = kPopup2;
  bar2->tmr1Timer(bar2->tmr1);
  QCOMPARE(bar2->geometry(), QRect(10, 290, 380, 24));
  popup2->RaiseBeforeClose();
  QVERIFY(!bar2);
}

void PopupsTest::addressChanges() {
  START_MAIN_WINDOW();
  // Events of a popup whose after-created has not come yet.
  auto early = std::make_shared<FakeBrowser>(77, main->client);
  early->popup = true;
  early->host->windowHandle = kPopup;
  early->host->openerHandle = Handle(form);
  ws->Add(kPopup, "popup1", QRect(100, 100, 800, 600));
  early->RaiseAddressChange("http://127.0.0.1/too-early");
  QCOMPARE(PopupBars().Count(), 0);
  early->RaiseAfterCreated();
  TUrl_F* bar = PopupBars().Find(77);
  QVERIFY(bar);
  QCOMPARE(bar->edt1->text(), QString());

  // Each address exactly as it comes, from any frame.
  const QString addresses[] = {"http://127.0.0.1:8080/a?x=1#top", "about:blank",
                               "http://127.0.0.1/p%C3%A4th?q=%20space", "http://127.0.0.1/frame"};
  bool mainFrame = true;
  for (const QString& url : addresses) {
    early->RaiseAddressChange(url, mainFrame);
    QCOMPARE(bar->edt1->text(), url);
    mainFrame = !mainFrame;
  }
  QVERIFY(bar->edt1->isReadOnly());
  QCOMPARE(PopupBars().Count(), 1);
  early->RaiseBeforeClose();
  QCOMPARE(PopupBars().Count(), 0);
}

void PopupsTest::titleIsThePopupWindowText() {
  START_MAIN_WINDOW();
  const QString caption = form->windowTitle();
  auto popup = Open(main, kPopup, "http://127.0.0.1/p");
  popup->RaiseTitleChange(QString::fromUtf8("Karte – Ödland"));
  QCOMPARE(ws->windows[kPopup].text, QString::fromUtf8("Karte – Ödland"));
  QCOMPARE(form->windowTitle(), caption);

  // A popup without a bar still gets its title.
  auto orphan = std::make_shared<FakeBrowser>(78, main->client);
  orphan->popup = true;
  orphan->host->windowHandle = kPopup2;
  orphan->RaiseAfterCreated();  // no opener: no bar
  QCOMPARE(PopupBars().Find(78), nullptr);
  orphan->RaiseTitleChange("orphan");
  QCOMPARE(ws->windows[kPopup2].text, QString("orphan"));
  popup->RaiseBeforeClose();
}

void PopupsTest::fiftyPopupsLeaveNothing() {
  START_MAIN_WINDOW();
  QVector<QPointer<TUrl_F>> seenBars;
  QVector<QPointer<QTimer>> seenTimers;
  QVector<CefRefPtr<FakeBrowser>> open;
  for (int i = 0; i < 50; ++i) {
    // Every fifth opened from the popup before it.
    CefRefPtr<FakeBrowser> opener = (i % 5 == 4) ? open.last() : main;
    auto popup = Open(opener, kPopup + 0x100 + i, QString("http://127.0.0.1/%1").arg(i));
    popup->RaiseAddressChange(QString("http://127.0.0.1/%1/next").arg(i));
    TUrl_F* bar = PopupBars().Find(popup->id);
    QVERIFY(bar);
    seenBars << bar;
    seenTimers << bar->tmr1;
    open << popup;
    if (i % 3 == 2) {  // some close while others open
      open.takeFirst()->RaiseBeforeClose();
    }
  }
  QApplication::processEvents();
  while (!open.isEmpty()) open.takeLast()->RaiseBeforeClose();
  QCOMPARE(PopupBars().Count(), 0);
  QVERIFY(LiveBars().isEmpty());
  for (const auto& bar : seenBars) QVERIFY(!bar);
  for (const auto& timer : seenTimers) QVERIFY(!timer);
}

QTEST_MAIN(PopupsTest)
#include "popups_test.moc"

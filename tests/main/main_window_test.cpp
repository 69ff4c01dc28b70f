// The main window on the fake engine: layout, navigation commands and their
// update handlers, the menu-shortcut dispatch, the bottom strip, the silent
// abort and the error box.
#include <QAction>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "engine/chromium.h"
#include "engine/devtools.h"
#include "event_wait.h"
#include "fake_engine.h"
#include "gui/actions.h"
#include "gui/application.h"
#include "gui/splitter.h"
#include "window/main.h"
#include "ui_main.h"
#include "window/command_keys.h"
#include "when_shown.h"

namespace {

// Counts the key events of the keys that matter (not Shift, Ctrl, Alt) that reach a widget.
class KeyCounter : public QObject {
 public:
  // Installed on the widget itself, so a key taken before it is delivered to the widget leaves
  // both counts at zero.
  explicit KeyCounter(QWidget* w) { w->installEventFilter(this); }
  int presses = 0, releases = 0;
  // Returns false on every path: the counter only watches, and the widget still handles the key as
  // usual.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
    const int key = static_cast<QKeyEvent*>(e)->key();
    // A key click with a modifier may send the modifier's own press and release too. Skipping them
    // lets Shift+F12 count as one press.
    if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt) return false;
    ++(e->type() == QEvent::KeyPress ? presses : releases);
    return false;
  }
};

// Answers the next message box: remembers its text and closes it.
struct BoxCatcher {
  // Stays null until a box is caught, so comparing it with a null string proves that no box
  // appeared.
  QString text, title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // The lambda writes through `this`, so the catcher has to stay in place while it waits, and must
  // exist before the box opens. Closing the box ends its modal loop; otherwise the call that
  // opened it would not return.
  WhenModal<QMessageBox> when{[this](QMessageBox* box) {
    text = box->text();
    title = box->windowTitle();
    icon = box->icon();
    box->close();
  }};
};

// Runs a function from inside event delivery, so that an exception leaves through the application
// object as it would from a real event handler.
class Thrower : public QObject {
 public:
  // Has to be set before a User event is sent, since calling an empty std::function throws an
  // exception of its own.
  std::function<void()> what;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) what();
    return QObject::event(e);
  }
};

// The widget's rectangle in the form's coordinates, so that widgets with different parents can be
// compared with one another.
QRect InClient(TMainForm* form, QWidget* w) { return QRect(w->mapTo(form, QPoint(0, 0)), w->size()); }

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

  FakeEngine& engine = FakeEngine::Get();
  std::unique_ptr<TMainForm> form;
  CefRefPtr<FakeBrowser> browser;

  void Open(bool withBrowser = true) {
    engine.Install();
    engine.createsBrowsers = withBrowser;
    form = std::make_unique<TMainForm>();
    browser = engine.Last();
    form->show();
    QVERIFY(EventWait::Exposed(form.get()));
  }
  Ui::TMainForm& ui() { return *form->ui; }
  bool Run(QAction* action) { return form->ActionList->Execute(action); }
  // A widget of the browser's or the dev tools' own, as the engine puts there.
  QLineEdit* ChildOf(QWidget* parent) {
    auto* w = new QLineEdit(parent);
    w->setGeometry(0, 0, 50, 20);
    w->show();
    return w;
  }
  void Focus(QWidget* w) {
    form->activateWindow();
    w->setFocus();
    EVENT_TRY_VERIFY(w->hasFocus());
  }
  void DragSplitter(int dy) {
    TSplitter* s = ui().Splitter;
    const QPoint start(100, 1);
    QTest::mousePress(s, Qt::LeftButton, Qt::NoModifier, start);
    QMouseEvent move(QEvent::MouseMove, start + QPoint(0, dy), s->mapToGlobal(start + QPoint(0, dy)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(s, &move);
    QTest::mouseRelease(s, Qt::LeftButton, Qt::NoModifier, start + QPoint(0, dy));
  }
  // Runs the event loop until it has gone idle at least once and `done` holds.
  template <class F>
  bool IdleUntil(F done, int timeoutMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    do {
      QEventLoop loop;
      QTimer::singleShot(20, &loop, &QEventLoop::quit);
      loop.exec();
      if (done()) return true;
    } while (timer.elapsed() < timeoutMs);
    return false;
  }
  void ToggleDevTools() { QTest::keyClick(ui().ClientArea, Qt::Key_F12); }

 private slots:
  // Qt Test calls this after each test function and each data row, also after a failure. The form
  // goes first, while the test still holds its reference to the browser.
  void cleanup() {
    form.reset();
    browser.reset();
  }

  void startsAsTheBrowserViewAlone() {
    Open();
    QCOMPARE(form->windowTitle(), QString("Karvesta game client"));
    QCOMPARE(form->centralWidget()->size(), QSize(864, 652));
    QCOMPARE(form->size(), QSize(864, 652));
    QCOMPARE(InClient(form.get(), form->crm), QRect(0, 0, 864, 652));
    for (QWidget* hidden : std::initializer_list<QWidget*>{ui().Panel1, ui().Splitter, form->DevTools, ui().StatusBar,
                                                           ui().MainMenu})
      QVERIFY2(!hidden->isVisible(), qPrintable(hidden->objectName()));
    for (QMenu* menu : {ui().File1, ui().est1, ui().Help1}) QVERIFY(!menu->menuAction()->isVisible());
    QVERIFY(!ui().edAddress->isEnabled());
    QCOMPARE(ui().edAddress->text(), QString("http://") + SearchSiteHost);
    QCOMPARE(form->font().pixelSize(), 11);
    QCOMPARE(form->font().family(), QString("Tahoma"));
    QVERIFY(!form->FLoading);
    QCOMPARE(MainForm(), form.get());
    // The browser is made during construction and loads the home page.
    QCOMPARE(engine.calls.mid(0, 2), QStringList({"CreateBrowserSync()", QString("LoadURL(%1)").arg(kHomePage)}));
    QCOMPARE(form->crm->DefaultUrl, QString(kHomePage));
    QVERIFY(form->DevTools->height() == 200 && ui().Splitter->height() == 3);
    // Centred on the work area (the frame counts when a window manager adds one).
    const QRect area = form->screen()->availableGeometry();
    // Qt caches the frame; the window's own margins are current.
    auto centred = [&] {
      const QMargins m = form->windowHandle()->frameMargins();
      const QRect frame = form->geometry().marginsAdded(m);
      return frame.left() == area.left() + (area.width() - frame.width()) / 2 &&
             frame.top() == area.top() + (area.height() - frame.height()) / 2;
    };
    EVENT_TRY_VERIFY(centred());
    // The centring follows the window manager's events: nothing in the
    // window ticks meanwhile or after.
    for (QTimer* timer : form->findChildren<QTimer*>())
      QVERIFY2(!timer->isActive() || (timer->isSingleShot() && timer->interval() == 0),
               qPrintable(QString("a timer of %1 ms runs").arg(timer->interval())));
  }

  void actionsAndMenuItemsAtStart() {
    Open();
    struct {
      QAction* action;
      const char* caption;
      bool enabled;
    } table[] = {{ui().actPrev, "<-", false},       {ui().actNext, "->", false},        {ui().actHome, "H", true},
                 {ui().actReload, "R", true},       {ui().actGoTo, ">", true},          {ui().actDevTool, "Show DevTools", true},
                 {ui().actDom, "Hook DOM", true},   {ui().actGroup, "Google group", true}};
    for (auto& row : table) {
      QCOMPARE(row.action->text(), QString(row.caption));
      QCOMPARE(row.action->isEnabled(), row.enabled);
    }
    QVERIFY(!ui().actDevTool->isChecked());
    QCOMPARE(ui().DevelopperTools1->shortcut(), QKeySequence(Qt::Key_F12));
    QCOMPARE(ui().Exit1->shortcut(), QKeySequence(Qt::CTRL + Qt::Key_Q));
    // The menu item is an action of its own that carries the shortcut; the binding leads from it
    // to the command and gives it the command's caption.
    QCOMPARE(form->ActionList->BoundAction(ui().DevelopperTools1), ui().actDevTool);
    QCOMPARE(ui().DevelopperTools1->text(), QString("Show DevTools"));
    QCOMPARE(ui().File1->actions(), QList<QAction*>({ui().Print1, ui().Exit1}));
    QCOMPARE(ui().est1->actions().size(), 9);
    // Hidden clients: idle leaves the states of the form description.
    browser->canGoBack = true;
    // With history and a page loading, a refresh would enable Prev and turn the reload caption
    // into X, so unchanged states prove that no refresh took place.
    form->FLoading = true;
    int idle = 0;
    // Three full passes, since a single one might end before an unwanted update showed itself.
    QVERIFY(IdleUntil([&] { return ++idle == 3; }));
    QVERIFY(!ui().actPrev->isEnabled());
    QCOMPARE(ui().actReload->text(), QString("R"));
    // A showing toolbar is a visible client: idle refreshes its actions.
    ui().Panel1->show();
    QVERIFY(IdleUntil([&] { return ui().actPrev->isEnabled(); }));
    QVERIFY(IdleUntil([&] { return ui().actReload->text() == "X"; }));
    QCOMPARE(ui().SpeedButton1->defaultAction(), ui().actPrev);
  }

  void navigationCommands() {
    Open();
    // Drops the browser creation and the home page load that construction logged.
    engine.calls.clear();
    Run(ui().actPrev);  // no history: refreshed disabled, does not run
    Run(ui().actNext);
    QCOMPARE(engine.calls, QStringList());
    browser->canGoBack = browser->canGoForward = true;
    QVERIFY(Run(ui().actPrev));
    QVERIFY(Run(ui().actNext));
    QVERIFY(Run(ui().actReload));
    // The same action serves both purposes: it logged Reload() just before, and while a page loads
    // it stops the loading instead.
    form->FLoading = true;
    QVERIFY(Run(ui().actReload));
    QCOMPARE(ui().actReload->text(), QString("X"));
    QVERIFY(Run(ui().actHome));
    // The address is passed on exactly as typed: an empty text still gives a load call, and the
    // surrounding spaces below are not trimmed.
    ui().edAddress->setText("");
    QVERIFY(Run(ui().actGoTo));
    ui().edAddress->setText("  example.org/a b ");
    QVERIFY(Run(ui().actGoTo));
    QCOMPARE(engine.calls, QStringList({"GoBack()", "GoForward()", "Reload()", "StopLoad()",
                                        QString("LoadURL(%1)").arg(kHomePage), "LoadURL()",
                                        "LoadURL(  example.org/a b )"}));
    form->FLoading = false;
    // Refreshes the caption without running the command, so nothing is added to the log.
    form->ActionList->Update(ui().actReload);
    QCOMPARE(ui().actReload->text(), QString("R"));
  }

  void withoutMainFrameNothingLoads() {
    Open();
    browser->SetNoMainFrame();
    engine.calls.clear();
    // The results are ignored here: whether or not the commands count as run, no load may reach
    // the engine.
    Run(ui().actHome);
    Run(ui().actGoTo);
    QChar key('\r');
    // With a browser present the Enter key is swallowed by the abort even though there is no frame
    // to load into. Without a browser it is let through, as the next test shows.
    QVERIFY_EXCEPTION_THROWN(form->edAddressKeyPress(ui().edAddress, key), EAbort);
    QCOMPARE(engine.calls, QStringList());
  }

  void withoutBrowserEverythingIsDisabled() {
    Open(false);
    QVERIFY(!form->crm->Browser());
    engine.calls.clear();
    // Even the stop form of the reload action must stay disabled without a browser.
    form->FLoading = true;
    for (QAction* a : {ui().actPrev, ui().actNext, ui().actHome, ui().actReload}) {
      QVERIFY(!Run(a));
      QVERIFY(!a->isEnabled());
    }
    // Unlike the four commands above, this one still runs without a browser; it just asks nothing
    // of the engine.
    QVERIFY(Run(ui().actGoTo));
    QChar key('\r');
    form->edAddressKeyPress(ui().edAddress, key);  // no abort: the key goes on to the box
    QCOMPARE(key, QChar('\r'));
    // F12 still shows and hides the empty panel.
    ToggleDevTools();
    QVERIFY(form->DevTools->isVisible() && ui().Splitter->isVisible());
    ToggleDevTools();
    QVERIFY(!form->DevTools->isVisible() && !ui().Splitter->isVisible());
    QCOMPARE(engine.calls, QStringList());
  }

  void enterLoadsTheTextAndNeverReachesTheBox() {
    Open();
    ui().edAddress->setEnabled(true);  // as if the toolbar were in use
    ui().Panel1->show();
    ui().edAddress->setText("http://a.test/x");
    Focus(ui().edAddress);
    // The box emits this signal when it handles Enter itself, so a count of zero shows that the
    // key never got there.
    QSignalSpy returns(ui().edAddress, &QLineEdit::returnPressed);
    engine.calls.clear();
    QTest::keyClick(ui().edAddress, Qt::Key_Return);
    QTest::keyClicks(ui().edAddress, "y");
    QCOMPARE(engine.calls, QStringList({"LoadURL(http://a.test/x)"}));
    QCOMPARE(returns.count(), 0);
    QCOMPARE(ui().edAddress->text(), QString("http://a.test/xy"));
  }

  void enterWithoutBrowserReachesTheBox() {
    Open(false);
    ui().edAddress->setEnabled(true);
    ui().Panel1->show();
    Focus(ui().edAddress);
    QSignalSpy returns(ui().edAddress, &QLineEdit::returnPressed);
    QTest::keyClick(ui().edAddress, Qt::Key_Return);
    QCOMPARE(returns.count(), 1);
  }

  void f12FromThePageAndFromTheDevTools() {
    Open();
    // Stands in for the engine's own widget, which holds the keyboard focus inside the view.
    QLineEdit* page = ChildOf(form->crm);
    KeyCounter pageKeys(page);
    Focus(page);
    engine.calls.clear();
    QTest::keyClick(page, Qt::Key_F12);
    QVERIFY(ui().actDevTool->isChecked());
    QVERIFY(ui().DevelopperTools1->isChecked());
    QVERIFY(form->DevTools->isVisible() && ui().Splitter->isVisible());
    QCOMPARE(browser->host->devToolsParent.data(), static_cast<QWidget*>(form->DevTools));
    QVERIFY(browser->host->devToolsClient && browser->host->devToolsClient != browser->client);
    QCOMPARE(pageKeys.presses + pageKeys.releases, 0);  // neither the press nor its release

    QLineEdit* tools = ChildOf(form->DevTools);
    KeyCounter toolsKeys(tools);
    Focus(tools);
    QTest::keyClick(tools, Qt::Key_F12);
    QVERIFY(!ui().actDevTool->isChecked());
    QVERIFY(!form->DevTools->isVisible() && !ui().Splitter->isVisible());
    QCOMPARE(toolsKeys.presses + toolsKeys.releases, 0);
    // Focus calls depend on how the focus moves about, so they are removed before the exact order
    // of the other calls is compared.
    engine.calls.removeAll("SetFocus(true)");  // crm handing the focus on
    QCOMPARE(engine.calls, QStringList({"ShowDevTools()", "CloseDevTools()"}));
    delete tools;  // detached from the panel on close; the engine frees it

    // Other keys reach the page.
    Focus(page);
    QTest::keyClick(page, Qt::Key_F11);
    QTest::keyClick(page, Qt::Key_F12, Qt::ShiftModifier);
    // F11 and Shift+F12 give two presses: the shortcut matches only the bare F12.
    QCOMPARE(pageKeys.presses, 2);
    QVERIFY(!ui().actDevTool->isChecked());
  }

  void devToolsPanel() {
    Open();
    TChromiumDevTools* panel = form->DevTools;
    engine.calls.clear();
    panel->ShowDevTools(nullptr);
    panel->CloseDevTools(nullptr);
    QCOMPARE(engine.calls, QStringList());
    panel->show();
    const CefPoint at{12, 34};
    panel->ShowDevTools(browser, &at);
    QCOMPARE(engine.calls, QStringList({"ShowDevTools(12, 34)"}));
    QCOMPARE(browser->host->devToolsWindow.parent, static_cast<QWidget*>(panel));
    QCOMPARE(browser->host->devToolsWindow.window_name, QString("DevTools"));
    // The engine's view covers the panel, takes the focus given to the panel
    // and is detached before the engine closes the tools.
    QPointer<QLineEdit> view = ChildOf(panel);
    panel->setFixedHeight(150);
    EVENT_TRY_COMPARE(view->geometry(), QRect(0, 0, panel->width(), 150));
    form->activateWindow();
    panel->setFocus();
    EVENT_TRY_VERIFY(view->hasFocus());
    panel->CloseDevTools(browser);
    QVERIFY(view && !view->parent());
    QCOMPARE(engine.calls.last(), QString("CloseDevTools()"));
    delete view.data();
  }

  void aDisabledItemLeavesTheKeyToTheWidget() {
    Open();
    QLineEdit* page = ChildOf(form->crm);
    KeyCounter keys(page);
    Focus(page);
    ui().actDevTool->setEnabled(false);
    QTest::keyClick(page, Qt::Key_F12);
    QVERIFY(!ui().actDevTool->isChecked() && !form->DevTools->isVisible());
    QCOMPARE(keys.presses, 1);
    // Enabled again so that only the disabled menu above the item can explain the second result.
    ui().actDevTool->setEnabled(true);
    ui().est1->setEnabled(false);  // the menu above it
    QTest::keyClick(page, Qt::Key_F12);
    QVERIFY(!ui().actDevTool->isChecked());
    QCOMPARE(keys.presses, 2);
  }

  void commandKeysAreTheItemsShortcutsAndEachHasAHandler() {
    Open();
    for (const TCommandKey& command : kCommandKeys) {
      auto* item = form->findChild<QAction*>(command.item);
      QVERIFY2(item, command.item);
      QCOMPARE(item->shortcut(), QKeySequence(command.key));
    }
    QCOMPARE(form->CommandKeysWithoutHandler(), QStringList());
    // A key whose item lost its handler is named, and goes on to the widget
    // instead of being claimed for nothing.
    form->ActionList->SetHandlers(ui().actDevTool, {});
    QCOMPARE(form->CommandKeysWithoutHandler(), QStringList({"DevelopperTools1"}));
    QLineEdit* page = ChildOf(form->crm);
    KeyCounter keys(page);
    Focus(page);
    QTest::keyClick(page, Qt::Key_F12);
    QCOMPARE(keys.presses, 1);
    QCOMPARE(keys.releases, 1);
    QVERIFY(!ui().actDevTool->isChecked() && !form->DevTools->isVisible());
  }

  void ctrlQClosesFromThePage() {
    Open();
    QLineEdit* page = ChildOf(form->crm);
    KeyCounter keys(page);
    Focus(page);
    QTest::keyClick(page, Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!form->isVisible());
    QCOMPARE(keys.presses, 0);
    bool canClose = false;
    // Starts as false, so true can only come from the handler. The form is closed by now but still
    // exists, because the test owns it.
    form->FormCloseQuery(form.get(), canClose);
    QVERIFY(canClose);
  }

  void bottomStripRows() {
    Open();
    ToggleDevTools();
    EVENT_TRY_COMPARE(InClient(form.get(), form->crm), QRect(0, 0, 864, 449));
    QCOMPARE(InClient(form.get(), ui().Splitter), QRect(0, 449, 864, 3));
    QCOMPARE(InClient(form.get(), form->DevTools), QRect(0, 452, 864, 200));
    ToggleDevTools();
    EVENT_TRY_COMPARE(InClient(form.get(), form->crm), QRect(0, 0, 864, 652));
  }

  void splitterDrag_data() {
    QTest::addColumn<int>("dy");
    QTest::addColumn<int>("panel");
    QTest::newRow("up 100") << -100 << 300;
    QTest::newRow("down 100") << 100 << 100;
    // The panel starts at 200, so 169 down leaves 31, which is kept, while 170 leaves 30, which
    // collapses to 0. Upwards, 200 + 600 would be 800, but the view keeps 30 and the panel stops
    // at 619.
    QTest::newRow("leaves 31") << 169 << 31;
    QTest::newRow("leaves 30: collapses") << 170 << 0;
    QTest::newRow("far below: collapses") << 400 << 0;
    QTest::newRow("view keeps 30") << -600 << 652 - 3 - 30;
  }

  void splitterDrag() {
    QFETCH(int, dy);
    QFETCH(int, panel);
    Open();
    ToggleDevTools();
    EVENT_TRY_COMPARE(ui().Splitter->y(), 449);
    TSplitter* s = ui().Splitter;
    const QPoint start(100, 1);
    QTest::mousePress(s, Qt::LeftButton, Qt::NoModifier, start);
    QMouseEvent move(QEvent::MouseMove, start + QPoint(0, dy), s->mapToGlobal(start + QPoint(0, dy)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(s, &move);
    // While the button is down only the line moves.
    QCOMPARE(form->DevTools->height(), 200);
    QVERIFY(s->Dragging());
    QTest::mouseRelease(s, Qt::LeftButton, Qt::NoModifier, start + QPoint(0, dy));
    EVENT_TRY_COMPARE(form->DevTools->height(), panel);
    EVENT_TRY_COMPARE(InClient(form.get(), form->crm).height(), 652 - 3 - panel);
    QCOMPARE(InClient(form.get(), s).top(), 652 - 3 - panel);
  }

  void collapsedPanelDragsOpenAndHeightSurvivesClosing() {
    Open();
    ToggleDevTools();
    EVENT_TRY_COMPARE(ui().Splitter->y(), 449);
    DragSplitter(300);
    EVENT_TRY_COMPARE(form->DevTools->height(), 0);
    EVENT_TRY_COMPARE(InClient(form.get(), ui().Splitter).top(), 649);
    DragSplitter(-250);
    EVENT_TRY_COMPARE(form->DevTools->height(), 250);
    ToggleDevTools();
    QVERIFY(!form->DevTools->isVisible());
    ToggleDevTools();
    EVENT_TRY_COMPARE(InClient(form.get(), form->DevTools), QRect(0, 402, 864, 250));
    QCOMPARE(InClient(form.get(), form->crm), QRect(0, 0, 864, 399));
  }

  void silentAbortAndErrorBox() {
    // No window is open for the first two cases, so the error handling must work without a main
    // form.
    Thrower thrower;
    thrower.what = [] { Abort(); };
    {
      // This catcher is never used up, so its scope has to end before the next case, or it would
      // answer that box too.
      BoxCatcher catcher;
      QEvent event(QEvent::User);
      // A box would be modal: it would have come and gone inside the call.
      QCoreApplication::sendEvent(&thrower, &event);
      QCOMPARE(catcher.text, QString());
    }
    thrower.what = [] { throw std::runtime_error("Disk full"); };
    {
      BoxCatcher catcher;
      QEvent event(QEvent::User);
      QCoreApplication::sendEvent(&thrower, &event);
      // The box adds the full stop to the exception's text.
      QCOMPARE(catcher.text, QString("Disk full."));
      QCOMPARE(catcher.title, QString("Karvesta"));
      QCOMPARE(catcher.icon, QMessageBox::Critical);
    }
    // An action's handler that fails: the box, and the program goes on.
    Open();
    form->ActionList->SetHandlers(ui().actGetSource, [](QObject*) { throw std::runtime_error("No source"); });
    BoxCatcher second;
    // True although the handler threw: the failure is dealt with inside the call and does not
    // reach the test.
    QVERIFY(Run(ui().actGetSource));
    QCOMPARE(second.text, QString("No source."));
    QVERIFY(form->isVisible());
  }
};

int main(int argc, char** argv) {
  TApplication app(argc, argv);
  // The error box test expects this name as the box's title.
  app.setApplicationDisplayName("Karvesta");
  // Declared after the application, so it is destroyed first; widgets must not outlive the
  // application object.
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"

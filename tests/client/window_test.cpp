// The real main window on the real engine in this process: the layout that
// real F12 presses give, read from the widgets themselves.
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>

#include "engine/chromium.h"
#include "engine/devtools.h"
#include "engine_fixture.h"
#include "http_server.h"
#include "window/main.h"
#include "ui_main.h"
#include "x_input.h"

namespace {

// Position relative to the top-level widget's client area, so the rectangles compared below do not
// depend on where the window manager puts the window or on its frame.
QRect InWindow(QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

}  // namespace

// The slots share one form and run in declaration order. Each leaves the strip closed for the
// next, and the splitter drag has to come last because it leaves the panel 300 high, a height
// StripOpen() rejects.
class WindowTest : public QObject {
  Q_OBJECT
  HttpServer server;
  TMainForm* form = nullptr;
  quint64 window = 0;

  // The three parts must stack without gap or overlap: 449 for the page, 3 for the splitter and
  // 200 for the tools make up the full 652.
  bool StripOpen() const {
    return form->DevTools->isVisible() && form->ui->Splitter->isVisible() && form->ui->actDevTool->isChecked() &&
           InWindow(form->crm) == QRect(0, 0, 864, 449) && InWindow(form->ui->Splitter) == QRect(0, 449, 864, 3) &&
           InWindow(form->DevTools) == QRect(0, 452, 864, 200);
  }
  bool StripClosed() const {
    return !form->DevTools->isVisible() && !form->ui->Splitter->isVisible() && !form->ui->actDevTool->isChecked() &&
           InWindow(form->crm) == QRect(0, 0, 864, 652);
  }
  // The widget that has the keyboard focus lies inside `area`.
  static bool FocusIn(QWidget* area) {
    QWidget* focus = QApplication::focusWidget();
    // isAncestorOf() is false for the widget itself, hence the separate equality test; with no
    // focused widget the result is false.
    return focus && (focus == area || area->isAncestorOf(focus));
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    server.Route("/page", HttpResponse::Html("<title>Page</title><body style='margin:0;height:100vh'>page</body>"));
    form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/page")), 200);
    window = form->winId();
  }

  void opensAtItsSizeWithTheBrowserViewAlone() {
    QCOMPARE(form->size(), QSize(864, 652));
    const QRect screen = XInput::ScreenGeometry();
    // Geometry() gives the window without its frame, so the margins are added first: it is the
    // framed window that must be centred.
    const QRect frame = XInput::Geometry(window).marginsAdded(XInput::FrameExtents(window));
    QCOMPARE(frame.topLeft(), QPoint((screen.width() - frame.width()) / 2, (screen.height() - frame.height()) / 2));
    QVERIFY(StripClosed());
    QVERIFY(!form->ui->Panel1->isVisible());
    QVERIFY(!form->ui->MainMenu->isVisible());
    QVERIFY(!form->ui->StatusBar->isVisible());
    QVERIFY(!form->ui->edAddress->isEnabled());
  }

  void realF12FromThePageAndFromTheDevTools() {
    QVERIFY(XInput::Click(window, 432, 200));
    // Input sent through the X server arrives later, so the focus is polled before F12 is pressed;
    // otherwise the key could reach the wrong view.
    QTRY_VERIFY_WITH_TIMEOUT(FocusIn(form->crm), 15000);
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(StripOpen(), 15000);

    // y 560 falls inside the tools, which span 452 to 651, so this F12 starts from there.
    QVERIFY(XInput::Click(window, 432, 560));
    QTRY_VERIFY_WITH_TIMEOUT(FocusIn(form->DevTools), 15000);
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(StripClosed(), 15000);

    // Open again from the page, close from the page.
    QVERIFY(XInput::Click(window, 432, 200));
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(StripOpen(), 15000);
    QVERIFY(XInput::Click(window, 432, 200));
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(StripClosed(), 15000);
  }

  // A real drag on the splitter sets the panel's height, which closing and
  // reopening keep.
  void splitterDragWithTheRealPointer() {
    QVERIFY(XInput::Click(window, 432, 200));
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(StripOpen(), 15000);
    // y 450 is the middle row of the splitter (449 to 451). Dragging up 100 moves its top to 349
    // and grows the panel from 200 to 300.
    QVERIFY(XInput::Drag(window, QPoint(432, 450), QPoint(432, 350)));
    QTRY_COMPARE_WITH_TIMEOUT(InWindow(form->DevTools), QRect(0, 352, 864, 300), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(InWindow(form->crm), QRect(0, 0, 864, 349), 15000);
    QCOMPARE(InWindow(form->ui->Splitter), QRect(0, 349, 864, 3));

    QVERIFY(XInput::Click(window, 432, 200));
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(StripClosed(), 15000);
    QVERIFY(XInput::Key(window, "F12"));
    // StripOpen() expects the 200 high panel, so visibility and the dragged geometry are checked
    // separately here.
    QTRY_VERIFY_WITH_TIMEOUT(form->DevTools->isVisible(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(InWindow(form->DevTools), QRect(0, 352, 864, 300), 15000);
    QVERIFY(XInput::Key(window, "F12"));
    QTRY_VERIFY_WITH_TIMEOUT(StripClosed(), 15000);
  }
};

KARVESTA_ENGINE_TEST_MAIN(WindowTest)
#include "window_test.moc"

#include "window/url_wnd.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include "gui/window_system.h"
#include "ui_url_wnd.h"

namespace {

// The form that last held the program's focus: activation events of the bars
// are raised against it, as a form library does.
QPointer<QWidget> activeForm;

void WatchActiveForm() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  activeForm = QApplication::activeWindow();
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, qApp, [](QWindow* window) {
    // Focus that left the program raises no form event.
    if (window) TUrl_F::ActiveFormChanged(QApplication::activeWindow());
  });
}

}  // namespace

TUrl_F::TUrl_F(QWidget* parent)
    // A tool window has no taskbar button; on top from its first mapping, as
    // toggling the flag later would recreate the native window at each show.
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), ui(new Ui::TUrl_F) {
  ui->setupUi(this);
  QFont f = font();
  f.setPixelSize(11);  // form descriptions carry point sizes only
  setFont(f);
  edt1 = ui->edt1;
  edt1->installEventFilter(this);
  tmr1 = new QTimer(this);
  tmr1->setSingleShot(true);
  tmr1->setInterval(0);
  connect(tmr1, &QTimer::timeout, this, [this] { tmr1Timer(tmr1); });
  // Foreground and focus are the program's: any change of them may show or
  // hide the bar.
  connect(qApp, &QApplication::focusChanged, tmr1, qOverload<>(&QTimer::start));
  connect(qApp, &QGuiApplication::focusWindowChanged, tmr1, qOverload<>(&QTimer::start));
  tmr1->start();  // the first run, once InspectHwnd is set
  WatchActiveForm();
  FormCreate(this);
}

TUrl_F::~TUrl_F() = default;

void TUrl_F::FormCreate(QObject*) { WindowSystem().SetTopmost(CefWindowHandle(winId()), true); }

void TUrl_F::FormActivate(QObject*) {
  TWindowSystem& ws = WindowSystem();
  ws.SetForegroundWindow(InspectHwnd);
  ws.SetTopmost(InspectHwnd, true);
  ws.SetForegroundWindow(CefWindowHandle(winId()));
}

void TUrl_F::FormDeactivate(QObject*) { WindowSystem().SetTopmost(InspectHwnd, false); }

void TUrl_F::BringPopupForward() {
  WindowSystem().Restore(InspectHwnd);
  WindowSystem().SetForegroundWindow(InspectHwnd);
}

void TUrl_F::tmr1Timer(QObject*) {
  TWindowSystem& ws = WindowSystem();
  if (InspectHwnd && InspectHwnd != FWatched) {
    FWatched = InspectHwnd;
    ws.Watch(InspectHwnd, this, [this] { tmr1->start(); });
  }
  if (FPopupFirstTries > 0 && FPopupFirstUntil.hasExpired()) FPopupFirstTries = 0;
  // A popup minimised in its first second was put away: the hand-back would restore it.
  if (FPopupFirstTries > 0 && ws.IsMinimized(InspectHwnd)) FPopupFirstTries = 0;
  if (FPopupFirstTries > 0 && ws.GetForegroundWindow() == CefWindowHandle(winId())) {
    --FPopupFirstTries;
    BringPopupForward();
    // The window manager may drop the request while it still maps the
    // bar, and a dropped request is answered by no event at all: ask again
    // shortly, a few times at most.
    QTimer::singleShot(50, tmr1, qOverload<>(&QTimer::start));
  }
  QRect popup;
  // An unreadable rectangle (the window is gone) leaves the geometry alone.
  if (ws.GetWindowRect(InspectHwnd, popup)) {
    const QRect bar(popup.left() + 10, popup.top() + popup.height() - 10, popup.width() - 20, height());
    if (geometry() != bar) setGeometry(bar);
  }
  const CefWindowHandle focus = ws.GetFocus();
  // A popup in full screen (a video, a game) shows nothing over it.
  const bool wanted = !ws.IsFullScreen(InspectHwnd) &&
                      ((InspectHwnd && ws.GetForegroundWindow() == InspectHwnd) ||
                       (focus && (focus == CefWindowHandle(winId()) || focus == CefWindowHandle(edt1->effectiveWinId()))));
  if (wanted == isVisible()) return;
  // The popup is on top while its bar shows: not once the player went to
  // another window of ours or to another program.
  ws.SetTopmost(InspectHwnd, wanted);
  if (wanted)
    ShowPassive();
  else
    hide();
}

bool TUrl_F::eventFilter(QObject* watched, QEvent* event) {
  // A click into the bar wants the bar: no hand-back takes it away.
  if (watched == edt1 && event->type() == QEvent::MouseButtonPress) FPopupFirstTries = 0;
  return QWidget::eventFilter(watched, event);
}

void TUrl_F::ShowActivated() {
  show();
  WindowSystem().SetForegroundWindow(CefWindowHandle(winId()));
}

void TUrl_F::ShowPassive() {
  // A bar the window manager once minimised with its popup would map
  // minimised again, and take the popup back to the taskbar with it.
  if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
  // The popup the player came back to keeps the keyboard; the bar takes it
  // only when clicked.
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  show();
  setAttribute(Qt::WA_ShowWithoutActivating, false);
}

bool TUrl_F::IsPopupWindow(const QWidget* window) {
  if (!window) return false;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* bar = qobject_cast<TUrl_F*>(w))
      if (bar->InspectHwnd && QWidget::find(WId(bar->InspectHwnd)) == window) return true;
  return false;
}

void TUrl_F::ActiveFormChanged(QWidget* form) {
  if (!form || form == activeForm || IsPopupWindow(form)) return;
  QPointer<QWidget> previous = activeForm;
  activeForm = form;
  if (auto* bar = qobject_cast<TUrl_F*>(previous.data())) bar->FormDeactivate(bar);
  if (auto* bar = qobject_cast<TUrl_F*>(form)) {
    bar->FormActivate(bar);
    if (bar->FPopupFirst) {
      // X11 activates a new bar only once it is mapped, after the popup was
      // brought forward, and its handler leaves the bar in front. Hand the
      // popup the foreground again, now and while the bar still takes it
      // back, a few times: the window manager may take the requests of one
      // burst in any order. A try runs at each change of focus or of the
      // popup's window, and again 50 ms after one that found the bar still in
      // front; the burst ends after a second. Neither is an event: the window
      // manager answers a dropped request with nothing, and says nothing when
      // it is done with the bar.
      bar->FPopupFirst = false;
      bar->FPopupFirstTries = 10;
      bar->FPopupFirstUntil.setRemainingTime(1000);
      bar->BringPopupForward();
    }
  }
}

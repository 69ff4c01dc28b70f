// X11 through Qt: every window we act on lives in this process (the engine
// module builds its popups with the same Qt), so QWidget::find reaches it.
#include "gui/window_system.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace {

// Lives as a child of the receiver: the watch ends with it.
class WindowWatch : public QObject {
 public:
  WindowWatch(QWidget* window, QObject* receiver, std::function<void()> changed)
      : QObject(receiver), FChanged(std::move(changed)) {
    window->installEventFilter(this);
    connect(window, &QObject::destroyed, this, [this] { FChanged(); });
  }
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
      case QEvent::ActivationChange: FChanged(); break;
      default: break;
    }
    return false;
  }

 private:
  std::function<void()> FChanged;
};

class QtWindowSystem : public TWindowSystem {
 public:
  bool GetWindowRect(CefWindowHandle window, QRect& rect) override {
    QWidget* w = widget(window);
    if (!w) return false;
    rect = w->frameGeometry();
    return true;
  }
  void SetBigIcon(CefWindowHandle window, const QIcon& icon) override {
    // X11 carries one icon list per window: there is no separate small icon.
    if (QWidget* w = widget(window)) w->setWindowIcon(icon);
  }
  void Restore(CefWindowHandle window) override {
    if (QWidget* w = widget(window)) w->showNormal();
  }
  void SetForegroundWindow(CefWindowHandle window) override {
    if (QWidget* w = widget(window)) {
      w->raise();
      w->activateWindow();
    }
  }
  CefWindowHandle GetForegroundWindow() override {
    QWidget* w = QApplication::activeWindow();
    return w ? CefWindowHandle(w->internalWinId()) : 0;
  }
  void SetTopmost(CefWindowHandle window, bool topmost) override {
    QWidget* w = widget(window);
    QWindow* handle = w ? w->windowHandle() : nullptr;
    if (!handle) return;
    const Qt::WindowFlags flags = handle->flags();
    if (bool(flags & Qt::WindowStaysOnTopHint) == topmost) return;
    // On the QWindow, not the widget: QWidget::setWindowFlags would hide and
    // recreate the native window. The widget's record follows silently.
    handle->setFlags(topmost ? flags | Qt::WindowStaysOnTopHint : flags & ~Qt::WindowStaysOnTopHint);
    w->overrideWindowFlags(topmost ? w->windowFlags() | Qt::WindowStaysOnTopHint
                                   : w->windowFlags() & ~Qt::WindowStaysOnTopHint);
  }
  CefWindowHandle GetFocus() override {
    QWidget* w = QApplication::focusWidget();
    return w ? CefWindowHandle(w->effectiveWinId()) : 0;
  }
  void SetWindowText(CefWindowHandle window, const QString& text) override {
    if (QWidget* w = widget(window)) w->setWindowTitle(text);
  }
  bool IsFullScreen(CefWindowHandle window) override {
    QWidget* w = widget(window);
    return w && w->isFullScreen();
  }
  bool IsMinimized(CefWindowHandle window) override {
    QWidget* w = widget(window);
    return w && w->isMinimized();
  }
  void SetOwner(CefWindowHandle window, CefWindowHandle owner) override {
    QWidget* w = widget(window);
    QWidget* o = widget(owner);
    if (!w || !o) return;
    // WM_TRANSIENT_FOR: X11's form of an owned window.
    w->winId();
    o->winId();
    w->windowHandle()->setTransientParent(o->windowHandle());
  }
  void Watch(CefWindowHandle window, QObject* receiver, std::function<void()> changed) override {
    if (QWidget* w = widget(window)) new WindowWatch(w, receiver, std::move(changed));
  }

 private:
  // Null once the window is gone; only top-level windows count.
  static QWidget* widget(CefWindowHandle window) {
    if (!window) return nullptr;
    QWidget* w = QWidget::find(WId(window));
    return w && w->isWindow() ? w : nullptr;
  }
};

QtWindowSystem& RealWindowSystem() {
  static QtWindowSystem real;
  return real;
}
TWindowSystem* current = nullptr;

}  // namespace

TWindowSystem& WindowSystem() { return current ? *current : RealWindowSystem(); }

TWindowSystem* SetWindowSystem(TWindowSystem* windowSystem) {
  TWindowSystem* previous = &WindowSystem();
  current = windowSystem;
  return previous;
}

// X11 through Qt: every window we act on lives in this process (the engine
// module builds its popups with the same Qt), so QWidget::find reaches it.
#include "gui/window_system.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <QX11Info>
#include <xcb/xcb.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(connection, cookie, nullptr),
                                                                        &std::free);
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A window manager runs that takes activation requests (its check window is
// there and it lists _NET_ACTIVE_WINDOW).
bool WindowManagerActivates(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t activeWindow) {
  auto property = [&](xcb_window_t window, xcb_atom_t name, xcb_atom_t type, uint32_t length) {
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, name, type, 0, length);
    return std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
  };
  const xcb_atom_t check = Atom(connection, "_NET_SUPPORTING_WM_CHECK");
  auto root_check = property(root, check, XCB_ATOM_WINDOW, 1);
  if (!root_check || xcb_get_property_value_length(root_check.get()) != 4) return false;
  const xcb_window_t wm = *static_cast<const xcb_window_t*>(xcb_get_property_value(root_check.get()));
  // A manager that has gone leaves the root's property behind, not its window's.
  auto wm_check = property(wm, check, XCB_ATOM_WINDOW, 1);
  if (!wm_check || xcb_get_property_value_length(wm_check.get()) != 4) return false;
  auto supported = property(root, Atom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 4096);
  if (!supported) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(supported.get()));
  const int count = xcb_get_property_value_length(supported.get()) / 4;
  return std::find(atoms, atoms + count, activeWindow) != atoms + count;
}

// Asks the window manager, and it alone, to activate `window`. Qt's own
// request also reaches Qt itself, which takes the window as active at once,
// whatever the window manager then does; and while a window owned by
// `window` has the focus, Qt sets the focus itself with the time of its last
// event, which the X server ignores once the window manager has moved the
// focus since. Either leaves Qt's active window and the keyboard apart from
// the one in front. False when no window manager takes the request.
bool RequestActivation(QWidget* w) {
  if (!QX11Info::isPlatformX11()) return false;
  xcb_connection_t* connection = QX11Info::connection();
  const xcb_window_t root = xcb_window_t(QX11Info::appRootWindow());
  const xcb_atom_t activeWindow = Atom(connection, "_NET_ACTIVE_WINDOW");
  if (!connection || activeWindow == XCB_ATOM_NONE || !WindowManagerActivates(connection, root, activeWindow))
    return false;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = xcb_window_t(w->winId());
  event.type = activeWindow;
  event.data.data32[0] = 1;  // from an application
  event.data.data32[1] = QX11Info::appTime();
  const QWindow* focus = QGuiApplication::focusWindow();
  event.data.data32[2] = focus ? xcb_window_t(focus->winId()) : xcb_window_t(XCB_WINDOW_NONE);
  xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT, reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
  return true;
}

// The window manager acts only on a window it has mapped: the request waits
// for the window's first exposure. One waits per window; a newer one replaces it.
class ActivateWhenMapped : public QObject {
 public:
  static void Start(QWidget* w) {
    QWindow* handle = w->windowHandle();
    if (!handle) return;
    for (auto* pending : handle->findChildren<ActivateWhenMapped*>(QString(), Qt::FindDirectChildrenOnly))
      delete pending;
    new ActivateWhenMapped(w, handle);
  }

 private:
  ActivateWhenMapped(QWidget* w, QWindow* handle) : QObject(handle), FWidget(w) { handle->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      if (FWidget && !RequestActivation(FWidget)) FWidget->activateWindow();
      deleteLater();
    }
    return false;
  }
  QPointer<QWidget> FWidget;
};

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
    QWidget* w = widget(window);
    if (!w) return;
    w->raise();
    if (!w->windowHandle() || !w->windowHandle()->isExposed())
      ActivateWhenMapped::Start(w);
    else if (!RequestActivation(w))
      w->activateWindow();  // no window manager: Qt sets the focus itself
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

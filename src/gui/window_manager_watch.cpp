/*
 * Calls back after the X server or Qt reports that a window was moved, resized, exposed,
 * reparented or had a property or state changed. Two filters, one for raw xcb events and one for
 * Qt events, start the same zero timer, so a burst of events ends in one call.
 */
#include "gui/window_manager_watch.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <xcb/xcb.h>

namespace {

class WindowManagerWatch : public QObject, public QAbstractNativeEventFilter {
 public:
  // The window needs its native window by now: internalWinId() does not create one, and the id is
  // not read again.
  WindowManagerWatch(QWidget* window, std::function<void()> changed)
      : QObject(window), FWindow(window->internalWinId()), FChanged(std::move(changed)) {
    // The native filter sees an event before Qt does: the call waits until
    // the events at hand are handled.
    FAfterQt.setSingleShot(true);
    FAfterQt.setInterval(0);
    connect(&FAfterQt, &QTimer::timeout, this, [this] { FChanged(); });
    window->installEventFilter(this);
    // Expose is sent to the QWindow, not to the widget, so both are filtered.
    if (QWindow* handle = window->windowHandle()) handle->installEventFilter(this);
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~WindowManagerWatch() override {
    if (QCoreApplication* application = QCoreApplication::instance()) application->removeNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    xcb_window_t window = XCB_NONE;
    // The top bit marks events sent by another client: a sent property notify has type 156, and
    // clearing 0x80 gives the plain 28.
    switch (event->response_type & ~0x80) {
      case XCB_PROPERTY_NOTIFY: window = reinterpret_cast<const xcb_property_notify_event_t*>(event)->window; break;
      case XCB_REPARENT_NOTIFY: window = reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window; break;
      default: return false;
    }
    if (window == FWindow) FAfterQt.start();
    return false;
  }

  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Expose:
      case QEvent::WindowStateChange: FAfterQt.start(); break;
      default: break;
    }
    return false;
  }

 private:
  const WId FWindow;
  std::function<void()> FChanged;
  QTimer FAfterQt;
};

}  // namespace

// The watch is a child of the window and is deleted with it, which also drops a pending call.
QObject* WatchWindowManager(QWidget* window, std::function<void()> changed) {
  return new WindowManagerWatch(window, std::move(changed));
}

// Full screen on a page's request (requestFullscreen() after a gesture, a
// video's button, the Flash emulator's stage): the page's window, the main
// window or a popup, fills the screen; Escape, the page's exitFullscreen()
// or the window leaving full screen by other means bring it back as it was.
// The engine checks the gesture itself: a request reaches us only with one.
#include "engine/qt/pages/browser.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QPointer>
#include <QWebEngineFullScreenRequest>
#include <QWidget>

namespace engine {
namespace {

// The window a page put in full screen, and how it was before.
struct Entry {
  QPointer<QWidget> window;
  Qt::WindowStates before;
  bool ours = false;  // false when the window was full screen already
  // The window system has shown the window in full screen: only then is a
  // state without it the window leaving, not the state it had on the way.
  bool confirmed = false;
};

QHash<QWebEnginePage*, Entry>& entries() {
  static QHash<QWebEnginePage*, Entry> map;
  return map;
}

QWebEnginePage* pageInFullScreen(QObject* target) {
  for (QObject* o = target; o; o = o->parent())
    if (auto* view = qobject_cast<View*>(o)) {
      QWebEnginePage* page = view->page();
      return entries().contains(page) ? page : nullptr;
    }
  return nullptr;
}

// Escape ends full screen, as in browsers; the page does not see that key.
// The window leaving full screen without the page (the window manager's
// key) ends the page's full screen too.
class FullScreenWatch : public QObject {
 public:
  static FullScreenWatch* ensure() {
    static QPointer<FullScreenWatch> watch;
    if (!watch && QCoreApplication::instance()) {
      watch = new FullScreenWatch;
      QCoreApplication::instance()->installEventFilter(watch);
    }
    return watch;
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (entries().isEmpty() && !escapeDown_) return false;
    switch (event->type()) {
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
        QWebEnginePage* page = pageInFullScreen(watched);
        if (!page) return false;
        escapeDown_ = true;
        page->triggerAction(QWebEnginePage::ExitFullScreen);
        return true;
      }
      case QEvent::KeyRelease: {
        // The release of the Escape that ended full screen is not the page's either.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape || !escapeDown_) return false;
        if (!key->isAutoRepeat()) escapeDown_ = false;
        return true;
      }
      case QEvent::WindowStateChange: {
        auto* window = qobject_cast<QWidget*>(watched);
        if (!window || !window->isWindow()) return false;
        for (auto it = entries().begin(); it != entries().end(); ++it) {
          if (it->window != window) continue;
          if (window->isFullScreen()) {
            if (event->spontaneous()) it->confirmed = true;
          } else if (it->confirmed) {
            it->ours = false;  // the window is already out: leave its state alone
            it->confirmed = false;
            QPointer<QWebEnginePage> page = it.key();
            if (page) page->triggerAction(QWebEnginePage::ExitFullScreen);
          }
        }
        return false;
      }
      default: return false;
    }
  }

 private:
  FullScreenWatch() : QObject(QCoreApplication::instance()) {}
  bool escapeDown_ = false;
};

void enter(QWebEnginePage* page, QWidget* window) {
  Entry& e = entries()[page];
  if (e.window == window) return;
  e.window = window;
  e.ours = !window->isFullScreen();
  e.before = window->windowState() & ~Qt::WindowActive;
  if (e.ours) window->setWindowState((e.before & ~Qt::WindowMinimized) | Qt::WindowFullScreen);
  window->show();
  window->raise();
  window->activateWindow();
}

void leave(QWebEnginePage* page) {
  const Entry e = entries().take(page);
  if (!e.window || !e.ours || !e.window->isFullScreen()) return;
  // Another page of the same window may still hold it (a popup's own pages do not).
  for (const Entry& other : entries())
    if (other.window == e.window) return;
  e.window->setWindowState(e.before);
}

void pageCreated(QWebEnginePage* page, CefRefPtr<CefBrowser>) {
  FullScreenWatch::ensure();
  QObject::connect(page, &QWebEnginePage::fullScreenRequested, page, [page](QWebEngineFullScreenRequest request) {
    auto b = browserImplOf(page);
    QWidget* window = b && !b->closed && b->view ? b->view->window() : nullptr;
    if (request.toggleOn() && !window) {
      request.reject();
      return;
    }
    request.accept();
    if (request.toggleOn())
      enter(page, window);
    else
      leave(page);
  });
  QObject::connect(page, &QObject::destroyed, [page] { leave(page); });
}

}  // namespace

void wireFullScreen() { onPageCreated(pageCreated); }

}  // namespace engine

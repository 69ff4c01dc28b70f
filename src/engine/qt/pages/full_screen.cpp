// Full screen on a page's request (requestFullscreen() after a gesture, a
// video's button, the Flash emulator's stage): the page's window, the main
// window or a popup, fills the screen; Escape, the page's exitFullscreen()
// or the window leaving full screen by other means bring it back as it was.
// The engine checks the gesture itself: a request reaches us only with one.
#include "engine/qt/pages/browser.h"

#include <QCoreApplication>
#include <QEvent>
#include <vector>
#include <QKeyEvent>
#include <QPointer>
#include <QWebEngineFullScreenRequest>
#include <QWidget>

namespace engine {

// The window the page put in full screen (none while it holds none), and
// how it was before.
struct PageFullScreen {
  QPointer<QWidget> window;
  Qt::WindowStates before;
  bool ours = false;  // false when the window was full screen already
  // The window system has shown the window in full screen: only then is a
  // state without it the window leaving, not the state it had on the way.
  bool confirmed = false;
};

namespace {

PageFullScreen* fullScreenOf(const QWebEnginePage* page) {
  Page* p = Page::of(page);
  return p && p->fullScreen && p->fullScreen->window ? p->fullScreen.get() : nullptr;
}

bool anyInFullScreen() {
  for (const Page* page : Page::all())
    if (page->fullScreen && page->fullScreen->window) return true;
  return false;
}

QWebEnginePage* pageInFullScreen(QObject* target) {
  for (QObject* o = target; o; o = o->parent())
    if (auto* view = qobject_cast<View*>(o)) {
      QWebEnginePage* page = view->page();
      return fullScreenOf(page) ? page : nullptr;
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
    if (!escapeDown_ && !anyInFullScreen()) return false;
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
        // A copy: leaving full screen may end pages.
        const std::vector<QPointer<Page>> pages(Page::all().begin(), Page::all().end());
        for (const QPointer<Page>& page : pages) {
          PageFullScreen* e = page ? fullScreenOf(page) : nullptr;
          if (!e || e->window != window) continue;
          if (window->isFullScreen()) {
            if (event->spontaneous()) e->confirmed = true;
          } else if (e->confirmed) {
            e->ours = false;  // the window is already out: leave its state alone
            e->confirmed = false;
            page->triggerAction(QWebEnginePage::ExitFullScreen);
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

void enter(PageFullScreen& e, QWidget* window) {
  if (e.window == window) return;
  e.window = window;
  e.ours = !window->isFullScreen();
  e.before = window->windowState() & ~Qt::WindowActive;
  if (e.ours) window->setWindowState((e.before & ~Qt::WindowMinimized) | Qt::WindowFullScreen);
  window->show();
  window->raise();
  window->activateWindow();
}

void leave(PageFullScreen& state) {
  const PageFullScreen e = state;
  state = PageFullScreen();
  if (!e.window || !e.ours || !e.window->isFullScreen()) return;
  // Another page of the same window may still hold it (a popup's own pages do not).
  for (const Page* other : Page::all())
    if (other->fullScreen && other->fullScreen->window == e.window) return;
  e.window->setWindowState(e.before);
}

void pageCreated(QWebEnginePage* webPage, CefRefPtr<CefBrowser>) {
  Page* page = Page::of(webPage);
  if (!page) return;
  FullScreenWatch::ensure();
  page->fullScreen = std::make_shared<PageFullScreen>();
  // Kept here too: a page that goes in full screen gives its window back.
  const std::shared_ptr<PageFullScreen> state = page->fullScreen;
  QObject::connect(page, &QWebEnginePage::fullScreenRequested, page, [page, state](QWebEngineFullScreenRequest request) {
    auto b = browserImplOf(page);
    QWidget* window = b && !b->closed && b->view ? b->view->window() : nullptr;
    if (request.toggleOn() && !window) {
      request.reject();
      return;
    }
    request.accept();
    if (request.toggleOn())
      enter(*state, window);
    else
      leave(*state);
  });
  QObject::connect(page, &QObject::destroyed, [state] { leave(*state); });
}

}  // namespace

void wireFullScreen() { onPageCreated(pageCreated); }

}  // namespace engine

// Dev tools: a second view whose page inspects the browser's page. Its
// events reach no client.
#include "engine/qt/pages/browser.h"

#include <QTimer>


namespace engine {

void showDevTools(BrowserImpl* browser, const CefWindowInfo& windowInfo, const CefPoint* inspectAt) {
  if (!browser->page || browser->closed || !windowInfo.parent) return;
  browser->devToolsAfterCrash.clear();
  if (browser->devToolsView && browser->devToolsView->parentWidget() != windowInfo.parent)
    closeDevTools(browser);
  if (!browser->devToolsView) {
    auto* view = new QWebEngineView(windowInfo.parent);
    auto* page = new QWebEnginePage(profile(), view);
    view->setPage(page);
    guardHiddenRenderWidget(view);
    new CoverParent(view, windowInfo.parent);
    browser->page->setDevToolsPage(page);
    browser->devToolsView = view;
    view->show();
    // The tools' own render process gone: the tools again, in a new view.
    std::weak_ptr<BrowserImpl> weak = browser->weak_from_this();
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, view,
                     [weak, view](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                       if (status == QWebEnginePage::NormalTerminationStatus) return;
                       QPointer<QWidget> parent = view->parentWidget();
                       QPointer<QWebEngineView> dead = view;
                       // From the event loop, not from inside the engine's notification.
                       QTimer::singleShot(0, parent, [weak, parent, dead] {
                         auto b = weak.lock();
                         if (!b || !parent || !dead || b->devToolsView != dead) return;
                         closeDevTools(b.get());
                         CefWindowInfo info;
                         info.parent = parent;
                         showDevTools(b.get(), info, nullptr);
                       });
                     });
  }
  // Qt inspects the position of the last context-menu request: for our
  // menu that is the point the program passes here.
  if (inspectAt) browser->page->triggerAction(QWebEnginePage::InspectElement);
}

void closeDevTools(BrowserImpl* browser) {
  browser->devToolsAfterCrash.clear();
  if (browser->page) browser->page->setDevToolsPage(nullptr);
  delete browser->devToolsView.data();
}

// Tools left on a page whose render process died come back to the reloaded
// page switched into touch emulation, which eats its mouse input: they are
// closed instead and opened afresh once the page has loaded again.
void detachDevToolsOnCrash(BrowserImpl* browser) {
  if (!browser->devToolsView) return;
  std::weak_ptr<BrowserImpl> weak = browser->weak_from_this();
  QPointer<QWebEngineView> view = browser->devToolsView;
  // From the event loop, not from inside the engine's notification.
  QTimer::singleShot(0, [weak, view] {
    auto b = weak.lock();
    if (!b || !view || b->devToolsView != view) return;
    QPointer<QWidget> parent = view->parentWidget();
    closeDevTools(b.get());
    b->devToolsAfterCrash = parent;
  });
}

void reattachDevTools(BrowserImpl* browser) {
  QPointer<QWidget> parent = browser->devToolsAfterCrash;
  if (!parent) return;
  CefWindowInfo info;
  info.parent = parent;
  showDevTools(browser, info, nullptr);
}

}  // namespace engine

// Dev tools: a second view whose page inspects the browser's page. Its
// events reach no client.
#include "engine/qt/pages/browser.h"


namespace engine {

void showDevTools(BrowserImpl* browser, const CefWindowInfo& windowInfo, const CefPoint* inspectAt) {
  if (!browser->page || browser->closed || !windowInfo.parent) return;
  if (browser->devToolsView && browser->devToolsView->parentWidget() != windowInfo.parent)
    closeDevTools(browser);
  if (!browser->devToolsView) {
    auto* view = new QWebEngineView(windowInfo.parent);
    auto* page = new QWebEnginePage(profile(), view);
    view->setPage(page);
    new CoverParent(view, windowInfo.parent);
    browser->page->setDevToolsPage(page);
    browser->devToolsView = view;
    view->show();
  }
  // Qt inspects the position of the last context-menu request: for our
  // menu that is the point the program passes here.
  if (inspectAt) browser->page->triggerAction(QWebEnginePage::InspectElement);
}

void closeDevTools(BrowserImpl* browser) {
  if (browser->page) browser->page->setDevToolsPage(nullptr);
  delete browser->devToolsView.data();
}

}  // namespace engine

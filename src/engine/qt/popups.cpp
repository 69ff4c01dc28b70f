// Popups: windows a page opens, each a browser with the opener's client.
#include "engine/qt/browser.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWidget>

namespace engine {
namespace {

// A plain top-level window holding the popup's view; the user closing it
// closes the browser.
class PopupWindow : public QWidget {
 public:
  PopupWindow() {
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(800, 600);
  }
  std::weak_ptr<BrowserImpl> browser;

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    if (auto b = browser.lock()) b->close();
  }
};

CefWindowOpenDisposition dispositionOf(QWebEnginePage::WebWindowType type) {
  switch (type) {
    case QWebEnginePage::WebBrowserTab: return WOD_NEW_FOREGROUND_TAB;
    case QWebEnginePage::WebBrowserBackgroundTab: return WOD_NEW_BACKGROUND_TAB;
    case QWebEnginePage::WebDialog: return WOD_NEW_POPUP;
    case QWebEnginePage::WebBrowserWindow: return WOD_NEW_WINDOW;
  }
  return WOD_UNKNOWN;
}

}  // namespace

// Qt 5.15 asks for the window before it tells the target address or the
// window features, so the client decides with an empty target and unset
// features; the features' size arrives afterwards and is applied then.
QWebEnginePage* Page::createWindow(WebWindowType type) {
  auto opener = browser.lock();
  if (!opener || opener->closed) return nullptr;
  CefWindowInfo windowInfo;
  CefRefPtr<CefClient> client = opener->client;
  CefBrowserSettings settings = opener->settings;
  CefPopupFeatures features;
  bool noJavascriptAccess = false;
  if (client && client->OnBeforePopup(opener, opener->GetMainFrame(), QString(), QString(), dispositionOf(type),
                                      false, features, windowInfo, client, settings, &noJavascriptAccess))
    return nullptr;

  CefRefPtr<BrowserImpl> popup;
  if (windowInfo.parent) {
    // The client chose to hold the popup in a window of its own.
    popup = createBrowser(windowInfo.parent, client, settings, opener.get());
    if (!popup) return nullptr;
    new CoverParent(popup->view, windowInfo.parent);
    popup->view->show();
  } else {
    auto* window = new PopupWindow;
    popup = createBrowser(window, client, settings, opener.get());
    if (!popup) {
      delete window;
      return nullptr;
    }
    window->layout()->addWidget(popup->view);
    window->browser = popup;
    popup->popupWindow = window;
    QPointer<PopupWindow> guard(window);
    connect(popup->page, &QWebEnginePage::geometryChangeRequested, window, [guard](const QRect& geometry) {
      if (!guard || geometry.width() <= 0 || geometry.height() <= 0) return;
      guard->resize(geometry.size());
      if (geometry.x() || geometry.y()) guard->move(geometry.topLeft());
    });
    connect(popup->page, &QWebEnginePage::titleChanged, window, [guard](const QString& title) {
      if (guard) guard->setWindowTitle(title);
    });
    window->show();
  }
  if (popup->client) popup->client->OnAfterCreated(popup);
  return popup->page;
}

}  // namespace engine

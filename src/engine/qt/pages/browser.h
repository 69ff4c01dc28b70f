// The browser objects of the engine module: one page, its view and the
// interface objects the program holds.
#pragma once

#include "engine/qt/engine_internal.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

class QWebEngineCertificateError;
class QWebEngineUrlRequestInterceptor;
class QWebEngineUrlRequestJob;

namespace engine {

class BrowserImpl;
struct PageChannel;
struct PageDialogs;
struct PageDialogQueue;
struct PageFlash;
struct PageFullScreen;

// A browser's page, and every part's state of it: made with the page, or by
// the part when it first needs it, and gone with the page.
class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  Page(QWebEngineProfile* profile, QObject* parent);
  ~Page() override;
  // The page object of a browser page; null for any other (dev tools), and
  // for one whose destruction has begun.
  static Page* of(const QWebEnginePage* page);
  // The browser pages of the run, oldest first.
  static const std::vector<Page*>& all();

  std::weak_ptr<BrowserImpl> browser;
  // Its browser until it closes: browsers live while their page does (the
  // program may hold them longer).
  CefRefPtr<BrowserImpl> open;
  void keepInterceptor();  // popups.cpp

  QString channelSecret;                 // channel/script_extension.cpp
  std::shared_ptr<PageChannel> channel;  // channel/script_channel.cpp
  std::shared_ptr<PageDialogs> dialogs;  // downloads/script_dialogs.cpp: alert, confirm, prompt
  std::shared_ptr<PageDialogQueue> dialogQueue;  // downloads/page_dialogs.cpp: one dialog at a time
  std::shared_ptr<PageFlash> flash;      // flash/: movies by their frames' navigations
  std::shared_ptr<PageFullScreen> fullScreen;  // pages/full_screen.cpp: the window it holds in full screen

 protected:
  QWebEnginePage* createWindow(WebWindowType type) override;                       // popups.cpp
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;  // popups.cpp
  bool certificateError(const QWebEngineCertificateError& error) override;         // certificates.cpp
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
  // Never wait for the user here (script_dialogs.cpp).
  void javaScriptAlert(const QUrl& origin, const QString& message) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
  bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& value, QString* result) override;
};

class View : public QWebEngineView {
  Q_OBJECT
 public:
  explicit View(QWidget* parent) : QWebEngineView(parent) {}

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;  // context_menu.cpp
};

// Keeps a child widget covering its parent's client area.
class CoverParent : public QObject {
 public:
  CoverParent(QWidget* child, QWidget* parent);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> child_;
};

// Keeps pointer events from the engine's render widget inside `view` while
// that widget is hidden. The engine hides it when the page's render process
// dies, and with the dev tools attached it then handles the leave event that
// Qt sends for the widget under the pointer through a view it has half torn
// down, and crashes. A hidden widget has no pointer input to lose.
void guardHiddenRenderWidget(QWebEngineView* view);

class BrowserImpl : public CefBrowser, public std::enable_shared_from_this<BrowserImpl> {
 public:
  BrowserImpl(int id, bool popup);
  ~BrowserImpl() override;

  // CefBrowser
  CefRefPtr<CefBrowserHost> GetHost() override { return host; }
  CefRefPtr<CefFrame> GetMainFrame() override;
  int GetIdentifier() override { return id; }
  bool IsPopup() override { return popup; }
  bool CanGoBack() override;
  bool CanGoForward() override;
  void GoBack() override;
  void GoForward() override;
  void Reload() override;
  void StopLoad() override;
  bool IsLoading() override { return loading; }
  bool SendProcessMessage(CefProcessId target_process, CefRefPtr<CefProcessMessage> message) override;

  // Ends the browser: before-close to the client, then the view (and a
  // popup's window) goes. Safe to call twice.
  void close();
  CefWindowHandle topLevelHandle() const;

  const int id;
  const bool popup;
  CefRefPtr<CefClient> client;
  CefBrowserSettings settings;
  QPointer<Page> page;
  QPointer<View> view;
  QPointer<QWidget> popupWindow;  // a popup's own top-level window, if any
  CefWindowHandle openerHandle = 0;
  CefRefPtr<CefFrame> frame;
  CefRefPtr<CefBrowserHost> host;
  QWebEngineUrlRequestInterceptor* interceptor = nullptr;
  bool loading = false;
  bool closed = false;
  // The address whose certificate was rejected: the engine's error page shown
  // there retitles nothing, so the client's caption stays its own.
  QUrl certificateRejected;
  // The zoom level last set and the factor it gave, to read back the level
  // exactly.
  double zoomLevel = 0.0;
  double zoomFactor = 1.0;
  QPointer<QWebEngineView> devToolsView;
  // Where the tools go back once the page has loaded again after its render
  // process died (devtools.cpp).
  QPointer<QWidget> devToolsAfterCrash;
  // Popups (popups.cpp): until when the last user input lets the page open
  // one, how many inputs no popup has used yet, and the budget of popups
  // without one, shared with its opener.
  QDeadlineTimer userActivation;
  bool userActivationLasts = false;
  int unusedGestures = 0;
  std::shared_ptr<struct PopupBudget> popupsWithoutGesture;
  // Carried by the moves and resizes a popup's page asks for (popups.cpp).
  QString windowSecret;
};

// The one place pages are made, for main browsers and popups alike.
CefRefPtr<BrowserImpl> createBrowser(QWidget* viewParent, CefRefPtr<CefClient> client,
                                     const CefBrowserSettings& settings, BrowserImpl* opener);
CefRefPtr<BrowserImpl> browserImplOf(const QWebEnginePage* page);
// The user acted on the page: it may open one popup, or any number for a
// while when `lasts` (popups.cpp).
void grantUserActivation(BrowserImpl* browser, bool lasts = false);
// A console message that is the popup's own move or resize: applied, true.
bool popupWindowRequest(Page* page, const QString& message);
CefRefPtr<BrowserImpl> anyMainBrowser();  // the oldest open main browser, if any
void forgetAllBrowsers();  // shutdown: pages go before the profile

// While a document goes, its script-extension calls that do not wait come
// as console messages of its page (script_extension.cpp).
void channelConsoleMessage(QWebEnginePage* page, const QString& message);
QWebEngineUrlRequestInterceptor* createInterceptor(Page* page);  // interceptor.cpp
bool runRequestHooks(QWebEnginePage* page, QWebEngineUrlRequestInfo& info);
bool runDownloadHooks(QWebEngineDownloadItem* item);
void runPageHooks(QWebEnginePage* page, CefRefPtr<CefBrowser> browser);
void runNavigationHooks(QWebEnginePage* page, const QUrl& url, int type, bool mainFrame);

// LoadString: serves the text under the address (source_scheme.cpp).
void loadString(QWebEnginePage* page, const QString& text, const QString& url);

// Dev tools (devtools.cpp).
void showDevTools(BrowserImpl* browser, const CefWindowInfo& windowInfo, const CefPoint* inspectAt);
void closeDevTools(BrowserImpl* browser);
void detachDevToolsOnCrash(BrowserImpl* browser);
void reattachDevTools(BrowserImpl* browser);

// A request as the client sees it (interceptor.cpp).
class RequestImpl : public CefRequest {
 public:
  explicit RequestImpl(const QString& url) : url_(url) {}
  CefString GetURL() override { return url_; }
  void SetURL(const CefString& url) override { url_ = url; }

 private:
  QString url_;
};

}  // namespace engine

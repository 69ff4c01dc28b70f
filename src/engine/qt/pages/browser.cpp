// Browser, main frame and host over one QWebEnginePage and its view.
#include "engine/qt/pages/browser.h"

#include <QChildEvent>
#include <QEvent>
#include <QPrintDialog>
#include <QPrinter>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>
#include <QWidget>
#include <cmath>
#include <algorithm>
#include <vector>


namespace engine {
namespace {

// createBrowser takes a number only after its early exits, so a refused creation uses none up.
// Numbers grow with age, which anyMainBrowser relies on to find the oldest browser.
int nextIdentifier = 1;  // never reused within a run

// The list holds plain pointers: Page's constructor adds itself at the end and its destructor
// takes itself out, so the order is that of creation and no entry outlives its page.
std::vector<Page*>& pages() {
  static std::vector<Page*> list;  // GUI thread only
  return list;
}

// Qt copies this callable and runs it later, so it carries a counted reference that keeps the
// visitor alive until the text arrives. A null visitor drops the text.
class StringVisitorCall {
 public:
  explicit StringVisitorCall(CefRefPtr<CefStringVisitor> v) : visitor(std::move(v)) {}
  void operator()(const QString& text) const {
    if (visitor) visitor->Visit(text);
  }
  CefRefPtr<CefStringVisitor> visitor;
};

QUrl toUrl(const QString& text) {
  QUrl url(text);
  return url.scheme().isEmpty() ? QUrl::fromUserInput(text) : url;
}

// Frame and host hold their browser weakly: the browser owns them.
class FrameImpl : public CefFrame {
 public:
  explicit FrameImpl(std::weak_ptr<BrowserImpl> browser) : browser_(std::move(browser)) {}
  bool IsMain() override { return true; }
  CefString GetURL() override {
    if (!page()) return QString();
    // A popup's first document, before any navigation (one its opener
    // writes into), is the engine's blank page; Qt leaves its address empty.
    auto b = browser_.lock();
    if (page()->url().isEmpty() && b && b->popup) return QStringLiteral("about:blank");
    return page()->url().toString(QUrl::FullyEncoded);
  }
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_.lock(); }
  void LoadURL(const CefString& url) override {
    if (page()) page()->load(toUrl(url));
  }
  void LoadString(const CefString& text, const CefString& url) override {
    if (page()) loadString(page(), text, url);
  }
  void ExecuteJavaScript(const CefString& code, const CefString&, int) override {
    // The activation comes before the script is handed over, so a window the script opens finds it
    // in place. The lasting kind is used because one script may open several.
    if (!page()) return;
    // Script the program runs is its user's act, not the page's.
    if (auto b = browser_.lock()) grantUserActivation(b.get(), true);
    page()->runJavaScript(code);
  }
  // Qt calls back on the GUI thread with the whole text.
  void GetSource(CefRefPtr<CefStringVisitor> visitor) override {
    if (page()) page()->toHtml(StringVisitorCall(visitor));
  }
  void GetText(CefRefPtr<CefStringVisitor> visitor) override {
    if (page()) page()->toPlainText(StringVisitorCall(visitor));
  }

 private:
  // Looked up afresh on each call and null once the browser is gone, closed or without its page.
  // The program may hold a frame longer than that, and the frame's calls then do nothing.
  QWebEnginePage* page() const {
    auto b = browser_.lock();
    return b && !b->closed ? b->page.data() : nullptr;
  }
  std::weak_ptr<BrowserImpl> browser_;
};

// Each method locks the weak reference into a local for its whole length, so the browser object
// cannot vanish halfway, even when the call ends in close() or runs a dialog.
class HostImpl : public CefBrowserHost {
 public:
  explicit HostImpl(std::weak_ptr<BrowserImpl> browser) : weak_(std::move(browser)) {}
  CefRefPtr<CefBrowser> GetBrowser() override { return weak_.lock(); }
  CefWindowHandle GetWindowHandle() override {
    auto b = weak_.lock();
    return b ? b->topLevelHandle() : 0;
  }
  CefWindowHandle GetOpenerWindowHandle() override {
    auto b = weak_.lock();
    return b ? b->openerHandle : 0;
  }

  // A level is a power of 1.2: level 2 is factor 1.44. While the page still has the factor last
  // set here, the stored level is returned, free of rounding. A factor changed elsewhere is
  // converted back: 1.5 gives ln 1.5 / ln 1.2, about 2.22.
  double GetZoomLevel() override {
    auto locked = weak_.lock();
    if (!locked) return 0.0;
    BrowserImpl* browser_ = locked.get();
    QWebEnginePage* page = browser_->page;
    if (!page) return 0.0;
    const double factor = page->zoomFactor();
    if (qFuzzyCompare(factor, browser_->zoomFactor)) return browser_->zoomLevel;
    return std::log(factor) / std::log(1.2);
  }
  void SetZoomLevel(double level) override {
    auto locked = weak_.lock();
    if (!locked) return;
    BrowserImpl* browser_ = locked.get();
    QWebEnginePage* page = browser_->page;
    if (!page) return;
    const double factor = std::pow(1.2, level);
    // Qt takes factors from 0.25 to 5 only. Level 8 gives about 4.30 and is kept. Level 9 gives
    // about 5.16, so the page keeps its old factor, the comparison below fails and the stored pair
    // stays in step with the page.
    page->setZoomFactor(factor);
    // Qt ignores factors outside its range: the level then stays as it was.
    if (qFuzzyCompare(page->zoomFactor(), factor)) {
      browser_->zoomLevel = level;
      browser_->zoomFactor = factor;
    }
  }

  void Print() override {
    auto locked = weak_.lock();
    if (!locked) return;
    BrowserImpl* browser_ = locked.get();
    QWebEnginePage* page = browser_->page;
    if (!page) return;
    auto* printer = new QPrinter(QPrinter::HighResolution);
    QPrintDialog dialog(printer, browser_->view);
    // The dialog runs its own event loop, in which the browser may close and its page be
    // destroyed. The guarded pointer is therefore read again before the local one is used. The
    // printer has no other owner yet, so it is deleted here.
    if (dialog.exec() != QDialog::Accepted || !browser_->page) {
      delete printer;
      return;
    }
    // The printer must live until the page has finished with it.
    page->print(printer, [printer](bool) { delete printer; });
  }

  void SetFocus(bool focus) override {
    auto locked = weak_.lock();
    if (!locked) return;
    BrowserImpl* browser_ = locked.get();
    if (!browser_->view) return;
    if (focus)
      browser_->view->setFocus(Qt::OtherFocusReason);
    else
      browser_->view->clearFocus();
  }

  void ShowDevTools(const CefWindowInfo& windowInfo, CefRefPtr<CefClient>, const CefBrowserSettings&,
                    const CefPoint* inspectAt) override {
    auto locked = weak_.lock();
    if (!locked) return;
    BrowserImpl* browser_ = locked.get();
    showDevTools(browser_, windowInfo, inspectAt);
  }
  void CloseDevTools() override {
    if (auto b = weak_.lock()) closeDevTools(b.get());
  }
  // The flag makes no difference: the browser closes at once, and a second call finds it closed.
  void CloseBrowser(bool) override {
    if (auto b = weak_.lock()) b->close();
  }

 private:
  std::weak_ptr<BrowserImpl> weak_;
};

}  // namespace

// The filter is owned by the child, so it goes with the child, and Qt then drops it from the
// parent by itself. The first setGeometry is needed because no resize event need come before the
// child is shown.
CoverParent::CoverParent(QWidget* child, QWidget* parent) : QObject(child), child_(child) {
  parent->installEventFilter(this);
  child->setGeometry(parent->rect());
}

// Comparing with the child's present parent means that a former parent's resizes no longer move it
// once it has been placed elsewhere. Returning false lets the parent handle its own resize too.
bool CoverParent::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && child_ && watched == child_->parentWidget())
    child_->setGeometry(child_->parentWidget()->rect());
  return false;
}

namespace {

// One filter serves two roles. On the view it only watches for new children, to install itself on
// them; on those children it swallows pointer events while they are hidden. The view owns it, so
// both end together.
class HiddenRenderWidgetGuard : public QObject {
 public:
  explicit HiddenRenderWidgetGuard(QWebEngineView* view) : QObject(view) {
    view->installEventFilter(this);
    // The render widget comes and goes with the page's render process.
    for (QWidget* child : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      child->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent()) {
      if (event->type() == QEvent::ChildAdded) {
        QObject* child = static_cast<QChildEvent*>(event)->child();
        // A child may still be under construction when this event comes, so nothing is asked of it
        // beyond whether it is a widget.
        if (child->isWidgetType()) child->installEventFilter(this);
      }
      return false;
    }
    // Visibility is tested at each event, not remembered, so a render widget shown again gets its
    // input back at once. Other events, such as paint or resize, pass even while it is hidden.
    if (!watched->isWidgetType() || static_cast<QWidget*>(watched)->isVisible()) return false;
    switch (event->type()) {
      case QEvent::Enter:
      case QEvent::Leave:
      case QEvent::HoverEnter:
      case QEvent::HoverLeave:
      case QEvent::HoverMove:
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

void guardHiddenRenderWidget(QWebEngineView* view) { new HiddenRenderWidgetGuard(view); }

Page::Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) { pages().push_back(this); }

Page::~Page() {
  pages().erase(std::find(pages().begin(), pages().end(), this));
  // This matters when the page dies without close(), which would have emptied `open`. The program
  // may still hold the browser, and the flag makes its frame and host answer as for any closed
  // one.
  if (open) open->closed = true;
  // The parts' state goes while the page is still whole, and each finds the
  // others gone already (a dialog refused now reaches no channel).
  dialogQueue.reset();
  dialogs.reset();
  channel.reset();
  flash.reset();
  fullScreen.reset();
}

// The cast goes by the object's run-time type. Once ~Page has finished, what is left is a plain
// QWebEnginePage and the result is null, as it is for a null argument.
Page* Page::of(const QWebEnginePage* page) { return qobject_cast<Page*>(const_cast<QWebEnginePage*>(page)); }

const std::vector<Page*>& Page::all() { return pages(); }

// The engine's log is off: page console messages are dropped, but for the
// channel's and the popups' own.
void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) {
  channelConsoleMessage(this, message);
  popupWindowRequest(this, message);
}

BrowserImpl::BrowserImpl(int identifier, bool isPopup) : id(identifier), popup(isPopup) {}

BrowserImpl::~BrowserImpl() = default;

CefRefPtr<CefFrame> BrowserImpl::GetMainFrame() { return page && !closed ? frame : nullptr; }

bool BrowserImpl::CanGoBack() { return page && page->history()->canGoBack(); }
bool BrowserImpl::CanGoForward() { return page && page->history()->canGoForward(); }
void BrowserImpl::GoBack() {
  if (page) page->triggerAction(QWebEnginePage::Back);
}
void BrowserImpl::GoForward() {
  if (page) page->triggerAction(QWebEnginePage::Forward);
}
void BrowserImpl::Reload() {
  if (page) page->triggerAction(QWebEnginePage::Reload);
}
void BrowserImpl::StopLoad() {
  if (page) page->triggerAction(QWebEnginePage::Stop);
}

// There is one process here, so the target only picks a direction: the client's handler or the
// page's side. True means the message was passed on, not that anyone handled it.
bool BrowserImpl::SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) {
  if (!message || closed) return false;
  if (target == PID_BROWSER)
    deliverToClient(shared_from_this(), message);
  else
    deliverToRenderer(shared_from_this(), message);
  return true;
}

// A popup's own window comes first; otherwise it is the outermost window around the view, not the
// parent the program gave. A popup gets its opener's handle from here when it is made.
CefWindowHandle BrowserImpl::topLevelHandle() const {
  if (popupWindow) return CefWindowHandle(popupWindow->winId());
  if (view && view->window()) return CefWindowHandle(view->window()->winId());
  return 0;
}

void BrowserImpl::close() {
  if (closed) return;
  // Set before the client is told, so that a close() from inside OnBeforeClose returns at once and
  // the page's later signals no longer reach the client.
  closed = true;
  qCDebug(lcPages, "browser %d closes", id);
  // The page's `open` may be the last reference to this browser. Without this one, resetting it
  // below would destroy the object in the middle of its own method.
  auto self = shared_from_this();
  if (client) client->OnBeforeClose(self);
  closeDevTools(this);
  // Qt keeps a closed page's user scripts and hands them to a later page
  // that happens to take its place; they must go while the page still can.
  if (page) {
    page->scripts().clear();
    page->open.reset();
  }
  // Deletion is deferred because close() can run inside a signal of the page itself, as
  // windowCloseRequested does. The page is the view's child and goes with it.
  if (popupWindow)
    popupWindow->deleteLater();
  else if (view)
    view->deleteLater();
}

CefRefPtr<BrowserImpl> browserImplOf(const QWebEnginePage* page) {
  Page* p = Page::of(page);
  return p ? p->open : nullptr;
}

CefRefPtr<CefBrowser> browserOf(const QWebEnginePage* page) { return browserImplOf(page); }

// Popups, closed browsers and those without a client are passed over, and the lowest number wins:
// with popup 3 and main browsers 4 and 7 open, the answer is 4. Null when none is left.
CefRefPtr<BrowserImpl> anyMainBrowser() {
  CefRefPtr<BrowserImpl> oldest;
  for (Page* page : pages()) {
    const auto& b = page->open;
    if (b && !b->popup && !b->closed && b->client && (!oldest || b->id < oldest->id)) oldest = b;
  }
  return oldest;
}

// Null for a closed browser, even while its page awaits deletion. clientOf differs: it still names
// the client after the close.
QWebEnginePage* pageOf(const CefRefPtr<CefBrowser>& browser) {
  auto* b = dynamic_cast<BrowserImpl*>(browser.get());
  return b && !b->closed ? b->page.data() : nullptr;
}

CefRefPtr<CefClient> clientOf(const CefRefPtr<CefBrowser>& browser) {
  auto* b = dynamic_cast<BrowserImpl*>(browser.get());
  return b ? b->client : nullptr;
}

void forgetAllBrowsers() {
  // The references are moved out first because deleting a page takes it out of pages(), which must
  // not happen while that list is being walked. They also keep each browser alive through its own
  // teardown.
  std::vector<CefRefPtr<BrowserImpl>> all;
  for (Page* page : pages())
    if (page->open) all.push_back(std::move(page->open));
  for (auto& b : all) {
    b->closed = true;
    closeDevTools(b.get());
    // Deleted at once, not later, as the profile goes next. A window or view takes its children
    // along; the guarded pointers below are then null, and deleting null does nothing.
    delete b->popupWindow.data();
    delete b->view.data();
    delete b->page.data();
  }
}

// Makes and connects everything but loads nothing, shows nothing and does not call OnAfterCreated:
// that is left to the caller. An opener makes the browser a popup. Null without a profile or a
// parent widget.
CefRefPtr<BrowserImpl> createBrowser(QWidget* viewParent, CefRefPtr<CefClient> client,
                                     const CefBrowserSettings& settings, BrowserImpl* opener) {
  QWebEngineProfile* prof = profile();
  if (!prof || !viewParent) return nullptr;
  auto b = std::make_shared<BrowserImpl>(nextIdentifier++, opener != nullptr);
  b->client = client;
  b->settings = settings;
  b->frame = std::make_shared<FrameImpl>(b);
  b->host = std::make_shared<HostImpl>(b);
  if (opener) b->openerHandle = opener->topLevelHandle();

  auto* view = new View(viewParent);
  auto* page = new Page(prof, view);
  page->browser = b;
  page->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, settings.plugins);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, settings.javascript);
  // Set whatever the client's settings say, so that a script's window.open gets as far as
  // Page::createWindow.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  b->interceptor = createInterceptor(page);
  page->setUrlRequestInterceptor(b->interceptor);
  view->setPage(page);
  guardHiddenRenderWidget(view);
  b->page = page;
  b->view = view;
  // The page holds the browser strongly, while the browser only points back with a guarded
  // pointer. That keeps the browser alive without a cycle until close() or the page's end.
  page->open = b;

  std::weak_ptr<BrowserImpl> weak = b;
  // The handlers below capture a weak reference, since a strong one would keep the browser alive
  // as long as its page. `live` gives null once it is closed, or when there is no client to tell.
  auto live = [weak]() -> CefRefPtr<BrowserImpl> {
    auto s = weak.lock();
    return s && !s->closed && s->client ? s : nullptr;
  };
  QObject::connect(page, &QWebEnginePage::loadStarted, [live] {
    if (auto s = live()) {
      s->loading = true;
      s->client->OnLoadStart(s, s->frame);
    }
  });
  QObject::connect(page, &QWebEnginePage::loadFinished, [live](bool ok) {
    if (auto s = live()) {
      s->loading = false;
      if (ok) s->certificateRejected.clear();
      reattachDevTools(s.get());
      // Qt tells no HTTP status: success or failure only.
      s->client->OnLoadEnd(s, s->frame, ok ? 200 : 0);
    }
  });
  QObject::connect(page, &QWebEnginePage::urlChanged, [live](const QUrl& url) {
    // Encoded, so that an address shown to the player and copied still works.
    if (auto s = live()) s->client->OnAddressChange(s, s->frame, url.toString(QUrl::FullyEncoded));
  });
  QObject::connect(page, &QWebEnginePage::titleChanged, [live, page](const QString& title) {
    auto s = live();
    if (!s) return;
    // The isValid test matters: a page without an address yet has an empty one, which would equal
    // the empty address stored when nothing was rejected, and its title would be lost.
    if (s->certificateRejected.isValid() && page->url() == s->certificateRejected) return;
    s->client->OnTitleChange(s, title);
  });
  QObject::connect(page, &QWebEnginePage::linkHovered, [live](const QString& url) {
    // Qt hands the hovered address over decoded; encoded again it is the
    // address the link goes to.
    if (auto s = live()) s->client->OnStatusMessage(s, url.isEmpty() ? url : QUrl(url).toString(QUrl::FullyEncoded));
  });
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated,
                   [live](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                     // The engine interface's numbering: 0 abnormal, 1 killed, 2 crashed.
                     int code = 0;
                     if (status == QWebEnginePage::NormalTerminationStatus) return;
                     if (status == QWebEnginePage::KilledTerminationStatus) code = 1;
                     if (status == QWebEnginePage::CrashedTerminationStatus) code = 2;
                     if (auto s = live()) {
                       s->loading = false;
                       // The tools come off before the client hears of the crash, as it may reload
                       // the page from its handler. loadFinished puts them back.
                       detachDevToolsOnCrash(s.get());
                       s->client->OnRenderProcessTerminated(s, code);
                     }
                   });
  QObject::connect(page, &QWebEnginePage::windowCloseRequested, [weak] {
    // Uses the weak reference and not `live`, so that a popup without a client closes as well.
    auto s = weak.lock();
    if (s && s->popup) s->close();  // a main browser closes with its window only
  });
  qCDebug(lcPages, "browser %d made%s", b->id, b->popup ? " (a popup)" : "");
  runPageHooks(page, b);
  return b;
}

}  // namespace engine

using namespace engine;

CEF_EXPORT CefRefPtr<CefBrowser> cef_browser_host_create_browser_sync(const CefWindowInfo& windowInfo,
                                                                      CefRefPtr<CefClient> client,
                                                                      const CefString& url,
                                                                      const CefBrowserSettings& settings) {
  if (!windowInfo.parent) return nullptr;
  auto b = createBrowser(windowInfo.parent, client, settings, nullptr);
  if (!b) return nullptr;
  new CoverParent(b->view, windowInfo.parent);
  b->view->show();
  // The client learns of the browser before the first load starts, so no load event precedes
  // OnAfterCreated. The client may act on the browser in that call, hence the new look at the page
  // before loading.
  if (client) client->OnAfterCreated(b);
  if (!url.isEmpty() && b->page) b->page->load(toUrl(url));
  return b;
}

// Test aid: the render process of a browser's page, 0 when none.
CEF_EXPORT qint64 cef_test_render_process_pid(CefRefPtr<CefBrowser> browser) {
  QWebEnginePage* page = pageOf(browser);
  return page ? page->renderProcessPid() : 0;
}

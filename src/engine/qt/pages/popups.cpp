// Popups: windows a page opens, each a browser with the opener's client.
#include "engine/qt/pages/browser.h"

#include <QAbstractNativeEventFilter>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QScreen>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineSettings>
#include <QWidget>
#include <xcb/xcb.h>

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

// A popup whose X window is destroyed from outside (a tool, a window
// manager) gets no close event from Qt: it is closed as the user closes it,
// so its page and its bar do not linger.
class OutsideDestroyWatch : public QObject, public QAbstractNativeEventFilter {
 public:
  static void ensure() {
    static QPointer<OutsideDestroyWatch> watch;
    if (watch || !QCoreApplication::instance()) return;
    watch = new OutsideDestroyWatch;  // goes, and leaves the filters, with the application
    QCoreApplication::instance()->installNativeEventFilter(watch);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
    const auto window = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window;
    QPointer<PopupWindow> popup = dynamic_cast<PopupWindow*>(QWidget::find(WId(window)));
    // Not inside Qt's event dispatch: the close runs a turn later.
    if (popup)
      QTimer::singleShot(0, popup, [popup] {
        if (auto b = popup ? popup->browser.lock() : nullptr) b->close();
      });
    return false;
  }

 private:
  OutsideDestroyWatch() : QObject(QCoreApplication::instance()) {}
};

// Popups without a user gesture: a page, with the popups it opened, may open
// a few; beyond that the engine's own blocking refuses them. A gesture is
// real input to the page's view within the engine's activation span, and
// each lets one popup through, as in the engine, where every click gives the
// page an activation of its own (two quick clicks reach the page before its
// first popup reaches us); script the program runs in the page counts as its
// user's act for every popup it opens within that span.
constexpr int kPopupsWithoutGesture = 3;
constexpr int kActivationMs = 5000;
// A popup of the budget comes back this long after it was used, so that a
// game that opens a window now and then gets it; a flood still gets three.
constexpr int kRefillMs = 10000;

class UserInputWatch : public QObject {
 public:
  static void ensure() {
    static QPointer<UserInputWatch> watch;
    if (watch || !QCoreApplication::instance()) return;
    watch = new UserInputWatch;
    QCoreApplication::instance()->installEventFilter(watch);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      // A second press soon after the first comes as a double click instead.
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::TouchBegin: break;
      default: return false;
    }
    // Only what the window system delivers: input a program synthesises is no gesture.
    if (!event->spontaneous()) return false;
    // An input the view leaves to its parents is one gesture, not two.
    const auto* input = static_cast<QInputEvent*>(event);
    if (input->type() == lastType && input->timestamp() == lastTimestamp) return false;
    for (QObject* o = watched; o; o = o->parent())
      if (auto* view = qobject_cast<View*>(o)) {
        if (auto b = browserImplOf(view->page())) {
          grantUserActivation(b.get());
          lastType = input->type();
          lastTimestamp = input->timestamp();
        }
        break;
      }
    return false;
  }

 private:
  UserInputWatch() : QObject(QCoreApplication::instance()) {}
  QEvent::Type lastType = QEvent::None;
  ulong lastTimestamp = 0;
};

}  // namespace

// The popups without a gesture that a page tree has used and not yet got
// back; the engine's own blocking of its pages follows it.
struct PopupBudget {
  int used = 0;
  QDeadlineTimer nextBack;  // when the next used one comes back
  QList<QPointer<Page>> pages;
  QPointer<QTimer> refill;
};

namespace {

// Said in the status text, as the engine says other news of the page.
void popupHeldBack(BrowserImpl* opener) {
  if (opener && !opener->closed && opener->client)
    opener->client->OnStatusMessage(opener->shared_from_this(),
                                    QCoreApplication::translate("Popups", "Popup blocked: the page opened too many windows on its own"));
}

void applyBudget(PopupBudget& budget) {
  budget.pages.removeAll(QPointer<Page>());
  for (const QPointer<Page>& page : budget.pages)
    if (page) page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, budget.used < kPopupsWithoutGesture);
}

// Gives back what the time since the last use has earned.
void refillBudget(PopupBudget& budget) {
  while (budget.used > 0 && budget.nextBack.hasExpired()) {
    --budget.used;
    budget.nextBack.setRemainingTime(budget.used > 0 ? kRefillMs : -1);
  }
}

void scheduleRefill(const std::shared_ptr<PopupBudget>& budget, QObject* context) {
  if (!budget->refill) {
    budget->refill = new QTimer(context);
    budget->refill->setSingleShot(true);
    std::weak_ptr<PopupBudget> weak = budget;
    QObject::connect(budget->refill, &QTimer::timeout, [weak] {
      auto b = weak.lock();
      if (!b) return;
      refillBudget(*b);
      applyBudget(*b);
      if (b->used > 0 && b->refill) b->refill->start(int(qMax<qint64>(0, b->nextBack.remainingTime())));
    });
  }
  if (budget->used > 0 && !budget->refill->isActive())
    budget->refill->start(int(qMax<qint64>(0, budget->nextBack.remainingTime())));
}

std::shared_ptr<PopupBudget> popupsWithoutGestureOf(BrowserImpl* b) {
  if (!b->popupsWithoutGesture) {
    b->popupsWithoutGesture = std::make_shared<PopupBudget>();
    if (b->page) b->popupsWithoutGesture->pages << b->page;
    // The player's own navigation of the main page (within the span of
    // their input) starts the page afresh.
    if (!b->popup && b->page) {
      std::weak_ptr<PopupBudget> weak = b->popupsWithoutGesture;
      std::weak_ptr<BrowserImpl> main = b->shared_from_this();
      QObject::connect(b->page, &QWebEnginePage::loadStarted, b->page, [weak, main] {
        auto budget = weak.lock();
        auto m = main.lock();
        if (!budget || !m || m->userActivation.hasExpired() || budget->used == 0) return;
        budget->used = 0;
        applyBudget(*budget);
      });
    }
  }
  return b->popupsWithoutGesture;
}

// False when the popup is refused.
bool allowPopup(BrowserImpl* opener) {
  const std::shared_ptr<PopupBudget> budget = popupsWithoutGestureOf(opener);
  refillBudget(*budget);
  int& count = budget->used;
  const bool inSpan = !opener->userActivation.hasExpired();
  if (inSpan && opener->userActivationLasts) return true;
  // Once the engine itself refuses popups without a gesture, one that gets
  // here had the engine's activation, which runs from when the page handled
  // the input: a busy page handles a click later than our span, counted from
  // the press, allows. An input no popup has used yet is enough then.
  if (opener->unusedGestures > 0 && (inSpan || count >= kPopupsWithoutGesture)) {
    if (--opener->unusedGestures == 0) opener->userActivation = QDeadlineTimer();
    return true;
  }
  if (count >= kPopupsWithoutGesture) {
    popupHeldBack(opener);
    return false;
  }
  if (count++ == 0) budget->nextBack.setRemainingTime(kRefillMs);
  if (count == kPopupsWithoutGesture) applyBudget(*budget);
  scheduleRefill(budget, opener->page);
  return true;
}

const char kWindowMarker[] = "\x01karvesta-window:";

// Page scripts that tell us of the page's window through its console, under
// the page's secret: a popup's own moves and resizes (Qt passes the engine's
// on only while the popup's opener lives), a window.open that gave nothing.
void addWindowScript(QWebEnginePage* page, const QString& secret, const char* name, bool subFrames) {
  page->scripts().insert(pageScript(
      name, {{QStringLiteral("marker"), QLatin1String(kWindowMarker)}, {QStringLiteral("secret"), secret}}, {},
      subFrames));
}

// As the engine applies them while the opener lives: a move places the
// window's frame, a size is the page's area; at least 100 by 100, and the
// frame kept on the screen.
void applyWindowRequest(QWidget* window, const QString& kind, int a, int b) {
  QPoint at = window->frameGeometry().topLeft();
  QSize size = window->size();
  if (kind == QLatin1String("moveTo"))
    at = QPoint(a, b);
  else if (kind == QLatin1String("moveBy"))
    at += QPoint(a, b);
  else if (kind == QLatin1String("resizeTo"))
    size = QSize(a, b);
  else if (kind == QLatin1String("resizeBy"))
    size += QSize(a, b);
  else
    return;
  const QSize margins = window->frameGeometry().size() - window->size();
  const QScreen* screen = window->screen();
  const QRect room = screen ? screen->availableGeometry() : QRect(at, size + margins);
  size = size.expandedTo(QSize(100, 100)).boundedTo(room.size() - margins);
  QRect frame(at, size + margins);
  if (frame.right() > room.right()) frame.moveRight(room.right());
  if (frame.bottom() > room.bottom()) frame.moveBottom(room.bottom());
  if (frame.left() < room.left()) frame.moveLeft(room.left());
  if (frame.top() < room.top()) frame.moveTop(room.top());
  window->resize(size);
  window->move(frame.topLeft());
}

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
  if (!opener || opener->closed || !allowPopup(opener.get())) return nullptr;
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
    OutsideDestroyWatch::ensure();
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
    // As the engine: a frame may move only the window it is the top of.
    addWindowScript(popup->page, popup->windowSecret, "popup_window", false);
    window->show();
  }
  popup->popupsWithoutGesture = popupsWithoutGestureOf(opener.get());
  popup->popupsWithoutGesture->pages << popup->page;
  if (popup->popupsWithoutGesture->used >= kPopupsWithoutGesture)
    popup->page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  if (popup->client) popup->client->OnAfterCreated(popup);
  // For what the popup loads without a navigation (a document its opener
  // writes); navigations set the interceptor themselves.
  QTimer::singleShot(0, popup->page, [page = QPointer<Page>(popup->page)] {
    if (!page) return;
    page->keepInterceptor();
    // No navigation tells a written popup's address: say the one it has.
    auto b = browserImplOf(page);
    if (b && !b->closed && b->client && page->url().isEmpty())
      b->client->OnAddressChange(b, b->frame, b->frame->GetURL());
  });
  return popup->page;
}

bool popupWindowRequest(Page* page, const QString& message) {
  if (!message.startsWith(QLatin1String(kWindowMarker))) return false;
  auto b = browserImplOf(page);
  const QStringList parts = message.mid(int(sizeof(kWindowMarker)) - 1).split(QLatin1Char(':'));
  if (!b || b->closed || b->windowSecret.isEmpty() || parts.size() != 4 ||
      parts[0] != b->windowSecret)
    return true;
  if (parts[1] == QLatin1String("held")) {
    // window.open gave null: the engine's blocking, when the budget is spent.
    const auto budget = b->popupsWithoutGesture;
    if (budget && budget->used >= kPopupsWithoutGesture) popupHeldBack(b.get());
    return true;
  }
  bool okA = false, okB = false;
  const int x = parts[2].toInt(&okA), y = parts[3].toInt(&okB);
  if (okA && okB && b->popupWindow) applyWindowRequest(b->popupWindow, parts[1], x, y);
  return true;
}

void grantUserActivation(BrowserImpl* browser, bool lasts) {
  if (browser->userActivation.hasExpired()) browser->unusedGestures = 0;
  browser->userActivation.setRemainingTime(kActivationMs);
  browser->userActivationLasts = lasts;
  if (!lasts) ++browser->unusedGestures;
}

void wirePopups() {
  onPageCreated([](QWebEnginePage* page, CefRefPtr<CefBrowser>) {
    UserInputWatch::ensure();
    auto b = browserImplOf(page);
    if (!b) return;
    b->windowSecret = newSecret();
    // Every frame tells when window.open gave it nothing.
    addWindowScript(page, b->windowSecret, "window_open", true);
  });
}

// Qt gives the page of a popup the engine's own contents after createWindow
// returns, and the interceptor set on the page before is lost with the
// contents it replaced. Each navigation, of any frame, asks here before its
// first request: set it again.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  keepInterceptor();
  runNavigationHooks(this, url, type, isMainFrame);
  return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

void Page::keepInterceptor() {
  auto b = browser.lock();
  if (b && b->interceptor) setUrlRequestInterceptor(b->interceptor);
}

}  // namespace engine

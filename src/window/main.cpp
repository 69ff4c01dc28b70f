// The main window: its form, its components and the navigation commands.
#include "window/main.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include "engine/chromium.h"
#include "engine/devtools.h"
#include "gui/actions.h"
#include "gui/anchors.h"
#include "gui/application.h"
#include "gui/key_press.h"
#include "gui/menu_shortcuts.h"
#include "gui/window_manager_watch.h"
#include "ui_main.h"
#include "window/command_keys.h"

const char* const kGameDomain = KARVESTA_GAME_DOMAIN;
const char* const kHomePage = KARVESTA_HOME_PAGE;
const char* const SearchSiteHost = KARVESTA_SEARCH_SITE_HOST;

namespace {

TMainForm* GMainForm = nullptr;

// The designed place of the window: the monitor nearest to it holds it.
const QPoint kDesignedPosition(276, 194);

QScreen* NearestScreen(QPoint point) {
  QScreen* nearest = QGuiApplication::primaryScreen();
  int best = INT_MAX;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect g = screen->geometry();
    const int dx = qMax(0, qMax(g.left() - point.x(), point.x() - g.right()));
    const int dy = qMax(0, qMax(g.top() - point.y(), point.y() - g.bottom()));
    if (dx * dx + dy * dy < best) {
      best = dx * dx + dy * dy;
      nearest = screen;
    }
  }
  return nearest;
}

// A handler bound to an event of a component: its errors end in the error
// box here, before they could unwind through the engine or the GUI library.
template <class... Args>
auto Guarded(TMainForm* form, void (TMainForm::*handler)(Args...)) {
  return [form, handler](Args... args) { RunHandler([&] { (form->*handler)(args...); }); };
}

}  // namespace

TMainForm* MainForm() { return GMainForm; }

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::TMainForm>()) {
  GMainForm = this;
  ui->setupUi(this);
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  setFont(font);
  ui->edAddress->setText(QStringLiteral("http://") + SearchSiteHost);
  KeepAnchors(ui->Panel1, QSize(864, 25));
  // The menus exist for their shortcuts only.
  for (QMenu* menu : {ui->File1, ui->est1, ui->Help1}) menu->menuAction()->setVisible(false);

  crm = new TChromium(ui->ClientArea);
  crm->setObjectName(QStringLiteral("crm"));
  crm->DefaultUrl = QString::fromUtf8(kHomePage);
  ui->Column->insertWidget(1, crm, 1);
  DevTools = new TChromiumDevTools(ui->ClientArea);
  DevTools->setObjectName(QStringLiteral("DevTools"));
  DevTools->setFixedHeight(200);
  DevTools->hide();
  ui->Column->insertWidget(3, DevTools);
  ui->Splitter->Bind(crm, DevTools);

  ActionList = new TActionList(this);
  WireActions();
  for (const TCommandKey& command : kCommandKeys)
    if (auto* item = findChild<QAction*>(QLatin1String(command.item))) item->setShortcut(QKeySequence(command.key));
  FMenuShortcuts = new TMenuShortcuts(this, ui->MainMenu, ActionList);
  for (const TCommandKey& command : kCommandKeys)
    if (auto* item = findChild<QAction*>(QLatin1String(command.item)); item && command.everywhere)
      FMenuShortcuts->ActEverywhere(item);
#ifndef NDEBUG
  // A key bound to nothing would be claimed and do nothing.
  const QStringList unhandled = CommandKeysWithoutHandler();
  if (!unhandled.isEmpty())
    qFatal("command keys without a handler: %s", qPrintable(unhandled.join(QStringLiteral(", "))));
#endif
  WireEvents();

  // The colour key (pure magenta transparent, everything else opaque) has no
  // sound form on X11: it needs a compositor and an ARGB visual, and a
  // translucent window would let the desktop through wherever the browser
  // view paints with alpha. The window stays opaque as a whole.

  crm->Load(crm->DefaultUrl);
  FormCreate(this);
}

TMainForm::~TMainForm() {
  // No key, idle refresh or engine event may reach a half-destroyed window.
  delete FMenuShortcuts;
  delete ActionList;
  delete crm;
  crm = nullptr;
  if (GMainForm == this) GMainForm = nullptr;
}

void TMainForm::WireActions() {
  auto on = [this](void (TMainForm::*handler)(QObject*)) {
    return [this, handler](QObject* sender) { (this->*handler)(sender); };
  };
  struct Binding {
    QAction* action;
    void (TMainForm::*execute)(QObject*);
    void (TMainForm::*update)(QObject*);
  };
  const Binding bindings[] = {
      {ui->actPrev, &TMainForm::actPrevExecute, &TMainForm::actPrevUpdate},
      {ui->actNext, &TMainForm::actNextExecute, &TMainForm::actNextUpdate},
      {ui->actHome, &TMainForm::actHomeExecute, &TMainForm::actHomeUpdate},
      {ui->actReload, &TMainForm::actReloadExecute, &TMainForm::actReloadUpdate},
      {ui->actGoTo, &TMainForm::actGoToExecute, nullptr},
      {ui->actGetSource, &TMainForm::actGetSourceExecute, nullptr},
      {ui->actGetText, &TMainForm::actGetTextExecute, nullptr},
      {ui->actZoomIn, &TMainForm::actZoomInExecute, nullptr},
      {ui->actZoomOut, &TMainForm::actZoomOutExecute, nullptr},
      {ui->actZoomReset, &TMainForm::actZoomResetExecute, nullptr},
      {ui->actExecuteJS, &TMainForm::actExecuteJSExecute, nullptr},
      {ui->actDom, &TMainForm::actDomExecute, nullptr},
      {ui->actDevTool, &TMainForm::actDevToolExecute, nullptr},
      {ui->actDoc, &TMainForm::actDocExecute, nullptr},
      {ui->actGroup, &TMainForm::actGroupExecute, nullptr},
      {ui->actFileScheme, &TMainForm::actFileSchemeExecute, nullptr},
      {ui->actPrint, &TMainForm::actPrintExecute, nullptr},
  };
  for (const Binding& b : bindings)
    ActionList->SetHandlers(b.action, on(b.execute), b.update ? on(b.update) : TActionList::Handler());
  // A menu item of its own, bound to no action.
  ActionList->SetHandlers(ui->Exit1, on(&TMainForm::Exit1Click));
  SetKeyPressHandler(ui->edAddress, [this](QObject* sender, QChar& key) { edAddressKeyPress(sender, key); });
}

void TMainForm::WireEvents() {
  crm->OnProcessMessageReceived = Guarded(this, &TMainForm::crmProcessMessageReceived);
  crm->OnLoadStart = Guarded(this, &TMainForm::crmLoadStart);
  crm->OnLoadEnd = Guarded(this, &TMainForm::crmLoadEnd);
  crm->OnBeforeContextMenu = Guarded(this, &TMainForm::crmBeforeContextMenu);
  crm->OnContextMenuCommand = Guarded(this, &TMainForm::crmContextMenuCommand);
  crm->OnAddressChange = Guarded(this, &TMainForm::crmAddressChange);
  crm->OnTitleChange = Guarded(this, &TMainForm::crmTitleChange);
  crm->OnStatusMessage = Guarded(this, &TMainForm::crmStatusMessage);
  crm->OnBeforeDownload = Guarded(this, &TMainForm::crmBeforeDownload);
  crm->OnDownloadUpdated = Guarded(this, &TMainForm::crmDownloadUpdated);
  crm->OnBeforePopup = Guarded(this, &TMainForm::crmBeforePopup);
  crm->OnAfterCreated = Guarded(this, &TMainForm::crmAfterCreated);
  crm->OnBeforeClose = Guarded(this, &TMainForm::crmBeforeClose);
  // May run on an engine thread: no window, no error box; it touches only its request.
  crm->OnBeforeResourceLoad = &TMainForm::crmBeforeResourceLoad;
  crm->OnCertificateError = Guarded(this, &TMainForm::crmCertificateError);
  crm->OnRenderProcessTerminated = Guarded(this, &TMainForm::crmRenderProcessTerminated);
}

QStringList TMainForm::CommandKeysWithoutHandler() const {
  QStringList unhandled;
  for (const TCommandKey& command : kCommandKeys) {
    auto* item = findChild<QAction*>(QLatin1String(command.item));
    if (!item || !ActionList->HasExecuteHandler(item)) unhandled << QLatin1String(command.item);
  }
  return unhandled;
}

QString TMainForm::StatusText() const { return ui->StatusBar->currentMessage(); }

void TMainForm::SetStatusText(const QString& text) { ui->StatusBar->showMessage(text); }

void TMainForm::FormCreate(QObject*) { FLoading = false; }

// ---------------------------------------------------------------- navigation

void TMainForm::actPrevExecute(QObject*) {
  if (CefRefPtr<CefBrowser> browser = crm->Browser()) browser->GoBack();
}

void TMainForm::actNextExecute(QObject*) {
  if (CefRefPtr<CefBrowser> browser = crm->Browser()) browser->GoForward();
}

void TMainForm::actHomeExecute(QObject*) {
  if (CefRefPtr<CefBrowser> browser = crm->Browser())
    if (CefRefPtr<CefFrame> frame = browser->GetMainFrame()) frame->LoadURL(crm->DefaultUrl);
}

void TMainForm::actReloadExecute(QObject*) {
  CefRefPtr<CefBrowser> browser = crm->Browser();
  if (!browser) return;
  if (FLoading)
    browser->StopLoad();
  else
    browser->Reload();
}

void TMainForm::actGoToExecute(QObject*) {
  if (CefRefPtr<CefBrowser> browser = crm->Browser())
    if (CefRefPtr<CefFrame> frame = browser->GetMainFrame()) frame->LoadURL(ui->edAddress->text());
}

void TMainForm::actPrevUpdate(QObject*) {
  CefRefPtr<CefBrowser> browser = crm->Browser();
  ui->actPrev->setEnabled(browser && browser->CanGoBack());
}

void TMainForm::actNextUpdate(QObject*) {
  CefRefPtr<CefBrowser> browser = crm->Browser();
  ui->actNext->setEnabled(browser && browser->CanGoForward());
}

void TMainForm::actHomeUpdate(QObject*) { ui->actHome->setEnabled(bool(crm->Browser())); }

void TMainForm::actReloadUpdate(QObject*) {
  ui->actReload->setText(FLoading ? QStringLiteral("X") : QStringLiteral("R"));
  ui->actReload->setEnabled(bool(crm->Browser()));
}

void TMainForm::edAddressKeyPress(QObject*, QChar& Key) {
  if (Key != QChar('\r') || !crm->Browser()) return;
  actGoToExecute(ui->edAddress);
  Abort();
}

void TMainForm::actDevToolExecute(QObject*) {
  if (ui->actDevTool->isChecked()) {
    DevTools->show();
    ui->Splitter->show();
    DevTools->ShowDevTools(crm->Browser(), nullptr);
  } else {
    DevTools->CloseDevTools(crm->Browser());
    ui->Splitter->hide();
    DevTools->hide();
  }
}

// ---------------------------------------------------------------- window

void TMainForm::Exit1Click(QObject*) { close(); }

void TMainForm::FormCloseQuery(QObject*, bool& CanClose) { CanClose = true; }

void TMainForm::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  RunHandler([&] { FormCloseQuery(this, canClose); });
  if (!canClose) return event->ignore();
  event->accept();
  // The main window's close ends the run, popups open or not. Outside a
  // running loop (tests) there is nothing to end.
  if (GMainForm == this && QThread::currentThread()->loopLevel() > 0) QCoreApplication::quit();
}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (FPlaced) return;
  FPlaced = true;
  Centre();
  // The window manager frames the window after mapping it, at times in
  // steps and, on a busy machine, seconds late; X reports each step (the
  // frame's extents, the reparenting, the moves), and each centres the window
  // again with the frame it now has. No event says that the framing is over:
  // the watch ends when the window first leaves its normal state (maximised,
  // full screen, minimised), so that one restored comes back where the window
  // manager kept it. Only a new frame moves the window, never the player's
  // own moves and resizes.
  FFrameWatch = WatchWindowManager(this, [this] {
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) {
      FFrameWatch->deleteLater();
      FFrameWatch = nullptr;
    } else if (FrameMargins() != FCentredMargins) {
      Centre();
    }
  });
}

QMargins TMainForm::FrameMargins() const {
  // The window's own: Qt's widget keeps an older copy.
  return windowHandle() ? windowHandle()->frameMargins() : QMargins();
}

void TMainForm::Centre() {
  const QRect area = NearestScreen(kDesignedPosition)->availableGeometry();
  FCentredMargins = FrameMargins();
  const QSize frame = size().grownBy(FCentredMargins);
  const int left = qMax(area.left(), area.left() + (area.width() - frame.width()) / 2);
  const int top = qMax(area.top(), area.top() + (area.height() - frame.height()) / 2);
  // The window itself goes inside the frame: QWidget::move would add the
  // widget's copy of the frame, which can still be an older one.
  if (QWindow* handle = windowHandle())
    handle->setPosition(left + FCentredMargins.left(), top + FCentredMargins.top());
  else
    move(left, top);
}

/*
 * Shows a browser's developer tools inside a panel, giving the engine the panel as parent window
 * and its current rectangle as bounds. The view is not stored: View() looks it up among the
 * panel's direct children for each resize, focus change or close. Without such a child, resizing
 * and focusing do only what the base widget does.
 */
#include "engine/devtools.h"

#include <QFocusEvent>
#include <QResizeEvent>

namespace {
class TDevToolsClient : public CefClient {};
}  // namespace

TChromiumDevTools::TChromiumDevTools(QWidget* parent)
    : QWidget(parent), FClient(std::make_shared<TDevToolsClient>()) {
  setFocusPolicy(Qt::StrongFocus);
}

TChromiumDevTools::~TChromiumDevTools() = default;

void TChromiumDevTools::ShowDevTools(CefRefPtr<CefBrowser> browser, const CefPoint* inspectElementAt) {
  if (!browser) return;
  CefWindowInfo info;
  info.parent = this;
  info.bounds = rect();
  info.window_name = QStringLiteral("DevTools");
  browser->GetHost()->ShowDevTools(info, FClient, CefBrowserSettings(), inspectElementAt);
}

void TChromiumDevTools::CloseDevTools(CefRefPtr<CefBrowser> browser) {
  if (!browser) return;
  // The engine owns the view and frees it when it closes the tools.
  if (QWidget* view = View()) {
    view->hide();
    // Once detached, the view is no longer deleted along with the panel, and View() no longer
    // finds it.
    view->setParent(nullptr);
  }
  browser->GetHost()->CloseDevTools();
}

QWidget* TChromiumDevTools::View() const { return findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly); }

void TChromiumDevTools::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (QWidget* view = View()) view->setGeometry(rect());
}

void TChromiumDevTools::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (QWidget* view = View()) view->setFocus(event->reason());
}

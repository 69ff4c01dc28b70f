// Popup windows and their floating address bars.
#include <QApplication>
#include <QLineEdit>

#include "gui/window_system.h"
#include "window/main.h"
#include "window/url_wnd.h"

void PopupBarRegistry::Add(int browserId, TUrl_F* bar) { FEntries.push_back({browserId, bar}); }
TUrl_F* PopupBarRegistry::Find(int browserId) const {
  for (const Entry& e : FEntries)
    if (e.browserId == browserId) return e.bar;
  return nullptr;
}
void PopupBarRegistry::Remove(int browserId) {
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it)
    if (it->browserId == browserId) {
      FEntries.erase(it);
      return;
    }
}
PopupBarRegistry& PopupBars() {
  static PopupBarRegistry registry;
  return registry;
}

namespace {

// Asked afresh at each use: the engine may give the popup another window.
CefWindowHandle PopupWindow(const CefRefPtr<CefBrowser>& browser) {
  CefRefPtr<CefBrowserHost> host = browser ? browser->GetHost() : nullptr;
  return host ? host->GetWindowHandle() : 0;
}

}  // namespace

void TMainForm::crmAfterCreated(QObject*, CefRefPtr<CefBrowser> browser) {
  if (!browser || BelongsToMainBrowser(browser, nullptr)) return;
  CefRefPtr<CefBrowserHost> host = browser->GetHost();
  // The main browser has no opener, even before crm knows its identifier.
  if (!host || !host->GetOpenerWindowHandle()) return;
  if (PopupWindow(browser) == CefWindowHandle(winId())) return;

  TWindowSystem& ws = WindowSystem();
  ws.SetBigIcon(PopupWindow(browser), QApplication::windowIcon());
  auto* bar = new TUrl_F(nullptr);
  bar->InspectHwnd = PopupWindow(browser);
  PopupBars().Add(browser->GetIdentifier(), bar);
  // Owned by its popup, the bar stays over it when the popup is raised (a
  // click into it) instead of losing its upper edge under the popup.
  ws.SetOwner(CefWindowHandle(bar->winId()), PopupWindow(browser));
  // The bar's activation may come after the steps below (X11); the popup
  // must still end in front with the keyboard focus.
  bar->FPopupFirst = true;
  bar->ShowActivated();
  ws.Restore(PopupWindow(browser));
  ws.SetForegroundWindow(PopupWindow(browser));
}

void TMainForm::crmBeforeClose(QObject*, CefRefPtr<CefBrowser> browser) {
  if (!browser) return;
  const int id = browser->GetIdentifier();
  if (TUrl_F* bar = PopupBars().Find(id)) {
    delete bar;  // its window and timer go with it
    PopupBars().Remove(id);
  }
}

void TMainForm::crmAddressChangePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, const CefString& url) {
  if (!browser) return;
  if (TUrl_F* bar = PopupBars().Find(browser->GetIdentifier())) {
    bar->edt1->setText(url);
    bar->edt1->setCursorPosition(0);  // a long address shows its start
  }
}

void TMainForm::crmTitleChangePopup(CefRefPtr<CefBrowser> browser, const CefString& title) {
  WindowSystem().SetWindowText(PopupWindow(browser), title);
}

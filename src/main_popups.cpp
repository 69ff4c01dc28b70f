// Popup windows and their floating address bars.
#include "main.h"
#include "url_wnd.h"

// Keeps popup address bars by browser id in one registry shared through PopupBars, while the
// form's popup events here do nothing. Add does not check for duplicates, so Find and Remove act
// on the oldest entry with an id.
void PopupBarRegistry::Add(int browserId, TUrl_F* bar) { FEntries.push_back({browserId, bar}); }
TUrl_F* PopupBarRegistry::Find(int browserId) const {
  for (const Entry& e : FEntries)
    if (e.browserId == browserId) return e.bar;
  return nullptr;
}
void PopupBarRegistry::Remove(int browserId) {
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it)
    if (it->browserId == browserId) {
      // Erasing can invalidate `it`, so the loop must end here.
      FEntries.erase(it);
      return;
    }
}
PopupBarRegistry& PopupBars() {
  static PopupBarRegistry registry;
  return registry;
}

void TMainForm::crmAfterCreated(QObject*, CefRefPtr<CefBrowser>) {}
void TMainForm::crmBeforeClose(QObject*, CefRefPtr<CefBrowser>) {}
void TMainForm::crmAddressChangePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&) {}
void TMainForm::crmTitleChangePopup(CefRefPtr<CefBrowser>, const CefString&) {}

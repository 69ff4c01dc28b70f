/*
 * Puts an engine browser inside a Qt widget. CreateBrowser makes the browser on demand, Load calls
 * it before navigating, and engine events return through one Client, which hands them to the
 * handlers set on the widget. Most handlers are looked up at each event and may be set at any
 * time, but OnBeforeResourceLoad is copied when the browser is created and must be set before
 * that. The Client is shared and may outlive the widget, so the destructor cuts the link before it
 * closes the browser.
 */
#include "engine/chromium.h"

#include <QFocusEvent>
#include <QPointer>

// The client shared by the control's browser and every popup it opens; it
// forwards each engine event to the control's event, with the preset result.
class TChromium::Client : public CefClient {
 public:
  explicit Client(TChromium* owner) : FOwner(owner) {}
  // Needed although FOwner is a QPointer: that clears itself only in the base class destructors,
  // after the body of ~TChromium has run.
  void Detach() { FOwner = nullptr; }

  // The pattern of the events below: no owner or no handler means the event is dropped. The
  // browser passed may be a popup's, so a handler that cares must compare it with the control's
  // own.
  void OnLoadStart(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f) override {
    if (auto* c = Owner(); c && c->OnLoadStart) c->OnLoadStart(c, b, f);
  }
  void OnLoadEnd(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f, int status) override {
    if (auto* c = Owner(); c && c->OnLoadEnd) c->OnLoadEnd(c, b, f, status);
  }
  void OnAddressChange(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f, const CefString& url) override {
    if (auto* c = Owner(); c && c->OnAddressChange) c->OnAddressChange(c, b, f, url);
  }
  void OnTitleChange(CefRefPtr<CefBrowser> b, const CefString& title) override {
    if (auto* c = Owner(); c && c->OnTitleChange) c->OnTitleChange(c, b, title);
  }
  void OnStatusMessage(CefRefPtr<CefBrowser> b, const CefString& value) override {
    if (auto* c = Owner(); c && c->OnStatusMessage) c->OnStatusMessage(c, b, value);
  }
  void OnBeforeDownload(CefRefPtr<CefBrowser> b, CefRefPtr<CefDownloadItem> item, const CefString& name,
                        CefRefPtr<CefBeforeDownloadCallback> cb) override {
    if (auto* c = Owner(); c && c->OnBeforeDownload) c->OnBeforeDownload(c, b, item, name, cb);
  }
  void OnDownloadUpdated(CefRefPtr<CefBrowser> b, CefRefPtr<CefDownloadItem> item,
                         CefRefPtr<CefDownloadItemCallback> cb) override {
    if (auto* c = Owner(); c && c->OnDownloadUpdated) c->OnDownloadUpdated(c, b, item, cb);
  }
  bool OnCertificateError(CefRefPtr<CefBrowser> b, int error, const CefString& url, CefRefPtr<CefSSLInfo> info,
                          CefRefPtr<CefRequestCallback> cb) override {
    // Preset to the CefClient default, which stands unless the handler writes to result.
    bool result = false;
    if (auto* c = Owner(); c && c->OnCertificateError) c->OnCertificateError(c, b, error, url, info, cb, result);
    return result;
  }
  CefReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f, CefRefPtr<CefRequest> r,
                                      CefRefPtr<CefRequestCallback> cb) override {
    // May come off the GUI thread: the handler is bound once and never changes.
    CefReturnValue result = RV_CONTINUE;
    // The sender is null here, unlike in the other events, so the handler must not use it. Detach
    // does not stop this call either: whatever the handler captures has to live as long as the
    // Client.
    if (auto handler = FBeforeResourceLoad) handler(nullptr, b, f, r, cb, result);
    return result;
  }
  void OnBeforeContextMenu(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f, CefRefPtr<CefContextMenuParams> p,
                           CefRefPtr<CefMenuModel> m) override {
    if (auto* c = Owner(); c && c->OnBeforeContextMenu) c->OnBeforeContextMenu(c, b, f, p, m);
  }
  bool OnContextMenuCommand(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f, CefRefPtr<CefContextMenuParams> p,
                            int id, int flags) override {
    bool result = false;
    if (auto* c = Owner(); c && c->OnContextMenuCommand) c->OnContextMenuCommand(c, b, f, p, id, flags, result);
    return result;
  }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> b, CefProcessId source,
                                CefRefPtr<CefProcessMessage> m) override {
    bool result = false;
    if (auto* c = Owner(); c && c->OnProcessMessageReceived) c->OnProcessMessageReceived(c, b, source, m, result);
    return result;
  }
  // info, client, settings and noJs are passed through unchanged in kind, so the handler can alter
  // how the popup opens as well as cancel it through result.
  bool OnBeforePopup(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f, const CefString& url, const CefString& name,
                     CefWindowOpenDisposition disposition, bool gesture, const CefPopupFeatures& features,
                     CefWindowInfo& info, CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                     bool* noJs) override {
    bool result = false;
    if (auto* c = Owner(); c && c->OnBeforePopup)
      c->OnBeforePopup(c, b, f, url, name, disposition, gesture, features, info, client, settings, noJs, result);
    return result;
  }
  // If the engine raises this before the create call returns, the control's FBrowser is still
  // null; handlers should use the browser they are given.
  void OnAfterCreated(CefRefPtr<CefBrowser> b) override {
    if (auto* c = Owner(); c && c->OnAfterCreated) c->OnAfterCreated(c, b);
  }
  void OnBeforeClose(CefRefPtr<CefBrowser> b) override {
    if (auto* c = Owner(); c && c->OnBeforeClose) c->OnBeforeClose(c, b);
  }
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> b, int status) override {
    if (auto* c = Owner(); c && c->OnRenderProcessTerminated) c->OnRenderProcessTerminated(c, b, status);
  }

  decltype(TChromium::OnBeforeResourceLoad) FBeforeResourceLoad;

 private:
  TChromium* Owner() const { return FOwner.data(); }
  QPointer<TChromium> FOwner;
};

// The Client receives a half-built control, which is fine because it only stores the pointer.
// StrongFocus accepts focus by click and by Tab, which leads to focusInEvent.
TChromium::TChromium(QWidget* parent) : QWidget(parent), FClient(std::make_shared<Client>(this)) {
  setFocusPolicy(Qt::StrongFocus);
}

TChromium::~TChromium() {
  // Comes first, so that events raised by the stop and close calls below find no owner instead of
  // a control being destroyed.
  FClient->Detach();
  if (FBrowser) {
    FBrowser->StopLoad();
    FBrowser->GetHost()->CloseBrowser(true);
  }
  FBrowser.reset();
}

bool TChromium::CreateBrowser() {
  // FCreating stops re-entry: if an event during creation calls Load, this returns false, FBrowser
  // is still null, and that address is dropped rather than a second browser made.
  if (FBrowser || FCreating) return bool(FBrowser);
  FCreating = true;
  // The request handler runs on an engine thread: bind it before the browser exists.
  FClient->FBeforeResourceLoad = OnBeforeResourceLoad;
  CefWindowInfo info;
  info.parent = this;
  // In the widget's own coordinates: an 800 by 600 control gives (0, 0, 800, 600).
  info.bounds = rect();
  FBrowser = CefBrowserHost_CreateBrowserSync(info, FClient, QString(), Options);
  // An id of 0 marks that there is no browser.
  FBrowserId = FBrowser ? FBrowser->GetIdentifier() : 0;
  // Cleared after a failure too, so the next Load tries again.
  FCreating = false;
  return bool(FBrowser);
}

void TChromium::Load(const QString& url) {
  CreateBrowser();
  if (!FBrowser) return;
  // The main frame can be null even when the browser exists; the address is then silently ignored.
  if (CefRefPtr<CefFrame> frame = FBrowser->GetMainFrame()) frame->LoadURL(url);
}

void TChromium::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Qt focus stops at this widget, so it is handed on to the engine's view.
  if (FBrowser) FBrowser->GetHost()->SetFocus(true);
}

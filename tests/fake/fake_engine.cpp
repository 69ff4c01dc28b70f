#include "fake_engine.h"

#include <QTimer>
#include <QUrl>

#include "engine/loader.h"

// Addresses follow the engine module's own rules: its code is compiled in.
#define FAKE_DECLARE_ENTRY_POINT(name, result, params) extern "C" result cef_##name params;
CEF_ENTRY_POINTS(FAKE_DECLARE_ENTRY_POINT)
#undef FAKE_DECLARE_ENTRY_POINT

namespace {

QString Bool(bool b) { return b ? "true" : "false"; }

class FakeCommandLine : public CefCommandLine {
 public:
  // Names given with their dashes keep them, as in the engine module.
  static QString Name(const CefString& name) { return name.startsWith('-') ? name : "--" + name; }
  void AppendSwitch(const CefString& name) override { FakeEngine::Get().switches << Name(name); }
  void AppendSwitchWithValue(const CefString& name, const CefString& value) override {
    FakeEngine::Get().switches << Name(name) + "=" + value;
  }
};

class FakeSchemeRegistrar : public CefSchemeRegistrar {
 public:
  bool AddCustomScheme(const CefString& name, bool standard, bool local, bool isolated) override {
    FakeEngine::Get().customSchemes << QString("%1 %2 %3 %4").arg(name).arg(int(standard)).arg(int(local)).arg(int(isolated));
    return true;
  }
};

class FakePrincipal : public CefSSLCertPrincipal {
 public:
  explicit FakePrincipal(const QString& displayName) : name(displayName) {}
  QString name;
  CefString GetDisplayName() override { return name; }
};

class FakeSSLInfo : public CefSSLInfo {
 public:
  explicit FakeSSLInfo(const QString& issuerName)
      : issuer(std::make_shared<FakePrincipal>(issuerName)) {}
  CefRefPtr<CefSSLCertPrincipal> issuer;
  CefRefPtr<CefSSLCertPrincipal> GetIssuer() override { return issuer; }
};

class FakeBeforeDownloadCallback : public CefBeforeDownloadCallback {
 public:
  void Continue(const CefString& path, bool show_dialog) override {
    FakeRecord(QString("Continue(%1, %2)").arg(path, Bool(show_dialog)));
  }
};

class FakeDownloadItemCallback : public CefDownloadItemCallback {
 public:
  void Cancel() override { FakeRecord("DownloadCancel()"); }
};

void Visit(CefRefPtr<CefStringVisitor> visitor, const QString& text) {
  if (visitor) QTimer::singleShot(0, [visitor, text] { visitor->Visit(text); });
}

CefRefPtr<CefV8Value> MakeValue(CefV8Value::Type type, const QVariant& value = {}) {
  auto v = std::make_shared<FakeV8Value>();
  v->type = type;
  v->value = value;
  return v;
}

}  // namespace

void FakeRecord(const QString& call, FakeBrowser* browser) {
  FakeEngine::Get().calls << call;
  if (browser) browser->calls << call;
}

// ---------------------------------------------------------------- values

bool FakeListValue::SetSize(size_t size) {
  while (size_t(values.size()) < size) values << QString();
  while (size_t(values.size()) > size) {
    strings.remove(values.size() - 1);
    values.removeLast();
  }
  return true;
}

bool FakeListValue::SetString(size_t index, const CefString& value) {
  if (index >= GetSize()) SetSize(index + 1);
  values[int(index)] = value;
  strings.insert(int(index));
  return true;
}

FakeProcessMessage::FakeProcessMessage(const QString& messageName, const QStringList& a) : name(messageName) {
  for (int i = 0; i < a.size(); ++i) args->SetString(size_t(i), a[i]);
}

bool FakeMenuModel::AddItem(int command_id, const CefString& label) {
  items.push_back({command_id, label});
  return true;
}

bool FakeMenuModel::AddSeparator() {
  items.push_back({-1, QString()});
  return true;
}

bool FakeV8Value::SetValue(const CefString& key, CefRefPtr<CefV8Value> v) {
  if (type != Object) return false;
  members[key] = v;
  return true;
}

void FakeRequestCallback::Continue(bool allow) { result = QString("Continue(%1)").arg(Bool(allow)); }
void FakeRequestCallback::Cancel() { result = "Cancel()"; }

void FakeRequest::SetURL(const CefString& u) {
  url = u;
  FakeRecord(QString("SetURL(%1)").arg(u));
}

// ---------------------------------------------------------------- frame, host

CefRefPtr<CefBrowser> FakeFrame::GetBrowser() { return browser ? browser->shared_from_this() : nullptr; }
void FakeFrame::LoadURL(const CefString& u) { FakeRecord(QString("LoadURL(%1)").arg(u), browser); }
void FakeFrame::LoadString(const CefString& s, const CefString& u) {
  FakeRecord(QString("LoadString(%1, %2)").arg(s, u), browser);
}
void FakeFrame::ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) {
  FakeRecord(QString("ExecuteJavaScript(%1, %2, %3)").arg(code, script_url).arg(start_line), browser);
}
void FakeFrame::GetSource(CefRefPtr<CefStringVisitor> visitor) {
  FakeRecord("GetSource()", browser);
  Visit(visitor, source);
}
void FakeFrame::GetText(CefRefPtr<CefStringVisitor> visitor) {
  FakeRecord("GetText()", browser);
  Visit(visitor, text);
}

CefRefPtr<CefBrowser> FakeHost::GetBrowser() { return browser->shared_from_this(); }
void FakeHost::SetZoomLevel(double level) {
  zoomLevel = level;
  FakeRecord(QString("SetZoomLevel(%1)").arg(level), browser);
}
void FakeHost::Print() { FakeRecord("Print()", browser); }
void FakeHost::SetFocus(bool focus) { FakeRecord(QString("SetFocus(%1)").arg(Bool(focus)), browser); }
void FakeHost::ShowDevTools(const CefWindowInfo& info, CefRefPtr<CefClient> client, const CefBrowserSettings&,
                            const CefPoint* at) {
  devToolsParent = info.parent;
  devToolsWindow = info;
  devToolsClient = client;
  FakeRecord(at ? QString("ShowDevTools(%1, %2)").arg(at->x).arg(at->y) : QString("ShowDevTools()"), browser);
}
void FakeHost::CloseDevTools() {
  devToolsParent = nullptr;
  devToolsClient.reset();
  FakeRecord("CloseDevTools()", browser);
}
void FakeHost::CloseBrowser(bool force) { FakeRecord(QString("CloseBrowser(%1)").arg(Bool(force)), browser); }

// ---------------------------------------------------------------- browser

FakeBrowser::FakeBrowser(int identifier, CefRefPtr<CefClient> browserClient)
    : id(identifier),
      client(std::move(browserClient)),
      host(std::make_shared<FakeHost>(this)),
      mainFrame(std::make_shared<FakeFrame>(this, true)),
      subFrame(std::make_shared<FakeFrame>(this, false)) {}

void FakeBrowser::GoBack() { FakeRecord("GoBack()", this); }
void FakeBrowser::GoForward() { FakeRecord("GoForward()", this); }
void FakeBrowser::Reload() { FakeRecord("Reload()", this); }
void FakeBrowser::StopLoad() { FakeRecord("StopLoad()", this); }
bool FakeBrowser::SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) {
  sentMessages << message;
  FakeRecord(QString("SendProcessMessage(%1, %2)").arg(int(target)).arg(message ? message->GetName() : ""), this);
  return true;
}

void FakeBrowser::RaiseLoadStart(bool main) {
  if (main) loading = true;
  if (client) client->OnLoadStart(shared_from_this(), main ? mainFrame : subFrame);
}

void FakeBrowser::RaiseLoadEnd(bool main, int status) {
  if (main) loading = false;
  if (client) client->OnLoadEnd(shared_from_this(), main ? mainFrame : subFrame, status);
}

void FakeBrowser::RaiseAddressChange(const QString& url, bool main) {
  (main ? mainFrame : subFrame)->url = url;
  if (client) client->OnAddressChange(shared_from_this(), main ? mainFrame : subFrame, url);
}

void FakeBrowser::RaiseTitleChange(const QString& title) {
  if (client) client->OnTitleChange(shared_from_this(), title);
}

void FakeBrowser::RaiseStatusMessage(const QString& text) {
  if (client) client->OnStatusMessage(shared_from_this(), text);
}

CefRefPtr<FakeDownloadItem> FakeBrowser::RaiseBeforeDownload(const QString& name, const QString& url) {
  auto item = std::make_shared<FakeDownloadItem>();
  item->suggestedName = name;
  item->url = url;
  if (client) client->OnBeforeDownload(shared_from_this(), item, name, std::make_shared<FakeBeforeDownloadCallback>());
  return item;
}

void FakeBrowser::RaiseDownloadUpdated(CefRefPtr<FakeDownloadItem> item) {
  if (client) client->OnDownloadUpdated(shared_from_this(), item, std::make_shared<FakeDownloadItemCallback>());
}

bool FakeBrowser::RaiseCertificateError(const QString& issuer, const QString& url, int code,
                                        CefRefPtr<FakeRequestCallback>* callback) {
  auto cb = std::make_shared<FakeRequestCallback>();
  if (callback) *callback = cb;
  return client && client->OnCertificateError(shared_from_this(), code, url, std::make_shared<FakeSSLInfo>(issuer), cb);
}

CefReturnValue FakeBrowser::RaiseBeforeResourceLoad(CefRefPtr<FakeRequest> request, bool main) {
  if (!client) return RV_CONTINUE;
  return client->OnBeforeResourceLoad(shared_from_this(), main ? mainFrame : subFrame, request,
                                      std::make_shared<FakeRequestCallback>());
}

CefRefPtr<FakeMenuModel> FakeBrowser::RaiseBeforeContextMenu(int x, int y) {
  auto model = std::make_shared<FakeMenuModel>();
  auto params = std::make_shared<FakeContextMenuParams>();
  params->x = x;
  params->y = y;
  if (client) client->OnBeforeContextMenu(shared_from_this(), mainFrame, params, model);
  return model;
}

bool FakeBrowser::RaiseContextMenuCommand(int commandId, int x, int y) {
  auto params = std::make_shared<FakeContextMenuParams>();
  params->x = x;
  params->y = y;
  return client && client->OnContextMenuCommand(shared_from_this(), mainFrame, params, commandId, 0);
}

bool FakeBrowser::RaiseProcessMessage(const QString& name, const QStringList& args) {
  return client && client->OnProcessMessageReceived(shared_from_this(), PID_RENDERER,
                                                    std::make_shared<FakeProcessMessage>(name, args));
}

void FakeBrowser::RaiseRenderProcessTerminated(int status) {
  if (client) client->OnRenderProcessTerminated(shared_from_this(), status);
}

CefRefPtr<FakeBrowser> FakeBrowser::OpenPopup(const QString& url, CefWindowHandle window) {
  CefWindowInfo info;
  CefRefPtr<CefClient> popupClient = client;
  CefBrowserSettings settings;
  bool noJs = false;
  // As the engine module does: the target is not known yet, nor whether a gesture opened it.
  if (client && client->OnBeforePopup(shared_from_this(), mainFrame, QString(), QString(), WOD_NEW_POPUP, false,
                                      CefPopupFeatures(), info, popupClient, settings, &noJs))
    return nullptr;
  FakeEngine& engine = FakeEngine::Get();
  auto opened = std::make_shared<FakeBrowser>(engine.nextBrowserId++, popupClient);
  opened->popup = true;
  opened->host->windowHandle = window ? window : engine.nextWindowHandle++;
  opened->host->openerHandle = host->windowHandle ? host->windowHandle : 1;
  opened->mainFrame->url = url;
  engine.browsers << opened;
  FakeRecord(QString("OpenPopup(%1)").arg(url), this);
  opened->RaiseAfterCreated();
  return opened;
}

void FakeBrowser::RaiseAfterCreated() {
  if (client) client->OnAfterCreated(shared_from_this());
}

void FakeBrowser::RaiseBeforeClose() {
  if (client) client->OnBeforeClose(shared_from_this());
}

// ---------------------------------------------------------------- engine

FakeEngine& FakeEngine::Get() {
  static FakeEngine engine;
  return engine;
}

void FakeEngine::Reset() { *this = FakeEngine(); }

void FakeEngine::Install() {
  Reset();
  SetEngineEntryPointsForTesting(EntryPoints());
}

CefRefPtr<FakeBrowser> FakeEngine::Find(int id) const {
  for (const auto& b : browsers)
    if (b->id == id) return b;
  return nullptr;
}

CefRefPtr<FakeBrowser> FakeEngine::CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client,
                                                 const QString& url) {
  FakeRecord(QString("CreateBrowserSync(%1)").arg(url));
  if (!createsBrowsers) return nullptr;
  auto browser = std::make_shared<FakeBrowser>(nextBrowserId++, client);
  browser->parent = info.parent;
  browser->host->windowHandle = info.parent ? info.parent->window()->winId() : nextWindowHandle++;
  browser->mainFrame->url = url;
  browsers << browser;
  // As the engine module does: before the caller has the browser, so before
  // the control knows its identifier.
  browser->RaiseAfterCreated();
  return browser;
}

const CefEntryPoints& FakeEngine::EntryPoints() {
  static const CefEntryPoints table = {
      [](const CefMainArgs&, CefRefPtr<CefApp> application, void*) -> int {
        FakeEngine& e = Get();
        FakeRecord("ExecuteProcess()");
        if (e.processType.isEmpty()) return -1;
        if (application) {
          application->OnBeforeCommandLineProcessing(e.processType, std::make_shared<FakeCommandLine>());
          application->OnRegisterCustomSchemes(std::make_shared<FakeSchemeRegistrar>());
        }
        return e.executeExitCode;
      },
      [](CefMainArgs&, const CefSettings& given, CefRefPtr<CefApp> application, void*) -> bool {
        FakeEngine& e = Get();
        FakeRecord("Initialize()");
        e.settings = given;
        e.app = application;
        e.initialized = true;
        if (application) {
          application->OnBeforeCommandLineProcessing(QString(), std::make_shared<FakeCommandLine>());
          application->OnRegisterCustomSchemes(std::make_shared<FakeSchemeRegistrar>());
        }
        return true;
      },
      [] {
        FakeRecord("Shutdown()");
        Get().initialized = false;
        Get().app.reset();
      },
      [] {},
      [](const CefString& scheme, const CefString& domain, CefRefPtr<CefSchemeHandlerFactory> factory) -> bool {
        Get().schemeFactories[scheme + "/" + domain] = factory;
        FakeRecord(QString("RegisterSchemeHandlerFactory(%1, %2)").arg(scheme, domain));
        return true;
      },
      [](const CefString& name, const CefString& code, CefRefPtr<CefV8Handler> handler) -> bool {
        Get().extensions.push_back({name, code, handler});
        FakeRecord(QString("RegisterExtension(%1)").arg(name));
        return true;
      },
      cef_parse_url,
      cef_create_url,
      [](const CefWindowInfo& info, CefRefPtr<CefClient> client, const CefString& url,
         const CefBrowserSettings&) -> CefRefPtr<CefBrowser> { return Get().CreateBrowser(info, client, url); },
      [](const CefString& name) -> CefRefPtr<CefProcessMessage> { return std::make_shared<FakeProcessMessage>(name); },
      []() -> CefRefPtr<CefV8Context> { return Get().currentContext; },
      [] { return MakeValue(CefV8Value::Undefined); },
      [](const CefString& s) { return MakeValue(CefV8Value::String, s); },
      [] { return MakeValue(CefV8Value::Object); },
      [](const CefString& name, CefRefPtr<CefV8Handler> handler) -> CefRefPtr<CefV8Value> {
        auto v = std::make_shared<FakeV8Value>();
        v->type = CefV8Value::Function;
        v->functionName = name;
        v->handler = handler;
        return v;
      },
  };
  return table;
}

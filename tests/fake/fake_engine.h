// An in-memory engine for unit tests: implements every interface of cef.h,
// records every call the program makes and lets a test raise every event.
//
// Calls are recorded as texts "Name(arg, arg)" in FakeEngine::Get().calls, in
// order; each browser also keeps its own list in FakeBrowser::calls.
//
// Addresses follow the engine module's rules, its own code (QUrl, strict mode): parsing
// fails on an empty, invalid or relative address; parts are fully encoded,
// the port empty when none, origin "scheme://host[:port]/" when there is a
// host, path "/" for a host without one, the query without "?". Creating uses
// spec when given; otherwise composes scheme://user:pass@host:port/path?query
// and fails without a scheme or with a bad port.
#pragma once

#include <QMap>
#include <QPointer>
#include <QSet>
#include <QVector>
#include <QWidget>
#include <functional>

#include "engine/cef_entry_points.h"

class FakeBrowser;

void FakeRecord(const QString& call, FakeBrowser* browser = nullptr);

class FakeListValue : public CefListValue {
 public:
  QStringList values;
  size_t GetSize() override { return size_t(values.size()); }
  bool SetSize(size_t size);
  CefString GetString(size_t index) override { return index < GetSize() ? values[int(index)] : QString(); }
  bool SetString(size_t index, const CefString& value) override;
  // As the module's: an entry made by SetSize alone holds no string.
  bool IsString(size_t index) override { return strings.contains(int(index)); }
  QSet<int> strings;
};

class FakeProcessMessage : public CefProcessMessage {
 public:
  explicit FakeProcessMessage(const QString& name, const QStringList& args = {});
  QString name;
  CefRefPtr<FakeListValue> args = std::make_shared<FakeListValue>();
  CefString GetName() override { return name; }
  CefRefPtr<CefListValue> GetArgumentList() override { return args; }
};

class FakeFrame : public CefFrame {
 public:
  FakeFrame(FakeBrowser* owner, bool isMain) : browser(owner), main(isMain) {}
  FakeBrowser* browser;  // the browser owns its frames
  bool main;
  QString url, source, text;  // what GetURL, GetSource and GetText give
  bool IsMain() override { return main; }
  CefString GetURL() override { return url; }
  CefRefPtr<CefBrowser> GetBrowser() override;
  void LoadURL(const CefString& u) override;
  void LoadString(const CefString& string_val, const CefString& u) override;
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) override;
  // Delivered later, from the event loop, as the engine does.
  void GetSource(CefRefPtr<CefStringVisitor> visitor) override;
  void GetText(CefRefPtr<CefStringVisitor> visitor) override;
};

class FakeHost : public CefBrowserHost {
 public:
  explicit FakeHost(FakeBrowser* owner) : browser(owner) {}
  FakeBrowser* browser;
  CefWindowHandle windowHandle = 0, openerHandle = 0;
  double zoomLevel = 0;
  QPointer<QWidget> devToolsParent;  // the window the dev tools were shown in; null once closed
  CefWindowInfo devToolsWindow;      // as the last ShowDevTools got it
  CefRefPtr<CefClient> devToolsClient;
  CefRefPtr<CefBrowser> GetBrowser() override;
  CefWindowHandle GetWindowHandle() override { return windowHandle; }
  CefWindowHandle GetOpenerWindowHandle() override { return openerHandle; }
  double GetZoomLevel() override { return zoomLevel; }
  void SetZoomLevel(double level) override;
  void Print() override;
  void SetFocus(bool focus) override;
  void ShowDevTools(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefBrowserSettings& settings,
                    const CefPoint* inspect_element_at) override;
  void CloseDevTools() override;
  void CloseBrowser(bool force_close) override;
};

// Objects handed to the client with events; tests read what the program did to them.
class FakeRequestCallback : public CefRequestCallback {
 public:
  QString result;  // "Continue(true)", "Continue(false)", "Cancel()" or empty
  void Continue(bool allow) override;
  void Cancel() override;
};

class FakeRequest : public CefRequest {
 public:
  QString url;
  CefString GetURL() override { return url; }
  void SetURL(const CefString& u) override;
};

class FakeDownloadItem : public CefDownloadItem {
 public:
  bool inProgress = true, complete = false, canceled = false, interrupted = false;
  QString reason;
  int percent = -1;
  int64_t total = -1, received = 0;
  uint32_t id = 1;
  QString url, suggestedName, fullPath;
  bool IsInProgress() override { return inProgress; }
  bool IsComplete() override { return complete; }
  bool IsCanceled() override { return canceled; }
  bool IsInterrupted() override { return interrupted; }
  CefString GetInterruptReason() override { return reason; }
  int GetPercentComplete() override { return percent; }
  int64_t GetTotalBytes() override { return total; }
  int64_t GetReceivedBytes() override { return received; }
  uint32_t GetId() override { return id; }
  CefString GetURL() override { return url; }
  CefString GetSuggestedFileName() override { return suggestedName; }
  CefString GetFullPath() override { return fullPath; }
};

class FakeMenuModel : public CefMenuModel {
 public:
  struct Item {
    int id;  // -1: separator
    QString label;
  };
  QVector<Item> items;
  bool AddItem(int command_id, const CefString& label) override;
  bool AddSeparator() override;
  int GetCount() override { return items.size(); }
  int GetCommandIdAt(int i) override { return i >= 0 && i < items.size() ? items[i].id : -1; }
  CefString GetLabelAt(int i) override { return i >= 0 && i < items.size() ? items[i].label : QString(); }
};

class FakeContextMenuParams : public CefContextMenuParams {
 public:
  int x = 0, y = 0;
  int GetXCoord() override { return x; }
  int GetYCoord() override { return y; }
};

// A script value: a plain tree the test can inspect.
class FakeV8Value : public CefV8Value {
 public:
  Type type = Undefined;
  QVariant value;
  QMap<QString, CefRefPtr<CefV8Value>> members;
  QString functionName;
  CefRefPtr<CefV8Handler> handler;
  Type GetType() override { return type; }
  CefString GetStringValue() override { return type == String ? value.toString() : QString(); }
  QVariant GetValue() override { return value; }
  QStringList GetKeys() override { return members.keys(); }
  CefRefPtr<CefV8Value> GetValue(const CefString& key) override { return members.value(key); }
  bool SetValue(const CefString& key, CefRefPtr<CefV8Value> v) override;
  CefString GetFunctionName() override { return functionName; }
};

class FakeV8Context : public CefV8Context {
 public:
  CefRefPtr<CefBrowser> browser;
  CefRefPtr<CefBrowser> GetBrowser() override { return browser; }
};

class FakeBrowser : public CefBrowser, public std::enable_shared_from_this<FakeBrowser> {
 public:
  FakeBrowser(int id, CefRefPtr<CefClient> client);
  int id;
  CefRefPtr<CefClient> client;  // where the raised events go
  CefRefPtr<FakeHost> host;
  CefRefPtr<FakeFrame> mainFrame, subFrame;
  bool popup = false, canGoBack = false, canGoForward = false, loading = false;
  QWidget* parent = nullptr;  // the window given at creation
  QStringList calls;          // this browser's part of the log
  QVector<CefRefPtr<CefProcessMessage>> sentMessages;

  void SetNoMainFrame() { mainFrame.reset(); }

  CefRefPtr<CefBrowserHost> GetHost() override { return host; }
  CefRefPtr<CefFrame> GetMainFrame() override { return mainFrame; }
  int GetIdentifier() override { return id; }
  bool IsPopup() override { return popup; }
  bool CanGoBack() override { return canGoBack; }
  bool CanGoForward() override { return canGoForward; }
  void GoBack() override;
  void GoForward() override;
  void Reload() override;
  void StopLoad() override;
  bool IsLoading() override { return loading; }
  bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override;

  // Events, raised to the client. `main` picks the main frame or the sub frame.
  void RaiseLoadStart(bool main = true);
  void RaiseLoadEnd(bool main = true, int httpStatusCode = 200);
  void RaiseAddressChange(const QString& url, bool main = true);
  void RaiseTitleChange(const QString& title);
  void RaiseStatusMessage(const QString& text);
  CefRefPtr<FakeDownloadItem> RaiseBeforeDownload(const QString& suggestedName, const QString& url = "http://d/f");
  void RaiseDownloadUpdated(CefRefPtr<FakeDownloadItem> item);
  // The return value of the handler; the callback tells what it did.
  bool RaiseCertificateError(const QString& issuer, const QString& url = "https://bad/", int code = -202,
                             CefRefPtr<FakeRequestCallback>* callback = nullptr);
  CefReturnValue RaiseBeforeResourceLoad(CefRefPtr<FakeRequest> request, bool main = true);
  CefRefPtr<FakeMenuModel> RaiseBeforeContextMenu(int x, int y);
  bool RaiseContextMenuCommand(int commandId, int x = 0, int y = 0);
  bool RaiseProcessMessage(const QString& name, const QStringList& args = {});
  void RaiseRenderProcessTerminated(int status = 1);
  // A page of this browser opens a window: before-popup, then (unless the
  // client cancels) a new popup browser with this one's client and after-created.
  CefRefPtr<FakeBrowser> OpenPopup(const QString& url, CefWindowHandle window = 0);
  void RaiseAfterCreated();
  void RaiseBeforeClose();
};

class FakeEngine {
 public:
  static FakeEngine& Get();
  // Resets every state and log and makes this the engine the program calls.
  void Install();
  void Reset();

  QStringList calls;
  bool createsBrowsers = true;   // false: browser creation gives null
  int nextBrowserId = 1;
  CefWindowHandle nextWindowHandle = 0x1000;
  QVector<CefRefPtr<FakeBrowser>> browsers;  // every browser made, in order
  CefRefPtr<FakeBrowser> Last() const { return browsers.isEmpty() ? nullptr : browsers.last(); }
  CefRefPtr<FakeBrowser> Find(int id) const;

  // Process start: "" is the browser process; otherwise execute-process runs
  // the application's hooks and returns executeExitCode.
  QString processType;
  int executeExitCode = 0;
  QStringList switches;       // appended through the command-line hook, "--name" or "--name=value"
  QStringList customSchemes;  // "name standard local isolated" as 0/1
  QMap<QString, CefRefPtr<CefSchemeHandlerFactory>> schemeFactories;  // "scheme/domain"
  struct Extension {
    QString name, code;
    CefRefPtr<CefV8Handler> handler;
  };
  QVector<Extension> extensions;
  CefRefPtr<CefV8Context> currentContext;
  CefRefPtr<CefApp> app;
  CefSettings settings;  // as initialisation got them
  bool initialized = false;

  CefRefPtr<FakeBrowser> CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const QString& url);
  static const CefEntryPoints& EntryPoints();
};

// The engine interface the program calls. Objects are reference-counted
// interfaces; the engine module implements them, the fake engine of the unit
// tests too. Only plain Qt Core/Widgets types cross this boundary.
#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QVariant>
#include <cstdint>
#include <memory>

class QWidget;

template <class T>
using CefRefPtr = std::shared_ptr<T>;
using CefString = QString;  // UTF-16 throughout
// Native window id of a top-level window (X11 Window); 0 = none.
using CefWindowHandle = quintptr;

enum CefProcessId { PID_BROWSER = 0, PID_RENDERER = 1 };
enum CefReturnValue { RV_CANCEL = 0, RV_CONTINUE = 1, RV_CONTINUE_ASYNC = 2 };
enum cef_log_severity_t { LOGSEVERITY_DEFAULT = 0, LOGSEVERITY_VERBOSE = 1, LOGSEVERITY_INFO = 2,
                          LOGSEVERITY_WARNING = 3, LOGSEVERITY_ERROR = 4, LOGSEVERITY_DISABLE = 99 };
enum CefWindowOpenDisposition { WOD_UNKNOWN = 0, WOD_NEW_FOREGROUND_TAB, WOD_NEW_BACKGROUND_TAB,
                                WOD_NEW_POPUP, WOD_NEW_WINDOW };

class CefApp;
class CefBrowser;
class CefBrowserHost;
class CefClient;
class CefFrame;

// ---------------------------------------------------------------- values

class CefListValue {
 public:
  virtual ~CefListValue() = default;
  virtual CefString GetString(size_t index) = 0;  // empty when absent or not a string
  virtual bool SetString(size_t index, const CefString& value) = 0;
  // The program calls none of these: tests read the engine's state with them.
  virtual size_t GetSize() = 0;
  virtual bool IsString(size_t index) = 0;
};

class CefProcessMessage {
 public:
  virtual ~CefProcessMessage() = default;
  virtual CefString GetName() = 0;
  virtual CefRefPtr<CefListValue> GetArgumentList() = 0;
};

struct CefURLParts {
  CefString spec, scheme, username, password, host, port, origin, path, query;
};

struct CefPoint {
  int x = 0, y = 0;
};

// ---------------------------------------------------------------- settings

struct CefMainArgs {
  // On this platform engine initialisation appends the engine's switches to
  // this vector, which the program then hands to the GUI application object.
  int argc = 0;
  char** argv = nullptr;
};

// The engine's settings record.
struct CefSettings {
  size_t size = sizeof(CefSettings);
  // What the module reads.
  CefString cache_path;
  bool single_process = false;
  int remote_debugging_port = 0;
  int log_severity = LOGSEVERITY_DISABLE;
  // The rest of the record: the program leaves each zero or empty, and the
  // module reads none of them (the engine here has no use for them).
  bool no_sandbox = false;
  CefString browser_subprocess_path;
  bool multi_threaded_message_loop = false;
  bool windowless_rendering_enabled = false;
  bool command_line_args_disabled = false;
  CefString user_data_path;
  bool persist_session_cookies = false;
  CefString user_agent;
  CefString product_version;
  CefString locale;
  CefString log_file;
  CefString javascript_flags;
  CefString resources_dir_path;
  CefString locales_dir_path;
  bool pack_loading_disabled = false;
  int uncaught_exception_stack_size = 0;
  bool ignore_certificate_errors = false;
  uint32_t background_color = 0;
  CefString accept_language_list;
};

struct CefBrowserSettings {
  bool plugins = true;
  bool javascript = true;
};

struct CefWindowInfo {
  QWidget* parent = nullptr;  // the child view covers the parent's client area
  QRect bounds;
  CefString window_name;
};

struct CefPopupFeatures {
  int x = 0, y = 0, width = 0, height = 0;
  bool xSet = false, ySet = false, widthSet = false, heightSet = false;
};

// ---------------------------------------------------------------- callbacks

class CefCallback {
 public:
  virtual ~CefCallback() = default;
  virtual void Continue() = 0;
  virtual void Cancel() = 0;
};

class CefRequestCallback {
 public:
  virtual ~CefRequestCallback() = default;
  virtual void Continue(bool allow) = 0;
  virtual void Cancel() = 0;
};

class CefStringVisitor {
 public:
  virtual ~CefStringVisitor() = default;
  virtual void Visit(const CefString& string) = 0;
};

class CefBeforeDownloadCallback {
 public:
  virtual ~CefBeforeDownloadCallback() = default;
  virtual void Continue(const CefString& download_path, bool show_dialog) = 0;
};

class CefDownloadItemCallback {
 public:
  virtual ~CefDownloadItemCallback() = default;
  virtual void Cancel() = 0;
};

// ---------------------------------------------------------------- objects

class CefRequest {
 public:
  virtual ~CefRequest() = default;
  virtual CefString GetURL() = 0;
  virtual void SetURL(const CefString& url) = 0;
};

class CefResponse {
 public:
  virtual ~CefResponse() = default;
  virtual void SetStatus(int status) = 0;
  virtual void SetStatusText(const CefString& text) = 0;
  virtual void SetMimeType(const CefString& type) = 0;
};

class CefSSLCertPrincipal {
 public:
  virtual ~CefSSLCertPrincipal() = default;
  virtual CefString GetDisplayName() = 0;
};

class CefSSLInfo {
 public:
  virtual ~CefSSLInfo() = default;
  virtual CefRefPtr<CefSSLCertPrincipal> GetIssuer() = 0;
};

class CefMenuModel {
 public:
  virtual ~CefMenuModel() = default;
  virtual bool AddItem(int command_id, const CefString& label) = 0;
  // The program calls none of these: tests read and extend the engine's menu.
  virtual bool AddSeparator() = 0;
  virtual int GetCount() = 0;
  virtual int GetCommandIdAt(int index) = 0;
  virtual CefString GetLabelAt(int index) = 0;
};

class CefContextMenuParams {
 public:
  virtual ~CefContextMenuParams() = default;
  // In the coordinates of the browser view in which the menu was opened.
  virtual int GetXCoord() = 0;
  virtual int GetYCoord() = 0;
};

class CefDownloadItem {
 public:
  virtual ~CefDownloadItem() = default;
  virtual bool IsInProgress() = 0;
  // Failed rather than cancelled by the user; the reason as a sentence.
  virtual bool IsInterrupted() { return false; }
  virtual CefString GetInterruptReason() { return CefString(); }
  virtual int GetPercentComplete() = 0;  // -1 while the size is unknown
  virtual uint32_t GetId() = 0;
  virtual CefString GetURL() = 0;
  virtual CefString GetSuggestedFileName() = 0;
  virtual CefString GetFullPath() = 0;
  // The program calls none of these: tests follow the engine's downloads with them.
  virtual bool IsComplete() = 0;
  virtual bool IsCanceled() = 0;
  virtual int64_t GetTotalBytes() = 0;
  virtual int64_t GetReceivedBytes() = 0;
};

class CefCommandLine {
 public:
  virtual ~CefCommandLine() = default;
  virtual void AppendSwitch(const CefString& name) = 0;
  virtual void AppendSwitchWithValue(const CefString& name, const CefString& value) = 0;
};

class CefSchemeRegistrar {
 public:
  virtual ~CefSchemeRegistrar() = default;
  virtual bool AddCustomScheme(const CefString& scheme_name, bool is_standard, bool is_local,
                               bool is_display_isolated) = 0;
};

class CefFrame {
 public:
  virtual ~CefFrame() = default;
  virtual bool IsMain() = 0;
  virtual CefString GetURL() = 0;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual void LoadURL(const CefString& url) = 0;
  // The page shows under `url` exactly, whatever its size.
  virtual void LoadString(const CefString& string_val, const CefString& url) = 0;
  virtual void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) = 0;
  // Asynchronous: the visitor gets the whole text in one call, on the GUI thread.
  virtual void GetSource(CefRefPtr<CefStringVisitor> visitor) = 0;
  virtual void GetText(CefRefPtr<CefStringVisitor> visitor) = 0;
};

class CefBrowserHost {
 public:
  virtual ~CefBrowserHost() = default;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  // The browser's top-level window (a popup's own window; the main browser's
  // is the window that holds its view).
  virtual CefWindowHandle GetWindowHandle() = 0;
  // Non-zero for a popup: the window of the browser that opened it.
  virtual CefWindowHandle GetOpenerWindowHandle() = 0;
  virtual double GetZoomLevel() = 0;
  virtual void SetZoomLevel(double zoomLevel) = 0;
  virtual void Print() = 0;
  virtual void SetFocus(bool focus) = 0;
  // inspect_element_at: null for none.
  virtual void ShowDevTools(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                            const CefBrowserSettings& settings, const CefPoint* inspect_element_at) = 0;
  virtual void CloseDevTools() = 0;
  virtual void CloseBrowser(bool force_close) = 0;
};

class CefBrowser {
 public:
  virtual ~CefBrowser() = default;
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;  // null when none
  virtual int GetIdentifier() = 0;
  virtual bool CanGoBack() = 0;
  virtual bool CanGoForward() = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Reload() = 0;
  virtual void StopLoad() = 0;
  virtual bool SendProcessMessage(CefProcessId target_process, CefRefPtr<CefProcessMessage> message) = 0;
  // The program calls none of these (a popup is one with an opener window):
  // tests read the engine's state with them.
  virtual bool IsPopup() = 0;
  virtual bool IsLoading() = 0;
};

// ---------------------------------------------------------------- script

class CefV8Value;
using CefV8ValueList = QVector<CefRefPtr<CefV8Value>>;

class CefV8Context {
 public:
  virtual ~CefV8Context() = default;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
};

// A script value as native code sees it. Functions and objects are
// described, not held: the engine rebuilds them in the page.
class CefV8Value {
 public:
  enum Type { Undefined, Null, Bool, Int, Double, String, Object, Function };
  virtual ~CefV8Value() = default;
  virtual Type GetType() = 0;
  bool IsUndefined() { return GetType() == Undefined; }
  bool IsNull() { return GetType() == Null; }
  bool IsString() { return GetType() == String; }
  bool IsObject() { return GetType() == Object; }
  bool IsFunction() { return GetType() == Function; }
  virtual CefString GetStringValue() = 0;
  virtual QVariant GetValue() = 0;  // bool, int, double or string
  // Object: its properties; Function: its name.
  virtual QStringList GetKeys() = 0;
  virtual CefRefPtr<CefV8Value> GetValue(const CefString& key) = 0;
  virtual bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value) = 0;
  virtual CefString GetFunctionName() = 0;
};

class CefV8Handler {
 public:
  virtual ~CefV8Handler() = default;
  // Runs for each native function that extension code calls. True when handled.
  virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                       CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
};

// ---------------------------------------------------------------- handlers

class CefResourceHandler {
 public:
  virtual ~CefResourceHandler() = default;
  // Synchronous on this platform: call callback->Continue() before returning
  // true, or return false to fail the request.
  virtual bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) = 0;
  // response_length -1 when unknown; a non-empty redirect_url redirects.
  virtual void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& response_length,
                                  CefString& redirect_url) = 0;
  // May run on an engine I/O thread. False at the end of the data.
  virtual bool ReadResponse(void* data_out, int bytes_to_read, int& bytes_read, CefRefPtr<CefCallback> callback) = 0;
  // Before the first read: moves past up to bytes_to_skip bytes of the body
  // (fewer at its end). False when the handler cannot; the engine then reads
  // past them.
  virtual bool Skip(int64_t bytes_to_skip, int64_t& bytes_skipped, CefRefPtr<CefCallback> callback) {
    (void)bytes_to_skip, (void)callback;
    bytes_skipped = 0;
    return false;
  }
  virtual void Cancel() = 0;
};

class CefSchemeHandlerFactory {
 public:
  virtual ~CefSchemeHandlerFactory() = default;
  virtual CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                               const CefString& scheme_name, CefRefPtr<CefRequest> request) = 0;
};

class CefRenderProcessHandler {
 public:
  virtual ~CefRenderProcessHandler() = default;
  // Once, before the first page exists; register script extensions here.
  virtual void OnWebKitInitialized() {}
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>) {
    return false;
  }
};

class CefBrowserProcessHandler {
 public:
  virtual ~CefBrowserProcessHandler() = default;
  // Once, when the browser context (the profile) exists.
  virtual void OnContextInitialized() {}
};

class CefResourceBundleHandler {
 public:
  virtual ~CefResourceBundleHandler() = default;
};

class CefApp {
 public:
  virtual ~CefApp() = default;
  virtual void OnBeforeCommandLineProcessing(const CefString& /*process_type*/, CefRefPtr<CefCommandLine> /*command_line*/) {}
  virtual void OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> /*registrar*/) {}
  virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
  virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

// Every event of a browser and of the popups it opens reaches its client.
// The defaults are the engine's own behaviour.
class CefClient {
 public:
  virtual ~CefClient() = default;
  // load
  virtual void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>) {}
  virtual void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int /*httpStatusCode*/) {}
  // display
  virtual void OnAddressChange(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& /*url*/) {}
  virtual void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& /*title*/) {}
  virtual void OnStatusMessage(CefRefPtr<CefBrowser>, const CefString& /*value*/) {}
  // downloads
  virtual void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString& /*suggested_name*/,
                                CefRefPtr<CefBeforeDownloadCallback>) {}
  virtual void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>,
                                 CefRefPtr<CefDownloadItemCallback>) {}
  // requests; this module raises OnBeforeResourceLoad on the GUI thread, but a
  // handler touches only its request, as an engine may raise it on its I/O thread
  virtual bool OnCertificateError(CefRefPtr<CefBrowser>, int /*cert_error*/, const CefString& /*request_url*/,
                                  CefRefPtr<CefSSLInfo>, CefRefPtr<CefRequestCallback>) {
    return false;
  }
  virtual CefReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                              CefRefPtr<CefRequestCallback>) {
    return RV_CONTINUE;
  }
  // context menu
  virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                   CefRefPtr<CefMenuModel>) {}
  virtual bool OnContextMenuCommand(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                    int /*command_id*/, int /*event_flags*/) {
    return false;
  }
  // messages
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>) {
    return false;
  }
  // life span; true from OnBeforePopup cancels the popup
  virtual bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& /*target_url*/,
                             const CefString& /*target_frame_name*/, CefWindowOpenDisposition /*target_disposition*/,
                             bool /*user_gesture*/, const CefPopupFeatures& /*popupFeatures*/, CefWindowInfo& /*windowInfo*/,
                             CefRefPtr<CefClient>& /*client*/, CefBrowserSettings& /*settings*/, bool* /*no_javascript_access*/) {
    return false;
  }
  virtual void OnAfterCreated(CefRefPtr<CefBrowser>) {}
  virtual void OnBeforeClose(CefRefPtr<CefBrowser>) {}
  // render process gone; the default leaves the engine's error page
  virtual void OnRenderProcessTerminated(CefRefPtr<CefBrowser>, int /*status*/) {}
};

// ---------------------------------------------------------------- global

// The entry points the engine module exports (extern "C", named in
// cef_entry_points.h). Program code calls the wrappers below, which go
// through the table that LoadEngine resolved.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windows_sandbox_info);
bool CefInitialize(CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windows_sandbox_info);
void CefShutdown();
void CefDoMessageLoopWork();
bool CefRegisterSchemeHandlerFactory(const CefString& scheme_name, const CefString& domain_name,
                                     CefRefPtr<CefSchemeHandlerFactory> factory);
bool CefRegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                          CefRefPtr<CefV8Handler> handler);
bool CefParseURL(const CefString& url, CefURLParts& parts);
bool CefCreateURL(const CefURLParts& parts, CefString& url);
CefRefPtr<CefBrowser> CefBrowserHost_CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                       const CefString& url, const CefBrowserSettings& settings);
CefRefPtr<CefProcessMessage> CefProcessMessage_Create(const CefString& name);
CefRefPtr<CefV8Context> CefV8Context_GetCurrentContext();
CefRefPtr<CefV8Value> CefV8Value_CreateUndefined();
CefRefPtr<CefV8Value> CefV8Value_CreateString(const CefString& value);
CefRefPtr<CefV8Value> CefV8Value_CreateObject();
CefRefPtr<CefV8Value> CefV8Value_CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler);

// The main window: the browser view with a hidden browser shell around it.
#pragma once

#include <QMainWindow>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <memory>

#include "engine/cef.h"

class QAction;
class QCloseEvent;
class QKeyEvent;
class TChromium;
class TChromiumDevTools;
class TUrl_F;
class TActionList;
class TMenuShortcuts;
class QShowEvent;

namespace Ui {
class TMainForm;
}

// The game and the search site; fixed at build time.
extern const char* const kGameDomain;
extern const char* const kHomePage;
extern const char* const SearchSiteHost;

constexpr int InspectElementCommand = 7241221;

// Popup browser identifier -> its address bar, in the order of creation. It
// does not own the bars.
class PopupBarRegistry {
 public:
  void Add(int browserId, TUrl_F* bar);
  TUrl_F* Find(int browserId) const;  // null when absent
  void Remove(int browserId);         // the first entry of that identifier
  int Count() const { return int(FEntries.size()); }

 private:
  struct Entry {
    int browserId;
    TUrl_F* bar;
  };
  std::vector<Entry> FEntries;
};
PopupBarRegistry& PopupBars();

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  std::unique_ptr<Ui::TMainForm> ui;
  // Components that the form description cannot hold.
  TChromium* crm = nullptr;
  TChromiumDevTools* DevTools = nullptr;
  TActionList* ActionList = nullptr;

  bool FLoading = false;

  bool BelongsToMainBrowser(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) const;
  // The items of command_keys.h that are missing or run no handler.
  QStringList CommandKeysWithoutHandler() const;
  QString StatusText() const;
  void SetStatusText(const QString& text);

  // Navigation (one handler per action and event).
  void actPrevExecute(QObject* Sender);
  void actNextExecute(QObject* Sender);
  void actHomeExecute(QObject* Sender);
  void actReloadExecute(QObject* Sender);
  void actGoToExecute(QObject* Sender);
  void actDevToolExecute(QObject* Sender);
  void actPrevUpdate(QObject* Sender);
  void actNextUpdate(QObject* Sender);
  void actHomeUpdate(QObject* Sender);
  void actReloadUpdate(QObject* Sender);
  void edAddressKeyPress(QObject* Sender, QChar& Key);
  void Exit1Click(QObject* Sender);
  void FormCloseQuery(QObject* Sender, bool& CanClose);
  void FormCreate(QObject* Sender);

  // Test and help commands.
  void actGetSourceExecute(QObject* Sender);
  void actGetTextExecute(QObject* Sender);
  void actZoomInExecute(QObject* Sender);
  void actZoomOutExecute(QObject* Sender);
  void actZoomResetExecute(QObject* Sender);
  void actExecuteJSExecute(QObject* Sender);
  void actDomExecute(QObject* Sender);
  void actFileSchemeExecute(QObject* Sender);
  void actPrintExecute(QObject* Sender);
  void actDocExecute(QObject* Sender);
  void actGroupExecute(QObject* Sender);

  // Events of crm.
  void crmLoadStart(QObject* Sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame);
  void crmLoadEnd(QObject* Sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode);
  void crmAddressChange(QObject* Sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        const CefString& url);
  void crmTitleChange(QObject* Sender, CefRefPtr<CefBrowser> browser, const CefString& title);
  void crmStatusMessage(QObject* Sender, CefRefPtr<CefBrowser> browser, const CefString& value);
  void crmBeforeDownload(QObject* Sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> downloadItem,
                         const CefString& suggestedName, CefRefPtr<CefBeforeDownloadCallback> callback);
  void crmDownloadUpdated(QObject* Sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> downloadItem,
                          CefRefPtr<CefDownloadItemCallback> callback);
  void ReportDownloadFailure(CefRefPtr<CefDownloadItem> item);
  void crmCertificateError(QObject* Sender, CefRefPtr<CefBrowser> browser, int certError,
                           const CefString& requestUrl, CefRefPtr<CefSSLInfo> sslInfo,
                           CefRefPtr<CefRequestCallback> callback, bool& Result);
  // May run off the GUI thread: touches only its request.
  static void crmBeforeResourceLoad(QObject* Sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    CefRefPtr<CefRequest> request, CefRefPtr<CefRequestCallback> callback,
                                    CefReturnValue& Result);
  void crmBeforeContextMenu(QObject* Sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                            CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model);
  void crmContextMenuCommand(QObject* Sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             CefRefPtr<CefContextMenuParams> params, int commandId, int eventFlags, bool& Result);
  void crmProcessMessageReceived(QObject* Sender, CefRefPtr<CefBrowser> browser, CefProcessId sourceProcess,
                                 CefRefPtr<CefProcessMessage> message, bool& Result);
  void crmBeforePopup(QObject* Sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                      const CefString& targetUrl, const CefString& targetFrameName,
                      CefWindowOpenDisposition targetDisposition, bool userGesture,
                      const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client,
                      CefBrowserSettings& settings, bool* noJavascriptAccess, bool& Result);
  void crmAfterCreated(QObject* Sender, CefRefPtr<CefBrowser> browser);
  void crmBeforeClose(QObject* Sender, CefRefPtr<CefBrowser> browser);
  void crmRenderProcessTerminated(QObject* Sender, CefRefPtr<CefBrowser> browser, int status);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void WireActions();
  void WireEvents();
  void crmAddressChangePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url);
  void crmTitleChangePopup(CefRefPtr<CefBrowser> browser, const CefString& title);
  // Centres the window on the work area of the monitor nearest its designed place.
  void Centre();
  QMargins FrameMargins() const;  // of the frame the window manager gave the window
  TMenuShortcuts* FMenuShortcuts = nullptr;
  bool FPlaced = false;
  QObject* FFrameWatch = nullptr;  // centres the window again on a new frame
  QMargins FCentredMargins;        // the frame's the last centring used
  // When the main page's render process last died, and the address it showed:
  // a page that dies again soon is not reloaded by itself (main_crash.cpp).
  QElapsedTimer FCrashReload;
  QString FCrashUrl;
};

// The application's main window from start-up to the end of the run.
TMainForm* MainForm();

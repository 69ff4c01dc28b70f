// The browser control: a widget that creates one browser as its child and
// raises every event of that browser and of its popups as its own events.
#pragma once

#include <QWidget>
#include <functional>

#include "engine/cef.h"

class TChromium : public QWidget {
  Q_OBJECT
 public:
  explicit TChromium(QWidget* parent = nullptr);
  ~TChromium() override;

  CefRefPtr<CefBrowser> Browser() const { return FBrowser; }
  int BrowserId() const { return FBrowserId; }
  QString DefaultUrl;
  CefBrowserSettings Options;

  // Creates the browser if need be; loads into its main frame when there is one.
  void Load(const QString& url);
  // Creates the control's browser (once); false when the engine made none.
  bool CreateBrowser();

  // Events, wired by the owning form; the first argument of each is the control.
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>)> OnLoadStart;
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int)> OnLoadEnd;
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&)> OnAddressChange;
  std::function<void(QObject*, CefRefPtr<CefBrowser>, const CefString&)> OnTitleChange;
  std::function<void(QObject*, CefRefPtr<CefBrowser>, const CefString&)> OnStatusMessage;
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString&,
                     CefRefPtr<CefBeforeDownloadCallback>)>
      OnBeforeDownload;
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, CefRefPtr<CefDownloadItemCallback>)>
      OnDownloadUpdated;
  // result preset false: the engine cancels the request
  std::function<void(QObject*, CefRefPtr<CefBrowser>, int, const CefString&, CefRefPtr<CefSSLInfo>,
                     CefRefPtr<CefRequestCallback>, bool&)>
      OnCertificateError;
  // may run off the GUI thread; result preset RV_CONTINUE
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                     CefRefPtr<CefRequestCallback>, CefReturnValue&)>
      OnBeforeResourceLoad;
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                     CefRefPtr<CefMenuModel>)>
      OnBeforeContextMenu;
  // result preset false: the engine carries out the command
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>, int,
                     int, bool&)>
      OnContextMenuCommand;
  // result preset false: not handled
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>, bool&)>
      OnProcessMessageReceived;
  // result preset false: the popup is created; the in-out arguments start at the engine's defaults
  std::function<void(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&, const CefString&,
                     CefWindowOpenDisposition, bool, const CefPopupFeatures&, CefWindowInfo&, CefRefPtr<CefClient>&,
                     CefBrowserSettings&, bool*, bool&)>
      OnBeforePopup;
  std::function<void(QObject*, CefRefPtr<CefBrowser>)> OnAfterCreated;
  std::function<void(QObject*, CefRefPtr<CefBrowser>)> OnBeforeClose;
  std::function<void(QObject*, CefRefPtr<CefBrowser>, int)> OnRenderProcessTerminated;

 protected:
  void focusInEvent(QFocusEvent* event) override;

 private:
  class Client;
  std::shared_ptr<Client> FClient;
  CefRefPtr<CefBrowser> FBrowser;
  int FBrowserId = 0;
  bool FCreating = false;
};

// Events of the main browser and of every popup that shares its client.
#include "main.h"

bool TMainForm::BelongsToMainBrowser(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>) const { return false; }
void TMainForm::crmLoadStart(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>) {}
void TMainForm::crmLoadEnd(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int) {}
void TMainForm::crmAddressChange(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&) {}
void TMainForm::crmTitleChange(QObject*, CefRefPtr<CefBrowser>, const CefString&) {}
void TMainForm::crmStatusMessage(QObject*, CefRefPtr<CefBrowser>, const CefString&) {}
void TMainForm::crmBeforeDownload(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString&,
                                  CefRefPtr<CefBeforeDownloadCallback>) {}
void TMainForm::crmDownloadUpdated(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>,
                                   CefRefPtr<CefDownloadItemCallback>) {}
void TMainForm::crmCertificateError(QObject*, CefRefPtr<CefBrowser>, int, const CefString&, CefRefPtr<CefSSLInfo>,
                                    CefRefPtr<CefRequestCallback>, bool&) {}
void TMainForm::crmBeforeResourceLoad(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                      CefRefPtr<CefRequestCallback>, CefReturnValue&) {}
void TMainForm::crmBeforeContextMenu(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                     CefRefPtr<CefContextMenuParams>, CefRefPtr<CefMenuModel>) {}
void TMainForm::crmContextMenuCommand(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                      CefRefPtr<CefContextMenuParams>, int, int, bool&) {}
void TMainForm::crmProcessMessageReceived(QObject*, CefRefPtr<CefBrowser>, CefProcessId,
                                          CefRefPtr<CefProcessMessage>, bool&) {}
void TMainForm::crmBeforePopup(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                               const CefString&, CefWindowOpenDisposition, bool, const CefPopupFeatures&,
                               CefWindowInfo&, CefRefPtr<CefClient>&, CefBrowserSettings&, bool*, bool&) {}
void TMainForm::crmRenderProcessTerminated(QObject*, CefRefPtr<CefBrowser>, int) {}

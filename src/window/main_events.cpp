// Events of the main browser and of every popup that shares its client.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <unistd.h>

#include "engine/chromium.h"
#include "engine/devtools.h"
#include "window/main.h"
#include "page/main_download_name.h"
#include "page/main_rewrite.h"
#include "ui_main.h"

namespace {

// The executable's folder, unless the user cannot write there (an installed
// client): then the user's download folder.
QString DownloadFolder() {
  // applicationDirPath() is the folder of the executable, not the current directory, so the choice
  // does not depend on where the client was started from.
  const QString program = QCoreApplication::applicationDirPath();
  // The check asks about the folder as a whole and is made again for each download. encodeName
  // turns the path into the bytes the file system uses, which access() needs for names outside
  // ASCII.
  if (::access(QFile::encodeName(program).constData(), W_OK) == 0) return program;
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // mkpath also succeeds when the folder already exists, so the home folder is used only when no
  // download location is known or it cannot be created.
  if (folder.isEmpty() || !QDir().mkpath(folder)) folder = QDir::homePath();
  return folder;
}

// Downloads whose failure the user has been told of already.
QSet<uint32_t>& ReportedFailures() {
  // The set lives as long as the process, so a download's identifier stays marked even after its
  // message box is closed.
  static QSet<uint32_t> ids;
  return ids;
}

}  // namespace

// Pass a null frame to ask about the browser alone, as the title and crash handlers do. With a
// frame given, a subframe of the main browser gives false as well.
bool TMainForm::BelongsToMainBrowser(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) const {
  if (!browser) return false;
  if (browser->GetIdentifier() != crm->BrowserId()) return false;
  if (frame && !frame->IsMain()) return false;
  return true;
}

// Frames inside the page and popups load without touching FLoading; it follows only the main frame
// of the main browser.
void TMainForm::crmLoadStart(QObject*, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
  if (BelongsToMainBrowser(browser, frame)) FLoading = true;
}

void TMainForm::crmLoadEnd(QObject*, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int) {
  if (!BelongsToMainBrowser(browser, frame)) return;
  FLoading = false;
}

void TMainForm::crmAddressChange(QObject*, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 const CefString& url) {
  // A subframe of the main browser also takes the else branch. It changes nothing there, because
  // bars are registered for popups only and the lookup by identifier finds none.
  if (BelongsToMainBrowser(browser, frame))
    ui->edAddress->setText(url);
  else
    crmAddressChangePopup(browser, frame, url);
}

void TMainForm::crmTitleChange(QObject*, CefRefPtr<CefBrowser> browser, const CefString& title) {
  if (BelongsToMainBrowser(browser, nullptr))
    setWindowTitle(title);
  else
    crmTitleChangePopup(browser, title);
}

void TMainForm::crmStatusMessage(QObject*, CefRefPtr<CefBrowser>, const CefString& value) { SetStatusText(value); }

void TMainForm::crmBeforeDownload(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>,
                                  const CefString& suggestedName, CefRefPtr<CefBeforeDownloadCallback> callback) {
  if (!callback) return;
  // The path is only a proposal: the true makes the engine show its save dialog, with this folder
  // and name filled in.
  callback->Continue(QDir(DownloadFolder()).filePath(SafeDownloadFileName(suggestedName)), true);
}

void TMainForm::crmDownloadUpdated(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> downloadItem,
                                   CefRefPtr<CefDownloadItemCallback>) {
  // The order matters: progress first, then interruption. What remains, a finished or cancelled
  // download or a null item, clears the percentage from the status text.
  if (downloadItem && downloadItem->IsInProgress())
    SetStatusText(QString::number(downloadItem->GetPercentComplete()) + QLatin1Char('%'));
  else if (downloadItem && downloadItem->IsInterrupted())
    ReportDownloadFailure(downloadItem);
  else
    SetStatusText(QString());
}

// Said in the status text and in one message that is not modal: the game goes
// on, and a page whose downloads keep failing gets no pile of boxes.
void TMainForm::ReportDownloadFailure(CefRefPtr<CefDownloadItem> item) {
  // The engine may report the same failed download more than once. The identifier is recorded
  // before anything is shown, so each download is announced a single time.
  if (ReportedFailures().contains(item->GetId())) return;
  ReportedFailures().insert(item->GetId());
  QString name = QFileInfo(item->GetFullPath()).fileName();
  // While a download runs, the engine may keep it under a temporary name such as "Unconfirmed
  // 1234.crdownload". That would mean nothing to the user, so the suggested name is shown instead.
  if (name.isEmpty() || name.startsWith(QLatin1String("Unconfirmed "))) name = SafeDownloadFileName(item->GetSuggestedFileName());
  SetStatusText(tr("Download failed: %1").arg(name));
  // A box still open from an earlier failure is found by its object name and reused, so its text
  // then names the latest failed download.
  auto* box = findChild<QMessageBox*>(QStringLiteral("downloadFailed"));
  if (!box) {
    box = new QMessageBox(QMessageBox::Warning, tr("Download failed"), QString(), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("downloadFailed"));
    // Closing deletes the box, so a later failure finds none and builds a new one.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
  }
  box->setText(tr("%1 could not be saved.").arg(name));
  box->setInformativeText(item->GetInterruptReason());
  box->show();
  box->raise();
}

void TMainForm::crmCertificateError(QObject*, CefRefPtr<CefBrowser>, int, const CefString&,
                                    CefRefPtr<CefSSLInfo> sslInfo, CefRefPtr<CefRequestCallback>, bool&) {
  // The result stays false and the callback untouched: the engine cancels the request.
  CefRefPtr<CefSSLCertPrincipal> issuer = sslInfo ? sslInfo->GetIssuer() : nullptr;
  if (issuer) setWindowTitle(issuer->GetDisplayName());
}

void TMainForm::crmBeforeResourceLoad(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                      CefRefPtr<CefRequest> request, CefRefPtr<CefRequestCallback>,
                                      CefReturnValue&) {
  if (!request) return;
  CefString url;
  // The request is changed in place, before it is sent. When RewriteHomeUrl returns false it keeps
  // its own address.
  if (RewriteHomeUrl(request->GetURL(), QString::fromLatin1(SearchSiteHost), url)) request->SetURL(url);
}

void TMainForm::crmBeforeContextMenu(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                     CefRefPtr<CefContextMenuParams>, CefRefPtr<CefMenuModel> model) {
  if (model) model->AddItem(InspectElementCommand, QStringLiteral("Inspect Element"));
}

void TMainForm::crmContextMenuCommand(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                      CefRefPtr<CefContextMenuParams> params, int commandId, int, bool& Result) {
  // False leaves every other menu command to the engine's own handling.
  Result = false;
  if (commandId != InspectElementCommand) return;
  CefPoint point;
  if (params) {
    point.x = params->GetXCoord();
    point.y = params->GetYCoord();
  }
  // The splitter is shown after the panel so that it lies directly above it.
  DevTools->show();
  ui->Splitter->show();
  ui->actDevTool->setChecked(true);
  // The tools always inspect the main browser, also from a popup's menu.
  DevTools->CloseDevTools(crm->Browser());
  // Runs the events pending after the close and the showing of the panel before the tools open
  // again. Other handlers of this window can run inside this call.
  QCoreApplication::processEvents();
  DevTools->ShowDevTools(crm->Browser(), &point);
  Result = true;
}

void TMainForm::crmProcessMessageReceived(QObject*, CefRefPtr<CefBrowser>, CefProcessId,
                                          CefRefPtr<CefProcessMessage> message, bool& Result) {
  // Messages of any other name are reported as not handled.
  if (!message || message->GetName() != QLatin1String("mouseover")) {
    Result = false;
    return;
  }
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  SetStatusText(args ? args->GetString(0) : QString());
  Result = true;
}

// Left empty on purpose of effect: the popup opens with the client and settings passed in, and its
// address bar is added later, in crmAfterCreated.
void TMainForm::crmBeforePopup(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                               const CefString&, CefWindowOpenDisposition, bool, const CefPopupFeatures&,
                               CefWindowInfo&, CefRefPtr<CefClient>&, CefBrowserSettings&, bool*, bool&) {}


// Events of the main browser and of every popup that shares its client.
#include <QCoreApplication>
#include <QTimer>

#include "engine/chromium.h"
#include "engine/devtools.h"
#include "main.h"
#include "main_rewrite.h"
#include "ui_main.h"

namespace {


bool IsControl(QChar c) {
  const ushort u = c.unicode();
  return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

// A file name holds at most 255 bytes here; a longer one could not be saved.
// Shortened before the extension, whole characters only.
QString FitFileName(const QString& name) {
  constexpr int kMaxBytes = 255;
  if (name.toUtf8().size() <= kMaxBytes) return name;
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  const QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
  const QString stem = name.left(name.size() - extension.size());
  int room = kMaxBytes - extension.toUtf8().size(), end = 0;
  while (end < stem.size()) {
    const bool pair = stem.at(end).isHighSurrogate() && end + 1 < stem.size() && stem.at(end + 1).isLowSurrogate();
    const int length = pair ? 2 : 1;
    const int bytes = stem.mid(end, length).toUtf8().size();
    if (bytes > room) break;
    room -= bytes;
    end += length;
  }
  return stem.left(end) + extension;
}

// A suggested name comes from the server: keep only a plain name, so that the
// proposed file always lies in the executable's folder.
QString SafeDownloadFileName(const QString& suggestedName) {
  QString name;
  name.reserve(suggestedName.size());
  for (QChar c : suggestedName) {
    if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
      name.clear();
    else if (!IsControl(c))
      name += c;
  }
  name = name.trimmed();
  // No hidden files next to the program, and no "." or "..".
  int dots = 0;
  while (dots < name.size() && name.at(dots) == QLatin1Char('.')) ++dots;
  name = name.mid(dots).trimmed();
  if (name.isEmpty()) name = QStringLiteral("download");
  return FitFileName(name);
}

}  // namespace

// A render process that dies again this soon after our reload is not reloaded
// again, even if its page finished loading in between. Tests shorten it.
qint64 CrashRepeatWindowMs = 10000;

// A null frame means the browser as a whole, for events that carry no frame. With a frame given, a
// subframe of the main browser gives false just as a popup does.
bool TMainForm::BelongsToMainBrowser(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) const {
  if (!browser) return false;
  if (browser->GetIdentifier() != crm->BrowserId()) return false;
  if (frame && !frame->IsMain()) return false;
  return true;
}

void TMainForm::crmLoadStart(QObject*, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
  // Frames inside the page and popups load without touching FLoading, so it follows the main frame
  // alone.
  if (BelongsToMainBrowser(browser, frame)) FLoading = true;
}

void TMainForm::crmLoadEnd(QObject*, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode) {
  if (!BelongsToMainBrowser(browser, frame)) return;
  FLoading = false;
  if (httpStatusCode > 0) FCrashReloadSettled = true;
}

void TMainForm::crmAddressChange(QObject*, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 const CefString& url) {
  // A subframe of the main browser also takes the else branch. That is harmless because
  // crmAfterCreated registers no bar for the main browser, so the lookup by identifier finds none.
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
  const QString folder = QCoreApplication::applicationDirPath() + QLatin1Char('/');
  callback->Continue(folder + SafeDownloadFileName(suggestedName), true);
}

void TMainForm::crmDownloadUpdated(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> downloadItem,
                                   CefRefPtr<CefDownloadItemCallback>) {
  if (downloadItem && downloadItem->IsInProgress())
    SetStatusText(QString::number(downloadItem->GetPercentComplete()) + QLatin1Char('%'));
  else
    SetStatusText(QString());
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
  if (RewriteHomeUrl(request->GetURL(), QString::fromLatin1(SearchSiteHost), url)) request->SetURL(url);
}

void TMainForm::crmBeforeContextMenu(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                     CefRefPtr<CefContextMenuParams>, CefRefPtr<CefMenuModel> model) {
  // The same id comes back in crmContextMenuCommand, which acts on this entry alone.
  if (model) model->AddItem(InspectElementCommand, QStringLiteral("Inspect Element"));
}

void TMainForm::crmContextMenuCommand(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                      CefRefPtr<CefContextMenuParams> params, int commandId, int, bool& Result) {
  // False leaves every other command to the engine's own handling.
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
  // Lets the queued show and layout events run before the tools open in the panel. Other handlers
  // may run here too, so the browser is asked for again afterwards.
  QCoreApplication::processEvents();
  DevTools->ShowDevTools(crm->Browser(), &point);
  Result = true;
}

void TMainForm::crmProcessMessageReceived(QObject*, CefRefPtr<CefBrowser>, CefProcessId,
                                          CefRefPtr<CefProcessMessage> message, bool& Result) {
  // This name and the text at index 0 must match what TTestExtension::mouseover sends from the
  // render process.
  if (!message || message->GetName() != QLatin1String("mouseover")) {
    Result = false;
    return;
  }
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  SetStatusText(args ? args->GetString(0) : QString());
  Result = true;
}

// Nothing is set, so popups open with the values the engine passed in; their address bars are
// added later, in crmAfterCreated.
void TMainForm::crmBeforePopup(QObject*, CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                               const CefString&, CefWindowOpenDisposition, bool, const CefPopupFeatures&,
                               CefWindowInfo&, CefRefPtr<CefClient>&, CefBrowserSettings&, bool*, bool&) {}

// The engine reports only abnormal ends (killed, crashed, out of memory). One
// reload brings the main page back; a page that kills its render process again
// at once is left on the engine's error page instead of reloading in a loop.
void TMainForm::crmRenderProcessTerminated(QObject*, CefRefPtr<CefBrowser> browser, int) {
  if (!BelongsToMainBrowser(browser, nullptr)) return;
  if (FCrashReload.isValid() && (!FCrashReloadSettled || FCrashReload.elapsed() < CrashRepeatWindowMs)) return;
  FCrashReload.start();
  FCrashReloadSettled = false;
  // Reload from the event loop, not from inside the engine's notification.
  QTimer::singleShot(0, this, [this] {
    if (CefRefPtr<CefBrowser> main = crm->Browser()) main->Reload();
  });
}

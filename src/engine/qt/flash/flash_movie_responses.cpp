// Flash by its response: a movie the server sends as Flash, opened as the
// page itself or in an inner frame or element, reaches the engine as a
// download, as no plug-in takes it; the emulator plays it instead.
#include "engine/qt/flash/flash_emulator.h"

#include "engine/html_escape.h"
#include "engine/qt/engine_internal.h"
#include "engine/qt/pages/browser.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QWebEngineDownloadItem>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineScript>

namespace engine {

// The addresses of the page's main frame's latest navigation (where it
// started, then each redirect), and those of its inner frames' and
// elements' recent ones: a Flash download at the end of the first is the
// movie opened as the page itself, of the others a movie in its place.
struct PageFlash {
  QStringList topChain;
  struct Chain {
    QStringList addresses;
    QDeadlineTimer open{30000};  // redirects join it meanwhile
  };
  QList<Chain> innerChains;
};

namespace {

// Made with the page's first navigation.
PageFlash* flashOf(const QWebEnginePage* webPage, bool make = false) {
  Page* page = Page::of(webPage);
  if (!page) return nullptr;
  if (!page->flash && make) page->flash = std::make_shared<PageFlash>();
  return page->flash.get();
}

bool isFlashResponse(const QString& mimeType, const QUrl& url) {
  static const QSet<QString> flash = {QStringLiteral("application/x-shockwave-flash"),
                                      QStringLiteral("application/futuresplash"),
                                      QStringLiteral("application/x-shockwave-flash2-preview"),
                                      QStringLiteral("application/vnd.adobe.flash.movie")};
  const QString type = mimeType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
  if (flash.contains(type)) return true;
  // A server that does not know the type: the name decides, as it did for the plug-in.
  const QString path = url.path().toLower();
  return (type.isEmpty() || type == QLatin1String("application/octet-stream")) &&
         (path.endsWith(QLatin1String(".swf")) || path.endsWith(QLatin1String(".spl")));
}

// The movie alone in the page, filling it, as the plug-in showed it. The
// page keeps the movie's address and origin.
void playAsPage(QWebEnginePage* page, const QUrl& url) {
  const QString name = HtmlEscaped(QFileInfo(url.path()).fileName());
  const QString html = QStringLiteral(
      "<!doctype html><html><head><meta charset='utf-8'><title>%1</title><style>"
      "html,body{margin:0;height:100%;overflow:hidden;background:#000}"
      "embed{display:block;width:100%;height:100%}</style></head><body>"
      "<embed src='%2' type='application/x-shockwave-flash' width='100%' height='100%'></body></html>")
      .arg(name, HtmlEscaped(url.toString(QUrl::FullyEncoded)));
  page->setHtml(html, url);
}

// The frame whose element or inner frame asked for it learns that the
// address is Flash, and by which addresses it was reached.
void tellFrames(QWebEnginePage* page, const QUrl& url, const QStringList& from) {
  // One message for the emulator's script (an element that names the movie),
  // one for the inner frames' (flash_frames.js: the addresses that led to it).
  QJsonObject message, frames;
  message.insert(QStringLiteral("karvestaFlash"), flashToken());
  message.insert(QStringLiteral("url"), url.toString(QUrl::FullyEncoded));
  frames.insert(QStringLiteral("karvestaFrames"), flashToken());
  frames.insert(QStringLiteral("url"), url.toString(QUrl::FullyEncoded));
  QJsonArray addresses;
  for (const QString& address : from) addresses.append(QUrl(address).toString(QUrl::FullyEncoded));
  frames.insert(QStringLiteral("from"), addresses);
  // From a world of its own: the page's postMessage may be replaced.
  page->runJavaScript(QStringLiteral("window.postMessage(%1, '*'); window.postMessage(%2, '*')")
                          .arg(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)),
                               QString::fromUtf8(QJsonDocument(frames).toJson(QJsonDocument::Compact))),
                      QWebEngineScript::ApplicationWorld);
}

// A Flash response becomes a download only because no plug-in takes it:
// the emulator plays it instead. A download the user asked for stays one.
bool flashDownload(QWebEngineDownloadItem* item) {
  if (!flashEmulatorReady() || !item->page() || item->isSavePageDownload() ||
      !isFlashResponse(item->mimeType(), item->url()))
    return false;
  QWebEnginePage* page = item->page();
  const QUrl url = item->url();
  const QString address = url.toString();
  // Only the main frame's navigation under way ends in the movie as the page:
  // an address the page was once at may well be a movie in a later page.
  // A page with nothing loaded yet (a popup, say) has no frame of its own.
  PageFlash* flash = flashOf(page);
  const bool asPage = page->history()->count() == 0 || (flash && flash->topChain.contains(address));
  QStringList from;
  if (flash)
    for (const PageFlash::Chain& chain : flash->innerChains)
      if (chain.addresses.contains(address)) from << chain.addresses.mid(0, chain.addresses.indexOf(address) + 1);
  // Anything else (a link with the download attribute, say) is a download.
  if (!asPage && from.isEmpty()) return false;
  item->cancel();
  if (asPage) {
    if (flash) flash->topChain.clear();
    playAsPage(page, url);
  } else {
    from.removeDuplicates();
    tellFrames(page, url, from);
  }
  return true;
}

// Which frame a redirect belongs to the engine does not say: it joins every
// inner navigation of the last moments, and the page script plays a movie
// only in an element or frame that shows nothing else.
void navigation(QWebEnginePage* page, const QUrl& url, int type, bool mainFrame) {
  PageFlash* flash = flashEmulatorReady() ? flashOf(page, true) : nullptr;
  if (!flash) return;
  const QString address = url.toString();
  const bool redirect = type == QWebEnginePage::NavigationTypeRedirect;
  if (mainFrame) {
    QStringList& chain = flash->topChain;
    if (!redirect) chain.clear();
    if (chain.size() < 20) chain << address;
    return;
  }
  QList<PageFlash::Chain>& chains = flash->innerChains;
  if (!redirect) {
    chains.prepend(PageFlash::Chain{QStringList{address}});
    while (chains.size() > 16) chains.removeLast();
    return;
  }
  for (PageFlash::Chain& chain : chains)
    if (!chain.open.hasExpired() && chain.addresses.size() < 20) chain.addresses << address;
}

}  // namespace

void wireFlashResponses() {
  onDownload(flashDownload);
  onNavigation(navigation);
}

}  // namespace engine

// Flash by its response: a movie the server sends as Flash, opened as the
// page itself or in an inner frame or element, reaches the engine as a
// download, as no plug-in takes it; the emulator plays it instead.
#include "engine/qt/flash/flash_emulator.h"

#include "engine/qt/engine_internal.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QWebEngineDownloadItem>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineScript>

namespace engine {

namespace {

struct State {
  // Per page, the addresses of its main frame's latest navigation (where it
  // started, then each redirect), and those of its inner frames' and
  // elements' recent ones: a Flash download at the end of the first is the
  // movie opened as the page itself, of the others a movie in its place.
  QHash<const QWebEnginePage*, QStringList> topChain;
  struct Chain {
    QStringList addresses;
    QDeadlineTimer open{30000};  // redirects join it meanwhile
  };
  QHash<const QWebEnginePage*, QList<Chain>> innerChains;
};

State& state() {
  static State s;
  return s;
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

QString htmlEscaped(const QString& text) { return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;")); }

// The movie alone in the page, filling it, as the plug-in showed it. The
// page keeps the movie's address and origin.
void playAsPage(QWebEnginePage* page, const QUrl& url) {
  const QString name = htmlEscaped(QFileInfo(url.path()).fileName());
  const QString html = QStringLiteral(
      "<!doctype html><html><head><meta charset='utf-8'><title>%1</title><style>"
      "html,body{margin:0;height:100%;overflow:hidden;background:#000}"
      "embed{display:block;width:100%;height:100%}</style></head><body>"
      "<embed src='%2' type='application/x-shockwave-flash' width='100%' height='100%'></body></html>")
      .arg(name, htmlEscaped(url.toString(QUrl::FullyEncoded)));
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
  const bool asPage = page->history()->count() == 0 || state().topChain.value(page).contains(address);
  QStringList from;
  for (const State::Chain& chain : state().innerChains.value(page))
    if (chain.addresses.contains(address)) from << chain.addresses.mid(0, chain.addresses.indexOf(address) + 1);
  // Anything else (a link with the download attribute, say) is a download.
  if (!asPage && from.isEmpty()) return false;
  item->cancel();
  if (asPage) {
    state().topChain.remove(page);
    playAsPage(page, url);
  } else {
    from.removeDuplicates();
    tellFrames(page, url, from);
  }
  return true;
}

void pageCreated(QWebEnginePage* page, CefRefPtr<CefBrowser>) {
  if (!flashEmulatorReady()) return;
  QObject::connect(page, &QObject::destroyed, [page] {
    state().topChain.remove(page);
    state().innerChains.remove(page);
  });
}

// Which frame a redirect belongs to the engine does not say: it joins every
// inner navigation of the last moments, and the page script plays a movie
// only in an element or frame that shows nothing else.
void navigation(QWebEnginePage* page, const QUrl& url, int type, bool mainFrame) {
  if (!flashEmulatorReady()) return;
  const QString address = url.toString();
  const bool redirect = type == QWebEnginePage::NavigationTypeRedirect;
  if (mainFrame) {
    QStringList& chain = state().topChain[page];
    if (!redirect) chain.clear();
    if (chain.size() < 20) chain << address;
    return;
  }
  QList<State::Chain>& chains = state().innerChains[page];
  if (!redirect) {
    chains.prepend(State::Chain{QStringList{address}});
    while (chains.size() > 16) chains.removeLast();
    return;
  }
  for (State::Chain& chain : chains)
    if (!chain.open.hasExpired() && chain.addresses.size() < 20) chain.addresses << address;
}

}  // namespace

void wireFlashResponses() {
  onPageCreated(pageCreated);
  onDownload(flashDownload);
  onNavigation(navigation);
}

}  // namespace engine

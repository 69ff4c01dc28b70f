// LoadString: the text is served under its address by a scheme of ours, so
// the address is exactly the one given and any size loads (setHtml stops at
// 2 MB and shows a data: address).
#include "engine/qt/browser.h"

#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <map>

namespace engine {
namespace {

const QByteArray kScheme = QByteArrayLiteral("source");

QWebEngineUrlScheme sourceScheme() {
  QWebEngineUrlScheme s(kScheme);
  s.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  return s;
}

// The last text loaded under each address; reloads serve it again.
std::map<QString, QByteArray>& texts() {
  static std::map<QString, QByteArray> map;
  return map;
}

class SourceHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto it = texts().find(job->requestUrl().toString());
    if (it == texts().end()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer;
    buffer->setData(it->second);  // shared, not copied
    buffer->open(QIODevice::ReadOnly);
    connect(job, &QObject::destroyed, buffer, &QObject::deleteLater);
    job->reply(QByteArrayLiteral("text/html"), buffer);
  }
};

}  // namespace

void wireSourceScheme() {
  declareScheme(sourceScheme());
  onProfileCreated([](QWebEngineProfile* profile) {
    profile->installUrlSchemeHandler(kScheme, new SourceHandler(profile));
  });
}

void loadString(QWebEnginePage* page, const QString& text, const QString& url) {
  const QUrl address(url);
  if (address.scheme() == QLatin1String(kScheme)) {
    // Qt's reply takes a bare MIME type: the byte-order mark tells the page
    // the text's encoding.
    texts()[address.toString()] = QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8();
    page->load(address);
    return;
  }
  // Other addresses can only be a base for the text.
  page->setHtml(text, address);
}

}  // namespace engine

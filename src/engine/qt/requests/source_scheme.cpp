// LoadString: the text is served under its address by a scheme of ours, so
// the address is exactly the one given and any size loads (setHtml stops at
// 2 MB and shows a data: address).
#include "engine/qt/pages/browser.h"

#include <QIODevice>
#include <algorithm>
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
std::map<QString, QString>& texts() {
  static std::map<QString, QString> map;
  return map;
}

// A text as UTF-8, encoded a piece at a time as the engine reads it (on its
// I/O thread): a page of many megabytes starts to load at once. Qt's reply
// takes a bare MIME type: a byte-order mark first tells the page the
// encoding.
class Utf8Device : public QIODevice {
 public:
  explicit Utf8Device(QString text) : text_(std::move(text)) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
  bool isSequential() const override { return true; }
  bool atEnd() const override { return bom_ == 3 && pending_.isEmpty() && at_ == text_.size(); }
  qint64 bytesAvailable() const override { return atEnd() ? 0 : kPiece; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    qint64 n = 0;
    for (; bom_ < 3 && n < maxSize; ++bom_) data[n++] = "\xEF\xBB\xBF"[bom_];
    while (n < maxSize) {
      if (pending_.isEmpty()) {
        if (at_ == text_.size()) break;
        int size = std::min<int>(kPiece, text_.size() - at_);
        // A pair of surrogates stays in one piece.
        if (at_ + size < text_.size() && text_[at_ + size - 1].isHighSurrogate()) --size;
        pending_ = QStringView(text_).mid(at_, size).toUtf8();
        at_ += size;
        pendingAt_ = 0;
      }
      const qint64 take = std::min<qint64>(maxSize - n, pending_.size() - pendingAt_);
      memcpy(data + n, pending_.constData() + pendingAt_, size_t(take));
      n += take;
      pendingAt_ += int(take);
      if (pendingAt_ == pending_.size()) pending_.clear();
    }
    return n > 0 || !atEnd() ? n : -1;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  static constexpr int kPiece = 64 * 1024;
  const QString text_;  // shared with the map, not copied
  int bom_ = 0, at_ = 0, pendingAt_ = 0;
  QByteArray pending_;
};

class SourceHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto it = texts().find(job->requestUrl().toString());
    if (it == texts().end()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* device = new Utf8Device(it->second);
    connect(job, &QObject::destroyed, device, &QObject::deleteLater);
    job->reply(QByteArrayLiteral("text/html"), device);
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
    texts()[address.toString()] = text;
    page->load(address);
    return;
  }
  // Other addresses can only be a base for the text.
  page->setHtml(text, address);
}

}  // namespace engine

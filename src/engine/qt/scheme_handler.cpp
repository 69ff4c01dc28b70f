// Scheme handler factories of the program over Qt's scheme handlers.
//
// Known limit: a Qt 5.15 request job can only reply, redirect or fail, so the
// status code a handler sets (a 404, say) cannot reach the page; the body it
// serves is shown with status 200.
#include "engine/qt/browser.h"
#include "engine/qt/range_header.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QMutex>
#include <QPointer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <map>


namespace engine {
namespace {

class NoOpCallback : public CefCallback {
 public:
  void Continue() override {}
  void Cancel() override {}
};

class Response : public CefResponse {
 public:
  int GetStatus() override { return status_; }
  void SetStatus(int status) override { status_ = status; }
  CefString GetStatusText() override { return text_; }
  void SetStatusText(const CefString& text) override { text_ = text; }
  CefString GetMimeType() override { return mime_; }
  void SetMimeType(const CefString& type) override { mime_ = type; }

 private:
  int status_ = 200;
  QString text_, mime_;
};

// The response body, pulled from the handler as Qt reads it (on Qt's I/O
// thread): nothing is held beyond one read.
class HandlerDevice : public QIODevice {
 public:
  // `end`: where a requested range ends (-1: the body's end); Qt stops a
  // range only at the first read past it.
  HandlerDevice(CefRefPtr<CefResourceHandler> handler, int64_t length, qint64 end)
      : handler_(std::move(handler)), length_(length), end_(end) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  ~HandlerDevice() override {
    QMutexLocker lock(&mutex_);
    if (!finished_ && handler_) handler_->Cancel();
  }
  // Qt serves a request's range itself by seeking a body of known length.
  bool isSequential() const override { return length_ < 0; }
  bool seek(qint64 pos) override {
    QMutexLocker lock(&mutex_);
    if (pos < QIODevice::pos()) return false;
    skip_ += pos - QIODevice::pos();
    lock.unlock();
    return QIODevice::seek(pos);
  }
  bool atEnd() const override {
    QMutexLocker lock(&mutex_);
    return finished_;
  }
  qint64 bytesAvailable() const override {
    QMutexLocker lock(&mutex_);
    return finished_ ? 0 : kPiece;
  }
  qint64 size() const override { return length_ >= 0 ? length_ : 0; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    QMutexLocker lock(&mutex_);
    if (finished_ || maxSize <= 0) return finished_ ? -1 : 0;
    if (skip_ > 0 && !SkipStart(data, maxSize)) return End();
    qint64 want = qMin<qint64>(maxSize, kPiece);
    if (end_ >= 0) want = qMin(want, end_ - QIODevice::pos());
    if (want <= 0) return End();
    const int got = Pull(data, int(want));
    return got > 0 ? got : End();
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  static constexpr qint64 kPiece = 1 << 20;

  qint64 End() {
    finished_ = true;
    return -1;
  }
  // Bytes from the handler; 0 at its end.
  int Pull(char* data, int want) {
    auto callback = std::make_shared<NoOpCallback>();
    // A handler may answer "more later" with no bytes; ours answer at once,
    // so a few tries are enough before treating it as the end.
    for (int attempt = 0; attempt < 64 && !ended_; ++attempt) {
      int got = 0;
      const bool more = handler_->ReadResponse(data, want, got, callback);
      if (!more) ended_ = true;
      if (got > 0) return got;
    }
    ended_ = true;
    return 0;
  }
  // False when the body ends before the range starts.
  bool SkipStart(char* scratch, qint64 scratchSize) {
    auto callback = std::make_shared<NoOpCallback>();
    while (skip_ > 0) {
      int64_t skipped = 0;
      if (handler_->Skip(skip_, skipped, callback)) {
        if (skipped <= 0) return false;
        skip_ -= skipped;
        continue;
      }
      // The handler cannot skip: read past, through the caller's buffer.
      const int got = Pull(scratch, int(qMin(skip_, qMin<qint64>(scratchSize, kPiece))));
      if (got <= 0) return false;
      skip_ -= got;
    }
    return true;
  }

  mutable QMutex mutex_;
  CefRefPtr<CefResourceHandler> handler_;
  const int64_t length_;
  const qint64 end_;
  qint64 skip_ = 0;
  bool finished_ = false, ended_ = false;
};

class FactoryHandler : public QWebEngineUrlSchemeHandler {
 public:
  FactoryHandler(QString scheme, QString domain, CefRefPtr<CefSchemeHandlerFactory> factory, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent),
        scheme_(std::move(scheme)),
        domain_(std::move(domain)),
        factory_(std::move(factory)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (!domain_.isEmpty() && url.host().compare(domain_, Qt::CaseInsensitive) != 0) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // Qt does not tell which page made the request.
    auto request = std::make_shared<RequestImpl>(url.toString(), QString::fromLatin1(job->requestMethod()));
    CefRefPtr<CefResourceHandler> handler = factory_->Create(nullptr, nullptr, scheme_, request);
    if (!handler || !handler->ProcessRequest(request, std::make_shared<NoOpCallback>())) {
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    auto response = std::make_shared<Response>();
    int64_t length = -1;
    QString redirect;
    handler->GetResponseHeaders(response, length, redirect);
    if (!redirect.isEmpty()) {
      handler->Cancel();
      job->redirect(QUrl(redirect));
      return;
    }
    QString mime = response->GetMimeType();
    if (mime.isEmpty()) mime = QStringLiteral("text/html");
    // Ranges let our pages' fetch() stream a body in pieces (local_fetch.cpp).
    // Qt's own range code crashes the engine's I/O thread on a range it
    // cannot serve (a body of unknown length, a start at or past the end):
    // such requests fail here instead.
    qint64 first = 0, last = -1;
    const RangeKind range = ParseRange(job->requestHeaders(), first, last);
    if (range == RangeOther ||
        (range == RangeFrom && (length < 0 || first >= length || job->requestMethod() != "GET"))) {
      handler->Cancel();
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    auto* device = new HandlerDevice(handler, length, range == RangeFrom && last >= 0 ? last + 1 : -1);
    connect(job, &QObject::destroyed, device, &QObject::deleteLater);
    job->reply(mime.toLatin1(), device);
  }

 private:
  QString scheme_, domain_;
  CefRefPtr<CefSchemeHandlerFactory> factory_;
};

struct Registration {
  QString scheme, domain;
  CefRefPtr<CefSchemeHandlerFactory> factory;
  QPointer<FactoryHandler> installed;
};

std::vector<Registration>& registrations() {
  static std::vector<Registration> list;
  return list;
}

void install(QWebEngineProfile* profile, Registration& r) {
  const QByteArray scheme = r.scheme.toLatin1();
  if (r.installed) profile->removeUrlSchemeHandler(r.installed);
  // Qt holds one handler per scheme: the latest registration wins.
  if (const QWebEngineUrlSchemeHandler* old = profile->urlSchemeHandler(scheme))
    profile->removeUrlSchemeHandler(const_cast<QWebEngineUrlSchemeHandler*>(old));
  r.installed = new FactoryHandler(r.scheme, r.domain, r.factory, profile);
  profile->installUrlSchemeHandler(scheme, r.installed);
}

}  // namespace

void wireSchemeHandlers() {
  onProfileCreated([](QWebEngineProfile* profile) {
    for (auto& r : registrations()) install(profile, r);
  });
}

}  // namespace engine

using namespace engine;

// May come before the GUI application and the profile exist: kept, and put
// on the profile when it is made.
CEF_EXPORT bool cef_register_scheme_handler_factory(const CefString& scheme_name, const CefString& domain_name,
                                                    CefRefPtr<CefSchemeHandlerFactory> factory) {
  const QString scheme = scheme_name.toLower();
  if (scheme.isEmpty() || !factory) return false;
  auto& list = registrations();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->scheme == scheme) {
      list.erase(it);
      break;
    }
  // The profile first: opening it installs the registrations listed so far, this one once, below.
  QWebEngineProfile* p = QCoreApplication::instance() ? profile() : nullptr;
  list.push_back({scheme, domain_name, factory, nullptr});
  if (p) install(p, list.back());
  return true;
}

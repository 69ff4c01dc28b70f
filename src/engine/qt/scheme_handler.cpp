// Scheme handler factories of the program over Qt's scheme handlers.
//
// Known limit: a Qt 5.15 request job can only reply, redirect or fail, so the
// status code a handler sets (a 404, say) cannot reach the page; the body it
// serves is shown with status 200.
#include "engine/qt/browser.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QTime>
#include <QMutex>
#include <QPointer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <map>

#define CEF_EXPORT extern "C" __attribute__((visibility("default")))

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
  HandlerDevice(CefRefPtr<CefResourceHandler> handler, int64_t length)
      : handler_(std::move(handler)), length_(length) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  ~HandlerDevice() override {
    QMutexLocker lock(&mutex_);
    if (!finished_ && handler_) handler_->Cancel();
  }
  bool isSequential() const override { return true; }
  bool atEnd() const override {
    QMutexLocker lock(&mutex_);
    return finished_;
  }
  qint64 bytesAvailable() const override {
    QMutexLocker lock(&mutex_);
    return finished_ ? 0 : 65536;
  }
  qint64 size() const override { return length_ >= 0 ? length_ : 0; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    QMutexLocker lock(&mutex_);
    if (finished_ || maxSize <= 0) return finished_ ? -1 : 0;
    const int want = int(qMin<qint64>(maxSize, 1 << 20));
    auto callback = std::make_shared<NoOpCallback>();
    // A handler may answer "more later" with no bytes; ours answer at once,
    // so a few tries are enough before treating it as the end.
    for (int attempt = 0; attempt < 64; ++attempt) {
      int got = 0;
      const bool more = handler_->ReadResponse(data, want, got, callback);
      if (got > 0) {
        if (!more) finished_ = true;
        return got;
      }
      if (!more) break;
    }
    finished_ = true;
    return -1;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  mutable QMutex mutex_;
  CefRefPtr<CefResourceHandler> handler_;
  const int64_t length_;
  bool finished_ = false;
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
    auto* device = new HandlerDevice(handler, length);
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

void installSchemeHandlers(QWebEngineProfile* profile) {
  for (auto& r : registrations()) install(profile, r);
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
  list.push_back({scheme, domain_name, factory, nullptr});
  if (QCoreApplication::instance()) {
    if (QWebEngineProfile* p = profile()) install(p, list.back());
  }
  return true;
}

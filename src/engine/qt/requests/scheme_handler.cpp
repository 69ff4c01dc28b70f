// Scheme handler factories of the program over Qt's scheme handlers.
//
// Known limit: a Qt 5.15 request job can only reply, redirect or fail, so the
// status code a handler sets (a 404, say) cannot reach the page; the body it
// serves is shown with status 200.
#include "engine/qt/pages/browser.h"
#include "engine/qt/requests/range_header.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QPointer>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>


namespace engine {
namespace {

class NoOpCallback : public CefCallback {
 public:
  void Continue() override {}
  void Cancel() override {}
};

class Response : public CefResponse {
 public:
  // A request job here replies without a status line of its own: the status
  // a handler sets cannot be sent.
  void SetStatus(int) override {}
  void SetStatusText(const CefString&) override {}
  void SetMimeType(const CefString& type) override { mime_ = type; }
  QString MimeType() const { return mime_; }

 private:
  QString mime_;
};

// Handlers touch the disk, where a call can block for minutes (a hung network
// share, a stalled FUSE mount): every handler call runs on threads of their
// own, never on the GUI thread or Qt's I/O thread, and a request whose
// handler does not answer in time fails. A stuck call keeps only its thread.
constexpr int kAnswerMs = 10000;

class HandlerThreads {
 public:
  static HandlerThreads& instance() {
    static auto* threads = new HandlerThreads;  // never destroyed: a stuck thread may still use it at exit
    return *threads;
  }
  void run(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ > 0) {
      wake_.notify_one();
      return;
    }
    // At most so many at once; more wait their turn (and may time out).
    if (threads_ >= kMaxThreads) return;
    ++threads_;
    std::thread([this] { loop(); }).detach();
  }

 private:
  static constexpr int kMaxThreads = 64;
  void loop() {
    // The quit signals reach the GUI thread, never one stuck in the disk.
    sigset_t quit;
    sigemptyset(&quit);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit, s);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        // Idle threads go after a while: nothing runs while nothing is asked.
        const bool woken = wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
        --idle_;
        if (!woken) break;
      }
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what it held goes on this thread too
      lock.lock();
    }
    --threads_;
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0, idle_ = 0;
};

// On the GUI thread, where Qt's objects live.
void onGuiThread(std::function<void()> work) {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// A handler's body as Qt reads it (on its I/O thread): filled a piece ahead
// by the handler threads, so a read never waits on the disk. A body that ends
// before its announced length, or a piece that does not come in time, fails
// the load instead of passing for a whole one.
class HandlerDevice : public QIODevice {
 public:
  // `end`: where a requested range ends (-1: the body's end); Qt stops a
  // range only at the first read past it.
  HandlerDevice(CefRefPtr<CefResourceHandler> handler, int64_t length, qint64 end)
      : body_(std::make_shared<Body>(std::move(handler), length, end)) {
    body_->device = this;
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  ~HandlerDevice() override {
    std::shared_ptr<Body> body = body_;
    std::lock_guard<std::mutex> lock(body->mutex);
    body->device.clear();
    body->abandoned = true;
    // The handler's files close on a handler thread: closing can block too.
    if (!body->busy) HandlerThreads::instance().run([body] { body->release(); });
  }
  // Qt serves a request's range itself by seeking a body of known length.
  bool isSequential() const override { return body_->length < 0; }
  bool seek(qint64 pos) override {
    {
      std::lock_guard<std::mutex> lock(body_->mutex);
      if (pos < QIODevice::pos()) return false;
      body_->skip += pos - QIODevice::pos();
    }
    return QIODevice::seek(pos);
  }
  bool atEnd() const override {
    std::lock_guard<std::mutex> lock(body_->mutex);
    return body_->finished && !body_->failed;
  }
  qint64 bytesAvailable() const override {
    std::lock_guard<std::mutex> lock(body_->mutex);
    return body_->finished ? 0 : kPiece;
  }
  qint64 size() const override { return body_->length >= 0 ? body_->length : 0; }

 protected:
  // -1 with atEnd() true is the body's end; -1 with atEnd() false fails the load.
  qint64 readData(char* data, qint64 maxSize) override {
    std::shared_ptr<Body> body = body_;
    std::unique_lock<std::mutex> lock(body->mutex);
    if (maxSize <= 0) return 0;
    if (body->left > 0) {
      QByteArray& front = body->pieces.front();
      const qint64 n = qMin<qint64>(maxSize, front.size() - body->frontPos);
      memcpy(data, front.constData() + body->frontPos, size_t(n));
      body->frontPos += int(n);
      body->left -= n;
      if (body->frontPos == front.size()) {
        // Kept for the next piece: fresh memory for each would fault in page by page.
        if (body->spare.isNull()) body->spare = std::move(front);
        body->pieces.pop_front();
        body->frontPos = 0;
      }
      body->fillIfLow();
      return n;
    }
    if (body->ended || body->failed) {
      body->finished = true;
      return -1;
    }
    body->fillIfLow();
    body->waiting = true;
    return 0;  // readyRead comes with the next piece
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  static constexpr qint64 kPiece = 1 << 20;

  struct Body : std::enable_shared_from_this<Body> {
    Body(CefRefPtr<CefResourceHandler> h, int64_t len, qint64 e) : handler(std::move(h)), length(len), end(e) {}
    std::mutex mutex;
    CefRefPtr<CefResourceHandler> handler;
    const int64_t length;
    const qint64 end;
    QPointer<HandlerDevice> device;  // read on the GUI thread only
    std::deque<QByteArray> pieces;  // read, not yet handed to Qt
    int frontPos = 0;               // what Qt has of the first
    qint64 left = 0;                // bytes in the pieces past that
    QByteArray spare;
    qint64 skip = 0;       // bytes to pass before the next piece (a range's start)
    qint64 pulled = 0;     // bytes the handler gave, skipped ones included
    int fills = 0;         // pieces asked for so far
    bool busy = false, ended = false, failed = false, finished = false, abandoned = false;
    bool waiting = false;  // Qt found nothing to read and waits for readyRead

    // Under the mutex: asks for the next piece while less than one is left.
    void fillIfLow() {
      if (busy || ended || failed || abandoned || left >= kPiece) return;
      busy = true;
      const int fill = ++fills;
      auto self = shared_from_this();
      HandlerThreads::instance().run([self] { self->fill(); });
      // A piece that does not come in time fails the load.
      std::weak_ptr<Body> weak = self;
      onGuiThread([weak, fill] {
        QTimer::singleShot(kAnswerMs, QCoreApplication::instance(), [weak, fill] {
          auto body = weak.lock();
          if (!body) return;
          std::unique_lock<std::mutex> lock(body->mutex);
          if (!body->busy || body->fills != fill || body->abandoned) return;
          body->failed = true;
          body->notify();
        });
      });
    }

    // Under the mutex: Qt reads again once told there is something; while it
    // has not run dry it comes back by itself.
    void notify() {
      if (!waiting) return;
      waiting = false;
      std::weak_ptr<Body> weak = shared_from_this();
      onGuiThread([weak] {
        auto body = weak.lock();
        if (!body) return;
        QPointer<HandlerDevice> d;
        {
          std::lock_guard<std::mutex> lock(body->mutex);
          d = body->device;
        }
        if (d) emit d->readyRead();
      });
    }

    // On a handler thread.
    void fill() {
      std::unique_lock<std::mutex> lock(mutex);
      qint64 toSkip = skip;
      skip = 0;
      qint64 want = kPiece;
      if (end >= 0) want = qMin(want, end - (pulled + toSkip));
      QByteArray piece = std::move(spare);
      spare = QByteArray();
      lock.unlock();
      bool more = true;
      qint64 passed = 0;
      if (!Skip(toSkip, passed)) more = false;
      if (more && want > 0) {
        piece.resize(int(want));
        const int got = Pull(piece.data(), int(want));
        piece.resize(qMax(got, 0));
        if (got <= 0) more = false;
      } else if (want <= 0) {
        more = false;
      }
      lock.lock();
      busy = false;
      if (abandoned) {
        lock.unlock();
        release();
        return;
      }
      if (failed) return;  // too late: the load has failed already
      pulled += passed + piece.size();
      if (!piece.isEmpty()) {
        left += piece.size();
        pieces.push_back(std::move(piece));
      }
      if (!more) {
        ended = true;
        // Short of what was announced (a file cut while it is read, a read
        // error): not a whole body.
        const qint64 expected = end >= 0 && (length < 0 || end < length) ? end : length;
        if (expected >= 0 && pulled < expected) failed = true;
      }
      notify();
    }

    // Handler calls, on a handler thread, one at a time.
    int Pull(char* data, int want) {
      auto callback = std::make_shared<NoOpCallback>();
      // A handler may answer "more later" with no bytes; ours answer at
      // once, so a few tries are enough before treating it as the end.
      for (int attempt = 0; attempt < 64; ++attempt) {
        int got = 0;
        const bool moreData = handler->ReadResponse(data, want, got, callback);
        if (got > 0) return got;
        if (!moreData) return 0;
      }
      return 0;
    }
    bool Skip(qint64 count, qint64& passed) {
      auto callback = std::make_shared<NoOpCallback>();
      QByteArray scratch;
      while (count > 0) {
        int64_t skipped = 0;
        if (handler->Skip(count, skipped, callback)) {
          if (skipped <= 0) return false;
          count -= skipped;
          passed += skipped;
          continue;
        }
        // The handler cannot skip: read past.
        scratch.resize(int(qMin<qint64>(count, kPiece)));
        const int got = Pull(scratch.data(), scratch.size());
        if (got <= 0) return false;
        count -= got;
        passed += got;
      }
      return true;
    }
    void release() {
      if (handler) handler->Cancel();
      handler = nullptr;
    }
  };

  std::shared_ptr<Body> body_;
};

// A request's handler until its headers are known.
struct Pending {
  bool answered = false;  // on the GUI thread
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
    auto request = std::make_shared<RequestImpl>(url.toString());
    CefRefPtr<CefResourceHandler> handler = factory_->Create(nullptr, nullptr, scheme_, request);
    if (!handler) {
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    qint64 first = 0, last = -1;
    const RangeKind range = ParseRange(job->requestHeaders(), first, last);
    const bool get = job->requestMethod() == "GET";
    auto pending = std::make_shared<Pending>();
    QPointer<QWebEngineUrlRequestJob> guard(job);
    QTimer::singleShot(kAnswerMs, job, [guard, pending] {
      if (pending->answered || !guard) return;
      pending->answered = true;
      guard->fail(QWebEngineUrlRequestJob::RequestFailed);
    });
    HandlerThreads::instance().run([handler, request, guard, pending, range, first, last, get] {
      auto response = std::make_shared<Response>();
      int64_t length = -1;
      QString redirect;
      const bool ok = handler->ProcessRequest(request, std::make_shared<NoOpCallback>());
      if (ok) handler->GetResponseHeaders(response, length, redirect);
      onGuiThread([=] {
        if (pending->answered || !guard) {
          HandlerThreads::instance().run([handler] { handler->Cancel(); });
          return;
        }
        pending->answered = true;
        answer(guard, handler, ok, response, length, redirect, range, first, last, get);
      });
    });
  }

 private:
  static void answer(QWebEngineUrlRequestJob* job, CefRefPtr<CefResourceHandler> handler, bool ok,
                     std::shared_ptr<Response> response, int64_t length, const QString& redirect, RangeKind range,
                     qint64 first, qint64 last, bool get) {
    auto cancel = [handler] { HandlerThreads::instance().run([handler] { handler->Cancel(); }); };
    if (!ok) {
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    if (!redirect.isEmpty()) {
      cancel();
      job->redirect(QUrl(redirect));
      return;
    }
    QString mime = response->MimeType();
    if (mime.isEmpty()) mime = QStringLiteral("text/html");
    // Ranges let our pages' fetch() stream a body in pieces (local_fetch.cpp).
    // Qt's own range code crashes the engine's I/O thread on a range it
    // cannot serve (a body of unknown length, a start at or past the end):
    // such requests fail here instead.
    if (range == RangeOther || (range == RangeFrom && (length < 0 || first >= length || !get))) {
      cancel();
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    auto* device = new HandlerDevice(handler, length, range == RangeFrom && last >= 0 ? last + 1 : -1);
    connect(job, &QObject::destroyed, device, &QObject::deleteLater);
    job->reply(mime.toLatin1(), device);
  }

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

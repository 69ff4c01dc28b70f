// Requests of a page: the module's own hooks, then the client, may redirect
// or block them.
#include "engine/qt/pages/browser.h"

#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

namespace engine {
namespace {

// Qt gives the decision synchronously: a later answer cannot be waited for.
class NoDeferral : public CefRequestCallback {
 public:
  void Continue(bool) override {}
  void Cancel() override {}
};

class Interceptor : public QWebEngineUrlRequestInterceptor {
 public:
  explicit Interceptor(Page* page) : QWebEngineUrlRequestInterceptor(page), page_(page) {}

  // Page interceptors run on the GUI thread in Qt 5.15.
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (!page_) {
      info.block(true);
      return;
    }
    if (runRequestHooks(page_, info)) return;
    auto b = browserImplOf(page_);
    // A closed browser's page (its window goes a turn later) asks for nothing
    // more: its frames' late requests would skip the client's hook.
    if (!b || b->closed) {
      info.block(true);
      return;
    }
    if (!b->client) return;
    // Encoded, as the engine has it: the decoded form turns "%20" into a space
    // that no strict parse takes, and loses the difference between "%2F" and "/".
    const QString original = info.requestUrl().toString(QUrl::FullyEncoded);
    auto request = std::make_shared<RequestImpl>(original);
    const CefReturnValue rv =
        b->client->OnBeforeResourceLoad(b, b->frame, request, std::make_shared<NoDeferral>());
    if (rv == RV_CANCEL) {
      info.block(true);
      return;
    }
    const QString wanted = request->GetURL();
    if (wanted != original) {
      const QUrl url(wanted);
      if (url.isValid())
        info.redirect(url);
      else
        info.block(true);  // an address that cannot be fetched is not fetched silently elsewhere
    }
  }

 private:
  QPointer<Page> page_;
};

}  // namespace

// Owned by the page, so it outlives every request the page makes.
QWebEngineUrlRequestInterceptor* createInterceptor(Page* page) { return new Interceptor(page); }

}  // namespace engine

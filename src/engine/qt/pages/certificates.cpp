// Certificate errors: the client decides; no decision rejects.
#include "engine/qt/pages/browser.h"

#include <QSslCertificate>
#include <QWebEngineCertificateError>

namespace engine {
namespace {

class Principal : public CefSSLCertPrincipal {
 public:
  explicit Principal(QString name) : name_(std::move(name)) {}
  CefString GetDisplayName() override { return name_; }

 private:
  QString name_;
};

class SslInfo : public CefSSLInfo {
 public:
  explicit SslInfo(const QList<QSslCertificate>& chain) {
    if (chain.isEmpty()) return;
    issuer_ = std::make_shared<Principal>(chain.first().issuerDisplayName());
  }
  CefRefPtr<CefSSLCertPrincipal> GetIssuer() override { return issuer_; }

 private:
  CefRefPtr<CefSSLCertPrincipal> issuer_ = std::make_shared<Principal>(QString());
};

// Decides at once when called inside the handler; later on a deferred error.
// A callback dropped undecided rejects.
class Decision : public CefRequestCallback {
 public:
  explicit Decision(const QWebEngineCertificateError& error) : error_(error) {}
  ~Decision() override { decide(false); }
  void Continue(bool allow) override { decide(allow); }
  void Cancel() override { decide(false); }

  bool inHandler = true;
  int verdict = -1;  // -1 undecided, 0 reject, 1 allow

 private:
  void decide(bool allow) {
    if (verdict != -1) return;
    verdict = allow ? 1 : 0;
    if (inHandler) return;  // the handler's return value carries it
    if (allow)
      error_.ignoreCertificateError();
    else
      error_.rejectCertificate();
  }
  QWebEngineCertificateError error_;
};

}  // namespace

bool Page::certificateError(const QWebEngineCertificateError& error) {
  auto b = browser.lock();
  if (!b || b->closed || !b->client) return false;
  auto decision = std::make_shared<Decision>(error);
  const bool handled = b->client->OnCertificateError(b, int(error.error()), error.url().toString(),
                                                     std::make_shared<SslInfo>(error.certificateChain()),
                                                     decision);
  if (decision->verdict != -1) {
    decision->inHandler = false;
    if (decision->verdict == 0) b->certificateRejected = error.url();
    return decision->verdict == 1;
  }
  if (!handled || !error.isOverridable()) {
    decision->verdict = 0;
    b->certificateRejected = error.url();
    return false;
  }
  // The client keeps the callback and answers later.
  const_cast<QWebEngineCertificateError&>(error).defer();
  decision->inHandler = false;
  return false;
}

}  // namespace engine

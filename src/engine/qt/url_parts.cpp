// Addresses taken apart and put together over QUrl.
#include "engine/qt/engine_internal.h"

#include <QUrl>


namespace {

QString originOf(const QUrl& url) {
  if (url.host().isEmpty()) return QString();
  QString origin = url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
  if (url.port() != -1) origin += QLatin1Char(':') + QString::number(url.port());
  return origin + QLatin1Char('/');
}

}  // namespace

CEF_EXPORT bool cef_parse_url(const CefString& text, CefURLParts& parts) {
  parts = CefURLParts();
  const QUrl url(text, QUrl::StrictMode);
  if (text.trimmed().isEmpty() || !url.isValid() || url.isRelative()) return false;
  parts.spec = url.toString(QUrl::FullyEncoded);
  parts.scheme = url.scheme();
  parts.username = url.userName(QUrl::FullyEncoded);
  parts.password = url.password(QUrl::FullyEncoded);
  parts.host = url.host(QUrl::FullyEncoded);
  parts.port = url.port() == -1 ? QString() : QString::number(url.port());
  parts.origin = originOf(url);
  parts.path = url.path(QUrl::FullyEncoded);
  if (parts.path.isEmpty() && !parts.host.isEmpty()) parts.path = QStringLiteral("/");
  parts.query = url.query(QUrl::FullyEncoded);
  return true;
}

CEF_EXPORT bool cef_create_url(const CefURLParts& parts, CefString& out) {
  out.clear();
  QUrl url;
  if (!parts.spec.isEmpty()) {
    url = QUrl(parts.spec, QUrl::StrictMode);
  } else {
    if (parts.scheme.isEmpty()) return false;
    // Each setter's failure is checked at once: the next setter clears it.
    url.setScheme(parts.scheme);
    if (!url.isValid()) return false;
    if (!parts.host.isEmpty()) {
      url.setHost(parts.host, QUrl::StrictMode);
      if (!url.isValid()) return false;
      // As one user info: a password may hold ':' as the parse gives it.
      if (parts.username.contains(QLatin1Char(':'))) return false;
      if (!parts.password.isEmpty())
        url.setUserInfo(parts.username + QLatin1Char(':') + parts.password, QUrl::StrictMode);
      else if (!parts.username.isEmpty())
        url.setUserName(parts.username, QUrl::StrictMode);
      if (!url.isValid()) return false;
      if (!parts.port.isEmpty()) {
        bool ok = false;
        const int port = parts.port.toInt(&ok);
        if (!ok || port < 0 || port > 65535) return false;
        url.setPort(port);
      }
    }
    QString path = parts.path;
    if (!parts.host.isEmpty() && !path.isEmpty() && !path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
    url.setPath(path, QUrl::StrictMode);
    if (!url.isValid()) return false;
    if (!parts.query.isEmpty()) url.setQuery(parts.query, QUrl::StrictMode);
  }
  if (!url.isValid() || url.isRelative()) return false;
  // QUrl drops a part it rejects and stays valid (a bad scheme gives "://host"):
  // what it builds must be an address by the parse's own rules.
  const QString text = url.toString(QUrl::FullyEncoded);
  CefURLParts check;
  if (!cef_parse_url(text, check)) return false;
  out = text;
  return true;
}
